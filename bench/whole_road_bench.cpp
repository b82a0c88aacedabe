// The whole road of a distributed attack through the real agent (every
// plugin, the broker on, a WAF daemon stand-in that answers at once, the
// maker's API unreachable), Release build, in the test sandbox's private
// namespaces, with the agent and all it starts pinned to two CPUs
// (QTEL_BENCH_AGENT_CPUS, default "6,7"; run the benchmark itself on others:
// taskset -c 2-5). Needs root.
//
// Each attacker is what gustmoor writes for a flood: one connection to the
// generic socket, an ALERT and an INCIDENT line in one write. The client then
// ends its sending side and reads: the end of the stream means the agent read
// both lines (accepted); a reset means it closed the connection with them
// unread. An alert of the example configuration gray-lists the address, so
// the road ends with the address in the kernel set "qtel.ipv4.graylist".
//
// - BM_Sustained/rate/seconds/waf_ms: clients write distinct attackers at
//   `rate` per second (0: as fast as the agent takes them) for `seconds`
//   (QTEL_BENCH_ROAD_SECONDS overrides it here and in BM_Latency, 300 for
//   the five-minute figure);
//   then every accepted address must be in the set. Reports the accepted
//   rate, the rate at which the set filled, the largest backlog (accepted
//   but not yet in the set, sampled each second), the catch-up after the
//   last write, the agent's peak resident memory (VmHWM) and its CPU, in
//   all and per accepted attacker. With `waf_ms`, the stand-in WAF daemon
//   answers each look-up that many milliseconds after its request, as many
//   at once as it is asked; it reports the most look-ups it held at once.
// - BM_Latency/rate/seconds: paced attackers, each timed from its intended
//   send time (so a stalled agent cannot hide its queue) until it is a member
//   of the set, asked over netlink; p50/p99/max. QTEL_BENCH_LATENCY_FILE
//   names a file that gets one line per attacker (address, intended send
//   time as wall-clock milliseconds, latency in ms, how late its client
//   began to write in ms), to find the slow ones in the agent's log.
// - BM_SigtermUnderLoad/seconds: clients write as fast as they can; after
//   `seconds` the agent gets SIGTERM while they go on. Reports the time until
//   the process has ended and how many accepted attackers are not in the set
//   afterwards (the sets outlive the agent); any such loss fails the run.
// - BM_PlainIpsetAddLoop/loops: the baseline on the same CPUs, one
//   "ipset add" program run per address, `loops` loops side by side for 10 s;
//   every run must succeed and the set must hold every address.
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/agent_harness.h"
#include "bench/netns.h"
#include "tarrowind/plugins/sensor/generic/testing.h"

namespace {

using namespace qtel::bench::agent;
namespace generic_testing = tarrowind::plugins::sensor::generic::testing;

const std::string kSet = "qtel.ipv4.graylist";
constexpr int kClients = 32;
constexpr uint32_t kMaxAttackers = 1u << 24;  // the addresses of 10.0.0.0/8

std::string AgentCpus() {
  const char* c = std::getenv("QTEL_BENCH_AGENT_CPUS");
  return c && *c ? c : "6,7";
}

std::string Attacker(uint32_t i) { return fmt::format("10.{}.{}.{}", (i >> 16) & 255, (i >> 8) & 255, i & 255); }

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double Percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

enum class Outcome : uint8_t { None, Accepted, Unread, Refused };

// One attacker as gustmoor reports it, then a read until the agent closes.
Outcome Report(const std::string& addr) {
  int fd = generic_testing::Dial(kGenericSocket);
  if (fd < 0) return Outcome::Refused;
  Outcome out = Outcome::Unread;
  if (generic_testing::WriteAll(fd, DosReport(addr)) && ::shutdown(fd, SHUT_WR) == 0) {
    pollfd p{fd, POLLIN, 0};
    char buf[256];
    while (::poll(&p, 1, 60000) == 1) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n == 0) out = Outcome::Accepted;
      if (n <= 0) break;
    }
  }
  ::close(fd);
  return out;
}

