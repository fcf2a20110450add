/*
 * Brings a database's schema up to date from a folder of .sql files and reports which files are
 * still to be applied. File names are listed in numeric order and compared with the names recorded
 * in a bookkeeping table; each missing one is parsed and run in its own transaction together with
 * its record. The file name is the identity of a migration, so renaming an applied file makes it
 * pending again, while editing its content does not.
 */
#include "storage/migrations.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "core/files.h"
#include "core/format.h"
#include "core/logger.h"
#include "core/strings.h"
#include "object/object.h"

namespace quillmark::storage {
namespace {

std::string_view NumericPrefix(std::string_view name) {
  std::size_t n = 0;
  while (n < name.size() && name[n] >= '0' && name[n] <= '9') ++n;
  return name.substr(0, n);
}

// Compares digit strings of any length without overflow.
int CompareNumbers(std::string_view a, std::string_view b) {
  // For all zeros or an empty string the search gives npos, which min cuts to the full size, so
  // "000" becomes empty and equals "0".
  a.remove_prefix(std::min(a.find_first_not_of('0'), a.size()));
  b.remove_prefix(std::min(b.find_first_not_of('0'), b.size()));
  // Without leading zeros the longer number is the larger: "007" against "10" becomes "7" against
  // "10", so it sorts first. At equal length, text order is numeric order.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b);
}

core::Status CreateBookkeeping(Connection& c) {
  return c.Exec(fmt::format("CREATE TABLE IF NOT EXISTS {} (id TEXT NOT NULL PRIMARY KEY, applied_at INTEGER NOT NULL)",
                            kMigrationTable));
}

core::Result<std::set<std::string, std::less<>>> AppliedNames(Connection& c) {
  auto st = c.Prepare(fmt::format("SELECT id FROM {}", kMigrationTable));
  if (!st) return core::Fail(st.error());
  std::set<std::string, std::less<>> names;
  while (true) {
    auto row = st->Step();
    if (!row) return core::Fail(row.error());
    if (!*row) return names;
    names.emplace(st->Text(0));
  }
}

// The script and its record commit together, so a failure in either leaves neither behind. The
// script must not contain BEGIN or COMMIT, as it already runs inside a transaction.
core::Status ApplyOne(Connection& c, const Migration& m, object::Timestamp now) {
  if (auto st = c.Begin(); !st) return st;
  // Created after Begin succeeds, because its destructor rolls back and needs an open transaction;
  // every early return below relies on that.
  Transaction tx(c);
  if (auto st = c.Exec(m.up); !st) return st;
  {
    auto record = c.Prepare(fmt::format("INSERT INTO {} (id, applied_at) VALUES (?, ?)", kMigrationTable));
    if (!record) return core::Fail(record.error());
    record->Bind(1, m.name).Bind(2, now);
    if (auto st = record->Run(); !st) return st;
  }
  return tx.Commit();
}

}  // namespace

// Sorts lines into the section of the latest marker. Lines before the first marker are dropped,
// and a repeated marker appends to its section. An up section may be empty, but its marker must be
// present.
core::Result<Migration> ParseMigration(std::string name, std::string_view text) {
  Migration m{std::move(name), {}, {}};
  enum { kNone, kUp, kDown } section = kNone;
  bool saw_up = false;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    // Keeps the newline, so appended lines stay separate; a last line without one takes the rest
    // of the text.
    const std::string_view line = text.substr(0, nl == std::string_view::npos ? text.size() : nl + 1);
    text.remove_prefix(line.size());
    const std::string_view marker = core::TrimSpace(line.substr(0, line.find('\n')));
    if (marker == kUpMarker) {
      section = kUp;
      saw_up = true;
    } else if (marker == kDownMarker) {
      section = kDown;
    } else if (section == kUp) {
      m.up.append(line);
    } else if (section == kDown) {
      m.down.append(line);
    }
  }
  if (!saw_up) return core::Fail(fmt::format("{}: no {} section", m.name, core::Quote(kUpMarker)));
  return m;
}

