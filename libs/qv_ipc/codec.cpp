/*
 * Turns IPC envelopes into JSON bodies and length-prefixed frames and back, takes frames apart as
 * bytes arrive, and drives that over Asio sockets. Small frames stay in FrameReader's inline
 * buffer. Once a prefix declares a body too big for it, the reader switches to a heap buffer that
 * the caller grows step by step through wanted_body_bytes and grow_body. read_response repeats the
 * cycle of state(), optional growth, space_within_frame(), a socket read and filled() until a
 * frame is complete, too large, or the stream fails. Every buffer that held frame bytes is wiped
 * once it is done with.
 */
#include "qv_ipc/codec.hpp"

#include <algorithm>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "qv_core/memory.hpp"
#include "qv_core/os_error.hpp"
#include "qv_core/secret.hpp"

namespace qv_ipc::codec {
namespace {

namespace asio = boost::asio;
using asio::awaitable;

// The first piece of a large body's buffer; it doubles as bytes arrive, so a
// peer that declares a large body and then stalls costs little memory.
constexpr std::size_t kFirstBodyChunk = 16 * 1024;

// Wipes a buffer that may have held a secret when it goes out of scope.
struct WipeOnExit {
  // The guard holds a reference, so the string must outlive it. Only size() bytes are wiped, not
  // the spare capacity.
  std::string& buffer;
  ~WipeOnExit() { qv_core::wipe(buffer.data(), buffer.size()); }
};

template <typename Envelope>
std::string encode_frame(const Envelope& envelope) {
  std::string frame;
  frame.reserve(128);
  // Four placeholder bytes let the body be serialized straight after them with no second copy.
  // They are overwritten once the length is known: a 10-byte body gives a 14-byte frame starting
  // 00 00 00 0A.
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
  // A parse failure and an envelope-shape failure both become Deserialize, so callers see one
  // error kind for any bad body.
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
  // Reached only for a kind value outside the three enumerators.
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

// Big-endian. For example, 100000 = 0x000186A0 gives the bytes 00 01 86 A0.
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

// ---- FrameReader ----

FrameReader::~FrameReader() {
  qv_core::wipe(inline_.data(), end_);
  release_body();
}

FrameReader::State FrameReader::state() {
  // In large mode declared_ is not parsed again: grow_body has already wiped the prefix out of the
  // inline buffer.
  if (large_mode_) return large_filled_ == declared_ ? State::Complete : State::Partial;
  const std::size_t have = end_ - begin_;
  if (have < kPrefixBytes) return State::Partial;
  const auto* p = reinterpret_cast<const unsigned char*>(inline_.data() + begin_);
  declared_ =
      (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
  if (declared_ > kMaxBodyBytes) return State::TooLarge;
  if (kPrefixBytes + declared_ <= have) return State::Complete;
  // The body will not fit: it continues in a buffer of its own, made by the
  // first growth, which also takes the part that has arrived.
  if (kPrefixBytes + declared_ > kInlineBytes) large_mode_ = true;
  return State::Partial;
}

std::string_view FrameReader::body() const {
  if (large_mode_) return {large_.get(), declared_};
  return {inline_.data() + begin_ + kPrefixBytes, declared_};
}

std::size_t FrameReader::consume() {
  const std::size_t length = declared_;
  if (large_mode_) {
    release_body();  // its memory goes now, not with the reader
  } else {
    // Resetting to 0 when the buffer is empty gives the next read the whole buffer without a
    // memmove.
    qv_core::wipe(inline_.data() + begin_, kPrefixBytes + length);
    begin_ += kPrefixBytes + length;
    if (begin_ == end_) begin_ = end_ = 0;
  }
  declared_ = 0;
  return length;
}

std::size_t FrameReader::wanted_body_bytes() const {
  // Growth is asked for only when the buffer is full, and it is capped at declared_. A 100000-byte
  // body therefore grows through 16384, 32768, 65536 and 100000, and the buffer never has room for
  // the next frame's bytes.
  if (!large_mode_ || large_filled_ < large_size_) return 0;
  return std::min<std::size_t>(declared_, std::max(kFirstBodyChunk, 2 * large_size_));
}

void FrameReader::grow_body(std::size_t size) {
  auto grown = std::unique_ptr<char[]>(new char[size]);
  if (large_size_ == 0) {
    // The first growth: the body's start is still in the inline buffer.
    const std::size_t arrived = end_ - begin_ - kPrefixBytes;
    std::memcpy(grown.get(), inline_.data() + begin_ + kPrefixBytes, arrived);
    qv_core::wipe(inline_.data(), end_);
    begin_ = end_ = 0;
    large_filled_ = arrived;
  } else {
    std::memcpy(grown.get(), large_.get(), large_filled_);
    qv_core::wipe(large_.get(), large_size_);
  }
  // The counter may be shared by several readers, so only the growth is added: going from 32768 to
  // 65536 adds 32768.
  held_body_bytes_ += size - large_size_;
  large_ = std::move(grown);
  large_size_ = size;
}

void FrameReader::release_body() {
  if (large_size_ > 0) {
    qv_core::wipe(large_.get(), large_size_);
    large_.reset();
    held_body_bytes_ -= large_size_;
    qv_core::memory::give_back_after(large_size_);
  }
  large_size_ = 0;
  large_filled_ = 0;
  // With large mode cleared, state() parses the inline buffer again. It is empty after grow_body,
  // so the next frame starts clean.
  large_mode_ = false;
}

std::span<char> FrameReader::space() {
  if (large_mode_) return {large_.get() + large_filled_, large_size_ - large_filled_};
  // The buffer is compacted only when it is full to its end and the front frame starts later.
  // After the move, the vacated tail still holds copies of the moved bytes, which is why it is
  // wiped.
  if (end_ == kInlineBytes && begin_ > 0) {
    // A frame that fits the buffer always fits once moved to its start.
    std::memmove(inline_.data(), inline_.data() + begin_, end_ - begin_);
    qv_core::wipe(inline_.data() + (end_ - begin_), begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  return {inline_.data() + end_, kInlineBytes - end_};
}

std::span<char> FrameReader::space_within_frame() {
  const auto room = space();
  if (large_mode_) return room;
  const std::size_t have = end_ - begin_;
  // This relies on state() having set declared_. With 2 prefix bytes in, 2 are missing. With the
  // prefix of a 3-byte body in, 3 are missing.
  const std::size_t missing = have < kPrefixBytes ? kPrefixBytes - have : kPrefixBytes + declared_ - have;
  return room.first(std::min(room.size(), missing));
}

void FrameReader::filled(std::size_t n) {
  if (large_mode_) {
    large_filled_ += n;
  } else {
    end_ += n;
  }
}

// ---- streams ----

awaitable<CodecResult<void>> write_frame(Socket& socket, std::string_view frame, std::size_t* written) {
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(frame.data(), frame.size()),
                                            asio::as_tuple(asio::use_awaitable));
  // The count is reported on failure too, so a caller can tell whether any bytes reached the peer.
  if (written) *written = n;
  if (ec) co_return tl::unexpected(CodecError::io(io_error_text(ec)));
  // A short count without an error code still fails, with the text "write zero".
  if (n < frame.size()) co_return tl::unexpected(CodecError::io("write zero"));
  co_return CodecResult<void>{};
}

awaitable<CodecResult<protocol::ResponseEnvelope>> read_response(Socket& socket) {
  // The reader is local, so its destructor wipes the inline buffer and the body buffer on every
  // co_return, after decoding.
  FrameReader reader;
  for (;;) {
    switch (reader.state()) {
      case FrameReader::State::Complete: co_return decode_response(reader.body());
      case FrameReader::State::TooLarge: co_return tl::unexpected(CodecError::too_large(reader.declared_length()));
      case FrameReader::State::Partial: break;
    }
    // Growth must come before space(), because in large mode space() needs room in the body
    // buffer.
    if (const std::size_t wanted = reader.wanted_body_bytes()) reader.grow_body(wanted);
    const auto space = reader.space_within_frame();
    auto [ec, got] = co_await socket.async_read_some(asio::buffer(space.data(), space.size()),
                                                     asio::as_tuple(asio::use_awaitable));
    // Bytes delivered with an error still count before the error is handled. got may be 0.
    reader.filled(got);
    if (ec) {
      if (ec != asio::error::eof) co_return tl::unexpected(CodecError::io(io_error_text(ec)));
      // EOF after 3 bytes gives "unexpected end of file". EOF after a full prefix declaring 10
      // bytes gives "early eof".
      co_return tl::unexpected(CodecError::io(reader.has_prefix() ? "early eof" : "unexpected end of file"));
    }
  }
}

awaitable<CodecResult<void>> write_request(Socket& socket, const protocol::RequestEnvelope& envelope,
                                           std::size_t* written) {
  std::string frame = encode_request_frame(envelope);
  // The guard is declared after frame, so it is destroyed first and wipes the string while it is
  // still alive, on success and on failure alike.
  WipeOnExit wipe{frame};
  co_return co_await write_frame(socket, frame, written);
}

}  // namespace qv_ipc::codec
