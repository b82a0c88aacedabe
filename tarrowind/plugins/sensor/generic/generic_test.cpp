#include "tarrowind/plugins/sensor/generic/generic.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cmath>
#include <filesystem>
#include <future>
#include <map>
#include <set>
#include <string>
#include <tuple>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/testing/peerns.h"
#include "base/testing/sandbox.h"
#include "base/testing/testutil.h"
#include "tarrowind/common/db/db.h"
#include "tarrowind/common/db/schema.h"
#include "tarrowind/common/ipset/libipset/libipset.h"
#include "tarrowind/common/rpc/fake_agent.h"
#include "tarrowind/logger/testcapture.h"
#include "tarrowind/plugins/health/health.h"
#include "tarrowind/plugins/protector/testing.h"
#include "tarrowind/plugins/sensor/generic/testing.h"
#include "tarrowind/plugins/testing/bus.h"
#include "tarrowind/common/whitelist/checker.h"
#include "tarrowind/subsys/morl/fakedaemon.h"
#include "tarrowind/subsys/morl/morl.h"

extern char** environ;

namespace tarrowind::plugins::sensor::generic {
namespace {

using namespace std::chrono_literals;
using logger::Level;
using messages::MessageType;
using qtel::testing::RunCommand;
using qtel::testing::TempDir;
using qtel::testing::WaitUntil;
using subsys::morl::testing::FakeDaemon;
using testing::Dial;
using testing::ReadToEnd;
using testing::TestBus;

constexpr const char* kHealth = "{\"method\":\"HEALTH\"}\n";
constexpr const char* kHealthy = R"({"healthy":true,"why":"all is ok"})";

common::db::DB& RW() { return *common::db::Instance().RW(); }

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class Generic : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!qtel::testing::SandboxActive()) return;
    static TempDir db_dir;
    ASSERT_TRUE(common::db::CreateSchema(db_dir.path()));
    ASSERT_TRUE(common::db::Init(db_dir.path(), "quorvantel-resident.db", "quorvantel.db", "quorvantel-ipsetlists.db"));
  }
  void SetUp() override {
    QTEL_REQUIRE_SANDBOX();
    cap_.Clear();
    ASSERT_TRUE(RW().Exec("DELETE FROM iplist"));
    // The WAF daemon allows the addresses of `allowed_`.
    daemon_ = std::make_unique<FakeDaemon>(subsys::morl::kSocketPath, [this](const quorvantelmorl::SearchIPRequest& r) {
      int cat = allowed_.contains(r.ips(0)) ? quorvantelmorl::CATEGORY_WHITE : quorvantelmorl::CATEGORY_BLACK;
      return subsys::morl::testing::Reply{{FakeDaemon::Frame(FakeDaemon::Answer({{r.ips(0), cat}}))}};
    });
    health::ResetForTest();
    health::Starting(std::chrono::system_clock::now());
    sock_ = dir_ / "generic.sock";
  }
  void TearDown() override {
    if (plugin_) {
      plugin_->Stop();
      plugin_->Wait();
    }
  }
  // The plugin on the test's socket, not started.
  std::shared_ptr<GenericSensorPlugin> Build(Options o = {}) {
    if (o.socketPath == Options{}.socketPath) o.socketPath = sock_;
    if (!o.blocks) {
      common::config::AlertConfig c;
      c.TTL = {5min, 30min, 3h, 12h, 72h, 360h};
      o.blocks = std::make_shared<subsys::alertblocks::Blocks>(std::make_shared<const common::config::AlertConfig>(c),
                                                               common::db::Instance().RO());
    }
    auto p = New(std::move(o));
    EXPECT_TRUE(p) << p.error().Message();
    return p ? *p : nullptr;
  }
  void Make(Options o = {}) {
    plugin_ = Build(std::move(o));
    ASSERT_TRUE(plugin_);
    ASSERT_TRUE(plugin_->Start(bus_.Bus()));
  }
  // Writes `lines` on a new connection and reads until the plugin closes it.
  std::string Request(const std::string& lines, std::chrono::milliseconds timeout = 20s, bool* eof = nullptr) {
    int fd = Dial(sock_);
    EXPECT_GE(fd, 0);
    if (fd < 0) return "";
    EXPECT_TRUE(testing::WriteAll(fd, lines));
    auto out = ReadToEnd(fd, timeout, eof);
    ::close(fd);
    return out;
  }
  // The health request waiting on `fd` is answered once the intake ends.
  void ExpectAnsweredAtTheEndOfTheIntake(int fd) {
    plugin_->StopIntake();
    EXPECT_EQ(ReadToEnd(fd, 20s), kHealthy);
    ::close(fd);
  }
  // Handles one line, known to be done once the health reply behind it comes.
  void Exchange(const std::string& line) { ASSERT_EQ(Request(line + "\n" + kHealth), kHealthy) << line; }
  int64_t Rows(const std::string& where = "1") {
    int64_t n = -1;
    EXPECT_TRUE(common::db::Instance().RO()->QueryRow("SELECT count(*) FROM iplist WHERE " + where).Scan(n));
    return n;
  }

  logger::testing::Capture& cap_ = logger::testing::Capture::Install();
  TempDir dir_;
  std::string sock_;
  std::set<std::string> allowed_;
  std::unique_ptr<FakeDaemon> daemon_;
  TestBus bus_;
  std::shared_ptr<GenericSensorPlugin> plugin_;
};

// --- protocol ----------------------------------------------------------------------

// Alerts and incidents are read without the keys their handling does not
// read; every answer must still be the whole object's. `lean`: the line is
// one the short reading takes, so the comparison is not with itself.
TEST(GenericSchema, AlertsReadShortAnswerAsTheWholeObject) {
  struct Row {
    const char* line;
    bool lean;
  };
  const std::string longLine =
      R"({"method":"INCIDENT","message":")" + std::string(5000, 'x') + R"(","pad":[1,2.5e3,-7],"rule":-0})";
  const Row rows[] = {
      {R"({"attackers_ip":"203.0.113.7","connections":250,"message":"Denial of Service (DoS) attack was discovered",)"
       R"("method":"ALERT","name":"Enhanced DoS detection","plugin_id":"enhanced_dos","port":"443",)"
       R"("timestamp":1700000000123456,"rule":"enhanced_dos"})",
       true},
      // Among keys that match a field only without regard to case the least
      // one counts, an exact key before all; a key again replaces its value.
      {R"({"method":"INCIDENT","Message":"a","MESSAGE":"b","mESSAGE":"c","Name":"x","name":"y","name":null})", true},
      {R"({"method":"HEALTH","plugin_id":"p","method":"ALERT","PLUGIN_ID":"q","rule":"1","rule":7})", true},
      // Numbers an integer field takes only through a double, and rules of
      // each kind.
      {R"({"method":"ALERT","timestamp":9007199254740993,"rule":2.5})", true},
      {R"({"method":"ALERT","timestamp":-1.9,"rule":-3})", true},
      {R"({"method":"ALERT","timestamp":null,"attackers_ip":null,"rule":null})", true},
      {R"({"method":"INCIDENT","rule":true,"other":{"a":[1,{"message":"deep"}]},"message":"top"})", true},
      // Zeros with a sign, a leading byte-order mark, an escaped code point
      // and a long line, which a flood's lines never have.
      {R"({"method":"ALERT","timestamp":-0,"rule":-0.0,"attackers_ip":"\t10.0.0.1"})", true},
      {"\xEF\xBB\xBF" R"({"method":"ALERT","rule":-0,"timestamp":0.0})", true},
      {R"({"method":"ALERT","message":"caf\u00e9 \ud83d\ude00","rule":"r"})", true},
      {longLine.c_str(), true},
      // What only the whole object can answer, with its own errors.
      {R"({"method":"ALERT","timestamp":1e19})", false},
      {R"({"method":"ALERT","timestamp":18446744073709551616})", false},
      {R"({"method":"ALERT","timestamp":"5"})", false},
      {R"({"method":"ALERT","rule":{"x":1}})", false},
      {R"({"method":"HEALTH","message":"ALERT"})", false},
      {R"({"method":"\u0041LERT","message":"m"})", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    auto env = schema::ToEnvelope(row.line);
    auto whole = schema::ParseWhole(row.line);
    ASSERT_TRUE(env.has_value());
    ASSERT_TRUE(whole.has_value());
    const auto* m = (*env)->Content.As<schema::GenericMessage>();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->Incident.has_value(), row.lean);
    EXPECT_EQ(m->GetString("method"), whole->GetString("method"));
    const auto* rule = m->GetAny("rule");
    const auto* wholeRule = whole->GetAny("rule");
    ASSERT_EQ(rule == nullptr, wholeRule == nullptr);
    if (rule) {
      EXPECT_EQ(*rule, *wholeRule);
    }
    auto a = schema::DecodeGenericIncident(*m);
    auto b = schema::DecodeGenericIncident(*whole);
    ASSERT_EQ(a.has_value(), b.has_value());
    if (!a) {
      EXPECT_EQ(a.error().Message(), b.error().Message());
      continue;
    }
    EXPECT_EQ(std::tie(a->PluginID, a->Name, a->Message, a->Timestamp, a->AttackersIP),
              std::tie(b->PluginID, b->Name, b->Message, b->Timestamp, b->AttackersIP));
  }
  // Lines no method can take answer with the whole object's errors.
  for (const char* line : {"", "[1]", R"({"method":"ALERT",})", R"({"method":"ALERT","n":1e400})",
                           R"({"method":"ALERT"} x)", R"({"method":"ALERT","m":"\udc00"})"}) {
    SCOPED_TRACE(line);
    auto env = schema::ToEnvelope(line);
    auto whole = schema::ParseWhole(line);
    ASSERT_FALSE(env.has_value());
    ASSERT_FALSE(whole.has_value());
    EXPECT_EQ(env.error().Message(), whole.error().Message());
  }
}

