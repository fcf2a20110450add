// One full inventory walk, the pushes that follow and an unchanged re-walk,
// against the fake Cloud Director (and the fake management service) in a
// separate process.
//
//   walk_bench [--orgs N (20)] [--vdcs N (10)] [--vapps N (50)] [--vms N (10)]
//              [--latency-ms N (5)] [--threads N (16)] [--dir PATH (temp dir)]
//              [--million 1]  (ten times the organisations, about a million
//                              objects, and the push cost at both sizes)
//              [--full 0]     (only the first walk, its floor and the push
//                              cost: no full push, no re-walk; at a million
//                              those two take most of an hour)
//
// The walk writes to a WAL database (synchronous NORMAL). Each walk's wall time
// is set against the largest of three bounds:
// - latency: requests x latency / threads, or the walk's serial chain of
//   requests when that is longer;
// - store floor: raw SQLite writing the same rows into the same schema in
//   batched transactions (inserts for the first walk, the updated_at rewrite of
//   every row for the re-walk);
// - CPU: the CPU time of this process and of the fakes, over the cores.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/allocator.h"
#include "core/clock.h"
#include "core/logger.h"
#include "fakes/management_service/fake_management_service.h"
#include "fakes/vcd/fake_vcd.h"
#include "http/client.h"
#include "storage/database.h"
#include "storage/discovery_state_repository.h"
#include "storage/migrations.h"
#include "storage/object_repository.h"
#include "sync/discovering.h"
#include "sync/synchronizer.h"
#include "sync/walker.h"
#include "vcd_client/connect.h"
#include "vcd_client/open_api.h"

namespace {

using namespace quillmark;
using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "walk_bench: %s\n", what.c_str());
  std::exit(1);
}

void Check(bool ok, const std::string& what) {
  if (!ok) Die(what);
}

struct Options {
  int orgs = 20, vdcs = 10, vapps = 10 * 5, vms = 10;
  int latency_ms = 5;
  int threads = 16;
  int vcenters = 2;
  bool million = false;
  bool full = true;
  std::string dir;
};

Options ParseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--dir") {
      o.dir = value;
      continue;
    }
    const int n = std::atoi(value.c_str());
    if (flag == "--orgs") o.orgs = n;
    else if (flag == "--vdcs") o.vdcs = n;
    else if (flag == "--vapps") o.vapps = n;
    else if (flag == "--vms") o.vms = n;
    else if (flag == "--latency-ms") o.latency_ms = n;
    else if (flag == "--threads") o.threads = n;
    else if (flag == "--million") o.million = n != 0;
    else if (flag == "--full") o.full = n != 0;
    else Die("unknown flag " + flag);
  }
  if (o.million) o.orgs *= 10;
  return o;
}

// ---- the peers' process ----

std::string ReadLine(FILE* in) {
  std::string line;
  for (int c = std::fgetc(in); c != EOF && c != '\n'; c = std::fgetc(in)) line.push_back(static_cast<char>(c));
  return line;
}

// Serves both fakes until told to quit; answers the parent's questions on `out`.
[[noreturn]] void RunPeers(const Options& o, FILE* in, FILE* out) {
  fakes::FakeVcd::Options options;
  options.inventory.orgs = o.orgs;
  options.inventory.vdcs_per_org = o.vdcs;
  options.inventory.vapps_per_vdc = o.vapps;
  options.inventory.vms_per_vapp = o.vms;
  options.inventory.users_per_org = 10;
  options.inventory.roles_per_org = 3;
  options.inventory.vcenters = o.vcenters;
  options.latency = std::chrono::milliseconds(o.latency_ms);
  options.record_requests = false;
  options.threads = 4;
  auto vcd = fakes::FakeVcd::Start(options);
  Check(vcd.has_value(), vcd ? "" : vcd.error().Text());
  auto service = fakes::FakeManagementService::Start();
  Check(service.has_value(), service ? "" : service.error().Text());
  // The fake reads request bodies of up to 1 MiB; escaped data needs room.
  (*service)->SetSyncConfig({std::chrono::seconds(0), 256 << 10, std::chrono::hours(24)});

  const std::vector<std::string> orgs = (*vcd)->TenantOrgIds();
  fmt::print(out, "{}\n{}\n{}\n{}\n{}\n{}\n", (*vcd)->BaseUrl(), (*vcd)->Login(), (*vcd)->Password(), (*vcd)->CaFile(),
             (*service)->Address(), orgs.size());
  for (const auto& id : orgs) fmt::print(out, "{}\n", id);
  std::fflush(out);
  while (true) {
    const std::string command = ReadLine(in);
    if (command == "requests") {
      fmt::print(out, "{}\n", (*vcd)->RequestCount());
    } else if (command == "received") {
      fmt::print(out, "{}\n", (*service)->ReceivedObjects().size());
    } else {
      break;  // "quit" or the parent is gone
    }
    std::fflush(out);
  }
  service->reset();
  vcd->reset();
  std::_Exit(0);
}

