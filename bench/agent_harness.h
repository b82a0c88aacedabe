#pragma once
// The whole agent for benchmarks: the real tarrowind with every plugin (the
// example configuration, the broker on, a stand-in for the WAF daemon) in the
// test sandbox's private network and mount namespaces, and what they ask of
// it from outside: its memory and CPU in /proc, its generic socket, the
// membership of addresses in its kernel sets. Needs root.
#include <arpa/inet.h>
#include <fcntl.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter.h>
#include <linux/netfilter/ipset/ip_set.h>
#include <linux/netfilter/nfnetlink.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/testing/testutil.h"
#include "tarrowind/subsys/morl/fakedaemon.h"
#include "tarrowind/subsys/morl/morl.h"

extern char** environ;

namespace qtel::bench::agent {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline constexpr const char* kMerged = "/etc/sysconfig/quorvantel/quorvantel-merged.config";
inline constexpr const char* kGenericSocket = "/run/rovovazerarurod/generic_sensor.sock.2";
inline constexpr const char* kLog = "/var/log/quorvantel/bench-console.log";

// Where the agent's log is kept once the sandbox's directories are gone: a
// file of this run of this benchmark program, so that other benchmarks run
// beside or after it do not overwrite it. A later agent of the same run
// replaces it.
inline const std::string& KeptLogPath() {
  static const std::string path =
      fmt::format("/tmp/qtel-{}-{}-console.log", program_invocation_short_name, ::getpid());
  return path;
}

// A field of /proc/PID/status in KiB (VmRSS:, VmHWM:, Threads: ...); -1
// when the process is gone.
inline long StatusKiB(pid_t pid, const char* key) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(key)) return std::atol(line.c_str() + std::strlen(key));
  return -1;
}

// The host as the installer leaves it: database files, the example merged
// configuration with the web shield on (as the main job runs it: an alert
// gray-lists the address), the web shield's user. Each agent starts from
// empty databases and empty sets: a benchmark run after another in the same
// program would otherwise find the first one's attackers already stored and
// in the sets, and its latencies and losses would tell nothing.
inline void PrepareHost() {
  namespace fs = std::filesystem;
  fs::remove(kMerged);
  fs::remove("/var/run/quorvantel.pid");
  fs::remove(kLog);
  for (const char* db : {"quorvantel-resident.db", "quorvantel.db", "quorvantel-ipsetlists.db"})
    for (const char* suffix : {"", "-wal", "-shm", "-journal"})
      fs::remove(fs::path("/var/quorvantel") / (std::string(db) + suffix));
  // The sets outlive an agent; no agent runs now, and the next one fills
  // them again from its rows.
  if (qtel::testing::RunCommand({"ipset", "flush"}).status != 0) std::fprintf(stderr, "ipset flush failed\n");
  if (qtel::testing::RunCommand({"bash", qtel::testing::SourceDir() + "/scripts/create-databases.sh", "/var/quorvantel"})
          .status != 0)
    std::fprintf(stderr, "create-databases.sh failed\n");
  std::string cfg = qtel::testing::ReadFile(qtel::testing::SourceDir() + "/examples/quorvantel-merged.config");
  const std::string off = "CALVERNET:\n  enable: false";
  if (auto shield = cfg.find(off); shield != std::string::npos) cfg.replace(shield, off.size(), "CALVERNET:\n  enable: true");
  qtel::testing::WriteFile(kMerged, cfg);
}

// A WAF daemon that knows no address and answers at once, serving
// `workers` connections side by side as the real one does.
inline std::unique_ptr<tarrowind::subsys::morl::testing::FakeDaemon> WafDaemon(int workers = 1) {
  namespace morl = tarrowind::subsys::morl;
  return std::make_unique<morl::testing::FakeDaemon>(
      morl::kSocketPath, morl::testing::FakeDaemon::Always(morl::testing::FakeDaemon::Answer({})), workers);
}