TEST_F(Generic, MethodsWithoutReply) {
  common::rpc::testing::FakeAgent agent(dir_ / "rpc.sock", [](const std::string&) { return common::rpc::testing::FakeReply{}; });
  allowed_ = {"192.0.2.99"};
  ASSERT_TRUE(RW().Exec("INSERT INTO iplist (ip, listname, deep, network_address, netmask, version) "
                        "VALUES ('198.51.100.30', 'GRAY', 2, 3325256734, 4294967295, 4)"));
  Options o;
  o.agent = common::rpc::NewAgentCommunicator(dir_ / "rpc.sock");
  Make(std::move(o));

  using Check = std::function<void(const messages::Envelope&)>;
  auto incident = [](std::string rule, std::string ip, std::string ts) -> Check {
    return [=](const messages::Envelope& e) {
      auto* v = e.Content.As<std::vector<messages::Incident>>();
      ASSERT_TRUE(v && v->size() == 1);
      EXPECT_EQ((*v)[0].Rule, rule);
      EXPECT_EQ((*v)[0].AttackersIP, ip);
      EXPECT_EQ((*v)[0].Severity, -1);
      if (ts == "now") {
        EXPECT_NEAR(std::stoll((*v)[0].Timestamp), Now(), 5);
      } else {
        EXPECT_EQ((*v)[0].Timestamp, ts);
      }
    };
  };
  auto generic_with = [](std::string method) -> Check {
    return [=](const messages::Envelope& e) {
      auto* g = e.Content.As<schema::GenericMessage>();
      ASSERT_TRUE(g);
      EXPECT_EQ(g->Object["method"], method);
    };
  };
  struct Case {
    std::string line;
    std::optional<MessageType> sent;  // the one envelope it gives, if any
    Check check;
    Level level = Level::Debug;
    std::string log{};
  } cases[] = {
      {R"({"method":"INCIDENT","rule":942100,"attackers_ip":"10.0.0.1/24","timestamp":1700000000123456,"plugin_id":"p"})",
       MessageType::SensorIncident, incident("942100", "10.0.0.1/24", "1700000000")},
      {R"({"method":"INCIDENT","rule":"942100","timestamp":1700000000123})", MessageType::SensorIncident,
       incident("942100", "", "1700000000")},
      {R"({"method":"INCIDENT","rule":true})", MessageType::SensorIncident, incident("", "", "now")},
      {R"({"method":"INCIDENT","rule":2.5})", MessageType::SensorIncident, incident("2", "", "now")},
      {R"({"method":"INCIDENT","rule":3.5})", MessageType::SensorIncident, incident("4", "", "now")},
      {R"({"method":"INCIDENT","timestamp":-5,"plugin_id":"p"})", MessageType::SensorIncident, incident("", "", "now"),
       Level::Warn, "invalid negative timestamp -5 (plugin=\"p\"), falling back to current time"},
      {R"({"method":"INCIDENT","timestamp":"1700000000"})", std::nullopt, nullptr, Level::Error,
       "INCIDENT: failed to handle message: failed to decode \"items\": "},
      {R"({"method":"ALERT","attackers_ip":"10.0.0.1/24"})", std::nullopt, nullptr, Level::Info,
       "Rejected: Failed to parse attacker IP: 10.0.0.1/24"},
      {R"({"method":"ALERT","attackers_ip":"192.0.2.99","rule":"enhanced_dos"})", std::nullopt, nullptr, Level::Info,
       "Rejected: morl is disabled or IP in the whitelist: 192.0.2.99"},
      // An IPv4 client of a dual-stack socket is asked about and sent as IPv4.
      {R"({"method":"ALERT","attackers_ip":"::ffff:192.0.2.99"})", std::nullopt, nullptr, Level::Info,
       "Rejected: morl is disabled or IP in the whitelist: 192.0.2.99"},
      {R"({"method":"ALERT","attackers_ip":"::ffff:198.51.100.31"})", MessageType::SensorAlert,
       [](const messages::Envelope& e) {
         auto* a = e.Content.As<messages::MessageSensorAlert>();
         ASSERT_TRUE(a);
         EXPECT_EQ(a->AttackersIP, "198.51.100.31");
       }},
      {R"({"method":"ALERT","attackers_ip":"198.51.100.30","rule":"enhanced_dos","plugin_id":"enhanced_dos"})",
       MessageType::SensorAlert,
       [](const messages::Envelope& e) {
         auto* a = e.Content.As<messages::MessageSensorAlert>();
         ASSERT_TRUE(a);
         EXPECT_EQ(a->Rule, "enhanced_dos");
         EXPECT_EQ(a->Severity, -1);
         EXPECT_EQ(a->Properties.Deep, 3);  // its GRAY row's depth plus one
         EXPECT_EQ(a->Properties.TTL, 12 * 3600);
         EXPECT_NEAR(a->Properties.Expiration, Now() + 12 * 3600, 5);
       }},
      {R"({"method":5})", std::nullopt, nullptr, Level::Error,
       "value for key \"method\" has type float64 but string expected: message content: "},
      {R"({"method":"health"})", std::nullopt, nullptr, Level::Debug,
       "Skipping trigger for message with method: \"health\""},
      {R"({"method":"FILES_UPDATE","files_type":"geo"})", MessageType::FilesUpdated,
       [](const messages::Envelope& e) { EXPECT_EQ(e.Content.As<messages::MessageFilesUpdated>()->FilesType, "geo"); }},
      {R"({"method":"FILES_UPDATE","files_type":"GEO"})", std::nullopt, nullptr, Level::Error,
       "FILES_UPDATE: rejecting unknown files_type \"GEO\""},
      {R"({"method":"UNBLOCK","attackers_ip":"no address"})", MessageType::ClientUnblock,
       [](const messages::Envelope& e) {
         auto* u = e.Content.As<messages::MessageClientUnblockRequest>();
         EXPECT_EQ(u->AttackersIP, "no address");
         EXPECT_EQ(u->Properties.Deep, 0);
       }},
      {R"({"method":"UNBLOCK"})", std::nullopt, nullptr, Level::Error,
       "Failed to get attackers_ip from message: there is no key \"attackers_ip\" in the message"},
      {R"({"method":"IPSET_SYNC","x":1})", MessageType::IpsetSync, generic_with("IPSET_SYNC")},
      {R"({"method":"UPDATE_RULES"})", MessageType::UpdateRules, generic_with("UPDATE_RULES")},
      {R"({"method":"IPSET_UPDATE"})", MessageType::IpsetUpdate, generic_with("IPSET_UPDATE")},
      {R"({"method":"RECREATE_RULES"})", MessageType::RecreateRules, generic_with("RECREATE_RULES")},
      {R"({"method":"UPDATE_CUSTOM_LISTS"})", MessageType::UpdateCustomList,
       [](const messages::Envelope& e) { EXPECT_TRUE(e.Content.Empty()); }},
      {R"({"method":"MALWARE_SCAN","x":1})", std::nullopt, nullptr, Level::Debug, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    cap_.Clear();
    size_t before = bus_.Size();
    // A marker behind the line shows when all it sent has come through. The
    // marker's envelope looks like an UPDATE_CUSTOM_LISTS line's own, so the
    // wait also counts what the line itself must send.
    Exchange(c.line + "\n{\"method\":\"UPDATE_CUSTOM_LISTS\",\"marker\":1}");
    const size_t expected = before + (c.sent ? 2 : 1);
    ASSERT_TRUE(WaitUntil([&] { return bus_.Size() >= expected && bus_.All().back()->Type == MessageType::UpdateCustomList; }, 20s));
    auto all = bus_.All();
    std::vector<EnvelopeRef> fresh(all.begin() + before, all.end() - 1);
    if (c.sent) {
      ASSERT_EQ(fresh.size(), 1u);
      EXPECT_EQ(fresh[0]->Type, *c.sent);
      EXPECT_TRUE(fresh[0]->TxID.empty());
      if (c.check) c.check(*fresh[0]);
    } else {
      EXPECT_TRUE(fresh.empty()) << (fresh.empty() ? "" : fresh[0]->String());
    }
    if (!c.log.empty()) {
      EXPECT_EQ(cap_.Count(c.level, c.log), 1u) << cap_.Dump();
    }
  }
  ASSERT_TRUE(WaitUntil([&] { return agent.RequestCount() == 1; }, 10s));
  EXPECT_EQ(agent.Requests()[0], R"({"command":["malware","generic","event"],"params":{"method":"MALWARE_SCAN","x":1}})");
}

TEST_F(Generic, GustmoorPairInOneWriteIsHandledInOrderWithoutReply) {
  Make();
  int fd = Dial(sock_);
  ASSERT_GE(fd, 0);
  std::string rec = R"("attackers_ip":"203.0.113.50","connections":3,"message":"m","name":"Enhanced DoS detection","plugin_id":"enhanced_dos","port":"80","timestamp":1700000000123456,"rule":"enhanced_dos"})";
  ASSERT_TRUE(testing::WriteAll(fd, "{\"method\":\"ALERT\"," + rec + "\n{\"method\":\"INCIDENT\"," + rec + "\n"));
  ::shutdown(fd, SHUT_WR);
  bool eof = false;
  EXPECT_EQ(ReadToEnd(fd, 20s, &eof), "");
  EXPECT_TRUE(eof);
  ::close(fd);
  ASSERT_TRUE(bus_.WaitFor(MessageType::SensorIncident, 1));
  auto all = bus_.All();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]->Type, MessageType::SensorAlert);
  EXPECT_EQ(all[1]->Type, MessageType::SensorIncident);
  EXPECT_EQ(all[0]->Content.As<messages::MessageSensorAlert>()->Timestamp, "1700000000");
}

// Lines that come soon after others were taken wait until enough are
// there to take together, or the end of the intake; the first line is taken
// at once. The test lets a gathering last an hour.
TEST_F(Generic, LinesOfAFloodAreTakenTogether) {
  Options o;
  o.dispatchGathering = 1h;
  Make(o);
  EXPECT_EQ(Request(kHealth), kHealthy);
  // Each peer waits for its reply on its own connection.
  auto ask = [&] {
    int fd = Dial(sock_);
    EXPECT_GE(fd, 0);
    EXPECT_TRUE(testing::WriteAll(fd, kHealth));
    return fd;
  };
  std::vector<int> waiting{ask()};
  bool eof = false;
  EXPECT_EQ(ReadToEnd(waiting[0], 300ms, &eof), "");
  EXPECT_FALSE(eof) << "taken before enough lines were there";
  while (waiting.size() < kGatherLines) waiting.push_back(ask());
  for (int fd : waiting) {
    EXPECT_EQ(ReadToEnd(fd, 20s), kHealthy);
    ::close(fd);
  }
  // The end of the intake takes what waits, without the rest of the hour.
  int last = ask();
  EXPECT_EQ(ReadToEnd(last, 300ms, &eof), "");
  EXPECT_FALSE(eof);
  ExpectAnsweredAtTheEndOfTheIntake(last);
}

// A gathering that ends with nothing to take leaves the dispatcher asleep
// until the next line, which is then taken at once.
TEST_F(Generic, AGatheringWithNothingToTakeSleeps) {
  Options o;
  o.dispatchGathering = 20ms;
  Make(o);
  EXPECT_EQ(Request(kHealth), kHealthy);
  const auto dirs = qtel::testing::ThreadDirs(kDispatcherThread);
  ASSERT_EQ(dirs.size(), 1u);
  auto ranNs = [&] { return std::stoll(qtel::testing::ReadFile(dirs[0] + "/schedstat")); };
  const auto before = ranNs();
  std::this_thread::sleep_for(1s);
  EXPECT_LT(ranNs() - before, 100'000'000) << "the dispatcher ran on after its gathering ended";
  EXPECT_EQ(Request(kHealth), kHealthy);
}

