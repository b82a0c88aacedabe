// The agent as a whole: started as its own process in the sandbox, with the
// product's fixed paths in private directories.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/sentry/fakeserver.h"
#include "base/testing/loopback.h"
#include "base/testing/peerns.h"
#include "base/testing/sandbox.h"
#include "base/testing/testutil.h"
#include "tarrowind/common/db/schema.h"
#include "tarrowind/subsys/morl/fakedaemon.h"
#include "tarrowind/subsys/morl/morl.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using qtel::testing::ReadFile;
using qtel::testing::WaitUntil;

const char* kMerged = "/etc/sysconfig/quorvantel/quorvantel-merged.config";
const char* kPIDFile = "/var/run/quorvantel.pid";

// A program running as a child, the agent unless another is named; its
// standard output and error go to a file.
class Agent {
 public:
  explicit Agent(std::vector<std::string> args = {}, std::map<std::string, std::string> env = {},
                 std::string program = TARROWIND_BINARY) {
    out_ = dir_ / "output";
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      auto eq = kv.find('=');
      if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    vars["QTEL_ZAPLOG_LOG_FILE_PATHS"] = "stderr";
    vars["QTEL_NATS_ENABLED"] = "false";
    vars["QTEL_SENSOR_CALVERNET_USERNAME"] = "nobody";  // the web shield's user must exist
    for (auto& [k, v] : env) vars[k] = v;
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> envs;
    for (auto& [k, v] : vars) envs.push_back(k + "=" + v);
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : envs) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      int fd = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 1);
      dup2(fd, 2);
      // Started in a directory of its own: with no audit log named, the
      // audit-log follower keeps its state file in the working directory,
      // which would otherwise be wherever the test was run from.
      if (chdir(dir_.path().c_str()) != 0) _exit(127);
      execve(cargv[0], cargv.data(), cenv.data());
      _exit(127);
    }
  }
  ~Agent() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  pid_t pid() const { return pid_; }
  std::string Output() const { return ReadFile(out_); }
  bool WaitFor(const std::string& text, std::chrono::milliseconds limit = 10s) const {
    return WaitUntil([&] { return Output().find(text) != std::string::npos; }, limit);
  }
  void Signal(int signo) const { kill(pid_, signo); }
  // The exit status, or -1 when the agent is still running after `limit`.
  // Shutdown on a loaded machine may take a while: every plugin has up to
  // 20 s to stop, and the rules manager removes its rules first.
  int Wait(std::chrono::milliseconds limit = 45s) {
    int status = 0;
    bool done = WaitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
    if (!done) return -1;
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  qtel::testing::TempDir dir_;
  std::string out_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

class TarrowindTest : public testing::Test {
 protected:
  void SetUp() override {
    QTEL_REQUIRE_SANDBOX();
    std::filesystem::remove(kMerged);
    std::filesystem::remove(kPIDFile);
    // The installer creates the database files; the incident store wants
    // them at start-up.
    ASSERT_TRUE(tarrowind::common::db::CreateSchema("/var/quorvantel"));
  }
  static void WriteMerged() { qtel::testing::WriteFile(kMerged, "FIREWALL:\n  enabled: true\n"); }
};

TEST_F(TarrowindTest, StartsAndStopsOnSigterm) {
  WriteMerged();
  Agent agent;
  ASSERT_TRUE(agent.WaitFor("Message Bus started")) << agent.Output();
  EXPECT_EQ(ReadFile(kPIDFile), std::to_string(agent.pid()) + "\n");
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0);
  const auto out = agent.Output();
  EXPECT_EQ(Count(out, std::string("Config file ") + kMerged + " found"), 1u) << out;
  EXPECT_NE(out.find("starting tarrowind version \""), std::string::npos) << out;
  EXPECT_NE(out.find("Caught terminated signal, exiting"), std::string::npos) << out;
  EXPECT_NE(out.find("Agent stopped"), std::string::npos) << out;
  EXPECT_LT(out.find("Starting agent"), out.find("Message Bus started")) << out;
  EXPECT_LT(out.find("Caught terminated"), out.find("Agent stopped")) << out;
  EXPECT_FALSE(std::filesystem::exists(kPIDFile));
}

TEST_F(TarrowindTest, ANameServerThatNeverAnswersDoesNotHoldUpTheStop) {
  qtel::testing::SilentNameServer dns;
  ASSERT_TRUE(dns.Ready()) << dns.Why();
  WriteMerged();
  Agent agent({}, {{"QUORVANTEL_CLIENTTEL_HOST", "correlation.example.test"},
                   {"QUORVANTEL_API_URL", "https://api.example.test"},
                   {"QTEL_FEATURE_FLAGS_API_URL", "https://flags.example.test"}});
  ASSERT_TRUE(agent.WaitFor("Message Bus started", 60s)) << agent.Output();
  // The correlation channel's look-up is under way.
  ASSERT_TRUE(WaitUntil([&] { return dns.Queries() > 0; }, 30s)) << agent.Output();
  const auto t0 = std::chrono::steady_clock::now();
  agent.Signal(SIGTERM);
  ASSERT_TRUE(agent.WaitFor("Agent stopped", 60s)) << agent.Output();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  RecordProperty("stop_ms", static_cast<int>(took.count()));
  // About 5 s in the sanitizer build on a busy machine; each look-up alone
  // would hold the stop for minutes here.
  EXPECT_LT(took, 10s) << agent.Output();
  EXPECT_EQ(agent.Wait(), 0);
}

TEST_F(TarrowindTest, SignalsDuringStartUpWaitAndLaterOnesDoNotCutShutdownShort) {
  Agent agent({}, {{"QTEL_WAIT_FOR_CONFIG", "10s"}});
  ASSERT_TRUE(agent.WaitFor("not found")) << agent.Output();
  // Apart in time: signals pending together are delivered lowest number first.
  agent.Signal(SIGTERM);
  std::this_thread::sleep_for(50ms);
  agent.Signal(SIGINT);
  std::this_thread::sleep_for(50ms);
  agent.Signal(SIGHUP);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(agent.Wait(0ms), -1) << "signals do not end the wait for the configuration";
  WriteMerged();
  EXPECT_EQ(agent.Wait(), 0);
  agent.Signal(SIGTERM);
  const auto out = agent.Output();
  EXPECT_NE(out.find("Message Bus started"), std::string::npos) << out;
  EXPECT_EQ(Count(out, "Caught "), 1u) << out;
  EXPECT_NE(out.find("Caught terminated signal, exiting"), std::string::npos) << "the first signal counts: " << out;
  EXPECT_NE(out.find("Agent stopped"), std::string::npos) << out;
  EXPECT_FALSE(std::filesystem::exists(kPIDFile));
}

TEST_F(TarrowindTest, SecondSigtermDuringShutdown) {
  WriteMerged();
  Agent agent;
  ASSERT_TRUE(agent.WaitFor("Message Bus started")) << agent.Output();
  agent.Signal(SIGTERM);
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0);
  EXPECT_NE(agent.Output().find("Agent stopped"), std::string::npos) << agent.Output();
  EXPECT_FALSE(std::filesystem::exists(kPIDFile));
}

TEST_F(TarrowindTest, ZeroWaitForConfigIsFatal) {
  WriteMerged();
  Agent agent({}, {{"QTEL_WAIT_FOR_CONFIG", "0"}});
  EXPECT_EQ(agent.Wait(), 1);
  const auto out = agent.Output();
  EXPECT_NE(out.find("Fatal error config file not found after 0s"), std::string::npos) << out;
  EXPECT_EQ(out.find("Config file"), std::string::npos) << "no check is made: " << out;
  EXPECT_TRUE(std::filesystem::exists(kPIDFile)) << "a fatal start-up runs no clean-up";
}

TEST_F(TarrowindTest, PIDFileRemovedByOthersIsNoError) {
  WriteMerged();
  Agent agent;
  ASSERT_TRUE(agent.WaitFor("Message Bus started")) << agent.Output();
  std::filesystem::remove(kPIDFile);
  agent.Signal(SIGINT);
  EXPECT_EQ(agent.Wait(), 0);
  const auto out = agent.Output();
  EXPECT_NE(out.find("Caught interrupt signal, exiting"), std::string::npos) << out;
  EXPECT_EQ(out.find("Unable to cleanup PID file"), std::string::npos) << out;
}

TEST_F(TarrowindTest, FailuresBeforeTheLoggerGoToStandardError) {
  {
    Agent agent({}, {{"QTEL_MAX_CONCURRENT_MESSAGES", "many"}});
    EXPECT_EQ(agent.Wait(), 1);
    EXPECT_NE(agent.Output().find("FATAL ERROR: failed to init config: "), std::string::npos) << agent.Output();
    std::filesystem::remove(kPIDFile);
  }
  WriteMerged();
  Agent first;
  ASSERT_TRUE(first.WaitFor("Message Bus started")) << first.Output();
  Agent second;
  EXPECT_EQ(second.Wait(), 1);
  EXPECT_NE(second.Output().find("Unable to create PID file: "), std::string::npos) << second.Output();
  EXPECT_EQ(ReadFile(kPIDFile), std::to_string(first.pid()) + "\n") << "the running agent keeps its PID file";
  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(), 0);
}

// What the environment configuration mends is logged once the logger is set
// up: the log file and the error log hold it, not standard error alone.
TEST_F(TarrowindTest, MendedSettingIsLoggedToTheLogFiles) {
  WriteMerged();
  const std::string console = "/var/log/quorvantel/console.log", errors = "/var/log/quorvantel/error.log";
  std::filesystem::remove(console);
  std::filesystem::remove(errors);
  Agent agent({}, {{"QUORVANTEL_REMOTE_IPLIST_ERROR_TIMEOUT", "0"}, {"QTEL_ZAPLOG_LOG_FILE_PATHS", console}});
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(console).find("Message Bus started") != std::string::npos; }, 60s))
      << agent.Output() << ReadFile(console);
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << agent.Output();
  const std::string warning = "QUORVANTEL_REMOTE_IPLIST_ERROR_TIMEOUT of 0 is raised to 10 seconds";
  EXPECT_EQ(Count(ReadFile(console), warning), 1u) << ReadFile(console);
  EXPECT_EQ(Count(ReadFile(errors), warning), 1u) << ReadFile(errors);
  EXPECT_EQ(Count(agent.Output(), warning), 0u) << agent.Output();
}

TEST_F(TarrowindTest, ClearFirewallLeavesThePIDFileAlone) {
  WriteMerged();
  Agent daemon;
  ASSERT_TRUE(daemon.WaitFor("Message Bus started")) << daemon.Output();
  // A clear during the agent's first build of its rules races that build:
  // rules it removed are made after it, and their sets stay held. It comes
  // once that build is done.
  ASSERT_TRUE(daemon.WaitFor("config-update finished successfully", 120s)) << daemon.Output();
  Agent clear({"clear-firewall", "ignored"});
  EXPECT_EQ(clear.Wait(), 0);
  EXPECT_NE(clear.Output().find("clear-firewall completed"), std::string::npos) << clear.Output();
  EXPECT_EQ(ReadFile(kPIDFile), std::to_string(daemon.pid()) + "\n");
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.Wait(), 0);

  std::filesystem::remove(kPIDFile);
  Agent alone({"clear-firewall"});
  EXPECT_EQ(alone.Wait(), 0);
  EXPECT_FALSE(std::filesystem::exists(kPIDFile));
  Agent bad({"clear-firewall"}, {{"QTEL_MAX_CONCURRENT_MESSAGES", "many"}});
  EXPECT_EQ(bad.Wait(), 1);
  EXPECT_NE(bad.Output().find("config init failed: "), std::string::npos) << bad.Output();
}

