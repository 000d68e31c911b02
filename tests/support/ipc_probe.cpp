// ipc_probe: sends IPC requests to the agent's socket and prints the replies.
//
//   ipc_probe [--socket PATH] [--once] REQUEST
//     REQUEST is an IpcRequest as JSON ({"type":"Ping"}), as an argument or on
//     standard input. It goes through the desktop's IPC client (peer check,
//     resend rules, time limits); the reply's "response" is printed on
//     standard output as JSON. --once: no resend.
//
//   ipc_probe --raw [--socket PATH] ENVELOPE...
//     Each ENVELOPE is a whole RequestEnvelope as JSON; all are written, one
//     after the other, on one connection through the codec alone (no peer
//     check), and each reply envelope is printed on a line of its own.
//
// The socket is the one of the socket-name rule (TMPDIR), or PATH. Exit 0
// when every request got a reply; otherwise the failure text goes to standard
// error and the exit status is 1.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_future.hpp>

#include "ipc_client.hpp"
#include "qv_core/os_error.hpp"
#include "qv_ipc/codec.hpp"
#include "qv_ipc/socket.hpp"

namespace {

namespace asio = boost::asio;
namespace protocol = qv_ipc::protocol;
namespace codec = qv_ipc::codec;
namespace client = quelvara_desktop_lib::ipc_client;

int fail(const std::string& text) {
  std::cerr << text << '\n';
  return 1;
}

int usage() {
  return fail("usage: ipc_probe [--socket PATH] [--once] REQUEST | ipc_probe --raw [--socket PATH] ENVELOPE...");
}

template <typename T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  auto fut = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return fut.get();
}

int run_client(const std::string& text, bool once) {
  auto doc = qv_core::json::parse(text);
  if (!doc) return fail("invalid request: " + doc.error().to_string());
  auto request = protocol::read_request(*doc);
  if (!request) return fail("invalid request: " + request.error().to_string());
  asio::io_context io;
  const client::IpcClient ipc;
  auto reply = once ? run(io, ipc.call_once(*request)) : run(io, ipc.call(std::move(*request)));
  if (!reply) return fail(reply.error());
  std::string out;
  protocol::write_json(out, *reply);
  std::cout << out << std::endl;
  return 0;
}

int run_raw(const std::string& path, const std::vector<std::string>& texts) {
  std::vector<protocol::RequestEnvelope> envelopes;
  for (const auto& text : texts) {
    auto doc = qv_core::json::parse(text);
    if (!doc) return fail("invalid envelope: " + doc.error().to_string());
    auto envelope = protocol::read_request_envelope(*doc);
    if (!envelope) return fail("invalid envelope: " + envelope.error().to_string());
    envelopes.push_back(std::move(*envelope));
  }
  asio::io_context io;
  asio::local::stream_protocol::socket socket(io);
  boost::system::error_code ec;
  socket.connect(asio::local::stream_protocol::endpoint(path), ec);
  if (ec) return fail("could not connect: " + codec::io_error_text(ec));
  return run(io, [&]() -> asio::awaitable<int> {
    for (const auto& envelope : envelopes) {
      auto sent = co_await codec::write_request(socket, envelope);
      if (!sent) co_return fail(sent.error().display());
      auto reply = co_await codec::read_response(socket);
      if (!reply) co_return fail(reply.error().display());
      std::cout << codec::encode_response(*reply) << std::endl;
    }
    co_return 0;
  }());
}

}  // namespace

int main(int argc, char** argv) {
  bool raw = false;
  bool once = false;
  std::string socket_path;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--raw") {
      raw = true;
    } else if (arg == "--once") {
      once = true;
    } else if (arg == "--socket" && i + 1 < argc) {
      socket_path = argv[++i];
    } else if (arg.rfind("--", 0) == 0) {
      return usage();
    } else {
      args.push_back(arg);
    }
  }
  if (args.empty()) args.emplace_back(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());

  if (!socket_path.empty() && !raw) {
    // The client finds the socket by the naming rule; point TMPDIR at it.
    const std::filesystem::path p(socket_path);
    if (p.filename() != qv_ipc::socket::kSocketFileName)
      return fail(std::string("without --raw the socket must be named ") + qv_ipc::socket::kSocketFileName);
    ::setenv("TMPDIR", p.parent_path().c_str(), 1);
  }
  if (raw) {
    if (socket_path.empty()) {
      auto named = qv_ipc::socket::socket_name();
      if (!named) return fail(named.error());
      socket_path = *named;
    }
    return run_raw(socket_path, args);
  }
  if (args.size() != 1) return usage();
  return run_client(args[0], once);
}