// Connections that come soon after others are a flood's: a task that took
// one looks at the backlog again only once its gathering is over (an hour
// here), and the end of the intake takes what waits. Each request waits for
// its reply, so every accept task wakes for one connection at a time; a
// task gathers once it has taken one on its second wake-up, which is its
// third connection at the latest (the first may wait before it ever slept).
// A task still finishing one connection when the next comes takes that one
// without sleeping, so each connection waits until the tasks sleep (on a
// busy machine they would otherwise take them all as they came).
TEST_F(Generic, ConnectionsOfAFloodAreTakenTogether) {
  Options o;
  o.acceptGathering = 1h;
  o.dispatchGathering = 0s;
  Make(o);
  int waiting = -1;
  for (int i = 0; i <= 3 * kAcceptTasks && waiting < 0; ++i) {
    ASSERT_TRUE(qtel::testing::WaitUntil([] { return qtel::testing::ThreadsAsleep(kAcceptThread); }, 20s));
    int fd = Dial(sock_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(testing::WriteAll(fd, kHealth));
    bool eof = false;
    if (ReadToEnd(fd, 300ms, &eof) == kHealthy && eof) {
      ::close(fd);
    } else {
      waiting = fd;
    }
  }
  ASSERT_GE(waiting, 0) << "every connection was taken as it came";
  ExpectAnsweredAtTheEndOfTheIntake(waiting);
}

// Once a flood has passed, a gathering that finds nothing leaves the accept
// tasks asleep until the next connection, which is then taken at once.
TEST_F(Generic, AcceptTasksSleepOnceAFloodHasPassed) {
  Options o;
  o.acceptGathering = 20ms;
  Make(o);
  for (int i = 0; i < 20; ++i) ASSERT_EQ(Request(kHealth), kHealthy) << i;
  // The last gathering ends within 20 ms; a task still gathering would wake
  // 50 times a second.
  std::this_thread::sleep_for(200ms);
  const auto before = qtel::testing::Wakeups(kAcceptThread);
  std::this_thread::sleep_for(1s);
  EXPECT_LT(qtel::testing::Wakeups(kAcceptThread) - before, 10) << "an accept task went on gathering with no flood";
  EXPECT_EQ(Request(kHealth), kHealthy);
}

// A line the peer writes in pieces is joined, also after lines of the
// same read were taken, and the last line needs no newline.
TEST_F(Generic, LinesSplitOverWritesAreJoined) {
  Make();
  int fd = Dial(sock_);
  ASSERT_GE(fd, 0);
  const std::string rec = R"("attackers_ip":"203.0.113.51","message":"split é line","name":"n","plugin_id":"enhanced_dos","timestamp":1700000000,"rule":"enhanced_dos"})";
  const std::string incident = "{\"method\":\"INCIDENT\"," + rec;
  const size_t cut = incident.size() / 2;
  ASSERT_TRUE(testing::WriteAll(fd, "{\"method\":\"ALERT\"," + rec + "\r\n" + incident.substr(0, cut)));
  // The alert is on the bus only once its line was taken from the read
  // that also brought the first piece of the incident.
  ASSERT_TRUE(bus_.WaitFor(MessageType::SensorAlert, 1));
  ASSERT_TRUE(testing::WriteAll(fd, incident.substr(cut, 7)));
  ASSERT_TRUE(testing::WriteAll(fd, incident.substr(cut + 7) + "\n" + R"({"method":"UNBLOCK","attackers_ip":"198.51.100.7"})"));
  ::shutdown(fd, SHUT_WR);
  bool eof = false;
  EXPECT_EQ(ReadToEnd(fd, 20s, &eof), "");
  EXPECT_TRUE(eof);
  ::close(fd);
  ASSERT_TRUE(bus_.WaitFor(MessageType::ClientUnblock, 1));
  auto all = bus_.All();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0]->Type, MessageType::SensorAlert);
  ASSERT_EQ(all[1]->Type, MessageType::SensorIncident);
  auto* inc = all[1]->Content.As<std::vector<messages::Incident>>();
  ASSERT_TRUE(inc && inc->size() == 1);
  EXPECT_EQ(inc->front().Message, "split \xc3\xa9 line");
  EXPECT_EQ(inc->front().AttackersIP, "203.0.113.51");
  EXPECT_EQ(inc->front().Rule, "enhanced_dos");
  ASSERT_EQ(all[2]->Type, MessageType::ClientUnblock);
  EXPECT_EQ(all[2]->Content.As<messages::MessageClientUnblockRequest>()->AttackersIP, "198.51.100.7");
  EXPECT_EQ(cap_.Count(Level::Error, ""), 0u) << cap_.Dump();
}

// Look-ups of alerts run at once, yet what they send keeps the order of the
// lines, and a message of another method waits for the alerts before it.
// Look-ups waited for by threads of a pool, or read by the dispatcher in its
// poll set as the answers come (with the process checker).
class GenericLookups : public Generic, public ::testing::WithParamInterface<bool> {
 protected:
  Options Ways() {
    Options o;
    if (GetParam()) o.checker = common::whitelist::New();
    return o;
  }
};
INSTANTIATE_TEST_SUITE_P(Ways, GenericLookups, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Polled" : "Pooled"; });

TEST_P(GenericLookups, AlertsAreLookedUpAtOnceAndSentInOrder) {
  // The first alert's answer waits until the third alert's look-up has
  // begun, which one look-up at a time could never see.
  std::atomic<bool> third_seen{false}, overlapped{false};
  daemon_.reset();
  daemon_ = std::make_unique<FakeDaemon>(
      subsys::morl::kSocketPath,
      [&](const quorvantelmorl::SearchIPRequest& r) {
        const auto& ip = r.ips(0);
        if (ip == "198.51.100.3") third_seen = true;
        if (ip == "198.51.100.1") overlapped = WaitUntil([&] { return third_seen.load(); }, 20s);
        int cat = ip == "198.51.100.2" ? quorvantelmorl::CATEGORY_WHITE : quorvantelmorl::CATEGORY_BLACK;
        return subsys::morl::testing::Reply{{FakeDaemon::Frame(FakeDaemon::Answer({{ip, cat}}))}};
      },
      4);
  // An alert's block parameters are read while its look-up is under way,
  // and must be there when it goes out.
  ASSERT_TRUE(RW().Exec("INSERT INTO iplist (ip, listname, deep, network_address, netmask, version) "
                        "VALUES ('198.51.100.4', 'GRAY', 1, 3325256708, 4294967295, 4)"));
  Make(Ways());
  auto alert = [](int n) {
    return fmt::format(R"({{"method":"ALERT","attackers_ip":"198.51.100.{}","message":"{}"}})", n, n) + "\n";
  };
  int fd = Dial(sock_);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(testing::WriteAll(fd, alert(1) + alert(2) + alert(3) + alert(4) +
                                        "{\"method\":\"UPDATE_CUSTOM_LISTS\"}\n" + alert(5)));
  ::close(fd);
  ASSERT_TRUE(bus_.WaitFor(MessageType::SensorAlert, 4));
  EXPECT_TRUE(overlapped);
  std::vector<std::string> got;
  for (const auto& e : bus_.All()) {
    if (const auto* a = e->Content.As<messages::MessageSensorAlert>()) {
      got.push_back(a->Message);
      EXPECT_EQ(a->Properties.Deep, a->Message == "4" ? 2 : 0) << a->Message;
      EXPECT_EQ(a->Properties.TTL, a->Message == "4" ? 3 * 3600 : 5 * 60) << a->Message;
    } else {
      got.push_back(e->Type == MessageType::UpdateCustomList ? "lists" : e->String());
    }
  }
  // The allowed address (2) sends nothing.
  EXPECT_EQ(got, (std::vector<std::string>{"1", "3", "4", "lists", "5"}));
  EXPECT_EQ(cap_.Count(Level::Info, "Rejected: morl is disabled or IP in the whitelist: 198.51.100.2"), 1u);
  // An alert is logged as handled after it went out: the last line may
  // still be on its way.
  EXPECT_TRUE(WaitUntil([&] { return cap_.Count(Level::Debug, "ALERT: handled successfully") >= 5; }, 20s));
  EXPECT_EQ(cap_.Count(Level::Debug, "ALERT: handled successfully"), 5u) << cap_.Dump();
}

// A slow look-up holds back only the alerts of its own connection: the
// alert of another connection, queued after it, goes out first.
TEST_P(GenericLookups, SlowLookUpHoldsBackOnlyItsOwnConnection) {
  std::atomic<bool> first_asked{false}, overtaken{false};
  daemon_.reset();
  daemon_ = std::make_unique<FakeDaemon>(
      subsys::morl::kSocketPath,
      [&](const quorvantelmorl::SearchIPRequest& r) {
        const auto& ip = r.ips(0);
        if (ip == "198.51.100.1") {
          first_asked = true;
          // The other peer's alert and the incident behind it both go out
          // meanwhile.
          overtaken = bus_.WaitFor(MessageType::SensorAlert, 1) && bus_.WaitFor(MessageType::SensorIncident, 1);
        }
        return subsys::morl::testing::Reply{
            {FakeDaemon::Frame(FakeDaemon::Answer({{ip, quorvantelmorl::CATEGORY_BLACK}}))}};
      },
      4);
  Make(Ways());
  auto line = [](const char* method, int n) {
    return fmt::format(R"({{"method":"{}","attackers_ip":"198.51.100.{}","message":"{}"}})", method, n, n) + "\n";
  };
  // As gustmoor writes: each alert followed by its incident.
  int slow = Dial(sock_);
  ASSERT_GE(slow, 0);
  ASSERT_TRUE(testing::WriteAll(slow, line("ALERT", 1) + line("ALERT", 2) + line("INCIDENT", 2)));
  ::close(slow);
  ASSERT_TRUE(WaitUntil([&] { return first_asked.load(); }, 20s));
  int other = Dial(sock_);
  ASSERT_GE(other, 0);
  ASSERT_TRUE(testing::WriteAll(other, line("ALERT", 9) + line("INCIDENT", 9)));
  ::close(other);
  ASSERT_TRUE(bus_.WaitFor(MessageType::SensorAlert, 3));
  ASSERT_TRUE(bus_.WaitFor(MessageType::SensorIncident, 2));
  EXPECT_TRUE(overtaken);
  // What went out, in order: the slow connection's second alert and its
  // incident still wait for its first alert.
  std::vector<std::string> got;
  for (const auto& e : bus_.All()) {
    if (e->Type == MessageType::SensorAlert)
      got.push_back("A" + e->Content.As<messages::MessageSensorAlert>()->Message);
    if (e->Type == MessageType::SensorIncident)
      got.push_back("I" + e->Content.As<std::vector<messages::Incident>>()->at(0).Message);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"A9", "I9", "A1", "A2", "I2"}));
}