TEST_F(TarrowindTest, ClearFirewallFailsWhenItCannotRemoveEverything) {
  WriteMerged();
  // Another program's chain jumps to one of the agent's, so that chain cannot go.
  // The other family is cleared all the same.
  for (const std::vector<std::string>& cmd :
       {std::vector<std::string>{"iptables", "-N", "OUTPUT_quorvantel"}, {"iptables", "-N", "foreign"},
        {"iptables", "-A", "foreign", "-j", "OUTPUT_quorvantel"}, {"ip6tables", "-N", "OUTPUT_quorvantel"}})
    ASSERT_EQ(qtel::testing::RunCommand(cmd).status, 0);
  Agent clear({"clear-firewall"});
  EXPECT_EQ(clear.Wait(), 1);
  EXPECT_NE(clear.Output().find("clear-firewall failed: not everything was removed: "), std::string::npos)
      << clear.Output();
  EXPECT_NE(clear.Output().find("IPv4 chains still referenced, left in place: filter OUTPUT_quorvantel"),
            std::string::npos)
      << clear.Output();
  EXPECT_EQ(clear.Output().find("clear-firewall completed"), std::string::npos) << clear.Output();
  EXPECT_NE(qtel::testing::RunCommand({"ip6tables", "-n", "-L", "OUTPUT_quorvantel"}).status, 0);
  for (const char* step : {"-F", "-X"}) qtel::testing::RunCommand({"iptables", step});
  Agent again({"clear-firewall"});
  EXPECT_EQ(again.Wait(), 0) << again.Output();
}

// The objects the clear removes have fixed names: a merged configuration
// that cannot be read is named in a warning and keeps nothing in place, in
// either tool variant.
TEST_F(TarrowindTest, ClearFirewallWithoutAReadableConfiguration) {
  std::vector<std::string> tools = {"iptables-nft"};
  if (qtel::testing::RunCommand({"iptables-legacy", "-t", "filter", "-L", "-n"}).status == 0)
    tools.push_back("iptables-legacy");
  const std::optional<std::string> files[] = {"CALVERNET: [\n", "FIREWALL:\n  port_blocking_mode: {x: 1}\n",
                                              std::nullopt};
  for (const auto& file : files) {
    SCOPED_TRACE(file.value_or("no file"));
    if (file) qtel::testing::WriteFile(kMerged, *file);
    else std::filesystem::remove(kMerged);
    for (const auto& tool : tools)
      ASSERT_EQ(qtel::testing::Shell(tool + " -w -N INPUT_quorvantel && " + tool + " -w -I INPUT -j INPUT_quorvantel")
                    .status,
                0);
    ASSERT_EQ(qtel::testing::RunCommand({"ipset", "create", "qtel.ipv4.input-ports-tcp", "bitmap:port", "range",
                                         "0-65535"})
                  .status,
              0);
    Agent clear({"clear-firewall"});
    EXPECT_EQ(clear.Wait(), 0) << clear.Output();
    const auto out = clear.Output();
    EXPECT_NE(out.find(std::string("Clearing without the merged configuration ") + kMerged), std::string::npos) << out;
    EXPECT_NE(out.find("clear-firewall completed"), std::string::npos) << out;
    for (const auto& tool : tools)
      EXPECT_NE(qtel::testing::RunCommand({tool, "-w", "-n", "-L", "INPUT_quorvantel"}).status, 0) << tool;
    EXPECT_NE(qtel::testing::RunCommand({"ipset", "list", "-n", "qtel.ipv4.input-ports-tcp"}).status, 0);
  }
}

// On a host whose firewall lives in nftables the legacy tools have no
// tables: the clear must not make them (every iptables call would warn of
// legacy tables from then on). A network namespace of its own starts with
// no tables at all.
TEST_F(TarrowindTest, ClearFirewallMakesNoLegacyTablesOnAnNftHost) {
  WriteMerged();
  const std::string script =
      std::string("iptables-nft -w -N OUTPUT_quorvantel && ip6tables-nft -w -N OUTPUT_quorvantel || exit 9; ") +
      TARROWIND_BINARY +
      " clear-firewall; rc=$?; "
      "echo \"legacy tables: [$(cat /proc/net/ip_tables_names /proc/net/ip6_tables_names 2>/dev/null)]\"; "
      "echo \"nft leftovers: [$( (iptables-nft-save; ip6tables-nft-save) | grep quorvantel | grep -v ossec)]\"; "
      "exit $rc";
  Agent clear({"-n", "--", "/bin/sh", "-c", script}, {}, "/usr/bin/unshare");
  EXPECT_EQ(clear.Wait(), 0) << clear.Output();
  const auto out = clear.Output();
  EXPECT_NE(out.find("clear-firewall completed"), std::string::npos) << out;
  EXPECT_NE(out.find("legacy tables: []"), std::string::npos) << out;
  EXPECT_NE(out.find("nft leftovers: []"), std::string::npos) << out;
}

}  // namespace

namespace {

// The broker branch with the real nats-server; the connect guard stays off in
// tests, since it would attach to the host's root cgroup.
std::map<std::string, std::string> BrokerEnv(std::map<std::string, std::string> extra = {}) {
  std::map<std::string, std::string> env = {{"QTEL_NATS_ENABLED", "true"}, {"QTEL_NATS_BPF_GUARD", "false"}};
  for (auto& [k, v] : extra) env[k] = v;
  return env;
}

TEST_F(TarrowindTest, RunsTheBrokerAndStopsItWithTheAgent) {
  WriteMerged();
  // The databases as the installer creates them.
  ASSERT_EQ(qtel::testing::RunCommand({"bash", qtel::testing::SourceDir() + "/scripts/create-databases.sh",
                                       "/var/quorvantel"})
                .status,
            0);
  Agent agent({}, BrokerEnv());
  ASSERT_TRUE(agent.WaitFor("Message Bus started", 20s)) << agent.Output();
  const auto out = agent.Output();
  EXPECT_NE(out.find("natsbus: API_OUTBOUND stream provisioned"), std::string::npos) << out;
  EXPECT_NE(out.find("natsbus: client connection established for API consumer"), std::string::npos) << out;
  EXPECT_LT(out.find("Starting agent"), out.find("natsbus: server started on 127.0.0.1:44222")) << out;
  EXPECT_EQ(ReadFile("/var/run/quorvantel/nats.addr"), "127.0.0.1:44222");
  EXPECT_EQ(ReadFile("/var/run/quorvantel/nats.token").size(), 64u);
  pid_t broker = std::stoi(ReadFile("/var/quorvantel/nats/.broker.pid"));

  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(20s), 0);
  const auto end = agent.Output();
  EXPECT_LT(end.find("Agent stopped"), end.find("natsbus: server stopped")) << end;
  EXPECT_FALSE(std::filesystem::exists("/var/run/quorvantel/nats.token"));
  EXPECT_FALSE(std::filesystem::exists(kPIDFile));
  EXPECT_TRUE(WaitUntil([&] { return kill(broker, 0) != 0; }, 5s)) << "broker still running";
}

TEST_F(TarrowindTest, KilledAgentLeavesNoBrokerBehind) {
  WriteMerged();
  Agent agent({}, BrokerEnv());
  ASSERT_TRUE(agent.WaitFor("Message Bus started", 20s)) << agent.Output();
  pid_t broker = std::stoi(ReadFile("/var/quorvantel/nats/.broker.pid"));
  agent.Signal(SIGKILL);
  agent.Wait();
  EXPECT_TRUE(WaitUntil([&] {
    std::string stat = ReadFile("/proc/" + std::to_string(broker) + "/stat");
    return stat.empty() || stat.find(") Z") != std::string::npos;
  }, 5s)) << "broker outlived the agent";
}

TEST_F(TarrowindTest, BrokerThatCannotStartLeavesTheAgentRunningAndIsTriedAgain) {
  WriteMerged();
  // A file where the store directory should be.
  qtel::testing::WriteFile("/var/quorvantel/not-a-dir", "x");
  std::filesystem::remove("/var/run/quorvantel/nats.token");
  Agent agent({}, BrokerEnv({{"QTEL_NATS_STORE_DIR", "/var/quorvantel/not-a-dir/nats"}}));
  ASSERT_TRUE(agent.WaitFor("Message Bus started", 20s)) << "the sensors and blocking run: " << agent.Output();
  auto out = agent.Output();
  EXPECT_NE(out.find("natsbus: failed to start server: natsbus: create store dir /var/quorvantel/not-a-dir/nats"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("API client using NATS transport"), std::string::npos) << out;
  // Once the store can be made, a later try brings the broker up.
  std::filesystem::remove("/var/quorvantel/not-a-dir");
  ASSERT_TRUE(agent.WaitFor("natsbus: broker running after an earlier failure", 30s)) << agent.Output();
  EXPECT_EQ(ReadFile("/var/run/quorvantel/nats.token").size(), 64u);
  // The API client consumes its stream as if it had been there at the start.
  EXPECT_TRUE(agent.WaitFor("natsbus: client connection established for API consumer", 10s)) << agent.Output();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(20s), 0);
  out = agent.Output();
  EXPECT_LT(out.find("Agent stopped"), out.find("natsbus: server stopped")) << out;
  EXPECT_FALSE(std::filesystem::exists("/var/run/quorvantel/nats.token"));
  EXPECT_FALSE(std::filesystem::exists(kPIDFile));
  std::filesystem::remove_all("/var/quorvantel/not-a-dir");
}

TEST_F(TarrowindTest, KilledBrokerIsReportedAndRestartedAndTheStopStaysQuick) {
  WriteMerged();
  Agent agent({}, BrokerEnv());
  ASSERT_TRUE(agent.WaitFor("Message Bus started", 20s)) << agent.Output();
  const pid_t first = std::stoi(ReadFile("/var/quorvantel/nats/.broker.pid"));
  kill(first, SIGKILL);
  ASSERT_TRUE(agent.WaitFor("natsbus: broker ended unexpectedly", 10s)) << agent.Output();
  ASSERT_TRUE(agent.WaitFor("natsbus: broker restarted on 127.0.0.1:44222", 20s)) << agent.Output();
  const pid_t second = std::stoi(ReadFile("/var/quorvantel/nats/.broker.pid"));
  EXPECT_NE(second, first);
  EXPECT_EQ(kill(second, 0), 0) << "the new broker runs";
  EXPECT_EQ(ReadFile("/var/run/quorvantel/nats.addr"), "127.0.0.1:44222") << "publishers find it where it was";
  const auto t0 = std::chrono::steady_clock::now();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(20s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s) << agent.Output();
  const auto out = agent.Output();
  EXPECT_LT(out.find("Agent stopped"), out.find("natsbus: server stopped")) << "stopped, not killed: " << out;
  EXPECT_TRUE(WaitUntil([&] { return kill(second, 0) != 0; }, 5s)) << "broker still running";
}

