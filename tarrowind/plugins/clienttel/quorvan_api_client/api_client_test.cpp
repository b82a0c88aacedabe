#include <gtest/gtest.h>

#include <future>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/testing/loopback.h"
#include "base/testing/sandbox.h"
#include "base/testing/testutil.h"
#include "tarrowind/common/db/db_fixture.h"
#include "tarrowind/common/db/messages.h"
#include "tarrowind/common/natsbus/supervisor.h"
#include "tarrowind/common/persistent_message_queue/msg.h"
#include "tarrowind/fgw/fqueue.h"
#include "tarrowind/fgw/testwriter.h"
#include "tarrowind/logger/testcapture.h"
#include "tarrowind/plugins/clienttel/quorvan_api_client/client.h"
#include "tarrowind/plugins/clienttel/quorvan_api_client/fake_http.h"
#include "tarrowind/plugins/clienttel/quorvan_api_client/http.h"
#include "tarrowind/plugins/feature_flags/flags.h"

namespace tarrowind::plugins::clienttel::quorvanapiclient {
namespace {

using namespace std::chrono_literals;
using testing::FakeServer;
using testing::Reply;
using common::db::models::MessageToSend;
namespace pmq = common::persistent_message_queue;

struct FakeTokens : TokenSource {
  mutable std::mutex mu;
  std::string token = "tok-1";
  int refreshes = 0;
  std::string GetToken() const override {
    std::lock_guard lk(mu);
    return token;
  }
  base::Status RefreshToken() override {
    std::lock_guard lk(mu);
    ++refreshes;
    token = "tok-2";
    return {};
  }
  void Set(std::string t) {
    std::lock_guard lk(mu);
    token = std::move(t);
  }
};

struct Recorder : common::error_stats::GroupedErrorRecorder {
  std::mutex mu;
  std::vector<std::string> entries;
  void RecordGroupedError(std::string_view group, std::string_view text) override {
    std::lock_guard lk(mu);
    entries.push_back(std::string(group) + "." + std::string(text));
  }
  std::vector<std::string> Take() {
    std::lock_guard lk(mu);
    return std::exchange(entries, {});
  }
};

// The sender's clock for pauses: records every pause and lets it pass at
// once, or holds it until the test opens the gate.
class Gate {
 public:
  explicit Gate(bool open) : open_(open) {}
  SleepFn Fn() {
    return [this](base::Duration d, const base::StopSignal& exit) {
      std::unique_lock lk(mu_);
      sleeps_.push_back(d);
      cv_.notify_all();
      while (!open_ && !exit.Closed()) cv_.wait_for(lk, 10ms);
    };
  }
  void Close() {
    std::lock_guard lk(mu_);
    open_ = false;
  }
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool WaitSleeps(size_t n, base::Duration timeout = 10s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return sleeps_.size() >= n; });
  }
  std::vector<base::Duration> Sleeps() {
    std::lock_guard lk(mu_);
    return sleeps_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_;
  std::vector<base::Duration> sleeps_;
};

struct CapturingBus : Writer {
  std::mutex mu;
  std::vector<EnvelopeRef> sent;
  bool Send(EnvelopeRef e) override {
    std::lock_guard lk(mu);
    sent.push_back(std::move(e));
    return true;
  }
};

schema::Identity TestIdentity() { return {nlohmann::json{{"lic", "secret"}}, "srv-7"}; }

template <class F>
bool WaitUntil(F f, base::Duration timeout = 20s) {
  auto end = base::Clock::now() + timeout;
  while (base::Clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

// --- sender -----------------------------------------------------------------------

struct SenderRig {
  FakeServer api;
  std::shared_ptr<FakeTokens> tokens = std::make_shared<FakeTokens>();
  Recorder errors;
  Gate gate{true};
  std::unique_ptr<APISender> sender;
  explicit SenderRig(std::string url = "", base::Duration timeout = 5s) {
    SenderOptions o;
    o.tokens = tokens;
    o.errors = &errors;
    o.api_url = url.empty() ? api.URL() : url;
    o.http_timeout = timeout;
    o.token_check_interval = 30s;
    o.sleep = gate.Fn();
    sender = std::make_unique<APISender>(std::move(o));
  }
  schema::ClientMessage Message(std::string method = "ALERT") {
    auto m = schema::NewClientMessage(std::move(method), TestIdentity());
    m.RawPayload = R"({"attackers_ip":"192.0.2.1"})";
    return m;
  }
};

TEST(APISender, PostsMessageWithHeadersAndSortedKeys) {
  SenderRig rig;
  auto m = rig.Message();
  EXPECT_EQ(rig.sender->Send(m), SendOutcome::kSent);
  auto got = rig.api.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, "/api/v2/send-message/ALERT");
  EXPECT_EQ(got[0].content_type, "application/json");
  EXPECT_EQ(got[0].auth, "tok-1");
  EXPECT_EQ(got[0].body, *m.MarshalJSON());
  EXPECT_TRUE(got[0].body.starts_with(R"({"license":{"lic":"secret"},"message_id":")")) << got[0].body;
  EXPECT_NE(got[0].body.find(R"("payload":{"attackers_ip":"192.0.2.1"},"rpm_ver")"), std::string::npos);
  EXPECT_TRUE(rig.sender->IsReady());
  EXPECT_TRUE(rig.errors.Take().empty());
}

TEST(APISender, EveryReplyClassHasItsErrorAndPause) {
  enum Pause { kNone, kBackoff, kRate, kRenewal };
  struct Case {
    const char* name;
    Reply reply;
    SendOutcome outcome;
    std::string error;  // the recorded statistics entry; empty: none
    Pause pause;
  };
  const std::string big(kMaxReplyBytes + 10, ' ');
  const Case cases[] = {
      {"ok", {200, R"({"status":"ok","msg":"x"})"}, SendOutcome::kSent, "", kNone},
      {"fail", {200, R"({"status":"fail","msg":"quota"})"}, SendOutcome::kFailed,
       "APIClient.error on api response\nUnexpected response status: fail quota", kBackoff},
      {"non-json", {200, "<html>"}, SendOutcome::kFailed,
       "APIClient.error on api response\nUnexpected response invalid JSON: body <html>", kBackoff},
      {"array", {200, "[1]"}, SendOutcome::kFailed, "*error on api response", kBackoff},
      {"huge", {200, big}, SendOutcome::kFailed,
       "APIClient.error on api response\nreply body larger than 1048576 bytes", kBackoff},
      // Bodies in errors are cut; they end in the log, the statistics and
      // the metric names sent back to the API.
      {"long body", {200, std::string(100000, '<')}, SendOutcome::kFailed,
       "APIClient.error on api response\nUnexpected response invalid JSON: body " + std::string(256, '<') + "...",
       kBackoff},
      // Refused as malformed: final, and no send failure.
      {"400", {400, ""}, SendOutcome::kMalformed, "", kNone},
      {"401", {401, ""}, SendOutcome::kFailed, "APIClient.unauthorized kxid token", kRenewal},
      {"404", {404, ""}, SendOutcome::kFailed, "APIClient.error on api request\nUnexpected status code: 404", kBackoff},
      {"429", {429, ""}, SendOutcome::kFailed, "APIClient.api rate limit", kRate},
      {"500", {500, ""}, SendOutcome::kFailed, "APIClient.error on api request", kBackoff},
      {"503", {503, ""}, SendOutcome::kFailed, "APIClient.error on api request", kBackoff},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SenderRig rig;
    rig.api.Default(c.reply);
    EXPECT_EQ(rig.sender->Send(rig.Message()), c.outcome);
    auto errs = rig.errors.Take();
    if (c.error.empty()) {
      EXPECT_TRUE(errs.empty());
    } else if (c.error[0] == '*') {
      ASSERT_EQ(errs.size(), 1u);
      EXPECT_NE(errs[0].find(c.error.substr(1)), std::string::npos) << errs[0];
    } else {
      EXPECT_EQ(errs, std::vector<std::string>{c.error});
    }
    switch (c.pause) {
      case kNone:
        EXPECT_TRUE(rig.sender->IsReady());
        EXPECT_TRUE(rig.gate.Sleeps().empty());
        break;
      case kBackoff: {
        ASSERT_TRUE(rig.gate.WaitSleeps(1));
        auto d = rig.gate.Sleeps()[0];
        EXPECT_GE(d, 450ms);
        EXPECT_LE(d, 550ms);
        break;
      }
      case kRate: {
        ASSERT_TRUE(rig.gate.WaitSleeps(1));
        auto d = rig.gate.Sleeps()[0];
        EXPECT_GE(d, 870s);
        EXPECT_LT(d, 930s);
        break;
      }
      case kRenewal:
        ASSERT_TRUE(WaitUntil([&] { return rig.sender->IsReady(); }));
        EXPECT_EQ(rig.tokens->refreshes, 1);
        // The renewed token is used at once.
        rig.api.Default({});
        EXPECT_EQ(rig.sender->Send(rig.Message()), SendOutcome::kSent);
        EXPECT_EQ(rig.api.Requests().back().auth, "tok-2");
        break;
    }
    rig.sender->Ready();
    EXPECT_TRUE(WaitUntil([&] { return rig.sender->IsReady(); }));
  }
}

TEST(APISender, RedirectsAreNotFollowed) {
  // The token and the identity never go where a redirect points, and a
  // redirected message is not delivered.
  FakeServer elsewhere;
  for (int status : {301, 302, 307, 308}) {
    SCOPED_TRACE(status);
    SenderRig rig;
    rig.api.Default({status, "", {}, elsewhere.URL() + "/api/v2/send-message/ALERT"});
    EXPECT_EQ(rig.sender->Send(rig.Message()), SendOutcome::kFailed);
    EXPECT_EQ(rig.errors.Take(),
              std::vector<std::string>{fmt::format("APIClient.error on api request\nUnexpected status code: {}", status)});
    EXPECT_EQ(rig.api.Count(), 1u);
  }
  EXPECT_EQ(elsewhere.Count(), 0u);
}

TEST(APISender, ExitDoesNotWaitForANameServerThatNeverAnswers) {
  QTEL_REQUIRE_SANDBOX();
  qtel::testing::SilentNameServer dns;
  ASSERT_TRUE(dns.Ready()) << dns.Why();
  SenderRig rig("https://api.example.test", 60s);
  std::atomic<bool> returned{false};
  std::thread send([&] {
    rig.sender->Send(rig.Message());
    returned = true;
  });
  ASSERT_TRUE(WaitUntil([&] { return dns.Queries() > 0; }));
  const auto t0 = base::Clock::now();
  rig.sender->Exit();
  EXPECT_TRUE(WaitUntil([&] { return returned.load(); }, 2s));
  EXPECT_LT(base::Clock::now() - t0, 2s);
  send.join();
}

TEST(APISender, TransportFailuresAreConnectionErrors) {
  // A port that was just free: nothing listens there.
  std::string refused;
  {
    FakeServer gone;
    refused = gone.URL();
  }
  struct Case {
    const char* name;
    std::string url;
    Reply reply;
  };
  for (const auto& c : std::vector<Case>{{"refused", refused, {}}, {"slow", "", {200, R"({"status":"ok"})", 1500ms}}}) {
    SCOPED_TRACE(c.name);
    SenderRig rig(c.url, 300ms);
    rig.api.Default(c.reply);
    EXPECT_EQ(rig.sender->Send(rig.Message()), SendOutcome::kFailed);
    auto errs = rig.errors.Take();
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_TRUE(errs[0].starts_with("APIClient.error on api connection\nPOST \"")) << errs[0];
    ASSERT_TRUE(rig.gate.WaitSleeps(1));
  }
}

TEST(APISender, ErrorsOfNoClassPauseLikeServerErrors) {
  SenderRig rig;
  auto m = rig.Message();
  m.RawPayload = "{broken";
  EXPECT_EQ(rig.sender->Send(m), SendOutcome::kFailed);
  EXPECT_EQ(rig.api.Count(), 0u);
  ASSERT_TRUE(rig.gate.WaitSleeps(1));
  auto d = rig.gate.Sleeps()[0];
  EXPECT_GE(d, 450ms);
  EXPECT_LE(d, 550ms);
  EXPECT_EQ(rig.errors.Take().size(), 1u);
}

TEST(APISender, NoTokenWaitsForOneWithoutRequests) {
  SenderRig rig;
  Gate hold(false);
  SenderOptions o;
  o.tokens = rig.tokens;
  o.errors = &rig.errors;
  o.api_url = rig.api.URL();
  o.token_check_interval = 30s;
  o.sleep = hold.Fn();
  APISender sender(std::move(o));
  rig.tokens->Set("");
  EXPECT_EQ(sender.Send(rig.Message()), SendOutcome::kFailed);
  ASSERT_TRUE(hold.WaitSleeps(1));
  EXPECT_EQ(hold.Sleeps()[0], 30s);
  EXPECT_FALSE(sender.IsReady());
  // Further sends fail at once, are counted, and start no second pause.
  EXPECT_EQ(sender.Send(rig.Message()), SendOutcome::kFailed);
  EXPECT_EQ(rig.errors.Take(),
            (std::vector<std::string>{"APIClient.kxid token not found", "APIClient.kxid token not found"}));
  EXPECT_EQ(rig.api.Count(), 0u);
  rig.tokens->Set("tok-3");
  hold.Open();
  sender.Ready();
  EXPECT_TRUE(sender.IsReady());
  EXPECT_EQ(sender.Send(rig.Message()), SendOutcome::kSent);
  EXPECT_EQ(hold.Sleeps().size(), 1u);
}

TEST(APISender, ExitReleasesWaitersAndEndsPause) {
  SenderRig rig;
  Gate hold(false);
  SenderOptions o;
  o.tokens = rig.tokens;
  o.api_url = rig.api.URL();
  o.sleep = hold.Fn();
  APISender sender(std::move(o));
  rig.api.Default({503, ""});
  EXPECT_EQ(sender.Send(rig.Message()), SendOutcome::kFailed);
  ASSERT_TRUE(hold.WaitSleeps(1));
  std::atomic<bool> released{false};
  std::thread waiter([&] {
    sender.Ready();
    released = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(released.load());
  sender.Exit();
  waiter.join();
  EXPECT_TRUE(released.load());
  EXPECT_FALSE(sender.IsReady());
  EXPECT_EQ(sender.Send(rig.Message()), SendOutcome::kFailed);
  EXPECT_EQ(rig.api.Count(), 1u);
}

TEST(APIBackoff, DoublesWithinTenPercentUpToThirtyMinutesAndResets) {
  APIBackoff b;
  base::Duration centre = 500ms;
  for (int i = 1; i <= 14; ++i) {
    auto d = b.Next();
    if (i >= 13) centre = 30min;
    EXPECT_GE(d, centre * 9 / 10) << i;
    EXPECT_LE(d, centre * 11 / 10) << i;
    if (i < 12) centre *= 2;
  }
  b.Reset();
  auto d = b.Next();
  EXPECT_GE(d, 450ms);
  EXPECT_LE(d, 550ms);
}

TEST(APIMethod, OnlyUpperCaseLettersDigitsAndUnderscore) {
  for (const char* ok : {"ALERT", "INCIDENT_LIST", "GENERAL_METRICS", "V2"}) EXPECT_TRUE(ValidMethod(ok)) << ok;
  for (const char* bad : {"", "alert", "../ALERT", "ALERT?x=1", "A LERT", "ALERT/..", "ALERT%2F", "ALÉRT"})
    EXPECT_FALSE(ValidMethod(bad)) << bad;
}

TEST(HTTPProxy, ChosenFromEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    const char* url;
    std::optional<std::string> proxy;
  };
  const Case cases[] = {
      {{{"HTTPS_PROXY", "proxy:3128"}}, "https://api.example.com/x", "http://proxy:3128"},
      {{{"https_proxy", "http://p:1"}}, "https://api.example.com/x", "http://p:1"},
      {{{"HTTPS_PROXY", "http://p:1"}}, "http://api.example.com/x", std::nullopt},
      {{{"HTTP_PROXY", "http://p:1"}}, "http://api.example.com/x", "http://p:1"},
      {{{"HTTP_PROXY", "http://p:1"}, {"REQUEST_METHOD", "GET"}}, "http://api.example.com/x", std::nullopt},
      {{{"HTTP_PROXY", "http://p:1"}}, "http://127.0.0.1:11234/api/v1/mqtt-publish", std::nullopt},
      {{{"HTTP_PROXY", "http://p:1"}}, "http://localhost/x", std::nullopt},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "example.com"}}, "https://api.example.com/x", std::nullopt},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", ".example.com"}}, "https://example.com/x", "http://p:1"},
      {{{"HTTPS_PROXY", "http://p:1"}, {"no_proxy", "10.0.0.0/8"}}, "https://10.1.2.3/x", std::nullopt},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "api.example.com:8443"}}, "https://api.example.com/x", "http://p:1"},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "*"}}, "https://api.example.com/x", std::nullopt},
  };
  for (const auto& c : cases) {
    auto env = [&](const char* k) -> std::optional<std::string> {
      auto it = c.env.find(k);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(ProxyFromEnvironment(c.url, env), c.proxy) << c.url;
  }
}