// gustmoor's reports, each an alert and its incident in one write on a
// connection of its own, with a WAF daemon slow to answer: the incidents
// waiting behind their alerts take no look-up, so every alert is asked at
// once (a window that counted them let through half as many), and each
// incident still goes out after its alert.
TEST_P(GenericLookups, IncidentsBehindTheirAlertsLeaveTheWindowToLookUps) {
  constexpr int kPairs = 24;
  daemon_.reset();
  daemon_ = std::make_unique<FakeDaemon>(subsys::morl::kSocketPath, FakeDaemon::Always(FakeDaemon::Answer({})), kPairs);
  daemon_->HoldAnswers();
  Make(Ways());
  auto line = [](const char* method, int n) {
    return fmt::format(
        R"({{"method":"{}","attackers_ip":"198.51.100.{}","message":"{}","plugin_id":"enhanced_dos","rule":"enhanced_dos"}})",
        method, n, n) + "\n";
  };
  for (int n = 1; n <= kPairs; ++n) {
    int fd = Dial(sock_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(testing::WriteAll(fd, line("ALERT", n) + line("INCIDENT", n)));
    ::close(fd);
  }
  EXPECT_TRUE(WaitUntil([&] { return daemon_->Held() == kPairs; }, 30s)) << daemon_->Held() << " look-ups under way";
  EXPECT_EQ(bus_.Size(), 0u);
  daemon_->ReleaseAnswers();
  ASSERT_TRUE(bus_.WaitFor(MessageType::SensorAlert, kPairs));
  ASSERT_TRUE(bus_.WaitFor(MessageType::SensorIncident, kPairs));
  std::map<std::string, std::string> seen;  // message -> what came of it, in order
  for (const auto& e : bus_.All()) {
    if (const auto* a = e->Content.As<messages::MessageSensorAlert>()) seen[a->Message] += "A";
    if (const auto* v = e->Content.As<std::vector<messages::Incident>>()) seen[v->at(0).Message] += "I";
  }
  ASSERT_EQ(seen.size(), static_cast<size_t>(kPairs));
  for (const auto& [n, order] : seen) EXPECT_EQ(order, "AI") << n;
}

TEST_F(Generic, HealthReplyAndLineRules) {
  Make();
  bool eof = false;
  EXPECT_EQ(Request(kHealth, 20s, &eof), kHealthy);
  EXPECT_TRUE(eof);
  EXPECT_EQ(Request("{\"method\":\"HEALTH\"}\r\n"), kHealthy);

  auto padded = [](size_t size) {
    std::string head = R"({"method":"HEALTH","pad":")";
    return head + std::string(size - head.size() - 2, 'x') + "\"}";
  };
  EXPECT_EQ(Request(padded(65535) + "\n"), kHealthy);
  cap_.Clear();
  EXPECT_EQ(Request(padded(65536) + "\n", 20s, &eof), "");
  EXPECT_TRUE(eof);
  EXPECT_EQ(cap_.Count(Level::Error, "Error occurred during read: "), 1u) << cap_.Dump();

  // A line that is no object ends the connection; what follows is not read.
  for (std::string bad : {std::string(), std::string("[1,2]"), std::string("{\"method\":")}) {
    cap_.Clear();
    EXPECT_EQ(Request(bad + "\n" + kHealth, 20s, &eof), "") << bad;
    EXPECT_TRUE(eof);
    EXPECT_EQ(cap_.Count(Level::Error, "Unable to parse message: " + bad + ", error: "), 1u) << cap_.Dump();
  }
  // The lines before it, read with it, are still handled.
  EXPECT_EQ(Request("{\"method\":\"UPDATE_CUSTOM_LISTS\"}\n[1,2]\n" + std::string(kHealth), 20s, &eof), "");
  EXPECT_TRUE(eof);
  EXPECT_TRUE(bus_.WaitFor(MessageType::UpdateCustomList, 1));
  // What a peer wrote reaches the log with its control bytes escaped and
  // clipped: it can neither forge a line nor flood the log. A line with a
  // NUL costs only itself.
  struct Refused {
    std::string line;
    std::string logged;  // part of the entry
    std::string reply;
  } refused[] = {
      {std::string("{\"method\":\"HEALTH\"}\0x", 21), "{\"method\":\"HEALTH\"}\\x00x, error: ", kHealthy},
      {"\x1b[2J{\"a\":\r1", "\\x1b[2J{\"a\":\\r1, error: ", ""},
      {"{" + std::string(65000, '\x01'), "{\\x01\\x01", ""},
  };
  for (auto& r : refused) {
    cap_.Clear();
    EXPECT_EQ(Request(r.line + "\n" + kHealth), r.reply) << base::Quote(base::ClipText(r.line));
    auto entries = cap_.Find(Level::Error, "Unable to parse message: ");
    ASSERT_EQ(entries.size(), 1u) << cap_.Dump();
    const auto& logged = entries[0].message;
    EXPECT_EQ(logged.find_first_of(std::string("\n\r\x1b\x01\0", 5)), std::string::npos) << base::Quote(logged);
    EXPECT_LT(logged.size(), 1000u);
    EXPECT_NE(logged.find(r.logged), std::string::npos) << logged;
  }

  // Text that is not UTF-8 is read with replacement characters; the
  // connection goes on.
  EXPECT_EQ(Request("{\"method\":\"INCIDENT\",\"plugin_id\":\"p\",\"message\":\"caf\xe9 \xff\",\"rule\":\"7\"}\n" +
                    std::string(kHealth)),
            kHealthy);
  ASSERT_TRUE(WaitUntil([&] { return !bus_.Of(MessageType::SensorIncident).empty(); }, 20s));
  auto incs = bus_.Of(MessageType::SensorIncident);
  ASSERT_EQ(incs.size(), 1u);
  auto* inc = incs[0]->Content.As<std::vector<messages::Incident>>();
  ASSERT_TRUE(inc && inc->size() == 1);
  EXPECT_EQ(inc->front().Message, "caf\xef\xbf\xbd \xef\xbf\xbd");

  // Error replies escape what a browser would take for markup.
  EXPECT_EQ(GenericSensorPlugin::BuildErrorResponse(base::Error("a <b> & c")),
            R"({"error":"Exception","message":"a \u003cb\u003e \u0026 c"})");
}

// Peers that only hold connections open neither make a new one wait for
// them nor hold descriptors without bound: beyond the bound the one idle
// longest is closed.
TEST_F(Generic, IdleConnectionsDoNotMakeANewOneWait) {
  const int n = testing::RoomForConnections(3000);
  ASSERT_GE(n, 1000);
  Options o;
  o.maxIdleConnections = static_cast<size_t>(n / 3);
  Make(o);
  std::vector<int> idle;
  for (int i = 0; i < n; ++i) {
    idle.push_back(Dial(sock_));
    ASSERT_GE(idle.back(), 0) << i;
  }
  // Behind them in the backlog, and answered long before they all could
  // have timed out of a slot each.
  EXPECT_EQ(Request(kHealth, 20s), kHealthy);
  bool eof = false;
  ReadToEnd(idle.front(), 20s, &eof);
  EXPECT_TRUE(eof) << "the connection idle longest is closed beyond the bound";
  pollfd last{idle.back(), POLLIN, 0};
  EXPECT_EQ(::poll(&last, 1, 0), 0) << "the connection idle shortest is kept";
  for (int fd : idle) ::close(fd);
}

// A peer that says nothing is closed at its read timeout, also when it is
// the only one waiting (the socket's watcher then had no time limit).
TEST_F(Generic, ASilentPeerIsClosedAtItsReadTimeout) {
  Options o;
  o.connectionReadTimeout = 1s;
  Make(o);
  for (int round = 0; round < 2; ++round) {
    int fd = Dial(sock_);
    ASSERT_GE(fd, 0);
    bool eof = false;
    ReadToEnd(fd, 20s, &eof);
    EXPECT_TRUE(eof) << "round " << round;
    ::close(fd);
  }
}

// Peers that only hold their connections give way once every slot is
// taken, so that new peers (gustmoor's reports) are still read.
TEST_F(Generic, IdlePeersHoldingEverySlotGiveWay) {
  Options o;
  o.maxConcurrentConnections = 4;
  Make(o);
  std::vector<int> idle;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(Dial(sock_));
    ASSERT_GE(idle.back(), 0);
  }
  EXPECT_EQ(Request(kHealth, 20s), kHealthy);
  for (int fd : idle) ::close(fd);
}

// Two peers that never stop writing keep neither the accept tasks nor the
// queue to themselves: a request on a new connection is still answered.
TEST_F(Generic, WritingPeersDoNotStarveOthers) {
  std::atomic<bool> stop{false};
  std::atomic<size_t> written{0};
  auto flood = [&] {
    int fd = Dial(sock_);
    ASSERT_GE(fd, 0);
    std::string lines;
    for (int i = 0; i < 200; ++i) lines += "{\"method\":\"SOMETHING_ELSE\",\"n\":" + std::to_string(i) + "}\n";
    while (!stop && testing::WriteAll(fd, lines)) written += lines.size();
    ::close(fd);
  };
  Make();
  std::thread a(flood), b(flood);
  // Both are being read, each more than the accept task takes at once.
  ASSERT_TRUE(WaitUntil([&] { return written > 4 * kMaxLine; }, 60s));
  EXPECT_EQ(Request(kHealth, 20s), kHealthy);
  stop = true;
  a.join();
  b.join();
}

// The bus stops before the plugins at shutdown: what the sensor read from
// peers and could no longer hand on is counted and logged, not dropped
// unnoticed, and a list update it refuses is not waited for.
TEST_F(Generic, WhatTheBusNoLongerTakesAtShutdownIsCounted) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> asked{0};
  daemon_.reset();
  daemon_ = std::make_unique<FakeDaemon>(subsys::morl::kSocketPath, [&](const quorvantelmorl::SearchIPRequest& r) {
    ++asked;
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return release; });
    return subsys::morl::testing::Reply{
        {FakeDaemon::Frame(FakeDaemon::Answer({{r.ips(0), quorvantelmorl::CATEGORY_BLACK}}))}};
  });
  Options o;
  o.alertLookups = 1;
  o.listsResponseTimeout = 60s;
  Make(o);
  // The dispatcher waits for the WAF daemon's answer to the alert while
  // the rest queues behind it.
  std::string lines = fmt::format(R"({{"method":"ALERT","attackers_ip":"198.51.100.9","plugin_id":"p","timestamp":{}}})", Now()) + "\n";
  for (int i = 0; i < 4; ++i)
    lines += fmt::format(R"({{"method":"INCIDENT","attackers_ip":"198.51.100.9","plugin_id":"p","timestamp":{}}})", Now()) + "\n";
  lines += R"({"method":"IP_LISTS_UPDATE","action":"add","purpose":"white","items":{"items":["10.1.0.9"]}})" "\n";
  int fd = Dial(sock_);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(testing::WriteAll(fd, lines));
  ASSERT_TRUE(WaitUntil([&] { return asked > 0; }, 20s));
  bus_.StopBus();
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  const auto start = std::chrono::steady_clock::now();
  plugin_->Stop();
  plugin_->Wait();
  plugin_ = nullptr;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << "the refused list update is not waited for";
  EXPECT_EQ(cap_.Count(Level::Warn, "6 message(s) read from peers were not handed to the bus at shutdown"), 1u)
      << cap_.Dump();
  ::close(fd);
}

