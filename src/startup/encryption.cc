/*
 * Encrypts and decrypts stored passwords, with both directions running through one AES-256-CTR
 * helper. Encryption checks that the password is text, draws a random counter block, applies the
 * key stream, then encodes block and ciphertext together as Base64. Decryption undoes this by
 * decoding and splitting off the first 16 bytes. CTR has no integrity check, so a wrong key yields
 * garbage instead of an error; IsPasswordText is the test that can reveal it, and DecryptPassword
 * leaves that test to its caller.
 */
#include "startup/encryption.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <memory>

#include <fmt/format.h>

#include "core/base64.h"
#include "core/format.h"

namespace quillmark::startup {
namespace {

constexpr std::size_t kBlockSize = 16;
constexpr std::size_t kKeyTextLength = 32;

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// CTR mode: the same operation both ways.
core::Result<std::string> ApplyKeyStream(std::string_view input, std::string_view key, std::string_view iv) {
  // Hashing gives the 32 bytes AES-256 needs whatever the length of the key text.
  std::array<unsigned char, SHA256_DIGEST_LENGTH> aes_key{};
  SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), aes_key.data());
  CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  std::string output(input.size(), '\0');
  int written = 0;
  int final_written = 0;
  // The chain stops at the first failing step. Init takes iv as a bare pointer and reads 16 bytes,
  // so callers must have checked its length.
  const bool ok =
      ctx != nullptr &&
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ctr(), nullptr, aes_key.data(),
                         reinterpret_cast<const unsigned char*>(iv.data())) == 1 &&
      EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(output.data()), &written,
                        reinterpret_cast<const unsigned char*>(input.data()), static_cast<int>(input.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(output.data()) + written, &final_written) == 1;
  // Wipes the derived key before either return, on failure as well as success.
  OPENSSL_cleanse(aes_key.data(), aes_key.size());
  if (!ok) return core::Fail("AES-256-CTR cipher failed");
  return output;
}

}  // namespace

core::Result<std::string> DecryptPassword(std::string_view stored, std::string_view key) {
  auto decoded = core::Base64Decode(stored, core::Base64Alphabet::kUrlSafe);
  if (!decoded) return core::Fail(decoded.error());
  // Exactly 16 bytes passes and decrypts to an empty password: a counter block with no ciphertext.
  if (decoded->size() < kBlockSize) {
    return core::Fail(fmt::format("cryptoPassword too short. It decodes to {} bytes but the minimum length is {}",
                                  decoded->size(), kBlockSize));
  }
  const std::string_view data = *decoded;
  return ApplyKeyStream(data.substr(kBlockSize), key, data.substr(0, kBlockSize));
}

bool IsPasswordText(std::string_view password) {
  const bool control = std::any_of(password.begin(), password.end(), [](char ch) {
    // Where char is signed, UTF-8 bytes from 0x80 up are negative and would count as below 0x20
    // without this cast.
    const auto c = static_cast<unsigned char>(ch);
    return c < 0x20 || c == 0x7f;
  });
  return !control && core::ToValidUtf8(password) == password;
}

core::Result<std::string> EncryptPassword(std::string_view password, std::string_view key) {
  if (!IsPasswordText(password)) {
    return core::Fail("the password is not text (control characters or invalid UTF-8); the agent would refuse it");
  }
  std::array<unsigned char, kBlockSize> iv{};
  if (RAND_bytes(iv.data(), static_cast<int>(iv.size())) != 1) return core::Fail("no random counter block available");
  // The length is passed explicitly because a random block may contain zero bytes.
  return EncryptPassword(password, key, std::string_view(reinterpret_cast<const char*>(iv.data()), iv.size()));
}

core::Result<std::string> EncryptPassword(std::string_view password, std::string_view key, std::string_view iv) {
  if (iv.size() != kBlockSize) return core::Fail(fmt::format("counter block must be {} bytes", kBlockSize));
  auto ciphertext = ApplyKeyStream(password, key, iv);
  if (!ciphertext) return ciphertext;
  // The counter block must come first, where DecryptPassword looks for it. A 5-byte password gives
  // 16 + 5 = 21 bytes, hence 28 Base64 characters.
  return core::Base64Encode(std::string(iv) + *ciphertext, core::Base64Alphabet::kUrlSafe);
}

core::Status ValidatePasswordKey(std::string_view key) {
  // An empty key passes this test, as no character offends; the length check below refuses it.
  const bool hex = key.find_first_not_of("0123456789abcdef") == std::string_view::npos;
  if (key.size() != kKeyTextLength || !hex) {
    return core::Fail(fmt::format("setup password key must be {} lower-case hexadecimal characters", kKeyTextLength));
  }
  return {};
}

}  // namespace quillmark::startup
