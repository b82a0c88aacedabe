#include "tarrowind/common/natsbus/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include <spdlog/sinks/ostream_sink.h>

#include "base/testing/loopback.h"
#include "base/testing/sandbox.h"
#include "tarrowind/common/natsbus/supervisor.h"
#include "tarrowind/logger/testcapture.h"
#include "base/testing/testutil.h"

namespace tarrowind::common::natsbus {
namespace {

using namespace std::chrono_literals;
using qtel::testing::ReadFile;
using qtel::testing::TempDir;

Config TestConfig(const TempDir& dir, uint16_t port) {
  Config c;
  c.StoreDir = dir / "store";
  c.TokenFilePath = dir / "run/nats.token";
  c.AddrFilePath = dir / "run/nats.addr";
  c.Port = port;
  c.EnableBPFGuard = false;
  c.StartupTimeout = 5s;
  return c;
}

std::unique_ptr<Server> Started(const Config& c) {
  auto s = Server::New(logger::Named("natsbus"), c);
  EXPECT_TRUE(s) << s.error().Message();
  if (!s) return nullptr;
  auto st = (*s)->Start();
  EXPECT_TRUE(st) << st.error().Message();
  return std::move(*s);
}

struct Js {
  Connection nc;
  jsCtx* js = nullptr;
  explicit Js(Connection c) : nc(std::move(c)) { natsConnection_JetStream(&js, nc.get(), nullptr); }
  ~Js() { jsCtx_Destroy(js); }
  void Publish(const std::string& subject, const std::string& data) {
    jsPubAck* pa = nullptr;
    jsErrCode jerr{};
    ASSERT_EQ(js_Publish(&pa, js, subject.c_str(), data.data(), static_cast<int>(data.size()), nullptr, &jerr), NATS_OK)
        << nats_GetLastError(nullptr);
    jsPubAck_Destroy(pa);
  }
  // Fetches up to `n` messages through the durable consumer, the first that
  // come within 10 s (a restarted broker may still be recovering its stream
  // and consumer when asked); acks them when asked, waiting for the broker
  // to take each acknowledgement.
  std::vector<std::string> Fetch(int n, bool ack) {
    std::vector<std::string> out;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (out.empty() && std::chrono::steady_clock::now() < end) {
      natsSubscription* sub = nullptr;
      jsErrCode jerr{};
      if (js_PullSubscribe(&sub, js, kStreamSubjects, kConsumerName, nullptr, nullptr, &jerr) != NATS_OK) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      natsMsgList list{};
      if (natsSubscription_Fetch(&list, sub, n, 2000, &jerr) == NATS_OK) {
        for (int i = 0; i < list.Count; ++i) {
          out.emplace_back(natsMsg_GetData(list.Msgs[i]), natsMsg_GetDataLength(list.Msgs[i]));
          if (ack) {
            EXPECT_EQ(natsMsg_AckSync(list.Msgs[i], nullptr, nullptr), NATS_OK);
          }
        }
        natsMsgList_Destroy(&list);
      }
      natsSubscription_Destroy(sub);
    }
    return out;
  }
};

// Points TMPDIR, where the broker keeps its private files, elsewhere for a while.
class TmpdirSetting {
 public:
  explicit TmpdirSetting(const std::string& dir) {
    if (const char* old = getenv("TMPDIR")) saved_ = old;
    setenv("TMPDIR", dir.c_str(), 1);
  }
  ~TmpdirSetting() {
    if (saved_) setenv("TMPDIR", saved_->c_str(), 1);
    else unsetenv("TMPDIR");
  }

