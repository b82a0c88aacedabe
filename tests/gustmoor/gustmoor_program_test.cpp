// The daemon as hosting admins run it: real netlink events from the kernel's
// connection tracking, a fake generic sensor listening on a Unix socket.
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/sentry/fakeserver.h"
#include "base/testing/sandbox.h"
#include "base/testing/testutil.h"
#include "tests/gustmoor/fake_sensor.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using qtel::testing::ReadFile;
using qtel::testing::RunCommand;
using qtel::testing::TempDir;
using qtel::testing::WaitUntil;
using qtel::testing::WriteFile;
using gustmoor::testing::FakeSensor;

class Daemon {
 public:
  Daemon(const TempDir& dir, std::vector<std::string> args, std::vector<std::string> env = {})
      : log_(dir / "gustmoor.log") {
    std::vector<std::string> argv = {GUSTMOOR_BINARY, "-log", log_, "-debug"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    for (char** p = environ; *p; ++p) e.push_back(*p);
    for (auto& s : env) e.push_back(s.data());
    e.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, a[0], nullptr, nullptr, a.data(), e.data()), 0);
  }
  ~Daemon() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
  }
  std::string Log() const { return ReadFile(log_); }
  size_t Count(const std::string& text) const {
    std::string log = Log();
    size_t n = 0;
    for (size_t p = log.find(text); p != std::string::npos; p = log.find(text, p + 1)) ++n;
    return n;
  }
  bool WaitForLog(const std::string& text, size_t times = 1) const {
    return WaitUntil([&] { return Count(text) >= times; }, 5s);
  }
  void Signal(int sig) { ::kill(pid_, sig); }
  // True once the daemon blocks SIGTERM, that is, once it takes its
  // signals itself. Any of its threads tells: it blocks them before it
  // starts one, and every thread inherits the mask. Not the main thread
  // alone: while it waits in sigwait, the signals it waits for are out of
  // its blocked mask.
  bool WaitForSignalsTaken() const {
    return qtel::testing::WaitUntil(
        [&] {
          std::error_code ec;
          for (const auto& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid_), ec)) {
            std::ifstream in(task.path() / "status");
            std::string line;
            while (std::getline(in, line))
              if (line.starts_with("SigBlk:") && ((std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1) != 0)
                return true;
          }
          return false;
        },
        std::chrono::seconds(60));
  }
  // The exit status, or -1 when it did not end in time.
  int Wait(std::chrono::milliseconds t = 5s) {
    int st = 0;
    bool ended = WaitUntil([&] { return ::waitpid(pid_, &st, WNOHANG) == pid_; }, t);
    if (!ended) return -1;
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }

 private:
  std::string log_;
  pid_t pid_ = -1;
};

// A connection the kernel sees as new, with exact addresses and ports.
void Flow(const std::string& src, const std::string& dst, int sport, int dport, const std::string& proto = "tcp") {
  std::vector<std::string> argv = {"conntrack", "-I", "-s", src, "-d", dst, "-p", proto, "-t", "60"};
  if (proto == "icmp") {
    argv.insert(argv.end(), {"--icmp-type", "8", "--icmp-code", "0", "--icmp-id", std::to_string(sport)});
  } else {
    argv.insert(argv.end(), {"--sport", std::to_string(sport), "--dport", std::to_string(dport)});
    if (proto == "tcp") argv.insert(argv.end(), {"--state", "ESTABLISHED"});
  }
  auto r = RunCommand(argv);
  ASSERT_EQ(r.status, 0) << r.output;
}

std::string Config(const std::string& dos, const std::string& reporting = "false") {
  return fmt::format("FIREWALL:\n  enabled: true\nENHANCED_DOS:\n{}ERROR_REPORTING:\n  enable: {}\n", dos, reporting);
}

// Real TCP connections to a listener on loopback; returns its port.
int Connect(int times) {
  int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::listen(l, 64);
  socklen_t len = sizeof sa;
  ::getsockname(l, reinterpret_cast<sockaddr*>(&sa), &len);
  for (int i = 0; i < times; ++i) {
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ::close(c);
  }
  ::close(l);
  return ntohs(sa.sin_port);
}