struct Peers {
  pid_t pid = -1;
  FILE* to = nullptr;
  FILE* from = nullptr;
  std::string vcd_url, login, password, ca_file, service_address;
  std::vector<std::string> orgs;

  std::uint64_t Ask(const char* question) {
    fmt::print(to, "{}\n", question);
    std::fflush(to);
    return std::strtoull(ReadLine(from).c_str(), nullptr, 10);
  }
  void Quit() {
    fmt::print(to, "quit\n");
    std::fflush(to);
    int status = 0;
    waitpid(pid, &status, 0);
  }
};

// Forks before this process has any thread.
Peers StartPeers(const Options& o) {
  int down[2], up[2];
  Check(pipe(down) == 0 && pipe(up) == 0, "pipe");
  const pid_t pid = fork();
  Check(pid >= 0, "fork");
  if (pid == 0) {
    close(down[1]);
    close(up[0]);
    RunPeers(o, fdopen(down[0], "r"), fdopen(up[1], "w"));
  }
  close(down[0]);
  close(up[1]);
  Peers p;
  p.pid = pid;
  p.to = fdopen(down[1], "w");
  p.from = fdopen(up[0], "r");
  p.vcd_url = ReadLine(p.from);
  p.login = ReadLine(p.from);
  p.password = ReadLine(p.from);
  p.ca_file = ReadLine(p.from);
  p.service_address = ReadLine(p.from);
  const int n = std::atoi(ReadLine(p.from).c_str());
  for (int i = 0; i < n; ++i) p.orgs.push_back(ReadLine(p.from));
  Check(!p.vcd_url.empty(), "the peers did not start");
  return p;
}

// ---- this process ----

struct StaticFilter final : sync::DiscovererOrgFilter {
  std::vector<std::string> ids;
  std::vector<std::string> GetPluginEnabledOrgsIDs() override { return ids; }
  bool IsPluginEnabledForOrg(const std::string& id) override {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  }
};

struct NoTracker final : sync::OrgDeleteTracker {
  void DeleteOrgsDisabledOnManagementServerAndNotExistingOnVCD(const core::Context&) override {}
};

std::shared_ptr<storage::Database> OpenDatabase(const std::string& file) {
  auto db = storage::Database::Open("sqlite3", file + "?_journal_mode=WAL&_sync=NORMAL");
  Check(db.has_value(), db ? "" : db.error().Text());
  auto applied = storage::ApplyMigrations(**db, QUILLMARK_MIGRATIONS, core::SystemClock());
  Check(applied.has_value(), applied ? "" : applied.error().Text());
  return *db;
}

std::int64_t Count(storage::Database& db, const char* sql) {
  auto lease = db.Acquire();
  Check(lease.has_value(), "lease");
  auto st = (*lease)->Prepare(sql);
  Check(st.has_value(), st ? "" : st.error().Text());
  auto row = st->Step();
  Check(row.has_value() && *row, "count");
  return st->Int(0);
}

constexpr const char* kCountObjects = "SELECT COUNT(*) FROM objects";
constexpr const char* kCountPending =
    "SELECT COUNT(*) FROM objects LEFT JOIN sync_states ON sync_states.object_id = objects.id "
    "WHERE sync_states.synced_at IS NULL OR sync_states.updated_at != sync_states.synced_at";

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double PeakRssMb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// CPU seconds of another process (all its threads), from /proc.
double ProcessCpuSeconds(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string line;
  std::getline(in, line);
  const auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; rest >> field; ++i) {
    if (i == 14) utime = std::atof(field.c_str());
    if (i == 15) {
      stime = std::atof(field.c_str());
      break;
    }
  }
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// One column value as SQLite holds it.
struct Value {
  storage::ColumnKind kind = storage::ColumnKind::kNull;
  std::int64_t number = 0;
  std::string bytes;
};