// --- plugin ------------------------------------------------------------------------

std::map<std::string, std::string> FastQueueSettings(const std::string& dir) {
  return {{"FGW_FS_BASE_DIR", dir},          {"FGW_FS_READ_DELAY_MS", "50"},   {"FGW_FS_FAST_RETRY_DELAY_MS", "20"},
          {"FGW_FS_BACKOFF_START_MS", "50"}, {"FGW_FS_BACKOFF_MAX_MS", "200"}, {"FGW_FS_MAX_CONCURRENT_QUEUES", "4"},
          {"FGW_SENTRY_DSN", ""}};
}

std::vector<uint8_t> B(const std::string& s) { return {s.begin(), s.end()}; }

class APIClientTest : public common::db::DatabaseFixture {
 protected:
  std::shared_ptr<APIClient> Make(std::function<std::shared_ptr<GWMonitor>(APISender&)> gw = {}) {
    Options o;
    o.api_url = api.URL();
    o.tokens = tokens;
    o.identity = TestIdentity;
    o.errors = &errors;
    o.database = &d_;
    o.sleep = gate.Fn();
    o.kxid_path = dir_ / "kxid";
    o.refill_period = 50ms;
    o.queue_buffer_limit = 5;
    o.gw_stat_period = 1h;
    o.stats_flush_interval = 1h;
    if (!gw) gw = [this](APISender&) { return FsGateway(); };
    return std::make_shared<APIClient>(o, gw);
  }
  std::shared_ptr<GWFsMonitor> FsGateway() {
    auto env = FastQueueSettings(QueueDir());
    auto r = fgw::NewFsReader(
        fgw::kAgentReaderID, [](std::string_view) {}, [](std::string_view) {}, fgw::OsFS(),
        [env](const std::string& k) -> std::optional<std::string> {
          auto it = env.find(k);
          if (it == env.end()) return std::nullopt;
          return it->second;
        });
    EXPECT_TRUE(r);
    return std::make_shared<GWFsMonitor>(*r, 1h);
  }
  std::string QueueDir() { return dir_ / "gw.dir"; }
  // A started client whose first send, of incident `rule`, failed against
  // an API that answers 503: its sender pauses and the row waits.
  void StartPaused(std::shared_ptr<APIClient>& c, const std::string& rule) {
    gate.Close();
    api.Default({503, ""});
    c = Make();
    ASSERT_TRUE(c->Start(bus));
    Deliver(*c, messages::MessageType::SensorIncidentList, std::vector<messages::Incident>{Inc(rule)});
    ASSERT_TRUE(api.WaitFor(1));
    ASSERT_TRUE(gate.WaitSleeps(1));
  }
  void Deliver(APIClient& c, messages::MessageType type, messages::Content content) {
    for (auto& s : c.Subscribers()) {
      if (s.Type != type) continue;
      messages::Envelope env;
      env.Type = type;
      env.Content = content;
      s.Callback(env);
    }
  }
  static messages::Incident Inc(std::string rule) {
    messages::Incident i;
    i.Rule = std::move(rule);
    i.AttackersIP = "192.0.2.1";
    i.Severity = 2;
    i.Timestamp = "1700000000";
    return i;
  }
  std::vector<std::string> StoredMethods() {
    std::vector<std::string> out;
    for (auto& r : StoredRows()) out.push_back(pmq::Msg::FromJSON(r)->Method);
    return out;
  }
  std::vector<std::string> StoredRows() {
    std::vector<std::string> out;
    auto rows = RO().Query("SELECT message FROM messages_to_send ORDER BY timestamp, id");
    EXPECT_TRUE(rows);
    if (!rows) return out;
    while (rows->Next()) {
      std::string m;
      EXPECT_TRUE(rows->Scan(m));
      out.push_back(m);
    }
    return out;
  }
  // The value of the payload's "rule" of every INCIDENT_LIST request, in order.
  std::vector<std::string> SentRules() {
    std::vector<std::string> out;
    for (const auto& g : api.Requests()) {
      auto j = nlohmann::json::parse(g.body);
      if (j["payload"].is_array())
        for (auto& i : j["payload"])
          if (i.is_object() && i.contains("rule")) out.push_back(i["rule"].get<std::string>());
    }
    return out;
  }