class Gustmoor : public ::testing::Test {
 protected:
  void SetUp() override {
    QTEL_REQUIRE_SANDBOX();
    // Connections of the namespace's own stack are tracked once a rule asks for it.
    static bool ruled = [] {
      auto r = RunCommand({"iptables", "-A", "INPUT", "-m", "conntrack", "--ctstate", "NEW", "-j", "ACCEPT"});
      EXPECT_EQ(r.status, 0) << r.output;
      return true;
    }();
    (void)ruled;
    RunCommand({"conntrack", "-F"});
    conf_ = dir_ / "merged.config";
    sock_ = dir_ / "sensor.sock";
  }
  std::vector<std::string> Args(std::vector<std::string> more = {}) {
    std::vector<std::string> a = {"-config", conf_, "-socket", sock_};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }

  TempDir dir_;
  std::string conf_, sock_;
};

TEST_F(Gustmoor, ReportsFloodsPerSourceAndPort) {
  WriteFile(conf_, Config("  enabled: true\n  timeframe: 10\n  default_limit: 3\n  port_limits:\n    \"443\": 1\n"));
  FakeSensor sensor(sock_);
  ASSERT_TRUE(sensor.Listening());
  Daemon d(dir_, Args());
  ASSERT_TRUE(d.WaitForLog("Daemon is ready.")) << d.Log();

  for (int i = 0; i < 3; ++i) Flow("198.51.100.7", "192.0.2.1", 2000 + i, 80);
  Flow("198.51.100.7", "192.0.2.1", 2100, 443);  // the first of a pair never counts
  Flow("198.51.100.7", "192.0.2.1", 1, 0, "icmp");  // no ports: routine
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(sensor.Conns().empty());

  Flow("198.51.100.7", "192.0.2.1", 2003, 80);
  Flow("2001:db8::66", "2001:db8::1", 3000, 443);
  Flow("2001:db8::66", "2001:db8::1", 3001, 443);
  ASSERT_TRUE(sensor.WaitFor(2)) << d.Log();
  std::this_thread::sleep_for(200ms);
  auto conns = sensor.Conns();
  ASSERT_EQ(conns.size(), 2u);

  std::map<std::string, std::pair<int, std::string>> want = {
      {"198.51.100.7", {3, "80"}}, {"2001:db8::66", {1, "443"}}};
  for (const auto& c : conns) {
    ASSERT_EQ(std::count(c.begin(), c.end(), '\n'), 2) << c;
    auto nl = c.find('\n');
    auto alert = nlohmann::ordered_json::parse(c.substr(0, nl));
    auto incident = nlohmann::ordered_json::parse(c.substr(nl + 1));
    std::vector<std::string> keys;
    for (auto& [k, v] : alert.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"attackers_ip", "connections", "message", "method", "name", "plugin_id",
                                              "port", "timestamp", "rule"}));
    EXPECT_EQ(alert["method"], "ALERT");
    EXPECT_EQ(incident["method"], "INCIDENT");
    std::string ip = alert["attackers_ip"];
    ASSERT_TRUE(want.contains(ip)) << ip;
    auto [n, port] = want[ip];
    EXPECT_EQ(alert["connections"], n);
    EXPECT_EQ(alert["port"], port);
    EXPECT_EQ(alert["message"], fmt::format("Denial of Service (DoS) attack was discovered from {}: {} connections "
                                            "per 10 seconds to {} port.", ip, n, port));
    EXPECT_EQ(alert["name"], "Enhanced DoS detection");
    EXPECT_EQ(alert["plugin_id"], "enhanced_dos");
    EXPECT_EQ(alert["rule"], "enhanced_dos");
    auto now_us = std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_NEAR(alert["timestamp"].get<double>(), double(now_us), 5e6);
    alert["method"] = "INCIDENT";
    EXPECT_EQ(alert, incident);  // the same record but for the method
  }
  EXPECT_NE(d.Log().find("unmarshalling error: failed to unmarshal flow: original destination port is missing"),
            std::string::npos);
  EXPECT_NE(d.Log().find("Detected attack from 198.51.100.7 to 80."), std::string::npos);

  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(), 0);
  EXPECT_NE(d.Log().find("got SIGTERM, quitting."), std::string::npos);
  EXPECT_NE(d.Log().find("msg=Quit."), std::string::npos);
}

TEST_F(Gustmoor, BlindTime) {
  WriteFile(conf_, Config("  enabled: true\n  timeframe: 30\n  default_limit: 1\n"));
  FakeSensor sensor(sock_);
  Daemon d(dir_, Args({"-blind", "1"}));
  ASSERT_TRUE(d.WaitForLog("Daemon is ready.")) << d.Log();
  Flow("203.0.113.9", "192.0.2.1", 4000, 25);
  Flow("203.0.113.9", "192.0.2.1", 4001, 25);
  ASSERT_TRUE(sensor.WaitFor(1)) << d.Log();
  Flow("203.0.113.9", "192.0.2.1", 4002, 25);  // inside the blind time
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(sensor.Conns().size(), 1u);
  Flow("203.0.113.9", "192.0.2.1", 4003, 25);
  ASSERT_TRUE(sensor.WaitFor(2)) << d.Log();
  EXPECT_NE(sensor.Conns()[1].find("\"connections\":3,"), std::string::npos) << sensor.Conns()[1];
  d.Signal(SIGINT);
  EXPECT_EQ(d.Wait(), 0);
}