// A port taken while the broker was down: it comes back on another, the
// address file says where, and the API client consumes there.
TEST_F(TarrowindTest, KilledBrokerWhosePortWasTakenComesBackOnAnother) {
  WriteMerged();
  Agent agent({}, BrokerEnv());
  ASSERT_TRUE(agent.WaitFor("Message Bus started", 20s)) << agent.Output();
  kill(std::stoi(ReadFile("/var/quorvantel/nats/.broker.pid")), SIGKILL);
  auto taken = qtel::testing::TakeLoopbackPort(44222);
  ASSERT_TRUE(taken.Valid());
  ASSERT_TRUE(agent.WaitFor("natsbus: broker restarted on 127.0.0.1:", 30s)) << agent.Output();
  const auto addr = ReadFile("/var/run/quorvantel/nats.addr");
  EXPECT_NE(addr, "127.0.0.1:44222");
  EXPECT_TRUE(agent.WaitFor("natsbus: broker restarted on " + addr)) << agent.Output();
  EXPECT_TRUE(WaitUntil([&] { return Count(agent.Output(), "client connection established for API consumer") == 2; },
                        10s))
      << agent.Output();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(20s), 0);
}

// The agent's connections to the broker cut while the broker runs (as an
// operator's `ss -K` does): the API consumer is handed a new connection to
// the same broker, and the stop stays clean.
TEST_F(TarrowindTest, BrokerConnectionCutWhileTheBrokerRunsIsReplaced) {
  WriteMerged();
  Agent agent({}, BrokerEnv());
  ASSERT_TRUE(agent.WaitFor("Message Bus started", 20s)) << agent.Output();
  const auto broker = ReadFile("/var/quorvantel/nats/.broker.pid");
  const std::string handed = "natsbus: client connection established for API consumer";
  ASSERT_EQ(Count(agent.Output(), handed), 1u) << agent.Output();
  ASSERT_GE(qtel::testing::CutConnections({"dport", "=", ":44222"}), 1);
  ASSERT_TRUE(agent.WaitFor("natsbus: the API consumer's connection closed while the broker runs")) << agent.Output();
  ASSERT_TRUE(WaitUntil([&] { return Count(agent.Output(), handed) == 2; })) << agent.Output();
  EXPECT_EQ(ReadFile("/var/quorvantel/nats/.broker.pid"), broker) << "the same broker";
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(20s), 0);
  const auto out = agent.Output();
  EXPECT_LT(out.find("Agent stopped"), out.find("natsbus: server stopped")) << out;
  EXPECT_EQ(Count(out, handed), 2u) << "handed over once: " << out;
}

// A broker down at the stop (it crashed and waits for its restart) stays
// down, and the stop does not wait for it.
TEST_F(TarrowindTest, BrokerDownAtTheStopStaysDownAndTheStopStaysQuick) {
  WriteMerged();
  Agent agent({}, BrokerEnv());
  ASSERT_TRUE(agent.WaitFor("Message Bus started", 20s)) << agent.Output();
  kill(std::stoi(ReadFile("/var/quorvantel/nats/.broker.pid")), SIGKILL);
  ASSERT_TRUE(agent.WaitFor("natsbus: broker ended unexpectedly", 10s)) << agent.Output();
  const auto t0 = std::chrono::steady_clock::now();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(20s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s) << agent.Output();
  EXPECT_EQ(agent.Output().find("natsbus: broker restarted"), std::string::npos) << agent.Output();
}

TEST_F(TarrowindTest, FailureReportedAtStartUpIsReportedOnce) {
  WriteMerged();
  base::sentry::testing::FakeServer reports;
  qtel::testing::WriteFile("/var/quorvantel/not-a-dir", "x");
  auto env = BrokerEnv({{"QTEL_NATS_STORE_DIR", "/var/quorvantel/not-a-dir/nats"}});
  env["QTEL_SENTRY_DSN"] = reports.Dsn();
  Agent agent({}, env);
  ASSERT_TRUE(agent.WaitFor("Message Bus started", 30s)) << agent.Output();
  // The tries that follow are no new failure to report.
  ASSERT_TRUE(agent.WaitFor("natsbus: broker still unavailable", 10s)) << agent.Output();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(30s), 0) << agent.Output();
  int about_broker = 0;
  for (auto ev : reports.Events()) {
    // Later events carry the failure's lines among their breadcrumbs.
    ev.erase("breadcrumbs");
    if (ev.dump().find("natsbus: create store dir") != std::string::npos) ++about_broker;
  }
  EXPECT_EQ(about_broker, 1) << agent.Output();
}

}  // namespace

namespace {

// Error entries become reports that name the server by the identifier the
// installer left in /var/quorvantel/kxid.
TEST_F(TarrowindTest, ErrorReportsCarryTheServerIdentity) {
  WriteMerged();
  qtel::testing::WriteFile("/var/quorvantel/kxid", "  server-4711\n");
  base::sentry::testing::FakeServer reports;
  // The missing service-token file is logged as an error once reporting runs.
  Agent agent({}, {{"QTEL_SENTRY_DSN", reports.Dsn()}});
  ASSERT_TRUE(agent.WaitFor("Message Bus started")) << agent.Output();
  ASSERT_TRUE(reports.WaitForItems(1)) << agent.Output();
  auto events = reports.Events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0]["user"]["id"], "server-4711") << events[0].dump();
  EXPECT_EQ(events[0]["tags"]["server_id"], "server-4711") << events[0].dump();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0);
  std::filesystem::remove("/var/quorvantel/kxid");
}

// The last reports wait for an endpoint that does not answer only within
// the stop's own time.
TEST_F(TarrowindTest, AnErrorReportEndpointThatNeverAnswersDoesNotHoldUpTheExit) {
  WriteMerged();
  base::sentry::testing::FakeServer reports;
  reports.Stall(true);
  // The missing service-token file is logged as an error once reporting runs.
  Agent agent({}, {{"QTEL_SENTRY_DSN", reports.Dsn()}});
  ASSERT_TRUE(agent.WaitFor("Message Bus started")) << agent.Output();
  const auto t0 = std::chrono::steady_clock::now();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(30s), 0) << agent.Output();
  const auto took = std::chrono::steady_clock::now() - t0;
  RecordProperty("stop_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_LT(took, 10s) << agent.Output();
  EXPECT_NE(agent.Output().find("Agent stopped"), std::string::npos);
  reports.Stall(false);
}

}  // namespace

