// Alerts as local programs send them: many clients at once, each alert on a
// connection of its own (as gustmoor writes them), to the generic sensor's
// real socket, through its dispatcher (block parameters from SQLite, an
// allow-list check against a stand-in WAF daemon on its real socket) to
// envelopes on a real message bus. Reports alerts per second and the
// latency from the client's write to the envelope's arrival. With `ms`, the
// stand-in answers each look-up that many milliseconds after the request
// (as many at once as are asked): the look-ups under way at once (counted
// at the stand-in) then set the rate, at most the window over the delay,
// reported beside it. With `pairs`, each connection carries an alert and
// its incident in one write, as gustmoor writes them; the rate counts
// pairs. Runs in the test sandbox's private namespaces; needs root.
#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/testing/sandbox.h"
#include "bench/netns.h"
#include "bench/process_db.h"
#include "base/testing/testutil.h"
#include "tarrowind/common/db/db.h"
#include "tarrowind/common/db/schema.h"
#include "tarrowind/common/whitelist/checker.h"
#include "tarrowind/daemon.h"
#include "tarrowind/plugins/sensor/generic/generic.h"
#include "tarrowind/plugins/sensor/generic/testing.h"
#include "tarrowind/subsys/morl/fakedaemon.h"
#include "tarrowind/subsys/morl/morl.h"