// Puts "2_b.sql" before "10_a.sql". Equal numbers such as "01_a" and "1_a" fall back to text
// order, so different names never tie.
bool MigrationNameLess(std::string_view a, std::string_view b) {
  const auto na = NumericPrefix(a);
  const auto nb = NumericPrefix(b);
  if (!na.empty() && !nb.empty()) {
    if (int c = CompareNumbers(na, nb); c != 0) return c < 0;
  }
  return a < b;
}

core::Result<std::vector<std::string>> ListMigrations(const std::string& folder) {
  auto failed = [&](const std::error_code& ec) {
    return core::Fail(fmt::format("cannot read migration folder {}: {}", core::Quote(folder), core::SystemErrorText(ec.value())));
  };
  // The error-code forms only: a range-for would throw when a step fails.
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return failed(ec);
  std::vector<std::string> names;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return failed(ec);
    const std::string name = it->path().filename().string();
    std::error_code type_ec;
    if (name.ends_with(".sql") && it->is_regular_file(type_ec)) names.push_back(name);
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops before its own
  // check; without this one, a partial list would pass as complete.
  if (ec) return failed(ec);
  std::sort(names.begin(), names.end(), MigrationNameLess);
  return names;
}

core::Result<int> ApplyMigrations(Database& db, const std::string& folder, const core::Clock& clock) {
  auto names = ListMigrations(folder);
  if (!names) return core::Fail(names.error());
  auto lease = db.Acquire();
  if (!lease) return core::Fail(lease.error());
  Connection& c = **lease;
  if (auto st = CreateBookkeeping(c); !st) return core::Fail(st.error());
  auto applied = AppliedNames(c);
  if (!applied) return core::Fail(applied.error());

  int count = 0;
  for (const auto& name : *names) {
    if (applied->contains(name)) continue;
    auto text = core::ReadFile((std::filesystem::path(folder) / name).string());
    if (!text) return core::Fail(text.error());
    auto m = ParseMigration(name, *text);
    if (!m) return core::Fail(m.error());
    // Each file commits on its own: if the third fails, the first two stay applied and recorded,
    // and the next run resumes at the third.
    if (auto st = ApplyOne(c, *m, object::NowUnixNanoByClock(clock)); !st) return core::Wrapf(name, st.error());
    ++count;
  }
  return count;
}

core::Result<std::vector<std::string>> PendingMigrations(Database& db, const std::string& folder) {
  auto names = ListMigrations(folder);
  if (!names) return core::Fail(names.error());
  auto lease = db.Acquire();
  if (!lease) return core::Fail(lease.error());
  Connection& c = **lease;
  // Looks for the bookkeeping table instead of creating it, so asking what is pending leaves the
  // schema unchanged. Without the table, every listed file is pending.
  auto table = c.Prepare("SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name = ?");
  if (!table) return core::Fail(table.error());
  table->Bind(1, kMigrationTable);
  auto row = table->Step();
  if (!row) return core::Fail(row.error());
  if (!*row || table->Int(0) == 0) return names;
  auto applied = AppliedNames(c);
  if (!applied) return core::Fail(applied.error());
  std::vector<std::string> pending;
  for (auto& name : *names) {
    if (!applied->contains(name)) pending.push_back(std::move(name));
  }
  return pending;
}

core::Status Migrate(std::string_view dialect, std::string_view params, const std::string& folder,
                     const core::Clock& clock) {
  auto db = Database::Open(dialect, params);
  if (!db) return core::Fail(db.error());
  // `db` is the only owner: leaving this scope closes the database on every path.
  auto count = ApplyMigrations(**db, folder, clock);
  if (!count) return core::Wrapf("migration failed", count.error());
  core::LogInfo("Migrations completed", {{"count", *count}});
  return core::Ok();
}

}  // namespace quillmark::storage
