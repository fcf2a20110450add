/*
 * Checks peer certificates in two independent ways, by pinned public key and by revocation list.
 * VerifyCertPinning hashes the key of each certificate and looks for every pin among the results.
 * VerifyChainCRLs walks the chains and hands each certificate, with the next one as its issuer, to
 * VerifyCertAgainstCRL. That function obtains a list through GetCRL, from storage or by download,
 * and looks up the serial number in it. Callers asking for the same list address take turns
 * through a process-wide table of locks.
 */
#include <algorithm>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include "agent_core/httpx.h"
#include "core/openssl_util.h"
#include "agent_core/tls_checks.h"
#include "core/format.h"
#include "core/logger.h"
#include "http/url.h"

namespace quillmark::agent_core {
namespace {

namespace ossl = core::ossl;
using http::ParseUrl;

class StdLoggerImpl final : public Logger {
 public:
  void Debug(std::string_view text) override { core::LogDebug(text); }
  void Info(std::string_view text) override { core::LogInfo(text); }
  void Warn(std::string_view text) override { core::LogWarn(text); }
  void Error(std::string_view text) override { core::LogError(text); }
};

core::Result<ossl::X509Ptr> ParseCert(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  ossl::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return core::Fail("x509: " + ossl::LastError("malformed certificate"));
  return cert;
}

// Decimal serial number, or <nil>.
std::string SerialText(const X509* cert) {
  const ASN1_INTEGER* serial = X509_get0_serialNumber(cert);
  if (serial == nullptr) return "<nil>";
  std::unique_ptr<BIGNUM, ossl::Deleter<BN_free>> bn(ASN1_INTEGER_to_BN(serial, nullptr));
  if (!bn) return "<nil>";
  char* dec = BN_bn2dec(bn.get());
  std::string s(dec);
  OPENSSL_free(dec);
  return s;
}

// Collects the URI entries of the CRL distribution points extension in certificate order. A
// missing or undecodable extension gives an empty list, which VerifyCertAgainstCRL reports as a
// failure.
std::vector<std::string> DistributionPoints(const X509* cert) {
  std::vector<std::string> out;
  auto* dps = static_cast<STACK_OF(DIST_POINT)*>(X509_get_ext_d2i(cert, NID_crl_distribution_points, nullptr, nullptr));
  if (dps == nullptr) return out;
  for (int i = 0; i < sk_DIST_POINT_num(dps); ++i) {
    DIST_POINT* dp = sk_DIST_POINT_value(dps, i);
    // Type 0 is a full name, the form that can hold URIs; the other form is a name relative to the
    // CRL issuer and gives no address to download from.
    if (dp->distpoint == nullptr || dp->distpoint->type != 0) continue;
    GENERAL_NAMES* names = dp->distpoint->name.fullname;
    for (int j = 0; j < sk_GENERAL_NAME_num(names); ++j) {
      GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, j);
      if (gn->type != GEN_URI) continue;
      const ASN1_IA5STRING* uri = gn->d.uniformResourceIdentifier;
      out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(uri)),
                       static_cast<std::size_t>(ASN1_STRING_length(uri)));
    }
  }
  sk_DIST_POINT_pop_free(dps, DIST_POINT_free);
  return out;
}

// One lock per CRL address so one address is loaded by one caller at a time.
std::shared_ptr<std::mutex> AddressLock(const std::string& address) {
  static std::mutex table_mutex;
  static std::map<std::string, std::shared_ptr<std::mutex>> table;
  // Guards only the table lookup. The caller locks the returned mutex after this one is released,
  // so a slow download from one address does not hold up callers of another. Entries stay in the
  // table, so an address keeps the same mutex.
  std::lock_guard lock(table_mutex);
  auto& m = table[address];
  if (!m) m = std::make_shared<std::mutex>();
  return m;
}

using CrlCheck = std::function<core::Status(X509_CRL*)>;

