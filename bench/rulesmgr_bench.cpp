// The rules manager's two hot paths, each against the plain tool in the same
// run, in a private network namespace (needs root):
// - a block-list envelope put on the plugin manager's bus until the address
//   is a member of the kernel set (the finaliser runs after the one restore
//   batch returns), p50/p99 over 10,000 blocks, with the ipset commands run
//   in-process (/1) and by the ipset program (/0), against one "ipset add"
//   run per address;
// - a resync of a 100,000-entry block list from the database (fill of a
//   temporary set and a swap), against a plain "ipset restore" of the same
//   entries into a fresh set. --ipset_runner=program makes the process-wide
//   ipset object start the program as it used to, for a before/after figure.
//   The resync is timed whole (/0: it ends after removing the set's old
//   contents) and until its new contents are live (/1: the swap; the removal
//   is not timed). The plain restore starts the ipset program directly (no
//   shell) and is not charged for removing its fresh set afterwards.
// - the order gate alone, with as many handlers at once as the plugin
//   manager has slots: lists are handed out in order and reach the gate in
//   whatever order the handlers get there (BM_OrderGate/handlers); lists per
//   second and context switches per list. Pin it to two cores
//   (taskset -c 0,1): the cost of waking waiters shows when they compete
//   for the CPUs. Every list must pass in order, or the run fails.
// --benchmark_enable_random_interleaving=true alternates the variants over
// the repetitions, which keeps a loaded machine's drift out of the
// comparison; compare medians, with the process pinned to one core
// (taskset -c N), which the ipset program it starts inherits:
//   taskset -c 6 rulesmgr_bench --benchmark_filter='Resync|PlainIpsetRestore'
//     --benchmark_enable_random_interleaving=true
#include <fcntl.h>
#include <sys/resource.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/testing/testutil.h"
#include "tarrowind/common/config_reader/config_reader.h"
#include "tarrowind/common/db/db.h"
#include "tarrowind/common/db/schema.h"
#include "tarrowind/common/ip/ip.h"
#include "tarrowind/common/ipset/libipset/libipset.h"
#include "tarrowind/common/ipset/model/housekeeping.h"
#include "tarrowind/common/ipset/model/sets.h"
#include "tarrowind/logger/logger.h"
#include "tarrowind/plugins/manager.h"
#include "tarrowind/plugins/protector/rules_manager.h"
#include "tarrowind/plugins/testing/bus.h"
#include "tarrowind/subsys/libipset/session_runner.h"

extern char** environ;