TEST_F(Gustmoor, RealConnectionsAndLocalSources) {
  WriteFile(conf_, Config("  enabled: true\n  timeframe: 10\n  default_limit: 2\n"));
  FakeSensor sensor(sock_);
  {
    Daemon d(dir_, Args());  // loopback is one of the host's own addresses
    ASSERT_TRUE(d.WaitForLog("Daemon is ready.")) << d.Log();
    Connect(4);
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(sensor.Conns().empty());
    d.Signal(SIGTERM);
    EXPECT_EQ(d.Wait(), 0);
  }
  Daemon d(dir_, Args({"-skiplocals=false"}));
  ASSERT_TRUE(d.WaitForLog("Daemon is ready.", 2)) << d.Log();
  int port = Connect(3);
  ASSERT_TRUE(sensor.WaitFor(1)) << d.Log();
  auto alert = nlohmann::json::parse(sensor.Conns()[0].substr(0, sensor.Conns()[0].find('\n')));
  EXPECT_EQ(alert["attackers_ip"], "127.0.0.1");
  EXPECT_EQ(alert["port"], std::to_string(port));
  EXPECT_EQ(alert["connections"], 2);
}

TEST_F(Gustmoor, ReloadsOnHangup) {
  WriteFile(conf_, Config("  enabled: true\n  timeframe: 10\n  default_limit: 5\n"));
  FakeSensor sensor(sock_);
  Daemon d(dir_, Args());
  ASSERT_TRUE(d.WaitForLog("Daemon is ready.")) << d.Log();
  for (int i = 0; i < 3; ++i) Flow("198.51.100.20", "192.0.2.1", 5000 + i, 8080);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(sensor.Conns().empty());

  // The new limit applies and counting starts afresh; a file without
  // port_limits keeps the earlier ones.
  WriteFile(conf_, Config("  enabled: true\n  timeframe: 10\n  default_limit: 1\n"));
  d.Signal(SIGHUP);
  ASSERT_TRUE(d.WaitForLog("Daemon is ready.", 2)) << d.Log();
  EXPECT_NE(d.Log().find("got SIGHUP, reloading."), std::string::npos);
  Flow("198.51.100.20", "192.0.2.1", 5010, 8080);
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(sensor.Conns().empty());
  Flow("198.51.100.20", "192.0.2.1", 5011, 8080);
  ASSERT_TRUE(sensor.WaitFor(1)) << d.Log();
  EXPECT_NE(sensor.Conns()[0].find("\"connections\":1,"), std::string::npos);

  // A broken file ends the daemon with status 1, after the server stopped.
  WriteFile(conf_, "ENHANCED_DOS: [\n");
  d.Signal(SIGHUP);
  EXPECT_EQ(d.Wait(), 1);
  EXPECT_NE(d.Log().find("level=error msg=\"failed to get agent config: yaml:"), std::string::npos) << d.Log();
  EXPECT_NE(d.Log().find("Server: exit."), std::string::npos);
}

TEST_F(Gustmoor, DisabledSendsNothingUntilEnabled) {
  WriteFile(conf_, Config("  enabled: false\n  timeframe: 10\n  default_limit: 0\n"));
  FakeSensor sensor(sock_);
  Daemon d(dir_, Args());
  ASSERT_TRUE(d.WaitForLog("server disabled in config, waiting for termination")) << d.Log();
  for (int i = 0; i < 3; ++i) Flow("198.51.100.30", "192.0.2.1", 6000 + i, 22);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(sensor.Conns().empty());
  EXPECT_EQ(d.Count("Daemon is ready."), 0u);

  WriteFile(conf_, Config("  enabled: true\n  timeframe: 10\n  default_limit: 0\n"));
  d.Signal(SIGHUP);
  ASSERT_TRUE(d.WaitForLog("Daemon is ready.")) << d.Log();
  Flow("198.51.100.30", "192.0.2.1", 6010, 22);
  Flow("198.51.100.30", "192.0.2.1", 6011, 22);
  EXPECT_TRUE(sensor.WaitFor(1)) << d.Log();
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(), 0);
}

