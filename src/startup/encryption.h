#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace quillmark::startup {

// Stored passwords: URL-safe Base64 (with "=" padding) of a 16-byte initial
// counter block followed by the AES-256-CTR ciphertext. The AES key is the
// SHA-256 digest of the key text's own bytes.

// Errors: the Base64 decoder's message, or "cryptoPassword too short. It decodes
// to %v bytes but the minimum length is 16". The password never appears in an
// error text.
core::Result<std::string> DecryptPassword(std::string_view stored, std::string_view key);

// The inverse, with a fresh random counter block.
// True for a password the agent accepts after decryption: valid UTF-8 without
// control characters.
bool IsPasswordText(std::string_view password);

// Refuses a password that IsPasswordText refuses, as the agent would after decryption.
core::Result<std::string> EncryptPassword(std::string_view password, std::string_view key);

// The same with a given 16-byte counter block; for reproducible output.
core::Result<std::string> EncryptPassword(std::string_view password, std::string_view key, std::string_view iv);

// The setup password key: 32 lower-case hexadecimal characters.
core::Status ValidatePasswordKey(std::string_view key);

}  // namespace quillmark::startup
