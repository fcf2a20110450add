#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <stop_token>
#include <string_view>
#include <thread>
#include <vector>

#include "core/error.h"

struct sqlite3;

namespace quillmark::storage {

// Kind of a value read from a database column.
enum class ColumnKind { kNull, kInteger, kReal, kText, kBlob };

// Reads a timestamp column (signed Unix nanoseconds): only an integer is accepted; NULL leaves
// `target` unchanged; any other kind fails with "timestamp should be int64" and leaves `target`
// unchanged.
core::Status ScanTimestamp(ColumnKind kind, std::int64_t value, std::int64_t& target);
core::Status ScanTimestamp(ColumnKind kind, std::int64_t value, std::optional<std::int64_t>& target);

// The `db` settings.
struct DatabaseConfig {
  bool enabled = false;
  std::string dialect;  // only "sqlite3"
  std::string params;   // database file, optionally "?" and options (ParseParams)
  std::string migration_folder;
};

// What `db.params` asks for. Option names and values are those of the common SQLite
// drivers, so existing configurations keep working.
struct ConnectionOptions {
  std::string file;  // a path, ":memory:" or a "file:" URI
  std::chrono::milliseconds busy_timeout{5000};
  std::optional<std::string> journal_mode;  // upper case: DELETE TRUNCATE PERSIST MEMORY WAL OFF
  std::optional<std::string> synchronous;   // upper case: OFF NORMAL FULL EXTRA
  std::optional<bool> foreign_keys;
  std::optional<std::string> cache;  // "shared" or "private"
  std::optional<std::string> mode;   // "ro", "rw", "rwc" or "memory"
  std::vector<std::string> ignored;  // option names not understood here

  // Every connection sees its own database, so a pool must hold one connection only.
  bool PrivateMemory() const;
};

// Splits "file?key=value&..." (values URL-decoded, the first of repeated keys wins).
// Fails on an empty file name and on a value an option does not take.
core::Result<ConnectionOptions> ParseParams(std::string_view params);

// Attached to every error that SQLite reports, for callers that must tell codes apart.
struct SqliteErrorKind : core::ErrorKind {
  SqliteErrorKind(int c, int e) : code(c), extended_code(e) {}
  int code;           // primary result code (SQLITE_BUSY, ...)
  int extended_code;  // extended result code
};

// Primary result codes that callers test for; equal to SQLite's own numbers.
inline constexpr int kSqliteBusy = 5;
inline constexpr int kSqliteConstraint = 19;

struct StatementHandle;
class Connection;

// One use of a prepared statement. Parameters are 1-based; text and blob parameters are
// bound without a copy, so the bytes must outlive this object. Destruction resets the
// statement and clears its bindings so that the connection can reuse it.
// Not thread-safe: belongs to the thread that holds the connection.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  ~Statement();

  Statement& Bind(int index, std::int64_t value);
  Statement& Bind(int index, std::string_view text);
  Statement& Bind(int index, const std::string& text) { return Bind(index, std::string_view(text)); }
  Statement& Bind(int index, const std::optional<std::string>& text);  // NULL when absent
  Statement& Bind(int index, const std::optional<std::int64_t>& value);  // NULL when absent
  Statement& BindBlob(int index, std::string_view bytes);
  Statement& BindBlob(int index, const std::optional<std::string>& bytes);  // NULL when absent
  Statement& BindNull(int index);
  // The same for a named parameter (":id"); a name the statement lacks fails at Step.
  template <class T>
  Statement& Bind(const char* name, const T& value) {
    return Bind(IndexOf(name), value);
  }
  template <class T>
  Statement& BindBlob(const char* name, const T& bytes) {
    return BindBlob(IndexOf(name), bytes);
  }
  Statement& BindNull(const char* name) { return BindNull(IndexOf(name)); }

  // True when a row is ready; false when the statement is done.
  core::Result<bool> Step();
  // Steps until done.
  core::Status Run();

  // Columns of the current row, 0-based. Views stay valid until the next Step.
  ColumnKind Kind(int column) const;
  std::int64_t Int(int column) const;
  std::string_view Text(int column) const;
  std::string_view Blob(int column) const;

 private:
  friend class Connection;
  Statement(Connection& connection, StatementHandle* handle, bool owned);
  int IndexOf(const char* name);
  Statement& Check(int rc);

  Connection* connection_;
  StatementHandle* handle_;
  bool owned_;  // prepared for this use only, finalised on destruction
  int bind_error_ = 0;
};