// A peer whose connection ended without a reset has had its lines taken;
// the agent's stop under a flood must still hand every one of them on.
TEST_F(Generic, StopUnderAFloodLosesNothingAPeerSawTaken) {
  auto plugin = Build();
  ASSERT_TRUE(plugin);
  // Slow handling: lines pile up in the sensor and on the bus.
  auto recorder = std::make_shared<plugins::testing::Recorder>(
      std::vector<MessageType>{MessageType::SensorIncident},
      [](const messages::Envelope&) { std::this_thread::sleep_for(1ms); });
  common::config::ManagerConfig mc;
  mc.MessageGraceTimeout = 30s;
  mc.MessageLifetimeTimeout = 6min;
  mc.PluginShutdownTimeout = 20s;
  mc.MaxConcurrentMessages = 2;
  auto manager = NewManager({plugin, recorder}, mc);
  ASSERT_TRUE(manager->Start());

  constexpr int kPeers = 8, kEach = 400;
  std::atomic<bool> stopping{false};
  std::mutex mu;
  std::vector<std::string> accepted;
  std::atomic<int> unread{0};
  std::vector<std::thread> peers;
  for (int t = 0; t < kPeers; ++t)
    peers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const auto ip = fmt::format("10.{}.{}.{}", t, i / 250, i % 250 + 1);
        int fd = Dial(sock_);
        if (fd < 0) return;  // refused: the stop closed the socket
        const auto line = fmt::format(
            R"({{"method":"INCIDENT","attackers_ip":"{}","plugin_id":"p","name":"n","timestamp":{}}})", ip, Now());
        bool eof = false;
        if (testing::WriteAll(fd, line + "\n") && ::shutdown(fd, SHUT_WR) == 0) {
          // The end of the stream, not a reset: what it wrote was taken.
          pollfd pf{fd, POLLIN, 0};
          char buf[64];
          while (::poll(&pf, 1, 30000) == 1) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n == 0) eof = true;
            if (n <= 0) break;
          }
        }
        ::close(fd);
        if (eof) {
          std::lock_guard lk(mu);
          accepted.push_back(ip);
        } else {
          ++unread;
        }
        if (stopping && i % 16 == 0) std::this_thread::sleep_for(1ms);
      }
    });
  ASSERT_TRUE(recorder->WaitFor(MessageType::SensorIncident, 200));
  stopping = true;
  const auto start = std::chrono::steady_clock::now();
  manager->Stop();
  const auto took = std::chrono::steady_clock::now() - start;
  for (auto& t : peers) t.join();

  std::set<std::string> handed;
  for (const auto& e : recorder->Of(MessageType::SensorIncident))
    for (const auto& inc : *e.Content.As<std::vector<messages::Incident>>()) handed.insert(inc.AttackersIP);
  size_t lost = 0;
  for (const auto& ip : accepted) lost += !handed.contains(ip);
  EXPECT_EQ(lost, 0u) << "of " << accepted.size() << " taken (" << unread << " left unread)\n" << cap_.Dump();
  EXPECT_EQ(cap_.Count(Level::Warn, "dropped during shutdown"), 0u);
  EXPECT_LT(took, 15s);
  EXPECT_LT(accepted.size(), static_cast<size_t>(kPeers * kEach)) << "the stop came after the flood";
}

// The end of the intake reads the peers that were in the backlog then, and
// refuses those that connect after: peers that never stop connecting (as
// gustmoor's senders do through a flood) must not hold the stop for as long
// as they go on.
TEST_F(Generic, TheEndOfTheIntakeTakesOnlyTheBacklogItFound) {
  Make();
  std::atomic<bool> quit{false};
  std::atomic<int> written{0}, refused{0};
  std::vector<std::thread> peers;
  for (int t = 0; t < 4; ++t)
    peers.emplace_back([&] {
      while (!quit) {
        int fd = Dial(sock_);
        if (fd < 0) {
          ++refused;
          std::this_thread::sleep_for(1ms);
          continue;
        }
        if (testing::WriteAll(fd, R"({"method":"UNBLOCK","attackers_ip":"198.51.100.7"})" "\n")) ++written;
        ::close(fd);
      }
    });
  ASSERT_TRUE(bus_.WaitFor(MessageType::ClientUnblock, 100));
  auto stopped = std::async(std::launch::async, [&] { plugin_->StopIntake(); });
  const bool ended = stopped.wait_for(20s) == std::future_status::ready;
  const int refusedAtEnd = refused.load();
  quit = true;
  for (auto& t : peers) t.join();
  stopped.wait();
  EXPECT_TRUE(ended) << "the intake ended only once its peers stopped connecting";
  EXPECT_GT(refusedAtEnd, 0) << written.load() << " written";
}

// Peers that wrote their alert-and-incident pairs and ended cleanly just
// before the stop lose none of them; peers still writing at the stop lose
// their unread lines, and the log says how many.
TEST_F(Generic, StopRightAfterPeersEndedHandsOnAllTheirLines) {
  auto plugin = Build();
  ASSERT_TRUE(plugin);
  auto recorder = std::make_shared<plugins::testing::Recorder>(
      std::vector<MessageType>{MessageType::SensorAlert, MessageType::SensorIncident});
  common::config::ManagerConfig mc;
  mc.MessageGraceTimeout = 30s;
  mc.MessageLifetimeTimeout = 6min;
  mc.PluginShutdownTimeout = 20s;
  auto manager = NewManager({plugin, recorder}, mc);
  ASSERT_TRUE(manager->Start());

  constexpr int kPeers = 20, kEach = 150;
  std::vector<int> ended, writing;
  for (int t = 0; t < kPeers; ++t) {
    std::string lines;
    for (int i = 0; i < kEach; ++i) {
      const auto ip = fmt::format("10.{}.{}.{}", t, i / 250, i % 250 + 1);
      for (const char* method : {"ALERT", "INCIDENT"})
        lines += fmt::format(R"({{"method":"{}","attackers_ip":"{}","plugin_id":"enhanced_dos","timestamp":{}}})",
                             method, ip, Now()) + "\n";
    }
    int fd = Dial(sock_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(testing::WriteAll(fd, lines));
    ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
    ended.push_back(fd);
  }
  // A peer in the middle of a line when the stop comes.
  int busy = Dial(sock_);
  ASSERT_GE(busy, 0);
  ASSERT_TRUE(testing::WriteAll(busy, R"({"method":"SOMETHING_ELSE"})" "\n" R"({"method":)"));
  std::this_thread::sleep_for(50ms);
  manager->Stop();
  ::close(busy);

  std::set<std::string> alerted, reported;
  for (const auto& e : recorder->Of(MessageType::SensorAlert)) alerted.insert(e.Content.As<messages::MessageSensorAlert>()->AttackersIP);
  for (const auto& e : recorder->Of(MessageType::SensorIncident))
    for (const auto& inc : *e.Content.As<std::vector<messages::Incident>>()) reported.insert(inc.AttackersIP);
  EXPECT_EQ(alerted.size(), size_t{kPeers * kEach}) << cap_.Dump();
  EXPECT_EQ(reported.size(), size_t{kPeers * kEach});
  for (int fd : ended) {
    bool eof = false;
    ReadToEnd(fd, 5s, &eof);
    EXPECT_TRUE(eof) << "an ended peer sees the end of the stream, not a reset";
    ::close(fd);
  }
  EXPECT_EQ(cap_.Count(Level::Warn, "were not handed to the bus at shutdown"), 0u) << cap_.Dump();
  EXPECT_EQ(cap_.Count(Level::Warn, "unread at shutdown"), 1u) << cap_.Dump();
}

// With a WAF daemon that answers each look-up after a quarter of a second the
// drain runs out on any machine (a full window of look-ups then passes about
// 256 alerts a second, far fewer than the peers wrote). It still takes most of the stop's time;
// then every line of the peers that ended is handed on or counted, those
// left in their connections and those waiting for a look-up included; no
// look-up runs once the bus refuses; and the stop ends by its deadline,
// beside a peer that died in the middle of a line and one that keeps
// writing.
TEST_F(Generic, StopWithASlowWafDaemonCountsEveryLineNotHandedOn) {
  auto asked = std::make_shared<std::atomic<int>>(0);
  daemon_.reset();
  daemon_ = std::make_unique<FakeDaemon>(
      subsys::morl::kSocketPath,
      [asked](const quorvantelmorl::SearchIPRequest& r) {
        ++*asked;
        std::this_thread::sleep_for(250ms);
        return subsys::morl::testing::Reply{
            {FakeDaemon::Frame(FakeDaemon::Answer({{r.ips(0), quorvantelmorl::CATEGORY_BLACK}}))}};
      },
      64);
  Options o;
  o.checker = common::whitelist::New();
  auto plugin = Build(std::move(o));
  ASSERT_TRUE(plugin);
  using Clock = std::chrono::steady_clock;
  auto lastAlert = std::make_shared<std::atomic<Clock::time_point>>(Clock::time_point{});
  auto recorder = std::make_shared<plugins::testing::Recorder>(
      std::vector<MessageType>{MessageType::SensorAlert, MessageType::SensorIncident},
      [lastAlert](const messages::Envelope& e) {
        if (e.Type == MessageType::SensorAlert) lastAlert->store(Clock::now());
      });
  auto manager = NewManager({plugin, recorder}, plugins::testing::ManagerSettings());
  ASSERT_TRUE(manager->Start());

  // Peers 10.0-19.x wrote their pairs and ended; 10.30.x died in the middle
  // of a line; 10.40.x keeps writing incidents.
  auto pair = [](const std::string& ip) {
    std::string out;
    for (const char* method : {"ALERT", "INCIDENT"})
      out += fmt::format(R"({{"method":"{}","attackers_ip":"{}","plugin_id":"enhanced_dos","timestamp":{}}})", method,
                         ip, Now()) + "\n";
    return out;
  };
  constexpr int kPeers = 20, kEach = 150;
  for (int t = 0; t < kPeers; ++t) {
    std::string lines;
    for (int i = 0; i < kEach; ++i) lines += pair(fmt::format("10.{}.{}.{}", t, i / 250, i % 250 + 1));
    int fd = Dial(sock_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(testing::WriteAll(fd, lines));
    ::close(fd);
  }
  {
    int fd = Dial(sock_);
    ASSERT_GE(fd, 0);
    std::string lines;
    for (int i = 1; i <= 5; ++i) lines += pair(fmt::format("10.30.0.{}", i));
    ASSERT_TRUE(testing::WriteAll(fd, lines + R"({"method":"ALERT","attackers_ip":"10.30.)"));
    ::close(fd);
  }
  std::atomic<bool> stopped{false};
  std::thread writer([&] {
    int fd = Dial(sock_);
    if (fd < 0) return;
    timeval tv{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    for (int i = 0; !stopped; ++i) {
      const auto line = fmt::format(R"({{"method":"INCIDENT","attackers_ip":"10.40.{}.{}","plugin_id":"p","timestamp":{}}})",
                                    i / 250 % 250, i % 250 + 1, Now()) + "\n";
      if (!testing::WriteAll(fd, line)) break;
      std::this_thread::sleep_for(5ms);
    }
    ::close(fd);
  });
  std::this_thread::sleep_for(50ms);
  const auto t0 = Clock::now();
  manager->Stop(base::Clock::now() + 8s);
  const auto took = Clock::now() - t0;
  stopped = true;
  writer.join();

  auto fromEndedPeer = [](const std::string& ip) {
    int second = -1;
    return std::sscanf(ip.c_str(), "10.%d.", &second) == 1 && second >= 0 && second < kPeers;
  };
  int64_t handed = 0, alerts = 0;
  for (const auto& e : recorder->Envelopes()) {
    if (e.Type == MessageType::SensorAlert) {
      ++alerts;
      handed += fromEndedPeer(e.Content.As<messages::MessageSensorAlert>()->AttackersIP);
    } else {
      for (const auto& inc : *e.Content.As<std::vector<messages::Incident>>()) handed += fromEndedPeer(inc.AttackersIP);
    }
  }
  int64_t notHanded = 0;
  for (const auto& e : cap_.Find(Level::Warn, "message(s) read from peers were not handed to the bus at shutdown"))
    notHanded += std::atoll(e.message.c_str());
  std::string warnings;
  for (const auto& e : cap_.Entries())
    if (e.level == Level::Warn || e.level == Level::Error) warnings += e.message + "\n";
  const int64_t written = 2 * kPeers * kEach;
  ASSERT_LT(handed, written) << "the drain did not run out: the look-ups were too quick";
  EXPECT_GE(notHanded + manager->DroppedOnShutdown(), written - handed)
      << handed << " of " << written << " handed on\n" << warnings;
  EXPECT_LE(*asked, alerts + manager->DroppedOnShutdown() + 2 * Options{}.alertLookups)
      << "look-ups for alerts the bus no longer took";
  EXPECT_GE(lastAlert->load() - t0, 3500ms) << "the drain got most of the eight seconds";
  EXPECT_LT(took, 8500ms) << warnings;
}

TEST_F(Generic, SocketFileIsReplacedWithoutFollowingLinksAndRemovedAtStop) {
  // A link planted at the socket path is replaced, not followed.
  qtel::testing::WriteFile(dir_ / "target", "keep");
  std::filesystem::create_symlink(dir_ / "target", sock_);
  Make();
  struct stat st {};
  ASSERT_EQ(::lstat(sock_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0770u);
  EXPECT_EQ(qtel::testing::ReadFile(dir_ / "target"), "keep");
  EXPECT_EQ(Request(kHealth), kHealthy);

  // A second agent replaces the socket of the first in one step.
  Options o;
  o.socketPath = sock_;
  auto second = New(o);
  ASSERT_TRUE(second);
  ASSERT_TRUE((*second)->Start(bus_.Bus()));
  EXPECT_EQ(Request(kHealth), kHealthy);
  (*second)->Stop();
  (*second)->Wait();
  EXPECT_NE(::lstat(sock_.c_str(), &st), 0);  // removed at stop
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()) || !std::filesystem::exists(dir_ / ".genericsensor-x"));

  // The socket's directory must not be a link.
  std::filesystem::create_directory(dir_ / "real");
  std::filesystem::create_directory_symlink(dir_ / "real", dir_ / "link");
  o.socketPath = dir_ / "link/generic.sock";
  auto refused = New(o);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "real/generic.sock"));
}

// A socket file removed (or its directory) is made again as soon as the
// kernel says so, with no look on a clock, and peers reach the agent
// through it.
TEST_F(Generic, ARemovedSocketFileIsMadeAgain) {
  Options o;
  o.socketPath = dir_ / "run/generic.sock";
  o.socketCheckInterval = 1h;
  sock_ = o.socketPath;
  Make(o);
  EXPECT_EQ(Request(kHealth), kHealthy);
  for (const std::string& gone : {sock_, dir_ / "run"}) {
    SCOPED_TRACE(gone);
    cap_.Clear();
    std::filesystem::remove_all(gone);
    ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(sock_); }, 20s));
    // Both accept tasks serve the new socket.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(Request(kHealth), kHealthy);
    struct stat st {};
    ASSERT_EQ(::lstat(sock_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0770u);
    EXPECT_EQ(cap_.Count(Level::Warn, "was gone: made it again"), 1u) << cap_.Dump();
  }
  plugin_->Stop();
  plugin_->Wait();
  plugin_ = nullptr;
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(std::filesystem::exists(sock_)) << "not made again after the stop";
}