  FakeServer api;
  std::shared_ptr<FakeTokens> tokens = std::make_shared<FakeTokens>();
  Recorder errors;
  Gate gate{true};
  std::shared_ptr<CapturingBus> bus = std::make_shared<CapturingBus>();
};

TEST_F(APIClientTest, EnvelopesAndStoredRowsGoOutUnderTheirMethods) {
  // Rows other writers left in the table: a local list (sent as
  // INCIDENT_LIST), an unreportable one (never sent), one that is not JSON
  // (dropped) and a gateway row whose "list" member is the payload.
  ASSERT_TRUE(common::db::InsertManyMessages(
      RW(), {{1, B(R"({"content":[{"rule":"stored"}],"method":"INCIDENT_LOCAL_LIST","tries":0})")},
             {2, B(R"({"content":[{"rule":"never"}],"method":"INCIDENT_LOCAL_UNREPORTABLE_LIST","tries":0})")},
             {3, B("not json")},
             {4, B(R"({"content":{"list":[1,2],"x":1},"method":"GROUP_SYNC","raw":true,"tries":3})")}}));
  auto c = Make();
  ASSERT_TRUE(c->Start(bus));
  ASSERT_TRUE(api.WaitFor(2));
  // Each envelope once the one before has gone out: a burst would overflow
  // the buffer of five into the table, which sends in another order.
  Deliver(*c, messages::MessageType::SensorIncidentList, std::vector<messages::Incident>{Inc("1001")});
  ASSERT_TRUE(api.WaitFor(3));
  Deliver(*c, messages::MessageType::SensorIncidentLocalList, std::vector<messages::Incident>{Inc("1002")});
  ASSERT_TRUE(api.WaitFor(4));
  messages::MessageSensorAlert alert;
  static_cast<messages::Incident&>(alert) = Inc("1003");
  alert.Properties.TTL = 300;
  Deliver(*c, messages::MessageType::SensorAlert, alert);
  ASSERT_TRUE(api.WaitFor(5));
  // Alerts that travel together go out one by one, as a single one does.
  auto second = alert, third = alert;
  second.Rule = "1004";
  third.Rule = "1005";
  Deliver(*c, messages::MessageType::SensorAlert, std::vector<messages::MessageSensorAlert>{second, third});
  ASSERT_TRUE(api.WaitFor(7));
  Deliver(*c, messages::MessageType::ClientUnblock, messages::MessageClientUnblockRequest{"192.0.2.9", {1, 2}});
  ASSERT_TRUE(api.WaitFor(8));
  Deliver(*c, messages::MessageType::GeneralMetrics,
          std::vector<messages::GeneralMetricsPayload>{{"tarrowind.x", 2.5}});
  ASSERT_TRUE(api.WaitFor(9));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(api.Methods(), (std::vector<std::string>{"INCIDENT_LIST", "GROUP_SYNC", "INCIDENT_LIST", "INCIDENT_LIST",
                                                     "ALERT", "ALERT", "ALERT", "UNBLOCK", "GENERAL_METRICS"}));
  EXPECT_EQ(SentRules(), (std::vector<std::string>{"stored", "1001", "1002"}));
  auto got = api.Requests();
  EXPECT_NE(got[1].body.find(R"("payload":[1,2],)"), std::string::npos) << got[1].body;
  // Numbers keep their integer form through the queue.
  auto inc = nlohmann::json::parse(got[2].body)["payload"][0];
  EXPECT_EQ(inc["severity"].dump(), "2");
  EXPECT_EQ(inc["timestamp"].dump(), "1700000000");
  for (size_t i = 4; i < 7; ++i) {
    auto payload = nlohmann::json::parse(got[i].body)["payload"];
    ASSERT_TRUE(payload.is_object()) << got[i].body;
    EXPECT_EQ(payload["rule"], std::to_string(1003 + i - 4));
    EXPECT_EQ(payload["properties"]["ttl"].dump(), "300");
  }
  EXPECT_NE(got[8].body.find(R"({"name":"tarrowind.x","value":2.5})"), std::string::npos) << got[8].body;
  auto report = c->SenderStats().TakeReport();
  ASSERT_FALSE(report.empty());
  EXPECT_EQ(report[0].Name, "tarrowind.API_CLIENT_STAT.ALERT.success");
  c->Stop();
  c->Wait();
  EXPECT_EQ(StoredMethods(), std::vector<std::string>{"GENERAL_METRICS"});  // the gateway's last statistics
}

TEST_F(APIClientTest, PauseSpillsRowsToTheTableAndTheyComeBackInOrder) {
  std::shared_ptr<APIClient> c;
  ASSERT_NO_FATAL_FAILURE(StartPaused(c, "r0"));
  ASSERT_TRUE(WaitUntil([&] { return c->Queue().QueueSize() == 1; }));
  for (int i = 1; i <= 11; ++i)
    Deliver(*c, messages::MessageType::SensorIncidentList, std::vector<messages::Incident>{Inc("r" + std::to_string(i))});
  // While paused, every buffered row moves to the table.
  ASSERT_TRUE(WaitUntil([&] { return c->Queue().StorageSize() == 12; }));
  EXPECT_EQ(c->Queue().BufferSize(), 0);
  EXPECT_EQ(api.Count(), 1u);
  api.Default({});
  gate.Open();
  ASSERT_TRUE(api.WaitFor(13));
  std::vector<std::string> want;
  want.push_back("r0");
  for (int i = 0; i <= 11; ++i) want.push_back("r" + std::to_string(i));
  EXPECT_EQ(SentRules(), want);
  c->Stop();
}