// User plus system CPU seconds of the agent and of the children it reaped.
double AgentCPUSeconds(pid_t pid) {
  std::string stat = qtel::testing::ReadFile(fmt::format("/proc/{}/stat", pid));
  auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream f(stat.substr(close + 2));
  std::vector<std::string> v;
  for (std::string w; f >> w;) v.push_back(w);
  if (v.size() < 15) return -1;
  double ticks = 0;
  for (int i = 11; i <= 14; ++i) ticks += std::stod(v[static_cast<size_t>(i)]);
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The members of a set, read once with the ipset program.
std::unordered_set<std::string> Members(const std::string& set) {
  std::unordered_set<std::string> out;
  std::FILE* p = ::popen(fmt::format("ipset save {} 2>/dev/null", set).c_str(), "r");
  if (!p) return out;
  char line[512];
  const std::string prefix = "add " + set + " ";
  while (std::fgets(line, sizeof line, p)) {
    std::string l(line);
    if (!l.starts_with(prefix)) continue;
    l = l.substr(prefix.size());
    l = l.substr(0, l.find_first_of(" \n"));
    if (auto slash = l.find("/32"); slash != std::string::npos) l.resize(slash);
    out.insert(l);
  }
  ::pclose(p);
  return out;
}

long SetSize(const std::string& set) {
  std::FILE* p = ::popen(fmt::format("ipset -t list {} 2>/dev/null", set).c_str(), "r");
  if (!p) return -1;
  long n = -1;
  char line[256];
  while (std::fgets(line, sizeof line, p))
    if (std::sscanf(line, "Number of entries: %ld", &n) == 1) break;
  ::pclose(p);
  return n;
}

// A stand-in WAF daemon that answers each look-up `delay` after its request
// and allows nothing, serving up to 256 look-ups at once; counts the most
// it had under way at once.
struct SlowWaf {
  std::atomic<int> now{0}, most{0};
  std::unique_ptr<tarrowind::subsys::morl::testing::FakeDaemon> Start(std::chrono::milliseconds delay) {
    namespace morl = tarrowind::subsys::morl;
    const std::string frame = morl::testing::FakeDaemon::Frame(morl::testing::FakeDaemon::Answer({}));
    return std::make_unique<morl::testing::FakeDaemon>(
        morl::kSocketPath,
        [this, delay, frame](const quorvantelmorl::SearchIPRequest&) {
          const int n = ++now;
          for (int m = most.load(); n > m && !most.compare_exchange_weak(m, n);) {
          }
          std::this_thread::sleep_for(delay);
          --now;
          return morl::testing::Reply{{frame}};
        },
        256);
  }
};

// The agent started, its set made, ready for attackers; an error text
// otherwise. With `slow`, the WAF daemon takes `delay` for each answer.
std::string StartAgent(std::unique_ptr<Agent>& agent, std::unique_ptr<tarrowind::subsys::morl::testing::FakeDaemon>& waf,
                       SlowWaf* slow = nullptr, std::chrono::milliseconds delay = {},
                       const std::string& ttl = "2h") {
  PrepareHost();
  // One look-up per alert and one per incident: a stand-in serving one
  // connection at a time would set the pace of the whole road.
  waf = slow && delay.count() > 0 ? slow->Start(delay) : WafDaemon(8);
  // A first block lasts 5 minutes by default: the sets would lose the
  // first attackers of a five-minute run before it is checked.
  agent = std::make_unique<Agent>(AgentOptions{.cpus = AgentCpus(), .env = {{"QTEL_ALERT_TTL_DEPTH_0", ttl}}});
  if (!agent->WaitFor("Message Bus started")) return "the agent did not start; see " + KeptLogPath();
  SetProbe probe;
  SetProbe::Answer last{};
  if (!qtel::testing::WaitUntil([&] { return (last = probe.Test(kSet, "10.255.255.255")) == SetProbe::Answer::NotMember; },
                                60s))
    return fmt::format("no {} set (answer {}, error {})", kSet, static_cast<int>(last), probe.last_error());
  return {};
}

// Peak resident memory seen by sampling, beside the kernel's high-water mark.
// QTEL_BENCH_RSS_FILE names a file that gets every sample: seconds since the
// agent started, resident and anonymous resident KiB.
class RssSampler {
 public:
  explicit RssSampler(const Agent& agent)
      : pid_(agent.pid()), t_([this, started = agent.started()] {
          const char* path = std::getenv("QTEL_BENCH_RSS_FILE");
          std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(path && *path ? std::fopen(path, "w") : nullptr,
                                                              [](std::FILE* f) { return f ? std::fclose(f) : 0; });
          while (!stop_) {
            long kib = StatusKiB(pid_, "VmRSS:");
            if (kib > max_) max_ = kib;
            if (out)
              std::fprintf(out.get(), "%.1f %ld %ld\n", Seconds(Clock::now() - started), kib,
                           StatusKiB(pid_, "RssAnon:"));
            std::this_thread::sleep_for(100ms);
          }
        }) {}
  ~RssSampler() {
    stop_ = true;
    t_.join();
  }
  double MaxMiB() const { return static_cast<double>(max_.load()) / 1024.0; }

 private:
  pid_t pid_;
  std::atomic<bool> stop_{false};
  std::atomic<long> max_{0};
  std::thread t_;
};

// Clients that write attackers 0, 1, 2 ... until told to stop, paced at
// `rate` per second from `start` (0: each as soon as the last one is done),
// keeping each one's outcome and intended send time.
class Attack {
 public:
  // `before_write`, when given, learns each attacker just before its write.
  Attack(double rate, int clients, std::function<void(uint32_t)> before_write = {})
      : rate_(rate), before_write_(std::move(before_write)), outcome_(kMaxAttackers), start_(Clock::now()) {
    for (int c = 0; c < clients; ++c) threads_.emplace_back([this] { Run(); });
  }
  ~Attack() { Stop(); }
  void Stop() {
    stop_ = true;
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }
  // Stop once the agent refuses connections (its socket is gone).
  void StopWhenRefused() { until_refused_ = true; }
  Clock::time_point start() const { return start_; }
  Clock::time_point Intended(uint32_t i) const {
    return start_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(i / rate_));
  }
  uint32_t Issued() const { return std::min(next_.load(), kMaxAttackers); }
  long Accepted() const { return accepted_; }
  Outcome OutcomeOf(uint32_t i) const { return outcome_[i]; }

 private:
  void Run() {
    while (!stop_) {
      const uint32_t i = next_.fetch_add(1);
      if (i >= kMaxAttackers) return;
      if (rate_ > 0) std::this_thread::sleep_until(Intended(i));
      if (stop_) return;
      if (before_write_) before_write_(i);
      const Outcome o = Report(Attacker(i));
      outcome_[i] = o;
      if (o == Outcome::Accepted) ++accepted_;
      if (o == Outcome::Refused && until_refused_) stop_ = true;
    }
  }
  double rate_;
  std::function<void(uint32_t)> before_write_;
  std::vector<Outcome> outcome_;
  Clock::time_point start_;
  std::atomic<uint32_t> next_{0};
  std::atomic<long> accepted_{0};
  std::atomic<bool> stop_{false}, until_refused_{false};
  std::vector<std::thread> threads_;
};

