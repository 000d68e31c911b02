#pragma once

// A throw-away certificate authority and server certificate for TLS tests,
// made at test time with OpenSSL: the CA signs one server certificate for
// "localhost" and 127.0.0.1, valid for a day.

#include <filesystem>
#include <string>

#include <tl/expected.hpp>

namespace qv_fake_odoo {

struct TestPki {
  std::string ca_cert;      // PEM file of the CA certificate (what a client trusts)
  std::string server_cert;  // PEM file of the server certificate
  std::string server_key;   // PEM file of the server's private key
};

// Writes ca.pem, server.pem and server.key into dir (created when missing).
tl::expected<TestPki, std::string> make_test_pki(const std::filesystem::path& dir);

}  // namespace qv_fake_odoo
