// A stored password decrypted with a key: the first line is the key, the rest
// the stored text.
#include "harness.h"
#include "startup/encryption.h"

namespace quillmark::fuzz {

void FuzzOne(std::string_view data) {
  const auto end = data.find('\n');
  const std::string_view key = data.substr(0, end);
  const std::string_view stored = end == std::string_view::npos ? std::string_view() : data.substr(end + 1);
  (void)startup::ValidatePasswordKey(key);
  (void)startup::IsPasswordText(stored);
  (void)startup::DecryptPassword(stored, key);
}

}  // namespace quillmark::fuzz
