// The whole agent as a host runs it: the real tarrowind with every plugin
// (the example configuration, the broker on, a stand-in for the WAF daemon)
// in the test sandbox's private network and mount namespaces. Needs root.
//
// - BM_StartupAndIdle: start-up until "Message Bus started", whole (the
//   wait for the merged configuration, whose first check comes after one
//   second, included); then, once the start-up's own work is over (the
//   strategy checker's first detection and the rebuild it causes), the CPU
//   per minute that the agent, its broker and every program it started use
//   idle over `idle_s` (three periodic rules checks with the defaults; the
//   agent alone and the broker alone beside it), and at its end the agent's
//   resident memory and threads.
// - BM_AlertToKernelSet: an alert written to the generic sensor socket as
//   gustmoor writes it (a connection of its own, ALERT and INCIDENT in one
//   write) until the address is a member of the kernel set, one alert at a
//   time, 1,000 distinct addresses; membership is asked over netlink every
//   100 us.
// - BM_AuditRecordToIncident: in-process, the real audit-log sensor on a real
//   plugin manager: a ModSecurity 2 serial record (of the real samples, with
//   a distinct client address each) appended to the followed log until its
//   incident is on the bus. The sensor sends what it gathered once per tick,
//   so the bound is the tick plus the work.
#include <arpa/inet.h>
#include <fcntl.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter/ipset/ip_set.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/testing/sandbox.h"
#include "bench/agent_harness.h"
#include "bench/netns.h"
#include "bench/process_db.h"
#include "base/testing/testutil.h"
#include "tarrowind/common/config/config.h"
#include "tarrowind/common/db/db.h"
#include "tarrowind/common/db/schema.h"
#include "tarrowind/logger/logger.h"
#include "tarrowind/plugins/manager.h"
#include "tarrowind/plugins/sensor/generic/testing.h"
#include "tarrowind/plugins/sensor/modsec/modsec.h"
#include "tarrowind/plugins/sensor/modsec/parsers/native/serial/serial.h"
#include "tarrowind/subsys/morl/fakedaemon.h"
#include "tarrowind/subsys/morl/morl.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace morl = tarrowind::subsys::morl;
using namespace qtel::bench::agent;


double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

void Latencies(benchmark::State& state, const std::vector<double>& ms) {
  state.counters["p50_ms"] = Percentile(ms, 0.50);
  state.counters["p99_ms"] = Percentile(ms, 0.99);
  state.counters["max_ms"] = Percentile(ms, 1.0);
  state.counters["n"] = static_cast<double>(ms.size());
}

// --- /proc ------------------------------------------------------------------------

