/*
 * Gives the service pooled SQLite connections with cached statements and its own handling of
 * write-ahead log checkpoints. Open parses the parameters and puts a first connection into the
 * pool; Acquire lends connections out as leases, and a lease's destructor rolls back what was left
 * open and returns the connection. Prepare lends statements from a per-connection cache in the
 * same manner. Lifetimes must therefore nest: statements end before their lease, and leases before
 * the Database. Commits trigger the log hook, which signals a background thread or, for a long
 * log, checkpoints in the writer.
 */
#include "storage/database.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "core/format.h"
#include "core/logger.h"
#include "core/strings.h"

namespace quillmark::storage {
namespace {
// 64 << 20 is 67,108,864 bytes, or 64 MiB.
constexpr std::int64_t kWalSizeLimitBytes = std::int64_t{64} << 20;
}  // namespace

// Breaks the build if these constants ever differ from SQLite's own.
static_assert(kSqliteBusy == SQLITE_BUSY && kSqliteConstraint == SQLITE_CONSTRAINT);

namespace {

// The one place where SQLite result codes become error values.
core::Error SqliteError(sqlite3* db, int rc) {
  // The handle describes its latest failure, which need not be `rc`, so its message is used only
  // if the primary codes agree. The low byte is the primary code: SQLITE_BUSY_SNAPSHOT, 517, gives
  // 517 & 0xff = 5, SQLITE_BUSY. A null handle falls back to the generic text.
  const bool current = db != nullptr && (sqlite3_errcode(db) & 0xff) == (rc & 0xff);
  const char* text = current ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  const int extended = current ? sqlite3_extended_errcode(db) : rc;
  return core::Error::WithKind(text, std::make_shared<SqliteErrorKind>(rc & 0xff, extended));
}


core::Result<bool> ParseSwitch(std::string_view key, std::string_view value) {
  const std::string v = core::ToLower(value);
  if (v == "1" || v == "yes" || v == "true" || v == "on") return true;
  if (v == "0" || v == "no" || v == "false" || v == "off") return false;
  return core::Fail(fmt::format("invalid {} value {}", key, core::Quote(value)));
}

// Checks the normalised spelling but quotes the value as the user wrote it in the error.
core::Result<std::string> OneOf(std::string_view key, std::string_view value, std::string normal,
                                std::initializer_list<std::string_view> allowed) {
  if (std::find(allowed.begin(), allowed.end(), normal) == allowed.end()) {
    return core::Fail(fmt::format("invalid {} value {}", key, core::Quote(value)));
  }
  return normal;
}

// Sets the option that `k` names, checking `v`; false when `k` is no option of ours.
core::Result<bool> SetKnownParam(ConnectionOptions& o, const std::string& k, const std::string& v) {
  if (k == "_busy_timeout" || k == "_timeout") {
    std::int64_t ms = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), ms);
    // The whole value must be a number, so "5s" and an empty value are refused. The upper limit
    // matters because OpenConnection casts the count to int.
    if (ec != std::errc() || p != v.data() + v.size() || ms < 0 || ms > INT32_MAX) {
      return core::Fail(fmt::format("invalid {} value {}", k, core::Quote(v)));
    }
    o.busy_timeout = std::chrono::milliseconds(ms);
  } else if (k == "_journal_mode" || k == "_journal") {
    auto m = OneOf(k, v, core::ToUpper(v), {"DELETE", "TRUNCATE", "PERSIST", "MEMORY", "WAL", "OFF"});
    if (!m) return core::Fail(m.error());
    o.journal_mode = *m;
  } else if (k == "_synchronous" || k == "_sync") {
    std::string m = core::ToUpper(v);
    // Turns the numeric form into its name, "1" into "NORMAL". Another digit such as "7" stays as
    // it is and is refused by OneOf.
    if (m.size() == 1 && m[0] >= '0' && m[0] <= '3') m = std::array{"OFF", "NORMAL", "FULL", "EXTRA"}[m[0] - '0'];
    auto checked = OneOf(k, v, m, {"OFF", "NORMAL", "FULL", "EXTRA"});
    if (!checked) return core::Fail(checked.error());
    o.synchronous = *checked;
  } else if (k == "_foreign_keys" || k == "_fk") {
    auto b = ParseSwitch(k, v);
    if (!b) return core::Fail(b.error());
    o.foreign_keys = *b;
  } else if (k == "cache") {
    auto m = OneOf(k, v, core::ToLower(v), {"shared", "private"});
    if (!m) return core::Fail(m.error());
    o.cache = *m;
  } else if (k == "mode") {
    auto m = OneOf(k, v, core::ToLower(v), {"ro", "rw", "rwc", "memory"});
    if (!m) return core::Fail(m.error());
    o.mode = *m;
  } else {
    return false;
  }
  return true;
}

}  // namespace

