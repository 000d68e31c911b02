#include "test_pki.hpp"

#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "qv_testing/process.hpp"

namespace qv_fake_odoo {
namespace {

// Returns an owned certificate the caller must free, or null when the file is missing or holds no
// PEM certificate.
X509* load(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return nullptr;
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  return cert;
}

TEST(TestPki, ServerCertificateVerifiesAgainstTheCaForLoopbackNames) {
  const qv_testing::TempDir tmp("qv-test-pki");
  const std::filesystem::path dir = tmp.path();
  auto pki = make_test_pki(dir);
  ASSERT_TRUE(pki) << pki.error();
  X509* ca = load(pki->ca_cert);
  X509* server = load(pki->server_cert);
  ASSERT_NE(ca, nullptr);
  ASSERT_NE(server, nullptr);

  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, ca);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, server, nullptr);
  EXPECT_EQ(X509_verify_cert(ctx), 1) << X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx));
  EXPECT_EQ(X509_check_host(server, "localhost", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_ip_asc(server, "127.0.0.1", 0), 1);
  // X509_check_host returns 0 on mismatch and a negative value on error, so anything but 1 counts
  // as rejection.
  EXPECT_NE(X509_check_host(server, "odoo.example.com", 0, 0, nullptr), 1);
  // Another run makes another authority: the old server certificate does not verify under it.
  auto other = make_test_pki(dir / "other");
  ASSERT_TRUE(other);
  X509* other_ca = load(other->ca_cert);
  X509_STORE* other_store = X509_STORE_new();
  X509_STORE_add_cert(other_store, other_ca);
  X509_STORE_CTX* other_ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(other_ctx, other_store, server, nullptr);
  // The new CA has the same subject name but a fresh key, so the issuer is found by name yet the
  // signature check fails.
  EXPECT_NE(X509_verify_cert(other_ctx), 1);

  X509_STORE_CTX_free(other_ctx);
  X509_STORE_free(other_store);
  X509_free(other_ca);
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  X509_free(server);
  X509_free(ca);
}

}  // namespace
}  // namespace qv_fake_odoo
