// Throughput of the object store against the same statements run straight on SQLite.
//
//   storage_bench [--objects N (10000)] [--dir PATH (temp dir)] [--cycles N (20)]
//                 [--strategy-objects N (objects, at most 20000)] [--push-objects N (110483, 0 skips)]
//
// Each side gets its own WAL database file (synchronous NORMAL) in a fresh folder.
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/logger.h"
#include "storage/database.h"
#include "storage/migrations.h"
#include "storage/object_repository.h"

namespace {

using namespace quillmark;
using object::ObjectToSave;
using object::ObjectType;
using object::Timestamp;
using Seconds = std::chrono::duration<double>;

// Upper limit of rows in one push load, and the divisor that decides how many full push cycles a
// run of `n` objects can supply.
constexpr int kBatch = 1000;
constexpr int kOrgs = 20;

std::string OrgOf(int i) { return fmt::format("urn:vcloud:org:{:08d}-0000-4000-8000-000000000000", i % kOrgs); }
// The id depends on `i` alone, so a later phase or another thread reaches the same row just by
// repeating the index. Index 7 gives `urn:vcloud:vm:00000007-...`.
std::string IdOf(int i) { return fmt::format("urn:vcloud:vm:{:08d}-1111-4111-8111-111111111111", i); }

// A virtual machine as the walker maps it, about 4 KiB of JSON. `revision` changes one value.
std::string VmJson(int i, int revision) {
  std::string disks, nics;
  for (int d = 0; d < 4; ++d) {
    disks += fmt::format(R"({}{{"diskId":"{}","sizeMb":{},"busType":"paravirtual","storageProfile":{{"name":"gold-{}","href":"https://vcd.example.com/api/vdcStorageProfile/{:08d}-2222-4222-8222-222222222222"}},"iops":{}}})",
                         d ? "," : "", 2000 + d, 40960 * (d + 1), d, i, 1000 + d);
    // The revision also goes into the last byte of each MAC address, modulo 256, so two revisions
    // differ inside the NIC list as well as in the `revision` field.
    nics += fmt::format(R"({}{{"networkAdapterType":"VMXNET3","isConnected":true,"ipAddress":"10.{}.{}.{}","macAddress":"00:50:56:{:02x}:{:02x}:{:02x}","network":"tenant-net-{}","ipAddressAllocationMode":"POOL","primary":{}}})",
                        d ? "," : "", i % 250, d, i % 200, i % 256, d, revision % 256, d, d == 0 ? "true" : "false");
  }
  std::string json = fmt::format(
      R"j({{"id":"{}","name":"app-server-{:06d}","href":"https://vcd.example.com/api/vApp/vm-{:08d}","type":"application/vnd.vmware.vcloud.vm+xml","status":4,"deployed":true,"revision":{},"guestOs":"Ubuntu Linux (64-bit)","numCpus":4,"coresPerSocket":2,"memoryMb":16384,"hardwareVersion":"vmx-19","vAppId":"urn:vcloud:vapp:{:08d}","vdcId":"urn:vcloud:vdc:{:08d}","orgId":"{}","computerName":"app{:06d}","disks":[{}],"nics":[{}],"metadata":[{{"key":"owner","value":"team-{}"}},{{"key":"backup-policy","value":"daily-30"}},{{"key":"cost-centre","value":"cc-{}"}}],"description":")j",
      IdOf(i), i, i, revision, i / 10, i / 100, OrgOf(i), i, disks, nics, i % 17, i % 101);
  while (json.size() < 4070) json += "Lorem ipsum dolor sit amet, consectetur adipiscing elit. ";
  // Cuts the filler so that the text is 4070 bytes before the closing quote and brace, 4072 after.
  // Two revisions therefore have equal length, and a change test can't settle them by size. The
  // fields ahead of the filler must stay below 4070 bytes, or the cut would fall inside the JSON
  // structure.
  json.resize(4070);
  json += R"("})";
  return json;
}

// Only the quotient of the two members is compared with the goal, so the unit may differ between
// phases: objects for the saves, whole cycles for the push phase.
struct Figure {
  double ours = 0;  // operations per second
  double raw = 0;
};

// Reads the clock when called, so worker threads must be joined first or their remaining work goes
// uncounted.
double Rate(int ops, std::chrono::steady_clock::time_point start) {
  return ops / Seconds(std::chrono::steady_clock::now() - start).count();
}