// True when each connection would open an in-memory database of its own, invisible to the others.
// The Database constructor then limits the pool to one connection. An unset cache option counts as
// private.
bool ConnectionOptions::PrivateMemory() const {
  const bool memory = file == ":memory:" || file.starts_with("file::memory:") || mode == "memory";
  return memory && cache != "shared";
}

// Splits the parameters into the file name, options handled here, and the rest. For
// "file:a.db?_fk=1&x=2&_foo=3" the result has foreign_keys on, the file "file:a.db?x=2" and "_foo"
// in ignored. With a plain "a.db" as the file, x would be ignored as well, since SQLite reads
// parameters from URIs alone.
core::Result<ConnectionOptions> ParseParams(std::string_view params) {
  ConnectionOptions o;
  const auto q = params.find('?');
  o.file = std::string(params.substr(0, q));
  if (o.file.empty()) return core::Fail("db.params names no database file");
  if (q == std::string_view::npos) return o;

  std::vector<std::string> pass_through;  // handed on to SQLite inside a "file:" URI
  std::vector<std::string> seen;
  std::string_view rest = params.substr(q + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    auto key = core::QueryUnescape(pair.substr(0, eq));
    if (!key) return core::Wrapf("invalid db.params", key.error());
    // A key without "=" gets an empty value, which the options with checked values refuse.
    auto value = core::QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!value) return core::Wrapf("invalid db.params", value.error());
    const std::string& k = *key;
    const std::string& v = *value;
    // The first of repeated keys wins.
    if (std::find(seen.begin(), seen.end(), k) != seen.end()) continue;
    // Keys are compared by spelling, so the aliases _fk and _foreign_keys do not count as repeats:
    // both are applied and the later one stands.
    seen.push_back(k);

    auto known = SetKnownParam(o, k, v);
    if (!known) return core::Fail(known.error());
    if (*known) continue;
    if (o.file.starts_with("file:") && !k.starts_with("_")) {
      // Keeps the pair in its escaped form because SQLite decodes the URI itself.
      pass_through.push_back(std::string(pair));
    } else {
      o.ignored.push_back(k);
    }
  }
  for (std::size_t i = 0; i < pass_through.size(); ++i) {
    o.file += (i == 0 ? "?" : "&") + pass_through[i];
  }
  return o;
}

// ---- Statement ----

struct StatementHandle {
  sqlite3_stmt* stmt = nullptr;
  // Set while a Statement refers to this handle, so that Prepare does not lend it out twice.
  bool in_use = false;
};

namespace {

// Together with std::equal_to<> this lets the cache be searched by string_view without building a
// std::string.
struct TransparentHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

}  // namespace

struct Connection::Impl {
  sqlite3* db = nullptr;
  std::unordered_map<std::string, std::unique_ptr<StatementHandle>, TransparentHash, std::equal_to<>> cache;

  // Statements are finalized before the close, since sqlite3_close_v2 would otherwise keep the
  // connection alive until the last one is gone. A null db is fine here: closing it does nothing.
  ~Impl() {
    for (auto& entry : cache) sqlite3_finalize(entry.second->stmt);
    cache.clear();
    sqlite3_close_v2(db);
  }
};

Statement::Statement(Connection& connection, StatementHandle* handle, bool owned)
    : connection_(&connection), handle_(handle), owned_(owned) {}

// Leaves the source without a handle, so its destructor does nothing and the handle is given back
// exactly once.
Statement::Statement(Statement&& other) noexcept
    : connection_(other.connection_), handle_(other.handle_), owned_(other.owned_), bind_error_(other.bind_error_) {
  other.handle_ = nullptr;
}