TEST_F(Generic, PeersTheSocketDoesNotAdmitAreRefused) {
  Make();
  // Only the file's mode keeps others out; widened, the peer check still does.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(sock_.c_str(), 0777), 0);
  std::string got;
  bool eof = false;
  std::thread([&] {
    // Credentials are per thread at the system-call level.
    ASSERT_EQ(::syscall(SYS_setresgid, 65534, 65534, 65534), 0);
    ASSERT_EQ(::syscall(SYS_setresuid, 65534, 65534, 65534), 0);
    int fd = Dial(sock_);
    ASSERT_GE(fd, 0);
    testing::WriteAll(fd, kHealth);
    got = ReadToEnd(fd, 20s, &eof);
    ::close(fd);
  }).join();
  EXPECT_EQ(got, "");
  EXPECT_TRUE(eof);
  EXPECT_EQ(cap_.Count(Level::Error, "Refused connection from pid "), 1u) << cap_.Dump();
  EXPECT_EQ(Request(kHealth), kHealthy);  // root still is
}

// --- IP lists ------------------------------------------------------------------------

TEST_F(Generic, IpListsUpdate) {
  Options o;
  o.listsResponseTimeout = 300ms;
  Make(std::move(o));
  const std::string ok = std::string(kStatusOK);
  auto blocks = [&] { return bus_.Of(MessageType::BlockUnblockList); };
  auto last = [&] { return blocks().back()->Content.As<messages::BlockUnblockListMessage>(); };

  // add to white: rows, the blocks, then the answer
  EXPECT_EQ(Request(R"({"method":"IP_LISTS_UPDATE","action":"add","purpose":"white","items":{"items":["10.1.0.1","10.1.0.2"]}})" "\n"), ok);
  EXPECT_EQ(Rows("listname = 'WHITE' AND scope = 'local' AND expiration = 0 AND full_access IS NULL"), 2);
  ASSERT_EQ(blocks().size(), 1u);
  ASSERT_EQ(last()->BlockList.size(), 2u);
  EXPECT_EQ(last()->BlockList[1].AttakerIP.ToString(), "10.1.0.2");
  EXPECT_EQ(last()->BlockList[1].ListType, "WHITE");
  EXPECT_TRUE(bus_.Of(MessageType::GroupIPSync).empty());
  // A client that ends its side after the request still gets the answer.
  for (int i = 0; i < 5; ++i) {
    int fd = Dial(sock_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(testing::WriteAll(fd, R"({"method":"IP_LISTS_UPDATE","action":"add","purpose":"white","items":{"items":["10.1.0.1"]}})" "\n"));
    ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
    EXPECT_EQ(ReadToEnd(fd, 20s, nullptr), ok) << i;
    ::close(fd);
  }

  // Entries of the group lists for the same networks are reported.
  ASSERT_TRUE(RW().Exec("INSERT INTO iplist (ip, listname, scope, comment, expiration, network_address, netmask, version) "
                        "VALUES ('10.1.0.3', 'BLACK', 'group', 'g', 0, 167837699, 4294967295, 4)"));
  EXPECT_EQ(Request(R"({"method":"IP_LISTS_UPDATE","action":"add","purpose":"white","items":{"items":["10.1.0.3"],"manual":true,"full_access":true}})" "\n"), ok);
  ASSERT_EQ(bus_.Of(MessageType::GroupIPSync).size(), 1u);
  auto* sync = bus_.Of(MessageType::GroupIPSync)[0]->Content.As<messages::MessageGroupIpSyncOut>();
  ASSERT_EQ(sync->Del->size(), 1u);
  EXPECT_EQ((*sync->Del)[0].List, "BLACK");
  EXPECT_EQ(Rows("ip = '10.1.0.3' AND listname = 'WHITE' AND manual = 1 AND full_access = 1"), 1);
  EXPECT_TRUE(last()->BlockList[0].FullAccess);

  // Default comments.
  struct CommentCase {
    std::string items;
    std::string comment;
  } comments[] = {
      {R"({"items":["10.2.0.1"],"manual":true})", "IP manually added with no expiration"},
      {R"({"items":["10.2.0.2"],"auto_whitelisted":true,"expiration":1704164645})",
       "IP auto-whitelisted with expiration date 2024-01-02T03:04:05Z"},
      {R"({"items":["10.2.0.3"]})", "IP automatically added with no expiration"},
      {R"({"items":["10.2.0.4"],"comment":"mine"})", "mine"},
  };
  for (const auto& c : comments) {
    EXPECT_EQ(Request(R"({"method":"IP_LISTS_UPDATE","action":"add","purpose":"drop","items":)" + c.items + "}\n"), ok);
    EXPECT_EQ(Rows("listname = 'BLACK' AND comment = '" + c.comment + "'"), 1) << c.comment;
  }

  // Refusals; nothing is written or sent.
  struct Refusal {
    std::string line;
    std::string message;
  } refusals[] = {
      {R"({"method":"IP_LISTS_UPDATE","action":"replace"})", R"(missing key \"items\")"},
      {R"({"method":"IP_LISTS_UPDATE","action":"replace","items":[]})", R"(action \"replace\" is unsupported)"},
      {R"({"method":"IP_LISTS_UPDATE","action":"add","purpose":"gray","items":{"items":["10.3.0.1",""]}})",
       "items cannot have empty items"},
      {R"({"method":"IP_LISTS_UPDATE","action":"add","purpose":"gray","items":{"items":["10.3.0.1","nonsense"]}})",
       R"(\"add\" error, failed to convert to DB model: invalid address \"nonsense\")"},
      {R"({"method":"IP_LISTS_UPDATE","action":"add","purpose":"gray","items":{"items":["10.3.0.1"],"expiration":"soon"}})",
       R"(\"add\" error: failed to decode \"items\": )"},
      {R"({"method":"IP_LISTS_UPDATE","items":[]})", R"(there is no key \"action\" in the message)"},
  };
  size_t sent = blocks().size();
  for (const auto& r : refusals) {
    auto reply = Request(r.line + "\n");
    EXPECT_TRUE(reply.starts_with(R"({"error":"Exception","message":")" + r.message)) << reply;
  }
  EXPECT_EQ(Rows("ip LIKE '10.3.%'"), 0);
  EXPECT_EQ(blocks().size(), sent);

  // One request is one transaction: a row the database refuses takes the
  // whole request with it.
  ASSERT_TRUE(RW().Exec("CREATE TEMP TRIGGER refuse BEFORE INSERT ON iplist WHEN NEW.ip = '10.4.0.2' "
                        "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  auto reply = Request(R"({"method":"IP_LISTS_UPDATE","action":"add","purpose":"gray","items":{"items":["10.4.0.1","10.4.0.2"]}})" "\n");
  EXPECT_TRUE(reply.starts_with(R"({"error":"Exception","message":"\"add\" error, failed to upsert in DB: )")) << reply;
  EXPECT_EQ(Rows("ip LIKE '10.4.%'"), 0);
  ASSERT_TRUE(RW().Exec("DROP TRIGGER temp.refuse"));

  // An empty list writes and sends nothing.
  sent = blocks().size();
  EXPECT_EQ(Request(R"({"method":"IP_LISTS_UPDATE","action":"add","purpose":"gray","items":{"items":[]}})" "\n"), ok);
  EXPECT_EQ(blocks().size(), sent);

  // "captcha" means GRAY; the splash-screen list is taken as written.
  EXPECT_EQ(Request(R"({"method":"IP_LISTS_UPDATE","action":"add","purpose":"captcha","items":{"items":["10.5.0.1"]}})" "\n"), ok);
  EXPECT_EQ(Request(R"({"method":"IP_LISTS_UPDATE","action":"add","purpose":"GRAY_SPLASHSCREEN","items":{"items":["10.5.0.1"]}})" "\n"), ok);
  EXPECT_EQ(Rows("ip = '10.5.0.1'"), 2);

  // Deleting from gray takes the splash-screen row along, in rows and sets.
  EXPECT_EQ(Request(R"({"method":"IP_LISTS_UPDATE","action":"delete","purpose":"gray","items":["10.5.0.1"]})" "\n"), ok);
  EXPECT_EQ(Rows("ip = '10.5.0.1'"), 0);
  ASSERT_EQ(last()->UnblockList.size(), 2u);
  EXPECT_EQ(last()->UnblockList[0].ListType, "GRAY");
  EXPECT_EQ(last()->UnblockList[1].ListType, "GRAY_SPLASHSCREEN");
  EXPECT_TRUE(last()->BlockList.empty());

  // The rules manager fails, or does not answer in time: the rows stay.
  bus_.SetAnswer(TestBus::Answer::Fail);
  reply = Request(R"({"method":"IP_LISTS_UPDATE","action":"add","purpose":"black","items":{"items":["10.6.0.1"]}})" "\n");
  EXPECT_EQ(reply, R"({"error":"Exception","message":"BlockUnblock list failed ipset restore: set is full"})");
  bus_.SetAnswer(TestBus::Answer::Never);
  reply = Request(R"({"method":"IP_LISTS_UPDATE","action":"add","purpose":"black","items":{"items":["10.6.0.2"]}})" "\n");
  EXPECT_EQ(reply, R"({"error":"Exception","message":"failed to proccess block/unblock messages within 300ms"})");
  EXPECT_EQ(Rows("ip LIKE '10.6.%'"), 2);
  // A late answer is only logged.
  blocks().back()->Finalizer({});
  EXPECT_EQ(cap_.Count(Level::Warn, "Finalizer called after timeout: <nil>"), 1u);
}

// --- blocked ports ---------------------------------------------------------------

// The blocked ports' rows, "port/proto comment", and their exemptions,
// "port/proto ip".
std::vector<std::string> PortRows(const std::string& sql) {
  std::vector<std::string> out;
  auto rows = common::db::Instance().RO()->Query(sql);
  EXPECT_TRUE(rows);
  while (rows && rows->Next()) {
    int port = 0;
    std::string proto, text;
    EXPECT_TRUE(rows->Scan(port, proto, text));
    out.push_back(fmt::format("{}/{} {}", port, proto, text));
  }
  return out;
}

TEST_F(Generic, BlockedPortsAndItemsTheAgentCannotBlock) {
  qtel::testing::Shell("ipset destroy");
  for (auto v : {"ipv4", "ipv6"})
    ASSERT_EQ(RunCommand({"ipset", "create", fmt::format("qtel.{}.no-redirect-port", v), "bitmap:port", "range",
                          "0-65535"}).status, 0);
  ASSERT_TRUE(RW().Exec("DELETE FROM ignored_by_port_proto"));
  ASSERT_TRUE(RW().Exec("DELETE FROM blocked_port"));
  common::ipset::libipset::InitApi();
  Options o;
  o.ports = common::ipset::portapi::New(*common::ipset::libipset::Api(), common::db::Instance());
  Make(std::move(o));
  auto blocked = [] { return PortRows("SELECT port, proto, coalesce(comment, '') FROM blocked_port ORDER BY port"); };
  auto exempted = [] {
    return PortRows("SELECT b.port, b.proto, i.ip FROM ignored_by_port_proto i JOIN blocked_port b "
                    "ON i.port_proto_id = b.id ORDER BY b.port, i.ip");
  };
  using Strings = std::vector<std::string>;
  const std::string ok(kStatusOK);
  const std::string refused = R"({"error":"Exception","message":"failed to convert to DB model: )";
  struct Case {
    std::string method, body;
    std::string reply;  // the reply's start
    Strings blocked, exempted;
  } cases[] = {
      {"BLOCKED_PORT_UPDATE", R"("action":"add","items":[[8080,"tcp"]],"ips":["192.0.2.1","nonsense"],"comment":"c")",
       ok, {"8080/tcp c"}, {"8080/tcp 192.0.2.1/32"}},
      {"BLOCKED_PORT_UPDATE", R"("action":"add","items":[{"port":53,"proto":"all"},[443.9,"udp"]])", ok,
       {"53/all ", "443/udp ", "8080/tcp c"}, {"8080/tcp 192.0.2.1/32"}},
      // What cannot be blocked as asked is refused, not dropped.
      {"BLOCKED_PORT_UPDATE", R"("action":"add","items":[[22,"tcp"],[8081,"TCP"]])",
       refused + R"(invalid value for proto \"TCP\", expecting all, tcp or udp"})", {"53/all ", "443/udp ", "8080/tcp c"},
       {"8080/tcp 192.0.2.1/32"}},
      {"BLOCKED_PORT_UPDATE", R"("action":"add","items":[{"port":8081,"proto":"Udp"}])", refused + "invalid value for proto",
       {"53/all ", "443/udp ", "8080/tcp c"}, {"8080/tcp 192.0.2.1/32"}},
      {"BLOCKED_PORT_UPDATE", R"("action":"add","items":[[70000,"tcp"]])",
       refused + R"(invalid value for port, expecting in range 1-65535"})", {"53/all ", "443/udp ", "8080/tcp c"},
       {"8080/tcp 192.0.2.1/32"}},
      {"BLOCKED_PORT_UPDATE", R"("action":"add","items":[{"port":0,"proto":"tcp"}])", refused + "invalid value for port",
       {"53/all ", "443/udp ", "8080/tcp c"}, {"8080/tcp 192.0.2.1/32"}},
      {"BLOCKED_PORT_UPDATE", R"("action":"add","items":[["8080","tcp"]])",
       refused + R"(expected number for port, got string"})", {"53/all ", "443/udp ", "8080/tcp c"},
       {"8080/tcp 192.0.2.1/32"}},
      {"BLOCKED_PORT_UPDATE", R"("action":"add","items":[[8080]])", refused + "expected a slice with two elements",
       {"53/all ", "443/udp ", "8080/tcp c"}, {"8080/tcp 192.0.2.1/32"}},
      {"BLOCKED_PORT_UPDATE", R"("action":"delete","items":[[53,"all"]],"ips":["192.0.2.1"])", ok,
       {"443/udp ", "8080/tcp c"}, {"8080/tcp 192.0.2.1/32"}},
      {"BLOCKED_PORT_UPDATE", R"("action":"drop","items":[])",
       R"({"error":"Exception","message":"action \"drop\" is unsupported"})", {"443/udp ", "8080/tcp c"},
       {"8080/tcp 192.0.2.1/32"}},
      {"BLOCKED_PORT_IP_UPDATE", R"("action":"edit","items":[[443,"udp"]],"ips":["192.0.2.0/24"])", ok,
       {"443/udp ", "8080/tcp c"}, {"443/udp 192.0.2.0/24", "8080/tcp 192.0.2.1/32"}},
      {"BLOCKED_PORT_IP_UPDATE", R"("action":"delete","items":[[443,"udp"]],"ips":["192.0.2.0/24"])", ok,
       {"443/udp ", "8080/tcp c"}, {"8080/tcp 192.0.2.1/32"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    size_t rules = bus_.Of(MessageType::UpdateRules).size();
    auto reply = Request("{\"method\":\"" + c.method + "\"," + c.body + "}\n");
    EXPECT_TRUE(reply.starts_with(c.reply)) << reply;
    EXPECT_EQ(blocked(), c.blocked);
    EXPECT_EQ(exempted(), c.exempted);
    // The rules are rebuilt after every one of them.
    EXPECT_TRUE(bus_.WaitFor(MessageType::UpdateRules, rules + 1));
  }
  auto set = RunCommand({"ipset", "list", "qtel.ipv4.ignored-by-tcp-8080"}).output;
  EXPECT_NE(set.find("192.0.2.1"), std::string::npos) << set;
}

