#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quillmark::agent_core::testing {

struct TestCert {
  std::string pem;
  std::string der;
  std::string key_pem;
  std::string spki_sha256;  // lower-case hex
  std::int64_t serial = 0;
};

struct CertSpec {
  std::string common_name;
  std::int64_t serial = 0;
  std::vector<std::string> dns;
  std::vector<std::string> ips;
  std::vector<std::string> crl_urls;
};

// A throw-away authority that issues server certificates and CRLs, all made
// in memory with fresh keys.
class TestCA {
 public:
  explicit TestCA(const std::string& name = "Quillmark Test CA");
  ~TestCA();
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;

  const TestCert& Cert() const { return cert_; }
  TestCert Issue(const CertSpec& wanted) const;
  // DER; `next_update_seconds` from now (negative: already expired).
  std::string Crl(const std::vector<std::int64_t>& revoked, long next_update_seconds) const;

  static TestCert SelfSigned(const CertSpec& wanted);

  // A self-signed certificate with this authority's name and key but the given
  // basic constraint and key usage (empty: no key usage extension).
  TestCert SameKey(bool ca, const std::string& key_usage) const;

 private:
  void* key_ = nullptr;  // EVP_PKEY
  void* x509_ = nullptr;
  TestCert cert_;
};

std::string WriteTempFile(const std::string& dir, const std::string& name, const std::string& content);

}  // namespace quillmark::agent_core::testing