// Rows dropped beyond the table's bound count as failures of their method.
// An alert's row is counted by the method it was written with, unless its
// free-form data nests deeper than a stored row may be read: then it is
// decoded like a row of another writer, and cannot be.
TEST_F(APIClientTest, AlertRowsDroppedAtTheBoundAreCountedUnlessTooDeepToRead) {
  std::vector<common::db::models::MessageToSend> others(
      1000, {1, B(R"({"content":null,"method":"GROUP_SYNC","tries":0})")});
  ASSERT_TRUE(common::db::InsertManyMessages(RW(), others));
  // The first send fails and pauses the sender; its row goes to the table.
  std::shared_ptr<APIClient> c;
  ASSERT_NO_FATAL_FAILURE(StartPaused(c, "r0"));
  ASSERT_TRUE(WaitUntil([&] { return Count("SELECT count(*) FROM messages_to_send WHERE timestamp > 1") == 1; }));
  messages::MessageSensorAlert plain;
  static_cast<messages::Incident&>(plain) = Inc("1");
  auto deep = plain;
  for (int i = 0; i < 300; ++i) deep.Data = nlohmann::ordered_json::array({deep.Data});
  std::vector<messages::MessageSensorAlert> flood(1002, plain);
  flood[0] = deep;
  // Stored in one go: the other writer's rows, r0, and the two oldest new
  // rows make room.
  Deliver(*c, messages::MessageType::SensorAlert, flood);
  std::map<std::string, double> m;
  for (auto& r : c->SenderStats().TakeReport()) m[r.Name] = r.Value;
  EXPECT_EQ(m["tarrowind.API_CLIENT_STAT.GROUP_SYNC.fails"], 1000);
  EXPECT_EQ(m["tarrowind.API_CLIENT_STAT.INCIDENT_LIST.fails"], 1);
  EXPECT_EQ(m["tarrowind.API_CLIENT_STAT.ALERT.fails"], 1);
  c->Stop();
}

TEST_F(APIClientTest, RestartResumesStoredRows) {
  {
    std::shared_ptr<APIClient> c;
    ASSERT_NO_FATAL_FAILURE(StartPaused(c, "s0"));
    ASSERT_TRUE(WaitUntil([&] { return c->Queue().QueueSize() == 1; }));
    for (int i = 1; i < 3; ++i)
      Deliver(*c, messages::MessageType::SensorIncidentList, std::vector<messages::Incident>{Inc("s" + std::to_string(i))});
    c->Stop();
    c->Wait();
  }
  EXPECT_EQ(StoredMethods().size(), 4u);  // three rows and the gateway's last statistics
  api.Default({});
  gate.Open();
  auto c = Make();
  ASSERT_TRUE(c->Start(bus));
  ASSERT_TRUE(WaitUntil([&] { return SentRules().size() == 4; }));
  EXPECT_EQ(SentRules(), (std::vector<std::string>{"s0", "s0", "s1", "s2"}));
  c->Stop();
}

struct NoGateway : GWMonitor {
  base::Status Start(GWHandler, GWReporters) override { return {}; }
  base::Status Stop() override { return {}; }
};

// The sending agent of the test below: runs only when started by it.
TEST(APIClientCrashChild, Sender) {
  const char* dir = std::getenv("QTEL_APICRASH_DIR");
  if (!dir) GTEST_SKIP() << "started by APIClientTest.KilledSenderLosesNoStoredRow only";
  common::db::Database d;
  ASSERT_TRUE(d.Init(dir, "quorvantel-resident.db", "quorvantel.db", "quorvantel-ipsetlists.db"));
  Options o;
  o.api_url = std::getenv("QTEL_APICRASH_URL");
  o.tokens = std::make_shared<FakeTokens>();
  o.identity = TestIdentity;
  o.database = &d;
  o.sleep = [](base::Duration, const base::StopSignal&) {};
  o.kxid_path = std::string(dir) + "/kxid";
  o.refill_period = 20ms;
  o.gw_stat_period = 1h;
  o.stats_flush_interval = 1h;
  auto c = std::make_shared<APIClient>(o, [](APISender&) { return std::make_shared<NoGateway>(); });
  ASSERT_TRUE(c->Start(std::make_shared<CapturingBus>()));
  for (;;) pause();
}

// An agent killed while it sends stored rows: each row reaches the API at
// least once over the restarts, and none is left behind once all are sent.
TEST_F(APIClientTest, KilledSenderLosesNoStoredRow) {
  constexpr int kRows = 60;
  std::vector<MessageToSend> rows;
  for (int i = 0; i < kRows; ++i)
    rows.push_back({100 + i, B(fmt::format(R"({{"content":[{{"rule":"m{}"}}],"method":"INCIDENT_LIST","tries":0}})", i))});
  ASSERT_TRUE(common::db::InsertManyMessages(RW(), rows));
  api.Default({200, R"({"status":"ok"})", 50ms});
  auto received = [&] {
    auto sent = SentRules();
    return std::set<std::string>(sent.begin(), sent.end());
  };
  auto start = [&] {
    pid_t pid = qtel::testing::SpawnTestChild("APIClientCrashChild.Sender",
                                              {"QTEL_APICRASH_DIR=" + dir_.path(), "QTEL_APICRASH_URL=" + api.URL()});
    EXPECT_GT(pid, 0);
    return pid;
  };
  auto kill9 = [](pid_t pid) {
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status));
  };
  // Each round is killed while a request is on its way, after one to four
  // more sends, with rows loaded and waiting behind it.
  for (size_t round = 0, seen = 0; round < 4; ++round) {
    pid_t pid = start();
    seen += 1 + round;
    // Nothing more to send means rows were lost: the check below says so.
    bool sending = api.WaitFor(seen, 30s);
    kill9(pid);
    seen = api.Count();
    if (!sending) break;
  }
  pid_t pid = start();
  EXPECT_TRUE(WaitUntil([&] { return received().size() == kRows && Count("SELECT COUNT(*) FROM messages_to_send") == 0; },
                        120s))
      << received().size() << " of " << kRows << " rows reached the API";
  kill9(pid);
}

// Every attempt of a queued message goes out under one id: of a row held in
// memory, and of a row stored before there was a column for it (the column
// is added at start), whose id is in its row before its first send, so that
// a restart sends it under the same one.
TEST_F(APIClientTest, EveryAttemptOfARowCarriesOneId) {
  ASSERT_TRUE(RW().Exec("ALTER TABLE messages_to_send DROP COLUMN in_order"));
  ASSERT_TRUE(RW().Exec("ALTER TABLE messages_to_send DROP COLUMN message_id"));
  ASSERT_TRUE(RW().Exec(
      R"(INSERT INTO messages_to_send (timestamp, message) VALUES (100, '{"content":[{"rule":"old"}],"method":"INCIDENT_LIST","tries":0}'))"));
  api.Script({{503, ""}, {503, ""}});
  api.Default({.hold = true});
  auto c = Make();
  ASSERT_TRUE(c->Start(bus));
  ASSERT_TRUE(api.WaitFor(3));
  std::string stored;
  ASSERT_TRUE(RO().QueryRow("SELECT message_id FROM messages_to_send").Scan(stored));
  c->Stop();  // the third attempt is cut off: the row stays
  c->Wait();
  auto again = Make();
  api.Release();
  ASSERT_TRUE(again->Start(bus));
  ASSERT_TRUE(api.WaitFor(4));
  ASSERT_TRUE(WaitUntil([&] { return StoredRows().empty() && again->Queue().QueueSize() == 0; }));
  api.Script({{503, ""}, {503, ""}});
  Deliver(*again, messages::MessageType::SensorIncidentList, std::vector<messages::Incident>{Inc("new")});
  ASSERT_TRUE(WaitUntil([&] { return std::ranges::count(SentRules(), "new") == 3; }));
  again->Stop();
  std::map<std::string, std::set<std::string>> ids;
  for (const auto& r : api.Requests()) {
    auto j = nlohmann::json::parse(r.body);
    if (j["payload"].is_array() && j["payload"][0].contains("rule"))
      ids[j["payload"][0]["rule"].get<std::string>()].insert(j["message_id"].get<std::string>());
  }
  EXPECT_EQ(ids["old"], std::set<std::string>{stored});
  EXPECT_EQ(ids["new"].size(), 1u);
}