// --- captcha DoS alert -------------------------------------------------------------

TEST_F(Generic, CaptchaDosAlert) {
  allowed_ = {"192.0.2.99"};
  Options o;
  o.listsResponseTimeout = 300ms;
  Make(std::move(o));
  auto send = [&](const std::string& body) {
    Exchange(R"({"method":"CAPTCHA_DOS_ALERT",)" + body + "}");
  };
  auto of = [&](MessageType t) { return bus_.Of(t).size(); };

  // Refused before anything is written or sent.
  ASSERT_TRUE(RW().Exec("INSERT INTO iplist (ip, listname, manual, network_address, netmask, version) "
                        "VALUES ('198.51.100.40', 'BLACK', 1, 3325256744, 4294967295, 4)"));
  struct Refusal {
    std::string body;
    Level level;
    std::string log;
  } refusals[] = {
      {R"("attackers_ip":"192.0.2.99")", Level::Info, "Rejected: morl is disabled or IP in the whitelist: 192.0.2.99"},
      {R"("attackers_ip":"198.51.100.40")", Level::Info, "Rejected: IP already manually blacklisted: 198.51.100.40"},
      {R"("attackers_ip":"nope")", Level::Error, "CAPTCHA_DOS_ALERT: failed to handle message: invalid address"},
      {R"("attackers_ip":"198.51.100.41","ttl":"x")", Level::Error,
       "CAPTCHA_DOS_ALERT: failed to handle message: failed to decode \"items\": "},
  };
  for (const auto& r : refusals) {
    cap_.Clear();
    send(r.body);
    EXPECT_EQ(cap_.Count(r.level, r.log), 1u) << r.body << cap_.Dump();
  }
  EXPECT_EQ(Rows(), 1);
  EXPECT_EQ(of(MessageType::BlockUnblockList) + of(MessageType::CaptchaDosAlert), 0u);

  // A peer with a connection open: black-listed, its tracked flows gone.
  qtel::testing::PeerNamespace::Ensure();
  const std::string peer = qtel::testing::PeerNamespace::kPeerAddr;
  int lfd = -1;
  int port = qtel::testing::PeerNamespace::Listen(lfd);
  auto conns = qtel::testing::PeerNamespace::Connect(port, 1);
  ASSERT_NE(RunCommand({"conntrack", "-L", "-s", peer}).output.find("dport=" + std::to_string(port)), std::string::npos);
  for (auto list : {"GRAY", "GRAY_SPLASHSCREEN"})
    ASSERT_TRUE(RW().Exec("INSERT INTO iplist (ip, listname, network_address, netmask, version) "
                          "VALUES (?, ?, 172818434, 4294967295, 4)", peer, list));
  send(R"("attackers_ip":")" + peer + R"(","expiration":0,"ttl":600,"timestamp":1700000000,"message":"captcha flood")");
  ASSERT_TRUE(bus_.WaitFor(MessageType::CaptchaDosAlert, 1));
  EXPECT_EQ(Rows("ip = '" + peer + "' AND listname = 'BLACK' AND expiration = 0 AND comment = 'captcha flood'"), 1);
  EXPECT_EQ(Rows("ip = '" + peer + "'"), 1);
  auto* lists = bus_.Of(MessageType::BlockUnblockList)[0]->Content.As<messages::BlockUnblockListMessage>();
  ASSERT_EQ(lists->BlockList.size(), 1u);
  EXPECT_EQ(lists->BlockList[0].ListType, "BLACK");
  EXPECT_EQ(lists->BlockList[0].Expiration, 0);
  ASSERT_EQ(lists->UnblockList.size(), 2u);
  EXPECT_EQ(lists->UnblockList[0].ListType, "GRAY");
  EXPECT_EQ(lists->UnblockList[1].ListType, "GRAY_SPLASHSCREEN");
  auto* alert = bus_.Of(MessageType::CaptchaDosAlert)[0]->Content.As<messages::CaptchaDosAlertMessage>();
  EXPECT_EQ(alert->AttackersIp.ToString(), peer);
  EXPECT_EQ(alert->Ttl, 600);
  auto table = RunCommand({"conntrack", "-L"}).output;
  EXPECT_EQ(table.find(peer), std::string::npos) << table;

  // Without an answer in time the reset and the alert still follow.
  bus_.SetAnswer(TestBus::Answer::Never);
  cap_.Clear();
  send(R"("attackers_ip":"2001:db8::5","expiration":1900000000)");
  ASSERT_TRUE(bus_.WaitFor(MessageType::CaptchaDosAlert, 2));
  EXPECT_EQ(cap_.Count(Level::Warn, "failed to apply blacklist for 2001:db8::/64: failed to proccess"), 1u)
      << cap_.Dump();
  EXPECT_EQ(Rows("listname = 'BLACK' AND expiration = 1900000000"), 1);
  for (int fd : conns) ::close(fd);
  ::close(lfd);
}