namespace {

namespace generic = tarrowind::plugins::sensor::generic;
using Clock = std::chrono::steady_clock;
using tarrowind::subsys::morl::testing::FakeDaemon;

int64_t NowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// Microseconds of CPU this thread has used, and its voluntary context
// switches.
std::pair<int64_t, int64_t> ThreadUsage(int who = RUSAGE_THREAD) {
  rusage ru{};
  getrusage(who, &ru);
  return {ru.ru_utime.tv_sec * 1000000 + ru.ru_utime.tv_usec + ru.ru_stime.tv_sec * 1000000 + ru.ru_stime.tv_usec,
          ru.ru_nvcsw};
}

// The plugin's dispatcher thread: nanoseconds on a CPU and voluntary
// context switches so far; zeros when it is not found.
std::pair<int64_t, int64_t> DispatcherUsage() {
  const auto dirs = qtel::testing::ThreadDirs(generic::kDispatcherThread);
  if (dirs.empty()) return {0, 0};
  std::ifstream sched(dirs[0] + "/schedstat");
  int64_t ns = 0;
  sched >> ns;
  return {ns, qtel::testing::Wakeups(generic::kDispatcherThread)};
}

// With `as_agent`, the look-ups go as in the agent, through the process's
// checker, whose look-ups the dispatcher reads itself from its poll set.
void AlertsToEnvelopes(benchmark::State& state, bool as_agent) {
  // The agent's heap settings: without them glibc gives back and takes
  // again the top of the dispatcher's heap all the time, which the agent
  // does not see. They stay for the benchmarks after this one.
  if (as_agent) {
    mallopt(M_ARENA_MAX, tarrowind::kMallocArenas);
    mallopt(M_MMAP_THRESHOLD, tarrowind::kMallocMmapThreshold);
    mallopt(M_TRIM_THRESHOLD, tarrowind::kMallocTrimThreshold);
  }
  const int clients = static_cast<int>(state.range(0));
  // Alerts per second offered in all; 0: as fast as the clients can.
  const double rate = static_cast<double>(state.range(1));
  // Alerts looked up at once; 1: each in the dispatcher before the next;
  // 0: the plugin's default.
  const int lookups = static_cast<int>(state.range(2));
  // Connections the stand-in WAF daemon serves at once; 0: its answer comes
  // from within the process, to show what the round trip to it costs; -1:
  // incidents instead of alerts, to show the socket, the queue and the bus
  // without any look-up.
  const int waf_workers = static_cast<int>(state.range(3));
  const bool incidents = waf_workers < 0;
  // Milliseconds the stand-in takes for each answer.
  const auto delay = std::chrono::milliseconds(state.range(4));
  // An alert and its incident on each connection.
  const bool pairs = state.range(5) != 0;
  if (waf_workers <= 0) {
    tarrowind::subsys::morl::SetLookup([](const tarrowind::common::ip::Addr&) -> base::Result<bool> { return false; });
  } else {
    tarrowind::subsys::morl::SetLookup(tarrowind::subsys::morl::ProductionIpInWhitelist);
  }
  // QTEL_BENCH_ALERTS makes a short run, e.g. under a profiler.
  const char* n_env = std::getenv("QTEL_BENCH_ALERTS");
  const int per_iteration = n_env ? std::max(1, std::atoi(n_env)) : delay.count() > 0 ? 4000 : 20000;
  qtel::testing::TempDir dir;
  if (!qtel::bench::ProcessDatabaseReady()) return state.SkipWithError("database");
  std::atomic<int> in_flight{0}, most_in_flight{0};
  // Time the stand-in spent on answers being asked for, in all: over the
  // round's time, the look-ups under way on average.
  std::atomic<int64_t> asked_ns{0};
  FakeDaemon daemon(
      tarrowind::subsys::morl::kSocketPath,
      [&](const quorvantelmorl::SearchIPRequest& r) {
        if (delay.count() > 0) {
          const int now = ++in_flight;
          for (int m = most_in_flight.load(); now > m && !most_in_flight.compare_exchange_weak(m, now);) {
          }
          const auto t0 = Clock::now();
          std::this_thread::sleep_for(delay);
          asked_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
          --in_flight;
        }
        return tarrowind::subsys::morl::testing::Reply{
            {FakeDaemon::Frame(FakeDaemon::Answer({{r.ips(0), quorvantelmorl::CATEGORY_BLACK}}))}};
      },
      std::max(1, waf_workers));

  std::mutex mu;
  std::vector<int64_t> latencies;
  std::atomic<int> arrived{0};
  std::atomic<bool> measuring{false};
  generic::testing::TestBus bus([&](const tarrowind::plugins::EnvelopeRef& e) {
    const tarrowind::messages::Incident* a = e->Content.As<tarrowind::messages::MessageSensorAlert>();
    if (const auto* v = e->Content.As<std::vector<tarrowind::messages::Incident>>(); v && !v->empty()) a = &v->front();
    if (!a) return;
    int64_t lat = NowNs() - std::stoll(a->Message);
    if (measuring.load()) {
      std::lock_guard lk(mu);
      latencies.push_back(lat);
    }
    arrived.fetch_add(1);
  });
  generic::Options o;
  o.socketPath = dir / "generic.sock";
  if (lookups > 0) o.alertLookups = lookups;
  // As in the agent: the slow daemon's answers are read as they come, by the
  // dispatcher, through the process's checker.
  if (delay.count() > 0 || as_agent) o.checker = tarrowind::common::whitelist::New();
  tarrowind::common::config::AlertConfig cfg;
  cfg.TTL = {std::chrono::minutes(5), std::chrono::minutes(30), std::chrono::hours(3), std::chrono::hours(12),
             std::chrono::hours(72), std::chrono::hours(360)};
  o.blocks = std::make_shared<tarrowind::subsys::alertblocks::Blocks>(
      std::make_shared<const tarrowind::common::config::AlertConfig>(cfg), tarrowind::common::db::Instance().RO());
  auto plugin = generic::New(o);
  if (!plugin) return state.SkipWithError(plugin.error().Message().c_str());
  (void)(*plugin)->Start(bus.Bus());

  // Client threads may be pinned apart from the rest, e.g.
  // QTEL_BENCH_CLIENT_CPUS=6-7, to see whether they are what is measured.
  cpu_set_t client_cpus;
  CPU_ZERO(&client_cpus);
  if (const char* c = std::getenv("QTEL_BENCH_CLIENT_CPUS")) {
    int lo = 0, hi = -1;
    if (std::sscanf(c, "%d-%d", &lo, &hi) < 2) hi = lo;
    for (int i = lo; i <= hi && i < CPU_SETSIZE; ++i) CPU_SET(i, &client_cpus);
  }
  // One round of `count` alerts at the offered rate; its seconds. Every
  // client thread is made and waiting before the round's clock starts:
  // making 64 threads takes long enough that the first alerts would be
  // offered late and at once.
  // CPU and voluntary context switches of the process apart from the
  // clients and this thread (which waits for the envelopes): the plugin,
  // the stand-in daemon and the bus's consumer, over the measured rounds.
  int64_t rest_us = 0, rest_switches = 0;
  // The same of the dispatcher thread alone.
  int64_t disp_ns = 0, disp_switches = 0;
  auto round = [&](int count) {
    const auto self0 = ThreadUsage(RUSAGE_SELF);
    const auto main0 = ThreadUsage();
    const auto disp0 = DispatcherUsage();
    arrived = 0;
    std::atomic<int> next{0}, failed{0};
    // What the clients cost, to be told apart from the rest of the process.
    std::atomic<int64_t> client_us{0}, client_switches{0};
    std::latch ready(clients);
    std::atomic<bool> go{false};
    Clock::time_point start;
    std::vector<std::thread> ts;
    for (int c = 0; c < clients; ++c)
      ts.emplace_back([&, c] {
        if (CPU_COUNT(&client_cpus) > 0) pthread_setaffinity_np(pthread_self(), sizeof client_cpus, &client_cpus);
        ready.count_down();
        go.wait(false);
        for (int i; (i = next.fetch_add(1)) < count;) {
          // Paced, an alert's latency runs from when it was due, so that an
          // agent that holds the clients up is not spared the wait it caused
          // (coordinated omission); unpaced, from once connected: the write
          // is where the agent's part begins.
          const auto due =
              rate > 0 ? start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(i / rate))
                       : start;
          if (rate > 0) std::this_thread::sleep_until(due);
          int fd = generic::testing::Dial(o.socketPath);
          if (fd < 0) {
            failed.fetch_add(1);
            continue;
          }
          auto record = [&](const char* method) {
            return fmt::format(
                R"({{"method":"{}","attackers_ip":"10.{}.{}.{}","plugin_id":"enhanced_dos","rule":"enhanced_dos","name":"Enhanced DoS detection","timestamp":{},"message":"{}"}})"
                "\n",
                method, c & 255, (i >> 8) & 255, i & 255, 1700000000123456,
                rate > 0 ? std::chrono::duration_cast<std::chrono::nanoseconds>(due.time_since_epoch()).count()
                         : NowNs());
          };
          auto line = pairs ? record("ALERT") + record("INCIDENT") : record(incidents ? "INCIDENT" : "ALERT");
          if (!generic::testing::WriteAll(fd, line)) failed.fetch_add(1);
          ::close(fd);
        }
        const auto [us, sw] = ThreadUsage();
        client_us += us;
        client_switches += sw;
      });
    ready.wait();
    start = Clock::now();
    go = true;
    go.notify_all();
    for (auto& t : ts) t.join();
    const int each = pairs ? 2 : 1;
    while (arrived.load() < each * (count - failed.load())) std::this_thread::sleep_for(std::chrono::microseconds(200));
    if (failed.load() > 0) state.SkipWithError(fmt::format("{} alerts could not be written", failed.load()).c_str());
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    const auto self1 = ThreadUsage(RUSAGE_SELF);
    const auto main1 = ThreadUsage();
    const auto disp1 = DispatcherUsage();
    if (measuring.load()) {
      rest_us += self1.first - self0.first - (main1.first - main0.first) - client_us.load();
      disp_ns += disp1.first - disp0.first;
      disp_switches += disp1.second - disp0.second;
      rest_switches += self1.second - self0.second - (main1.second - main0.second) - client_switches.load();
    }
    return secs;
  };
  // Unmeasured: the agent's and the stand-in's threads are made as the
  // first alerts come, which is start-up, not the steady state measured.
  round(std::min(per_iteration, 2000));
  measuring = true;
  most_in_flight = 0;
  asked_ns = 0;