std::vector<std::string> Columns(storage::Database& db, const std::string& table) {
  std::vector<std::string> columns;
  auto lease = db.Acquire();
  Check(lease.has_value(), "lease");
  auto st = (*lease)->Prepare("PRAGMA table_info(" + table + ")");
  Check(st.has_value(), "table_info");
  while (true) {
    auto row = st->Step();
    Check(row.has_value(), "step");
    if (!*row) break;
    columns.emplace_back(st->Text(1));
  }
  return columns;
}

constexpr std::size_t kFloorBatch = 1000;  // rows per transaction

// Raw SQLite inserting the first `limit` rows (all when negative) of `table` of
// `from` into `to` (same schema), in batched transactions. The rows are read a
// batch at a time (a million objects do not fit in memory); only the inserts
// are timed.
Seconds InsertFloor(storage::Database& from, storage::Database& to, const std::string& table,
                    std::int64_t limit = -1) {
  const std::vector<std::string> columns = Columns(from, table);
  std::vector<std::string> marks(columns.size(), "?");
  const std::string insert =
      fmt::format("INSERT INTO {} ({}) VALUES ({})", table, fmt::join(columns, ", "), fmt::join(marks, ", "));
  const std::string select =
      fmt::format("SELECT rowid, {} FROM {} WHERE rowid > ? ORDER BY rowid LIMIT ?", fmt::join(columns, ", "), table);
  auto source = from.Acquire();
  Check(source.has_value(), "lease");
  auto target = to.Acquire();
  Check(target.has_value(), "lease");
  storage::Connection& c = **target;
  Seconds spent{};
  std::int64_t last_rowid = 0, copied = 0, batches = 0;
  std::vector<std::vector<Value>> rows;
  while (limit < 0 || copied < limit) {
    rows.clear();
    {
      auto st = (*source)->Prepare(select);
      Check(st.has_value(), st ? "" : st.error().Text());
      const auto want = static_cast<std::int64_t>(kFloorBatch);
      st->Bind(1, last_rowid).Bind(2, limit < 0 ? want : std::min(want, limit - copied));
      while (true) {
        auto row = st->Step();
        Check(row.has_value(), "step");
        if (!*row) break;
        last_rowid = st->Int(0);
        std::vector<Value> values(columns.size());
        for (std::size_t col = 0; col < columns.size(); ++col) {
          const int i = static_cast<int>(col) + 1;
          values[col].kind = st->Kind(i);
          if (values[col].kind == storage::ColumnKind::kInteger) values[col].number = st->Int(i);
          if (values[col].kind == storage::ColumnKind::kText) values[col].bytes = std::string(st->Text(i));
          if (values[col].kind == storage::ColumnKind::kBlob) values[col].bytes = std::string(st->Blob(i));
        }
        rows.push_back(std::move(values));
      }
    }
    if (rows.empty()) break;
    copied += static_cast<std::int64_t>(rows.size());
    const auto start = Clock::now();
    Check(c.Begin().has_value(), "begin");
    for (const auto& row : rows) {
      // A statement is reset when its handle is given back: one lease of the cached statement per row.
      auto st = c.Prepare(insert);
      Check(st.has_value(), st ? "" : st.error().Text());
      for (std::size_t col = 0; col < columns.size(); ++col) {
        const Value& v = row[col];
        const int i = static_cast<int>(col) + 1;
        switch (v.kind) {
          case storage::ColumnKind::kInteger: st->Bind(i, v.number); break;
          case storage::ColumnKind::kText: st->Bind(i, std::string_view(v.bytes)); break;
          case storage::ColumnKind::kBlob: st->BindBlob(i, std::string_view(v.bytes)); break;
          default: st->BindNull(i); break;
        }
      }
      auto inserted = st->Run();
      Check(inserted.has_value(), inserted ? "" : "insert into " + table + ": " + inserted.error().Text());
    }
    Check(c.Commit().has_value(), "commit");
    // Back to back, the commits never let a checkpoint finish, so the log would
    // grow by the whole table: truncate it now and then, on the clock.
    if (++batches % 64 == 0) Check(c.Exec("PRAGMA wal_checkpoint(TRUNCATE)").has_value(), "checkpoint");
    spent += Clock::now() - start;
  }
  return spent;
}

