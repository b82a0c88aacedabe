// One full remote-list sync of 2,000,000 networks: the fake sync endpoint's
// reply (one full-replace record and a sync record), parsed into database
// rows and loaded into the list's kernel record set, measured against a
// plain "ipset restore" of the same networks into a set of the same
// definition, in the same run. Also reports how much the agent's resident
// memory grows during the sync (peak minus start). The endpoint runs in a
// child process, so its copy of the reply is not counted. Runs in a private
// network namespace; needs root.
#include <httplib.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/netns.h"

#include "tarrowind/common/db/db.h"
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
    std::string body = R"({"id":1,"unblock":"all","purposes":["drop"],"block":[)";
    body.reserve(kEntries * 18 + 200);
    for (int i = 0; i < kEntries; ++i) {
      if (i) body += ',';
      body += '"' + Net(i) + '"';
    }
    body += "]}\n{\"delay\":300,\"sync_point\":{\"sync_id\":\"bench\"}}\n";
    // Gone with the benchmark, however it ends.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    httplib::Server srv;
    srv.Post(rl::serverapi::kSyncPath, [&](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(body.size(), "application/x-ndjson",
                               [&](size_t off, size_t len, httplib::DataSink& sink) {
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
    rl::Options o;
    o.purpose = rl::NewModelPurposeAPI(d.RW());
    o.ipsetExclusiveMu = rl::NewIpsetExclusive();
    o.server = std::make_shared<rl::serverapi::RemoteIPListAPI>(fmt::format("http://127.0.0.1:{}", g_port),
                                                                 std::chrono::minutes(10));
    o.identity = [] { return rl::Identity{"token", "bench"}; };
    o.rw = d.RW();
    o.ro = d.RO();
    o.syncPointPath = dir + "/sync_point.json";
    rl::RemoteIPList plugin(o);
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

// ipset and SQLite work in child processes, the kernel and other threads:
// real time is what a sync takes.
BENCHMARK(BM_PlainIpsetRestore)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(2);
BENCHMARK(BM_FullRemoteSync)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(2);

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