  int64_t total = 0;
  double seconds = 0;
  for (auto _ : state) {
    seconds += round(per_iteration);
    total += per_iteration;
  }
  (*plugin)->Stop();
  (*plugin)->Wait();
  std::sort(latencies.begin(), latencies.end());
  auto pct = [&](double p) { return latencies.empty() ? 0.0 : latencies[size_t(p * (latencies.size() - 1))] / 1e6; };
  state.counters["alerts_per_s"] = static_cast<double>(total) / seconds;
  state.counters["p50_ms"] = pct(0.50);
  state.counters["p99_ms"] = pct(0.99);
  state.counters["max_ms"] = pct(1.0);
  // Per alert, or per pair.
  state.counters["cpu_us_per_alert"] = static_cast<double>(rest_us) / static_cast<double>(total);
  state.counters["vol_switches_per_alert"] = static_cast<double>(rest_switches) / static_cast<double>(total);
  state.counters["dispatcher_us_per_alert"] = static_cast<double>(disp_ns) / 1e3 / static_cast<double>(total);
  state.counters["dispatcher_switches_per_alert"] = static_cast<double>(disp_switches) / static_cast<double>(total);
  if (delay.count() > 0) {
    const int window = lookups > 0 ? lookups : generic::Options{}.alertLookups;
    state.counters["window"] = window;
    state.counters["most_lookups_at_once"] = most_in_flight.load();
    state.counters["mean_lookups_at_once"] = static_cast<double>(asked_ns.load()) / 1e9 / seconds;
    state.counters["window_per_s"] = window * 1000.0 / static_cast<double>(delay.count());
  }
}
void BM_AlertsToEnvelopes(benchmark::State& state) { AlertsToEnvelopes(state, false); }
void BM_DispatcherPath(benchmark::State& state) { AlertsToEnvelopes(state, true); }