// One SQLite connection with its cache of prepared statements.
// Not thread-safe: one thread at a time, which the pool's lease ensures.
class Connection {
 public:
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The cached statement for `sql`, prepared on first use. A statement that is in use
  // already is prepared afresh for this use.
  core::Result<Statement> Prepare(std::string_view sql);
  // Runs one or more statements that return no rows, prepared for this call only.
  core::Status Exec(const std::string& sql);
  // Rows changed by the last finished INSERT, UPDATE or DELETE.
  std::int64_t Changes() const;
  // False inside an open transaction.
  bool AutoCommit() const;

  // BEGIN IMMEDIATE: takes the write lock at once, so a busy database is waited for
  // under the busy time-out instead of failing later inside the transaction.
  core::Status Begin();
  core::Status Commit();
  core::Status Rollback();

 private:
  friend class Database;
  friend class Statement;
  struct Impl;
  explicit Connection(std::unique_ptr<Impl> impl);
  core::Error LastError(int rc) const;

  std::unique_ptr<Impl> impl_;
};

// Rolls back on destruction unless committed.
class Transaction {
 public:
  explicit Transaction(Connection& connection) : connection_(connection) {}
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  // The commit failure, unwrapped. After a failed commit the destructor rolls back.
  core::Status Commit();

 private:
  Connection& connection_;
  bool done_ = false;
};

// Connection pool options.
struct PoolOptions {
  // Upper bound of open connections; 1 gives one connection that every thread waits for.
  int max_connections = 4;
};

// A pool of SQLite connections to one database, opened from db.dialect and db.params.
// Thread-safe. Connections are opened on demand up to the bound and kept; a thread that
// finds them all leased waits for one. Must outlive every Lease.
class Database {
 public:
  // A connection for exclusive use; hands it back on destruction (rolling back an open
  // transaction first).
  class Lease {
   public:
    Lease(Lease&& other) noexcept : db_(other.db_), connection_(std::move(other.connection_)) { other.db_ = nullptr; }
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    Connection& operator*() const { return *connection_; }
    Connection* operator->() const { return connection_.get(); }

   private:
    friend class Database;
    Lease(Database* db, std::unique_ptr<Connection> c) : db_(db), connection_(std::move(c)) {}
    Database* db_;
    std::unique_ptr<Connection> connection_;
  };

  // Fails on a dialect other than "sqlite3" ("unknown database dialect %q"), on bad
  // parameters, and when the database cannot be opened or read; errors carry SQLite's
  // own message, unwrapped. Options not understood are logged (names only) and ignored.
  static core::Result<std::shared_ptr<Database>> Open(std::string_view dialect, std::string_view params,
                                                      PoolOptions pool = {});
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  core::Result<Lease> Acquire();

  // Serialises this process's writers: they queue here instead of sleeping in SQLite's
  // busy handler, while readers on other connections go on. Take it after the lease and
  // never acquire a lease while holding it.
  std::unique_lock<std::mutex> LockWriter() { return std::unique_lock(writer_); }

  // Runs one writing statement on a leased connection under the writer lock; `bind` sets
  // its parameters. Errors unwrapped.
  core::Status Write(std::string_view sql, const std::function<void(Statement&)>& bind);

  const ConnectionOptions& Options() const { return options_; }

  // Write-ahead log pages after which a commit asks for a checkpoint (SQLite's default).
  static constexpr int kCheckpointPages = 1000;
  // Log pages above which the committing writer copies the rest back itself, so
  // that the next one starts the log over: passive checkpoints alone never catch
  // up with writers that follow each other without a pause.
  static constexpr int kWalLimitPages = 4 * kCheckpointPages;

 private:
  Database(ConnectionOptions options, int max_connections);
  core::Result<std::unique_ptr<Connection>> OpenConnection();
  void Release(std::unique_ptr<Connection> c);
  // Called inside a commit: only wakes the checkpointer.
  void CheckpointDue();
  void Checkpoints(std::stop_token st);
  // Inside a commit that left the log past the limit; waits for a running checkpoint.
  void RestartLog(sqlite3* db);

  const ConnectionOptions options_;
  const int max_connections_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::mutex writer_;
  std::vector<std::unique_ptr<Connection>> idle_;
  int open_ = 0;
  // Checkpoints of the write-ahead log run on their own thread and connection,
  // not inside the commit of whoever crossed the threshold.
  std::mutex checkpoint_mutex_;
  std::condition_variable_any checkpoint_cv_;
  bool checkpoint_due_ = false;
  std::mutex checkpoint_run_;  // held while a checkpoint runs
  std::jthread checkpointer_;  // started on the first request; joined first on destruction
};

}  // namespace quillmark::storage