// The reset ends a read or write that was not stepped to its end, which would otherwise keep
// holding locks. Clearing the bindings drops pointers into the caller's memory before a cached
// statement is used again.
Statement::~Statement() {
  if (handle_ == nullptr) return;
  sqlite3_reset(handle_->stmt);
  sqlite3_clear_bindings(handle_->stmt);
  if (owned_) {
    sqlite3_finalize(handle_->stmt);
    delete handle_;
  } else {
    handle_->in_use = false;
  }
}

// Remembers the first failed bind so that calls can be chained; Step reports it later.
Statement& Statement::Check(int rc) {
  if (rc != SQLITE_OK && bind_error_ == 0) bind_error_ = rc;
  return *this;
}

// Yields 0 for an unknown name. SQLite counts parameters from 1, so binding to 0 fails and the
// error surfaces in Step.
int Statement::IndexOf(const char* name) { return sqlite3_bind_parameter_index(handle_->stmt, name); }

Statement& Statement::Bind(int index, std::int64_t value) {
  return Check(sqlite3_bind_int64(handle_->stmt, index, value));
}

namespace {
// A null data pointer would bind NULL instead of an empty value.
const char kEmpty[1] = {0};
const char* NonNull(std::string_view s) { return s.data() != nullptr ? s.data() : kEmpty; }
}  // namespace

// SQLITE_STATIC means that SQLite makes no copy: the text must stay alive and unchanged until the
// statement has finished or the parameter is bound anew. The same holds for blobs and for strings
// inside an optional.
Statement& Statement::Bind(int index, std::string_view text) {
  return Check(sqlite3_bind_text64(handle_->stmt, index, NonNull(text), text.size(), SQLITE_STATIC, SQLITE_UTF8));
}

Statement& Statement::Bind(int index, const std::optional<std::string>& text) {
  return text ? Bind(index, std::string_view(*text)) : BindNull(index);
}

Statement& Statement::Bind(int index, const std::optional<std::int64_t>& value) {
  return value ? Bind(index, *value) : BindNull(index);
}

Statement& Statement::BindBlob(int index, std::string_view bytes) {
  return Check(sqlite3_bind_blob64(handle_->stmt, index, NonNull(bytes), bytes.size(), SQLITE_STATIC));
}

Statement& Statement::BindBlob(int index, const std::optional<std::string>& bytes) {
  return bytes ? BindBlob(index, std::string_view(*bytes)) : BindNull(index);
}

Statement& Statement::BindNull(int index) { return Check(sqlite3_bind_null(handle_->stmt, index)); }

core::Result<bool> Statement::Step() {
  sqlite3* db = connection_->impl_->db;
  // A bad bind stops the statement before it runs; SQLite would otherwise treat the unbound
  // parameter as NULL.
  if (bind_error_ != 0) return core::Fail(SqliteError(db, bind_error_));
  const int rc = sqlite3_step(handle_->stmt);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return core::Fail(SqliteError(db, rc));
}

// Steps to the end and discards rows, so it also suits statements that return some.
core::Status Statement::Run() {
  while (true) {
    auto row = Step();
    if (!row) return core::Fail(row.error());
    if (!*row) return core::Ok();
  }
}

core::Status ScanTimestamp(ColumnKind kind, std::int64_t value, std::int64_t& target) {
  // NULL leaves the target untouched, so a variable reused across rows keeps the previous row's
  // value unless the caller resets it. The optional overload behaves alike.
  if (kind == ColumnKind::kNull) return core::Ok();
  if (kind != ColumnKind::kInteger) return core::Fail("timestamp should be int64");
  target = value;
  return core::Ok();
}

core::Status ScanTimestamp(ColumnKind kind, std::int64_t value, std::optional<std::int64_t>& target) {
  if (kind == ColumnKind::kNull) return core::Ok();
  if (kind != ColumnKind::kInteger) return core::Fail("timestamp should be int64");
  target = value;
  return core::Ok();
}