// The stand-in WAF daemon alone: look-ups per second through the agent's
// client, from one or many threads, against a daemon serving one or many
// connections at once. Shows whether the stand-in can keep up with what it
// is asked in the benchmark above.
void BM_WafLookups(benchmark::State& state) {
  static std::unique_ptr<FakeDaemon> daemon;
  if (state.thread_index() == 0) {
    daemon = std::make_unique<FakeDaemon>(
        tarrowind::subsys::morl::kSocketPath,
        [](const quorvantelmorl::SearchIPRequest& r) {
          return tarrowind::subsys::morl::testing::Reply{
              {FakeDaemon::Frame(FakeDaemon::Answer({{r.ips(0), quorvantelmorl::CATEGORY_BLACK}}))}};
        },
        static_cast<int>(state.range(0)));
  }
  auto addr = *tarrowind::common::ip::ParseAddr("192.0.2.1");
  for (auto _ : state) {
    if (auto r = tarrowind::subsys::morl::ProductionIpInWhitelist(addr); !r) {
      state.SkipWithError(r.error().Message().c_str());
      break;
    }
  }
  state.counters["lookups_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  if (state.thread_index() == 0) daemon.reset();
}
BENCHMARK(BM_WafLookups)->ArgNames({"waf"})->Arg(1)->Arg(16)->Threads(1)->Threads(16)->UseRealTime()->MinTime(1);

// Each pair: the alerts looked up one at a time against a daemon that serves
// one connection at a time, then 16 alerts looked up at once against a daemon
// that serves 16. Then the first against the faster daemon, and the second
// with the daemon's answer from within the process. Run with
// --benchmark_repetitions and --benchmark_enable_random_interleaving to
// compare them under the same load.
BENCHMARK(BM_AlertsToEnvelopes)
    ->ArgNames({"clients", "rate", "lookups", "waf", "ms", "pairs"})
    ->Args({64, 0, 1, 1, 0, 0})
    ->Args({64, 0, 16, 16, 0, 0})
    ->Args({64, 2000, 1, 1, 0, 0})
    ->Args({64, 2000, 16, 16, 0, 0})
    ->Args({64, 10000, 1, 1, 0, 0})
    ->Args({64, 10000, 16, 16, 0, 0})
    ->Args({64, 0, 1, 16, 0, 0})
    ->Args({64, 0, 1, 0, 0, 0})
    ->Args({64, 0, 16, 0, 0, 0})
    ->Args({64, 0, 16, -1, 0, 0})
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// A WAF daemon that takes milliseconds, answering every look-up asked: a
// window of 16 on lone alerts and on gustmoor's pairs, then the plugin's
// own window on pairs at 20, 10 and 5 ms.
BENCHMARK(BM_AlertsToEnvelopes)
    ->Name("BM_SlowWafDaemon")
    ->ArgNames({"clients", "rate", "lookups", "waf", "ms", "pairs"})
    ->Args({64, 0, 16, 256, 20, 0})
    ->Args({64, 0, 16, 256, 20, 1})
    ->Args({64, 0, 0, 256, 20, 1})
    ->Args({64, 0, 0, 256, 10, 1})
    ->Args({64, 0, 0, 256, 5, 1})
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// gustmoor's pairs as the agent handles them: each alert looked up through
// the process's checker, its answer read by the dispatcher from its poll set,
// with the plugin's own window; at 1,000 and 4,000 pairs a second and as
// fast as the clients write. cpu_us_per_alert and vol_switches_per_alert
// (per pair here) count the plugin, the stand-in daemon and the bus's
// consumer, not the clients; dispatcher_us_per_alert and
// dispatcher_switches_per_alert the dispatcher thread alone.
BENCHMARK(BM_DispatcherPath)
    ->ArgNames({"clients", "rate", "lookups", "waf", "ms", "pairs"})
    ->Args({16, 1000, 0, 1, 0, 1})
    ->Args({16, 4000, 0, 1, 0, 1})
    ->Args({64, 0, 0, 16, 0, 1})
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) { return qtel::bench::RunInSandbox(argc, argv); }
