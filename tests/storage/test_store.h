/*
 * Gives tests a real SQLite database and short ways to query it. Failures are reported to
 * GoogleTest and then mostly turned into a null pointer or an empty optional, so a caller has to
 * check what it gets back. Each query borrows a connection through a lease that ends with the
 * call.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "fakes/log_capture/log_capture.h"
#include "fakes/temp_dir/temp_dir.h"
#include "storage/database.h"
#include "storage/migrations.h"

namespace quillmark::storage::testing {

// The macro has to expand to a string literal, because it is joined to the suffix by literal
// concatenation.
inline const std::string kMigrationFolder = QUILLMARK_SOURCE_DIR "/migrations";

using TempDir = fakes::TempDir;

inline std::shared_ptr<Database> OpenOrDie(const std::string& params) {
  auto db = Database::Open("sqlite3", params);
  if (!db) {
    ADD_FAILURE() << db.error().Text();
    return nullptr;
  }
  return *db;
}

// Opens `file` with the schema of the migrations folder applied.
inline std::shared_ptr<Database> MigratedDatabase(const std::string& params) {
  auto db = OpenOrDie(params);
  if (db == nullptr) return nullptr;
  auto applied = ApplyMigrations(*db, kMigrationFolder, core::SystemClock());
  // A failed migration is recorded as a test failure, yet the database is still returned: non-null
  // does not mean migrated.
  if (!applied) ADD_FAILURE() << applied.error().Text();
  return db;
}

// First column of the first row as an integer, or none for NULL or no row.
inline std::optional<std::int64_t> QueryInt(Database& db, const std::string& sql) {
  auto lease = db.Acquire();
  if (!lease) {
    ADD_FAILURE() << lease.error().Text();
    return std::nullopt;
  }
  auto st = (*lease)->Prepare(sql);
  if (!st) {
    ADD_FAILURE() << sql << ": " << st.error().Text();
    return std::nullopt;
  }
  auto row = st->Step();
  if (!row) ADD_FAILURE() << sql << ": " << row.error().Text();
  // The order matters: `*row` may be read only after a successful step, and the column only when
  // there is a row.
  if (!row || !*row || st->Kind(0) == ColumnKind::kNull) return std::nullopt;
  return st->Int(0);
}

// Returns void because the ASSERT macros need it; a failure leaves this function but not the
// calling test.
inline void ExecOrFail(Database& db, const std::string& sql) {
  auto lease = db.Acquire();
  ASSERT_TRUE(lease) << lease.error().Text();
  auto st = (*lease)->Exec(sql);
  ASSERT_TRUE(st) << sql << ": " << st.error().Text();
}

using LogCapture = fakes::LogCapture;

}  // namespace quillmark::storage::testing