// Accepted attackers of `attack` missing from the set.
long MissingFromSet(const Attack& attack) {
  auto members = Members(kSet);
  long missing = 0;
  for (uint32_t i = 0; i < attack.Issued(); ++i)
    if (attack.OutcomeOf(i) == Outcome::Accepted && !members.contains(Attacker(i))) ++missing;
  return missing;
}

std::chrono::seconds RoadSeconds(int64_t fallback) {
  const char* s = std::getenv("QTEL_BENCH_ROAD_SECONDS");
  return std::chrono::seconds(s && *s ? std::atol(s) : fallback);
}

void BM_Sustained(benchmark::State& state) {
  const double rate = static_cast<double>(state.range(0));
  const auto duration = RoadSeconds(state.range(1));
  const auto waf_delay = std::chrono::milliseconds(state.range(2));
  for (auto _ : state) {
    SlowWaf slow;  // outlives the daemon that counts into it
    std::unique_ptr<Agent> agent;
    std::unique_ptr<tarrowind::subsys::morl::testing::FakeDaemon> waf;
    if (auto err = StartAgent(agent, waf, &slow, waf_delay); !err.empty()) return state.SkipWithError(err.c_str());
    RssSampler rss(*agent);
    const double cpu0 = AgentCPUSeconds(agent->pid());
    Attack attack(rate, kClients);
    long max_backlog = 0;
    while (Clock::now() - attack.start() < duration) {
      std::this_thread::sleep_for(1s);
      const long accepted = attack.Accepted();
      const long in_set = SetSize(kSet);
      max_backlog = std::max(max_backlog, accepted - in_set);
    }
    attack.Stop();
    const auto written = Clock::now();
    const long accepted = attack.Accepted();
    long in_set = 0;
    const bool caught_up = qtel::testing::WaitUntil([&] { return (in_set = SetSize(kSet)) >= accepted; }, 120s);
    const auto filled = Clock::now();
    const double cpu = AgentCPUSeconds(agent->pid()) - cpu0;
    const long missing = MissingFromSet(attack);
    const double write_s = Seconds(written - attack.start());
    state.counters["accepted"] = static_cast<double>(accepted);
    state.counters["accepted_per_s"] = static_cast<double>(accepted) / write_s;
    state.counters["in_set_per_s"] = static_cast<double>(in_set) / Seconds(filled - attack.start());
    state.counters["max_backlog"] = static_cast<double>(max_backlog);
    state.counters["catchup_s"] = Seconds(filled - written);
    state.counters["peak_rss_mib"] = static_cast<double>(StatusKiB(agent->pid(), "VmHWM:")) / 1024.0;
    state.counters["sampled_rss_mib"] = rss.MaxMiB();
    state.counters["agent_cpus_busy"] = cpu / Seconds(filled - attack.start());
    state.counters["agent_cpu_ms_per_attacker"] = accepted > 0 ? cpu * 1000.0 / static_cast<double>(accepted) : 0;
    state.counters["missing"] = static_cast<double>(missing);
    if (waf_delay.count() > 0) state.counters["waf_most_at_once"] = slow.most.load();
    if (!caught_up || missing != 0)
      return state.SkipWithError(fmt::format("{} of {} accepted attackers not in {} {:.0f} s after the last write",
                                             missing, accepted, kSet, Seconds(filled - written))
                                     .c_str());
  }
}
BENCHMARK(BM_Sustained)
    ->ArgNames({"rate", "seconds", "waf_ms"})
    ->Args({0, 20, 0})
    ->Args({1000, 30, 0})
    ->Args({5000, 30, 0})
    ->Args({0, 20, 20})
    ->Args({0, 20, 5})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// BM_MemoryAfterFlood/seconds: attackers as fast as the agent takes them for
