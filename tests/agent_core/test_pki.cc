#include "test_pki.h"

#include <fstream>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "core/format.h"

namespace quillmark::agent_core::testing {
namespace {

std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string s(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return s;
}

void AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

TestCert Describe(X509* cert, EVP_PKEY* key, std::int64_t serial) {
  TestCert out;
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  out.pem = BioText(bio);
  int n = i2d_X509(cert, nullptr);
  out.der.resize(static_cast<std::size_t>(n));
  auto* p = reinterpret_cast<unsigned char*>(out.der.data());
  i2d_X509(cert, &p);
  bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  out.key_pem = BioText(bio);
  n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), nullptr);
  std::string spki(static_cast<std::size_t>(n), '\0');
  p = reinterpret_cast<unsigned char*>(spki.data());
  i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &p);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(spki.data()), spki.size(), digest);
  out.spki_sha256 = core::HexBytes(std::string_view(reinterpret_cast<const char*>(digest), sizeof(digest)));
  out.serial = serial;
  return out;
}

// Builds and signs a certificate; a null issuer makes it self-signed.
X509* Build(const CertSpec& wanted, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, bool ca) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set_int64(X509_get_serialNumber(cert), wanted.serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(wanted.common_name.c_str()),
                             -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : cert;
  X509_set_issuer_name(cert, X509_get_subject_name(signer));
  if (ca) {
    AddExt(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExt(cert, signer, NID_basic_constraints, "CA:FALSE");
    AddExt(cert, signer, NID_ext_key_usage, "serverAuth");
    std::string san;
    for (const auto& d : wanted.dns) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
    for (const auto& i : wanted.ips) san += (san.empty() ? "" : ",") + std::string("IP:") + i;
    if (!san.empty()) AddExt(cert, signer, NID_subject_alt_name, san);
    std::string dps;
    for (const auto& u : wanted.crl_urls) dps += (dps.empty() ? "" : ",") + std::string("URI:") + u;
    if (!dps.empty()) AddExt(cert, signer, NID_crl_distribution_points, dps);
  }
  X509_sign(cert, issuer_key != nullptr ? issuer_key : key, EVP_sha256());
  return cert;
}

}  // namespace

TestCA::TestCA(const std::string& name) {
  auto* key = EVP_RSA_gen(2048);
  auto* cert = Build(CertSpec{name, 1, {}, {}, {}}, key, nullptr, nullptr, true);
  key_ = key;
  x509_ = cert;
  cert_ = Describe(cert, key, 1);
}

TestCA::~TestCA() {
  X509_free(static_cast<X509*>(x509_));
  EVP_PKEY_free(static_cast<EVP_PKEY*>(key_));
}

TestCert TestCA::Issue(const CertSpec& wanted) const {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  X509* cert = Build(wanted, key, static_cast<X509*>(x509_), static_cast<EVP_PKEY*>(key_), false);
  TestCert out = Describe(cert, key, wanted.serial);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

TestCert TestCA::SelfSigned(const CertSpec& wanted) {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  X509* cert = Build(wanted, key, nullptr, nullptr, false);
  TestCert out = Describe(cert, key, wanted.serial);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

TestCert TestCA::SameKey(bool ca, const std::string& key_usage) const {
  auto* key = static_cast<EVP_PKEY*>(key_);
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set_int64(X509_get_serialNumber(cert), 2);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_set_subject_name(cert, X509_get_subject_name(static_cast<X509*>(x509_)));
  X509_set_issuer_name(cert, X509_get_subject_name(static_cast<X509*>(x509_)));
  AddExt(cert, cert, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
  if (!key_usage.empty()) AddExt(cert, cert, NID_key_usage, key_usage);
  X509_sign(cert, key, EVP_sha256());
  TestCert out = Describe(cert, key, 2);
  X509_free(cert);
  return out;
}

std::string TestCA::Crl(const std::vector<std::int64_t>& revoked, long next_update_seconds) const {
  X509_CRL* crl = X509_CRL_new();
  X509_CRL_set_version(crl, 1);
  X509_CRL_set_issuer_name(crl, X509_get_subject_name(static_cast<X509*>(x509_)));
  ASN1_TIME* last = X509_gmtime_adj(nullptr, next_update_seconds < 0 ? next_update_seconds - 3600 : -60);
  ASN1_TIME* next = X509_gmtime_adj(nullptr, next_update_seconds);
  X509_CRL_set1_lastUpdate(crl, last);
  X509_CRL_set1_nextUpdate(crl, next);
  ASN1_TIME_free(last);
  for (auto serial : revoked) {
    X509_REVOKED* r = X509_REVOKED_new();
    ASN1_INTEGER* s = ASN1_INTEGER_new();
    ASN1_INTEGER_set_int64(s, serial);
    X509_REVOKED_set_serialNumber(r, s);
    X509_REVOKED_set_revocationDate(r, next);
    ASN1_INTEGER_free(s);
    X509_CRL_add0_revoked(crl, r);
  }
  ASN1_TIME_free(next);
  X509_CRL_sort(crl);
  X509_CRL_sign(crl, static_cast<EVP_PKEY*>(key_), EVP_sha256());
  int n = i2d_X509_CRL(crl, nullptr);
  std::string der(static_cast<std::size_t>(n), '\0');
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509_CRL(crl, &p);
  X509_CRL_free(crl);
  return der;
}

std::string WriteTempFile(const std::string& dir, const std::string& name, const std::string& content) {
  std::string path = dir + "/" + name;
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

}  // namespace quillmark::agent_core::testing