// What gustmoor writes for one flood: an alert and an incident, one write.
inline std::string DosReport(const std::string& addr) {
  std::string out;
  const auto us =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  for (const char* method : {"ALERT", "INCIDENT"})
    out += fmt::format(
        R"({{"attackers_ip":"{0}","connections":300,"message":"Denial of Service (DoS) attack was discovered from {0}: 300 connections per 60 seconds to 80 port.","method":"{1}","name":"Enhanced DoS detection","plugin_id":"enhanced_dos","port":"80","timestamp":{2},"rule":"enhanced_dos"}})"
        "\n",
        addr, method, us);
  return out;
}

struct AgentOptions {
  // CPUs the agent and everything it starts run on ("6,7"); empty: as the
  // benchmark itself.
  std::string cpus;
  std::map<std::string, std::string> env;
};

// "6,7" or "2-3" as a CPU set; false when the text is not one.
inline bool ParseCpus(const std::string& text, cpu_set_t& set) {
  CPU_ZERO(&set);
  size_t p = 0;
  while (p < text.size()) {
    auto comma = text.find(',', p);
    std::string part = text.substr(p, comma == std::string::npos ? std::string::npos : comma - p);
    int a = 0, b = 0;
    if (std::sscanf(part.c_str(), "%d-%d", &a, &b) == 2) {
      for (int c = a; c <= b; ++c) CPU_SET(c, &set);
    } else if (std::sscanf(part.c_str(), "%d", &a) == 1) {
      CPU_SET(a, &set);
    } else {
      return false;
    }
    if (comma == std::string::npos) break;
    p = comma + 1;
  }
  return CPU_COUNT(&set) > 0;
}

class Agent {
 public:
  explicit Agent(AgentOptions opt = {}) {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      auto eq = kv.find('=');
      if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    vars["QTEL_ZAPLOG_LOG_FILE_PATHS"] = kLog;
    vars["QTEL_SENTRY_DSN"] = "";
    // The connect guard would attach to the host's root cgroup.
    vars["QTEL_NATS_BPF_GUARD"] = "false";
    vars["QTEL_SENSOR_CALVERNET_USERNAME"] = "nobody";
    for (auto& [k, v] : opt.env) vars[k] = v;
    std::vector<std::string> envs;
    for (auto& [k, v] : vars) envs.push_back(k + "=" + v);
    std::vector<char*> cenv;
    for (auto& e : envs) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    cpu_set_t cpus;
    const bool pin = !opt.cpus.empty() && ParseCpus(opt.cpus, cpus);
    // QTEL_BENCH_TARROWIND runs another build of the agent, for a baseline
    // measured in the same run.
    const char* other = std::getenv("QTEL_BENCH_TARROWIND");
    std::string bin = other && *other ? other : TARROWIND_BINARY;
    char* argv[] = {bin.data(), nullptr};
    started_ = Clock::now();
    pid_ = fork();
    if (pid_ == 0) {
      int fd = open("/dev/null", O_RDWR);
      dup2(fd, 0);
      dup2(fd, 1);
      dup2(fd, 2);
      // Whatever it starts (ipset, the broker) inherits the CPUs.
      if (pin && sched_setaffinity(0, sizeof cpus, &cpus) != 0) _exit(126);
      // A directory of its own: with no audit log named, the audit-log
      // follower keeps its state file in the working directory.
      if (chdir(cwd_.path().c_str()) != 0) _exit(127);
      execve(argv[0], argv, cenv.data());
      _exit(127);
    }
  }
  ~Agent() {
    if (!exited_) {
      kill(pid_, SIGTERM);
      if (!WaitExit(60s)) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
    }
    // The sandbox's directories go with the process: the log is kept outside.
    std::error_code ec;
    std::filesystem::copy_file(kLog, KeptLogPath(), std::filesystem::copy_options::overwrite_existing, ec);
  }
  pid_t pid() const { return pid_; }
  Clock::time_point started() const { return started_; }
  // True once the process has ended (and was reaped) within `limit`.
  bool WaitExit(std::chrono::milliseconds limit) {
    if (exited_) return true;
    exited_ = qtel::testing::WaitUntil([&] { return waitpid(pid_, &status_, WNOHANG) == pid_; }, limit);
    return exited_;
  }
  int status() const { return status_; }
  // When `text` first shows in the log, polled every 2 ms; nullopt after `limit`.
  std::optional<Clock::time_point> WaitFor(const std::string& text, std::chrono::milliseconds limit = 60s) const {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (qtel::testing::ReadFile(kLog).find(text) != std::string::npos) return Clock::now();
      std::this_thread::sleep_for(2ms);
    }
    return std::nullopt;
  }

 private:
  qtel::testing::TempDir cwd_;
  pid_t pid_ = -1;
  int status_ = 0;
  bool exited_ = false;
  Clock::time_point started_;
};