TEST_F(APIClientTest, MalformedReplyIsFinalAndCountedAsSent) {
  // The maker's back-end reads these figures: a message it refused as
  // malformed was delivered, and no send failed.
  api.Default({400, ""});
  auto& logs = logger::testing::Capture::Install();
  logs.Clear();
  auto c = Make();
  ASSERT_TRUE(c->Start(bus));
  Deliver(*c, messages::MessageType::SensorAlert, messages::MessageSensorAlert{});
  ASSERT_TRUE(api.WaitFor(1));
  ASSERT_TRUE(WaitUntil([&] { return c->Queue().QueueSize() == 0; }));
  // The refused message is logged, clipped: a gateway message of megabytes
  // is no line of megabytes.
  c->GWProcessMessage("ALERT", R"({"a":")" + std::string(1 << 20, 'x') + R"("})");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(api.Count(), 2u);
  auto lines = logs.Find(logger::Level::Error, "Malformed message, failed to send it to the server: ");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].message.find(R"(Method:ALERT RpmVer:)"), std::string::npos) << lines[1].message.substr(0, 400);
  EXPECT_NE(lines[1].message.find(R"(Payload:{"a":"xxx)"), std::string::npos) << lines[1].message.substr(0, 400);
  EXPECT_LT(lines[1].message.size(), 1000u);
  auto report = c->SenderStats().TakeReport();
  ASSERT_EQ(report.size(), 1u);
  EXPECT_EQ(report[0].Name, "tarrowind.API_CLIENT_STAT.ALERT.success");
  EXPECT_EQ(report[0].Value, 2);
  EXPECT_TRUE(errors.Take().empty());
  c->Stop();
}

TEST_F(APIClientTest, GatewayMessageFailingFiveTimesIsStoredThenSentUnchanged) {
  api.Script({{503, ""}, {503, ""}, {500, ""}, {404, ""}, {200, R"({"status":"no"})"}});
  auto c = Make();
  const std::string payload = R"({"b": [1, 2], "a": "x"})";
  c->GWProcessMessage("INCIDENT_LIST", payload);
  EXPECT_EQ(api.Count(), 5u);
  auto report = c->SenderStats().TakeReport();
  std::map<std::string, double> m;
  for (auto& r : report) m[r.Name] = r.Value;
  EXPECT_EQ(m["tarrowind.API_CLIENT_STAT.INCIDENT_LIST.retries"], 5);
  EXPECT_EQ(m["tarrowind.API_CLIENT_STAT.INCIDENT_LIST.fails"], 1);
  EXPECT_EQ(StoredMethods(), std::vector<std::string>{"INCIDENT_LIST"});
  ASSERT_TRUE(c->Start(bus));
  ASSERT_TRUE(api.WaitFor(6));
  auto body = nlohmann::json::parse(api.Requests()[5].body);
  EXPECT_EQ(body["payload"], nlohmann::json::parse(payload));
  // Sent from the table under the id of its first five attempts.
  std::set<std::string> ids;
  for (const auto& r : api.Requests()) ids.insert(nlohmann::json::parse(r.body)["message_id"].get<std::string>());
  EXPECT_EQ(ids.size(), 1u);
  c->Stop();
}

TEST_F(APIClientTest, GatewayInputIsCheckedBeforeSending) {
  struct Case {
    std::string method;
    std::string data;
    bool sent;
  };
  const Case cases[] = {
      {"ALERT", R"({"x":1})", true},
      {"alert", R"({"x":1})", false},
      {"../../admin", R"({"x":1})", false},
      {"ALERT?debug=1", R"({"x":1})", false},
      {"ALERT", "not json", false},
      {"ALERT", "", false},
      {"ALERT", std::string("{\"x\":1}\0junk", 12), false},  // JSON up to a NUL byte only
  };
  auto c = Make();
  size_t sent = 0;
  for (const auto& c2 : cases) {
    c->GWProcessMessage(c2.method, c2.data);
    if (c2.sent) ++sent;
    EXPECT_EQ(api.Count(), sent) << c2.method << " " << c2.data;
  }
  EXPECT_TRUE(gate.Sleeps().empty());  // no bad message paused the sender
  EXPECT_TRUE(StoredMethods().empty());
}

TEST_F(APIClientTest, FileQueueMessageReachesTheAPIAndStopStoresLastStatistics) {
  auto c = Make();
  ASSERT_TRUE(c->Start(bus));
  fgw::testing::Append(QueueDir() + "/waf.quorvantel_gw.ALERT.1.log",
                       fgw::EncodeHeader(fgw::testing::LiveHeader()) + fgw::EncodeRecord(R"({"ip":"192.0.2.5"})"));
  ASSERT_TRUE(api.WaitFor(1));
  EXPECT_EQ(api.Methods(), std::vector<std::string>{"ALERT"});
  EXPECT_NE(api.Requests()[0].body.find(R"("payload":{"ip":"192.0.2.5"})"), std::string::npos);
  // Its reply read in full, not cut short by the stop below.
  bool sent = false;
  ASSERT_TRUE(WaitUntil([&] {
    for (auto& m : c->SenderStats().TakeReport()) sent |= m.Name == "tarrowind.API_CLIENT_STAT.ALERT.success";
    return sent;
  }));
  c->Stop();
  c->Wait();
  // The bus takes nothing while the agent stops: the last report is stored.
  auto stored = StoredRows();
  ASSERT_EQ(stored.size(), 1u);
  auto msg = pmq::Msg::FromJSON(stored[0]);
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->Method, "GENERAL_METRICS");
  std::set<std::string> names;
  for (auto& m : msg->Content) names.insert(m["name"].template get<std::string>());
  EXPECT_EQ(names.size(), 10u);
  EXPECT_TRUE(names.contains("tarrowind.api_gw_stat.total_messages_processed"));
  for (auto& e : bus->sent) EXPECT_NE(e->Type, messages::MessageType::GeneralMetrics);
}

TEST_F(APIClientTest, DeliveryStagesArePostedToTheLocalProxy) {
  QTEL_REQUIRE_SANDBOX();
  FakeServer proxy;
  std::filesystem::create_directories("/var/quorvantel");
  {
    std::ofstream f("/var/quorvantel/feature_flags.json");
    f << R"({"flags":["mqtt_tracking"],"params":{"mqtt_tracked_methods":["ALERT"]}})";
  }
  featureflags::ForgetFlagsSnapshotForTests();
  setenv("QUORVAN_PROXY_API_KEY", "k-1", 1);
  Options o;
  o.api_url = api.URL();
  o.proxy_url = proxy.URL();
  o.tokens = tokens;
  o.identity = TestIdentity;
  o.database = &d_;
  o.sleep = gate.Fn();
  o.kxid_path = dir_ / "kxid";
  APIClient c(o, [this](APISender&) { return FsGateway(); });
  const std::string traced = R"({"message_reporter_id":"m-1","message_reporter_increment":7})";
  // No identity file yet: nothing is posted.
  c.GWProcessMessage("ALERT", traced);
  {
    std::ofstream f(dir_ / "kxid");
    f << "  kx-9\n";
  }
  c.GWProcessMessage("INCIDENT_LIST", traced);            // method not tracked
  c.GWProcessMessage("ALERT", R"({"other":1})");           // no reporter id
  c.GWProcessMessage("ALERT", traced);
  ASSERT_TRUE(proxy.WaitFor(2));
  std::this_thread::sleep_for(200ms);
  auto got = proxy.Requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].path, "/api/v1/mqtt-publish");
  EXPECT_EQ(got[0].api_key, "k-1");
  auto first = nlohmann::ordered_json::parse(got[0].body);
  std::vector<std::string> keys;
  for (auto& [k, v] : first.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "reporter_id", "reporter_increment", "message_reporter_id",
                                            "message_reporter_increment", "message_type", "stage", "kxid"}));
  EXPECT_EQ(first["reporter_increment"], 0);
  EXPECT_EQ(first["message_reporter_id"], "m-1");
  EXPECT_EQ(first["message_reporter_increment"], 7);
  EXPECT_EQ(first["stage"], "resident-gw-received");
  EXPECT_EQ(first["kxid"], "kx-9");
  auto second = nlohmann::json::parse(got[1].body);
  EXPECT_EQ(second["stage"], "resident-sent");
  EXPECT_EQ(second["reporter_increment"], 1);
  unsetenv("QUORVAN_PROXY_API_KEY");
  std::filesystem::remove("/var/quorvantel/feature_flags.json");
  featureflags::ForgetFlagsSnapshotForTests();
  c.Stop();
}