// Stored and downloaded lists both pass through here: the data must parse, must not have expired,
// and must then satisfy `check`, which VerifyCertAgainstCRL uses to test the issuer and the
// signature.
core::Result<ossl::X509Crl> ParseAndCheckCRL(std::string_view data, const CrlCheck& check) {
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  ossl::X509Crl crl(d2i_X509_CRL(nullptr, &p, static_cast<long>(data.size())));
  if (!crl) {
    return core::Fail("failed to parse CRL: failed to parse CRL: " + ossl::LastError("malformed CRL"));
  }
  if (const ASN1_TIME* next = X509_CRL_get0_nextUpdate(crl.get())) {
    // A negative result means that nextUpdate is not later than the current time.
    if (X509_cmp_current_time(next) < 0) return core::Fail("CRL has expired");
  }
  if (auto st = check(crl.get()); !st) return std::unexpected(st.error());
  return crl;
}

// Builds a client for this one request. Any status other than 200 is an error, so the body of an
// error page does not reach the CRL parser.
core::Result<std::string> DownloadData(const std::string& address, Logger& log, core::Clock& clock) {
  log.Debug(fmt::format("downloading from {}", address));
  TransportConfigEx config;
  config.Proxy = NoProxy();
  config.ResponseHeaderTimeout = std::chrono::seconds(60);
  // The whole download is bounded too; the engine bounds its size (16 MiB).
  HttpClient client(NewTransportEx(std::move(config), clock), std::chrono::minutes(2), nullptr, clock);
  http::Request req;
  req.url = address;
  auto resp = client.Do(std::move(req));
  if (!resp) return core::Fail(fmt::format("failed to download from '{}': {}", address, resp.error().Text()));
  if (resp->status_code != 200) {
    return core::Fail(fmt::format("failed to download from '{}', status: {}", address, resp->status_code));
  }
  log.Debug(fmt::format("download from {} has completed", address));
  return std::move(resp->body);
}

// Prefers the stored list and downloads when it is absent, unreadable, expired or rejected by
// `check`. A rejected stored list is therefore no error in itself: it is logged, and a good
// download is saved under the same name.
core::Result<ossl::X509Crl> GetCRL(const std::string& address, const CRLStoragePtr& storage, Logger& log,
                                   const CrlCheck& check, core::Clock& clock) {
  log.Debug("loading CRL from storage");
  auto name = CRLFileName(address);
  if (!name) return std::unexpected(name.error());
  auto lock_ptr = AddressLock(address);
  // Held over load, download and save, so a second caller for the same address waits and can then
  // find the list the first one stored.
  std::lock_guard lock(*lock_ptr);
  if (storage) {
    auto data = storage->Load(*name);
    // Stays "<nil>" when storage answered without an error but had nothing, so the warning below
    // also appears the first time an address is used.
    std::string problem = "<nil>";
    if (!data) {
      problem = data.error().Text();
    } else if (!data->empty()) {
      auto crl = ParseAndCheckCRL(*data, check);
      if (crl) return crl;
      problem = crl.error().Text();
    }
    log.Warn(fmt::format("failed to load CRL from file '{}': {}", *name, problem));
  }
  auto data = DownloadData(address, log, clock);
  if (!data) return std::unexpected(data.error());
  auto crl = ParseAndCheckCRL(*data, check);
  if (!crl) return crl;
  if (storage) {
    // Reached only after the list passed the check. A failed save is just logged, since the list
    // in hand is usable and only the next call has to download again.
    if (auto st = storage->Save(*name, *data); !st) {
      log.Warn(fmt::format("failed to save downloaded CRL: {}", st.error().Text()));
    }
  }
  log.Debug("CRL is loaded");
  return crl;
}

}  // namespace

std::shared_ptr<Logger> StdLogger() {
  static auto logger = std::make_shared<StdLoggerImpl>();
  return logger;
}