// --- with the real rules manager --------------------------------------------------

// The sensor beside the real rules manager on the real plugin manager: what
// a request changes ends in the kernel sets of the sandbox.
class GenericOnKernelSets : public Generic {
 protected:
  void SetUp() override {
    Generic::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    protector::testing::FreshListsAndSets();
    auto p = Build();
    ASSERT_TRUE(p);
    run_ = std::make_unique<protector::testing::WithRulesManager>(std::vector<std::shared_ptr<Plugin>>{p});
    ASSERT_TRUE(run_->Ready()) << cap_.Dump();
  }
  void TearDown() override {
    run_.reset();
    Generic::TearDown();
  }
  std::unique_ptr<protector::testing::WithRulesManager> run_;
};

TEST_F(GenericOnKernelSets, IpListsUpdateKeepsSetsAndRowsTogether) {
  const std::string later = std::to_string(Now() + 3600), earlier = std::to_string(Now() - 60);
  struct Step {
    std::string request;  // after "IP_LISTS_UPDATE"
    std::string entry;
    std::vector<std::string> sets;  // holding the entry afterwards, in name order
  } steps[] = {
      {R"("action":"add","purpose":"white","items":{"items":["10.1.0.1","10.1.0.2"]})", "10.1.0.2",
       {"qtel.ipv4.whitelist"}},
      // full access moves the address between the two allow sets
      {R"("action":"edit","purpose":"white","items":{"items":["10.1.0.2"],"full_access":true})", "10.1.0.2",
       {"qtel.ipv4.whitelist.full_access"}},
      {R"("action":"add","purpose":"drop","items":{"items":["2001:db8:5::1"],"manual":true})", "2001:db8:5::/64",
       {"qtel.ipv6.blacklist"}},
      {R"("action":"add","purpose":"captcha","items":{"items":["10.7.0.0/24"],"expiration":)" + later + "}",
       "10.7.0.0/24", {"qtel.ipv4.graylist"}},
      {R"("action":"add","purpose":"splashscreen","items":{"items":["10.7.0.0/24"]})", "10.7.0.0/24",
       {"qtel.ipv4.graylist", "qtel.ipv4.graysplashlist"}},
      // deleting from gray takes the splash-screen entry along
      {R"("action":"delete","purpose":"gray","items":["10.7.0.0/24"])", "10.7.0.0/24", {}},
      {R"("action":"delete","purpose":"white","items":["10.1.0.2"])", "10.1.0.2", {}},
      {R"("action":"move","purpose":"black","items":{"items":["10.1.0.1"]})", "10.1.0.1",
       {"qtel.ipv4.blacklist", "qtel.ipv4.whitelist"}},
      // an entry edited to have expired already leaves its set, as its row
      // no longer counts
      {R"("action":"add","purpose":"gray","items":{"items":["10.8.0.1"]})", "10.8.0.1", {"qtel.ipv4.graylist"}},
      {R"("action":"edit","purpose":"gray","items":{"items":["10.8.0.1"],"expiration":)" + earlier + "}", "10.8.0.1",
       {}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.request);
    ASSERT_EQ(Request(R"({"method":"IP_LISTS_UPDATE",)" + s.request + "}\n"), kStatusOK);
    EXPECT_EQ(protector::testing::SetsHolding(s.entry), s.sets);
    EXPECT_EQ(protector::testing::RowsVersusSets(), "");
  }
}

TEST_F(GenericOnKernelSets, CaptchaDosAlertBlackListsThePeerAndDropsItsFlows) {
  qtel::testing::PeerNamespace::Ensure();
  const std::string peer = qtel::testing::PeerNamespace::kPeerAddr;
  // The peer has connections open and then turns gray, in rows and sets
  // (a gray address reaches no port but the web shield's).
  int lfd = -1;
  int port = qtel::testing::PeerNamespace::Listen(lfd);
  auto conns = qtel::testing::PeerNamespace::Connect(port, 2);
  ASSERT_NE(RunCommand({"conntrack", "-L", "-s", peer}).output.find("dport=" + std::to_string(port)), std::string::npos);
  for (auto purpose : {"captcha", "splashscreen"})
    ASSERT_EQ(Request(fmt::format(R"({{"method":"IP_LISTS_UPDATE","action":"add","purpose":"{}","items":{{"items":["{}"]}}}})",
                                  purpose, peer) + "\n"),
              kStatusOK);
  ASSERT_EQ(protector::testing::SetsHolding(peer),
            (std::vector<std::string>{"qtel.ipv4.graylist", "qtel.ipv4.graysplashlist"}));

  Exchange(R"({"method":"CAPTCHA_DOS_ALERT","attackers_ip":")" + peer + R"(","expiration":0,"message":"captcha flood"})");
  EXPECT_TRUE(protector::testing::InSet("qtel.ipv4.blacklist", peer));
  EXPECT_EQ(protector::testing::SetsHolding(peer), std::vector<std::string>{"qtel.ipv4.blacklist"});
  EXPECT_EQ(protector::testing::RowsVersusSets(), "");
  EXPECT_EQ(Rows("ip = '" + peer + "'"), 1);
  auto table = RunCommand({"conntrack", "-L"}).output;
  EXPECT_EQ(table.find(peer), std::string::npos) << table;
  EXPECT_EQ(cap_.Count(Level::Warn, "failed to apply blacklist"), 0u) << cap_.Dump();
  EXPECT_EQ(cap_.Count(Level::Warn, "failed to reset connection"), 0u) << cap_.Dump();
  for (int fd : conns) ::close(fd);
  ::close(lfd);
}

// The incident plugins ask about an alert's attacker right after the alert:
// the answer the socket got afresh serves them, and the WAF daemon is asked
// once per attacker, while every alert still asks it.
TEST_F(Generic, AlertLookUpServesTheProcessCheckerToo) {
  auto checker = common::whitelist::New();
  Options o;
  o.checker = checker;
  Make(std::move(o));
  const std::string alert = R"({"method":"ALERT","attackers_ip":"198.51.100.40","plugin_id":"enhanced_dos"})";
  Exchange(alert);
  EXPECT_EQ(daemon_->RequestCount(), 1u);
  auto allowed = checker->IsAttackersIPWhitelisted("198.51.100.40");
  ASSERT_TRUE(allowed);
  EXPECT_FALSE(*allowed);
  EXPECT_EQ(daemon_->RequestCount(), 1u);
  Exchange(alert);
  EXPECT_EQ(daemon_->RequestCount(), 2u);
  // The reply comes before the alert is on the bus.
  ASSERT_TRUE(bus_.WaitFor(MessageType::SensorAlert, 2));
  EXPECT_EQ(bus_.Of(MessageType::SensorAlert).size(), 2u);
}

// --- with gustmoor -----------------------------------------------------------------

TEST_F(Generic, GustmoorReportsReachTheBus) {
  Make();
  qtel::testing::PeerNamespace::Ensure();
  RunCommand({"conntrack", "-F"});
  auto conf = dir_ / "merged.config";
  qtel::testing::WriteFile(conf, "FIREWALL:\n  enabled: true\nENHANCED_DOS:\n  enabled: true\n  timeframe: 30\n"
                                 "  default_limit: 3\nERROR_REPORTING:\n  enable: false\n");
  std::vector<std::string> argv = {GUSTMOOR_BINARY, "-log", dir_ / "gustmoor.log", "-debug", "-config", conf,
                                   "-socket", sock_};
  std::vector<char*> a;
  for (auto& s : argv) a.push_back(s.data());
  a.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, a[0], nullptr, nullptr, a.data(), environ), 0);
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGTERM);
      int st;
      ::waitpid(pid, &st, 0);
    }
  } reap{pid};
  ASSERT_TRUE(WaitUntil([&] { return qtel::testing::ReadFile(dir_ / "gustmoor.log").find("Daemon is ready.") != std::string::npos; }, 30s));

  int lfd = -1;
  int port = qtel::testing::PeerNamespace::Listen(lfd);
  auto conns = qtel::testing::PeerNamespace::Connect(port, 4);
  ASSERT_TRUE(bus_.WaitFor(MessageType::SensorIncident, 1)) << qtel::testing::ReadFile(dir_ / "gustmoor.log");
  auto alerts = bus_.Of(MessageType::SensorAlert);
  ASSERT_EQ(alerts.size(), 1u);
  auto* alert = alerts[0]->Content.As<messages::MessageSensorAlert>();
  EXPECT_EQ(alert->AttackersIP, qtel::testing::PeerNamespace::kPeerAddr);
  EXPECT_EQ(alert->Rule, "enhanced_dos");
  EXPECT_EQ(alert->PluginID, "enhanced_dos");
  EXPECT_EQ(alert->Properties.TTL, 300);
  EXPECT_NEAR(std::stoll(alert->Timestamp), Now(), 30);
  auto* incidents = bus_.Of(MessageType::SensorIncident)[0]->Content.As<std::vector<messages::Incident>>();
  ASSERT_EQ(incidents->size(), 1u);
  EXPECT_EQ((*incidents)[0].Message, fmt::format("Denial of Service (DoS) attack was discovered from {}: 3 connections "
                                                 "per 30 seconds to {} port.", alert->AttackersIP, port));
  for (int fd : conns) ::close(fd);
  ::close(lfd);
}

}  // namespace
}  // namespace tarrowind::plugins::sensor::generic