// Ask for the kind before reading the value: a read that converts, such as Text on an integer, can
// change what SQLite reports afterwards.
ColumnKind Statement::Kind(int column) const {
  switch (sqlite3_column_type(handle_->stmt, column)) {
    case SQLITE_INTEGER: return ColumnKind::kInteger;
    case SQLITE_FLOAT: return ColumnKind::kReal;
    case SQLITE_TEXT: return ColumnKind::kText;
    case SQLITE_BLOB: return ColumnKind::kBlob;
    default: return ColumnKind::kNull;
  }
}

std::int64_t Statement::Int(int column) const { return sqlite3_column_int64(handle_->stmt, column); }

// The text is fetched before its length because the fetch may convert the value and change its
// size. The view lasts until the next Step or the end of the statement. NULL and empty text both
// come back empty; Kind tells them apart.
std::string_view Statement::Text(int column) const {
  const auto* p = sqlite3_column_text(handle_->stmt, column);
  if (p == nullptr) return {};
  return {reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(handle_->stmt, column))};
}

std::string_view Statement::Blob(int column) const {
  const void* p = sqlite3_column_blob(handle_->stmt, column);
  if (p == nullptr) return {};
  return {static_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(handle_->stmt, column))};
}

// ---- Connection ----

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::~Connection() = default;

core::Error Connection::LastError(int rc) const { return SqliteError(impl_->db, rc); }

// Three cases: a free cached statement is lent out, an unknown text is compiled and cached, and a
// text whose cached statement is busy, as in nested use of the same query, gets a one-off
// statement that its Statement owns and finalizes.
core::Result<Statement> Connection::Prepare(std::string_view sql) {
  auto it = impl_->cache.find(sql);
  if (it != impl_->cache.end() && !it->second->in_use) {
    it->second->in_use = true;
    return Statement(*this, it->second.get(), false);
  }
  const bool cached = it == impl_->cache.end();
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v3(impl_->db, sql.data(), static_cast<int>(sql.size()),
                                    cached ? SQLITE_PREPARE_PERSISTENT : 0, &stmt, nullptr);
  if (rc != SQLITE_OK) return core::Fail(LastError(rc));
  auto handle = std::make_unique<StatementHandle>();
  handle->stmt = stmt;
  handle->in_use = true;
  if (!cached) return Statement(*this, handle.release(), true);
  StatementHandle* raw = handle.get();
  // The raw pointer survives a rehash of the map because the map stores a unique_ptr, not the
  // handle itself.
  impl_->cache.emplace(std::string(sql), std::move(handle));
  return Statement(*this, raw, false);
}