// `seconds`, each blocked for 30 s; once every one is in the set, the run
// waits until the set is empty again and 30 s more (the agent gives memory
// back once the bus has been quiet for a while). Reports the agent's resident
// memory when idle before, its peak, at the end of the flood, after the
// expiry and two minutes after the flood's end, once the WAF daemon's
// answers about its attackers have lapsed as well.
void BM_MemoryAfterFlood(benchmark::State& state) {
  const auto duration = std::chrono::seconds(state.range(0));
  for (auto _ : state) {
    std::unique_ptr<Agent> agent;
    std::unique_ptr<tarrowind::subsys::morl::testing::FakeDaemon> waf;
    if (auto err = StartAgent(agent, waf, nullptr, {}, "30s"); !err.empty()) return state.SkipWithError(err.c_str());
    // Start-up work settles (the first sync, the idle trim) before the figure.
    std::this_thread::sleep_for(20s);
    const long idle_kib = StatusKiB(agent->pid(), "VmRSS:");
    Attack attack(0, kClients);
    std::this_thread::sleep_for(duration);
    attack.Stop();
    const auto flood_end = Clock::now();
    const long accepted = attack.Accepted();
    // The first blocks expire while the flood goes on, so membership is not
    // checked here (BM_Sustained checks it).
    const long end_kib = StatusKiB(agent->pid(), "VmRSS:");
    long in_set = -1;
    if (!qtel::testing::WaitUntil([&] { return (in_set = SetSize(kSet)) == 0; }, 300s))
      return state.SkipWithError(fmt::format("{} entries still in {} after 300 s", in_set, kSet).c_str());
    std::this_thread::sleep_for(30s);
    const long expiry_kib = StatusKiB(agent->pid(), "VmRSS:");
    std::this_thread::sleep_until(flood_end + 120s);
    state.counters["accepted"] = static_cast<double>(accepted);
    state.counters["idle_rss_mib"] = static_cast<double>(idle_kib) / 1024.0;
    state.counters["peak_rss_mib"] = static_cast<double>(StatusKiB(agent->pid(), "VmHWM:")) / 1024.0;
    state.counters["flood_end_rss_mib"] = static_cast<double>(end_kib) / 1024.0;
    state.counters["after_expiry_rss_mib"] = static_cast<double>(expiry_kib) / 1024.0;
    state.counters["settled_rss_mib"] = static_cast<double>(StatusKiB(agent->pid(), "VmRSS:")) / 1024.0;
  }
}
BENCHMARK(BM_MemoryAfterFlood)->ArgName("seconds")->Arg(60)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_Latency(benchmark::State& state) {
  const double rate = static_cast<double>(state.range(0));
  const auto duration = RoadSeconds(state.range(1));
  for (auto _ : state) {
    std::unique_ptr<Agent> agent;
    std::unique_ptr<tarrowind::subsys::morl::testing::FakeDaemon> waf;
    if (auto err = StartAgent(agent, waf); !err.empty()) return state.SkipWithError(err.c_str());
    RssSampler rss(*agent);
    std::mutex mu;
    std::unordered_map<uint32_t, Clock::time_point> pending;  // accepted, not yet seen in the set
    std::unordered_map<uint32_t, double> late;  // ms from the intended send time to the write
    std::vector<double> ms;
    std::vector<std::pair<uint32_t, double>> each;  // attacker, latency
    // Membership is asked in a tight loop for what is pending, so an arrival
    // is seen within one round of tests.
    std::atomic<bool> probing{true};
    std::thread prober([&] {
      SetProbe probe;
      std::vector<std::pair<uint32_t, Clock::time_point>> round;
      while (probing) {
        {
          std::lock_guard lk(mu);
          round.assign(pending.begin(), pending.end());
        }
        for (auto& [i, intended] : round) {
          if (probe.Test(kSet, Attacker(i)) != SetProbe::Answer::Member) continue;
          const double d = std::chrono::duration<double, std::milli>(Clock::now() - intended).count();
          std::lock_guard lk(mu);
          pending.erase(i);
          ms.push_back(d);
          each.emplace_back(i, d);
        }
        if (round.empty()) std::this_thread::sleep_for(100us);
      }
    });
    std::unique_ptr<Attack> attack;
    std::atomic<bool> ready{false};
    attack = std::make_unique<Attack>(rate, 16, [&](uint32_t i) {
      while (!ready) std::this_thread::yield();
      const auto intended = attack->Intended(i);
      std::lock_guard lk(mu);
      pending.emplace(i, intended);
      late.emplace(i, std::chrono::duration<double, std::milli>(Clock::now() - intended).count());
    });
    ready = true;
    std::this_thread::sleep_for(duration);
    attack->Stop();
    // Those the agent did not take will never arrive.
    {
      std::lock_guard lk(mu);
      for (uint32_t i = 0; i < attack->Issued(); ++i)
        if (attack->OutcomeOf(i) != Outcome::Accepted) pending.erase(i);
    }
    (void)qtel::testing::WaitUntil(
        [&] {
          std::lock_guard lk(mu);
          return pending.empty();
        },
        60s);
    probing = false;
    prober.join();
    if (const char* f = std::getenv("QTEL_BENCH_LATENCY_FILE"); f && *f) {
      if (std::FILE* out = std::fopen(f, "w")) {
        const auto wall = std::chrono::system_clock::now() - (Clock::now() - attack->start());
        for (auto& [i, d] : each) {
          const auto sent = wall + (attack->Intended(i) - attack->start());
          std::fprintf(out, "%s %.3f %.3f %.3f\n", Attacker(i).c_str(),
                       std::chrono::duration<double, std::milli>(sent.time_since_epoch()).count(), d, late[i]);
        }
        std::fclose(out);
      }
    }
    std::vector<double> lateness;
    for (auto& [i, d] : late) lateness.push_back(d);
    state.counters["accepted"] = static_cast<double>(attack->Accepted());
    state.counters["p50_ms"] = Percentile(ms, 0.50);
    state.counters["p99_ms"] = Percentile(ms, 0.99);
    state.counters["max_ms"] = Percentile(ms, 1.0);
    // How late the clients themselves began to write: a busy machine
    // delays the load generator too, and that part is not the agent's.
    state.counters["p99_client_late_ms"] = Percentile(lateness, 0.99);
    state.counters["peak_rss_mib"] = static_cast<double>(StatusKiB(agent->pid(), "VmHWM:")) / 1024.0;
    if (!pending.empty())
      return state.SkipWithError(fmt::format("{} accepted attackers never arrived in {}", pending.size(), kSet).c_str());
  }
}
BENCHMARK(BM_Latency)->ArgNames({"rate", "seconds"})->Args({1000, 30})->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_SigtermUnderLoad(benchmark::State& state) {
  const auto load = std::chrono::seconds(state.range(0));
  for (auto _ : state) {
    std::unique_ptr<Agent> agent;
    std::unique_ptr<tarrowind::subsys::morl::testing::FakeDaemon> waf;
    if (auto err = StartAgent(agent, waf); !err.empty()) return state.SkipWithError(err.c_str());
    Attack attack(0, kClients);
    std::this_thread::sleep_for(load);
    attack.StopWhenRefused();
    const auto term = Clock::now();
    ::kill(agent->pid(), SIGTERM);
    const bool ended = agent->WaitExit(120s);
    const auto exited = Clock::now();
    attack.Stop();
    if (!ended) return state.SkipWithError("the agent did not end within 120 s of SIGTERM");
    long unread = 0;
    for (uint32_t i = 0; i < attack.Issued(); ++i) unread += attack.OutcomeOf(i) == Outcome::Unread;
    const long missing = MissingFromSet(attack);
    state.counters["accepted"] = static_cast<double>(attack.Accepted());
    state.counters["unread"] = static_cast<double>(unread);
    state.counters["sigterm_s"] = Seconds(exited - term);
    state.counters["lost"] = static_cast<double>(missing);
    if (missing != 0)
      return state.SkipWithError(fmt::format("{} of {} accepted attackers lost at SIGTERM (ended after {:.2f} s)",
                                             missing, attack.Accepted(), Seconds(exited - term))
                                     .c_str());
  }
}
BENCHMARK(BM_SigtermUnderLoad)->ArgName("seconds")->Arg(10)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_PlainIpsetAddLoop(benchmark::State& state) {
  const int loops = static_cast<int>(state.range(0));
  cpu_set_t cpus;
  if (!ParseCpus(AgentCpus(), cpus)) return state.SkipWithError("QTEL_BENCH_AGENT_CPUS");
  for (auto _ : state) {
    (void)qtel::testing::RunCommand({"ipset", "destroy", "plain.graylist"});
    if (qtel::testing::RunCommand({"ipset", "create", "plain.graylist", "hash:net", "family", "inet", "maxelem",
                                   "2000000", "timeout", "0"})
            .status != 0)
      return state.SkipWithError("ipset create failed");
    std::atomic<uint32_t> next{0};
    std::atomic<long> added{0};
    std::atomic<bool> failed{false};
    const auto start = Clock::now();
    std::vector<std::thread> ts;
    for (int l = 0; l < loops; ++l)
      ts.emplace_back([&] {
        // The program runs on the agent's CPUs: it inherits them from here.
        if (pthread_setaffinity_np(pthread_self(), sizeof cpus, &cpus) != 0) failed = true;
        while (!failed && Clock::now() - start < 10s) {
          const std::string member = Attacker(next++) + "/32";
          const char* argv[] = {"ipset", "add", "plain.graylist", member.c_str(), "timeout", "300", "-exist", nullptr};
          pid_t pid = 0;
          int status = 0;
          if (posix_spawnp(&pid, "ipset", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0 ||
              ::waitpid(pid, &status, 0) != pid || status != 0) {
            failed = true;
            return;
          }
          ++added;
        }
      });
    for (auto& t : ts) t.join();
    const double secs = Seconds(Clock::now() - start);
    const long members = SetSize("plain.graylist");
    (void)qtel::testing::RunCommand({"ipset", "destroy", "plain.graylist"});
    if (failed) return state.SkipWithError("an ipset add failed");
    if (members != added) return state.SkipWithError(fmt::format("set holds {} of {}", members, added.load()).c_str());
    state.counters["adds_per_s"] = static_cast<double>(added) / secs;
  }
}
BENCHMARK(BM_PlainIpsetAddLoop)->ArgName("loops")->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return qtel::bench::RunInSandbox(argc, argv); }