namespace {

using namespace tarrowind;
namespace lib = common::ipset::libipset;
constexpr int kBlocks = 10000;
constexpr int kListEntries = 100000;

void Sh(const std::string& line) {
  if (std::system(line.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", line.c_str());
}

std::string Addr(int i) { return fmt::format("10.{}.{}.{}", (i >> 16) & 255, (i >> 8) & 255, i & 255); }

double Percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

void Report(benchmark::State& state, const std::vector<double>& us) {
  state.counters["p50_us"] = Percentile(us, 0.50);
  state.counters["p99_us"] = Percentile(us, 0.99);
  state.counters["max_us"] = *std::max_element(us.begin(), us.end());
}

// The rules manager's subscriptions, without its start-up work.
class Subscriptions : public plugins::Plugin {
 public:
  explicit Subscriptions(std::shared_ptr<plugins::protector::RulesManager> rm) : rm_(std::move(rm)) {}
  std::string Name() const override { return "RulesManager"; }
  base::Status Start(std::shared_ptr<plugins::Writer> bus) override {
    bus_ = std::move(bus);
    return {};
  }
  void Stop() override {}
  void Wait() override {}
  std::vector<plugins::MessageSubscriber> Subscribers() override { return rm_->Subscribers(); }
  std::shared_ptr<plugins::protector::RulesManager> rm_;
  std::shared_ptr<plugins::Writer> bus_;
};

std::unique_ptr<subsys::libipset::Runner> MakeRunner(bool in_process) {
  if (in_process) return std::make_unique<subsys::libipset::SessionRunner>();
  return std::make_unique<subsys::libipset::DefaultRunner>();
}

void BM_BlockEnvelopeToMember(benchmark::State& state) {
  const bool in_process = state.range(0) != 0;
  state.SetLabel(in_process ? "in-process" : "ipset program");
  lib::LibipsetApiImpl api(MakeRunner(in_process));
  Sh("ipset destroy qtel.ipv4.blacklist 2>/dev/null; "
     "ipset create qtel.ipv4.blacklist hash:net family inet maxelem 524288 timeout 0");
  common::config::ProtectorConfig pc;
  auto rm = plugins::protector::NewRulesManager(&api, true, std::chrono::seconds(20), nullptr, pc);
  auto sub = std::make_shared<Subscriptions>(rm);
  const auto cfg = tarrowind::plugins::testing::ManagerSettings();
  plugins::Manager m({sub}, cfg);
  (void)m.Start();
  std::vector<double> us;
  us.reserve(kBlocks);
  std::mutex mu;
  std::condition_variable cv;
  int i = 0;
  for (auto _ : state) {
    auto env = std::make_shared<messages::Envelope>();
    env->Type = messages::MessageType::BlockUnblockList;
    messages::BlockUnblockListMessage msg;
    msg.BlockList.push_back({0, std::string(messages::kBlack), *common::ip::NewPackedIPNetwork(Addr(i++)), false});
    env->Content = std::move(msg);
    bool done = false;
    env->Finalizer = [&](base::Status) {
      std::lock_guard lk(mu);
      done = true;
      cv.notify_one();
    };
    const auto start = std::chrono::steady_clock::now();
    sub->bus_->Send(env);
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return done; });
    const auto d = std::chrono::duration<double>(std::chrono::steady_clock::now() - start);
    state.SetIterationTime(d.count());
    us.push_back(d.count() * 1e6);
  }
  m.Stop();
  Report(state, us);
  auto n = api.GetIpsetCount("qtel.ipv4.blacklist");
  if (!n || *n != kBlocks) state.SkipWithError(fmt::format("set holds {} entries", n ? *n : -1).c_str());
}

void BM_PlainIpsetAddOneByOne(benchmark::State& state) {
  Sh("ipset destroy plain.blacklist 2>/dev/null; ipset create plain.blacklist hash:net family inet maxelem 524288 "
     "timeout 0");
  std::vector<double> us;
  us.reserve(kBlocks);
  int i = 0;
  for (auto _ : state) {
    std::string addr = Addr(i++) + "/32";
    const char* argv[] = {"ipset", "add", "plain.blacklist", addr.c_str(), "-exist", nullptr};
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, "ipset", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) {
      state.SkipWithError("spawn failed");
      break;
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || status != 0) {
      state.SkipWithError(fmt::format("ipset add {} failed (status {})", addr, status).c_str());
      break;
    }
    const auto d = std::chrono::duration<double>(std::chrono::steady_clock::now() - start);
    state.SetIterationTime(d.count());
    us.push_back(d.count() * 1e6);
  }
  Report(state, us);
  // Only a set holding every address counts as a baseline.
  std::FILE* out = ::popen("ipset -t list plain.blacklist | sed -n 's/^Number of entries: //p'", "r");
  int members = -1;
  if (out) {
    if (std::fscanf(out, "%d", &members) != 1) members = -1;
    ::pclose(out);
  }
  if (!state.error_occurred() && members != static_cast<int>(us.size()))
    state.SkipWithError(fmt::format("set holds {} of {} addresses", members, us.size()).c_str());
}

// --- resync of a 100,000-entry list --------------------------------------------------

qtel::testing::TempDir* g_dir = nullptr;

void FillDatabase() {
  if (g_dir) return;
  g_dir = new qtel::testing::TempDir();
  (void)common::db::CreateSchema(g_dir->path());
  (void)common::db::Instance().Init(g_dir->path(), "quorvantel-resident.db", "quorvantel.db",
                                    "quorvantel-ipsetlists.db");
  auto r = common::db::Instance().RW()->Exec(fmt::format(
      "WITH RECURSIVE c(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM c WHERE i < {}) "
      "INSERT INTO iplist (ip, listname, expiration, network_address, netmask, version, scope) "
      "SELECT '10.' || (i >> 16) || '.' || ((i >> 8) & 255) || '.' || (i & 255), 'BLACK', 0, 167772160 + i, "
      "4294967295, 4, 'local' FROM c",
      kListEntries - 1));
  if (!r) std::fprintf(stderr, "fill: %s\n", r.error().Message().c_str());
}

bool g_program_runner = false;