 private:
  std::optional<std::string> saved_;
};

TEST(NatsServer, ProvisionsPublishesFetchesAndStops) {
  QTEL_REQUIRE_SANDBOX();
  TempDir dir;
  auto cfg = TestConfig(dir, static_cast<uint16_t>(qtel::testing::FreePort()));
  auto server = Started(cfg);
  ASSERT_TRUE(server);
  EXPECT_EQ(server->ActualPort(), cfg.Port);
  // What keeps the idle broker's wake-ups down: one processor for its
  // scheduler and a millisecond of timer slack.
  const std::string broker = ReadFile(cfg.StoreDir + "/.broker.pid");
  ASSERT_FALSE(broker.empty());
  EXPECT_EQ(ReadFile(fmt::format("/proc/{}/timerslack_ns", broker)), "1000000\n");
  EXPECT_NE(ReadFile(fmt::format("/proc/{}/environ", broker)).find(std::string("GOMAXPROCS=1") + '\0'),
            std::string::npos);
  // ... and no once-a-second sampling of its own /proc entry, which it sees
  // covered; the agent still sees it.
  EXPECT_NE(ReadFile(fmt::format("/proc/{}/stat", broker)), "");
  EXPECT_EQ(ReadFile(fmt::format("/proc/{0}/root/proc/{0}/stat", broker)), "");

  std::string token = ReadFile(cfg.TokenFilePath);
  EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{64}"))) << token;
  EXPECT_EQ(token, server->AuthToken());
  struct stat st {};
  ASSERT_EQ(stat(cfg.TokenFilePath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(ReadFile(cfg.AddrFilePath), fmt::format("127.0.0.1:{}", cfg.Port));

  // A separate local publisher with the token.
  auto pub = Connect(server->ActualPort(), token, 2s);
  ASSERT_TRUE(pub) << pub.error().Message();
  Js p(*pub);
  p.Publish("quorvan.api.INCIDENT_LIST", "hello");
  EXPECT_FALSE(Connect(server->ActualPort(), std::string(64, '0'), 2s)) << "wrong token accepted";

  auto stats = server->Stats();
  ASSERT_TRUE(stats) << stats.error().Message();
  EXPECT_TRUE(stats->Healthy);
  EXPECT_TRUE(stats->StreamFound);
  EXPECT_TRUE(stats->ConsumerFound);
  EXPECT_EQ(stats->StreamMsgs, 1u);
  EXPECT_EQ(stats->StreamMaxMsgs, 10000);
  EXPECT_EQ(stats->StreamMaxBytes, 67108864);
  EXPECT_EQ(stats->ConsumerNumPending, 1u);
  EXPECT_GT(stats->MemBytes, 0);

  auto internal = server->InternalConnect();
  ASSERT_TRUE(internal);
  Js c(*internal);
  EXPECT_EQ(c.Fetch(10, true), std::vector<std::string>{"hello"});
  // Work-queue retention: an acknowledged message leaves the stream.
  EXPECT_TRUE(qtel::testing::WaitUntil([&] { return server->Stats()->StreamMsgs == 0; }, 3s));

  server->Stop();
  server->Stop();
  auto after = server->Stats();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Message(), "natsbus: server is not running");
  EXPECT_FALSE(std::filesystem::exists(cfg.TokenFilePath));
  EXPECT_FALSE(std::filesystem::exists(cfg.AddrFilePath));
}

TEST(NatsServer, TakenPortFallsBackToOsPortAndEmptyAddrPathWritesNothing) {
  QTEL_REQUIRE_SANDBOX();
  TempDir dir;
  int taken = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(taken, 1), 0);
  socklen_t len = sizeof a;
  getsockname(taken, reinterpret_cast<sockaddr*>(&a), &len);
  auto cfg = TestConfig(dir, ntohs(a.sin_port));
  static std::ostringstream lines;
  static const bool captured = [] {
    logger::AddOutput(logger::NewLineOutput({std::make_shared<spdlog::sinks::ostream_sink_mt>(lines)},
                                            logger::Level::Info));
    return true;
  }();
  (void)captured;
  auto server = Started(cfg);
  ASSERT_TRUE(server);
  EXPECT_NE(server->ActualPort(), cfg.Port);
  EXPECT_NE(lines.str().find(fmt::format("WARN\tnatsbus\tnatsbus: port {} unavailable, retrying with OS-assigned port",
                                         cfg.Port)),
            std::string::npos)
      << lines.str();
  EXPECT_NE(lines.str().find(fmt::format("natsbus: server started on 127.0.0.1:{} (fallback from {}), store: {}",
                                         server->ActualPort(), cfg.Port, cfg.StoreDir)),
            std::string::npos);
  EXPECT_EQ(ReadFile(cfg.AddrFilePath), fmt::format("127.0.0.1:{}", server->ActualPort()));
  server->Stop();
  close(taken);

  auto no_addr = TestConfig(dir, static_cast<uint16_t>(qtel::testing::FreePort()));
  no_addr.AddrFilePath = "";
  auto s2 = Started(no_addr);
  ASSERT_TRUE(s2);
  EXPECT_FALSE(std::filesystem::exists(dir / "run/nats.addr"));
  s2->Stop();
}

TEST(NatsServer, RestartKeepsMessagesUpdatesStreamAndKeepsConsumer) {
  QTEL_REQUIRE_SANDBOX();
  TempDir dir;
  auto cfg = TestConfig(dir, static_cast<uint16_t>(qtel::testing::FreePort()));
  {
    auto server = Started(cfg);
    ASSERT_TRUE(server);
    Js c(*server->InternalConnect());
    // Someone shrank the stream and changed the consumer in between.
    jsStreamInfo* si = nullptr;
    jsErrCode jerr{};
    ASSERT_EQ(js_GetStreamInfo(&si, c.js, kStreamName, nullptr, &jerr), NATS_OK);
    si->Config->MaxMsgs = 5;
    jsStreamInfo* upd = nullptr;
    ASSERT_EQ(js_UpdateStream(&upd, c.js, si->Config, nullptr, &jerr), NATS_OK);
    jsStreamInfo_Destroy(upd);
    jsStreamInfo_Destroy(si);
    jsConsumerInfo* ci = nullptr;
    ASSERT_EQ(js_GetConsumerInfo(&ci, c.js, kStreamName, kConsumerName, nullptr, &jerr), NATS_OK);
    ci->Config->MaxDeliver = 3;
    jsConsumerInfo* cupd = nullptr;
    ASSERT_EQ(js_UpdateConsumer(&cupd, c.js, kStreamName, ci->Config, nullptr, &jerr), NATS_OK);
    jsConsumerInfo_Destroy(cupd);
    jsConsumerInfo_Destroy(ci);
    c.Publish("quorvan.api.ALERT", "kept");
    server->Stop();
  }
  auto server = Started(cfg);
  ASSERT_TRUE(server);
  auto stats = server->Stats();
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->StreamMaxMsgs, 10000);
  Js c(*server->InternalConnect());
  jsConsumerInfo* ci = nullptr;
  jsErrCode jerr{};
  ASSERT_EQ(js_GetConsumerInfo(&ci, c.js, kStreamName, kConsumerName, nullptr, &jerr), NATS_OK);
  EXPECT_EQ(ci->Config->MaxDeliver, 3);
  jsConsumerInfo_Destroy(ci);
  EXPECT_EQ(c.Fetch(10, true), std::vector<std::string>{"kept"});
  server->Stop();
}

TEST(NatsServer, KilledAgentLeavesNoBroker) {
  QTEL_REQUIRE_SANDBOX();
  TempDir dir;
  auto port = qtel::testing::FreePort();
  pid_t agent = fork();
  if (agent == 0) {
    // The killed agent cannot remove its private directory: keep it in ours.
    setenv("TMPDIR", dir.path().c_str(), 1);
    auto cfg = TestConfig(dir, static_cast<uint16_t>(port));
    auto s = Server::New(logger::Named("natsbus"), cfg);
    if (!s || !(*s)->Start()) _exit(3);
    for (;;) pause();
  }
  std::string pidfile = dir / "store/.broker.pid";
  ASSERT_TRUE(qtel::testing::WaitUntil([&] { return std::filesystem::exists(dir / "run/nats.addr"); }, 10s));
  pid_t broker = std::stoi(ReadFile(pidfile));
  ASSERT_EQ(kill(broker, 0), 0);
  kill(agent, SIGKILL);
  waitpid(agent, nullptr, 0);
  EXPECT_TRUE(qtel::testing::WaitUntil([&] {
    // Gone, or a zombie waiting for init.
    std::string stat = ReadFile("/proc/" + std::to_string(broker) + "/stat");
    return stat.empty() || stat.find(") Z") != std::string::npos;
  }, 5s));

  // Its private directory, with the token in it, stays behind: the next
  // start removes it, and a later one leaves the live server's alone.
  auto privateDirs = [&] {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
      n += e.path().filename().string().starts_with("qtel-nats-");
    return n;
  };
  ASSERT_EQ(privateDirs(), 1);
  TmpdirSetting in(dir.path());
  auto live = Server::New(logger::Named("natsbus"), TestConfig(dir, static_cast<uint16_t>(port)));
  ASSERT_TRUE(live);
  EXPECT_EQ(privateDirs(), 1);
  auto next = Server::New(logger::Named("natsbus"), TestConfig(dir, static_cast<uint16_t>(port)));
  ASSERT_TRUE(next);
  EXPECT_EQ(privateDirs(), 2);
}

TEST(NatsServer, RefusedClientsLeaveNothingOnDisk) {
  QTEL_REQUIRE_SANDBOX();
  TempDir dir, tmp;
  std::unique_ptr<Server> server;
  {
    TmpdirSetting in(tmp.path());
    server = Started(TestConfig(dir, static_cast<uint16_t>(qtel::testing::FreePort())));
  }
  ASSERT_TRUE(server);
  auto bytes = [&] {
    uintmax_t n = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(tmp.path()))
      if (e.is_regular_file()) n += e.file_size();
    return n;
  };
  auto before = bytes();
  // Each refused client makes the broker print a line.
  for (int i = 0; i < 50; ++i) EXPECT_FALSE(Connect(server->ActualPort(), std::string(64, '0'), 2s));
  EXPECT_EQ(bytes(), before);
  server->Stop();
}

