#include "qv_ipc/codec.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "qv_core/os_error.hpp"
#include "qv_core/try.hpp"
#include "qv_core/secret.hpp"

namespace qv_ipc::codec {
namespace {

namespace asio = boost::asio;
using asio::awaitable;

// The first piece of a body buffer; it doubles as bytes arrive.
constexpr std::size_t kFirstChunk = 16 * 1024;

// Wipes a buffer that may have held a secret when it goes out of scope.
struct WipeOnExit {
  std::string& buffer;
  ~WipeOnExit() { qv_core::wipe(buffer.data(), buffer.size()); }
};

template <typename Envelope>
std::string encode_frame(const Envelope& envelope) {
  std::string frame;
  frame.reserve(128);
  frame.append(4, '\0');
  protocol::write_json(frame, envelope);
  const auto prefix = length_prefix(static_cast<std::uint32_t>(frame.size() - 4));
  std::copy(prefix.begin(), prefix.end(), frame.begin());
  return frame;
}

template <typename Envelope>
CodecResult<Envelope> decode(std::string_view body, std::size_t max_values,
                             qv_core::json::Decoded<Envelope> (*read)(qv_core::json::Value&)) {
  qv_core::json::ParseOptions options;
  options.max_values = max_values;
  auto doc = qv_core::json::parse(body, options);
  if (!doc) return tl::unexpected(CodecError::deserialize(doc.error()));
  auto envelope = read(*doc);
  if (!envelope) return tl::unexpected(CodecError::deserialize(envelope.error()));
  return std::move(*envelope);
}

}  // namespace

std::string CodecError::display() const {
  switch (kind_) {
    case Kind::Io: return "IPC transport error: " + detail_;
    case Kind::Deserialize: return "IPC message deserialization failed: " + detail_;
    case Kind::TooLarge:
      return fmt::format("IPC message of {} bytes exceeds the {}-byte limit", declared_, kMaxBodyBytes);
  }
  return detail_;
}

std::string encode_request(const protocol::RequestEnvelope& envelope) {
  std::string out;
  out.reserve(128);
  protocol::write_json(out, envelope);
  return out;
}

std::string encode_response(const protocol::ResponseEnvelope& envelope) {
  std::string out;
  out.reserve(128);
  protocol::write_json(out, envelope);
  return out;
}

CodecResult<protocol::RequestEnvelope> decode_request(std::string_view body) {
  return decode<protocol::RequestEnvelope>(body, kMaxRequestValues, protocol::read_request_envelope);
}

CodecResult<protocol::ResponseEnvelope> decode_response(std::string_view body) {
  return decode<protocol::ResponseEnvelope>(body, kMaxResponseValues, protocol::read_response_envelope);
}

std::array<unsigned char, 4> length_prefix(std::uint32_t n) {
  return {static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
          static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
}

std::string encode_request_frame(const protocol::RequestEnvelope& envelope) { return encode_frame(envelope); }
std::string encode_response_frame(const protocol::ResponseEnvelope& envelope) { return encode_frame(envelope); }

std::string io_error_text(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return "unexpected end of file";
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category())
    return qv_core::os_error_text(ec.value());
  return ec.message();
}

awaitable<CodecResult<std::string>> read_frame(Socket& socket) {
  std::array<unsigned char, 4> prefix{};
  auto [ec, n] = co_await asio::async_read(socket, asio::buffer(prefix), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return tl::unexpected(CodecError::io(io_error_text(ec)));
  const std::uint32_t length = (std::uint32_t{prefix[0]} << 24) | (std::uint32_t{prefix[1]} << 16) |
                               (std::uint32_t{prefix[2]} << 8) | std::uint32_t{prefix[3]};
  if (length > kMaxBodyBytes) co_return tl::unexpected(CodecError::too_large(length));

  std::string body;
  std::size_t filled = 0;
  while (filled < length) {
    if (filled == body.size()) {
      const std::size_t grow = body.empty() ? kFirstChunk : body.size();
      body.resize(std::min<std::size_t>(length, body.size() + grow));
    }
    auto [read_ec, got] = co_await socket.async_read_some(asio::buffer(body.data() + filled, body.size() - filled),
                                                          asio::as_tuple(asio::use_awaitable));
    filled += got;
    if (read_ec) {
      qv_core::wipe(body.data(), body.size());
      co_return tl::unexpected(
          CodecError::io(read_ec == asio::error::eof ? std::string("early eof") : io_error_text(read_ec)));
    }
  }
  co_return body;
}

awaitable<CodecResult<void>> write_frame(Socket& socket, std::string_view frame, std::size_t* written) {
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(frame.data(), frame.size()),
                                            asio::as_tuple(asio::use_awaitable));
  if (written) *written = n;
  if (ec) co_return tl::unexpected(CodecError::io(io_error_text(ec)));
  if (n < frame.size()) co_return tl::unexpected(CodecError::io("write zero"));
  co_return CodecResult<void>{};
}

awaitable<CodecResult<protocol::RequestEnvelope>> read_request(Socket& socket, std::size_t* frame_bytes) {
  if (frame_bytes) *frame_bytes = 0;
  QV_CO_AWAIT_TRY(body, read_frame(socket));
  if (frame_bytes) *frame_bytes = body.size();
  WipeOnExit wipe{body};
  co_return decode_request(body);
}

awaitable<CodecResult<protocol::ResponseEnvelope>> read_response(Socket& socket) {
  QV_CO_AWAIT_TRY(body, read_frame(socket));
  WipeOnExit wipe{body};
  co_return decode_response(body);
}

awaitable<CodecResult<void>> write_request(Socket& socket, const protocol::RequestEnvelope& envelope,
                                           std::size_t* written) {
  std::string frame = encode_request_frame(envelope);
  WipeOnExit wipe{frame};
  co_return co_await write_frame(socket, frame, written);
}

awaitable<CodecResult<void>> write_response(Socket& socket, const protocol::ResponseEnvelope& envelope,
                                            std::size_t* written) {
  std::string frame = encode_response_frame(envelope);
  WipeOnExit wipe{frame};
  co_return co_await write_frame(socket, frame, written);
}

}  // namespace qv_ipc::codec
