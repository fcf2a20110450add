#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "storage/database.h"

namespace quillmark::storage {

// A migration file: the statements between "-- +migrate Up" and "-- +migrate Down" are
// applied; the down section is kept for a person who has to undo the file by hand.
struct Migration {
  std::string name;
  std::string up;
  std::string down;
};

// Line markers, each on a line of its own (surrounding blanks allowed).
inline constexpr std::string_view kUpMarker = "-- +migrate Up";
inline constexpr std::string_view kDownMarker = "-- +migrate Down";
// The runner's bookkeeping table, one row per applied file name.
inline constexpr std::string_view kMigrationTable = "schema_migrations";

// Fails when the text has no up marker.
core::Result<Migration> ParseMigration(std::string name, std::string_view text);

// Apply order: names with a numeric prefix by that number, otherwise (and on equal numbers)
// byte-wise by name.
bool MigrationNameLess(std::string_view a, std::string_view b);

// Names of the ".sql" files of `folder` in apply order.
core::Result<std::vector<std::string>> ListMigrations(const std::string& folder);

// Applies every file of `folder` not yet recorded, in order, each with its record in one
// transaction; stops at the first failure ("<file name>: <cause>"), keeping the files
// applied before it. Gives the number applied.
core::Result<int> ApplyMigrations(Database& db, const std::string& folder, const core::Clock& clock);

// Names of the files of `folder` not yet recorded in `db`, in apply order; all of them
// when the bookkeeping table does not exist. Changes nothing.
core::Result<std::vector<std::string>> PendingMigrations(Database& db, const std::string& folder);

// The migrate mode's work: opens the database (errors unwrapped), applies the pending
// migrations ("migration failed: %w"), logs "Migrations completed" with `count`, and
// closes the database on every path.
core::Status Migrate(std::string_view dialect, std::string_view params, const std::string& folder,
                     const core::Clock& clock);

}  // namespace quillmark::storage
