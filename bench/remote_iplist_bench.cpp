// One full remote-list sync of 2,000,000 networks: the fake sync endpoint's
// reply (one full-replace record and a sync record), parsed into database
// rows and loaded into the list's kernel record set, measured against a
// plain "ipset restore" of the same networks into a set of the same
// definition, in the same run. Also reports how much the agent's resident
// memory grows during the sync (peak minus start). The endpoint runs in a
// child process, so its copy of the reply is not counted.
//
// BM_BlocksDuringFullReplace: a list of 2,000,000 networks replaced whole by
// another 2,000,000 (row delete, row insert, kernel refill and swap) while a
// second task blocks addresses one after the other as the gray list does: a
// row written through the read-write handle, then the address added to a
// kernel set. Reports the slowest block and the blocks per second while the
// replace ran; only blocks that succeeded count. Runs in a private network
// namespace; needs root.
#include <httplib.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/netns.h"

#include "tarrowind/common/db/db.h"
#include "tarrowind/common/db/iplist.h"
#include "tarrowind/common/db/schema.h"
#include "tarrowind/common/ipset/libipset/libipset.h"
#include "tarrowind/plugins/remote_iplists/remote_iplists.h"

namespace {

namespace rl = tarrowind::plugins::remoteiplists;
namespace db = tarrowind::common::db;
constexpr int kEntries = 2000000;
int g_port = 0;
pid_t g_endpoint = -1;

std::string Net(int i) { return fmt::format("{}.{}.{}.{}", 10 + (i >> 24), (i >> 16) & 255, (i >> 8) & 255, i & 255); }

// The endpoint, in a child process; the port comes back on a pipe.
void StartEndpoint() {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  pid_t pid = ::fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    // Requests in turn get the list of networks from 0 and the one from
    // kEntries on, each as a full replace of list 1.
    auto make = [](int from) {
      std::string body = R"({"id":1,"unblock":"all","purposes":["drop"],"block":[)";
      body.reserve(kEntries * 18 + 200);
      for (int i = from; i < from + kEntries; ++i) {
        if (i > from) body += ',';
        body += '"' + Net(i) + '"';
      }
      body += "]}\n{\"delay\":300,\"sync_point\":{\"sync_id\":\"bench\"}}\n";
      return body;
    };
    const std::string bodies[2] = {make(0), make(kEntries)};
    std::atomic<int> served{0};
    // Gone with the benchmark, however it ends.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    httplib::Server srv;
    srv.Post(rl::serverapi::kSyncPath, [&](const httplib::Request&, httplib::Response& res) {
      const std::string& body = bodies[served++ % 2];
      res.set_content_provider(body.size(), "application/x-ndjson",
                               [&body](size_t off, size_t len, httplib::DataSink& sink) {
                                 sink.write(body.data() + off, std::min<size_t>(len, 1 << 20));
                                 return true;
                               });
    });
    int port = srv.bind_to_any_port("127.0.0.1");
    if (::write(fds[1], &port, sizeof port) != sizeof port) _exit(1);
    srv.listen_after_bind();
    _exit(0);
  }
  g_endpoint = pid;
  if (::read(fds[0], &g_port, sizeof g_port) != sizeof g_port) std::abort();
}

int64_t StatusKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stoll(line.substr(std::string(key).size()));
  return -1;
}

void ResetPeak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
}

void Clean() { std::system("ipset flush 2>/dev/null; ipset destroy 2>/dev/null"); }

// The plugin over the database in `dir`, asking the benchmark's list server.
rl::Options PluginOptions(db::Database& d, const std::string& dir) {
  rl::Options o;
  o.purpose = rl::NewModelPurposeAPI(d.RW());
  o.ipsetExclusiveMu = rl::NewIpsetExclusive();
  o.server = std::make_shared<rl::serverapi::RemoteIPListAPI>(fmt::format("http://127.0.0.1:{}", g_port),
                                                               std::chrono::minutes(10));
  o.identity = [] { return rl::Identity{"token", "bench"}; };
  o.rw = d.RW();
  o.ro = d.RO();
  o.syncPointPath = dir + "/sync_point.json";
  return o;
}

void BM_FullRemoteSync(benchmark::State& state) {
  tarrowind::common::ipset::libipset::InitApi();
  double growth_mib = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Clean();
    std::system("ipset create qtel.ipv4.drop.sync list:set size 32");
    char tmpl[] = "/tmp/qtel-rl-bench-XXXXXX";
    std::string dir = ::mkdtemp(tmpl);
    if (!db::CreateSchema(dir)) std::abort();
    db::Database d;
    if (!d.Init(dir, "quorvantel-resident.db", "quorvantel.db", "quorvantel-ipsetlists.db")) std::abort();
    rl::RemoteIPList plugin(PluginOptions(d, dir));
    ResetPeak();
    const int64_t start = StatusKiB("VmRSS:");
    state.ResumeTiming();

    auto r = plugin.DoSingleUpdate();

    state.PauseTiming();
    growth_mib = std::max(growth_mib, (StatusKiB("VmHWM:") - start) / 1024.0);
    auto n = tarrowind::common::ipset::libipset::Api()->GetIpsetCount("qtel.ipv4.1.id");
    std::filesystem::remove_all(dir);
    if (r.Blocked != kEntries || !n || *n != kEntries) {
      state.SkipWithError(fmt::format("blocked {}, set holds {}", r.Blocked, n ? *n : -1).c_str());
      break;
    }
    state.ResumeTiming();
  }
  state.counters["rss_growth_MiB"] = growth_mib;
  state.SetItemsProcessed(state.iterations() * kEntries);
}