// Membership of an IPv4 address in a kernel set, asked over netlink as the
// ipset tool's "test" asks.
class SetProbe {
 public:
  SetProbe() {
    nl_ = mnl_socket_open(NETLINK_NETFILTER);
    if (nl_ && mnl_socket_bind(nl_, 0, MNL_SOCKET_AUTOPID) < 0) {
      mnl_socket_close(nl_);
      nl_ = nullptr;
    }
  }
  ~SetProbe() {
    if (nl_) mnl_socket_close(nl_);
  }
  SetProbe(const SetProbe&) = delete;
  SetProbe& operator=(const SetProbe&) = delete;
  enum class Answer { Member, NotMember, NoSet, Error };
  Answer Test(const std::string& set, const std::string& addr) {
    if (!nl_) return Answer::Error;
    in_addr a{};
    if (inet_pton(AF_INET, addr.c_str(), &a) != 1) return Answer::Error;
    alignas(nlmsghdr) char buf[MNL_SOCKET_BUFFER_SIZE];
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
    nlh->nlmsg_type = (NFNL_SUBSYS_IPSET << 8) | IPSET_CMD_TEST;
    nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    nlh->nlmsg_seq = ++seq_;
    auto* nfg = static_cast<nfgenmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(nfgenmsg)));
    nfg->nfgen_family = NFPROTO_IPV4;
    nfg->version = NFNETLINK_V0;
    nfg->res_id = 0;
    mnl_attr_put_u8(nlh, IPSET_ATTR_PROTOCOL, IPSET_PROTOCOL);
    mnl_attr_put_strz(nlh, IPSET_ATTR_SETNAME, set.c_str());
    nlattr* data = mnl_attr_nest_start(nlh, IPSET_ATTR_DATA);
    nlattr* ip = mnl_attr_nest_start(nlh, IPSET_ATTR_IP);
    mnl_attr_put(nlh, IPSET_ATTR_IPADDR_IPV4 | NLA_F_NET_BYTEORDER, sizeof a.s_addr, &a.s_addr);
    mnl_attr_nest_end(nlh, ip);
    mnl_attr_nest_end(nlh, data);
    if (mnl_socket_sendto(nl_, nlh, nlh->nlmsg_len) < 0) return Answer::Error;
    while (true) {
      ssize_t n = mnl_socket_recvfrom(nl_, buf, sizeof buf);
      if (n <= 0) return Answer::Error;
      auto* r = reinterpret_cast<nlmsghdr*>(buf);
      if (r->nlmsg_seq != seq_) continue;
      if (r->nlmsg_type != NLMSG_ERROR) return Answer::Error;
      int err = -static_cast<nlmsgerr*>(mnl_nlmsg_get_payload(r))->error;
      if (err == 0) return Answer::Member;
      if (err == IPSET_ERR_EXIST) return Answer::NotMember;
      if (err == ENOENT || err == IPSET_ERR_PROTOCOL) return Answer::NoSet;
      last_error_ = err;
      return Answer::Error;
    }
  }
  int last_error() const { return last_error_; }

 private:
  mnl_socket* nl_ = nullptr;
  uint32_t seq_ = 0;
  int last_error_ = 0;
};

}  // namespace qtel::bench::agent