namespace {

using qtel::testing::PeerNamespace;
using qtel::testing::RunCommand;
namespace morl = tarrowind::subsys::morl;

const char* kResidentDB = "/var/quorvantel/quorvantel-resident.db";

// One query on the agent's database through the sqlite3 program; rows one a
// line, columns joined by "|".
std::string Query(const std::string& sql) {
  auto r = RunCommand({"sqlite3", "-readonly", kResidentDB, sql});
  EXPECT_EQ(r.status, 0) << sql << ": " << r.output;
  return r.output;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// The shipped example with the flood detector on and floods black-listed.
std::string FloodConfig() {
  std::string conf = ReadFile(qtel::testing::SourceDir() + "/examples/quorvantel-merged.config");
  const std::string off = "ENHANCED_DOS:\n  enabled: false\n  action: graylist\n";
  auto at = conf.find(off);
  if (at == std::string::npos) return "";
  conf.replace(at, off.size(),
               "ENHANCED_DOS:\n  enabled: true\n  action: blacklist\n  timeframe: 60\n  default_limit: 5\n");
  return conf + "ERROR_REPORTING:\n  enable: false\n";
}

// Whole-agent runs on the example configuration, each from a clean firewall
// and fresh databases (earlier tests of this program leave their sets).
class AgentRunTest : public TarrowindTest {
 protected:
  void SetUp() override {
    TarrowindTest::SetUp();
    if (IsSkipped()) return;
    const auto conf = FloodConfig();
    ASSERT_FALSE(conf.empty()) << "the example's ENHANCED_DOS section changed";
    qtel::testing::WriteFile(kMerged, conf);
    Agent clear({"clear-firewall"});
    ASSERT_EQ(clear.Wait(), 0) << clear.Output();
    for (const char* db : {"quorvantel-resident.db", "quorvantel.db", "quorvantel-ipsetlists.db"})
      std::filesystem::remove(std::string("/var/quorvantel/") + db);
    ASSERT_TRUE(tarrowind::common::db::CreateSchema("/var/quorvantel"));
    // The WAF daemon knows no allowed address; without it every address counts as allowed.
    wafd_ = std::make_unique<morl::testing::FakeDaemon>(
        morl::kSocketPath, morl::testing::FakeDaemon::Always(morl::testing::FakeDaemon::Answer({})));
  }
  void TearDown() override { wafd_.reset(); }

  std::unique_ptr<morl::testing::FakeDaemon> wafd_;
};

// gustmoor beside an agent whose first pass has made the sets, and a flood
// of connections from the peer namespace's client to a listener of this
// host. Ends with gustmoor stopped and the connections closed.
class GustmoorFlood {
 public:
  const std::string client = PeerNamespace::kPeerAddr;

  explicit GustmoorFlood(const Agent& agent) : agent_(agent) {
    PeerNamespace::Ensure();
    RunCommand({"conntrack", "-F"});
  }
  ~GustmoorFlood() {
    for (int fd : conns_) ::close(fd);
    if (listener_ >= 0) ::close(listener_);
  }
  // Waits for the sets, starts gustmoor and floods.
  void Start() {
    ASSERT_TRUE(agent_.WaitFor("IP sets verification and initialization completed", 120s)) << agent_.Output();
    ASSERT_TRUE(gustmoor_.WaitFor("Daemon is ready.", 30s)) << gustmoor_.Output();
    port_ = PeerNamespace::Listen(listener_);
    ASSERT_TRUE(PeerNamespace::TryConnect(port_, 10s)) << "the client cannot reach the listener at all";
    conns_ = PeerNamespace::Connect(port_, 8);
    EXPECT_EQ(conns_.size(), 8u);
  }
  bool ClientBlackListed() const {
    return WaitUntil([&] { return RunCommand({"ipset", "test", "qtel.ipv4.blacklist", client}).status == 0; }, 60s);
  }
  bool ClientConnects() const { return PeerNamespace::TryConnect(port_, 3s); }
  std::string Output() const { return gustmoor_.Output() + agent_.Output(); }
  void StopGustmoor() {
    gustmoor_.Signal(SIGTERM);
    EXPECT_EQ(gustmoor_.Wait(), 0) << gustmoor_.Output();
  }

 private:
  const Agent& agent_;
  Agent gustmoor_{{"-log2stderr", "-debug"}, {}, GUSTMOOR_BINARY};
  int listener_ = -1, port_ = 0;
  std::vector<int> conns_;
};

TEST_F(AgentRunTest, ConnectionFloodReportedByGustmoorBlackListsTheClient) {
  Agent agent({}, {{"QTEL_AGGREGATE_MESSAGE_INTERVAL", "1s"}});
  // Floods are applied to sets the first pass of the rules manager makes.
  GustmoorFlood flood(agent);
  ASSERT_NO_FATAL_FAILURE(flood.Start());
  const std::string& client = flood.client;
  ASSERT_TRUE(flood.ClientBlackListed()) << flood.Output();
  // Black-listed for good: no timeout in the set, none in the row.
  EXPECT_NE(RunCommand({"ipset", "list", "qtel.ipv4.blacklist"}).output.find(client + " timeout 0\n"),
            std::string::npos);
  EXPECT_EQ(Query("SELECT listname, expiration, comment, imported_from, scope, manual FROM iplist WHERE ip = '" +
                  client + "'"),
            "BLACK|0|Automatically blocked due to distributed attack|Quorvantel|local|0\n");
  EXPECT_FALSE(flood.ClientConnects()) << "a new connection from the black-listed client was accepted";

  // The flood's incident is stored once its aggregation interval ends.
  EXPECT_TRUE(WaitUntil([&] {
    return Query("SELECT plugin, rule, name FROM incident WHERE abuser = '" + client + "'") ==
           "enhanced_dos|enhanced_dos|Enhanced DoS detection\n";
  }, 30s)) << Query("SELECT * FROM incident") << agent.Output();

  flood.StopGustmoor();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << agent.Output();
}

// A client of the agent's generic socket, or -1.
int DialGeneric() {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, "/run/rovovazerarurod/generic_sensor.sock.2", sizeof sa.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// What gustmoor writes for one flood from `ip`.
std::string FloodPair(const std::string& ip) {
  std::string out;
  for (const char* method : {"ALERT", "INCIDENT"})
    out += R"({"method":")" + std::string(method) + R"(","attackers_ip":")" + ip +
           R"(","plugin_id":"enhanced_dos","rule":"enhanced_dos","name":"Enhanced DoS detection","timestamp":)" +
           std::to_string(std::time(nullptr)) + "}\n";
  return out;
}

// The sum of the counts that lines holding `text` begin their message with.
int64_t Counted(const std::string& log, const std::string& text) {
  int64_t n = 0;
  for (const auto& line : Lines(log)) {
    auto at = line.find(text);
    if (at == std::string::npos) continue;
    auto start = line.rfind('\t', at);
    n += std::atoll(line.c_str() + (start == std::string::npos ? 0 : start + 1));
  }
  return n;
}

std::string Rules();

// SIGTERM right after 20 peers wrote 150 flood reports each and ended, with
// a WAF daemon that answers each look-up after a tenth of a second and holds
// every answer after its 1,500th until the drain has run out: the stop
// cannot look all of them up however fast the machine, yet the drain gets
// most of its time, and
// every attacker is in the black list or counted in the log among the lines
// not handed on (each unhandled attacker's two lines among them). A peer that died in the middle of a line and one that
// keeps writing are there too; the agent still ends by its deadline. The
// drain does not take the time the rules manager needs to remove its rules:
// with another program's large table beside them, which makes every
// iptables run slow, they are gone all the same when the agent has ended,
// with status 0.
TEST_F(AgentRunTest, SigtermRightAfterPeersEndedLeavesNoAttackerUncounted) {
  wafd_.reset();
  wafd_ = std::make_unique<morl::testing::FakeDaemon>(morl::kSocketPath, nullptr, 64);
  // How far the look-ups get decides nothing here: the answers stop at a
  // count, not at a time. The daemon lets held answers go when it ends.
  constexpr int kAnswered = 1500;
  wafd_->SetHandler([daemon = wafd_.get(), asked = std::make_shared<std::atomic<int>>(0)](
                        const quorvantelmorl::SearchIPRequest&) {
    std::this_thread::sleep_for(100ms);
    if (asked->fetch_add(1) >= kAnswered) daemon->HoldAnswers();
    return morl::testing::Reply{{morl::testing::FakeDaemon::Frame(morl::testing::FakeDaemon::Answer({}))}};
  });
  Agent agent;
  ASSERT_TRUE(agent.WaitFor("IP sets verification and initialization completed", 120s)) << agent.Output();
  ASSERT_TRUE(WaitUntil([] { return Rules().find("-A INPUT -j INPUT_quorvantel\n") != std::string::npos; }, 60s));
  {
    std::string foreign = "*filter\n:foreign - [0:0]\n";
    for (int i = 0; i < 20000; ++i) foreign += fmt::format("-A foreign -s 10.99.{}.{}/32 -j ACCEPT\n", i / 250, i % 250);
    foreign += "COMMIT\n";
    qtel::testing::WriteFile("/run/foreign.rules", foreign);
    auto r = RunCommand({"iptables-restore", "--noflush", "/run/foreign.rules"});
    ASSERT_EQ(r.status, 0) << r.output;
  }

  constexpr int kPeers = 20, kEach = 150;
  auto attacker = [](int peer, int i) { return fmt::format("10.{}.{}.{}", peer, i / 250, i % 250 + 1); };
  for (int t = 0; t < kPeers; ++t) {
    std::string lines;
    for (int i = 0; i < kEach; ++i) lines += FloodPair(attacker(t, i));
    int fd = DialGeneric();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, lines));
    ::close(fd);
  }
  {
    int fd = DialGeneric();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, FloodPair("10.30.0.1") + R"({"method":"ALERT","attackers_ip":"10.30.)"));
    ::close(fd);
  }
  // Stopped and joined on every way out of the test.
  std::jthread writer([](std::stop_token stop) {
    int fd = DialGeneric();
    if (fd < 0) return;
    timeval tv{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    for (int i = 0;
         !stop.stop_requested() && SendAll(fd, FloodPair(fmt::format("10.40.{}.{}", i / 250 % 250, i % 250 + 1)));
         ++i)
      std::this_thread::sleep_for(5ms);
    ::close(fd);
  });
  const auto t0 = std::chrono::steady_clock::now();
  agent.Signal(SIGTERM);
  // The look-ups cannot all be answered: the drain runs out, when only a
  // reserve of the agent's time is left.
  ASSERT_TRUE(agent.WaitFor("Stopping the intake of GenericSensorPlugin is timed out", 30s)) << agent.Output();
  const auto drained = std::chrono::steady_clock::now() - t0;
  wafd_->ReleaseAnswers();
  const int status = agent.Wait(60s);
  const auto took = std::chrono::steady_clock::now() - t0;
  writer.request_stop();
  writer.join();
  ASSERT_EQ(status, 0) << agent.Output();

  const auto members = RunCommand({"ipset", "list", "qtel.ipv4.blacklist"}).output;
  int in_set = 0;
  for (int t = 0; t < kPeers; ++t)
    for (int i = 0; i < kEach; ++i) in_set += members.find("\n" + attacker(t, i) + " ") != std::string::npos;
  const auto log = agent.Output();
  const int64_t counted = Counted(log, "message(s) read from peers were not handed to the bus at shutdown") +
                          Counted(log, "bus message(s) were dropped undelivered during shutdown");
  std::string warnings;
  for (const auto& line : Lines(log))
    if (line.find("\tWARN\t") != std::string::npos || line.find("\tERROR\t") != std::string::npos)
      if (line.find("dropped during shutdown (dropped so far") == std::string::npos) warnings += line + "\n";
  RecordProperty("in_set", in_set);
  RecordProperty("counted", static_cast<int>(counted));
  RecordProperty("drain_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(drained).count()));
  ASSERT_LT(in_set, kPeers * kEach) << "every look-up was done in time: nothing shows";
  EXPECT_GE(in_set + counted, kPeers * kEach) << in_set << " in the set\n" << warnings;
  EXPECT_GE(drained, 4s) << "the drain had the stop's 14 s but what is kept for the later phases";
  EXPECT_LT(took, 25s) << warnings;

  // How long the removal took, from the log's times of day.
  auto millis = [&](const std::string& text) -> int64_t {
    int64_t at = -1;
    for (const auto& line : Lines(log))
      if (line.find(text) != std::string::npos && line.size() > 23)
        at = ((std::atoll(line.c_str() + 11) * 60 + std::atoll(line.c_str() + 14)) * 60 + std::atoll(line.c_str() + 17)) * 1000 +
             std::atoll(line.c_str() + 20);
    return at;
  };
  RecordProperty("cleanup_ms", static_cast<int>(millis("Plugin RulesChecker Finished") - millis("Clearing firewall for IPv4")));
  const auto rules = Rules();
  qtel::testing::WriteFile("/run/foreign.rules", "*filter\n-F foreign\n-X foreign\nCOMMIT\n");
  RunCommand({"iptables-restore", "--noflush", "/run/foreign.rules"});
  // The removal may end after the manager's own stop, in the time the exit
  // leaves; what counts is that it ends, and that nothing is left.
  EXPECT_EQ(log.find("left in place"), std::string::npos) << warnings;
  for (const auto& line : Lines(rules)) {
    if (line.find("quorvantel") != std::string::npos) {
      EXPECT_EQ(line, ":quorvantel_ossec -") << warnings;
    }
  }
}

// A network namespace of the test's own in which the default iptables tools
// are the legacy ones, which wait for the xtables lock: `ip netns exec` binds
// each entry of /etc/netns/<name> over /etc, and the alternatives there name
// the legacy tools. The legacy tables the agent makes go with the namespace.
class LegacyNamespace {
 public:
  static constexpr const char* kName = "qtellegacy";
  LegacyNamespace() {
    namespace fs = std::filesystem;
    RunCommand({"ip", "netns", "del", kName});
    for (const std::vector<std::string>& argv :
         {std::vector<std::string>{"ip", "netns", "add", kName}, {"ip", "-n", kName, "link", "set", "lo", "up"}})
      EXPECT_EQ(RunCommand(argv).status, 0) << argv[1];
    const fs::path dir = fs::path("/etc/netns") / kName / "alternatives";
    fs::remove_all(dir.parent_path());
    fs::create_directories(dir);
    for (const auto& e : fs::directory_iterator("/etc/alternatives"))
      if (e.is_symlink()) fs::create_symlink(fs::read_symlink(e.path()), dir / e.path().filename());
    for (const std::string family : {"iptables", "ip6tables"})
      for (const std::string tail : {"", "-restore", "-save"}) {
        fs::remove(dir / (family + tail));
        fs::create_symlink("/usr/sbin/" + family + "-legacy" + tail, dir / (family + tail));
      }
  }
  ~LegacyNamespace() {
    RunCommand({"ip", "netns", "del", kName});
    std::filesystem::remove_all(std::filesystem::path("/etc/netns") / kName);
  }
  static std::vector<std::string> In(std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"ip", "netns", "exec", kName});
    return argv;
  }
  // From now on the namespace's `tool` (as "iptables-restore") is `path`.
  static void StandIn(const std::string& tool, const std::string& path) {
    const auto link = std::filesystem::path("/etc/netns") / kName / "alternatives" / tool;
    std::filesystem::remove(link);
    std::filesystem::create_symlink(path, link);
  }
  // The tables of both families there, as the save tools print them.
  static std::string Rules() {
    std::string all;
    for (const char* tool : {"iptables-save", "ip6tables-save"}) all += RunCommand(In({tool})).output;
    return all;
  }
};