// Unlike Prepare, this runs all the statements in the text, up to the first error, and caches
// none.
core::Status Connection::Exec(const std::string& sql) {
  const int rc = sqlite3_exec(impl_->db, sql.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return core::Fail(LastError(rc));
  return core::Ok();
}

std::int64_t Connection::Changes() const { return sqlite3_changes64(impl_->db); }

bool Connection::AutoCommit() const { return sqlite3_get_autocommit(impl_->db) != 0; }

namespace {

core::Status RunCached(Connection& c, std::string_view sql) {
  auto st = c.Prepare(sql);
  if (!st) return core::Fail(st.error());
  return st->Run();
}

}  // namespace

// IMMEDIATE takes the write lock at the start, where the busy timeout can wait for it. A deferred
// transaction that upgrades after a read may fail as busy without waiting.
core::Status Connection::Begin() { return RunCached(*this, "BEGIN IMMEDIATE"); }
core::Status Connection::Commit() { return RunCached(*this, "COMMIT"); }
core::Status Connection::Rollback() { return RunCached(*this, "ROLLBACK"); }

Transaction::~Transaction() {
  // SQLite rolls back by itself on some errors; the AutoCommit test avoids a second ROLLBACK,
  // which would fail.
  if (!done_ && !connection_.AutoCommit()) (void)connection_.Rollback();
}

core::Status Transaction::Commit() {
  auto st = connection_.Commit();
  // A failed commit may leave the transaction open, so done_ stays false and the destructor rolls
  // it back.
  if (st) done_ = true;
  return st;
}

// ---- Database ----

Database::Lease::~Lease() {
  if (db_ == nullptr || !connection_) return;
  // The next borrower must find the connection outside a transaction.
  if (!connection_->AutoCommit()) (void)connection_->Rollback();
  db_->Release(std::move(connection_));
}

// At least one connection is allowed, since with zero Acquire would wait forever.
Database::Database(ConnectionOptions options, int max_connections)
    : options_(std::move(options)),
      max_connections_(options_.PrivateMemory() ? 1 : std::max(1, max_connections)) {}

Database::~Database() {
  // Ends the checkpoint thread while the members it uses still exist.
  if (checkpointer_.joinable()) {
    checkpointer_.request_stop();
    checkpointer_.join();
  }
}

void Database::CheckpointDue() {
  {
    std::lock_guard lock(checkpoint_mutex_);
    // Several signals that arrive before the thread wakes merge into one run. The thread itself
    // starts with the first signal.
    checkpoint_due_ = true;
    if (!checkpointer_.joinable()) checkpointer_ = std::jthread([this](std::stop_token st) { Checkpoints(st); });
  }
  checkpoint_cv_.notify_one();
}

void Database::Checkpoints(std::stop_token st) {
  std::unique_ptr<Connection> own;
  while (true) {
    {
      std::unique_lock lock(checkpoint_mutex_);
      // Returns false only when a stop is requested and nothing is due; a checkpoint already due
      // is still carried out.
      if (!checkpoint_cv_.wait(lock, st, [this] { return checkpoint_due_; })) return;
      checkpoint_due_ = false;
    }
    // This connection belongs to the thread and does not count towards max_connections_. If
    // opening fails, the round is dropped and the next signal tries again.
    if (!own) {
      auto c = OpenConnection();
      if (!c) {
        core::LogWarn("cannot open the checkpoint connection", {{"error", c.error().Text()}});
        continue;
      }
      own = std::move(*c);
    }
    // Passive: never waits for readers or writers; what it leaves, the next one takes.
    std::lock_guard running(checkpoint_run_);
    (void)sqlite3_wal_checkpoint_v2(own->impl_->db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  }
}

// Runs inside the log hook on the committing thread. The result is dropped because a log that is
// still too long brings the next commit back here.
void Database::RestartLog(sqlite3* db) {
  // A checkpoint in progress would make this one give up at once.
  std::lock_guard running(checkpoint_run_);
  (void)sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_RESTART, nullptr, nullptr);
}

core::Result<std::shared_ptr<Database>> Database::Open(std::string_view dialect, std::string_view params,
                                                       PoolOptions pool) {
  if (dialect != "sqlite3") {
    return core::Fail(fmt::format("unknown database dialect {} (supported: \"sqlite3\")", core::Quote(dialect)));
  }
  auto options = ParseParams(params);
  if (!options) return core::Fail(options.error());
  // Only names: values may hold secrets.
  for (const auto& name : options->ignored) core::LogWarn("ignoring unknown db.params option", {{"option", name}});

  std::shared_ptr<Database> db(new Database(std::move(*options), pool.max_connections));
  // Opened at once so that a bad path or a file that is no database fails here, not at the first
  // Acquire.
  auto first = db->OpenConnection();
  if (!first) return core::Fail(first.error());
  // Release does not count connections, so this one is recorded by hand. No lock is needed: no
  // other thread has the pool yet.
  db->open_ = 1;
  db->Release(std::move(*first));
  return db;
}

core::Result<std::unique_ptr<Connection>> Database::OpenConnection() {
  int flags = SQLITE_OPEN_NOMUTEX;  // a lease gives a connection to one thread at a time
  if (!options_.mode || *options_.mode == "rwc") {
    flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  } else if (*options_.mode == "rw") {
    flags |= SQLITE_OPEN_READWRITE;
  } else if (*options_.mode == "ro") {
    flags |= SQLITE_OPEN_READONLY;
  } else {
    // What remains is "memory", since SetKnownParam admits just the four modes.
    flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_MEMORY;
  }
  if (options_.cache == "shared") flags |= SQLITE_OPEN_SHAREDCACHE;
  if (options_.cache == "private") flags |= SQLITE_OPEN_PRIVATECACHE;
  if (options_.file.starts_with("file:")) flags |= SQLITE_OPEN_URI;

  // Holds the handle from the start because SQLite may return one even when opening fails, and it
  // must still be closed.
  auto impl = std::make_unique<Connection::Impl>();
  const int rc = sqlite3_open_v2(options_.file.c_str(), &impl->db, flags, nullptr);
  if (rc != SQLITE_OK) return core::Fail(SqliteError(impl->db, rc));
  sqlite3_extended_result_codes(impl->db, 1);
  // Set before the first SQL below, which can already meet another connection's lock.
  sqlite3_busy_timeout(impl->db, static_cast<int>(options_.busy_timeout.count()));
  // Replaces the automatic checkpoint that would run inside the committing writer.
  sqlite3_wal_hook(
      impl->db,
      [](void* self, sqlite3* db, const char*, int pages) {
        // The log starts over only when a writer finds it all copied back, which
        // writers that follow each other without a pause never do (the passive
        // checkpoint stays behind by what they append meanwhile). Past the limit
        // the committing writer, which still holds the writer lock, copies the
        // rest itself and makes the next writer start the log over.
        if (pages > kWalLimitPages) {
          static_cast<Database*>(self)->RestartLog(db);
        } else if (pages >= kCheckpointPages) {
          // From kCheckpointPages up to and including the limit, the writer merely signals and the
          // copying happens on the other thread.
          static_cast<Database*>(self)->CheckpointDue();
        }
        // Another code would make the writing statement report an error although its commit has
        // already happened.
        return SQLITE_OK;
      },
      this);

  std::unique_ptr<Connection> c(new Connection(std::move(impl)));
  // Reading the schema proves that the file is a database we can read.
  if (auto st = c->Exec("SELECT count(*) FROM sqlite_schema"); !st) return core::Fail(st.error());
  if (options_.journal_mode) {
    if (auto st = c->Exec("PRAGMA journal_mode = " + *options_.journal_mode); !st) return core::Fail(st.error());
  }
  if (options_.synchronous) {
    if (auto st = c->Exec("PRAGMA synchronous = " + *options_.synchronous); !st) return core::Fail(st.error());
  }
  // A log that grew past the limit (one large transaction) shrinks back when it starts over.
  if (auto st = c->Exec(fmt::format("PRAGMA journal_size_limit = {}", kWalSizeLimitBytes)); !st) {
    return core::Fail(st.error());
  }
  // SQLite keeps this setting per connection, hence it is repeated for each one opened.
  if (options_.foreign_keys) {
    const std::string on = *options_.foreign_keys ? "ON" : "OFF";
    if (auto st = c->Exec("PRAGMA foreign_keys = " + on); !st) return core::Fail(st.error());
  }
  return c;
}

// Takes an idle connection, opens a new one below the limit, or waits without a time limit. With a
// pool of one, a thread that calls this again while holding its lease waits forever.
core::Result<Database::Lease> Database::Acquire() {
  std::unique_lock lock(mutex_);
  while (true) {
    if (!idle_.empty()) {
      auto c = std::move(idle_.back());
      idle_.pop_back();
      return Lease(this, std::move(c));
    }
    if (open_ < max_connections_) {
      // The slot is reserved before unlocking, so others cannot exceed the limit while this thread
      // opens its connection without blocking the pool.
      ++open_;
      lock.unlock();
      auto c = OpenConnection();
      if (!c) {
        lock.lock();
        // Gives the slot back and wakes a waiter, which can then try to open a connection itself.
        --open_;
        cv_.notify_one();
        return core::Fail(c.error());
      }
      return Lease(this, std::move(*c));
    }
    cv_.wait(lock);
  }
}

// Locals are destroyed in reverse order: the statement is reset first, then the writer lock goes,
// and the connection returns last. The statement runs after `bind` has returned, so text bound
// there must not live in the callback's own locals.
core::Status Database::Write(std::string_view sql, const std::function<void(Statement&)>& bind) {
  auto lease = Acquire();
  if (!lease) return core::Fail(lease.error());
  auto writer = LockWriter();
  auto st = (*lease)->Prepare(sql);
  if (!st) return core::Fail(st.error());
  bind(*st);
  return st->Run();
}

void Database::Release(std::unique_ptr<Connection> c) {
  {
    std::lock_guard lock(mutex_);
    idle_.push_back(std::move(c));
  }
  cv_.notify_one();
}

}  // namespace quillmark::storage