// The agent's broker, started for real, and a local publisher on it.
struct Broker {
  qtel::testing::TempDir dir;
  common::natsbus::Config cfg;
  std::unique_ptr<common::natsbus::Server> server;  // none once a keeper has it
  common::natsbus::Connection nc;
  jsCtx* js = nullptr;
  Broker() {
    cfg.StoreDir = dir / "store";
    cfg.TokenFilePath = dir / "run/nats.token";
    cfg.AddrFilePath = dir / "run/nats.addr";
    cfg.EnableBPFGuard = false;
    cfg.StartupTimeout = 10s;
    auto s = common::natsbus::Server::New(logger::Named("natsbus"), cfg);
    if (!s) throw std::runtime_error(s.error().Message());
    server = std::move(*s);
    if (auto st = server->Start(); !st) throw std::runtime_error(st.error().Message());
    auto conn = server->InternalConnect();
    if (!conn) throw std::runtime_error(conn.error().Message());
    nc = *conn;
    natsConnection_JetStream(&js, nc.get(), nullptr);
  }
  ~Broker() {
    jsCtx_Destroy(js);
    nc.reset();
    if (server) server->Stop();
  }
  void Publish(const std::string& subject, const std::string& data) {
    jsPubAck* pa = nullptr;
    jsErrCode jerr{};
    ASSERT_EQ(js_Publish(&pa, js, subject.c_str(), data.data(), static_cast<int>(data.size()), nullptr, &jerr), NATS_OK);
    jsPubAck_Destroy(pa);
  }
  uint64_t FirstSeq() {
    jsStreamInfo* si = nullptr;
    jsErrCode jerr{};
    if (js_GetStreamInfo(&si, js, common::natsbus::kStreamName, nullptr, &jerr) != NATS_OK) return 0;
    uint64_t f = si->State.FirstSeq;
    jsStreamInfo_Destroy(si);
    return f;
  }
  // The consumer as the broker makes it, but with a shorter acknowledgement
  // wait, which a test can outlast.
  void RecreateConsumer(base::Duration ack_wait) {
    jsErrCode jerr{};
    js_DeleteConsumer(js, common::natsbus::kStreamName, common::natsbus::kConsumerName, nullptr, &jerr);
    jsConsumerConfig cc;
    jsConsumerConfig_Init(&cc);
    cc.Durable = common::natsbus::kConsumerName;
    cc.AckPolicy = js_AckExplicit;
    cc.FilterSubject = common::natsbus::kStreamSubjects;
    cc.MaxDeliver = 5;
    cc.AckWait = std::chrono::duration_cast<std::chrono::nanoseconds>(ack_wait).count();
    cc.MaxAckPending = 1000;
    jsConsumerInfo* ci = nullptr;
    ASSERT_EQ(js_AddConsumer(&ci, js, common::natsbus::kStreamName, &cc, nullptr, &jerr), NATS_OK);
    jsConsumerInfo_Destroy(ci);
  }
  uint64_t Pending() {
    jsConsumerInfo* ci = nullptr;
    jsErrCode jerr{};
    if (js_GetConsumerInfo(&ci, js, common::natsbus::kStreamName, common::natsbus::kConsumerName, nullptr, &jerr) != NATS_OK)
      return 0;
    uint64_t n = ci->NumPending;
    jsConsumerInfo_Destroy(ci);
    return n;
  }
  // Delivered and not yet acknowledged; -1 when the broker does not say.
  int64_t Unacked() {
    jsConsumerInfo* ci = nullptr;
    jsErrCode jerr{};
    if (js_GetConsumerInfo(&ci, js, common::natsbus::kStreamName, common::natsbus::kConsumerName, nullptr, &jerr) != NATS_OK)
      return -1;
    int64_t n = ci->NumAckPending;
    jsConsumerInfo_Destroy(ci);
    return n;
  }
};

double MetricValue(const std::vector<messages::GeneralMetricsPayload>& m, const std::string& name) {
  for (const auto& x : m)
    if (x.Name == name) return x.Value;
  return -1;
}

TEST_F(APIClientTest, BrokerMessagesAreSentOnlyWhileReadyAndLossIsCounted) {
  QTEL_REQUIRE_SANDBOX();
  Broker broker;
  std::shared_ptr<GWNatsMonitor> nats;
  auto c = Make([&](APISender& sender) {
    nats = std::make_shared<GWNatsMonitor>(
        broker.nc, logger::Named("GWNats"), [&sender] { return sender.IsReady(); },
        [&broker] { return broker.server->Stats(); }, 1h);
    return std::make_shared<GWDualMonitor>(FsGateway(), nats);
  });
  // A failed send pauses the sender before the gateway starts: the stream is
  // not read meanwhile.
  gate.Close();
  api.Default({503, ""});
  auto failing = schema::NewClientMessage("ALERT", TestIdentity());
  EXPECT_EQ(c->Sender().Send(failing), SendOutcome::kFailed);
  ASSERT_TRUE(gate.WaitSleeps(1));
  ASSERT_TRUE(c->Start(bus));
  // Messages that leave the stream unacknowledged (here: by their age limit)
  // count as lost.
  ASSERT_TRUE(common::natsbus::EnsureAPIOutboundStream(broker.js, 10000, 67108864, 1s, 10485760));
  broker.Publish("quorvan.api.ALERT", R"({"n":1})");
  broker.Publish("quorvan.api.INCIDENT_LIST", R"({"n":2})");
  ASSERT_TRUE(WaitUntil([&] { return broker.FirstSeq() == 3; }));
  EXPECT_EQ(api.Count(), 1u);
  auto report = nats->Report();
  EXPECT_EQ(MetricValue(report, "tarrowind.nats_gw_stat.messages_processed"), 0);
  EXPECT_EQ(MetricValue(report, "tarrowind.nats_gw_stat.messages_lost"), 2);
  EXPECT_EQ(MetricValue(report, "tarrowind.nats_server_stat.healthy"), 1);
  EXPECT_EQ(report.size(), 13u);

  // Ready again: fetching resumes, the method is the subject's last part.
  ASSERT_TRUE(common::natsbus::EnsureAPIOutboundStream(broker.js, 10000, 67108864, 24h, 10485760));
  api.Default({});
  gate.Open();
  broker.Publish("quorvan.api.ALERT", R"({"n":3})");
  ASSERT_TRUE(api.WaitFor(2));
  EXPECT_EQ(api.Methods().back(), "ALERT");
  EXPECT_NE(api.Requests().back().body.find(R"("payload":{"n":3})"), std::string::npos);
  ASSERT_TRUE(WaitUntil([&] { return broker.Pending() == 0; }));
  double processed = 0;
  ASSERT_TRUE(WaitUntil([&] {
    processed += MetricValue(nats->Report(), "tarrowind.nats_gw_stat.messages_processed");
    return processed >= 1;
  }));
  EXPECT_EQ(processed, 1);
  c->Stop();
}

// The payload's "n" and the message id of every request that has one, in
// order.
std::vector<std::pair<int, std::string>> SentNumbers(FakeServer& api, size_t from = 0) {
  std::vector<std::pair<int, std::string>> out;
  auto reqs = api.Requests();
  for (size_t i = from; i < reqs.size(); ++i) {
    auto j = nlohmann::json::parse(reqs[i].body);
    if (j["payload"].is_object() && j["payload"].contains("n"))
      out.emplace_back(j["payload"]["n"].get<int>(), j["message_id"].get<std::string>());
  }
  return out;
}

// While the sender pauses, the broker gateway sleeps: it does not look at
// the sender again every second, it wakes when the pause ends and sends the
// message published meanwhile, and a stop during a pause ends its sleep.
TEST_F(APIClientTest, BrokerGatewaySleepsThroughAPause) {
  QTEL_REQUIRE_SANDBOX();
  Broker broker;
  std::atomic<int> looks{0};
  auto c = Make([&](APISender& sender) {
    auto nats = std::make_shared<GWNatsMonitor>(broker.nc, logger::Named("GWNats"), [&] {
      ++looks;
      return sender.IsReady();
    }, nullptr, 1h);
    nats->WaitForReadiness([&sender](const base::StopSignal& stop) { sender.WaitReady(stop); },
                           [&sender] { sender.WakeWaiters(); });
    return std::make_shared<GWDualMonitor>(FsGateway(), nats);
  });
  auto pause = [&] {
    gate.Close();
    api.Default({503, ""});
    const size_t sleeps = gate.Sleeps().size();
    EXPECT_EQ(c->Sender().Send(schema::NewClientMessage("ALERT", TestIdentity())), SendOutcome::kFailed);
    ASSERT_TRUE(gate.WaitSleeps(sleeps + 1));
  };
  pause();
  ASSERT_TRUE(c->Start(bus));
  broker.Publish("quorvan.api.ALERT", R"({"n":1})");
  std::this_thread::sleep_for(3s);
  EXPECT_LE(looks.load(), 2) << "looks at the sender during a pause of 3 s";
  EXPECT_TRUE(SentNumbers(api).empty());

  api.Default({});
  gate.Open();
  ASSERT_TRUE(WaitUntil([&] { return SentNumbers(api).size() == 1; }));

  pause();
  auto stopped = std::async(std::launch::async, [&] { c->Stop(); });
  EXPECT_EQ(stopped.wait_for(60s), std::future_status::ready) << "the stop waited for the pause";
  gate.Open();
}