TEST(NatsServer, StopAndAFailedStartLeaveNothingInTheTemporaryDirectory) {
  QTEL_REQUIRE_SANDBOX();
  TempDir dir, tmp;
  auto empty = [&] { return std::filesystem::is_empty(tmp.path()); };
  {
    TmpdirSetting in(tmp.path());
    auto server = Started(TestConfig(dir, static_cast<uint16_t>(qtel::testing::FreePort())));
    ASSERT_TRUE(server);
    EXPECT_FALSE(empty()) << "the broker's private directory";
    // The agent ends by an explicit exit: Stop alone must clean up.
    server->Stop();
    EXPECT_TRUE(empty());

    auto bad = TestConfig(dir, static_cast<uint16_t>(qtel::testing::FreePort()));
    bad.StoreDir = "/proc/qtel-no-such/store";
    auto s = Server::New(logger::Named("natsbus"), bad);
    ASSERT_TRUE(s) << s.error().Message();
    EXPECT_FALSE(empty());
    EXPECT_FALSE((*s)->Start());
    EXPECT_TRUE(empty());
  }
}

TEST(NatsServer, UnusableTempDirectoryFailsNew) {
  auto s = [] {
    TmpdirSetting in("/nonexistent/qtel");
    return Server::New(logger::Named("natsbus"), Config{});
  }();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message().rfind("natsbus: create server: ", 0), 0u) << s.error().Message();
}