// Another program holds the xtables lock from the SIGTERM on. Held to the
// agent's end, the stop cannot remove the agent's rules: it says which it
// left, at error level, and ends by its deadline with status 1. Let go only
// once the plugin manager has given up waiting for the rules manager, the
// removal still has the time the exit does not use, and ends with nothing
// of the agent's left and status 0.
TEST_F(AgentRunTest, StopThatCannotRemoveTheRulesSaysSoAndOneThatCanUsesTheTimeLeft) {
  for (const bool holdToTheEnd : {true, false}) {
    SCOPED_TRACE(holdToTheEnd ? "held to the end" : "let go when the manager gives up");
    LegacyNamespace ns;
    if (RunCommand(LegacyNamespace::In({"iptables-legacy", "-t", "filter", "-L", "-n"})).status != 0)
      GTEST_SKIP() << "this kernel has no legacy xtables";
    Agent agent({"netns", "exec", LegacyNamespace::kName, TARROWIND_BINARY}, {}, "/usr/sbin/ip");
    ASSERT_TRUE(agent.WaitFor("IP sets verification and initialization completed", 120s)) << agent.Output();
    ASSERT_TRUE(WaitUntil(
        [] { return LegacyNamespace::Rules().find("-A INPUT -j INPUT_quorvantel\n") != std::string::npos; }, 60s))
        << LegacyNamespace::Rules();
    // Closed on every way out; not inherited by the agent's children.
    struct Lock {
      int fd = ::open("/run/xtables.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      ~Lock() { Release(); }
      void Release() {
        if (fd >= 0) ::close(std::exchange(fd, -1));
      }
    } lock;
    ASSERT_EQ(::flock(lock.fd, LOCK_EX), 0);
    const auto t0 = std::chrono::steady_clock::now();
    agent.Signal(SIGTERM);
    if (!holdToTheEnd) {
      ASSERT_TRUE(agent.WaitFor("Waiting for done RulesManager is timed out", 30s)) << agent.Output();
      lock.Release();
    }
    const int status = agent.Wait(60s);
    const auto took = std::chrono::steady_clock::now() - t0;
    lock.Release();
    const auto log = agent.Output();
    const auto rules = LegacyNamespace::Rules();
    EXPECT_LT(took, 22s) << log;
    if (holdToTheEnd) {
      EXPECT_EQ(status, 1) << log;
      std::string named;
      for (const auto& line : Lines(log))
        if (line.find("The agent's firewall rules were left in place at the stop: ") != std::string::npos) named = line;
      EXPECT_NE(named.find("\tERROR\t"), std::string::npos) << log;
      for (const char* what : {"IPv4 chains: filter INPUT_quorvantel, ", "; hooks: ", "filter INPUT -j INPUT_quorvantel",
                               "; IPv6 chains: ", " (another program held the xtables lock; "})
        EXPECT_NE(named.find(what), std::string::npos) << what << "\n" << log;
      EXPECT_NE(rules.find("-A INPUT -j INPUT_quorvantel\n"), std::string::npos) << rules;
    } else {
      EXPECT_EQ(status, 0) << log;
      EXPECT_EQ(log.find("left in place"), std::string::npos) << log;
      for (const auto& line : Lines(rules)) {
        if (line.find("quorvantel") != std::string::npos) {
          EXPECT_TRUE(line.starts_with(":quorvantel_ossec ")) << rules;
        }
      }
    }
  }
}

// A reset of the SMTP chains that hangs (its restore tool never ends) has
// only the time that the agent's own chains and hooks left: they are gone
// when the agent has ended. The stop names the SMTP chains it left and the
// step in which the time ran out, and ends by its deadline with status 1.
TEST_F(AgentRunTest, HungResetOfTheSMTPChainsStillClearsTheAgentsOwnChains) {
  LegacyNamespace ns;
  if (RunCommand(LegacyNamespace::In({"iptables-legacy", "-t", "filter", "-L", "-n"})).status != 0)
    GTEST_SKIP() << "this kernel has no legacy xtables";
  qtel::testing::WriteFile(kMerged, FloodConfig() + "SMTP_BLOCKING:\n  enable: true\n  ports: [25]\n");
  Agent agent({"netns", "exec", LegacyNamespace::kName, TARROWIND_BINARY}, {}, "/usr/sbin/ip");
  ASSERT_TRUE(agent.WaitFor("IP sets verification and initialization completed", 120s)) << agent.Output();
  ASSERT_TRUE(WaitUntil([] {
    const auto rules = LegacyNamespace::Rules();
    return rules.find("-A INPUT -j INPUT_quorvantel\n") != std::string::npos &&
           rules.find("-A OUTPUT -j OUTPUT_quorvantel_SMTP\n") != std::string::npos;
  }, 60s)) << LegacyNamespace::Rules() << agent.Output();
  // Only the reset deletes the SMTP jump; every other batch goes through.
  qtel::testing::WriteFile("/run/hung-smtp-restore",
                           "#!/bin/sh\nin=$(cat)\ncase \"$in\" in *'--delete OUTPUT -j OUTPUT_quorvantel_SMTP'*) exec "
                           "sleep 600;; esac\nprintf '%s\\n' \"$in\" | /usr/sbin/iptables-legacy-restore \"$@\"\n");
  ASSERT_EQ(::chmod("/run/hung-smtp-restore", 0755), 0);
  LegacyNamespace::StandIn("iptables-restore", "/run/hung-smtp-restore");
  const auto t0 = std::chrono::steady_clock::now();
  agent.Signal(SIGTERM);
  const int status = agent.Wait(60s);
  const auto took = std::chrono::steady_clock::now() - t0;
  const auto log = agent.Output();
  const auto rules = LegacyNamespace::Rules();
  EXPECT_LT(took, 22s) << log;
  EXPECT_EQ(status, 1) << log;
  std::string named;
  for (const auto& line : Lines(log))
    if (line.find("The agent's firewall rules were left in place at the stop: ") != std::string::npos) named = line;
  EXPECT_NE(named.find("IPv4 chains: filter OUTPUT_quorvantel_SMTP"), std::string::npos) << log;
  EXPECT_NE(named.find(" (the removal's time ran out in the reset of the SMTP chains)"), std::string::npos) << log;
  EXPECT_EQ(named.find("INPUT_quorvantel"), std::string::npos) << named;
  for (const auto& line : Lines(rules)) {
    if (line.find("quorvantel") != std::string::npos) {
      EXPECT_TRUE(line.starts_with(":quorvantel_ossec ") || line.find("OUTPUT_quorvantel_SMTP") != std::string::npos)
          << rules;
    }
  }
}

// The DoS detector runs from the agent's start: a flood that is there before
// the agent starts is reported at the detector's first check, with no
// strategy change (none comes within the test), and not one whole interval
// of the shipped configuration (30 s) later.
TEST_F(AgentRunTest, ConnectionFloodPresentAtStartIsReportedByTheFirstCheck) {
  PeerNamespace::Ensure();
  auto conf = FloodConfig();
  const std::string dos = "DOS:\n  enabled: true\n  interval: 30\n  default_limit: 250\n";
  const auto at = conf.find(dos);
  ASSERT_NE(at, std::string::npos) << "the example's DOS section changed";
  conf.replace(at, dos.size(), "DOS:\n  enabled: true\n  interval: 2\n  default_limit: 5\n");
  qtel::testing::WriteFile(kMerged, conf);
  int listener = -1;
  const int port = PeerNamespace::Listen(listener);
  auto conns = PeerNamespace::Connect(port, 8);
  ASSERT_EQ(conns.size(), 8u);

  Agent agent({}, {{"QTEL_STRATEGY_CHECKER_TIMEOUT", "10m"}});
  ASSERT_TRUE(agent.WaitFor("Message Bus started", 120s)) << agent.Output();
  const auto started = std::chrono::steady_clock::now();
  const std::string report = std::string("Name:DOS detection Message:");
  const auto reported = [&] {
    for (const auto& line : Lines(agent.Output()))
      if (line.find(report) != std::string::npos && line.find("PluginID:sv_dos") != std::string::npos &&
          line.find(std::string("AttackersIP:") + PeerNamespace::kPeerAddr + " ") != std::string::npos &&
          line.find("}]) processed") != std::string::npos)
        return true;
    return false;
  };
  ASSERT_TRUE(WaitUntil(reported, 60s)) << agent.Output();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  RecordProperty("first_report_ms", static_cast<int>(took.count()));
  // Its first check comes within a few seconds of the start (the retry
  // tick, or the interval when shorter); well under the shipped interval.
  EXPECT_LT(took, 15s) << agent.Output();
  EXPECT_EQ(agent.Output().find("Plugin DosDetector activated"), std::string::npos) << agent.Output();
  EXPECT_EQ(agent.Output().find("Invalid interval value"), std::string::npos) << agent.Output();

  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << agent.Output();
  for (int fd : conns) ::close(fd);
  ::close(listener);
}

// The agent's rules of both families as the kernel holds them, without
// counters or the tools' time stamps.
std::string Rules() {
  std::string all;
  for (const char* tool : {"iptables-save", "ip6tables-save"}) {
    auto r = RunCommand({tool});
    EXPECT_EQ(r.status, 0) << tool << ": " << r.output;
    all += std::string("== ") + tool + "\n";
    for (auto& line : Lines(r.output)) {
      if (line.starts_with("#")) continue;
      if (line.starts_with(":")) line = line.substr(0, line.rfind(" ["));
      all += line + "\n";
    }
  }
  return all;
}

// The sets and their members, sorted; remaining timeouts left out. Each set
// keeps its hash seed (initval) for as long as it lives, so a set destroyed and
// made again, or swapped for a refilled copy, shows. The host-address allow
// sets are refilled at every check by design; their seeds are left out.
std::string Sets() {
  auto r = RunCommand({"ipset", "save"});
  EXPECT_EQ(r.status, 0) << r.output;
  std::vector<std::string> lines;
  for (auto& line : Lines(r.output)) {
    if (line.starts_with("add ")) {
      if (auto t = line.find(" timeout "); t != std::string::npos) line.erase(t);
    } else if (line.find(".whitelist.host_ips ") != std::string::npos) {
      if (auto t = line.find(" initval "); t != std::string::npos) line.erase(t);
    }
    lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  return all;
}

// A started agent's firewall is settled once its first IP-set pass and the
// rebuild and second pass of the first strategy change are done.
bool WaitSettled(const Agent& agent) {
  return agent.WaitFor("Firewall rules recreated due to StrategyChange PRIMARY_IDS", 180s) &&
         WaitUntil([&] {
           auto out = agent.Output();
           return Count(out, "IP sets verification and initialization completed") >= 2 &&
                  Count(out, "config-update finished successfully") >= 2;
         }, 120s);
}

// A remote list whose kernel step a stop cut off, on a host rebooted since
// (no kernel sets) whose list server cannot be reached: the agent fills the
// list's set from its rows, and the drop set takes it.
TEST_F(AgentRunTest, AListLeftUnappliedIsFilledFromItsRowsAfterAReboot) {
  auto r = RunCommand({"sqlite3", "/var/quorvantel/quorvantel-ipsetlists.db",
                       "INSERT INTO iplistpurpose (iplist_id, purpose) VALUES (7, 'drop'); "
                       "INSERT INTO iplistrecord (iplist_id, network_address, netmask, version) VALUES "
                       "(7, 3221225985, 4294967295, 4), (7, 3221225986, 4294967295, 4), "
                       "(7, 3221225987, 4294967295, 4)"});
  ASSERT_EQ(r.status, 0) << r.output;
  const std::string unapplied = "/var/quorvantel/remote_iplist_unapplied.json";
  qtel::testing::WriteFile(unapplied, "[7]\n");
  // Later agents of this program must not take the list for unapplied.
  struct Remove {
    std::string path;
    ~Remove() { std::filesystem::remove(path); }
  } remove{unapplied};
  RunCommand({"ipset", "destroy", "qtel.ipv4.7.id"});
  ASSERT_NE(RunCommand({"ipset", "list", "-n", "qtel.ipv4.7.id"}).status, 0);

  Agent agent({}, {{"QUORVANTEL_API_URL", "http://127.0.0.1:1"}});
  const std::vector<std::string> wanted = {"add qtel.ipv4.7.id 192.0.2.1\n", "add qtel.ipv4.7.id 192.0.2.2\n",
                                           "add qtel.ipv4.7.id 192.0.2.3\n",
                                           "add qtel.ipv4.drop.sync qtel.ipv4.7.id\n"};
  std::string sets;
  const bool filled = WaitUntil(
      [&] {
        sets = Sets();
        return std::all_of(wanted.begin(), wanted.end(),
                           [&](const std::string& line) { return sets.find(line) != std::string::npos; });
      },
      120s);
  EXPECT_TRUE(filled) << sets << agent.Output();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << agent.Output();
}

TEST_F(AgentRunTest, SecondStartFindsRulesAndSetsIntactAndChangesNothing) {
  const auto now = std::to_string(std::time(nullptr));
  for (const auto& row : std::vector<std::string>{
           // manual blocks of both families, one that expires in an hour, an allowed address
           "'203.0.113.9', 'BLACK', 0, 1, 3405803785, 4294967295, 4",
           "'2001:db8::/64', 'BLACK', 0, 1, 2306139568115548160, -1, 6",
           "'203.0.113.10', 'BLACK', " + now + " + 3600, 0, 3405803786, 4294967295, 4",
           "'192.0.2.10', 'WHITE', 0, 1, 3221225994, 4294967295, 4",
       }) {
    auto r = RunCommand({"sqlite3", kResidentDB,
                         "INSERT INTO iplist (ip, listname, expiration, manual, network_address, netmask, version, "
                         "scope) VALUES (" + row + ", 'local')"});
    ASSERT_EQ(r.status, 0) << r.output;
  }
  // Debug lines name the missing and redundant sets of every pass; the
  // strategy is settled within seconds rather than half a minute.
  const std::map<std::string, std::string> env = {
      {"DEBUG", "true"}, {"QTEL_STRATEGY_CHECKER_TIMEOUT", "1s"}, {"QTEL_STRATEGY_DEDUP_INTERVAL", "1s"}};

  Agent first({}, env);
  ASSERT_TRUE(WaitSettled(first)) << first.Output();
  const auto rules = Rules(), sets = Sets();
  for (const char* member : {"add qtel.ipv4.blacklist 203.0.113.9\n", "add qtel.ipv4.blacklist 203.0.113.10\n",
                             "add qtel.ipv6.blacklist 2001:db8::/64\n", "add qtel.ipv4.whitelist 192.0.2.10\n"})
    EXPECT_NE(sets.find(member), std::string::npos) << member << " missing in:\n" << sets;
  EXPECT_NE(rules.find("-A INPUT -j INPUT_quorvantel\n"), std::string::npos) << rules;
  // A fresh host has no static allow-list files yet: their sets are made
  // empty, and that is no failure.
  for (const char* set : {"qtel.ipv4.whitelist.static ", "qtel.ipv4.qtel_whitelist.static "}) {
    EXPECT_NE(sets.find(std::string("create ") + set), std::string::npos) << set << " missing in:\n" << sets;
    EXPECT_EQ(sets.find(std::string("add ") + set), std::string::npos) << sets;
  }
  for (const char* failed : {"Failed to create ipsets", "Can't reset"})
    EXPECT_EQ(first.Output().find(failed), std::string::npos) << failed;
  for (const auto& line : Lines(first.Output())) {
    if (line.find("\tERROR\t") == std::string::npos && line.find("\tWARN\t") == std::string::npos) continue;
    for (const char* about : {"description.json", "whitelist.static"}) EXPECT_EQ(line.find(about), std::string::npos) << line;
  }
  // IPv6 rules exist only where the kernel has IPv6 on.
  if (ReadFile("/sys/module/ipv6/parameters/disable").starts_with("0")) {
    EXPECT_NE(rules.find("--match-set qtel.ipv6.blacklist src"), std::string::npos) << rules;
  }
  first.Signal(SIGTERM);
  ASSERT_EQ(first.Wait(), 0) << first.Output();
  ASSERT_NE(first.Output().find("Agent stopped"), std::string::npos);
  // The rules go with the agent, but for the chain other programs may fill;
  // the sets stay, untouched.
  for (const auto& line : Lines(Rules())) {
    if (line.find("quorvantel") != std::string::npos) {
      EXPECT_EQ(line, ":quorvantel_ossec -");
    }
  }
  EXPECT_EQ(Sets(), sets);

  Agent second({}, env);
  ASSERT_TRUE(WaitSettled(second)) << second.Output();
  EXPECT_EQ(Rules(), rules);
  EXPECT_EQ(Sets(), sets);
  // Nothing was missing, redundant or outdated but the host-address sets.
  const auto out = second.Output();
  for (const auto& line : Lines(out)) {
    if (auto at = line.find("Missing ipsets: "); at != std::string::npos) {
      EXPECT_EQ(line.substr(at), "Missing ipsets: []");
    }
    if (auto at = line.find("Redundant ipsets: "); at != std::string::npos) {
      EXPECT_EQ(line.substr(at), "Redundant ipsets: ");
    }
    if (auto at = line.find("] ipsets are outdated"); at != std::string::npos) {
      const auto list = line.substr(0, at);
      EXPECT_EQ(Count(list, "(db: "), Count(list, ".whitelist.host_ips(db: -1, ")) << line;
    }
  }
  for (const char* rebuilt : {"Failed to create ipsets", "Can't reset", "Firewall rules recreated due to ConfigUpdate",
                              "Failed to clear firewall"})
    EXPECT_EQ(out.find(rebuilt), std::string::npos) << rebuilt;
  second.Signal(SIGTERM);
  EXPECT_EQ(second.Wait(), 0) << second.Output();
}

// A configuration written wrong ends no start: a typo saved while the agent
// ran would otherwise turn the next restart into a host without any rules
// (and a service manager restarting it into a loop). The rules of what reads
// are put in place, those of what does not (port blocking here) wait until
// it reads; with nothing that reads (the whole file), the rules of the
// defaults are put in place.
TEST_F(AgentRunTest, UnreadableConfigurationAtStartStillPutsTheRulesInPlace) {
  const struct {
    const char* name;
    const char* yaml;
    const char* error;
    bool rules_at_once;
  } cases[] = {
      {"a port list of the wrong type", "FIREWALL:\n  enabled: true\n  port_blocking_mode: DENY\n  TCP_IN_IPv4: notalist\n",
       "Unable to init rules configuration: reading FIREWALL config: ", true},
      {"YAML that does not parse", "FIREWALL: [DENY\n", "Unable to init rules configuration: reading CALVERNET config: ",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qtel::testing::WriteFile(kMerged, c.yaml);
    Agent agent({}, {{"QTEL_RULES_MANAGER_CONSISTENCY_CHECK_INTERVAL", "2s"}});
    ASSERT_TRUE(agent.WaitFor("IP sets verification and initialization completed", 120s)) << agent.Output();
    if (!c.rules_at_once) WriteMerged();
    ASSERT_TRUE(WaitUntil([] { return Rules().find("-A INPUT -j INPUT_quorvantel\n") != std::string::npos; }, 60s))
        << Rules() << agent.Output();
    const auto out = agent.Output();
    EXPECT_NE(out.find(c.error), std::string::npos) << out;
    EXPECT_EQ(out.find("FATAL"), std::string::npos) << out;
    const auto rules = Rules();
    EXPECT_NE(rules.find("--match-set qtel.ipv4.blacklist src"), std::string::npos) << rules;
    EXPECT_EQ(rules.find("-ports-tcp"), std::string::npos) << "no port blocking from a section that does not read";
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(), 0) << agent.Output();
  }
}

// A panel that rewrites the merged configuration in place leaves it empty,
// or not yet whole, for a moment; another program may take it away and put
// it back. The running agent keeps the settings that read last, on the
// alert path too: a flood detector's alert goes to the black list for good
// (ENHANCED_DOS, action blacklist), not to the gray list, which with the web
// shield off is only a database row. Each case starts from the example file
// read in full. A backup put back in its place is read whatever its time.
TEST_F(AgentRunTest, AlertOfTheFloodDetectorFollowsTheMergedFileThatReadsLast) {
  const std::string conf = FloodConfig();
  Agent agent({}, {{"QTEL_RULES_MANAGER_CHECK_INTERVAL", "1s"}});
  ASSERT_TRUE(agent.WaitFor("IP sets verification and initialization completed", 120s)) << agent.Output();
  const struct {
    const char* name;
    std::optional<std::string> merged;  // none: the file is gone
    const char* attacker;
  } cases[] = {
      {"emptied", "", "198.51.100.31"},
      {"only a comment", "# written by the panel\n", "198.51.100.32"},
      {"cut short in the middle of a list", "FIREWALL:\n  TCP_IN_IPv4: [\"20\", \"21\"", "198.51.100.33"},
      {"removed", std::nullopt, "198.51.100.34"},
      // Read whole: the restore below is older than this file.
      {"written whole", conf, "198.51.100.35"},
  };
  auto flood = [&](const char* attacker) {
    int fd = DialGeneric();
    ASSERT_GE(fd, 0) << agent.Output();
    ASSERT_TRUE(SendAll(fd, FloodPair(attacker)));
    ::close(fd);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.merged) qtel::testing::WriteFile(kMerged, *c.merged);
    else std::filesystem::remove(kMerged);
    flood(c.attacker);
    EXPECT_TRUE(WaitUntil([&] {
      return RunCommand({"ipset", "test", "qtel.ipv4.blacklist", c.attacker}).status == 0;
    }, 60s)) << Query("SELECT ip, listname, expiration FROM iplist") << agent.Output();
    EXPECT_EQ(Query(std::string("SELECT listname, expiration FROM iplist WHERE ip = '") + c.attacker + "'"),
              "BLACK|0\n");
    EXPECT_NE(RunCommand({"ipset", "test", "qtel.ipv4.graylist", c.attacker}).status, 0);
    qtel::testing::WriteFile(kMerged, conf);
  }

  // A backup with the gray action, older than the file in place, renamed
  // over it as a restore with the times kept does.
  std::string gray = conf;
  const std::string black = "  action: blacklist\n";
  ASSERT_NE(gray.find(black), std::string::npos);
  gray.replace(gray.find(black), black.size(), "  action: graylist\n");
  const std::string backup = std::string(kMerged) + ".restored";
  qtel::testing::WriteFile(backup, gray);
  std::filesystem::last_write_time(backup, std::filesystem::last_write_time(kMerged) - std::chrono::hours(1));
  std::filesystem::rename(backup, kMerged);
  flood("198.51.100.36");
  EXPECT_TRUE(WaitUntil([&] {
    return Query("SELECT listname FROM iplist WHERE ip = '198.51.100.36'") == "GRAY\n";
  }, 60s)) << Query("SELECT ip, listname, expiration FROM iplist") << agent.Output();
  EXPECT_NE(RunCommand({"ipset", "test", "qtel.ipv4.blacklist", "198.51.100.36"}).status, 0);
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << agent.Output();
}

// The lines of `text` at `level` ("INFO", "WARN", "ERROR") holding `what`.
size_t CountAt(const std::string& text, const std::string& level, const std::string& what) {
  size_t n = 0;
  for (const auto& line : Lines(text))
    if (line.find("\t" + level + "\t") != std::string::npos && line.find(what) != std::string::npos) ++n;
  return n;
}

// Whether no message of `text` at `level` holding `what` is said twice (the
// time in front of each line left aside).
std::string SaidTwice(const std::string& text, const std::string& level, const std::string& what) {
  std::map<std::string, int> seen;
  for (const auto& line : Lines(text)) {
    auto at = line.find("\t" + level + "\t");
    if (at == std::string::npos || line.find(what) == std::string::npos) continue;
    if (++seen[line.substr(at)] == 2) return line;
  }
  return "";
}

// What the agent says of its merged configuration, case by case: a start
// that ends says why on standard error as well as in the log; each failure
// is said once for each state of the file, however many checks meet it;
// good news is said at info level. Checks run every second here.
TEST_F(AgentRunTest, MessagesOfTheMergedConfiguration) {
  const std::string conf = FloodConfig();
  const std::string console = "/var/log/quorvantel/console.log";
  const std::string file = std::string("Configuration file ") + kMerged;
  // Each distinct message at most once, however many there are.
  constexpr size_t kEachOnce = SIZE_MAX;
  struct Expect {
    std::string level;  // "" for the standard error of a start that ended
    std::string what;
    size_t count;
  };
  struct Case {
    std::string name;
    std::optional<std::string> merged;  // at the start; none: no file
    // While the agent runs: each content in turn, a few checks apart.
    std::vector<std::string> then;
    std::vector<Expect> expect;
  };
  const std::vector<Case> cases = {
      {"no file at the start", std::nullopt, {},
       {{"", std::string("Fatal error config file not found after 2s (") + kMerged + ")", 1},
        {"FATAL", "Fatal error config file not found after 2s", 1}}},
      {"unreadable at the first start", "FIREWALL: [DENY\n", {},
       {{"ERROR", "Failed to read SMTP settings: yaml: line", 1},
        {"ERROR", "Failed to get calvernet config from config: yaml: line", 1},
        {"ERROR", "Failed to update ruleset: reading CALVERNET config: yaml: line", 1},
        {"WARN", "Skipping emptiness check", kEachOnce},
        // Whatever else names the file's fault, and every error.
        {"WARN", "yaml: line", kEachOnce},
        {"ERROR", "", kEachOnce},
        {"INFO", "Cache section absent", 0}}},
      {"unreadable, emptied, then whole again while running", conf,
       {"FIREWALL: [DENY\n", "FIREWALL: [DENY, ALLOW\n", "", conf},
       {{"WARN", file + " cannot be read, the settings last read from it stay in force: yaml: line", 2},
        {"WARN", file + " holds no settings, the settings last read from it stay in force", 1},
        {"INFO", file + " reads again", 1},
        {"ERROR", "Failed to read SMTP settings", 0},
        {"WARN", "Skipping emptiness check", 0},
        {"ERROR", "Failed to update ruleset", 0},
        {"INFO", "Cache section absent", 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.merged) qtel::testing::WriteFile(kMerged, *c.merged);
    else std::filesystem::remove(kMerged);
    std::filesystem::remove(console);
    std::filesystem::remove(kPIDFile);
    // The log goes to its file alone: standard error holds only what the
    // agent writes there besides.
    Agent agent({}, {{"QTEL_ZAPLOG_LOG_FILE_PATHS", console},
                     {"QTEL_WAIT_FOR_CONFIG", "2s"},
                     {"QTEL_RULES_MANAGER_CHECK_INTERVAL", "1s"}});
    const bool ends = !c.merged;
    if (ends) {
      EXPECT_EQ(agent.Wait(), 1) << agent.Output();
    } else {
      ASSERT_TRUE(WaitUntil([&] {
        return ReadFile(console).find("IP sets verification and initialization completed") != std::string::npos;
      }, 120s)) << ReadFile(console) << agent.Output();
      for (const auto& content : c.then) {
        // Renamed into place: the agent reads the file again at any change,
        // and a write in place would show it the emptied file in between,
        // a state of its own with a warning of its own.
        const std::string next = std::string(kMerged) + ".next";
        qtel::testing::WriteFile(next, content);
        std::filesystem::rename(next, kMerged);
        ASSERT_TRUE(WaitUntil([&, at = Count(ReadFile(console), "IP sets verification and initialization completed")] {
          return Count(ReadFile(console), "IP sets verification and initialization completed") >= at + 3;
        }, 90s)) << ReadFile(console);
      }
      if (c.then.empty()) {
        ASSERT_TRUE(WaitUntil([&] {
          return Count(ReadFile(console), "IP sets verification and initialization completed") >= 4;
        }, 90s)) << ReadFile(console);
      }
      agent.Signal(SIGTERM);
      EXPECT_EQ(agent.Wait(), 0) << agent.Output();
    }
    const std::string log = ReadFile(console), err = agent.Output();
    for (const auto& e : c.expect) {
      if (e.level.empty())
        EXPECT_EQ(Count(err, e.what), e.count) << e.what << "\nstandard error:\n" << err;
      else if (e.count == kEachOnce)
        EXPECT_EQ(SaidTwice(log, e.level, e.what), "") << log;
      else
        EXPECT_EQ(CountAt(log, e.level, e.what), e.count) << e.level << " " << e.what << "\n" << log;
    }
  }
}

// Files other programs place, read during start-up and later, put where a
// FIFO stands: none may hold up the start, and a SIGTERM sent meanwhile
// ends the agent.
TEST_F(TarrowindTest, FifosInPlaceOfPlacedFilesHoldUpNeitherTheStartNorTheStop) {
  WriteMerged();
  std::filesystem::create_directories("/var/quorvantel/files/geo/v1");
  std::vector<std::unique_ptr<qtel::testing::GuardedFifo>> fifos;
  const std::vector<std::string> paths = {
      "/etc/sysconfig/quorvantel/integration.conf", "/var/quorvantel/feature_flags.json",
      "/var/quorvantel/files/geo/v1/GeoLite2-Country.mmdb", "/var/quorvantel/kxid"};
  for (const auto& p : paths) {
    std::filesystem::remove(p);
    fifos.push_back(std::make_unique<qtel::testing::GuardedFifo>(p, 90s));
  }
  {
    Agent agent;
    ASSERT_TRUE(agent.WaitFor("Message Bus started", 60s)) << agent.Output();
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(), 0) << agent.Output();
  }
  {
    Agent agent;
    ASSERT_TRUE(agent.WaitFor("starting tarrowind version", 30s)) << agent.Output();
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(), 0) << agent.Output();
    EXPECT_NE(agent.Output().find("Agent stopped"), std::string::npos) << agent.Output();
  }
  for (size_t i = 0; i < paths.size(); ++i) EXPECT_FALSE(fifos[i]->Released()) << paths[i] << " was waited on";
  fifos.clear();
  for (const auto& p : paths) std::filesystem::remove(p);
}

// The first start after installation: the installer's database files, not
// yet switched to write-ahead logging, on a /var/quorvantel that cannot be
// written. The agent starts, reads them as they are and blocks the flood.
TEST_F(AgentRunTest, FirstStartOnReadOnlyInstallerDatabasesStillBlocks) {
  const std::string dir = "/var/quorvantel";
  ASSERT_EQ(mount("tmpfs", dir.c_str(), "tmpfs", 0, "mode=0755,size=8m"), 0) << std::strerror(errno);
  struct Unmount {
    std::string dir;
    ~Unmount() { umount2(dir.c_str(), MNT_DETACH); }
  } unmount{dir};
  auto made = RunCommand({"bash", qtel::testing::SourceDir() + "/scripts/create-databases.sh", dir});
  ASSERT_EQ(made.status, 0) << made.output;
  // Where the product's other programs leave their queues for the agent.
  std::filesystem::create_directory(dir + "/gw.dir");
  ASSERT_EQ(mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, "mode=0755,size=8m"), 0)
      << std::strerror(errno);

  Agent agent({}, {{"QTEL_AGGREGATE_MESSAGE_INTERVAL", "1s"}});
  GustmoorFlood flood(agent);
  ASSERT_NO_FATAL_FAILURE(flood.Start());
  EXPECT_TRUE(flood.ClientBlackListed()) << flood.Output();
  EXPECT_FALSE(flood.ClientConnects()) << "a new connection from the black-listed client was accepted: "
                                       << Rules() << Sets() << flood.Output();
  const auto out = agent.Output();
  EXPECT_EQ(out.find("failed to create persistent storage plugin"), std::string::npos) << out;
  EXPECT_EQ(out.find("failed to execute command 'PRAGMA journal_mode=WAL;'"), std::string::npos) << out;
  flood.StopGustmoor();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << agent.Output();
}

