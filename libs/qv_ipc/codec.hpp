#pragma once

// Framing of IPC messages: a 4-byte big-endian body length, then that many
// bytes of compact JSON. A reader accepts bodies of at most 16,777,216 bytes
// and checks the declared length before it reads any body byte; the body
// buffer grows as bytes arrive, so a peer that declares a large body and then
// stalls costs little memory.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/system/error_code.hpp>
#include <tl/expected.hpp>

#include "qv_core/json.hpp"
#include "qv_ipc/protocol.hpp"

namespace qv_ipc::codec {

inline constexpr std::uint32_t kMaxBodyBytes = 16 * 1024 * 1024;
// Values one body may hold. A request has a handful; a reply may list many
// projects. Past these the body is refused before it can cost more memory.
inline constexpr std::size_t kMaxRequestValues = 4'096;
inline constexpr std::size_t kMaxResponseValues = 500'000;

class CodecError {
 public:
  enum class Kind : std::uint8_t { Io, Deserialize, TooLarge };

  // The stream failed; text is the I/O error's text ("unexpected end of file",
  // "early eof", "Connection reset by peer (os error 104)", ...).
  static CodecError io(std::string text) { return CodecError(Kind::Io, std::move(text), 0); }
  static CodecError deserialize(const qv_core::json::Error& e) {
    return CodecError(Kind::Deserialize, e.to_string(), 0);
  }
  static CodecError too_large(std::uint32_t declared) { return CodecError(Kind::TooLarge, {}, declared); }

  Kind kind() const { return kind_; }
  // The I/O error's text, or the JSON error's text.
  const std::string& detail() const { return detail_; }
  std::uint32_t declared_length() const { return declared_; }

  // "IPC transport error: …", "IPC message deserialization failed: …",
  // "IPC message of N bytes exceeds the 16777216-byte limit".
  std::string display() const;

  friend bool operator==(const CodecError&, const CodecError&) = default;

 private:
  CodecError(Kind kind, std::string detail, std::uint32_t declared)
      : kind_(kind), detail_(std::move(detail)), declared_(declared) {}
  Kind kind_;
  std::string detail_;
  std::uint32_t declared_;
};

template <typename T>
using CodecResult = tl::expected<T, CodecError>;

using Socket = boost::asio::local::stream_protocol::socket;

// ---- bodies ----

std::string encode_request(const protocol::RequestEnvelope& envelope);
std::string encode_response(const protocol::ResponseEnvelope& envelope);
// Exactly one JSON value, optionally surrounded by white space.
CodecResult<protocol::RequestEnvelope> decode_request(std::string_view body);
CodecResult<protocol::ResponseEnvelope> decode_response(std::string_view body);

// ---- frames ----

// The prefix for a body of the given length.
std::array<unsigned char, 4> length_prefix(std::uint32_t body_length);
// The whole frame (prefix and body) in one buffer.
std::string encode_request_frame(const protocol::RequestEnvelope& envelope);
std::string encode_response_frame(const protocol::ResponseEnvelope& envelope);

// The text of a stream error as it appears inside messages: operating-system
// errors as "<description> (os error N)".
std::string io_error_text(const boost::system::error_code& ec);

// Reads one frame's body. End of stream inside the prefix gives the Io text
// "unexpected end of file", inside the body "early eof"; a declared length
// above the limit gives TooLarge at once.
boost::asio::awaitable<CodecResult<std::string>> read_frame(Socket& socket);

// Writes one whole frame (see encode_*_frame). When written is given it
// receives the number of bytes that reached the socket, also on failure.
boost::asio::awaitable<CodecResult<void>> write_frame(Socket& socket, std::string_view frame,
                                                      std::size_t* written = nullptr);

// read_frame, then decode; the body buffer is wiped once decoded, since it may
// hold a secret.
// frame_bytes, when given, receives the body's length (0 when none was read).
boost::asio::awaitable<CodecResult<protocol::RequestEnvelope>> read_request(Socket& socket,
                                                                           std::size_t* frame_bytes = nullptr);
boost::asio::awaitable<CodecResult<protocol::ResponseEnvelope>> read_response(Socket& socket);
// Encode, then write_frame; the frame buffer is wiped once written.
boost::asio::awaitable<CodecResult<void>> write_request(Socket& socket, const protocol::RequestEnvelope& envelope,
                                                        std::size_t* written = nullptr);
boost::asio::awaitable<CodecResult<void>> write_response(Socket& socket, const protocol::ResponseEnvelope& envelope,
                                                         std::size_t* written = nullptr);

}  // namespace qv_ipc::codec