void BM_ResyncBlockList(benchmark::State& state) {
  namespace model = common::ipset::model;
  const bool until_live = state.range(0) != 0;
  state.SetLabel(fmt::format("{}{}", g_program_runner ? "ipset program" : "in-process",
                             until_live ? ", until live" : ""));
  FillDatabase();
  Sh("ipset destroy qtel.ipv4.blacklist 2>/dev/null; "
     "ipset create qtel.ipv4.blacklist hash:net family inet maxelem 524288 timeout 0");
  model::IplistIPSetBlack black(common::db::Instance());
  const std::string tmp = model::GetTmpIPSetName(black.GetName(common::firewall::IPv4));
  for (auto _ : state) {
    if (!until_live) {
      if (auto st = model::Reset(black, common::firewall::IPv4); !st) state.SkipWithError(st.error().Message().c_str());
      continue;
    }
    // Reset's steps up to the swap, then its clean-up untimed.
    (void)model::IpsetApi().ListSets();
    auto st = black.CreateWithName(tmp, common::firewall::IPv4);
    if (st) st = model::IpsetApi().SwapSets(tmp, black.GetName(common::firewall::IPv4));
    state.PauseTiming();
    (void)model::DestroySetByName(tmp);
    state.ResumeTiming();
    if (!st) state.SkipWithError(st.error().Message().c_str());
  }
  auto n = lib::Api()->GetIpsetCount("qtel.ipv4.blacklist");
  if (!n || *n != kListEntries) state.SkipWithError(fmt::format("set holds {} entries", n ? *n : -1).c_str());
  state.SetItemsProcessed(state.iterations() * kListEntries);
}

void BM_PlainIpsetRestoreOfTheList(benchmark::State& state) {
  std::string text = "create plain.list hash:net family inet maxelem 524288 timeout 0 -exist\n";
  for (int i = 0; i < kListEntries; ++i) text += fmt::format("add plain.list {}/32 -exist\n", Addr(i));
  for (auto _ : state) {
    state.PauseTiming();
    Sh("ipset destroy plain.list 2>/dev/null");
    state.ResumeTiming();
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) {
      state.SkipWithError("pipe failed");
      break;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
    const char* argv[] = {"ipset", "restore", nullptr};
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, "ipset", &fa, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    for (size_t off = 0; spawned == 0 && off < text.size();) {
      ssize_t w = ::write(in[1], text.data() + off, text.size() - off);
      if (w <= 0) break;
      off += static_cast<size_t>(w);
    }
    ::close(in[1]);
    int status = 0;
    if (spawned != 0 || ::waitpid(pid, &status, 0) != pid || status != 0) state.SkipWithError("ipset restore failed");
  }
  state.SetItemsProcessed(state.iterations() * kListEntries);
}

// --- the order gate -------------------------------------------------------------------------

long ContextSwitches() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_nvcsw + u.ru_nivcsw;
}

void BM_OrderGate(benchmark::State& state) {
  const int handlers = static_cast<int>(state.range(0));
  constexpr uint64_t kLists = 100000;
  const auto bg = base::Context::Background();
  uint64_t passed = 0;
  long switches = 0;
  for (auto _ : state) {
    plugins::protector::OrderGate gate;
    std::atomic<uint64_t> next{1};
    std::atomic<bool> refused{false};
    uint64_t last = 0;  // inside the gate only
    bool overtaken = false;
    const long before = ContextSwitches();
    std::vector<std::thread> ts;
    for (int h = 0; h < handlers; ++h)
      ts.emplace_back([&] {
        for (uint64_t seq; (seq = next.fetch_add(1)) <= kLists;) {
          if (!gate.Enter(seq, bg)) refused = true;
          if (seq != last + 1) overtaken = true;
          last = seq;
          gate.Leave(seq);
        }
      });
    for (auto& t : ts) t.join();
    switches += ContextSwitches() - before;
    if (refused || overtaken || last != kLists)
      return state.SkipWithError(fmt::format("lists out of order (last {} of {})", last, kLists).c_str());
    passed += kLists;
  }
  state.SetItemsProcessed(static_cast<int64_t>(passed));
  state.counters["switches_per_list"] = static_cast<double>(switches) / static_cast<double>(passed);
}

BENCHMARK(BM_OrderGate)->ArgName("handlers")->Arg(4)->Arg(40)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BlockEnvelopeToMember)->Arg(1)->Arg(0)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(kBlocks);
BENCHMARK(BM_PlainIpsetAddOneByOne)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(kBlocks);
BENCHMARK(BM_ResyncBlockList)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(7);
BENCHMARK(BM_PlainIpsetRestoreOfTheList)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(7);

}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts: a network namespace of our own, so the sets
  // created here live and die with this process.
  if (::unshare(CLONE_NEWNET) != 0) {
    std::perror("unshare(CLONE_NEWNET) (run as root)");
    return 1;
  }
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--ipset_runner=program") == 0) {
      g_program_runner = true;
      for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
      --argc;
      break;
    }
  }
  lib::InitApi(MakeRunner(!g_program_runner));
  logger::Settings s;
  s.log_file_paths = {"/dev/null"};
  (void)logger::Configure(s);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