// "workers" 0 receives nothing, and stopping still does not hang.
TEST_F(Gustmoor, NoWorkersAndNoAgent) {
  WriteFile(conf_, Config("  enabled: true\n  timeframe: 10\n  default_limit: 0\n"));
  {
    FakeSensor sensor(sock_);
    Daemon d(dir_, Args({"-workers", "0"}));
    // No worker says it is ready: wait until the daemon takes its signals, so
    // that a slow start does not meet the SIGTERM below unprepared.
    ASSERT_TRUE(d.WaitForSignalsTaken());
    Flow("198.51.100.40", "192.0.2.1", 7000, 22);
    Flow("198.51.100.40", "192.0.2.1", 7001, 22);
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(sensor.Conns().empty());
    d.Signal(SIGTERM);
    EXPECT_EQ(d.Wait(), 0);
  }
  // With nobody listening, the detection is logged and the daemon goes on.
  ::unlink(sock_.c_str());
  Daemon d(dir_, Args());
  ASSERT_TRUE(d.WaitForLog("Daemon is ready.")) << d.Log();
  Flow("198.51.100.41", "192.0.2.1", 7100, 22);
  Flow("198.51.100.41", "192.0.2.1", 7101, 22);
  // The log quotes the message, so the quotes around the path are escaped.
  ASSERT_TRUE(d.WaitForLog("level=debug msg=\"Could not connect to \\\"" + sock_ + "\\\": dial unix " + sock_ +
                           ": connect: no such file or directory.\"")) << d.Log();
  EXPECT_NE(d.Log().find("Detected attack from 198.51.100.41 to 22."), std::string::npos);
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(), 0);
}

TEST_F(Gustmoor, StartFailures) {
  struct Case {
    std::string name;
    std::string config;  // empty: no file
    std::vector<std::string> args;
    int status;
    std::string log;  // expected in the log file, or in the output for option errors
  };
  const std::vector<Case> cases = {
      {"no configuration file", "", {}, 1, "failed to get agent config: open "},
      {"empty configuration file", "\n", {}, 1, "failed to get agent config: EOF"},
      {"port beyond 65535", Config("  enabled: true\n  timeframe: 5\n  port_limits:\n    \"65616\": 1\n"), {}, 1,
       "invalid port_limits key \\\"65616\\\": port must be between 0 and 65535"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(conf_.c_str());
    if (!c.config.empty()) WriteFile(conf_, c.config);
    Daemon d(dir_, Args(c.args));
    EXPECT_EQ(d.Wait(), c.status);
    EXPECT_NE(d.Log().find(c.log), std::string::npos) << d.Log();
    EXPECT_NE(d.Log().find("msg=Quit."), std::string::npos);
  }
  auto bad = RunCommand({GUSTMOOR_BINARY, "-nope"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.output.find("flag provided but not defined: -nope\nUsage of "), std::string::npos) << bad.output;
  auto log = RunCommand({GUSTMOOR_BINARY, "-log", dir_ / "missing/dir/x.log", "-config", conf_});
  EXPECT_EQ(log.status, 1);
  EXPECT_NE(log.output.find("level=fatal msg=\"Unable open log file: open " + (dir_ / "missing/dir/x.log") +
                            ": no such file or directory.\""),
            std::string::npos)
      << log.output;
}

// Error entries reach the reporting service with the server's identifier.
TEST_F(Gustmoor, ErrorReports) {
  base::sentry::testing::FakeServer fake;
  WriteFile("/var/quorvantel/kxid", "srv-4711\n");
  WriteFile(conf_, Config("  enabled: true\n  timeframe: 10\n  default_limit: 5\n", "true"));
  Daemon d(dir_, Args(), {"QTEL_GUSTMOOR_SENTRY_DSN=" + fake.Dsn()});
  ASSERT_TRUE(d.WaitForLog("Daemon is ready.")) << d.Log();
  EXPECT_NE(d.Log().find("Sentry initialized."), std::string::npos);
  WriteFile(conf_, "\n");
  d.Signal(SIGHUP);
  EXPECT_EQ(d.Wait(), 1);
  ASSERT_TRUE(fake.WaitForItems(1)) << d.Log();
  auto events = fake.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["message"].value("formatted", ""), "failed to get agent config: EOF");
  EXPECT_EQ(events[0]["user"].value("id", ""), "srv-4711");
  EXPECT_NE(d.Log().find("Flushing Sentry caches."), std::string::npos);
}

}  // namespace
