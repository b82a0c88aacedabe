// One full remote-list sync of 2,000,000 networks: the fake sync endpoint's
// reply (one full-replace record and a sync record), parsed into database
// rows and loaded into the list's kernel record set, measured against a
// plain "ipset restore" of the same networks into a set of the same
// definition, in the same run. Also reports how much the agent's resident
// memory grows during the sync (peak minus start). The endpoint runs in a
// child process, so its copy of the reply is not counted.
//
// BM_BlocksDuringNewListFill: a new list of 2,000,000 networks for the
// blocking purpose written to its rows and filled into its new set, and
// BM_BlocksDuringFullReplace: such a list replaced whole by another
// 2,000,000 (row delete, row insert, kernel refill and swap). Meanwhile a
// second task blocks addresses one after the other as the gray list does: a
// row written through the read-write handle, then the address added to a
// kernel set. Each reports the slowest block (and the slowest of its two
// steps apart), the blocks per second while the list was applied (only
// blocks that succeeded count), and the longest single ipset run of the
// agent meanwhile (a batch of the list, or anything else that held the
// ipset lock for one run): a block waits for at most one such run. Runs in
// a private network namespace; needs root.
#include <httplib.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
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
#include "tarrowind/subsys/libipset/session_runner.h"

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
    // A request from no sync point (a new list) gets the networks from 0, one
    // from the point the first reply gave gets those from kEntries on, each
    // as a full replace of list 1.
    auto make = [](int from, const char* point) {
      std::string body = R"({"id":1,"unblock":"all","purposes":["drop"],"block":[)";
      body.reserve(kEntries * 18 + 200);
      for (int i = from; i < from + kEntries; ++i) {
        if (i > from) body += ',';
        body += '"' + Net(i) + '"';
      }
      body += fmt::format("]}}\n{{\"delay\":300,\"sync_point\":{{\"sync_id\":\"{}\"}}}}\n", point);
      return body;
    };
    const std::string bodies[2] = {make(0, "first"), make(kEntries, "second")};
    // Gone with the benchmark, however it ends.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    httplib::Server srv;
    srv.Post(rl::serverapi::kSyncPath, [&](const httplib::Request& req, httplib::Response& res) {
      const std::string& body = bodies[req.body.find("\"first\"") != std::string::npos ? 1 : 0];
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

// What one run of a list's apply needs: empty databases, the plugin, the
// blocking purpose set and the set the blocks go to.
struct ListRun {
  std::string dir;
  db::Database d;
  std::unique_ptr<rl::RemoteIPList> plugin;

  ListRun() {
    Clean();
    std::system("ipset create qtel.ipv4.drop.sync list:set size 32");
    std::system("ipset create blocks hash:ip family inet maxelem 1000000 timeout 3600");
    char tmpl[] = "/tmp/qtel-rl-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    if (!db::CreateSchema(dir)) std::abort();
    if (!d.Init(dir, "quorvantel-resident.db", "quorvantel.db", "quorvantel-ipsetlists.db")) std::abort();
    plugin = std::make_unique<rl::RemoteIPList>(PluginOptions(d, dir));
  }
  ~ListRun() {
    plugin.reset();
    std::filesystem::remove_all(dir);
  }
};

// The agent's ipset runs, each timed: the longest one since Arm, and what
// it was (the arguments, or a restore's first line).
class TimingRunner : public tarrowind::subsys::libipset::Runner {
 public:
  using Runner = tarrowind::subsys::libipset::Runner;
  using RunOutput = tarrowind::subsys::libipset::RunOutput;
  explicit TimingRunner(std::unique_ptr<Runner> inner) : inner_(std::move(inner)) {}

  RunOutput RunIpset(const std::string& args) override {
    return Timed(args, [&] { return inner_->RunIpset(args); });
  }
  RunOutput RunIpsetWithStdin(int fd) override {
    return Timed("restore", [&] { return inner_->RunIpsetWithStdin(fd); });
  }
  RestoreOutput RunIpsetRestoreFrom(const Reader& read) override {
    std::string first;
    auto out = Timed(first, [&] {
      return inner_->RunIpsetRestoreFrom([&](char* buf, size_t n) {
        const size_t k = read(buf, n);
        if (first.empty() && k > 0) first.assign(buf, std::find(buf, buf + k, '\n'));
        return k;
      });
    });
    return out;
  }
  base::Status RunIpsetStream(const std::string& args,
                              const std::function<base::Status(std::string_view)>& on_line) override {
    return Timed(args, [&] { return inner_->RunIpsetStream(args, on_line); });
  }

  void Arm() {
    std::lock_guard lk(mu_);
    longest_ = {};
    what_.clear();
  }
  double LongestMs() {
    std::lock_guard lk(mu_);
    return std::chrono::duration<double, std::milli>(longest_).count();
  }
  std::string Longest() {
    std::lock_guard lk(mu_);
    return what_;
  }

 private:
  // `what` is read once the run is over.
  template <class F>
  std::invoke_result_t<F> Timed(const std::string& what, F f) {
    const auto t0 = std::chrono::steady_clock::now();
    auto out = f();
    const auto took = std::chrono::steady_clock::now() - t0;
    std::lock_guard lk(mu_);
    if (took > longest_) {
      longest_ = took;
      what_ = what.substr(0, 60);
    }
    return out;
  }
  std::unique_ptr<Runner> inner_;
  std::mutex mu_;
  std::chrono::steady_clock::duration longest_{};
  std::string what_;
};
TimingRunner* g_runner = nullptr;

// Blocks addresses one after the other from its start until Stop, as the
// gray list does: a row written through the read-write handle, then the
// address added to a kernel set.
class Blocker {
 public:
  struct Figures {
    std::chrono::steady_clock::duration slowest{}, slowest_row{}, slowest_set{};
    int64_t blocks = 0;
    std::optional<std::string> failure;
  };

  Blocker(db::Database& d, tarrowind::common::ipset::libipset::LibipsetApi& ipset)
      : thread_([this, &d, &ipset] { Run(d, ipset); }) {}
  ~Blocker() { Stop(); }
  const Figures& Stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    return f_;
  }

 private:
  void Run(db::Database& d, tarrowind::common::ipset::libipset::LibipsetApi& ipset) {
    for (int i = 0; !done_; ++i) {
      const std::string addr = fmt::format("172.{}.{}.{}", 16 + (i >> 16) % 16, (i >> 8) & 255, i & 255);
      const auto t0 = std::chrono::steady_clock::now();
      auto row = db::models::NewIpListModelFromStr(addr, "GRAY");
      if (!row) {
        f_.failure = row.error().Message();
        return;
      }
      auto m = (*row)->WithExpiration(1900000000)->WithDeep(1)->WithComment("bench")->WithImportedFrom("bench");
      if (auto r = db::UpsertManyInIpList(*d.RW(), {m}); !r) {
        f_.failure = r.error().Message();
        return;
      }
      const auto t1 = std::chrono::steady_clock::now();
      if (auto st = ipset.AddItem("blocks", addr, 3600); !st) {
        f_.failure = st.error().Message();
        return;
      }
      const auto t2 = std::chrono::steady_clock::now();
      f_.slowest = std::max(f_.slowest, t2 - t0);
      f_.slowest_row = std::max(f_.slowest_row, t1 - t0);
      f_.slowest_set = std::max(f_.slowest_set, t2 - t1);
      ++f_.blocks;
    }
  }

  std::atomic<bool> done_ = false;
  Figures f_;
  std::thread thread_;
};

// The figures of the runs of one benchmark: the slowest of each, the blocks
// per second of the last.
struct BlockFigures {
  double slowest_ms = 0, slowest_row_ms = 0, slowest_set_ms = 0, slowest_run_ms = 0, per_second = 0;
  int64_t blocks = 0;
  std::string slowest_run;

  void Add(const Blocker::Figures& f, std::chrono::steady_clock::duration took) {
    auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
    slowest_ms = std::max(slowest_ms, ms(f.slowest));
    slowest_row_ms = std::max(slowest_row_ms, ms(f.slowest_row));
    slowest_set_ms = std::max(slowest_set_ms, ms(f.slowest_set));
    if (g_runner && g_runner->LongestMs() > slowest_run_ms) {
      slowest_run_ms = g_runner->LongestMs();
      slowest_run = g_runner->Longest();
    }
    per_second = static_cast<double>(f.blocks) / std::chrono::duration<double>(took).count();
    blocks += f.blocks;
  }
  void Report(benchmark::State& state) const {
    state.counters["slowest_block_ms"] = slowest_ms;
    state.counters["slowest_row_ms"] = slowest_row_ms;
    state.counters["slowest_set_ms"] = slowest_set_ms;
    state.counters["slowest_ipset_run_ms"] = slowest_run_ms;
    state.counters["blocks_per_s"] = per_second;
    state.counters["blocks"] = static_cast<double>(blocks);
    state.SetLabel("longest ipset run: " + slowest_run);
  }
};

// A list applied while addresses are blocked beside it: the cycle's result
// checked, the figures added. False once the benchmark was told of a
// failure.
bool ApplyBesideBlocks(benchmark::State& state, ListRun& run, BlockFigures& figures) {
  namespace libipset = tarrowind::common::ipset::libipset;
  auto& ipset = *libipset::Api();
  state.ResumeTiming();
  if (g_runner) g_runner->Arm();
  Blocker blocker(run.d, ipset);
  const auto start = std::chrono::steady_clock::now();
  auto r = run.plugin->DoSingleUpdate();
  const auto took = std::chrono::steady_clock::now() - start;
  const auto& f = blocker.Stop();
  state.PauseTiming();
  auto n = ipset.GetIpsetCount("qtel.ipv4.1.id");
  auto members = ipset.TestItem("qtel.ipv4.drop.sync", "qtel.ipv4.1.id");
  if (f.failure) {
    state.SkipWithError(("a block failed: " + *f.failure).c_str());
    return false;
  }
  if (r.Blocked != kEntries || !n || *n != kEntries || !members || !*members) {
    state.SkipWithError(fmt::format("blocked {}, set holds {}", r.Blocked, n ? *n : -1).c_str());
    return false;
  }
  figures.Add(f, took);
  return true;
}

void BM_BlocksDuringNewListFill(benchmark::State& state) {
  tarrowind::common::ipset::libipset::InitApi();
  BlockFigures figures;
  for (auto _ : state) {
    state.PauseTiming();
    ListRun run;
    if (!ApplyBesideBlocks(state, run, figures)) break;
    state.ResumeTiming();
  }
  figures.Report(state);
}

void BM_BlocksDuringFullReplace(benchmark::State& state) {
  tarrowind::common::ipset::libipset::InitApi();
  BlockFigures figures;
  for (auto _ : state) {
    state.PauseTiming();
    ListRun run;
    // The list as the replace finds it.
    if (run.plugin->DoSingleUpdate().Blocked != kEntries) {
      state.SkipWithError("the first load failed");
      break;
    }
    if (!ApplyBesideBlocks(state, run, figures)) break;
    state.ResumeTiming();
  }
  figures.Report(state);
}

// ipset and SQLite work in child processes, the kernel and other threads:
// real time is what a sync takes.
BENCHMARK(BM_PlainIpsetRestore)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(2);
BENCHMARK(BM_FullRemoteSync)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(2);
BENCHMARK(BM_BlocksDuringNewListFill)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(2);
BENCHMARK(BM_BlocksDuringFullReplace)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(2);

}  // namespace

int main(int argc, char** argv) {
  if (!qtel::bench::EnterOwnNetns()) return 1;
  // A new namespace's loopback is down.
  if (std::system("ip link set lo up") != 0) return 1;
  StartEndpoint();
  // Every run of the agent's ipset object is timed.
  auto runner = std::make_unique<TimingRunner>(std::make_unique<tarrowind::subsys::libipset::SessionRunner>());
  g_runner = runner.get();
  tarrowind::common::ipset::libipset::InitApi(std::move(runner));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Clean();
  ::kill(g_endpoint, SIGTERM);
  ::waitpid(g_endpoint, nullptr, 0);
  return 0;
}