TEST(NatsServer, StreamFullRatio) {
  struct Case {
    ServerStats s;
    double want;
  } cases[] = {
      {{.StreamMsgs = 5000, .StreamBytes = 48ull << 20, .StreamMaxMsgs = 10000, .StreamMaxBytes = 64ll << 20}, 0.75},
      {{.StreamMsgs = 9000, .StreamBytes = 1, .StreamMaxMsgs = 10000, .StreamMaxBytes = 0}, 0.9},
      {{.StreamMsgs = 5, .StreamBytes = 5, .StreamMaxMsgs = 0, .StreamMaxBytes = -1}, 0},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(c.s.StreamFullRatio(), c.want);
}

// Kills the broker of `cfg` as a crash would; its process number.
pid_t KillBroker(const Config& cfg) {
  pid_t pid = std::stoi(ReadFile(cfg.StoreDir + "/.broker.pid"));
  kill(pid, SIGKILL);
  return pid;
}

// A local publisher: finds the broker through the files, as the product's
// programs do.
Connection PublisherConnection(const Config& cfg) {
  auto addr = ReadFile(cfg.AddrFilePath);
  auto port = static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
  auto c = Connect(port, ReadFile(cfg.TokenFilePath), 5s);
  EXPECT_TRUE(c) << c.error().Message();
  return c ? *c : nullptr;
}

// A port taken while the broker was down: the restart falls back to a port
// of the system's choosing, as the start does, and the address file names
// it; the stream is kept.
TEST(NatsServer, RestartOnATakenPortMovesAndSaysWhere) {
  QTEL_REQUIRE_SANDBOX();
  TempDir dir;
  auto cfg = TestConfig(dir, static_cast<uint16_t>(qtel::testing::FreePort()));
  auto server = Started(cfg);
  ASSERT_TRUE(server);
  Js(*server->InternalConnect()).Publish("quorvan.api.ALERT", "kept");
  KillBroker(cfg);
  ASSERT_TRUE(qtel::testing::WaitUntil([&] { return server->BrokerExited(); }, 5s));
  auto taken = qtel::testing::TakeLoopbackPort(cfg.Port);
  ASSERT_TRUE(taken.Valid());
  ASSERT_TRUE(server->Restart());
  EXPECT_NE(server->ActualPort(), cfg.Port);
  EXPECT_EQ(ReadFile(cfg.AddrFilePath), fmt::format("127.0.0.1:{}", server->ActualPort()));
  Js publisher(PublisherConnection(cfg));
  EXPECT_EQ(publisher.Fetch(10, true), std::vector<std::string>{"kept"});
  server->Stop();
}

// The keeper sleeps while its broker runs (however short its look-around
// period), hears at once of a broker that ends, and starts it again.
TEST(NatsKeeper, SleepsWhileTheBrokerRunsAndRestartsOneThatEnds) {
  QTEL_REQUIRE_SANDBOX();
  TempDir dir;
  auto cfg = TestConfig(dir, static_cast<uint16_t>(qtel::testing::FreePort()));
  Supervisor keeper(logger::Named("natsbus"), cfg, Backoff{.first = 50ms, .most = 200ms, .poll = 5ms});
  keeper.Watch(Started(cfg));
  std::this_thread::sleep_for(100ms);
  const long before = qtel::testing::Wakeups();
  std::this_thread::sleep_for(500ms);
  EXPECT_LT(qtel::testing::Wakeups() - before, 10) << "threads woke while nothing happened";
  const pid_t killed = KillBroker(cfg);
  ASSERT_TRUE(qtel::testing::WaitUntil(
      [&] { return ReadFile(cfg.StoreDir + "/.broker.pid") != std::to_string(killed) && keeper.Stats(); }, 10s));
  keeper.Stop();
}

// The connections the keeper hands the consumer, as they come.
class Handed {
 public:
  explicit Handed(Supervisor& keeper) {
    keeper.OnNewAddress([this](Connection c) {
      std::lock_guard lk(mu_);
      all_.push_back(std::move(c));
    });
  }
  size_t Count() {
    std::lock_guard lk(mu_);
    return all_.size();
  }
  Connection At(size_t i) {
    std::lock_guard lk(mu_);
    return all_.at(i);
  }

 private:
  std::mutex mu_;
  std::vector<Connection> all_;
};

// The consumer is handed a connection to each broker that comes up where it
// is not connected: the first one after a start-up without a broker, and one
// restarted on another port because its own was taken meanwhile.
TEST(NatsKeeper, HandsTheConsumerEachNewAddress) {
  QTEL_REQUIRE_SANDBOX();
  TempDir dir;
  auto cfg = TestConfig(dir, static_cast<uint16_t>(qtel::testing::FreePort()));
  // No store can be made until the file in its way goes.
  const std::string blocker = dir / "blocked";
  std::ofstream(blocker) << "x";
  cfg.StoreDir = blocker + "/store";
  Supervisor keeper(logger::Named("natsbus"), cfg, Backoff{.first = 50ms, .most = 200ms});
  keeper.RetryLater();
  Handed handed(keeper);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(handed.Count(), 0u);
  std::filesystem::remove(blocker);
  ASSERT_TRUE(qtel::testing::WaitUntil([&] { return handed.Count() == 1; }, 15s));
  Js first(handed.At(0));
  first.Publish("quorvan.api.ALERT", "one");
  EXPECT_EQ(first.Fetch(10, true), std::vector<std::string>{"one"});

  const uint16_t had = static_cast<uint16_t>(std::stoi(ReadFile(cfg.AddrFilePath).substr(10)));
  KillBroker(cfg);
  auto taken = qtel::testing::TakeLoopbackPort(had);
  ASSERT_TRUE(taken.Valid());
  ASSERT_TRUE(qtel::testing::WaitUntil([&] { return handed.Count() == 2; }, 15s));
  Js second(handed.At(1));
  second.Publish("quorvan.api.ALERT", "two");
  EXPECT_EQ(second.Fetch(10, true), std::vector<std::string>{"two"});
  EXPECT_NE(ReadFile(cfg.AddrFilePath), fmt::format("127.0.0.1:{}", had));
  keeper.Stop();
}

// The agent's connections never go back by themselves to the address of a
// broker that ended (whoever takes the port next would be sent the token):
// they close, and the keeper hands the consumer a connection to every
// restarted broker, on its old port too.
TEST(NatsKeeper, ConnectionsCloseWithTheirBrokerAndEachRestartIsHandedOver) {
  QTEL_REQUIRE_SANDBOX();
  TempDir dir;
  auto cfg = TestConfig(dir, static_cast<uint16_t>(qtel::testing::FreePort()));
  auto server = Started(cfg);
  ASSERT_TRUE(server);
  auto first = server->InternalConnect();
  ASSERT_TRUE(first);
  Supervisor keeper(logger::Named("natsbus"), cfg, Backoff{.first = 50ms, .most = 200ms});
  keeper.Watch(std::move(server));
  ASSERT_TRUE(keeper.Stats());
  Handed handed(keeper);
  EXPECT_EQ(handed.Count(), 0u) << "handed a connection to the broker it has";

  KillBroker(cfg);
  ASSERT_TRUE(qtel::testing::WaitUntil(
      [&] { return natsConnection_Status(first->get()) != NATS_CONN_STATUS_CONNECTED; }, 10s));
  EXPECT_TRUE(natsConnection_IsClosed(first->get())) << "status " << natsConnection_Status(first->get());
  ASSERT_TRUE(qtel::testing::WaitUntil([&] { return handed.Count() == 1; }, 15s));
  EXPECT_EQ(ReadFile(cfg.AddrFilePath), fmt::format("127.0.0.1:{}", cfg.Port));
  Js js(handed.At(0));
  js.Publish("quorvan.api.ALERT", "after");
  EXPECT_EQ(js.Fetch(10, true), std::vector<std::string>{"after"});
  EXPECT_TRUE(keeper.Stats());
  keeper.Stop();
}

int LocalPort(const Connection& c) {
  char* ip = nullptr;
  int port = 0;
  EXPECT_EQ(natsConnection_GetLocalIPAndPort(c.get(), &ip, &port), NATS_OK);
  free(ip);
  return port;
}

// The consumer's connection cut while its broker runs is replaced by one to
// the same broker, the replacement too when it is cut in turn: at once the
// first time, then after a pause that grows while the cuts go on.
TEST(NatsKeeper, ConsumerConnectionCutWhileTheBrokerRunsIsReplacedEachTime) {
  QTEL_REQUIRE_SANDBOX();
  auto& log = logger::testing::Capture::Install();
  log.Clear();
  TempDir dir;
  auto cfg = TestConfig(dir, static_cast<uint16_t>(qtel::testing::FreePort()));
  auto server = Started(cfg);
  ASSERT_TRUE(server);
  Supervisor keeper(logger::Named("natsbus"), cfg, Backoff{.first = 50ms, .most = 200ms});
  auto first = keeper.ConnectConsumer(*server);
  ASSERT_TRUE(first);
  keeper.Watch(std::move(server));
  const auto pid = ReadFile(cfg.StoreDir + "/.broker.pid");
  Handed handed(keeper);
  Connection current = *first;
  for (size_t i = 1; i <= 3; ++i) {
    ASSERT_EQ(qtel::testing::CutConnections({"sport", "=", fmt::format(":{}", LocalPort(current))}), 1);
    ASSERT_TRUE(qtel::testing::WaitUntil([&] { return handed.Count() == i; })) << log.Dump();
    current = handed.At(i - 1);
    Js js(current);
    const auto text = fmt::format("m{}", i);
    js.Publish("quorvan.api.ALERT", text);
    EXPECT_EQ(js.Fetch(10, true), std::vector<std::string>{text});
  }
  EXPECT_EQ(ReadFile(cfg.StoreDir + "/.broker.pid"), pid) << "the same broker";
  const std::string lost = "natsbus: the API consumer's connection closed while the broker runs; a new one ";
  EXPECT_EQ(log.Count(logger::Level::Warn, lost + "now"), 1u) << log.Dump();
  EXPECT_EQ(log.Count(logger::Level::Warn, lost + "in 50ms"), 1u) << log.Dump();
  EXPECT_EQ(log.Count(logger::Level::Warn, lost + "in 100ms"), 1u) << log.Dump();
  keeper.Stop();
}

// Once the agent stops, a broker that ends is left down, and the stop that
// follows is not held up by it.
TEST(NatsKeeper, NoRestartOnceTheStopBegan) {
  QTEL_REQUIRE_SANDBOX();
  TempDir dir;
  auto cfg = TestConfig(dir, static_cast<uint16_t>(qtel::testing::FreePort()));
  Supervisor keeper(logger::Named("natsbus"), cfg, Backoff{.first = 50ms, .most = 200ms});
  keeper.Watch(Started(cfg));
  keeper.EndRestarts();
  const pid_t killed = KillBroker(cfg);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(ReadFile(cfg.StoreDir + "/.broker.pid"), std::to_string(killed));
  EXPECT_FALSE(Connect(cfg.Port, ReadFile(cfg.TokenFilePath), 1s));
  const auto t0 = std::chrono::steady_clock::now();
  keeper.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
}

}  // namespace
}  // namespace tarrowind::common::natsbus
