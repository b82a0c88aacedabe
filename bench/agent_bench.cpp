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
#include <sched.h>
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
#include <ctime>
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
#include "tarrowind/common/filetail/filetail.h"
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
namespace filetail = tarrowind::common::filetail;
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

// The one CPU for a child process and everything it starts: the last of
// QTEL_BENCH_AGENT_CPUS when set (so that the benchmark itself can run on
// others), else the last CPU this process may use.
int LastCPU() {
  cpu_set_t set;
  int last = -1;
  const char* chosen = std::getenv("QTEL_BENCH_AGENT_CPUS");
  if (chosen && *chosen && ParseCpus(chosen, set)) {
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &set)) last = c;
    return last;
  }
  if (sched_getaffinity(0, sizeof set, &set) == 0)
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &set)) last = c;
  return last;
}

// Starts `argv` with its standard streams on /dev/null, on `cpus` ("6,7")
// when given.
pid_t StartQuiet(std::vector<std::string> argv, const std::string& cpus) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  cpu_set_t set;
  const bool pin = !cpus.empty() && ParseCpus(cpus, set);
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open("/dev/null", O_RDWR);
    dup2(fd, 0);
    dup2(fd, 1);
    dup2(fd, 2);
    if (pin) (void)sched_setaffinity(0, sizeof set, &set);
    execv(args[0], args.data());
    _exit(127);
  }
  return pid;
}

// fail2ban in the foreground with a configuration directory of its own.
class Fail2ban {
 public:
  // On `cpus` ("0,1"), or on the last CPU of the benchmark when empty.
  explicit Fail2ban(const std::string& logpath, std::string cpus = {}) {
    const fs::path conf = dir_ / "conf";
    fs::create_directories(conf / "action.d");
    fs::create_directories(conf / "filter.d");
    fs::create_directories(conf / "jail.d");
    log_ = dir_ / "fail2ban.log";
    qtel::testing::WriteFile((conf / "fail2ban.conf").string(),
                             fmt::format("[Definition]\nloglevel = INFO\nlogtarget = {0}\nsocket = {1}/f2b.sock\n"
                                         "pidfile = {1}/f2b.pid\ndbfile = {1}/f2b.sqlite3\n",
                                         log_, dir_.path()));
    // The date is taken off the line before the expression is tried.
    qtel::testing::WriteFile((conf / "filter.d/qtel-audit.conf").string(),
                             "[Definition]\n"
                             "failregex = ^\\s*\\S+ <HOST> \\d+ \\S+ \\d+$\n"
                             "datepattern = ^\\[%%d/%%b/%%Y:%%H:%%M:%%S\\.%%f %%z\\]\n");
    qtel::testing::WriteFile((conf / "action.d/dummy.conf").string(),
                             qtel::testing::ReadFile("/etc/fail2ban/action.d/dummy.conf"));
    qtel::testing::WriteFile((conf / "jail.conf").string(),
                             fmt::format("[qtel-audit]\nenabled = true\nfilter = qtel-audit\nlogpath = {}\n"
                                         "backend = polling\nlogencoding = latin-1\nmaxretry = 1\nfindtime = 600\n"
                                         "bantime = 3600\naction = dummy[target=\"{}/dummy\"]\n",
                                         logpath, dir_.path()));
    std::string bin = "/usr/bin/fail2ban-server", c = conf.string();
    if (access(bin.c_str(), X_OK) != 0) return;
    pid_ = StartQuiet({bin, "-f", "-x", "-c", c}, cpus.empty() ? std::to_string(LastCPU()) : cpus);
  }
  ~Fail2ban() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    if (!qtel::testing::WaitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, 30s)) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool Started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  const std::string& log() const { return log_; }

 private:
  qtel::testing::TempDir dir_;
  std::string log_;
  pid_t pid_ = -1;
};

namespace generic_testing = tarrowind::plugins::sensor::generic::testing;