// A message whose acknowledgement never reached the broker (the agent went
// away right after sending it) comes again, and reaches the API under the
// same id, so the API can tell it is not a new one.
TEST_F(APIClientTest, BrokerMessageDeliveredAgainKeepsItsId) {
  QTEL_REQUIRE_SANDBOX();
  Broker broker;
  broker.RecreateConsumer(1s);
  auto first = common::natsbus::Connect(broker.server->ActualPort(), broker.server->AuthToken(), 5s);
  ASSERT_TRUE(first);
  std::shared_ptr<GWNatsMonitor> nats;
  auto gateway = [&](common::natsbus::Connection nc) {
    return [&, nc](APISender& sender) {
      nats = std::make_shared<GWNatsMonitor>(nc, logger::Named("GWNats"), [&sender] { return sender.IsReady(); },
                                             nullptr, 1h);
      return std::make_shared<GWDualMonitor>(FsGateway(), nats);
    };
  };
  api.Script({Reply{200, R"({"status":"ok"})", 300ms}});
  broker.Publish("quorvan.api.ALERT", R"({"n":0})");
  auto c = Make(gateway(*first));
  ASSERT_TRUE(c->Start(bus));
  ASSERT_TRUE(api.WaitFor(1));
  natsConnection_Close(first->get());  // before the reply: the send succeeds, its acknowledgement is lost
  double errored = 0;
  ASSERT_TRUE(WaitUntil([&] {
    errored += MetricValue(nats->Report(), "tarrowind.nats_gw_stat.messages_errored");
    return errored >= 1;
  }));
  c->Stop();
  c->Wait();

  auto again = Make(gateway(broker.nc));
  ASSERT_TRUE(again->Start(bus));
  ASSERT_TRUE(WaitUntil([&] { return SentNumbers(api).size() >= 2; }));
  ASSERT_TRUE(WaitUntil([&] { return broker.Pending() == 0; }));
  again->Stop();
  auto sent = SentNumbers(api);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].second, sent[1].second);
}

// A batch fetched just before the sender pauses waits out the pause, however
// much longer than the consumer's acknowledgement wait it lasts: no message of
// it is delivered again, and each attempt at one message carries one id.
TEST_F(APIClientTest, BrokerBatchOutlastingTheAckWaitIsSentOnceUnderOneIdEach) {
  QTEL_REQUIRE_SANDBOX();
  Broker broker;
  broker.RecreateConsumer(1s);
  for (int n = 0; n < 4; ++n) broker.Publish("quorvan.api.ALERT", fmt::format(R"({{"n":{}}})", n));
  gate.Close();
  api.Script({{503, ""}});
  auto c = Make([&](APISender& sender) {
    auto nats = std::make_shared<GWNatsMonitor>(broker.nc, logger::Named("GWNats"),
                                                [&sender] { return sender.IsReady(); }, nullptr, 1h);
    return std::make_shared<GWDualMonitor>(FsGateway(), nats);
  });
  ASSERT_TRUE(c->Start(bus));
  ASSERT_TRUE(gate.WaitSleeps(1));
  std::this_thread::sleep_for(4s);  // four acknowledgement waits
  gate.Open();
  ASSERT_TRUE(api.WaitFor(5));
  ASSERT_TRUE(WaitUntil([&] { return broker.Pending() == 0; }));
  std::this_thread::sleep_for(2s);  // time for a redelivery to show
  c->Stop();
  c->Wait();
  auto sent = SentNumbers(api);
  ASSERT_EQ(sent.size(), 5u);
  std::map<int, std::set<std::string>> ids;
  std::vector<int> order;
  for (auto& [n, id] : sent) {
    ids[n].insert(id);
    order.push_back(n);
  }
  EXPECT_EQ(order, (std::vector<int>{0, 0, 1, 2, 3}));
  for (auto& [n, set] : ids) EXPECT_EQ(set.size(), 1u) << "message " << n;
}

// Broker messages that failed their attempts and went to the table leave it
// before any later broker message is sent.
TEST_F(APIClientTest, BrokerMessagesStoredAfterFailuresGoBeforeLaterOnes) {
  QTEL_REQUIRE_SANDBOX();
  Broker broker;
  constexpr size_t kFailures = 2 * kGWAttempts;
  api.Script(std::vector<Reply>(kFailures, Reply{503, ""}));
  for (int n = 0; n < 7; ++n) broker.Publish("quorvan.api.ALERT", fmt::format(R"({{"n":{}}})", n));
  auto c = Make([&](APISender& sender) {
    auto nats = std::make_shared<GWNatsMonitor>(broker.nc, logger::Named("GWNats"),
                                                [&sender] { return sender.IsReady(); }, nullptr, 1h);
    return std::make_shared<GWDualMonitor>(FsGateway(), nats);
  });
  ASSERT_TRUE(c->Start(bus));
  ASSERT_TRUE(api.WaitFor(kFailures + 7));
  ASSERT_TRUE(WaitUntil([&] { return broker.Pending() == 0 && StoredRows().empty(); }));
  c->Stop();
  c->Wait();
  std::vector<int> order;
  for (auto& [n, id] : SentNumbers(api, kFailures)) order.push_back(n);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
  std::map<int, std::set<std::string>> ids;
  for (auto& [n, id] : SentNumbers(api)) ids[n].insert(id);
  for (auto& [n, set] : ids) EXPECT_EQ(set.size(), 1u) << "message " << n;
}

// Broker messages wait for stored broker messages only: a backlog of bus
// rows, however slow the API is with it, does not hold them up.
TEST_F(APIClientTest, BrokerMessagesPassABacklogOfBusRows) {
  QTEL_REQUIRE_SANDBOX();
  Broker broker;
  std::vector<MessageToSend> rows;
  for (int i = 0; i < 20; ++i)
    rows.push_back({100 + i, B(fmt::format(R"({{"content":[{{"rule":"b{}"}}],"method":"INCIDENT_LIST","tries":0}})", i))});
  ASSERT_TRUE(common::db::InsertManyMessages(RW(), rows));
  api.Script({Reply{.hold = true}});  // the first bus row's send waits until the end
  auto c = Make([&](APISender& sender) {
    auto nats = std::make_shared<GWNatsMonitor>(broker.nc, logger::Named("GWNats"),
                                                [&sender] { return sender.IsReady(); }, nullptr, 1h);
    return std::make_shared<GWDualMonitor>(FsGateway(), nats);
  });
  ASSERT_TRUE(c->Start(bus));
  ASSERT_TRUE(api.WaitFor(1));
  broker.Publish("quorvan.api.ALERT", R"({"n":1})");
  EXPECT_TRUE(api.WaitFor(2, 60s)) << "the broker message waited for the bus rows";
  EXPECT_EQ(SentNumbers(api).size(), 1u);
  api.Release();
  ASSERT_TRUE(WaitUntil([&] { return SentRules().size() == 20; }, 60s));
  c->Stop();
}

// A new broker connection handed over while a message waits for the API
// (the sender paused after a failure) takes over at once: the hand-over waits
// for nothing, the old connection is closed, and the message comes again over
// the new one under the same id and is sent once the API answers; the old
// handler lets it go rather than store it.
TEST_F(APIClientTest, BrokerHandOverNeverWaitsForTheAPI) {
  QTEL_REQUIRE_SANDBOX();
  Broker broker;
  broker.RecreateConsumer(1s);
  auto first = common::natsbus::Connect(broker.server->ActualPort(), broker.server->AuthToken(), 5s);
  ASSERT_TRUE(first);
  std::shared_ptr<GWBrokerSlot> slot;
  auto c = Make([&](APISender& sender) {
    slot = std::make_shared<GWBrokerSlot>(
        [&sender](common::natsbus::Connection nc) {
          return std::make_shared<GWNatsMonitor>(std::move(nc), logger::Named("GWNats"),
                                                 [&sender] { return sender.IsReady(); }, nullptr, 1h);
        },
        *first, logger::Named("GWNats"));
    return std::make_shared<GWDualMonitor>(FsGateway(), slot);
  });
  gate.Close();
  api.Default({503, ""});
  ASSERT_TRUE(c->Start(bus));
  broker.Publish("quorvan.api.ALERT", R"({"n":1})");
  ASSERT_TRUE(gate.WaitSleeps(1));  // the first attempt failed; the handler waits for the pause to end

  auto second = common::natsbus::Connect(broker.server->ActualPort(), broker.server->AuthToken(), 5s);
  ASSERT_TRUE(second);
  auto handed = std::async(std::launch::async, [&] { slot->Attach(*second); });
  ASSERT_EQ(handed.wait_for(60s), std::future_status::ready) << "the hand-over waited for the API";
  EXPECT_TRUE(natsConnection_IsClosed(first->get()));

  api.Default({});
  gate.Open();
  ASSERT_TRUE(WaitUntil([&] { return SentNumbers(api).size() >= 2; }));
  ASSERT_TRUE(WaitUntil([&] { return broker.Pending() == 0; }));
  c->Stop();
  c->Wait();
  auto sent = SentNumbers(api);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].second, sent[1].second);
  for (const auto& m : StoredMethods()) EXPECT_NE(m, "ALERT");  // only the gateways' last statistics
}

