#include "qv_ipc/codec.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qv_ipc::codec {
namespace {

namespace asio = boost::asio;
using namespace qv_ipc::protocol;
using ::testing::HasSubstr;

// Two connected Unix stream sockets on one io_context.
struct SocketPair {
  asio::io_context io;
  Socket writer{io};
  Socket reader{io};
  SocketPair() { asio::local::connect_pair(writer, reader); }

  void send_raw(std::string_view bytes) { asio::write(writer, asio::buffer(bytes.data(), bytes.size())); }

  // Runs the coroutine; fails the test when it does not finish in time (a
  // reader that waits for a body that never comes would hang here).
  template <typename T>
  T run(asio::awaitable<T> task) {
    auto fut = asio::co_spawn(io, std::move(task), asio::use_future);
    io.restart();
    io.run_for(std::chrono::seconds(10));
    if (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      ADD_FAILURE() << "the read did not finish";
      std::abort();
    }
    return fut.get();
  }
};

std::string prefix_of(std::uint32_t n) {
  auto p = length_prefix(n);
  return std::string(reinterpret_cast<const char*>(p.data()), 4);
}

std::string frame_of(std::string_view body) { return prefix_of(static_cast<std::uint32_t>(body.size())) + std::string(body); }

TEST(IpcCodec, OversizePrefixFailsAtOnceWithoutReadingTheBody) {
  SocketPair pair;
  // Only the prefix and three more bytes; the peer stays open.
  pair.send_raw(prefix_of(16'777'217) + "XYZ");
  auto got = pair.run(read_response(pair.reader));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), CodecError::Kind::TooLarge);
  EXPECT_EQ(got.error().declared_length(), 16'777'217u);
  EXPECT_EQ(got.error().display(), "IPC message of 16777217 bytes exceeds the 16777216-byte limit");

  // The bytes after the prefix are still in the socket.
  char rest[8];
  const std::size_t n = pair.reader.read_some(asio::buffer(rest));
  EXPECT_EQ(std::string(rest, n), "XYZ");

  pair.send_raw(prefix_of(0xFFFFFFFF));
  auto biggest = pair.run(read_response(pair.reader));
  ASSERT_FALSE(biggest);
  EXPECT_EQ(biggest.error().display(), "IPC message of 4294967295 bytes exceeds the 16777216-byte limit");
}

TEST(IpcCodec, BodyOfExactlyTheLimitIsRead) {
  const std::string head = R"({"id":77,"version":1,"response":{"type":"Error","message":")";
  const std::string tail = R"("}})";
  const std::string message(kMaxBodyBytes - head.size() - tail.size(), 'n');
  const std::string body = head + message + tail;
  ASSERT_EQ(body.size(), 16'777'216u);

  SocketPair pair;
  // The writer must run beside the reader: 16 MiB does not fit the socket buffer.
  asio::co_spawn(
      pair.io,
      [&]() -> asio::awaitable<void> {
        auto w = co_await write_frame(pair.writer, frame_of(body));
        EXPECT_TRUE(w);
      },
      asio::detached);
  auto got = pair.run(read_response(pair.reader));
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(got->id, 77u);
  EXPECT_EQ(got->response, IpcResponse(response::Error{message}));
}

TEST(IpcCodec, EndOfStreamGivesTheTransportTexts) {
  struct Case {
    std::string bytes;
    std::string display;
  };
  const std::vector<Case> cases = {
      {"", "IPC transport error: unexpected end of file"},
      {std::string(1, '\0'), "IPC transport error: unexpected end of file"},
      {std::string(3, '\0'), "IPC transport error: unexpected end of file"},
      {prefix_of(10), "IPC transport error: early eof"},
      {prefix_of(10) + R"({"id")", "IPC transport error: early eof"},
      {prefix_of(40'000) + std::string(20'000, ' '), "IPC transport error: early eof"},
      {prefix_of(0), "IPC message deserialization failed: EOF while parsing a value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    SocketPair pair;
    pair.send_raw(c.bytes);
    pair.writer.close();
    auto got = pair.run(read_response(pair.reader));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().display(), c.display);
  }
}

