// One full inventory walk, the pushes that follow and an unchanged re-walk,
// against the fake Cloud Director (and the fake management service) in a
// separate process.
//
//   walk_bench [--orgs N (20)] [--vdcs N (10)] [--vapps N (50)] [--vms N (10)]
//              [--latency-ms N (5)] [--threads N (16)] [--dir PATH (temp dir)]
//
// The walk writes to a WAL database (synchronous NORMAL). The store bound is the
// time of the same saves through the store alone, on one thread, into a fresh
// database (first walk) and into the filled one again (re-walk).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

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
    else Die("unknown flag " + flag);
  }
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
  options.inventory.vcenters = 2;
  options.latency = std::chrono::milliseconds(o.latency_ms);
  options.record_requests = false;
  options.threads = 4;
  auto vcd = fakes::FakeVcd::Start(options);
  Check(vcd.has_value(), vcd ? "" : vcd.error().Text());
  auto service = fakes::FakeManagementService::Start();
  Check(service.has_value(), service ? "" : service.error().Text());
  // The fake reads request bodies of up to 1 MiB; escaped data needs room.
  (*service)->SetSyncConfig({std::chrono::seconds(0), 256 << 10, std::chrono::hours(24)});

  std::vector<std::string> orgs;
  for (const auto& id : (*vcd)->OrgIds()) {
    if ((*vcd)->OrgName(id) != "System") orgs.push_back(id);
  }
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

// Replays every object of `from` as a save into `into` on this thread; gives the
// time spent in the saves alone.
Seconds ReplaySaves(storage::Database& from, storage::ObjectStorage& into, std::size_t* count) {
  Seconds spent{};
  std::string last;
  *count = 0;
  while (true) {
    std::vector<object::ObjectToSave> page;
    {
      auto lease = from.Acquire();
      Check(lease.has_value(), "lease");
      auto st = (*lease)->Prepare(
          "SELECT id, type, org_id, version, data, raw_data FROM objects WHERE id > ? ORDER BY id LIMIT 500");
      Check(st.has_value(), st ? "" : st.error().Text());
      st->Bind(1, last);
      while (true) {
        auto row = st->Step();
        Check(row.has_value(), "step");
        if (!*row) break;
        object::ObjectToSave o;
        o.ID = std::string(st->Text(0));
        o.Type = static_cast<object::ObjectType>(st->Int(1));
        if (st->Kind(2) != storage::ColumnKind::kNull) o.OrgID = std::string(st->Text(2));
        o.Version = st->Int(3);
        o.Data = std::string(o.Version == object::kVersionData ? st->Text(4) : st->Text(5));
        page.push_back(std::move(o));
      }
    }
    if (page.empty()) break;
    last = page.back().ID;
    const auto start = Clock::now();
    for (const auto& o : page) Check(into.Save(o).has_value(), "replayed save");
    spent += Clock::now() - start;
    *count += page.size();
  }
  return spent;
}

}  // namespace

