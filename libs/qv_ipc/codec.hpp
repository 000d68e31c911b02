#pragma once

// Framing of IPC messages: a 4-byte big-endian body length, then that many
// bytes of compact JSON. A reader accepts bodies of at most 16,777,216 bytes
// and checks the declared length before it reads any body byte; the body
// buffer grows as bytes arrive, so a peer that declares a large body and then
// stalls costs little memory.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/system/error_code.hpp>
#include <tl/expected.hpp>

#include "qv_core/json.hpp"
#include "qv_ipc/protocol.hpp"

namespace qv_ipc::codec {

inline constexpr std::size_t kPrefixBytes = 4;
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

// Takes frames apart as their bytes arrive, whoever reads them: the agent's
// server feeds it from its own non-blocking reads, read_response from an
// Asio socket. Whole frames are taken from the front; bytes of the next one
// may follow (pipelined requests). Bodies may hold a secret, so every byte is
// wiped once it is done with.
//
// Small frames arrive in an inline buffer, where one read usually brings a
// whole request. A body too large for it gets a buffer of its own, grown by
// doubling as its bytes arrive; the owner decides each growth
// (wanted_body_bytes, then grow_body), so the bodies of many readers can be
// held to one budget. The reader keeps a count of the bytes its large body
// holds current: its own, or one shared by the readers of that budget.
class FrameReader {
 public:
  enum class State : std::uint8_t { Partial, Complete, TooLarge };

  FrameReader() : held_body_bytes_(own_held_body_bytes_) {}
  explicit FrameReader(std::size_t& held_body_bytes) : held_body_bytes_(held_body_bytes) {}
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;
  ~FrameReader();

  // Where the front frame stands. Partial until its prefix and whole body
  // are in; TooLarge as soon as the prefix declares more than kMaxBodyBytes.
  State state();
  // The front frame's declared body length, once its prefix is in.
  std::uint32_t declared_length() const { return declared_; }
  // Whether the front frame's prefix is in (bytes missing now are its body's).
  bool has_prefix() const { return large_mode_ || end_ - begin_ >= kPrefixBytes; }

  // The body at the front; valid while state() is Complete, until consume().
  std::string_view body() const;
  // Drops the front frame; returns its body's length.
  std::size_t consume();

  // The size the body's buffer must grow to before more bytes can be read,
  // or 0 when it has room (or there is no large body).
  std::size_t wanted_body_bytes() const;
  // Grows the body's buffer to `size` (wanted_body_bytes()).
  void grow_body(std::size_t size);
  // The bytes the unfinished body's buffer holds.
  std::size_t body_bytes() const { return large_size_; }
  // Wipes and frees the large body's buffer, if any: at its consumption, or
  // when the connection is closed while the body is arriving.
  void release_body();

  // Room for the next bytes. Within a large body it ends with that body, so
  // the next frame's bytes are never read into it; the body's buffer must
  // have room (wanted_body_bytes() is 0). Call state() first.
  std::span<char> space();
  // The same, ending with the front frame: a reader that takes one frame
  // and leaves leaves the bytes after it in the stream.
  std::span<char> space_within_frame();
  // n bytes were written at the front of space().
  void filled(std::size_t n);

 private:
  static constexpr std::size_t kInlineBytes = 4096;

  std::array<char, kInlineBytes> inline_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::uint32_t declared_ = 0;  // body length of the front frame, once its prefix is in
  bool large_mode_ = false;
  std::unique_ptr<char[]> large_;
  std::size_t large_size_ = 0;
  std::size_t large_filled_ = 0;
  std::size_t own_held_body_bytes_ = 0;
  std::size_t& held_body_bytes_;
};

// Writes one whole frame (see encode_*_frame). When written is given it
// receives the number of bytes that reached the socket, also on failure.
boost::asio::awaitable<CodecResult<void>> write_frame(Socket& socket, std::string_view frame,
                                                      std::size_t* written = nullptr);

// Reads one frame, never a byte past it, then decodes it; the body buffer is
// wiped once decoded, since it may hold a secret. End of stream inside the
// prefix gives the Io text "unexpected end of file", inside the body "early
// eof"; a declared length above the limit gives TooLarge at once.
boost::asio::awaitable<CodecResult<protocol::ResponseEnvelope>> read_response(Socket& socket);
// Encode, then write_frame; the frame buffer is wiped once written.
boost::asio::awaitable<CodecResult<void>> write_request(Socket& socket, const protocol::RequestEnvelope& envelope,
                                                        std::size_t* written = nullptr);

}  // namespace qv_ipc::codec
