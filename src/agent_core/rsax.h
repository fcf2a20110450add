#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quillmark::agent_core {

// A key pair in PEM form; the private part feeds CreateSigner.
struct Keys {
  std::string PrivatePEM;
  std::string PublicPEM;
};

// A parsed private key of any algorithm. Copies share the key; immutable.
class PrivateKey {
 public:
  class Impl;
  explicit PrivateKey(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

  bool IsRSA() const;
  const Impl& impl() const { return *impl_; }

 private:
  std::shared_ptr<const Impl> impl_;
};

// Tries PKCS #8 first (any algorithm), then PKCS #1 RSA.
// Errors: "rsax: empty der", "rsax: cannot parse der: <PKCS #1 parser error>".
core::Result<PrivateKey> ParsePrivateDER(std::string_view der);

// Signs with RSASSA-PKCS1-v1_5 over SHA-256. Keeps no state beyond its key, so
// one signer may be shared by threads.
class Signer {
 public:
  virtual ~Signer() = default;
  // The signature is Size() bytes long. Error: "rsax: sign: <cause>".
  virtual core::Result<std::string> Sign(std::string_view message) const = 0;
  // DER subject public key info of the key.
  virtual std::string Public() const = 0;
  // Modulus length in bytes.
  virtual std::size_t Size() const = 0;
};

// Decodes the first PEM block (its label is not checked) and wants an RSA key.
// Errors start with "rsax: cannot create signer: ".
core::Result<std::shared_ptr<Signer>> CreateSigner(std::string_view pem);

}  // namespace quillmark::agent_core