// Ends the whole process with status 1 on failure. `what` is built even when `ok` is true, which
// is why callers test the result before they ask for `error()`.
void Check(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "storage_bench: %s\n", what.c_str());
    std::exit(1);
  }
}

// ---- ours ----

struct Ours {
  // Declared before `repo`, so that on destruction the repository goes first and this handle to
  // the database after it.
  std::shared_ptr<storage::Database> db;
  std::unique_ptr<storage::ObjectRepository> repo;

  Ours(const std::string& file, int pool) {
    auto opened = storage::Database::Open("sqlite3", file + "?_journal_mode=WAL&_sync=NORMAL",
                                          storage::PoolOptions{pool});
    Check(opened.has_value(), opened ? "" : opened.error().Text());
    db = *opened;
    // Runs on each construction, including on a file that earlier rounds have already migrated and
    // filled, since the concurrent measurements reopen the same file.
    auto applied = storage::ApplyMigrations(*db, QUILLMARK_MIGRATIONS, core::SystemClock());
    Check(applied.has_value(), applied ? "" : applied.error().Text());
    repo = storage::NewObjectRepository(db, core::SystemClock());
  }

  // The JSON is generated inside the timed call, here as in `Raw::Save`, so both sides carry the
  // same generation cost and the ratio is drawn slightly towards 1.
  void Save(int i, int revision) {
    auto st = repo->Save(ObjectToSave{IdOf(i), ObjectType::kVm, OrgOf(i), VmJson(i, revision), 1, false});
    Check(st.has_value(), st ? "" : st.error().Text());
  }

  // One push round: load a batch, copy its update times into the sync state, then acknowledge it.
  // Returns the batch size, so 0 tells the caller that nothing is pending.
  int PushCycle() {
    auto list = repo->LoadNotSyncedOrderCreatedAscUpdatedAsc(true, kBatch);
    Check(list.has_value(), "load");
    Check(repo->CopyUpdatedAtFromObjectToSyncState(*list).has_value(), "copy");
    Check(repo->MarkBatchAsSynced(*list).has_value(), "mark");
    return static_cast<int>(list->size());
  }
};

// ---- raw: the same statements in a minimal loop ----

struct Raw {
  sqlite3* db = nullptr;
  sqlite3_stmt* load = nullptr;
  sqlite3_stmt* upsert = nullptr;
  // Serves two callers: `Save` flags a changed object with it, and `PushCycle` uses it for the
  // copy step.
  sqlite3_stmt* mark = nullptr;
  sqlite3_stmt* pending = nullptr;
  sqlite3_stmt* synced = nullptr;

  explicit Raw(const std::string& file) {
    Check(sqlite3_open(file.c_str(), &db) == SQLITE_OK, "raw open");
    // Lets a statement wait up to 5 seconds for a lock held by another connection instead of
    // failing at once with SQLITE_BUSY.
    sqlite3_busy_timeout(db, 5000);
    // WAL mode is stored in the database file, but the synchronous level belongs to the
    // connection, so it has to be set on this very handle.
    Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL");
    // Creates the tables through the store's own migrations, so both sides work on the same
    // schema. This must come before the `Prepare` calls, because SQLite can't compile a statement
    // against a table that doesn't exist.
    auto pooled = storage::Database::Open("sqlite3", file);
    Check(pooled && storage::ApplyMigrations(**pooled, QUILLMARK_MIGRATIONS, core::SystemClock()).has_value(),
          "raw schema");
    // `Save` reads this result by position: 4 is `created_at`, 6 is `deleted_at` and 8 is
    // `raw_data`. Keep the column order in step with it.
    load = Prepare("SELECT id, version, type, org_id, created_at, updated_at, deleted_at, data, raw_data FROM objects WHERE id = ?1");
    // On a conflict the whole row is overwritten, `created_at` included, so `Save` has to fetch
    // the old creation time first and bind it again.
    upsert = Prepare(
        "INSERT INTO objects (id, version, type, org_id, created_at, updated_at, deleted_at, data, raw_data) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) ON CONFLICT (id) DO UPDATE SET version = excluded.version, "
        "type = excluded.type, org_id = excluded.org_id, created_at = excluded.created_at, "
        "updated_at = excluded.updated_at, deleted_at = excluded.deleted_at, data = excluded.data, "
        "raw_data = excluded.raw_data");
    // Leaves `synced_at` alone on a conflict. A row acknowledged at 100 and marked at 200 then
    // holds two different times, which is what makes it pending.
    mark = Prepare("INSERT INTO sync_states (object_id, updated_at) VALUES (?, ?) ON CONFLICT (object_id) DO UPDATE SET updated_at = excluded.updated_at");
    // The left join keeps objects that have no sync row yet. They need the separate IS NULL test,
    // because `!=` against NULL yields NULL and would drop them.
    pending = Prepare(
        "SELECT objects.id, objects.version, objects.type, objects.org_id, objects.created_at, objects.updated_at, "
        "objects.deleted_at, objects.data, objects.raw_data FROM objects LEFT JOIN sync_states ON "
        "sync_states.object_id = objects.id WHERE (sync_states.updated_at != sync_states.synced_at OR "
        "sync_states.synced_at IS NULL) ORDER BY objects.created_at ASC, objects.updated_at ASC LIMIT ?");
    // Updates existing rows only, so the sync row must have been written by `mark` beforehand.
    synced = Prepare("UPDATE sync_states SET synced_at = ? WHERE object_id = ?");
  }
  ~Raw() {
    // Statements go before the connection: `sqlite3_close` refuses to close while any are left.
    // Finalizing a null pointer does nothing.
    for (auto* s : {load, upsert, mark, pending, synced}) sqlite3_finalize(s);
    sqlite3_close(db);
  }