// Wake-ups (context switches, voluntary or not) and run time of every
// thread of a process, by thread id, with the thread's name.
struct ThreadTimes {
  std::string name;
  int64_t switches = 0;
  int64_t run_ns = 0;
};
std::map<pid_t, ThreadTimes> Threads(pid_t pid) {
  std::map<pid_t, ThreadTimes> out;
  std::error_code ec;
  for (const auto& t : fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    ThreadTimes tt;
    tt.name = qtel::testing::ReadFile((t.path() / "comm").string());
    while (!tt.name.empty() && tt.name.back() == '\n') tt.name.pop_back();
    std::istringstream status(qtel::testing::ReadFile((t.path() / "status").string()));
    std::string line;
    while (std::getline(status, line))
      if (line.find("voluntary_ctxt_switches:") != std::string::npos)
        tt.switches += std::atoll(line.c_str() + line.find(':') + 1);
    tt.run_ns = std::atoll(qtel::testing::ReadFile((t.path() / "schedstat").string()).c_str());
    out[std::stoi(t.path().filename().string())] = tt;
  }
  return out;
}

struct PerMin {
  double wakeups = 0;
  // Run time in ms, of the threads alive at the second look: to the
  // nanosecond, where the process's CPU time counts in clock ticks.
  double run_ms = 0;
};

// The wake-ups and run time per minute of a process between two looks; each
// thread's wake-ups and run time (ms per minute), by name, go to stderr
// under `who`.
PerMin WakeupsPerMin(const char* who, const std::map<pid_t, ThreadTimes>& before,
                     const std::map<pid_t, ThreadTimes>& after, double minutes) {
  std::map<std::string, std::pair<int64_t, int64_t>> by_name;
  int64_t total = 0, total_ns = 0;
  for (const auto& [tid, a] : after) {
    auto b = before.find(tid);
    const int64_t sw = a.switches - (b == before.end() ? 0 : b->second.switches);
    const int64_t ns = a.run_ns - (b == before.end() ? 0 : b->second.run_ns);
    by_name[a.name].first += sw;
    by_name[a.name].second += ns;
    total += sw;
    total_ns += ns;
  }
  std::vector<std::pair<std::string, std::pair<int64_t, int64_t>>> rows(by_name.begin(), by_name.end());
  std::sort(rows.begin(), rows.end(), [](auto& x, auto& y) { return x.second.first > y.second.first; });
  for (const auto& [name, v] : rows)
    if (v.first > 0)
      std::fprintf(stderr, "%-8s %-16s %8.1f wake-ups/min %8.2f ms/min\n", who, name.c_str(),
                   static_cast<double>(v.first) / minutes, static_cast<double>(v.second) / 1e6 / minutes);
  return {static_cast<double>(total) / minutes, static_cast<double>(total_ns) / 1e6 / minutes};
}

