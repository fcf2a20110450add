#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"

namespace quillmark::agent_core {

// Where downloaded revocation lists are kept between checks. Implementations
// must be safe for concurrent calls on different names.
class CRLStorage {
 public:
  virtual ~CRLStorage() = default;
  // Empty data without an error means "nothing stored".
  virtual core::Result<std::string> Load(const std::string& file_name) = 0;
  virtual core::Status Save(const std::string& file_name, std::string_view data) = 0;
};

// Trusted roots, asked again for every new connection so they can rotate.
class TLSCALoader {
 public:
  virtual ~TLSCALoader() = default;
  // PEM texts; each may hold several certificates.
  virtual core::Result<std::vector<std::string>> LoadCAs() = 0;
};

// Client certificate and key, asked again for every new connection.
class TLSPKLoader {
 public:
  virtual ~TLSPKLoader() = default;
  virtual core::Result<std::string> LoadCertificate() = 0;
  virtual core::Result<std::string> LoadPrivateKey() = 0;
};

// Progress of the revocation checks. Texts arrive formatted. Thread-safe.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Debug(std::string_view text) = 0;
  virtual void Info(std::string_view text) = 0;
  virtual void Warn(std::string_view text) = 0;
  virtual void Error(std::string_view text) = 0;
};

// Forwards to the process-wide structured logger.
std::shared_ptr<Logger> StdLogger();

using CRLStoragePtr = std::shared_ptr<CRLStorage>;
using TLSCALoaderPtr = std::shared_ptr<TLSCALoader>;
using TLSPKLoaderPtr = std::shared_ptr<TLSPKLoader>;

// TLS settings of a transport. Pins and revocation checks run after the
// standard chain and host-name verification, on every connection (resumed
// sessions included); NoVerify switches all of it off.
struct TLSConfig {
  bool NoVerify = false;
  // Server name sent and verified; empty: the host dialled.
  std::string VerifyHost;
  // Lower-case hex SHA-256 digests of subject public key infos, joined with "+".
  std::string PubkeySha256;
  // Above 0: resume TLS sessions.
  int SessionCacheSize = 0;
  bool VerifyCRL = false;
  CRLStoragePtr CRLStorage;
  // Protocol version code (0x0303 is TLS 1.2); 0: platform default.
  std::uint16_t MinVersion = 0;
  // None: the system's roots.
  TLSCALoaderPtr CACerts;
  TLSPKLoaderPtr PKCert;
};

// Checks one certificate (DER) against the first obtainable CRL of its
// distribution points, signed by `issuer` (DER), which must be a certificate
// authority allowed to sign revocation lists. `storage` may be null (every
// check downloads). A null logger means StdLogger(). Downloads time out on `clock`.
core::Status VerifyCertAgainstCRL(std::string_view cert_der, std::string_view issuer_der, CRLStoragePtr storage,
                                  std::shared_ptr<Logger> logger, core::Clock& clock);

// The storage file name of a CRL address: "http+crl.example-ca-root.crl" for
// http://crl.example/ca/root.crl.
core::Result<std::string> CRLFileName(std::string_view address);

// The TLS server name for a dialled address: host:443 -> host, [::1]:443 -> ::1, host -> host.
core::Result<std::string> ServerNameOf(std::string_view address);

}  // namespace quillmark::agent_core