// Raw SQLite rewriting every object's updated_at, the least a re-walk writes.
Seconds RewriteFloor(storage::Database& db) {
  std::vector<std::string> ids;
  auto lease = db.Acquire();
  Check(lease.has_value(), "lease");
  storage::Connection& c = **lease;
  {
    auto st = c.Prepare("SELECT id FROM objects");
    Check(st.has_value(), st ? "" : st.error().Text());
    while (true) {
      auto row = st->Step();
      Check(row.has_value(), "step");
      if (!*row) break;
      ids.emplace_back(st->Text(0));
    }
  }
  const auto start = Clock::now();
  std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
  for (std::size_t at = 0; at < ids.size(); at += kFloorBatch) {
    Check(c.Begin().has_value(), "begin");
    for (std::size_t r = at; r < std::min(at + kFloorBatch, ids.size()); ++r) {
      auto st = c.Prepare("UPDATE objects SET updated_at = ? WHERE id = ?");
      Check(st.has_value(), st ? "" : st.error().Text());
      st->Bind(1, ++now).Bind(2, std::string_view(ids[r]));
      auto updated = st->Run();
      Check(updated.has_value(), updated ? "" : "update: " + updated.error().Text());
    }
    Check(c.Commit().has_value(), "commit");
  }
  return Clock::now() - start;
}