// The fields of /proc/PID/stat from the third (state) on; empty when gone.
std::vector<std::string> StatFields(pid_t pid) {
  std::string stat = qtel::testing::ReadFile(fmt::format("/proc/{}/stat", pid));
  auto close = stat.rfind(')');
  std::vector<std::string> f;
  if (close == std::string::npos) return f;
  std::string cur;
  for (char c : stat.substr(close + 2)) {
    if (c == ' ') {
      f.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  return f;
}

// User plus system CPU seconds of the process (all its threads).
double CPUSeconds(pid_t pid) {
  auto f = StatFields(pid);
  // Fields 14 and 15 of the line; the list starts at field 3.
  if (f.size() < 13) return -1;
  return static_cast<double>(std::stoll(f[11]) + std::stoll(f[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// CPU seconds of the process and of everything it started: its live
// descendants (the broker) and the children it has reaped (iptables-save,
// conntrack and the like), whose time the kernel adds to the parent's.
double TreeCPUSeconds(pid_t root) {
  std::map<pid_t, std::vector<pid_t>> children;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const auto name = e.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    auto f = StatFields(std::stoi(name));
    if (f.size() > 1) children[std::stoi(f[1])].push_back(std::stoi(name));
  }
  double total = 0;
  std::vector<pid_t> todo = {root};
  while (!todo.empty()) {
    pid_t pid = todo.back();
    todo.pop_back();
    auto f = StatFields(pid);
    // utime, stime, cutime, cstime: fields 14 to 17.
    if (f.size() >= 15)
      for (int i = 11; i <= 14; ++i) total += static_cast<double>(std::stoll(f[i]));
    for (pid_t c : children[pid]) todo.push_back(c);
  }
  return total / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The resident memory of every mapped file (and of the anonymous memory) by
// access rights, in KiB, largest first: Rss, then the private part of it.
void WriteRssByMapping(pid_t pid, const char* path) {
  std::ifstream in(fmt::format("/proc/{}/smaps", pid));
  std::map<std::string, std::pair<long, long>> by_name;
  std::string line, name;
  while (std::getline(in, line)) {
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < line.find(' ')) {
      // "start-end perms offset dev inode [name]"
      std::istringstream f(line);
      std::string range, perms, offset, dev, inode;
      f >> range >> perms >> offset >> dev >> inode;
      name.clear();
      std::getline(f >> std::ws, name);
      if (name.empty()) name = "[anon]";
      name += " " + perms;
      continue;
    }
    long kib = 0;
    if (std::sscanf(line.c_str(), "Rss: %ld kB", &kib) == 1) by_name[name].first += kib;
    long clean = 0, dirty = 0;
    if (std::sscanf(line.c_str(), "Private_Clean: %ld kB", &clean) == 1) by_name[name].second += clean;
    if (std::sscanf(line.c_str(), "Private_Dirty: %ld kB", &dirty) == 1) by_name[name].second += dirty;
  }
  std::vector<std::pair<std::string, std::pair<long, long>>> rows(by_name.begin(), by_name.end());
  std::sort(rows.begin(), rows.end(), [](auto& a, auto& b) { return a.second.first > b.second.first; });
  std::ofstream out(path);
  long total = 0;
  for (auto& [n, v] : rows) {
    out << fmt::format("{:8} {:8}  {}\n", v.first, v.second, n);
    total += v.first;
  }
  out << fmt::format("{:8} total KiB (Rss, private)\n", total);
  // And the whole of it, for a look at single mappings and threads.
  std::ofstream(std::string(path) + ".smaps") << qtel::testing::ReadFile(fmt::format("/proc/{}/smaps", pid));
  std::error_code ec;
  std::ofstream threads(std::string(path) + ".threads");
  for (const auto& t : fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec))
    threads << qtel::testing::ReadFile((t.path() / "comm").string());
}

namespace generic_testing = tarrowind::plugins::sensor::generic::testing;

void BM_StartupAndIdle(benchmark::State& state) {
  const auto idle = std::chrono::seconds(state.range(0));
  for (auto _ : state) {
    PrepareHost();
    auto waf = WafDaemon();
    Agent agent;
    auto found = agent.WaitFor("Message Bus started");
    if (!found) return state.SkipWithError(("the agent did not start; see " + std::string(kLog)).c_str());
    // Whole: the wait for the configuration file is start-up too.
    state.counters["startup_s"] = std::chrono::duration<double>(*found - agent.started()).count();
    // The strategy checker confirms the strategy one period and one delay
    // after start, and the rules are rebuilt for it: start-up work, not idle.
    if (!agent.WaitFor("StrategyChange(", 120s))
      return state.SkipWithError(("no strategy change was processed; see " + std::string(kLog)).c_str());
    std::this_thread::sleep_for(2s);
    auto broker_pid = [] {
      auto pid = qtel::testing::ReadFile("/var/quorvantel/nats/.broker.pid");
      return pid.empty() ? 0 : std::stoi(pid);
    };
    const pid_t broker = broker_pid();
    const double cpu0 = CPUSeconds(agent.pid()), tree0 = TreeCPUSeconds(agent.pid());
    const double broker0 = broker > 0 ? CPUSeconds(broker) : 0;
    std::this_thread::sleep_for(idle);
    const double minutes = std::chrono::duration<double>(idle).count() / 60.0;
    // The agent with its broker and every program it started meanwhile.
    state.counters["idle_cpu_s_per_min"] = (TreeCPUSeconds(agent.pid()) - tree0) / minutes;
    state.counters["idle_cpu_agent_only_s_per_min"] = (CPUSeconds(agent.pid()) - cpu0) / minutes;
    if (broker > 0 && broker_pid() == broker)
      state.counters["idle_cpu_broker_s_per_min"] = (CPUSeconds(broker) - broker0) / minutes;
    state.counters["rss_mib"] = static_cast<double>(StatusKiB(agent.pid(), "VmRSS:")) / 1024.0;
    state.counters["rss_anon_mib"] = static_cast<double>(StatusKiB(agent.pid(), "RssAnon:")) / 1024.0;
    state.counters["threads"] = static_cast<double>(StatusKiB(agent.pid(), "Threads:"));
    if (broker > 0) state.counters["broker_rss_mib"] = static_cast<double>(StatusKiB(broker, "VmRSS:")) / 1024.0;
    // QTEL_BENCH_SMAPS names a file for the resident memory per mapping.
    if (const char* out = std::getenv("QTEL_BENCH_SMAPS")) WriteRssByMapping(agent.pid(), out);
    if (std::getenv("QTEL_BENCH_KEEP_AGENT")) {
      // For a look with pmap and /proc/PID/smaps from inside the namespace.
      std::fprintf(stderr, "agent PID %d; press enter to stop it\n", agent.pid());
      (void)std::getchar();
    }
  }
}
BENCHMARK(BM_StartupAndIdle)->ArgName("idle_s")->Arg(180)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_AlertToKernelSet(benchmark::State& state) {
  const int alerts = static_cast<int>(state.range(0));
  for (auto _ : state) {
    PrepareHost();
    auto waf = WafDaemon();
    Agent agent;
    if (!agent.WaitFor("Message Bus started")) return state.SkipWithError("the agent did not start");
    SetProbe probe;
    const std::string set = "qtel.ipv4.graylist";
    SetProbe::Answer last{};
    if (!qtel::testing::WaitUntil([&] { return (last = probe.Test(set, "10.255.255.255")) == SetProbe::Answer::NotMember; },
                                  60s))
      return state.SkipWithError(fmt::format("no {} set (answer {}, error {}); sets: {}", set, static_cast<int>(last),
                                             probe.last_error(), qtel::testing::RunCommand({"ipset", "list", "-n"}).output)
                                     .c_str());
    // QTEL_BENCH_TRACE names a file for each alert's address with the wall
    // clock (ms) of its write and of its arrival in the set, to set beside
    // the agent's log lines (kept in /tmp/qtel-agent-bench-console.log).
    const char* trace_path = std::getenv("QTEL_BENCH_TRACE");
    std::ofstream trace;
    if (trace_path) trace.open(trace_path);
    auto wall_ms = [] {
      return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
    };
    std::vector<double> ms;
    for (int i = 0; i < alerts; ++i) {
      const std::string addr = fmt::format("10.77.{}.{}", (i >> 8) & 255, i & 255);
      const std::string report = DosReport(addr);
      const auto t0 = Clock::now();
      const double wall0 = wall_ms();
      int fd = generic_testing::Dial(kGenericSocket);
      if (fd < 0) return state.SkipWithError("cannot connect to the generic socket");
      generic_testing::WriteAll(fd, report);
      ::close(fd);
      bool in = false;
      while (Clock::now() - t0 < 10s) {
        auto a = probe.Test(set, addr);
        if (a == SetProbe::Answer::Member) {
          in = true;
          break;
        }
        if (a == SetProbe::Answer::Error) return state.SkipWithError("netlink test failed");
        std::this_thread::sleep_for(100us);
      }
      if (!in) return state.SkipWithError((addr + " did not arrive in " + set + " within 10 s").c_str());
      ms.push_back(Ms(Clock::now() - t0));
      if (trace) trace << fmt::format("{} {:.3f} {:.3f}\n", addr, wall0, wall_ms());
    }
    Latencies(state, ms);
  }
}
BENCHMARK(BM_AlertToKernelSet)->ArgName("alerts")->Arg(1000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// --- audit record to incident --------------------------------------------------------

namespace modsec = tarrowind::plugins::sensor::modsec;
namespace serial = tarrowind::plugins::sensor::modsec::parsers::serial;

// The ModSecurity 2 serial records of the samples that hit one of the
// product's rules.
std::vector<std::string> OwnRuleRecords() {
  std::vector<std::string> out;
  std::ifstream in(qtel::testing::SamplesDir() + "/waf/modsec2-serial/modsec_audit.log", std::ios::binary);
  std::string line, cur;
  while (std::getline(in, line)) {
    auto id = serial::GetSectionID(line);
    if (id.Ok && id.Letter == 'A') cur.clear();
    cur += line + "\n";
    if (id.Ok && id.Letter == 'Z' && cur.find("id \"33301\"") != std::string::npos) out.push_back(cur);
  }
  return out;
}

// The record with `addr` as its client address (the fourth word of the line
// after the A section's header: "[date zone] id client-address ...").
std::string WithClient(const std::string& record, const std::string& addr) {
  auto line = record.find('\n') + 1;
  auto end = record.find('\n', line);
  std::string a = record.substr(line, end - line);
  size_t p = 0;
  for (int word = 0; word < 3; ++word) p = a.find(' ', p) + 1;
  auto q = a.find(' ', p);
  return record.substr(0, line) + a.substr(0, p) + addr + a.substr(q) + record.substr(end);
}

class IncidentSink : public tarrowind::plugins::Plugin {
 public:
  std::string Name() const override { return "IncidentSink"; }
  base::Status Start(std::shared_ptr<tarrowind::plugins::Writer>) override { return {}; }
  void Stop() override {}
  void Wait() override {}
  std::vector<tarrowind::plugins::MessageSubscriber> Subscribers() override {
    return {{tarrowind::messages::MessageType::SensorIncident, [this](tarrowind::messages::Envelope env) {
               const auto now = Clock::now();
               const auto* list = env.Content.As<std::vector<tarrowind::messages::Incident>>();
               if (!list) return;
               std::lock_guard lk(mu);
               for (const auto& inc : *list) arrived.emplace(inc.AttackersIP, now);
               cv.notify_all();
             }}};
  }
  std::mutex mu;
  std::condition_variable cv;
  std::unordered_map<std::string, Clock::time_point> arrived;
};

void BM_AuditRecordToIncident(benchmark::State& state) {
  const auto tick = std::chrono::milliseconds(state.range(0));
  const int records = static_cast<int>(state.range(1));
  const auto samples = OwnRuleRecords();
  if (samples.empty()) return state.SkipWithError("no sample records (QTEL_SAMPLES_DIR)");
  qtel::testing::TempDir dir;
  if (!qtel::bench::ProcessDatabaseReady()) return state.SkipWithError("database");
  // The manager's line for every envelope goes to a file, not the terminal.
  tarrowind::logger::Settings ls;
  ls.log_file_paths = {dir / "console.log"};
  (void)tarrowind::logger::Configure(ls);
  const std::string log = dir / "modsec_audit.log";
  qtel::testing::WriteFile(log, "");
  fs::create_directories(dir / "rules");
  qtel::testing::WriteFile(dir / "rules/disabled-rules", "");
  auto rules = tarrowind::common::cache::sharedrules::New(dir / "rules/disabled-rules",
                                                          {"cphulk", "lfd", "modsec", "ossec"}, 1s, nullptr);
  modsec::AuditLogPlaces places{[&](const base::Context&) -> base::Result<std::string> { return log; },
                                [&](const base::Context&) -> base::Result<std::string> { return dir.path(); }};
  auto sensor = modsec::New(places, rules.api, tick, tarrowind::common::db::Instance().RO());
  auto sink = std::make_shared<IncidentSink>();
  tarrowind::common::config::ManagerConfig cfg;
  cfg.MessageLifetimeTimeout = 6min;
  cfg.MessageGraceTimeout = 30s;
  cfg.PluginShutdownTimeout = 20s;
  cfg.MaxConcurrentMessages = 40;
  tarrowind::plugins::Manager manager({sensor, sink}, cfg);
  if (!manager.Start()) return state.SkipWithError("manager");
  // Let the follower open the log before the first record.
  std::this_thread::sleep_for(tick + 200ms);

  std::mt19937 rnd(42);
  std::uniform_int_distribution<int> gap_us(0, static_cast<int>(std::chrono::microseconds(tick).count() / 5));
  std::vector<double> ms;
  for (auto _ : state) {
    int fd = open(log.c_str(), O_WRONLY | O_APPEND);
    std::vector<std::pair<std::string, Clock::time_point>> sent;
    for (int i = 0; i < records; ++i) {
      const std::string addr = fmt::format("10.88.{}.{}", (i >> 8) & 255, i & 255);
      const std::string rec = WithClient(samples[static_cast<size_t>(i) % samples.size()], addr);
      std::this_thread::sleep_for(std::chrono::microseconds(gap_us(rnd)));
      sent.emplace_back(addr, Clock::now());
      if (write(fd, rec.data(), rec.size()) != static_cast<ssize_t>(rec.size())) return state.SkipWithError("write");
    }
    ::close(fd);
    std::unique_lock lk(sink->mu);
    if (!sink->cv.wait_for(lk, tick + 30s, [&] { return sink->arrived.size() >= sent.size(); }))
      return state.SkipWithError(fmt::format("{} of {} incidents arrived", sink->arrived.size(), sent.size()).c_str());
    for (auto& [addr, t0] : sent) ms.push_back(Ms(sink->arrived[addr] - t0));
  }
  manager.Stop();
  Latencies(state, ms);
  state.counters["tick_ms"] = static_cast<double>(tick.count());
  state.counters["p99_over_tick_ms"] = Percentile(ms, 0.99) - static_cast<double>(tick.count());
}
BENCHMARK(BM_AuditRecordToIncident)
    ->ArgNames({"tick_ms", "records"})
    ->Args({100, 1000})
    ->Args({1000, 300})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return qtel::bench::RunInSandbox(argc, argv); }