  void Exec(const char* sql) { Check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK, sqlite3_errmsg(db)); }
  sqlite3_stmt* Prepare(const char* sql) {
    sqlite3_stmt* s = nullptr;
    // The persistent flag tells SQLite that the statement will be kept and reused many times, as
    // these are for the lifetime of the struct.
    Check(sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) == SQLITE_OK, sqlite3_errmsg(db));
    return s;
  }
  // For statements that return no rows. The reset makes the statement ready for new bindings;
  // SQLite rejects a bind on one that is still in progress.
  void Done(sqlite3_stmt* s) {
    Check(sqlite3_step(s) == SQLITE_DONE, sqlite3_errmsg(db));
    sqlite3_reset(s);
  }

  static Timestamp Now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  }

  // Looks up the stored row, decides whether the data changed, writes the object, and flags it for
  // pushing only on a change. No transaction is opened, so each write commits by itself.
  void Save(int i, int revision) {
    const std::string id = IdOf(i), org = OrgOf(i), data = VmJson(i, revision);
    const Timestamp now = Now();
    // SQLITE_STATIC makes SQLite keep the pointer without copying. The local strings outlive each
    // step here, and later calls bind fresh values before they step again.
    sqlite3_bind_text(load, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
    const bool found = sqlite3_step(load) == SQLITE_ROW;
    bool changed = true;
    Timestamp created = now;
    if (found) {
      // A row with a deletion time is treated like a new object: it gets a fresh creation time and
      // counts as changed even if its bytes are identical.
      const bool dead = sqlite3_column_type(load, 6) != SQLITE_NULL;
      created = dead ? now : sqlite3_column_int64(load, 4);
      const int n = sqlite3_column_bytes(load, 8);
      const void* old = sqlite3_column_blob(load, 8);
      // The size test must stay ahead of `memcmp`: it guarantees that `n` bytes exist on both
      // sides, and it also rules out the null pointer SQLite returns for an empty blob.
      changed = dead || static_cast<std::size_t>(n) != data.size() || std::memcmp(old, data.data(), n) != 0;
    }
    // Comes after the comparison because `old` points into the statement's current row and is
    // invalid after the reset. It also ends the read before the writes start.
    sqlite3_reset(load);
    sqlite3_bind_text(upsert, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
    sqlite3_bind_int64(upsert, 2, 1);
    sqlite3_bind_int64(upsert, 3, 4);
    sqlite3_bind_text(upsert, 4, org.data(), static_cast<int>(org.size()), SQLITE_STATIC);
    sqlite3_bind_int64(upsert, 5, created);
    sqlite3_bind_int64(upsert, 6, now);
    // A null deletion time brings a previously deleted row back to life through the upsert.
    sqlite3_bind_null(upsert, 7);
    // The JSON goes into `raw_data` as a blob, while `data` stays empty. The comparison above
    // reads the blob column accordingly.
    sqlite3_bind_text(upsert, 8, "", 0, SQLITE_STATIC);
    sqlite3_bind_blob(upsert, 9, data.data(), static_cast<int>(data.size()), SQLITE_STATIC);
    Done(upsert);
    // An unchanged object still gets a new `updated_at` in `objects`, but its sync row isn't
    // touched, so an acknowledged object stays acknowledged.
    if (changed) {
      sqlite3_bind_text(mark, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
      sqlite3_bind_int64(mark, 2, now);
      Done(mark);
    }
  }

  int PushCycle() {
    // Owns copies of the column values, since the pointers SQLite hands out last only until the
    // next step.
    struct Row {
      std::string id, org, data, raw;
      Timestamp created, updated;
    };
    std::vector<Row> rows;
    sqlite3_bind_int64(pending, 1, kBatch);
    while (sqlite3_step(pending) == SQLITE_ROW) {
      auto text = [&](int c) {
        const auto* p = sqlite3_column_text(pending, c);
        return p ? std::string(reinterpret_cast<const char*>(p), sqlite3_column_bytes(pending, c)) : std::string();
      };
      const void* blob = sqlite3_column_blob(pending, 8);
      rows.push_back({text(0), text(3), text(7),
                      blob ? std::string(static_cast<const char*>(blob), sqlite3_column_bytes(pending, 8)) : "",
                      sqlite3_column_int64(pending, 4), sqlite3_column_int64(pending, 5)});
    }
    // Closes the read before the writes below, so that the cursor isn't left open over tables that
    // are being modified.
    sqlite3_reset(pending);
    for (const auto& r : rows) {
      sqlite3_bind_text(mark, 1, r.id.data(), static_cast<int>(r.id.size()), SQLITE_STATIC);
      sqlite3_bind_int64(mark, 2, r.updated);
      Done(mark);
    }
    // Writes the same time that the first loop put into `updated_at`. A row loaded with 500 ends
    // with 500 in both columns, so the pending query no longer selects it. Two passes over the
    // batch follow the copy-then-mark order of `Ours::PushCycle`.
    for (const auto& r : rows) {
      sqlite3_bind_int64(synced, 1, r.updated);
      sqlite3_bind_text(synced, 2, r.id.data(), static_cast<int>(r.id.size()), SQLITE_STATIC);
      Done(synced);
    }
    return static_cast<int>(rows.size());
  }
};

// Runs `f(i)` for i in [0, n) on both sides in alternating chunks, so that both see the
// same background load; gives the operations per second of each side.
Figure Interleave(int n, const std::function<void(int)>& ours, const std::function<void(int)>& raw) {
  // Work is switched between the sides every 500 calls. With `n` = 1200 the chunks are 0 to 499,
  // 500 to 999 and 1000 to 1199, the last one shortened by `min`.
  constexpr int kChunk = 500;
  Seconds t_ours{0}, t_raw{0};
  for (int start = 0; start < n; start += kChunk) {
    const int end = std::min(n, start + kChunk);
    auto t = std::chrono::steady_clock::now();
    for (int i = start; i < end; ++i) ours(i);
    t_ours += std::chrono::steady_clock::now() - t;
    t = std::chrono::steady_clock::now();
    for (int i = start; i < end; ++i) raw(i);
    t_raw += std::chrono::steady_clock::now() - t;
  }
  return {n / t_ours.count(), n / t_raw.count()};
}

// The order of the phases matters twice: each one leaves the store in the state the next one
// needs, and `main` matches the figures to their labels by position.
std::vector<Figure> RunPhases(Ours& ours, Raw& raw, int n, int cycles) {
  std::vector<Figure> figures;
  figures.push_back(Interleave(n, [&](int i) { ours.Save(i, 0); }, [&](int i) { raw.Save(i, 0); }));
  // Acknowledge everything, so that an unchanged re-save must leave it acknowledged.
  while (ours.PushCycle() > 0) {
  }
  while (raw.PushCycle() > 0) {
  }
  // Revision 0 again gives byte-identical data, so this measures the path on which nothing is
  // flagged for pushing.
  figures.push_back(Interleave(n, [&](int i) { ours.Save(i, 0); }, [&](int i) { raw.Save(i, 0); }));
  // Revision 1 differs from what is stored, so this flags all `n` objects again and supplies the
  // batches for the push cycles below.
  figures.push_back(Interleave(n, [&](int i) { ours.Save(i, 1); }, [&](int i) { raw.Save(i, 1); }));
  // Limits the cycles to those that can be filled completely: 10000 objects allow 10, even though
  // 20 is the default. The checks in the loop rely on it, as a partly filled batch would distort
  // the rate.
  const int full = std::min(cycles, n / kBatch);
  Seconds t_ours{0}, t_raw{0};
  for (int c = 0; c < full; ++c) {
    auto t = std::chrono::steady_clock::now();
    Check(ours.PushCycle() == kBatch, "short batch");
    t_ours += std::chrono::steady_clock::now() - t;
    t = std::chrono::steady_clock::now();
    Check(raw.PushCycle() == kBatch, "short batch");
    t_raw += std::chrono::steady_clock::now() - t;
  }
  figures.push_back({full / t_ours.count(), full / t_raw.count()});
  return figures;
}

// Microseconds per change test of two 4 KiB texts.
double ChangeTestMicros(bool identical) {
  const std::string a = VmJson(7, 0);
  // The copy has its own buffer, so identical texts still have to be compared by content. The
  // other case has the same length and differs in a few bytes.
  const std::string b = identical ? a : VmJson(7, 1);
  constexpr int kRounds = 20000;
  int equal = 0;
  auto t = std::chrono::steady_clock::now();
  // Summing the results keeps the calls from being optimized away and lets the check below confirm
  // that each round gave the expected answer.
  for (int i = 0; i < kRounds; ++i) equal += object::IsDataEqual(1, "", a, 1, "", b) ? 1 : 0;
  const double us = Seconds(std::chrono::steady_clock::now() - t).count() * 1e6 / kRounds;
  Check(equal == (identical ? kRounds : 0), "change test");
  return us;
}

// Unchanged re-saves from several threads: a pool of connections against one shared connection.
double ConcurrentResave(const std::string& file, int pool, int threads, int n) {
  Ours s(file, pool);
  // Fills the store only when the last id is missing. The fill runs in index order, so finding `n
  // - 1` means that it was completed. A failed load counts as missing too.
  if (!s.repo->LoadById(IdOf(n - 1)).value_or(std::nullopt)) {
    for (int i = 0; i < n; ++i) s.Save(i, 0);
  }
  auto t = std::chrono::steady_clock::now();
  {
    // The enclosing block ends by destroying this vector, which joins all the threads before the
    // rate is taken.
    std::vector<std::jthread> workers;
    for (int w = 0; w < threads; ++w) {
      workers.emplace_back([&, w] {
        // Each thread strides through the ids from its own offset. With 4 threads, worker 1 takes
        // 1, 5, 9 and so on, so no two threads save the same object. `w` is captured by value
        // because the loop goes on changing it.
        for (int i = w; i < n; i += threads) s.Save(i, 0);
      });
    }
  }
  return Rate(n, t);
}

// Unchanged re-saves from `threads` threads while one more thread loads pending batches
// of 1,000, as a walk does beside the synchronizer; gives saves per second.
double ResaveBesidePushReads(const std::string& file, int pool, int threads, int n) {
  Ours s(file, pool);
  if (!s.repo->LoadById(IdOf(n - 1)).value_or(std::nullopt)) {
    for (int i = 0; i < n; ++i) s.Save(i, 0);
  }
  // Declared before `reader`, so that it still exists while the reader's destructor waits for that
  // thread.
  std::atomic<bool> done{false};
  std::jthread reader([&] {
    while (!done) Check(s.repo->LoadNotSyncedOrderCreatedAscUpdatedAsc(true, kBatch).has_value(), "load");
  });
  auto t = std::chrono::steady_clock::now();
  {
    std::vector<std::jthread> workers;
    for (int w = 0; w < threads; ++w) {
      workers.emplace_back([&, w] {
        for (int i = w; i < n; i += threads) s.Save(i, 0);
      });
    }
  }
  // Taken before the reader is told to stop, so the loads compete with the saves for the whole
  // timed span and the reader's last load isn't counted.
  const double rate = Rate(n, t);
  // Without this the reader would loop forever and its joining destructor would block the return.
  done = true;
  return rate;
}

// Keeps the highest of three rates, which dampens interference from other load. Any filling of the
// store happens in the first round, outside the timed part.
double BestOf(const std::function<double()>& f) {
  double best = 0;
  for (int i = 0; i < 3; ++i) best = std::max(best, f());
  return best;
}

// Doesn't fill the store itself, and the check covers only the success of the call, not whether an
// object was found. It must run after a measurement that saved the same `n` objects to `file`.
double ConcurrentLoad(const std::string& file, int pool, int threads, int n) {
  Ours s(file, pool);
  auto t = std::chrono::steady_clock::now();
  {
    std::vector<std::jthread> workers;
    for (int w = 0; w < threads; ++w) {
      workers.emplace_back([&, w] {
        for (int i = w; i < n; i += threads) Check(s.repo->LoadById(IdOf(i)).has_value(), "load");
      });
    }
  }
  return Rate(n, t);
}

struct PushLoads {
  double all_pending_ms = 0;   // mean load of a batch while a fresh store drains
  double none_pending_ms = 0;  // mean load when nothing is pending
  double drain_s = 0;          // load, copy and acknowledge every batch
};

// Push loads on a store of `n` objects (about 1 KiB each), saved from 8 threads.
PushLoads MeasurePushLoads(const std::string& file, int n) {
  // Eight writers share four connections, so the fill also runs with more threads than the pool
  // has connections.
  Ours s(file, 4);
  {
    std::vector<std::jthread> workers;
    for (int w = 0; w < 8; ++w) {
      workers.emplace_back([&, w] {
        for (int i = w; i < n; i += 8) {
          std::string data =
              fmt::format(R"({{"id":"{}","name":"vm-{}","notes":"{}"}})", IdOf(i), i, std::string(900, 'x'));
          auto st = s.repo->Save(ObjectToSave{IdOf(i), ObjectType::kVm, OrgOf(i), std::move(data), 1, false});
          Check(st.has_value(), st ? "" : st.error().Text());
        }
      });
    }
  }
  PushLoads out;
  Seconds loads{0};
  int batches = 0;
  const auto drain = std::chrono::steady_clock::now();
  // Drains until a load comes back empty. With 110483 objects and batches of 1000 that takes 111
  // batches, the last holding 483.
  while (true) {
    const auto t = std::chrono::steady_clock::now();
    auto list = s.repo->LoadNotSyncedOrderCreatedAscUpdatedAsc(true, kBatch);
    // Only the load goes into this sum; the copy and acknowledge steps count towards `drain_s`
    // alone.
    loads += std::chrono::steady_clock::now() - t;
    Check(list.has_value(), "load");
    if (list->empty()) break;
    ++batches;
    Check(s.repo->CopyUpdatedAtFromObjectToSyncState(*list).has_value(), "copy");
    Check(s.repo->MarkBatchAsSynced(*list).has_value(), "mark");
  }
  out.drain_s = Seconds(std::chrono::steady_clock::now() - drain).count();
  out.all_pending_ms = loads.count() * 1e3 / std::max(batches, 1);
  constexpr int kEmptyLoads = 50;
  const auto t = std::chrono::steady_clock::now();
  // The drain has just emptied the queue, so these loads show what polling costs when there is
  // nothing to push. The check makes sure that each one really was empty.
  for (int i = 0; i < kEmptyLoads; ++i) {
    auto list = s.repo->LoadNotSyncedOrderCreatedAscUpdatedAsc(true, kBatch);
    Check(list.has_value() && list->empty(), "empty load");
  }
  out.none_pending_ms = Seconds(std::chrono::steady_clock::now() - t).count() * 1e3 / kEmptyLoads;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int n = 10000;
  int cycles = 20;
  // A value of zero or less means that no count was given, and the object count capped at 20000 is
  // used instead.
  int strategy_objects = -1;
  int push_objects = 110483;
  std::string base = std::filesystem::temp_directory_path().string();
  // Arguments are read in pairs. A last flag without a value is skipped, and an unknown flag is
  // ignored together with its value.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--objects") n = std::atoi(argv[i + 1]);
    else if (flag == "--cycles") cycles = std::atoi(argv[i + 1]);
    else if (flag == "--dir") base = argv[i + 1];
    else if (flag == "--strategy-objects") strategy_objects = std::atoi(argv[i + 1]);
    else if (flag == "--push-objects") push_objects = std::atoi(argv[i + 1]);
  }
  // Keeps routine log output out of the timed sections and the printed tables.
  core::DefaultLogger().SetLevel(core::Level::kError);
  std::string tmpl = base + "/storage-bench-XXXXXX";
  // `mkdtemp` replaces the six X characters in place, so it needs a writable buffer, and `tmpl`
  // holds the real folder name only after this call.
  Check(mkdtemp(tmpl.data()) != nullptr, "mkdtemp");
  const std::filesystem::path dir = tmpl;

  std::printf("storage_bench: %d objects of %zu bytes, WAL, synchronous NORMAL, in %s\n", n, VmJson(0, 0).size(),
              dir.c_str());
  std::vector<Figure> figures;
  {
    // The block closes both databases before the multi-threaded measurements start.
    Ours ours((dir / "ours.db").string(), 4);
    Raw raw((dir / "raw.db").string());
    figures = RunPhases(ours, raw, n, cycles);
  }
  // Must list the phases in the order in which `RunPhases` pushes its figures.
  const char* names[] = {"Save, new objects (objects/s)", "Save, unchanged (objects/s)", "Save, changed (objects/s)",
                         "push cycle of 1,000 (cycles/s)"};
  std::printf("%-34s %12s %12s %10s\n", "operation", "ours", "raw", "ours/raw");
  bool all_met = true;
  for (std::size_t i = 0; i < figures.size(); ++i) {
    const double ratio = figures[i].ours / figures[i].raw;
    // One phase below the goal is enough to fail the verdict. The verdict is only printed; the
    // exit status doesn't depend on it.
    all_met = all_met && ratio >= 0.8;
    std::printf("%-34s %12.1f %12.1f %10.2f\n", names[i], figures[i].ours, figures[i].raw, ratio);
  }
  std::printf("goal ours/raw >= 0.80: %s\n", all_met ? "met" : "NOT met");
  // Turns a rate into time per save: 20000 objects/s is 50 us, so a change test of 0.5 us would be
  // shown as 1%.
  const double unchanged_us = 1e6 / figures[1].ours;
  std::printf("change test: %.2f us on identical data (%.2f%% of an unchanged Save), %.2f us on changed data\n",
              ChangeTestMicros(true), 100 * ChangeTestMicros(true) / unchanged_us, ChangeTestMicros(false));

  const int m = strategy_objects > 0 ? strategy_objects : std::min(n, 20000);
  std::printf("\nconnection strategy, %d objects, 4 threads (objects/s):\n", m);
  std::printf("%-34s %12s %12s\n", "", "pool of 4", "1 shared");
  // Each strategy has its own file, and the rows below reuse it. The unchanged-save row comes
  // first and fills both files, which the `LoadById` row depends on.
  const std::string pool4 = (dir / "pool4.db").string(), pool1 = (dir / "pool1.db").string();
  std::printf("%-34s %12.1f %12.1f\n", "Save, unchanged (best of 3)",
              BestOf([&] { return ConcurrentResave(pool4, 4, 4, m); }),
              BestOf([&] { return ConcurrentResave(pool1, 1, 4, m); }));
  std::printf("%-34s %12.1f %12.1f\n", "Save beside push loads (best of 3)",
              BestOf([&] { return ResaveBesidePushReads(pool4, 4, 4, m); }),
              BestOf([&] { return ResaveBesidePushReads(pool1, 1, 4, m); }));
  std::printf("%-34s %12.1f %12.1f\n", "LoadById (best of 3)", BestOf([&] { return ConcurrentLoad(pool4, 4, 4, m); }),
              BestOf([&] { return ConcurrentLoad(pool1, 1, 4, m); }));
  if (push_objects > 0) {
    const PushLoads p = MeasurePushLoads((dir / "push.db").string(), push_objects);
    std::printf("\npush loads of %d, %d objects: %.2f ms each while draining, %.2f ms with none pending; "
                "drained in %.1f s\n",
                kBatch, push_objects, p.all_pending_ms, p.none_pending_ms, p.drain_s);
    // Repeats two of the values as a plain name and number, one per line, with more digits than
    // the sentence above.
    std::printf("figure push_load_ms_all_pending %.3f\n", p.all_pending_ms);
    std::printf("figure push_load_ms_none_pending %.3f\n", p.none_pending_ms);
  }
  std::error_code ec;
  // The `error_code` overload reports a failed removal through `ec` instead of throwing, so
  // cleanup can't turn a finished run into a failure.
  std::filesystem::remove_all(dir, ec);
  return 0;
}