core::Result<std::string> CRLFileName(std::string_view address) {
  auto url = ParseUrl(address);
  if (!url) {
    return core::Fail(fmt::format("convert CRL distribution point url {} to filename: {}", address, url.error().Text()));
  }
  std::string path = url->path;
  // Slashes in the path would act as directory separators in a file name; "/ca/root.crl" becomes
  // "-ca-root.crl".
  std::replace(path.begin(), path.end(), '/', '-');
  return fmt::format("{}+{}{}", url->scheme, url->HostPort(), path);
}

core::Result<std::string> ServerNameOf(std::string_view address) {
  auto colon = address.rfind(':');
  auto bracket = address.rfind(']');
  // A colon starts a port only if it comes after the closing bracket. In "[::1]" the last colon is
  // at 2 and the bracket at 4, so there is no port and the leading bracket makes it an error.
  bool has_port = colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket);
  if (!has_port) {
    if (!address.empty() && address.front() == '[') return core::Fail(fmt::format("address {}: missing port in address", address));
    return std::string(address);
  }
  std::string_view host = address.substr(0, colon);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return core::Fail(fmt::format("address {}: missing ']' in address", address));
    // For "[::1]:443" the host part is "[::1]", 5 characters long, and the 3 inside the brackets
    // remain: "::1".
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    // An IPv6 address without brackets ends here: "::1" is cut at its last colon, which leaves ":"
    // as the host.
    return core::Fail(fmt::format("address {}: too many colons in address", address));
  }
  return std::string(host);
}

core::Status VerifyCertPinning(const std::vector<std::string>& certs_der, std::string_view pins) {
  // Maps each pin to whether a certificate matched it; a pin listed twice is one entry.
  std::map<std::string, bool, std::less<>> expected;
  std::size_t start = 0;
  while (true) {
    auto plus = pins.find('+', start);
    // For "aa+bb" the first round takes 2 characters from 0 and the second starts at 3. With no
    // further plus the count is larger than what is left, and substr cuts it to the end of the
    // text.
    expected.emplace(std::string(pins.substr(start, plus - start)), false);
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  for (const auto& der : certs_der) {
    auto cert = ParseCert(der);
    if (!cert) return std::unexpected(cert.error());
    // The digest covers the public key info and not the whole certificate, so a renewed
    // certificate with the same key still matches its pin.
    std::string spki = ossl::ToDer(X509_get_X509_PUBKEY(cert->get()), i2d_X509_PUBKEY);
    if (spki.empty()) return core::Fail("x509: " + ossl::LastError("cannot encode public key"));
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(spki.data()), spki.size(), digest);
    auto hex = core::HexBytes(std::string_view(reinterpret_cast<const char*>(digest), sizeof(digest)));
    if (auto it = expected.find(hex); it != expected.end()) it->second = true;
  }
  // Certificates that match no pin are accepted; only a pin without a certificate fails the check.
  for (const auto& [digest, seen] : expected) {
    if (!seen) return core::Fail("peer public key mismatch, missing cert SHA: " + digest);
  }
  return core::Ok();
}