// Idle beside fail2ban: the agent (on QTEL_BENCH_AGENT_CPUS when set) and
// fail2ban (on the same CPUs; one jail, backend polling, on a log nobody
// writes) start together and are measured over the same window. Each
// thread's wake-ups go to stderr.
void BM_StartupAndIdle(benchmark::State& state) {
  // QTEL_BENCH_IDLE_SECONDS shortens the window for a quick look.
  const char* idle_env = std::getenv("QTEL_BENCH_IDLE_SECONDS");
  const auto idle = std::chrono::seconds(idle_env ? std::atoi(idle_env) : state.range(0));
  const char* cpus_env = std::getenv("QTEL_BENCH_AGENT_CPUS");
  const std::string cpus = cpus_env ? cpus_env : "";
  for (auto _ : state) {
    PrepareHost();
    auto waf = WafDaemon();
    Agent agent({.cpus = cpus});
    qtel::testing::TempDir f2b_dir;
    const std::string f2b_log = f2b_dir / "idle.log";
    qtel::testing::WriteFile(f2b_log, "");
    Fail2ban f2b(f2b_log, cpus.empty() ? std::to_string(LastCPU()) : cpus);
    auto found = agent.WaitFor("Message Bus started");
    if (!found) return state.SkipWithError(("the agent did not start; see " + KeptLogPath()).c_str());
    // Whole: the wait for the configuration file is start-up too.
    state.counters["startup_s"] = std::chrono::duration<double>(*found - agent.started()).count();
    // The strategy checker confirms the strategy one period and one delay
    // after start, and the rules are rebuilt for it: start-up work, not idle.
    if (!agent.WaitFor("StrategyChange(", 120s))
      return state.SkipWithError(("no strategy change was processed; see " + KeptLogPath()).c_str());
    if (f2b.Started() &&
        !qtel::testing::WaitUntil(
            [&] { return qtel::testing::ReadFile(f2b.log()).find("Jail 'qtel-audit' started") != std::string::npos; },
            60s))
      return state.SkipWithError(("fail2ban did not start; see " + f2b.log()).c_str());
    std::this_thread::sleep_for(2s);
    auto broker_pid = [] {
      auto pid = qtel::testing::ReadFile("/var/quorvantel/nats/.broker.pid");
      return pid.empty() ? 0 : std::stoi(pid);
    };
    const pid_t broker = broker_pid();
    const double cpu0 = CPUSeconds(agent.pid()), tree0 = TreeCPUSeconds(agent.pid());
    const double broker0 = broker > 0 ? CPUSeconds(broker) : 0;
    const double f2b0 = f2b.Started() ? TreeCPUSeconds(f2b.pid()) : 0;
    const auto agent_threads0 = Threads(agent.pid());
    const auto broker_threads0 = broker > 0 ? Threads(broker) : std::map<pid_t, ThreadTimes>{};
    const auto f2b_threads0 = f2b.Started() ? Threads(f2b.pid()) : std::map<pid_t, ThreadTimes>{};
    std::this_thread::sleep_for(idle);
    const double minutes = std::chrono::duration<double>(idle).count() / 60.0;
    // The agent with its broker and every program it started meanwhile.
    state.counters["idle_cpu_s_per_min"] = (TreeCPUSeconds(agent.pid()) - tree0) / minutes;
    state.counters["idle_cpu_agent_only_s_per_min"] = (CPUSeconds(agent.pid()) - cpu0) / minutes;
    const auto put = [&](const std::string& who, PerMin m) {
      state.counters[who + "_wakeups_per_min"] = m.wakeups;
      state.counters[who + "_run_ms_per_min"] = m.run_ms;
    };
    put("agent", WakeupsPerMin("agent", agent_threads0, Threads(agent.pid()), minutes));
    if (broker > 0 && broker_pid() == broker) {
      state.counters["idle_cpu_broker_s_per_min"] = (CPUSeconds(broker) - broker0) / minutes;
      put("broker", WakeupsPerMin("broker", broker_threads0, Threads(broker), minutes));
    }
    if (f2b.Started()) {
      state.counters["f2b_idle_cpu_s_per_min"] = (TreeCPUSeconds(f2b.pid()) - f2b0) / minutes;
      put("f2b", WakeupsPerMin("fail2ban", f2b_threads0, Threads(f2b.pid()), minutes));
    }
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
    // the agent's log lines (kept in KeptLogPath()).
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

// --- the audit-log road, beside fail2ban -----------------------------------------------
//
// BM_AuditRoadBesideFail2ban: the real agent on one CPU follows an audit log
// (no control panel, the log named by the environment); the own-rule
// ModSecurity 2 serial records of the samples, their client address
// rewritten to one of `attackers` addresses and their time to now, are
// appended at once, `records` of them, with MOD_SEC_BLOCK_BY_SEVERITY
// raising an alert for every incident (max_incidents 1). Done when the
// gray-list plugin has taken up every alert (its log line) and every
// attacker is in the kernel gray set; the CPU of the agent's whole process
// tree is read once it has settled after that. The sensor's batch interval
// is 100 ms, so that the wall time is the work and not the wait for the
// next batch. Then fail2ban (its own configuration and socket, backend
// polling, action dummy, a filter on the A section's client address) on the
// same CPU reads the same records appended to an empty file of its own until
// it has found every one.

const char* kAuditLog = "/var/log/apache2/modsec_audit.log";

// Occurrences of `text` in the complete lines of a growing file, read on from
// where the last look ended.
class LineCounter {
 public:
  LineCounter(std::string path, std::string text) : path_(std::move(path)), text_(std::move(text)) {}
  int64_t Count() {
    std::ifstream in(path_, std::ios::binary);
    if (!in) return count_;
    in.seekg(static_cast<std::streamoff>(offset_));
    std::string rest((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto end = rest.rfind('\n');
    if (end == std::string::npos) return count_;
    std::string_view done(rest.data(), end + 1);
    for (size_t p = done.find(text_); p != std::string_view::npos; p = done.find(text_, p + text_.size())) ++count_;
    offset_ += done.size();
    return count_;
  }

 private:
  std::string path_, text_;
  size_t offset_ = 0;
  int64_t count_ = 0;
};

// The time of the last line the audit road wrote to the agent's log after
// the mark: the manager's line for an envelope handled, the gray list's and
// the API client's lines for an alert.
class RoadEnd {
 public:
  explicit RoadEnd(std::string path) : path_(std::move(path)) {
    std::error_code ec;
    offset_ = fs::file_size(path_, ec);
    if (ec) offset_ = 0;
  }
  std::optional<std::chrono::system_clock::time_point> Last() const {
    std::ifstream in(path_, std::ios::binary);
    if (!in) return std::nullopt;
    in.seekg(static_cast<std::streamoff>(offset_));
    std::optional<std::chrono::system_clock::time_point> last;
    std::string line;
    while (std::getline(in, line)) {
      const bool road = line.find("\tManager\t") != std::string::npos ||
                        line.find("\tProcessing alert for: ") != std::string::npos ||
                        line.find("\tCreate alert ") != std::string::npos ||
                        line.find("\tqueue is full") != std::string::npos;
      if (!road) continue;
      if (auto t = LineTime(line)) last = t;
    }
    return last;
  }

 private:
  // "2026-12-16T01:49:37.404Z\t..."
  static std::optional<std::chrono::system_clock::time_point> LineTime(const std::string& line) {
    std::tm tm{};
    int ms = 0;
    if (line.size() < 24 || !strptime(line.c_str(), "%Y-%m-%dT%H:%M:%S", &tm) || line[19] != '.') return std::nullopt;
    if (std::sscanf(line.c_str() + 20, "%3d", &ms) != 1) return std::nullopt;
    return std::chrono::system_clock::from_time_t(timegm(&tm)) + std::chrono::milliseconds(ms);
  }
  std::string path_;
  uintmax_t offset_ = 0;
};

// The A section's time ("[14/Dec/2026:13:07:29.623369 +0000]") set to `when`.
std::string WithTime(const std::string& record, std::time_t when) {
  auto line = record.find('\n') + 1;
  auto dot = record.find('.', line);
  std::tm tm{};
  gmtime_r(&when, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "[%d/%b/%Y:%H:%M:%S", &tm);
  return record.substr(0, line) + buf + record.substr(dot);
}

// The appended text: `records` records over `attackers` addresses in turn.
std::string AuditRoadRecords(int records, int attackers) {
  const auto samples = OwnRuleRecords();
  std::string out;
  if (samples.empty()) return out;
  const std::time_t now = std::time(nullptr);
  for (int i = 0; i < records; ++i) {
    const std::string addr = fmt::format("198.51.100.{}", 1 + i % attackers);
    out += WithTime(WithClient(samples[static_cast<size_t>(i) % samples.size()], addr), now);
  }
  return out;
}

// The own-rule incidents the records hold: one alert each.
int64_t OwnRuleIncidents(const std::string& text) {
  int64_t n = 0;
  std::string cur;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    auto id = serial::GetSectionID(line);
    if (id.Ok && id.Letter == 'A') cur.clear();
    cur += line + "\n";
    if (!(id.Ok && id.Letter == 'Z')) continue;
    if (auto r = serial::Feed(cur))
      for (const auto& inc : *r) n += modsec::IsOwnRule(inc) ? 1 : 0;
  }
  return n;
}

void AppendAll(const std::string& path, const std::string& text) {
  int fd = open(path.c_str(), O_WRONLY | O_APPEND);
  if (fd < 0) return;
  for (size_t off = 0; off < text.size();) {
    auto n = write(fd, text.data() + off, std::min<size_t>(text.size() - off, 1 << 20));
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::close(fd);
}

// CPU of the tree once it stops growing (a 300 ms look that adds less than
// 20 ms), at most 15 s after `from`.
double SettledTreeCPU(pid_t pid) {
  double last = TreeCPUSeconds(pid);
  const auto end = Clock::now() + 15s;
  while (Clock::now() < end) {
    std::this_thread::sleep_for(300ms);
    double now = TreeCPUSeconds(pid);
    if (now - last < 0.02) return now;
    last = now;
  }
  return last;
}

struct RoadFigures {
  double records_per_s = 0;
  double cpu_ms_per_record = 0;
  int64_t logged = 0;  // alerts whose line the log kept
  double minor_faults_per_record = 0;  // of the agent's own process
  double peak_rss_mib = 0;             // the agent's, at the end of the road
};

// Page faults of the process that needed no read from disk: memory given
// to it afresh (field 10 of /proc/PID/stat).
int64_t MinorFaults(pid_t pid) {
  auto f = StatFields(pid);
  return f.size() < 8 ? -1 : std::stoll(f[7]);
}

base::Result<RoadFigures> AgentOnAuditRoad(const std::string& text, int64_t alerts, int attackers) {
  PrepareHost();
  std::string cfg = qtel::testing::ReadFile(kMerged);
  cfg += "MOD_SEC_BLOCK_BY_SEVERITY:\n  enable: true\n  check_period: 120\n  max_incidents: 1\n  severity_limit: 7\n";
  qtel::testing::WriteFile(kMerged, cfg);
  fs::create_directories(fs::path(kAuditLog).parent_path());
  qtel::testing::WriteFile(kAuditLog, "");
  fs::remove(std::string(kAuditLog) + ".filetail.state");
  auto waf = WafDaemon();
  Agent agent({.cpus = std::to_string(LastCPU()),
               .env = {{"QUORVANTEL_NOCP_MODSEC_AUDIT_LOG", kAuditLog},
                       {"QTEL_SENSOR_MODSEC_ACCUMULATED_WAIT_INTERVAL", "100ms"}}});
  // The agent's log of this run, kept apart from the other benchmarks' copy.
  struct KeepLog {
    ~KeepLog() {
      std::error_code ec;
      fs::copy_file(kLog, "/tmp/qtel-audit-road-console.log", fs::copy_options::overwrite_existing, ec);
    }
  } keep_log;
  if (!agent.WaitFor("Message Bus started") || !agent.WaitFor("AuditLog path:"))
    return base::Fail(base::Error("the agent did not start; see /tmp/qtel-audit-road-console.log"));
  SetProbe probe;
  const std::string set = "qtel.ipv4.graylist";
  if (!qtel::testing::WaitUntil([&] { return probe.Test(set, "10.255.255.255") == SetProbe::Answer::NotMember; }, 60s))
    return base::Fail(base::Error("no " + set + " set"));
  // The start-up's own work is over before the clock starts.
  SettledTreeCPU(agent.pid());
  LineCounter taken(kLog, "Processing alert for: plugin=modsec");
  taken.Count();
  const int64_t before = taken.Count();
  // QTEL_BENCH_PERF names a file for a profile of the agent over the run.
  pid_t perf = -1;
  if (const char* out = std::getenv("QTEL_BENCH_PERF")) {
    // QTEL_BENCH_PERF_EVENT profiles another event (page-faults, say).
    const char* event = std::getenv("QTEL_BENCH_PERF_EVENT");
    perf = StartQuiet({"/usr/bin/perf", "record", "-q", "-e", event && *event ? event : "cpu-clock", "-F", "2000",
                       "--call-graph", "dwarf,16384", "-p", std::to_string(agent.pid()), "-o", out},
                      "");
    std::this_thread::sleep_for(1s);
  }
  struct StopPerf {
    pid_t pid;
    ~StopPerf() {
      if (pid <= 0) return;
      kill(pid, SIGINT);
      waitpid(pid, nullptr, 0);
    }
  } stop_perf{perf};
  const double cpu0 = TreeCPUSeconds(agent.pid());
  const int64_t faults0 = MinorFaults(agent.pid());
  RoadEnd road(kLog);
  const auto wall0 = std::chrono::system_clock::now();
  AppendAll(kAuditLog, text);
  auto all_in = [&] {
    for (int a = 1; a <= attackers; ++a)
      if (probe.Test(set, fmt::format("198.51.100.{}", a)) != SetProbe::Answer::Member) return false;
    return true;
  };
  // Every line read: the follower's saved offset at the end of the log.
  const auto size = static_cast<int64_t>(fs::file_size(kAuditLog));
  if (!qtel::testing::WaitUntil([&] { return filetail::SavedOffset(kAuditLog).value_or(0) >= size; }, 300s))
    return base::Fail(base::Error(fmt::format("the follower read {} of {} bytes",
                                              filetail::SavedOffset(kAuditLog).value_or(0), size)));
  if (!qtel::testing::WaitUntil(all_in, 60s)) return base::Fail(base::Error("not every attacker in " + set));
  // Every alert handled: the log writes a line per envelope handled (lines
  // that repeat within a second are sampled, so they are not counted); the
  // work is over when it has not grown for a second.
  auto last_growth = Clock::now();
  for (auto size = fs::file_size(kLog); Clock::now() - last_growth < 1s;) {
    std::this_thread::sleep_for(5ms);
    if (auto now = fs::file_size(kLog); now != size) {
      size = now;
      last_growth = Clock::now();
    }
  }
  // The clock stops at the road's last line, by the log's own time: the
  // agent's periodic lines of other work (the token check every 5 s, the
  // correlation client's redials) would otherwise count as the road's.
  const auto last_line = road.Last();
  if (!last_line) return base::Fail(base::Error("no line of the road in the log"));
  const auto span = *last_line - wall0;
  const double cpu = SettledTreeCPU(agent.pid()) - cpu0;
  const int64_t faults = MinorFaults(agent.pid()) - faults0;
  // The graylist's line for an alert, where sampling kept it.
  const int64_t taken_up = taken.Count() - before;
  if (taken_up == 0) return base::Fail(base::Error("no alert taken up"));
  return RoadFigures{static_cast<double>(alerts) / std::chrono::duration<double>(span).count(),
                     cpu * 1000.0 / static_cast<double>(alerts), taken_up,
                     static_cast<double>(faults) / static_cast<double>(alerts),
                     static_cast<double>(StatusKiB(agent.pid(), "VmHWM:")) / 1024.0};
}

base::Result<RoadFigures> Fail2banOnAuditRoad(const std::string& text, int64_t records) {
  qtel::testing::TempDir dir;
  const std::string log = dir / "modsec_audit.log";
  qtel::testing::WriteFile(log, "");
  Fail2ban f2b(log);
  if (!f2b.Started()) return base::Fail(base::Error("fail2ban is not installed (scripts/install-deps.sh --bench)"));
  if (!qtel::testing::WaitUntil(
          [&] { return qtel::testing::ReadFile(f2b.log()).find("Jail 'qtel-audit' started") != std::string::npos; },
          60s))
    return base::Fail(base::Error("fail2ban did not start; see " + f2b.log()));
  SettledTreeCPU(f2b.pid());
  LineCounter found(f2b.log(), "] Found ");
  const double cpu0 = TreeCPUSeconds(f2b.pid());
  const auto t0 = Clock::now();
  AppendAll(log, text);
  if (!qtel::testing::WaitUntil([&] { return found.Count() >= records; }, 600s))
    return base::Fail(base::Error(fmt::format("fail2ban found {} of {} records", found.Count(), records)));
  const auto t1 = Clock::now();
  const double cpu = SettledTreeCPU(f2b.pid()) - cpu0;
  return RoadFigures{static_cast<double>(records) / std::chrono::duration<double>(t1 - t0).count(),
                     cpu * 1000.0 / static_cast<double>(records), found.Count()};
}

void BM_AuditRoadBesideFail2ban(benchmark::State& state) {
  const int records = static_cast<int>(state.range(0)), attackers = static_cast<int>(state.range(1));
  for (auto _ : state) {
    const std::string text = AuditRoadRecords(records, attackers);
    if (text.empty()) return state.SkipWithError("no sample records (QTEL_SAMPLES_DIR)");
    const int64_t alerts = OwnRuleIncidents(text);
    if (alerts != records) return state.SkipWithError(fmt::format("{} own-rule incidents in {} records", alerts, records).c_str());
    auto agent = AgentOnAuditRoad(text, alerts, attackers);
    if (!agent) return state.SkipWithError(("agent: " + agent.error().Message()).c_str());
    state.counters["agent_records_per_s"] = agent->records_per_s;
    state.counters["agent_cpu_ms_per_record"] = agent->cpu_ms_per_record;
    state.counters["agent_minor_faults_per_record"] = agent->minor_faults_per_record;
    state.counters["agent_peak_rss_mib"] = agent->peak_rss_mib;
    state.counters["agent_alert_lines_kept"] = static_cast<double>(agent->logged);
    // QTEL_BENCH_NO_FAIL2BAN leaves the peer out (for profiling the agent).
    if (std::getenv("QTEL_BENCH_NO_FAIL2BAN")) continue;
    auto f2b = Fail2banOnAuditRoad(text, records);
    if (!f2b) return state.SkipWithError(("fail2ban: " + f2b.error().Message()).c_str());
    state.counters["f2b_records_per_s"] = f2b->records_per_s;
    state.counters["f2b_cpu_ms_per_record"] = f2b->cpu_ms_per_record;
    state.counters["agent_cpu_share_of_f2b"] = agent->cpu_ms_per_record / f2b->cpu_ms_per_record;
  }
  state.counters["records"] = records;
  state.counters["attackers"] = attackers;
}
BENCHMARK(BM_AuditRoadBesideFail2ban)
    ->ArgNames({"records", "attackers"})
    ->Args({20000, 50})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return qtel::bench::RunInSandbox(argc, argv); }
