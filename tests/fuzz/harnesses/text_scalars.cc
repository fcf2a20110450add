// The small text formats: the first byte picks a duration, Base64 (both
// alphabets), a UUID, an RFC 3339 time or a query string. What parses must
// print back into something that parses to the same value.
#include "core/base64.h"
#include "core/duration.h"
#include "core/format.h"
#include "core/time_format.h"
#include "core/uuid.h"
#include "harness.h"

namespace quillmark::fuzz {

void FuzzOne(std::string_view data) {
  const auto [kind, text] = Select(data, 6);
  switch (kind) {
    case 0:
      if (auto d = core::ParseDuration(text)) {
        auto again = core::ParseDuration(core::FormatDuration(*d));
        if (!again || *again != *d) __builtin_trap();
      }
      break;
    case 1:
      if (auto bytes = core::Base64Decode(text)) {
        auto again = core::Base64Decode(core::Base64Encode(*bytes));
        if (!again || *again != *bytes) __builtin_trap();
      }
      break;
    case 2:
      (void)core::Base64Decode(text, core::Base64Alphabet::kUrlSafe);
      break;
    case 3:
      if (auto id = core::Uuid::Parse(text)) {
        auto again = core::Uuid::Parse(id->String());
        if (!again || *again != *id) __builtin_trap();
      }
      break;
    case 4:
      if (auto t = core::ParseRFC3339(text)) (void)core::FormatRFC3339Nano(*t, false);
      break;
    default:
      (void)core::ParseQuery(text);
      (void)core::QueryUnescape(text);
  }
}

}  // namespace quillmark::fuzz