// The first list that can be obtained decides: a listed serial number fails at once, an unlisted
// one passes, and later distribution points are not asked. Only a failure to obtain a list moves
// on to the next address.
core::Status VerifyCertAgainstCRL(std::string_view cert_der, std::string_view issuer_der, CRLStoragePtr storage,
                                  std::shared_ptr<Logger> logger, core::Clock& clock) {
  if (!logger) logger = StdLogger();
  auto cert = ParseCert(cert_der);
  if (!cert) return std::unexpected(cert.error());
  auto issuer = ParseCert(issuer_der);
  if (!issuer) return std::unexpected(issuer.error());
  std::string serial = SerialText(cert->get());
  logger->Debug(fmt::format("verifying revocation status for the certificate with serial number {}", serial));
  auto points = DistributionPoints(cert->get());
  if (points.empty()) return core::Fail("certificate does not contain CRL distribution points");
  // Captures locals by reference, which works because GetCRL calls it before returning and does
  // not keep it.
  CrlCheck check = [&](X509_CRL* crl) -> core::Status {
    // Only an authority that may sign revocation lists counts as their signer.
    std::optional<core::Error> err;
    if (X509_check_ca(issuer->get()) == 0) {
      err = core::Error("x509: CRL issuer is not a certificate authority");
    } else if ((X509_get_extension_flags(issuer->get()) & EXFLAG_KUSAGE) != 0 &&
               (X509_get_key_usage(issuer->get()) & KU_CRL_SIGN) == 0) {
      err = core::Error("x509: CRL issuer may not sign revocation lists");
    } else if (EVP_PKEY* key = X509_get0_pubkey(issuer->get()); key == nullptr || X509_CRL_verify(crl, key) != 1) {
      err = core::Error("x509: " + ossl::LastError("CRL signature does not match the issuer"));
    }
    if (err) {
      logger->Warn(fmt::format("failed to check CRL signature: {}", err->Text()));
      return core::Fail(*err);
    }
    return core::Ok();
  };
  for (const auto& address : points) {
    auto crl = GetCRL(address, storage, *logger, check, clock);
    if (!crl) {
      logger->Warn(fmt::format("failed to obtain CRL: {}", crl.error().Text()));
      continue;
    }
    // Points into the list and is not freed separately.
    X509_REVOKED* revoked = nullptr;
    if (X509_CRL_get0_by_serial(crl->get(), &revoked, X509_get0_serialNumber(cert->get())) > 0) {
      return core::Fail(fmt::format("certificate with serial number {} is revoked (CRL: {})", serial, address));
    }
    logger->Debug(fmt::format("certificate with serial number {} is NOT revoked", serial));
    return core::Ok();
  }
  // Reached when no distribution point gave a usable list; an unknown status counts as a failure.
  return core::Fail(fmt::format("could not verify revocation status for certificate with serial number {}", serial));
}

// One chain that passes as a whole is enough. If the first chain fails and the second passes, the
// result is success; if all fail, the error of the last chain is returned. `logger` must not be
// null here, as it is used directly.
core::Status VerifyChainCRLs(const std::vector<std::vector<std::string>>& chains, CRLStoragePtr storage,
                             const std::shared_ptr<Logger>& logger, core::Clock& clock) {
  if (chains.empty() || chains.front().empty()) return core::Fail("missing certificate chains for verifying CRLs");
  auto leaf = ParseCert(chains.front().front());
  if (!leaf) return std::unexpected(leaf.error());
  if (X509_NAME_cmp(X509_get_subject_name(leaf->get()), X509_get_issuer_name(leaf->get())) == 0) {
    logger->Info(fmt::format("omit CRL verification error for the self signed certificate '{}'", SerialText(leaf->get())));
    return core::Ok();
  }
  std::optional<core::Error> last;
  for (const auto& chain : chains) {
    // Clears the failure of the previous chain so that it does not count against this one.
    last.reset();
    // Stops one short of the end because each certificate needs its issuer next to it: for leaf,
    // intermediate and root, the leaf is checked against the intermediate and the intermediate
    // against the root.
    for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
      auto st = VerifyCertAgainstCRL(chain[i], chain[i + 1], storage, logger, clock);
      if (!st) {
        last = st.error();
        // Parsed again only to name the serial number in the warning.
        auto cert = ParseCert(chain[i]);
        logger->Warn(fmt::format("CRL verification for cert '{}' chain failed: {}",
                                 cert ? SerialText(cert->get()) : "<nil>", st.error().Text()));
        break;
      }
    }
    if (!last) return core::Ok();
  }
  // `last` holds an error here: there is at least one chain, and a chain that leaves it unset has
  // already returned.
  return core::Fail(*last);
}

}  // namespace quillmark::agent_core
