// fake_odoo: the fake Odoo server as a program of its own, for end-to-end tests.
//
//   fake_odoo [--port N] [--port-file PATH] [--control-port N] [--control-port-file PATH]
//             [--api-key KEY] [--record PATH] [--tls-dir DIR] [--token-expires-in SECS]
//
// It listens on 127.0.0.1 (port 0, the default, picks a free one) and prints,
// one per line on standard output, "PORT=<n>", "CONTROL_PORT=<n>",
// "BASE_URL=<url>", with --tls-dir also "CA_FILE=<path>" (a CA and a server
// certificate are made in that folder), and finally "READY". --port-file and
// --control-port-file receive the bare port numbers as well. The control port
// scripts the server (see fake_odoo_server.hpp). SIGINT, SIGTERM or a POST to
// /shutdown on the control port end it; it then prints "VIOLATIONS=<n>" and
// exits with status 0.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <boost/system/system_error.hpp>

#include "fake_odoo_server.hpp"
#include "test_pki.hpp"

namespace {

int usage(const char* why) {
  std::cerr << "fake_odoo: " << why
            << "\nusage: fake_odoo [--port N] [--port-file PATH] [--control-port N] [--control-port-file PATH]"
               " [--api-key KEY] [--record PATH] [--tls-dir DIR] [--token-expires-in SECS]\n";
  return 2;
}

bool write_file(const std::string& path, unsigned port) {
  // Written to a temporary name first so a reader never sees a partial number.
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << port << '\n';
    if (!out) return false;
  }
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  qv_fake_odoo::Options options;
  std::string port_file, control_port_file, tls_dir;
  unsigned long control_port = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (i + 1 >= argc) return usage("missing value after a flag");
    const std::string value = argv[++i];
    char* end = nullptr;
    if (flag == "--port") {
      const unsigned long p = std::strtoul(value.c_str(), &end, 10);
      if (*end != '\0' || p > 65535) return usage("bad --port");
      options.port = static_cast<std::uint16_t>(p);
    } else if (flag == "--control-port") {
      control_port = std::strtoul(value.c_str(), &end, 10);
      if (*end != '\0' || control_port > 65535) return usage("bad --control-port");
    } else if (flag == "--port-file") {
      port_file = value;
    } else if (flag == "--control-port-file") {
      control_port_file = value;
    } else if (flag == "--api-key") {
      options.api_key = value;
    } else if (flag == "--record") {
      options.record_file = value;
    } else if (flag == "--tls-dir") {
      tls_dir = value;
    } else if (flag == "--token-expires-in") {
      options.token_expires_in = std::strtoull(value.c_str(), &end, 10);
      if (*end != '\0') return usage("bad --token-expires-in");
    } else {
      return usage("unknown flag");
    }
  }

  std::string ca_file;
  if (!tls_dir.empty()) {
    auto pki = qv_fake_odoo::make_test_pki(tls_dir);
    if (!pki) {
      std::cerr << "fake_odoo: " << pki.error() << '\n';
      return 1;
    }
    options.tls = qv_fake_odoo::TlsFiles{pki->server_cert, pki->server_key};
    ca_file = pki->ca_cert;
  }

  // The signals are taken by a waiting thread, not by handlers.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  // A port that is taken is the likely failure of a hand-started server:
  // say which, rather than end with an uncaught exception.
  std::optional<qv_fake_odoo::FakeOdooServer> listening;
  std::uint16_t control = 0;
  try {
    listening.emplace(options);
    control = listening->start_control(static_cast<std::uint16_t>(control_port));
  } catch (const boost::system::system_error& e) {
    std::cerr << "fake_odoo: cannot listen on 127.0.0.1 (port " << options.port << "): " << e.code().message()
              << '\n';
    return 1;
  }
  qv_fake_odoo::FakeOdooServer& server = *listening;
  if (!port_file.empty() && !write_file(port_file, server.port())) {
    std::cerr << "fake_odoo: cannot write " << port_file << '\n';
    return 1;
  }
  if (!control_port_file.empty() && !write_file(control_port_file, control)) {
    std::cerr << "fake_odoo: cannot write " << control_port_file << '\n';
    return 1;
  }
  std::cout << "PORT=" << server.port() << '\n'
            << "CONTROL_PORT=" << control << '\n'
            << "BASE_URL=" << server.base_url() << '\n';
  if (!ca_file.empty()) std::cout << "CA_FILE=" << ca_file << '\n';
  std::cout << "READY" << std::endl;

  std::thread waiter([&server, signals] {
    int sig = 0;
    sigwait(&signals, &sig);
    server.request_shutdown();
  });
  server.wait_for_shutdown();
  // A /shutdown request may have ended the wait while the waiter still
  // waits for a signal, which the caller may yet send: the waiter is woken
  // and joined so that it never touches the server once it is gone.
  pthread_kill(waiter.native_handle(), SIGTERM);
  waiter.join();
  std::cout << "VIOLATIONS=" << server.violations() << std::endl;
  for (const auto& v : server.violation_texts()) std::cerr << "fake_odoo: violation: " << v << '\n';
  return 0;
}