// What a start ends in: running with its rules in place and blocking, or
// the exit status. Kept apart so that a start that goes on protecting
// nothing shows as such, not as a wait that ran out.
struct StartOutcome {
  int status = -1;  // -1: still running, and protecting
  std::string why;  // what was missing while it ran
};

// `run`: prefix that runs a command in the agent's network namespace.
StartOutcome Protects(Agent& agent, const std::vector<std::string>& run) {
  StartOutcome out;
  const std::string ready = "IP sets verification and initialization completed";
  if (!WaitUntil([&] { return agent.Output().find(ready) != std::string::npos || (out.status = agent.Wait(0ms)) != -1; },
                 120s)) {
    out.why = "neither ready nor ended";
    return out;
  }
  if (out.status != -1) return out;
  auto in_ns = [&](std::vector<std::string> cmd) {
    cmd.insert(cmd.begin(), run.begin(), run.end());
    return RunCommand(cmd);
  };
  // What the firewall daemon writes for an address it blocked: black-listed
  // while the web shield is off.
  const std::string attacker = "198.51.100.77";
  const std::string alert = R"({"method":"ALERT","attackers_ip":")" + attacker +
                            R"(","plugin_id":"lfd","rule":"lfd","name":"LFD block","timestamp":)" +
                            std::to_string(std::time(nullptr)) + "}\n";
  int fd = DialGeneric();
  if (fd < 0 || !SendAll(fd, alert)) out.why = "the generic socket takes no alert";
  if (fd >= 0) ::close(fd);
  if (!out.why.empty()) return out;
  if (!WaitUntil([&] { return in_ns({"ipset", "test", "qtel.ipv4.blacklist", attacker}).status == 0; }, 60s)) {
    out.why = "the attacker is not black-listed";
    return out;
  }
  // The rules come with the first pass; a rebuild may be under way.
  std::string rules;
  if (!WaitUntil([&] {
        rules = in_ns({"iptables-save"}).output;
        return rules.find("-A INPUT -j INPUT_quorvantel") != std::string::npos &&
               rules.find("--match-set qtel.ipv4.blacklist src") != std::string::npos;
      }, 60s))
    out.why = "no INPUT jump or black-list rule:\n" + rules;
  return out;
}