// Median wall time of `runs` calls of `f`, in milliseconds.
template <class F>
double MedianMs(int runs, F&& f) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    f();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  core::TuneAllocator();  // as the service does
  const Options o = ParseArgs(argc, argv);
  Peers peers = StartPeers(o);  // before any thread of ours
  core::DefaultLogger().SetLevel(core::Level::kError);

  const std::filesystem::path dir =
      o.dir.empty() ? std::filesystem::temp_directory_path() / fmt::format("walk_bench.{}", getpid()) : std::filesystem::path(o.dir);
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);

  http::Config http_config;
  http_config.ca_file = peers.ca_file;
  auto connection = vcd_client::Connect(peers.vcd_url, peers.login, peers.password, "xml",
                                        http::NewClient(http_config, "walk-bench/1", core::SystemClock()));
  Check(connection.has_value(), connection ? "" : connection.error().Text());
  auto open_api = vcd_client::NewOpenAPI(*connection);

  core::Clock& clock = core::SystemClock();
  auto db = OpenDatabase((dir / "walk.db").string());
  auto objects = storage::NewObjectRepository(db, clock);
  auto states = storage::NewDiscoveryStateRepository(db);
  auto repo = sync::VcdRepository::New(*objects, "xml");
  Check(repo.has_value(), "repository");
  StaticFilter filter;
  filter.ids = peers.orgs;
  const sync::WalkerDeps deps{
      .client = *connection->client,
      .open_api = *open_api,
      .xml = connection->cloud_api_xml,
      .filter = filter,
      .publish = {},
      .sink = **repo,
  };

  struct WalkFigures {
    Seconds wall{};
    std::uint64_t requests = 0;
    double cpu = 0;        // this process
    double fakes_cpu = 0;  // the peers' process
  };
  auto walk = [&](const char* name) {
    WalkFigures f;
    const std::uint64_t before = peers.Ask("requests");
    const double cpu_before = CpuSeconds();
    const double fakes_before = ProcessCpuSeconds(peers.pid);
    const auto start = Clock::now();
    core::WorkerPool pool(static_cast<std::size_t>(o.threads));
    auto walker = sync::NewWalker(pool, deps);
    auto ok = walker->Discover({});
    f.wall = Clock::now() - start;
    f.cpu = CpuSeconds() - cpu_before;
    f.fakes_cpu = ProcessCpuSeconds(peers.pid) - fakes_before;
    Check(ok.has_value(), std::string(name) + ": " + (ok ? "" : ok.error().Text()));
    f.requests = peers.Ask("requests") - before;
    return f;
  };

  // The synchronizer as the engine builds it, pushing on this thread.
  auto doer = std::make_shared<fakes::AddressDoer>(peers.service_address,
                                                   http::NewClient(http::Config{}, "walk-bench/1", clock));
  auto management = management::NewManagementService(doer);
  sync::SyncHelper helper(*management, {"tenant-1",
                                        {*core::Uuid::Parse("11111111-2222-3333-4444-555555555555"), "tenant"},
                                        "urn:vcloud:right:1",
                                        *core::Uuid::Parse("6f1c2e4a-0b3d-4c5e-9f60-7a8b9c0d1e2f")});
  sync::SessionLocation location(*connection->client);
  NoTracker tracker;
  auto discovering = sync::Discovering::New(
      {{std::chrono::hours(1), std::chrono::minutes(5)}, o.threads},
      {location, *states, tracker, [&](core::WorkerPool& pool) { return sync::NewWalker(pool, deps); },
       peers.vcd_url});
  Check(discovering.has_value(), "discovering");
  auto tuning = helper.SyncConfig({});
  Check(tuning.has_value(), tuning ? "" : tuning.error().Text());
  const std::int64_t load_limit = (tuning->batch_size_byte + 1023) / 1024;
  sync::OrgUpdateQueue updates;
  // Pushes until one carries nothing (the empty push is the engine's own); at
  // most `max_objects` objects when positive.
  auto push_all = [&](sync::Synchronizer& synchronizer, std::size_t max_objects, int* pushes) {
    *pushes = 0;
    std::size_t objects_pushed = 0;
    while (max_objects == 0 || objects_pushed < max_objects) {
      auto pushed = synchronizer.SyncObjects({});
      Check(pushed.has_value(), pushed ? "" : pushed.error().Text());
      ++*pushes;
      if (synchronizer.LastBatch() == 0) break;
      objects_pushed += synchronizer.LastBatch();
    }
    return objects_pushed;
  };
  sync::Synchronizer synchronizer({clock, *objects, helper, **discovering, updates, *tuning, std::chrono::seconds(1)});
  auto load_ms = [&](storage::ObjectRepository& store) {
    return MedianMs(21, [&] {
      auto loaded = store.LoadNotSyncedOrderCreatedAscUpdatedAsc(true, load_limit);
      Check(loaded.has_value(), "load");
    });
  };

  const std::string load_before = LoadAverage();
  const WalkFigures first = walk("first walk");
  const auto stored_objects = static_cast<std::size_t>(Count(*db, kCountObjects));
  const double load_all_pending = load_ms(*objects);

  int pushes = 0, rewalk_pushes = 0;
  std::size_t pushed_first = 0, rewalk_pending_objects = 0;
  Seconds push_wall{};
  std::uint64_t received_first = 0, rewalk_pushed = 0;
  double load_none_pending = 0;
  WalkFigures rewalk;
  if (o.full) {
    const auto push_start = Clock::now();
    pushed_first = push_all(synchronizer, 0, &pushes);
    push_wall = Clock::now() - push_start;
    received_first = peers.Ask("received");
    load_none_pending = load_ms(*objects);

    rewalk = walk("re-walk");
    rewalk_pending_objects = static_cast<std::size_t>(Count(*db, kCountPending));
    push_all(synchronizer, 0, &rewalk_pushes);
    rewalk_pushed = peers.Ask("received") - received_first;
  }
  const double peak_rss = PeakRssMb();
  const std::string load_after = LoadAverage();

  // Store floors: raw SQLite, the same rows, the same schema.
  // The objects; the schema's own trigger writes each one's bookkeeping row, as for the store.
  auto floor_db = OpenDatabase((dir / "floor.db").string());
  const Seconds floor_first = InsertFloor(*db, *floor_db, "objects");
  const Seconds floor_rewalk = o.full ? RewriteFloor(*floor_db) : Seconds{};

  // Push cost per object by store size: the same first rows in a store a tenth
  // the size, everything pending in both.
  double push_us_big = 0, push_us_small = 0;
  if (o.million) {
    constexpr std::size_t kMeasured = 20000;
    auto measure = [&](storage::ObjectRepository& store) {
      Check(store.MarkAllAsUnsynced().has_value(), "mark all");
      sync::Synchronizer s({clock, store, helper, **discovering, updates, *tuning, std::chrono::seconds(1)});
      int n = 0;
      const auto start = Clock::now();
      const std::size_t done = push_all(s, kMeasured, &n);
      return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / static_cast<double>(done);
    };
    push_us_big = measure(*objects);
    auto small_db = OpenDatabase((dir / "tenth.db").string());
    InsertFloor(*db, *small_db, "objects", static_cast<std::int64_t>(stored_objects / 10));
    auto small = storage::NewObjectRepository(small_db, clock);
    push_us_small = measure(*small);
  }
  peers.Quit();

  const double cores = static_cast<double>(std::max(1u, std::thread::hardware_concurrency()));
  const Seconds latency = std::chrono::milliseconds(o.latency_ms);
  // The longest chain of requests that wait for each other: the cloud task
  // (cloud, extension, vCenter references, each vCenter, each organisation in
  // turn), then a VDC task (VDC, storage, placement, sizing) and a vApp.
  const Seconds critical_path = latency * static_cast<double>(3 + o.vcenters + o.orgs + 4 + 1);
  auto latency_bound = [&](std::uint64_t requests) {
    return std::max(Seconds(latency * static_cast<double>(requests) / o.threads), critical_path);
  };
  auto cpu_bound = [&](const WalkFigures& f) { return Seconds((f.cpu + f.fakes_cpu) / cores); };
  auto ratio = [&](const WalkFigures& f, Seconds store_floor) {
    return f.wall / std::max({latency_bound(f.requests), store_floor, cpu_bound(f)});
  };
  const double per_object = static_cast<double>(std::max<std::size_t>(stored_objects, 1));

  std::printf("walk_bench: %d orgs x %d VDCs x %d vApps x %d VMs, latency %d ms, thread_count %d, WAL in %s\n", o.orgs,
              o.vdcs, o.vapps, o.vms, o.latency_ms, o.threads, dir.c_str());
  std::printf("load average before %s, after %s (%.0f shared cores)\n", load_before.c_str(), load_after.c_str(),
              cores);
  for (const auto& [name, f, store_floor] :
       {std::tuple{"first walk", first, floor_first}, std::tuple{"re-walk", rewalk, floor_rewalk}}) {
    if (f.requests == 0) continue;  // not run
    std::printf("%-10s  %llu requests, wall %.2f s; bounds: latency %.2f s (critical path %.2f s), store floor "
                "%.2f s, cpu %.2f s; cpu ours %.2f s, fakes %.2f s\n",
                name, static_cast<unsigned long long>(f.requests), f.wall.count(), latency_bound(f.requests).count(),
                critical_path.count(), store_floor.count(), cpu_bound(f).count(), f.cpu, f.fakes_cpu);
  }
  std::printf("stored:     %zu objects\n", stored_objects);
  if (o.full) {
    std::printf("first pushes: %d pushes, %zu objects, %llu acknowledged, %.2f s\n",
                pushes, pushed_first, static_cast<unsigned long long>(received_first),
                push_wall.count());
    std::printf("re-walk:    %zu pending after it, %d pushes carrying %llu objects\n", rewalk_pending_objects,
                rewalk_pushes, static_cast<unsigned long long>(rewalk_pushed));
    std::printf("push load of %lld rows: %.2f ms all pending, %.2f ms none pending\n",
                static_cast<long long>(load_limit), load_all_pending, load_none_pending);
  }
  std::printf("figure walk_cpu_us_per_object %.1f\n", first.cpu * 1e6 / per_object);
  if (o.full) std::printf("figure rewalk_cpu_us_per_object %.1f\n", rewalk.cpu * 1e6 / per_object);
  std::printf("figure walk_fakes_cpu_us_per_object %.1f\n", first.fakes_cpu * 1e6 / per_object);
  std::printf("figure walk_ratio_first %.2f\n", ratio(first, floor_first));
  if (o.full) {
    std::printf("figure walk_ratio_rewalk %.2f\n", ratio(rewalk, floor_rewalk));
    std::printf("figure first_push_seconds %.1f\n", push_wall.count());
    std::printf("figure push_load_ms_none_pending %.2f\n", load_none_pending);
  }
  std::printf("figure push_load_ms_all_pending %.2f\n", load_all_pending);
  if (o.million) {
    std::printf("push cost: %.1f us per object at %zu objects, %.1f us at a tenth\n", push_us_big, stored_objects,
                push_us_small);
    std::printf("figure push_us_per_object_ratio_1m_vs_100k %.2f\n", push_us_big / push_us_small);
  }
  std::printf("figure walk_peak_rss_mb %.1f\n", peak_rss);
  if (o.full) std::printf("figure rewalk_pushed_objects %llu\n", static_cast<unsigned long long>(rewalk_pushed));
  if (o.dir.empty()) std::filesystem::remove_all(dir);
  return 0;
}