void BM_PlainIpsetRestore(benchmark::State& state) {
  std::string text;
  text.reserve(kEntries * 32);
  for (int i = 0; i < kEntries; ++i) text += fmt::format("add b {} -exist\n", Net(i));
  for (auto _ : state) {
    state.PauseTiming();
    Clean();
    std::system("ipset create b hash:net family inet maxelem 2000000 timeout 0");
    state.ResumeTiming();
    FILE* p = ::popen("ipset restore", "w");
    std::fwrite(text.data(), 1, text.size(), p);
    if (::pclose(p) != 0) state.SkipWithError("ipset restore failed");
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}

// What one run of the replace needs: the database, the plugin and the list
// already loaded once.
struct ReplaceRun {
  std::string dir;
  db::Database d;
  std::unique_ptr<rl::RemoteIPList> plugin;

  ReplaceRun() {
    Clean();
    std::system("ipset create qtel.ipv4.drop.sync list:set size 32");
    std::system("ipset create blocks hash:ip family inet maxelem 1000000 timeout 3600");
    char tmpl[] = "/tmp/qtel-rl-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    if (!db::CreateSchema(dir)) std::abort();
    if (!d.Init(dir, "quorvantel-resident.db", "quorvantel.db", "quorvantel-ipsetlists.db")) std::abort();
    plugin = std::make_unique<rl::RemoteIPList>(PluginOptions(d, dir));
  }
  ~ReplaceRun() {
    plugin.reset();
    std::filesystem::remove_all(dir);
  }
};

void BM_BlocksDuringFullReplace(benchmark::State& state) {
  namespace libipset = tarrowind::common::ipset::libipset;
  libipset::InitApi();
  auto& ipset = *libipset::Api();
  // The slowest block, and the slowest of its two steps apart.
  double slowest_ms = 0, slowest_row_ms = 0, slowest_set_ms = 0, per_second = 0;
  int64_t blocks_total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ReplaceRun run;
    // The list as the replace finds it.
    if (run.plugin->DoSingleUpdate().Blocked != kEntries) {
      state.SkipWithError("the first load failed");
      break;
    }
    std::atomic<bool> done = false;
    int64_t blocks = 0;
    std::chrono::steady_clock::duration slowest{}, slowest_row{}, slowest_set{};
    std::optional<std::string> failure;
    state.ResumeTiming();

    std::thread blocker([&] {
      for (int i = 0; !done; ++i) {
        const std::string addr = fmt::format("172.{}.{}.{}", 16 + (i >> 16) % 16, (i >> 8) & 255, i & 255);
        const auto t0 = std::chrono::steady_clock::now();
        auto row = db::models::NewIpListModelFromStr(addr, "GRAY");
        if (!row) {
          failure = row.error().Message();
          return;
        }
        auto m = (*row)->WithExpiration(1900000000)->WithDeep(1)->WithComment("bench")->WithImportedFrom("bench");
        if (auto r = db::UpsertManyInIpList(*run.d.RW(), {m}); !r) {
          failure = r.error().Message();
          return;
        }
        const auto t1 = std::chrono::steady_clock::now();
        if (auto st = ipset.AddItem("blocks", addr, 3600); !st) {
          failure = st.error().Message();
          return;
        }
        const auto t2 = std::chrono::steady_clock::now();
        slowest = std::max(slowest, t2 - t0);
        slowest_row = std::max(slowest_row, t1 - t0);
        slowest_set = std::max(slowest_set, t2 - t1);
        ++blocks;
      }
    });
    const auto start = std::chrono::steady_clock::now();
    auto r = run.plugin->DoSingleUpdate();
    const auto took = std::chrono::steady_clock::now() - start;
    done = true;
    blocker.join();

    state.PauseTiming();
    auto n = ipset.GetIpsetCount("qtel.ipv4.1.id");
    if (failure) {
      state.SkipWithError(("a block failed: " + *failure).c_str());
      break;
    }
    if (r.Blocked != kEntries || !n || *n != kEntries) {
      state.SkipWithError(fmt::format("blocked {}, set holds {}", r.Blocked, n ? *n : -1).c_str());
      break;
    }
    slowest_ms = std::max(slowest_ms, std::chrono::duration<double, std::milli>(slowest).count());
    slowest_row_ms = std::max(slowest_row_ms, std::chrono::duration<double, std::milli>(slowest_row).count());
    slowest_set_ms = std::max(slowest_set_ms, std::chrono::duration<double, std::milli>(slowest_set).count());
    per_second = blocks / std::chrono::duration<double>(took).count();
    blocks_total += blocks;
    state.ResumeTiming();
  }
  state.counters["slowest_block_ms"] = slowest_ms;
  state.counters["slowest_row_ms"] = slowest_row_ms;
  state.counters["slowest_set_ms"] = slowest_set_ms;
  state.counters["blocks_per_s"] = per_second;
  state.counters["blocks"] = static_cast<double>(blocks_total);
}

// ipset and SQLite work in child processes, the kernel and other threads:
// real time is what a sync takes.
BENCHMARK(BM_PlainIpsetRestore)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(2);
BENCHMARK(BM_FullRemoteSync)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(2);
BENCHMARK(BM_BlocksDuringFullReplace)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(2);

}  // namespace

int main(int argc, char** argv) {
  if (!qtel::bench::EnterOwnNetns()) return 1;
  // A new namespace's loopback is down.
  if (std::system("ip link set lo up") != 0) return 1;
  StartEndpoint();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Clean();
  ::kill(g_endpoint, SIGTERM);
  ::waitpid(g_endpoint, nullptr, 0);
  return 0;
}