// A reader takes its one frame and leaves what follows in the stream, be it
// small or large, so the next read finds the next frame whole.
TEST(IpcCodec, FramesFollowEachOtherInBothDirections) {
  SocketPair pair;
  const RequestEnvelope first{1, 1, request::Ping{}};
  const RequestEnvelope second{2, 1, request::ResolveIdleTime{true}};
  const ResponseEnvelope small{2, 1, response::Error{"x"}};
  const ResponseEnvelope large{3, 1, response::Error{std::string(100'000, 'y')}};
  pair.run([&]() -> asio::awaitable<void> {
    auto w1 = co_await write_request(pair.writer, first);
    auto w2 = co_await write_request(pair.writer, second);
    EXPECT_TRUE(w1);
    EXPECT_TRUE(w2);
    // The agent's side: both requests in one read, taken apart in turn.
    FrameReader requests;
    EXPECT_EQ(requests.state(), FrameReader::State::Partial);
    const auto space = requests.space();
    requests.filled(co_await pair.reader.async_read_some(asio::buffer(space.data(), space.size()), asio::use_awaitable));
    EXPECT_EQ(requests.state(), FrameReader::State::Complete);
    EXPECT_EQ(decode_request(requests.body()), first);
    requests.consume();
    EXPECT_EQ(requests.state(), FrameReader::State::Complete);
    EXPECT_EQ(decode_request(requests.body()), second);
    requests.consume();
    EXPECT_EQ(requests.state(), FrameReader::State::Partial);

    const std::string replies =
        encode_response_frame(small) + encode_response_frame(large) + encode_response_frame(small);
    co_spawn(pair.io, write_frame(pair.reader, replies), asio::detached);
    EXPECT_EQ(co_await read_response(pair.writer), small);
    EXPECT_EQ(co_await read_response(pair.writer), large);
    EXPECT_EQ(co_await read_response(pair.writer), small);
  }());
}

TEST(IpcCodec, WritingToAClosedPeerIsATransportError) {
  SocketPair pair;
  pair.reader.close();
  std::size_t written = 99;
  auto got = pair.run(write_request(pair.writer, RequestEnvelope{1, 1, request::Ping{}}, &written));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().display(), "IPC transport error: Broken pipe (os error 32)");
  EXPECT_EQ(written, 0u);
}

// Feeds bytes to a reader as a socket would, growing its body whenever it
// asks; the bytes that did not fit are returned.
std::string_view feed(FrameReader& reader, std::string_view bytes) {
  while (!bytes.empty() && reader.state() == FrameReader::State::Partial) {
    if (const std::size_t wanted = reader.wanted_body_bytes()) reader.grow_body(wanted);
    const auto space = reader.space();
    const std::size_t n = std::min(space.size(), bytes.size());
    std::copy_n(bytes.data(), n, space.data());
    reader.filled(n);
    bytes.remove_prefix(n);
  }
  return bytes;
}

TEST(FrameReader, LargeBodiesGrowByDoublingAndCountTheirBytesInTheSharedTotal) {
  std::size_t held = 0;
  FrameReader reader(held);
  const std::string body(100'000, 'b');
  const std::string frames = frame_of(body) + frame_of("next");

  // A few bytes of the body: still in the inline buffer, nothing counted.
  EXPECT_EQ(feed(reader, std::string_view(frames).substr(0, 100)), "");
  EXPECT_EQ(reader.state(), FrameReader::State::Partial);
  EXPECT_TRUE(reader.has_prefix());
  EXPECT_EQ(reader.declared_length(), 100'000u);
  // Each growth doubles the body's buffer, from 16 KiB up to the body's size.
  std::vector<std::size_t> sizes;
  std::string_view rest = std::string_view(frames).substr(100);
  while (reader.state() == FrameReader::State::Partial) {
    if (const std::size_t wanted = reader.wanted_body_bytes()) {
      reader.grow_body(wanted);
      sizes.push_back(wanted);
      EXPECT_EQ(held, wanted);
      EXPECT_EQ(reader.body_bytes(), wanted);
    }
    const auto space = reader.space();
    const std::size_t n = std::min(space.size(), rest.size());
    std::copy_n(rest.data(), n, space.data());
    reader.filled(n);
    rest.remove_prefix(n);
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{16'384, 32'768, 65'536, 100'000}));
  EXPECT_EQ(reader.body(), body);
  // The large body's buffer ends with the body: the next frame is not in it.
  EXPECT_EQ(rest, frame_of("next"));
  EXPECT_EQ(reader.consume(), 100'000u);
  EXPECT_EQ(held, 0u);
  EXPECT_EQ(feed(reader, rest), "");
  ASSERT_EQ(reader.state(), FrameReader::State::Complete);
  EXPECT_EQ(reader.body(), "next");
}

TEST(FrameReader, AReleasedBodyLeavesTheTotalAndAnOwnCountNeedsNoOwner) {
  std::size_t held = 0;
  {
    FrameReader reader(held);
    feed(reader, prefix_of(1'000'000) + std::string(30'000, 'x'));
    EXPECT_EQ(held, 32'768u);
    reader.release_body();
    EXPECT_EQ(held, 0u);
    EXPECT_EQ(reader.body_bytes(), 0u);
  }
  {
    FrameReader reader(held);
    feed(reader, prefix_of(1'000'000) + std::string(20'000, 'x'));
    EXPECT_EQ(held, 32'768u);
  }
  EXPECT_EQ(held, 0u);  // dropped with its body half received

  FrameReader alone;
  feed(alone, prefix_of(1'000'000) + std::string(20'000, 'x'));
  EXPECT_EQ(alone.body_bytes(), 32'768u);
  EXPECT_EQ(held, 0u);
}

TEST(FrameReader, ItsSpaceWithinAFrameEndsWithTheFrame) {
  FrameReader reader;
  EXPECT_EQ(reader.space_within_frame().size(), 4u);  // the prefix first
  const std::string frame = frame_of("abc");
  std::copy_n(frame.data(), 2, reader.space_within_frame().data());
  reader.filled(2);
  EXPECT_FALSE(reader.has_prefix());
  EXPECT_EQ(reader.state(), FrameReader::State::Partial);
  EXPECT_EQ(reader.space_within_frame().size(), 2u);
  std::copy_n(frame.data() + 2, 2, reader.space_within_frame().data());
  reader.filled(2);
  EXPECT_EQ(reader.state(), FrameReader::State::Partial);
  EXPECT_TRUE(reader.has_prefix());
  EXPECT_EQ(reader.space_within_frame().size(), 3u);  // then the body, no more
  EXPECT_GT(reader.space().size(), 3u);
}

// Random damage to valid messages must only ever give a value or a
// Deserialize error; whatever decodes must encode and decode to itself.
TEST(IpcCodec, BodiesPastTheirValueLimitAreRefused) {
  // A request with an array of `count` zeros where a note goes.
  const auto request_with = [](std::size_t count) {
    std::string body = R"({"id":1,"version":1,"request":{"type":"StartTimer","note":[)";
    for (std::size_t i = 0; i < count; ++i) body += i == 0 ? "0" : ",0";
    return body + "]}}";
  };
  auto refused = decode_request(request_with(kMaxRequestValues));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().display(), HasSubstr("too many values in JSON document"));
  auto shaped = decode_request(request_with(kMaxRequestValues - 10));
  ASSERT_FALSE(shaped);  // within the limit: refused for its shape only
  EXPECT_THAT(shaped.error().display(), ::testing::Not(HasSubstr("too many values")));

  // A reply may list many projects, but not without bound.
  std::string reply = R"({"id":1,"version":1,"response":{"type":"Projects","projects":[)";
  for (std::size_t i = 0; i < kMaxResponseValues; ++i) reply += i == 0 ? "0" : ",0";
  reply += "]}}";
  auto too_long = decode_response(reply);
  ASSERT_FALSE(too_long);
  EXPECT_THAT(too_long.error().display(), HasSubstr("too many values in JSON document"));
}

TEST(IpcCodec, MutatedMessagesNeverBreakTheReaders) {
  std::vector<std::string> seeds;
  for (const IpcRequest& r : std::vector<IpcRequest>{
           request::Ping{}, request::Login{"ana", qv_core::SecretString(std::string("pw"))},
           request::StartTimer{"note"}, request::SetActiveProject{-5, 9}, request::ResolveIdleTime{true},
           request::SetOdooConfig{"https://o", qv_core::SecretString(std::string("k"))},
           request::GetDeviceLinkStatus{}}) {
    seeds.push_back(encode_request({18'446'744'073'709'551'615ULL, 1, r}));
  }
  qv_core::records::HealthReport report;
  report.pending_idle_decision = qv_core::WallDuration::from_millis(1500);
  for (const IpcResponse& r : std::vector<IpcResponse>{
           response::Pong{}, response::Health{report}, response::CurrentUser{"a"},
           response::Projects{{qv_core::records::ProjectSummary{1, "P", {{2, "T"}, {3, "U"}}}}},
           response::ActiveProjectInfo{qv_core::records::ActiveProject{1, 2}}, response::Error{"e"},
           response::OdooConfig{"u", qv_core::SecretString(std::string("k"))},
           response::DeviceLinkStatus{device_link::Approved{"A"}},
           response::DeviceLinkStatus{device_link::Failed{"F"}}}) {
    seeds.push_back(encode_response({7, 1, r}));
  }
  seeds.push_back(R"([1,1,{"type":"Ping"}])");

  static const std::vector<std::string> tokens = {
      "{", "}", "[", "]", "\"", ":", ",", "null", "true", "-", "0", "1e400", "1.5", "18446744073709551616",
      "-9223372036854775809", "\"type\"", "\"Ping\"", "\"status\"", "\\u0000", "\\ud800", "\\", "\xff", "\xc3",
      "\xef\xbb\xbf", " ", "\n", "[[[[[[[[", "{\"a\":{\"a\":"};

  std::mt19937_64 rng(20240614);
  auto pick = [&](std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng() % n); };
  // The edits a mutation picks from, each applied to a non-empty input only
  // where it needs one.
  const std::array<std::function<void(std::string&)>, 6> edits_of_kind = {
      [&](std::string& s) {  // overwrite a byte
        if (!s.empty()) s[pick(s.size())] = static_cast<char>(rng());
      },
      [&](std::string& s) {  // flip one bit
        if (!s.empty()) s[pick(s.size())] ^= static_cast<char>(1u << pick(8));
      },
      [&](std::string& s) {  // cut up to eight bytes
        if (s.empty()) return;
        const std::size_t at = pick(s.size());
        s.erase(at, 1 + pick(std::min<std::size_t>(8, s.size() - at)));
      },
      [&](std::string& s) { s.insert(pick(s.size() + 1), tokens[pick(tokens.size())]); },
      [&](std::string& s) {  // repeat a piece somewhere
        if (s.empty()) return;
        const std::size_t at = pick(s.size());
        s.insert(pick(s.size() + 1), s.substr(at, 1 + pick(16)));
      },
      [&](std::string& s) { s.resize(pick(s.size() + 1)); },
  };
  std::size_t decoded = 0;
  constexpr int kInputs = 120'000;
  for (int i = 0; i < kInputs; ++i) {
    std::string s = seeds[pick(seeds.size())];
    const int edits = 1 + static_cast<int>(pick(4));
    for (int e = 0; e < edits; ++e) edits_of_kind[pick(edits_of_kind.size())](s);
    auto request = decode_request(s);
    if (request) {
      ++decoded;
      EXPECT_EQ(decode_request(encode_request(*request)), request) << s;
    } else {
      EXPECT_EQ(request.error().kind(), CodecError::Kind::Deserialize);
    }
    auto response = decode_response(s);
    if (response) {
      ++decoded;
      EXPECT_EQ(decode_response(encode_response(*response)), response) << s;
    } else {
      EXPECT_EQ(response.error().kind(), CodecError::Kind::Deserialize);
    }
  }
  // The mutations must leave some inputs valid, or only the first checks ran.
  EXPECT_GT(decoded, 1000u);
}

}  // namespace
}  // namespace qv_ipc::codec