// Starts that went on protecting nothing: each either puts the rules in
// place and blocks an attacker reported on the generic socket, or ends with
// status 1 and the reason on standard error and in the log.
TEST_F(AgentRunTest, EveryStartProtectsOrEndsWithTheReason) {
  const std::string conf = FloodConfig();
  // The example with a section holding one key of the wrong kind instead of
  // what it held.
  auto wrong = [&](const std::string& section, const std::string& key_value) {
    const std::string head = section + ":\n";
    std::string c = conf;
    if (auto at = c.find(head); at != std::string::npos && (at == 0 || c[at - 1] == '\n')) {
      auto end = at + head.size();
      while (end < c.size() && (c[end] == ' ' || c[end] == '\n')) {
        auto nl = c.find('\n', end);
        end = nl == std::string::npos ? c.size() : nl + 1;
      }
      c.erase(at, end - at);
    }
    return c + head + "  " + key_value + "\n";
  };
  struct Case {
    std::string name;
    std::string merged;
    std::string ends_with;  // empty: runs and protects
    enum {
      kPlain,
      kNoDatabases,
      kNoResident,
      kNoNonresident,
      kEmptyDatabases,
      kForeignResident,
      kOtherCountryList,
      kEmptyIpsetlists,
      kEmptyNonresident,
      kReadOnlyVar,
      kNoInotify
    } setting = kPlain;
    std::string says;  // in the log as well
  };
  const std::string dir = "/var/quorvantel";
  const std::string resident = dir + "/quorvantel-resident.db", nonresident = dir + "/quorvantel.db",
                    ipsetlists = dir + "/quorvantel-ipsetlists.db";
  const std::string lacks = " holds none of the agent's tables (";
  const std::vector<Case> cases = {
      {"an empty file", "", ""},
      {"only blanks", "\n   \n\t\n", ""},
      {"only a comment", "# written by the panel\n", ""},
      {"FIREWALL", wrong("FIREWALL", "TCP_IN_IPv4: notalist"), ""},
      {"CALVERNET", wrong("CALVERNET", "enable: maybe"), ""},
      {"WEB_SERVICES", wrong("WEB_SERVICES", "http_ports: [eighty]"), ""},
      {"NETWORK_INTERFACE", wrong("NETWORK_INTERFACE", "eth_device_skip: {a: 1}"), ""},
      {"ENHANCED_DOS", wrong("ENHANCED_DOS", "enabled: maybe"), ""},
      {"DOS", wrong("DOS", "enabled: maybe"), ""},
      {"MOD_SEC_BLOCK_BY_SEVERITY", wrong("MOD_SEC_BLOCK_BY_SEVERITY", "enable: maybe"), ""},
      {"MOD_SEC_BLOCK_BY_CUSTOM_RULE", wrong("MOD_SEC_BLOCK_BY_CUSTOM_RULE", "'900001': {check_period: often}"), ""},
      {"CONTROL_PANEL", wrong("CONTROL_PANEL", "smart_advice_allowed: maybe"), ""},
      {"INCIDENT_LOGGING", wrong("INCIDENT_LOGGING", "limit: lots"), ""},
      {"SMTP_BLOCKING", wrong("SMTP_BLOCKING", "enable: maybe"), ""},
      {"CPHULK", wrong("CPHULK", "interval: 30"), ""},
      {"no database files", conf, "Unable to initialize the DB layer: ", Case::kNoDatabases},
      {"no resident file", conf, "Unable to initialize the DB layer: the database file " + resident + " does not exist",
       Case::kNoResident},
      {"no nonresident file", conf,
       "Unable to initialize the DB layer: the database file " + nonresident + " does not exist", Case::kNoNonresident},
      // An install cut short, a full disk at install, a restore gone wrong.
      {"database files of 0 bytes", conf, "Unable to initialize the DB layer: " + resident + lacks, Case::kEmptyDatabases},
      {"another program's resident file", conf, "Unable to initialize the DB layer: " + resident + lacks,
       Case::kForeignResident},
      // Every table there, but one the rules are made from of another
      // layout: the rules check would fail at every pass and build nothing.
      {"a resident file whose country_list has other columns", conf,
       "Unable to initialize the DB layer: " + resident +
           " does not have the layout the agent reads: no such column: country_list.listname",
       Case::kOtherCountryList},
      {"a remote-list file of 0 bytes", conf, "Unable to initialize the DB layer: " + ipsetlists + lacks,
       Case::kEmptyIpsetlists},
      // It holds only the rules the administrator disabled: every detection
      // counts, and the agent says so.
      {"a nonresident file of 0 bytes", conf, "", Case::kEmptyNonresident,
       "The rules disabled by the administrator cannot be read, every detection counts: " + nonresident + lacks},
      {"a first start on a read-only /var/quorvantel", conf, "", Case::kReadOnlyVar},
      {"no inotify instance left", conf, "", Case::kNoInotify},
  };
  const std::string console = "/var/log/quorvantel/console.log";
  // A file left at 0 bytes: without its write-ahead files, which would
  // bring pages back.
  auto cut = [](const std::string& file) {
    for (const char* suffix : {"-wal", "-shm"}) std::filesystem::remove(file + suffix);
    std::filesystem::resize_file(file, 0);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qtel::testing::WriteFile(kMerged, c.merged);
    std::filesystem::remove(console);
    std::filesystem::remove(kPIDFile);
    struct Unmount {
      std::string dir;
      ~Unmount() {
        if (!dir.empty()) umount2(dir.c_str(), MNT_DETACH);
      }
    } unmount;
    if (c.setting == Case::kNoDatabases) {
      for (const char* db : {"quorvantel-resident.db", "quorvantel.db", "quorvantel-ipsetlists.db"})
        std::filesystem::remove(dir + "/" + db);
    } else if (c.setting == Case::kNoResident || c.setting == Case::kNoNonresident) {
      const std::string& file = c.setting == Case::kNoResident ? resident : nonresident;
      for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(file + suffix);
    } else if (c.setting == Case::kEmptyDatabases) {
      for (const auto& f : {resident, nonresident, ipsetlists}) cut(f);
    } else if (c.setting == Case::kForeignResident) {
      cut(resident);
      auto made = RunCommand({"sqlite3", resident, "CREATE TABLE settings (name TEXT PRIMARY KEY, value TEXT)"});
      ASSERT_EQ(made.status, 0) << made.output;
    } else if (c.setting == Case::kOtherCountryList) {
      auto made = RunCommand({"sqlite3", resident,
                              "DROP TABLE country_list; CREATE TABLE country_list (id INTEGER PRIMARY KEY, "
                              "country_id INTEGER NOT NULL, list_name TEXT NOT NULL)"});
      ASSERT_EQ(made.status, 0) << made.output;
    } else if (c.setting == Case::kEmptyIpsetlists) {
      cut(ipsetlists);
    } else if (c.setting == Case::kEmptyNonresident) {
      cut(nonresident);
    } else if (c.setting == Case::kReadOnlyVar) {
      // The installer's files, and no directory yet for the other programs'
      // queues.
      ASSERT_EQ(mount("tmpfs", dir.c_str(), "tmpfs", 0, "mode=0755,size=8m"), 0) << std::strerror(errno);
      unmount.dir = dir;
      auto made = RunCommand({"bash", qtel::testing::SourceDir() + "/scripts/create-databases.sh", dir});
      ASSERT_EQ(made.status, 0) << made.output;
      ASSERT_EQ(mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, "mode=0755,size=8m"), 0)
          << std::strerror(errno);
    }
    // Checks a second apart: what is said at every check shows. A start
    // that ends logs as by default, to the file alone: what shows on
    // standard error is what the agent writes there itself.
    std::map<std::string, std::string> env = {
        {"QTEL_ZAPLOG_LOG_FILE_PATHS", c.ends_with.empty() ? "stderr," + console : console},
        {"QTEL_RULES_MANAGER_CHECK_INTERVAL", "1s"}};
    std::vector<std::string> run;  // how to reach the agent's network namespace
    std::unique_ptr<Agent> agent;
    if (c.setting == Case::kNoInotify) {
      // A user namespace of the test's own, whose root may hold no inotify
      // instance: the limit counts there alone, the host's stays as it is.
      // Its network namespace has a firewall of its own. The shell waits for
      // the test to map root, then runs again as root of the namespace, with
      // its capabilities there.
      const std::string script = std::string("until [ \"$(id -u)\" = 0 ]; do sleep 0.05; done; exec /bin/sh -c '") +
                                 "echo 0 > /proc/sys/user/max_inotify_instances && exec " + TARROWIND_BINARY + "'";
      agent = std::make_unique<Agent>(std::vector<std::string>{"--user", "--net", "--", "/bin/sh", "-c", script}, env,
                                      "/usr/bin/unshare");
      const std::string own = std::filesystem::read_symlink("/proc/self/ns/user").string();
      const std::string ns = fmt::format("/proc/{}/ns/user", agent->pid());
      ASSERT_TRUE(WaitUntil([&] {
        std::error_code ec;
        auto got = std::filesystem::read_symlink(ns, ec);
        return !ec && got.string() != own;
      }, 30s));
      for (const char* map : {"uid_map", "gid_map"})
        qtel::testing::WriteFile(fmt::format("/proc/{}/{}", agent->pid(), map), "0 0 4294967295\n");
      run = {"nsenter", fmt::format("--net=/proc/{}/ns/net", agent->pid())};
    } else {
      agent = std::make_unique<Agent>(std::vector<std::string>{}, env);
    }
    const auto outcome = Protects(*agent, run);
    if (c.ends_with.empty() && outcome.status == -1) {
      // A few checks, each of which would say again what goes on.
      EXPECT_TRUE(WaitUntil([&] {
        return Count(agent->Output(), "IP sets verification and initialization completed") >= 4;
      }, 60s)) << agent->Output();
    }
    const std::string out = agent->Output();
    if (c.ends_with.empty()) {
      EXPECT_EQ(outcome.status, -1) << out;
      EXPECT_EQ(outcome.why, "") << out;
      agent->Signal(SIGTERM);
      EXPECT_EQ(agent->Wait(), 0) << agent->Output();
    } else {
      EXPECT_EQ(outcome.status, 1) << outcome.why << "\n" << out;
      EXPECT_NE(out.find(c.ends_with), std::string::npos) << out;
      EXPECT_NE(ReadFile(console).find(c.ends_with), std::string::npos) << ReadFile(console);
    }
    if (!c.says.empty()) {
      EXPECT_NE(ReadFile(console).find(c.says), std::string::npos) << ReadFile(console);
    }
    if (c.setting != Case::kPlain && c.setting != Case::kReadOnlyVar && c.setting != Case::kNoInotify) {
      // The installer's files again for the next case.
      for (const auto& f : {resident, nonresident, ipsetlists})
        for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(f + suffix);
      ASSERT_TRUE(tarrowind::common::db::CreateSchema(dir));
    }
    // An empty document is no failure at a first start: it is no settings,
    // and nothing read before it stays in force.
    EXPECT_EQ(out.find("holds no settings"), std::string::npos) << out;
    for (const char* once : {"Failed to get calvernet config from config", "failed to ensure base dir"})
      EXPECT_LE(Count(out, once), 1u) << once << "\n" << out;
    if (c.setting == Case::kNoInotify) {
      EXPECT_NE(out.find("no file-change notification (inotify_init1: "), std::string::npos) << out;
      // The audit-log follower of a host without a control panel follows
      // nothing, and has nothing to say of it.
      EXPECT_EQ(out.find("no file-change notification for  ("), std::string::npos) << out;
    }
    // Each case starts from a clean firewall.
    Agent clear({"clear-firewall"});
    EXPECT_EQ(clear.Wait(), 0) << clear.Output();
  }
}

}  // namespace