int main(int argc, char** argv) {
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
      .clock = clock,
      .client = *connection->client,
      .open_api = *open_api,
      .xml = connection->cloud_api_xml,
      .filter = filter,
      .publish = {},
      .sink = **repo,
  };

  auto walk = [&](const char* name, Seconds* wall, std::uint64_t* requests, double* cpu) {
    const std::uint64_t before = peers.Ask("requests");
    const double cpu_before = CpuSeconds();
    const auto start = Clock::now();
    core::WorkerPool pool(static_cast<std::size_t>(o.threads));
    auto walker = sync::NewWalker(pool, deps);
    auto ok = walker->Discover({});
    *wall = Clock::now() - start;
    *cpu = CpuSeconds() - cpu_before;
    Check(ok.has_value(), std::string(name) + ": " + (ok ? "" : ok.error().Text()));
    *requests = peers.Ask("requests") - before;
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
  sync::OrgUpdateQueue updates;
  sync::Synchronizer synchronizer({clock, *objects, helper, **discovering, updates, *tuning, std::chrono::seconds(1)});
  auto push_all = [&](int* pushes) {
    *pushes = 0;
    while (true) {
      auto pending = objects->LoadNotSyncedOrderCreatedAscUpdatedAsc(true, 1);
      Check(pending.has_value(), "pending");
      if (pending->empty()) return;
      auto pushed = synchronizer.SyncObjects({});
      Check(pushed.has_value(), pushed ? "" : pushed.error().Text());
      ++*pushes;
    }
  };

  const std::string load_before = LoadAverage();
  Seconds first_wall{}, rewalk_wall{};
  std::uint64_t first_requests = 0, rewalk_requests = 0;
  double first_cpu = 0, rewalk_cpu = 0;
  walk("first walk", &first_wall, &first_requests, &first_cpu);
  const auto stored_objects = static_cast<std::size_t>(Count(*db, kCountObjects));

  const auto push_start = Clock::now();
  int pushes = 0;
  push_all(&pushes);
  const Seconds push_wall = Clock::now() - push_start;
  const std::uint64_t received_first = peers.Ask("received");

  walk("re-walk", &rewalk_wall, &rewalk_requests, &rewalk_cpu);
  const auto rewalk_pending_objects = static_cast<std::size_t>(Count(*db, kCountPending));
  int rewalk_pushes = 0;
  push_all(&rewalk_pushes);
  const std::uint64_t rewalk_pushed = peers.Ask("received") - received_first;
  const double peak_rss = PeakRssMb();
  const std::string load_after = LoadAverage();

  // Store bounds: the same saves through the store alone, one thread.
  std::size_t replayed = 0;
  auto fresh_db = OpenDatabase((dir / "replay.db").string());
  auto fresh = storage::NewObjectRepository(fresh_db, clock);
  const Seconds store_first = ReplaySaves(*db, *fresh, &replayed);
  std::size_t resaved = 0;
  const Seconds store_rewalk = ReplaySaves(*db, *objects, &resaved);
  peers.Quit();

  const Seconds latency = std::chrono::milliseconds(o.latency_ms);
  auto latency_bound = [&](std::uint64_t requests) { return latency * static_cast<double>(requests) / o.threads; };
  const Seconds first_latency = latency_bound(first_requests);
  const Seconds rewalk_latency = latency_bound(rewalk_requests);
  const double ratio_first = first_wall / std::max(first_latency, store_first);
  const double ratio_rewalk = rewalk_wall / std::max(rewalk_latency, store_rewalk);
  const double cpu_us = first_cpu * 1e6 / static_cast<double>(stored_objects);

  std::printf("walk_bench: %d orgs x %d VDCs x %d vApps x %d VMs, latency %d ms, thread_count %d, WAL in %s\n", o.orgs,
              o.vdcs, o.vapps, o.vms, o.latency_ms, o.threads, dir.c_str());
  std::printf("load average before %s, after %s (2 shared cores)\n", load_before.c_str(), load_after.c_str());
  std::printf("first walk:  %zu objects stored, %llu requests, wall %.2f s, latency bound %.2f s, store bound %.2f s "
              "(%zu saves), cpu %.2f s\n",
              stored_objects, static_cast<unsigned long long>(first_requests), first_wall.count(),
              first_latency.count(), store_first.count(), replayed, first_cpu);
  std::printf("pushes:      %d pushes, %llu objects acknowledged, %.2f s after the walk\n", pushes,
              static_cast<unsigned long long>(received_first), push_wall.count());
  std::printf("re-walk:     %llu requests, wall %.2f s, latency bound %.2f s, store bound %.2f s (%zu saves), "
              "cpu %.2f s, %zu pending, %d pushes carrying %llu objects\n",
              static_cast<unsigned long long>(rewalk_requests), rewalk_wall.count(), rewalk_latency.count(),
              store_rewalk.count(), resaved, rewalk_cpu, rewalk_pending_objects, rewalk_pushes,
              static_cast<unsigned long long>(rewalk_pushed));
  std::printf("figure walk_ratio_first %.2f\n", ratio_first);
  std::printf("figure walk_ratio_rewalk %.2f\n", ratio_rewalk);
  std::printf("figure walk_cpu_us_per_object %.1f\n", cpu_us);
  std::printf("figure walk_peak_rss_mb %.1f\n", peak_rss);
  std::printf("figure rewalk_pushed_objects %llu\n", static_cast<unsigned long long>(rewalk_pushed));
  std::printf("figure first_push_seconds %.1f\n", push_wall.count());
  if (o.dir.empty()) std::filesystem::remove_all(dir);
  return 0;
}
