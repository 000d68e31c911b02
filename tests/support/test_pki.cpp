/*
 * Builds a throw-away P-256 certificate authority in a directory. make_test_pki generates two keys
 * and has make_cert produce a self-signed CA certificate and a CA-signed server certificate.
 * write_pem then saves the CA certificate, the server certificate and the unencrypted server key
 * as PEM files. Each failure becomes an error string, with OpenSSL's queued error appended where a
 * library call failed, and the unique_ptr aliases free keys, certificates and files on every exit
 * path.
 */
#include "test_pki.hpp"

#include <cstdio>
#include <memory>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace qv_fake_odoo {
namespace {

// One deleter type with an overload per resource lets Key, Cert and the FILE handle in write_pem
// share it.
struct Freer {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(FILE* f) const { std::fclose(f); }
};
using Key = std::unique_ptr<EVP_PKEY, Freer>;
using Cert = std::unique_ptr<X509, Freer>;

std::string openssl_error(const char* what) {
  char buf[256] = {};
  // Only the oldest queued OpenSSL error is reported, cut to fit the 256-byte buffer.
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

bool add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Passing the issuer lets extensions such as keyid:always read the signer's subject key
  // identifier. With no config database, values must be literal, not references to config
  // sections.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

Cert make_cert(EVP_PKEY* key, const char* common_name, long serial, X509* issuer, EVP_PKEY* issuer_key,
               bool is_ca) {
  Cert cert(X509_new());
  if (!cert) return nullptr;
  // Version value 2 means X.509 v3, which the extensions added below require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Validity runs from one hour in the past, tolerating clock skew, to 86400 seconds (one day)
  // ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                             0);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  bool ok = true;
  if (is_ca) {
    ok = ok && add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    ok = ok && add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    // The CA's subject key identifier must exist so the server certificate's authority key
    // identifier, with keyid:always, can copy it.
    ok = ok && add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    ok = ok && add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    ok = ok && add_ext(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    ok = ok && add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    ok = ok && add_ext(cert.get(), signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    ok = ok && add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  }
  if (!ok) return nullptr;
  // X509_sign returns the signature length, so 0 means signing failed.
  if (X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) == 0) return nullptr;
  return cert;
}

bool write_pem(const std::filesystem::path& path, X509* cert, EVP_PKEY* key) {
  std::unique_ptr<FILE, Freer> f(std::fopen(path.c_str(), "w"));
  if (!f) return false;
  // Exactly one item is written per file: the certificate when one is given, otherwise the key,
  // with no cipher or password.
  if (cert != nullptr) return PEM_write_X509(f.get(), cert) == 1;
  return PEM_write_PrivateKey(f.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
}

}  // namespace

tl::expected<TestPki, std::string> make_test_pki(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return tl::unexpected("cannot create " + dir.string() + ": " + ec.message());

  Key ca_key(EVP_EC_gen("P-256"));
  Key server_key(EVP_EC_gen("P-256"));
  if (!ca_key || !server_key) return tl::unexpected(openssl_error("key generation failed"));
  Cert ca = make_cert(ca_key.get(), "Quelvara Test CA", 1, nullptr, nullptr, true);
  if (!ca) return tl::unexpected(openssl_error("CA certificate failed"));
  Cert server = make_cert(server_key.get(), "localhost", 2, ca.get(), ca_key.get(), false);
  if (!server) return tl::unexpected(openssl_error("server certificate failed"));

  // Paths are fixed names inside dir, so a second call on the same dir overwrites the earlier
  // files.
  TestPki pki{(dir / "ca.pem").string(), (dir / "server.pem").string(), (dir / "server.key").string()};
  if (!write_pem(pki.ca_cert, ca.get(), nullptr) || !write_pem(pki.server_cert, server.get(), nullptr) ||
      !write_pem(pki.server_key, nullptr, server_key.get()))
    return tl::unexpected("cannot write the certificate files in " + dir.string());
  return pki;
}

}  // namespace qv_fake_odoo
