/*
 * Turns private key text into a signer: CreateSigner decodes a PEM block to DER, ParsePrivateDER
 * makes an OpenSSL key of it, and StdSigner uses that key for every signature. The OpenSSL key
 * sits behind a shared pointer to const, so copies of a PrivateKey, the signer's among them, refer
 * to one key. Failures come back as results whose text starts with "rsax:", several of them ending
 * in OpenSSL's queued error.
 */
#include "agent_core/rsax.h"

#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "core/openssl_util.h"

namespace quillmark::agent_core {

namespace ossl = core::ossl;

class PrivateKey::Impl {
 public:
  explicit Impl(ossl::PKey key) : key_(std::move(key)) {}
  EVP_PKEY* get() const { return key_.get(); }

 private:
  ossl::PKey key_;
};

bool PrivateKey::IsRSA() const { return EVP_PKEY_get_base_id(impl_->get()) == EVP_PKEY_RSA; }

core::Result<PrivateKey> ParsePrivateDER(std::string_view der) {
  if (der.empty()) return core::Fail("rsax: empty der");
  ERR_clear_error();
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  if (PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()))) {
    ossl::PKey key(EVP_PKCS82PKEY(info));
    PKCS8_PRIV_KEY_INFO_free(info);
    if (key) return PrivateKey(std::make_shared<const PrivateKey::Impl>(std::move(key)));
  }
  ERR_clear_error();
  // Rewinds p for the second attempt, because a d2i call that succeeds moves it past the bytes it
  // consumed.
  p = reinterpret_cast<const unsigned char*>(der.data());
  ossl::PKey key(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size())));
  if (!key) return core::Fail("rsax: cannot parse der: " + ossl::LastError("invalid PKCS #1 private key"));
  return PrivateKey(std::make_shared<const PrivateKey::Impl>(std::move(key)));
}

namespace {

class StdSigner final : public Signer {
 public:
  explicit StdSigner(PrivateKey key) : key_(std::move(key)) {}

  core::Result<std::string> Sign(std::string_view message) const override {
    ossl::MdCtx ctx(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;
    // pctx belongs to ctx and is released with it, so it gets no owner of its own.
    if (!ctx || EVP_DigestSignInit(ctx.get(), &pctx, EVP_sha256(), nullptr, key_.impl().get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) {
      return core::Fail("rsax: sign: " + ossl::LastError());
    }
    std::size_t size = 0;
    const auto* data = reinterpret_cast<const unsigned char*>(message.data());
    // With a null buffer this call only reports how much room a signature may need; the second
    // call signs.
    if (EVP_DigestSign(ctx.get(), nullptr, &size, data, message.size()) != 1) {
      return core::Fail("rsax: sign: " + ossl::LastError());
    }
    std::string sig(size, '\0');
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &size, data, message.size()) != 1) {
      return core::Fail("rsax: sign: " + ossl::LastError());
    }
    sig.resize(size);
    return sig;
  }

  std::string Public() const override { return ossl::ToDer(key_.impl().get(), i2d_PUBKEY); }

  std::size_t Size() const override {
    // Rounds up to whole bytes: 2048 bits give 2055 / 8 = 256, and so do 2047 bits.
    return static_cast<std::size_t>((EVP_PKEY_get_bits(key_.impl().get()) + 7) / 8);
  }

 private:
  PrivateKey key_;
};

}  // namespace

core::Result<std::shared_ptr<Signer>> CreateSigner(std::string_view pem) {
  if (pem.empty()) return core::Fail("rsax: cannot create signer: the key is empty");
  auto bio = ossl::MemBio(pem);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    ERR_clear_error();
    return core::Fail("rsax: cannot create signer: failed to decode private key");
  }
  std::string der(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_clear_free(data, static_cast<std::size_t>(len));
  auto key = ParsePrivateDER(der);
  // Wiped before the result is checked, so the plain key bytes are cleared on the failure path
  // too.
  OPENSSL_cleanse(der.data(), der.size());
  if (!key) return core::Wrapf("rsax: cannot create signer", key.error());
  // PKCS #8 can carry other algorithms, while Sign sets an RSA padding, so those keys are turned
  // away here.
  if (!key->IsRSA()) return core::Fail("rsax: cannot create signer: invalid private key");
  return std::make_shared<StdSigner>(std::move(*key));
}

}  // namespace quillmark::agent_core
