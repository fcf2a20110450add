// Database parameters (`db.params`) and migration files: the first byte picks
// parameters, a migration text, or a pair of migration names (one per line).
#include "harness.h"
#include "storage/database.h"
#include "storage/migrations.h"

namespace quillmark::fuzz {

void FuzzOne(std::string_view data) {
  const auto [kind, text] = Select(data, 3);
  switch (kind) {
    case 0:
      if (auto options = storage::ParseParams(text)) (void)options->PrivateMemory();
      break;
    case 1: (void)storage::ParseMigration("0001_fuzz.sql", text); break;
    default: {
      const auto end = text.find('\n');
      const std::string_view a = text.substr(0, end);
      const std::string_view b = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
      // A strict weak order: never both ways.
      if (storage::MigrationNameLess(a, b) && storage::MigrationNameLess(b, a)) __builtin_trap();
      if (storage::MigrationNameLess(a, a)) __builtin_trap();
    }
  }
}

}  // namespace quillmark::fuzz