// The consumer's connection cut while the broker runs (by the kernel, as an
// operator's `ss -K` or a reset on the way does): the keeper hands over a new
// one to the same broker, and a message published afterwards reaches the API
// once.
TEST_F(APIClientTest, BrokerConnectionCutWhileTheBrokerRunsIsReplaced) {
  QTEL_REQUIRE_SANDBOX();
  Broker broker;
  const uint16_t port = broker.server->ActualPort();
  const std::string pid = qtel::testing::ReadFile(broker.cfg.StoreDir + "/.broker.pid");
  std::shared_ptr<GWBrokerSlot> slot;
  common::natsbus::Supervisor keeper(logger::Named("natsbus"), broker.cfg,
                                     common::natsbus::Backoff{.first = 50ms, .most = 200ms});
  auto first = keeper.ConnectConsumer(*broker.server);
  ASSERT_TRUE(first);
  keeper.Watch(std::move(broker.server));
  auto c = Make([&](APISender& sender) {
    slot = std::make_shared<GWBrokerSlot>(
        [&sender](common::natsbus::Connection nc) { return NewBrokerGateway(std::move(nc), sender, nullptr, 1h); },
        *first, logger::Named("GWNats"));
    return std::make_shared<GWDualMonitor>(FsGateway(), slot);
  });
  std::atomic<int> handed{0};
  keeper.OnNewAddress([&](common::natsbus::Connection nc) {
    slot->Attach(std::move(nc));
    ++handed;
  });
  ASSERT_TRUE(c->Start(bus));
  broker.Publish("quorvan.api.ALERT", R"({"n":0})");
  ASSERT_TRUE(WaitUntil([&] { return SentNumbers(api).size() == 1; }));

  char* ip = nullptr;
  int local = 0;
  ASSERT_EQ(natsConnection_GetLocalIPAndPort(first->get(), &ip, &local), NATS_OK);
  free(ip);
  ASSERT_EQ(qtel::testing::CutConnections({"sport", "=", fmt::format(":{}", local)}), 1);
  ASSERT_TRUE(WaitUntil([&] { return handed.load() == 1; })) << "no new connection";
  EXPECT_TRUE(natsConnection_IsClosed(first->get()));
  broker.Publish("quorvan.api.ALERT", R"({"n":1})");
  // Should the broker hand the message to the old connection's pull request
  // before it has seen that connection end, it comes again after the
  // acknowledgement wait: still once.
  ASSERT_TRUE(WaitUntil([&] { return SentNumbers(api).size() >= 2; }, 60s));
  // Acknowledged: nothing more can come.
  ASSERT_TRUE(WaitUntil([&] { return broker.Pending() == 0 && broker.Unacked() == 0; }));
  c->Stop();
  auto sent = SentNumbers(api);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].first, 1);
  EXPECT_EQ(handed.load(), 1);
  EXPECT_EQ(qtel::testing::ReadFile(broker.cfg.StoreDir + "/.broker.pid"), pid) << "the same broker";
  EXPECT_EQ(qtel::testing::ReadFile(broker.cfg.AddrFilePath), fmt::format("127.0.0.1:{}", port));
  keeper.Stop();
}

// Stopping the broker gateway at any point of its fetch cycle ends without
// error, every time, and messages published between runs reach the next
// run: the consumer outlives each stop.
TEST(BrokerGateway, StopsCleanlyAtAnyMomentOfItsFetches) {
  QTEL_REQUIRE_SANDBOX();
  Broker broker;
  std::mutex mu;
  std::vector<std::string> got;
  std::mt19937 rnd(std::random_device{}());
  constexpr int kRuns = 20;
  for (int i = 0; i < kRuns; ++i) {
    GWNatsMonitor gw(broker.nc, logger::Named("GWNats"), nullptr, nullptr, 1h);
    ASSERT_TRUE(gw.Start(
        [&](const std::string&, std::string_view data, const GWOrigin&) {
          std::lock_guard lk(mu);
          got.emplace_back(data);
        },
        {}));
    broker.Publish("quorvan.api.ALERT", fmt::format(R"({{"n":{}}})", i));
    ASSERT_TRUE(WaitUntil([&] {
      std::lock_guard lk(mu);
      return got.size() == static_cast<size_t>(i + 1);
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 1500)(rnd)));
    auto st = gw.Stop();
    EXPECT_TRUE(st) << "run " << i << ": " << st.error().Message();
  }
  EXPECT_EQ(broker.Pending(), 0u);
}

// Idle, the gateway keeps one pull request waiting at the broker instead of
// asking again every second; a message published meanwhile is taken at once,
// and a stop does not wait for the request to run out.
TEST(BrokerGateway, IdleWaitsInOneRequestThatANewMessageOrAStopEnds) {
  QTEL_REQUIRE_SANDBOX();
  Broker broker;
  // Every pull request, as another subscriber of its subject sees it.
  auto watcher = common::natsbus::Connect(broker.server->ActualPort(), broker.server->AuthToken(), 5s);
  ASSERT_TRUE(watcher);
  std::atomic<int> pulls{0};
  natsSubscription* seen = nullptr;
  ASSERT_EQ(natsConnection_Subscribe(
                &seen, watcher->get(),
                fmt::format("$JS.API.CONSUMER.MSG.NEXT.{}.{}", common::natsbus::kStreamName,
                            common::natsbus::kConsumerName)
                    .c_str(),
                [](natsConnection*, natsSubscription*, natsMsg* m, void* n) {
                  ++*static_cast<std::atomic<int>*>(n);
                  natsMsg_Destroy(m);
                },
                &pulls),
            NATS_OK);
  ASSERT_EQ(natsConnection_Flush(watcher->get()), NATS_OK);

  std::atomic<int> got{0};
  GWNatsMonitor gw(broker.nc, logger::Named("GWNats"), nullptr, nullptr, 1h);
  ASSERT_TRUE(gw.Start([&](const std::string&, std::string_view, const GWOrigin&) { ++got; }, {}));
  ASSERT_TRUE(WaitUntil([&] { return pulls.load() >= 1; }));
  const int before = pulls.load();
  std::this_thread::sleep_for(4s);
  EXPECT_LE(pulls.load() - before, 1) << "pull requests in 4 idle seconds";

  // Well within the request's five minutes.
  broker.Publish("quorvan.api.ALERT", R"({"n":1})");
  ASSERT_TRUE(WaitUntil([&] { return got.load() == 1; }, 20s));

  ASSERT_TRUE(WaitUntil([&] { return broker.Pending() == 0; }));
  const auto stopping = std::chrono::steady_clock::now();
  EXPECT_TRUE(gw.Stop());
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 20s);
  natsSubscription_Destroy(seen);
}

TEST(BrokerGateway, LossAndGauges) {
  struct Case {
    uint64_t first, floor, lost;
  };
  for (auto c : {Case{101, 90, 10}, Case{0, 0, 0}, Case{5, 4, 0}, Case{5, 10, 0}, Case{1, 0, 0}})
    EXPECT_EQ(LostTotal(c.first, c.floor), c.lost) << c.first << "/" << c.floor;

  ServerGauges g;
  EXPECT_TRUE(g.TakeMetrics().empty());
  common::natsbus::ServerStats s;
  s.Healthy = true;
  s.StoreBytes = 50;
  s.StoreMaxBytes = 200;
  s.APIErrorsTotal = 7;
  s.StreamMsgs = 10;
  s.StreamMaxMsgs = 100;
  s.StreamBytes = 30;
  s.StreamMaxBytes = 60;
  s.ConsumerFound = true;
  s.ConsumerNumPending = 4;
  g.Add(s);
  s.Healthy = false;
  s.APIErrorsTotal = 9;
  s.ConsumerNumPending = 2;
  g.Add(s);
  auto m = g.TakeMetrics();
  ASSERT_EQ(m.size(), 10u);
  EXPECT_EQ(MetricValue(m, "tarrowind.nats_server_stat.store_full_ratio_max"), 0.25);
  EXPECT_EQ(MetricValue(m, "tarrowind.nats_server_stat.api_errors"), 2);
  EXPECT_EQ(MetricValue(m, "tarrowind.nats_server_stat.healthy"), 0);
  EXPECT_EQ(MetricValue(m, "tarrowind.nats_gw_stat.stream_full_ratio_max"), 0.5);
  EXPECT_EQ(MetricValue(m, "tarrowind.nats_gw_stat.consumer_pending_max"), 4);
  EXPECT_EQ(MetricValue(m, "tarrowind.nats_gw_stat.consumer_pending_last"), 2);
  s.APIErrorsTotal = 12;
  g.Add(s);
  EXPECT_EQ(MetricValue(g.TakeMetrics(), "tarrowind.nats_server_stat.api_errors"), 3);
}

TEST(SendStats, OneMetricPerNonZeroCounterAndIntervalsDoNotMix) {
  APISenderClientStats s(logger::Named("APISenderStats"), 1h);
  EXPECT_TRUE(s.TakeReport().empty());
  for (int i = 0; i < 3; ++i) s.IncSuccess("ALERT");
  s.IncRetry("INCIDENT_LIST");
  s.IncStorageFail("INCIDENT_LIST");
  auto r = s.TakeReport();
  std::map<std::string, double> m;
  for (auto& x : r) m[x.Name] = x.Value;
  EXPECT_EQ(m, (std::map<std::string, double>{{"tarrowind.API_CLIENT_STAT.ALERT.success", 3},
                                              {"tarrowind.API_CLIENT_STAT.INCIDENT_LIST.retries", 1},
                                              {"tarrowind.API_CLIENT_STAT.INCIDENT_LIST.storage_fails", 1}}));
  EXPECT_TRUE(s.TakeReport().empty());
}

}  // namespace
}  // namespace tarrowind::plugins::clienttel::quorvanapiclient
