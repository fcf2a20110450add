/*
 * Builds a certificate authority and a server certificate in memory with OpenSSL, then writes both
 * certificates and the server's key as PEM files. NewCert gives an unsigned certificate, AddExt
 * puts extensions on it, and signing comes last because the signature covers everything set before
 * it. The authority's key is never written, so the files alone cannot issue further certificates.
 */
#include "fakes/tls_certs/tls_certs.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

namespace quillmark::fakes {
namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

KeyPtr NewKey() { return KeyPtr(EVP_EC_gen("P-256"), &EVP_PKEY_free); }

// Builds the extension from OpenSSL's configuration syntax. The context names issuer and subject
// because the key identifier values "hash" and "keyid" are computed from those certificates.
// X509_add_ext stores a copy, so the extension is freed here.
void AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext != nullptr) {
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
}

CertPtr NewCert(EVP_PKEY* key, const std::string& cn, long serial) {
  CertPtr cert(X509_new(), &X509_free);
  // Version numbers count from zero, so 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Validity starts an hour ago, so a slightly slow clock on the checking side still accepts the
  // certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600L * 24 * 365);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  return cert;
}

// Writes the certificate when there is one, otherwise the key, which goes out unencrypted because
// no cipher is given.
bool WritePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  const bool ok = cert != nullptr ? PEM_write_X509(f, cert) == 1
                                  : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(f);
  return ok;
}

}  // namespace

core::Result<TestPki> MakeTestPki(const std::string& dir, const std::vector<std::string>& names) {
  KeyPtr ca_key = NewKey();
  KeyPtr key = NewKey();
  if (!ca_key || !key) return core::Fail("generating test keys failed");

  CertPtr ca = NewCert(ca_key.get(), "Test CA", 1);
  X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
  AddExt(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  AddExt(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // Must be added before the server certificate gets its "keyid" extension, which copies this
  // identifier from the authority.
  AddExt(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  if (X509_sign(ca.get(), ca_key.get(), EVP_sha256()) == 0) return core::Fail("signing test CA failed");

  CertPtr cert = NewCert(key.get(), names.empty() ? "localhost" : names.front(), 2);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(ca.get()));
  std::string san;
  for (const auto& n : names) {
    in_addr addr{};
    if (!san.empty()) san += ",";
    san += (inet_pton(AF_INET, n.c_str(), &addr) == 1 ? "IP:" : "DNS:") + n;
  }
  if (!san.empty()) AddExt(cert.get(), ca.get(), NID_subject_alt_name, san);
  AddExt(cert.get(), ca.get(), NID_basic_constraints, "CA:FALSE");
  AddExt(cert.get(), ca.get(), NID_key_usage, "digitalSignature,keyEncipherment");
  AddExt(cert.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  AddExt(cert.get(), ca.get(), NID_authority_key_identifier, "keyid");
  if (X509_sign(cert.get(), ca_key.get(), EVP_sha256()) == 0) return core::Fail("signing test certificate failed");

  TestPki pki{dir + "/ca.crt", dir + "/server.crt", dir + "/server.key"};
  if (!WritePem(pki.ca_file, ca.get(), nullptr) || !WritePem(pki.cert_file, cert.get(), nullptr) ||
      !WritePem(pki.key_file, nullptr, key.get())) {
    return core::Fail("writing test certificates to " + dir + " failed");
  }
  return pki;
}

// Gives an empty string when the folder cannot be made. Nothing here removes the folder, unlike
// TempDir.
std::string MakeTempDir(const std::string& prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

}  // namespace quillmark::fakes
