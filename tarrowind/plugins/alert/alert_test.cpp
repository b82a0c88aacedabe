/*
 * Tests how sensor incidents become alerts, from the counting windows up to the plugin running on
 * a bus. The first tests call the processors, the window map and the address and name checks
 * directly, at times the test chooses. The plugin tests send a batch of incidents in one envelope
 * through a recorder, wait for the envelopes that come back, and stop the run before reading the
 * results, so that nothing can still arrive. The crawler tests add a local name server and a
 * whitelisted domain. They replace system files, so they must run inside the sandbox.
 */
#include "tarrowind/plugins/alert/alert.h"

#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/testing/sandbox.h"
#include "tarrowind/logger/testcapture.h"
#include "tarrowind/common/db/iplist.h"
#include "tarrowind/plugins/testing/bus.h"
#include "tarrowind/plugins/testing/fixture.h"

namespace tarrowind::plugins::alert {
namespace {

using messages::Incident;
using messages::MessageType;
using qtel::testing::WriteFile;
using namespace std::chrono_literals;

Incident Inc(std::string plugin, std::string ip, std::string rule, int64_t severity) {
  Incident i;
  i.PluginID = std::move(plugin);
  i.AttackersIP = std::move(ip);
  i.Rule = std::move(rule);
  i.Severity = severity;
  return i;
}

// Takes the parsed value without a check, so it is meant only for literals that are known to
// parse.
common::ip::Addr A(const char* text) { return common::ip::ParseAddr(text).value(); }

// Every setting is looked up through a function that finds nothing, so the result holds the
// built-in defaults whatever the environment of the test run. It is built once and shared by the
// tests as const; a test that needs another value changes its own copy.
std::shared_ptr<const common::config::AppConfig> Defaults() {
  static auto cfg = std::make_shared<const common::config::AppConfig>(
      common::config::InitFrom([](const std::string&) { return std::optional<std::string>(); }).value());
  return cfg;
}

TEST(ModSecWindows, CountsPerAddressAndRuleWithinThePeriod) {
  qtel::testing::TempDir dir;
  WriteFile(dir / "merged.config",
            "MOD_SEC_BLOCK_BY_SEVERITY:\n  enable: true\n  severity_limit: 2\n  max_incidents: 3\n  check_period: 120\n"
            "MOD_SEC_BLOCK_BY_CUSTOM_RULE:\n  \"949110\":\n    check_period: 60\n    max_incidents: 2\n");
  // The processor gets a clock that reads this variable by reference, so moving it forward moves
  // the processor's time and the test never has to sleep.
  auto now = ModSecProcessor::Clock::now();
  ModSecProcessor p(common::config_reader::NewConfigReader(dir / "merged.config"), [&] { return now; });
  // Time moves before the incident is judged, so a case's `after` is the gap since the case before
  // it, whichever address that one had.
  auto step = [&](base::Duration d, const char* ip, const char* rule, int64_t sev) {
    now += d;
    return p.Process(A(ip), Inc("modsec", ip, rule, sev));
  };
  struct Case {
    base::Duration after;
    const char *ip, *rule;
    int64_t severity;
    bool want;
  } cases[] = {
      {1s, "192.0.2.1", "942100", 2, false},
      {1s, "192.0.2.2", "942100", 2, false},  // another address counts apart
      {1s, "192.0.2.1", "942101", 2, false},  // and another rule
      {1s, "192.0.2.1", "942100", 3, false},  // below the severity limit: not counted
      {1s, "192.0.2.1", "942100", 1, false},
      {1s, "192.0.2.1", "942100", 2, true},   // the third within two minutes
      {1s, "192.0.2.1", "942100", 2, false},  // a new count starts
      {1s, "192.0.2.1", "942100", 2, false},
      {120s, "192.0.2.1", "942100", 2, false},  // spread over more than two minutes
      {1s, "192.0.2.1", "942100", 2, false},    // the oldest dropped again
      {1s, "192.0.2.1", "942100", 2, true},
      {1s, "192.0.2.3", "949110", 7, false},  // a custom rule counts whatever the severity
      {1s, "192.0.2.3", "949110", 7, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ip) + " " + c.rule + " after " + std::to_string(c.after.count()));
    EXPECT_EQ(step(c.after, c.ip, c.rule, c.severity), c.want);
  }
}

TEST(ModSecWindows, IdleWindowsAreDropped) {
  protectedMap m;
  auto now = protectedMap::Clock::now();
  // Each key arrives once, short of its limit of 3, so no window is emptied by reaching the limit.
  // Keys are plain text to the map, so 192.0.2.4999 serves although it is no address.
  for (int i = 0; i < 5000; ++i) m.IsOverLimit({"192.0.2." + std::to_string(i), "1"}, {3, 10s}, now);
  // Another key much later: every earlier window is past its period.
  for (int i = 0; i < 2048; ++i) m.IsOverLimit({"198.51.100.1", "1"}, {3, 10s}, now + 1h + std::chrono::seconds(i));
  // The sweep runs from within IsOverLimit, as no call to Sweep is made here. The bound is no
  // exact count because the point is that the 5000 idle keys are gone, not what the busy key holds
  // at this moment.
  EXPECT_LE(m.Size(), 2u);
  // A lowered or empty limit keeps nothing that could grow.
  EXPECT_FALSE(m.IsOverLimit({"203.0.113.1", "1"}, {0, 10s}, now));
}

TEST(ModSecWindows, AFloodsWindowsGoWhenGivenBackAndCountingGoesOn) {
  protectedMap m;
  auto now = protectedMap::Clock::now();
  // Fewer arrivals than a sweep waits for: counting alone keeps them all.
  for (int i = 0; i < 1000; ++i) m.IsOverLimit({"192.0.2." + std::to_string(i), "1"}, {3, 10s}, now);
  // The exact count proves that no sweep has run yet, so the drop checked further down is the work
  // of the explicit Sweep call.
  EXPECT_EQ(m.Size(), 1000u);
  // One key still within its period, one count short of the limit.
  EXPECT_FALSE(m.IsOverLimit({"198.51.100.1", "1"}, {3, 60s}, now + 20s));
  EXPECT_FALSE(m.IsOverLimit({"198.51.100.1", "1"}, {3, 60s}, now + 21s));
  // At second 30 the windows with a period of 10 seconds, last touched at second 0, are past it.
  // The window touched at 20 and 21 has a period of 60 and must stay, which leaves one. Each
  // window is thus measured by its own period.
  m.Sweep(now + 30s);
  EXPECT_EQ(m.Size(), 1u);
  EXPECT_TRUE(m.IsOverLimit({"198.51.100.1", "1"}, {3, 60s}, now + 31s)) << "the kept window still counts";
  // The swept key needs three new arrivals, at 32, 33 and 34, before it is over the limit of 3.
  EXPECT_FALSE(m.IsOverLimit({"192.0.2.1", "1"}, {3, 10s}, now + 32s));
  EXPECT_FALSE(m.IsOverLimit({"192.0.2.1", "1"}, {3, 10s}, now + 33s));
  EXPECT_TRUE(m.IsOverLimit({"192.0.2.1", "1"}, {3, 10s}, now + 34s)) << "a dropped key counts afresh";
}

TEST(OssecDecision, LevelsPortScansAndCSFCooperation) {
  qtel::testing::TempDir dir;
  // This is a copy, so pointing it at a csf.conf in the temporary directory leaves the shared
  // defaults as they were.
  auto cfg = Defaults()->AlertConfig->Ossec;
  cfg.CsfConfig = dir / "csf.conf";
  common::config::StrategyConfig sc;
  sc.CSFCoopStrategyPath = dir / ".csf_coop";
  sc.PrimaryIDSStrategyPath = dir / ".primary_ids";
  auto strategy = common::strategy::New(sc);
  WriteFile(dir / "merged.config", "FIREWALL:\n  block_port_scan: true\n");
  OssecProcessor p(cfg, common::config_reader::NewConfigReader(dir / "merged.config"), strategy);
  auto decide = [&](const char* rule, int64_t level) { return p.Process(A("192.0.2.1"), Inc("ossec", "192.0.2.1", rule, level)); };
  // Neither a strategy file nor csf.conf exists yet, so the level alone decides: 5 is too low and
  // 6 is enough. Rule 13121 is blocked even at level 1, because the merged configuration turns on
  // block_port_scan.
  EXPECT_FALSE(decide("5710", 5));
  EXPECT_TRUE(decide("5710", 6));
  EXPECT_TRUE(decide("13121", 1));

  ASSERT_TRUE(strategy->Save("CSF_COOP"));
  // With the cooperation strategy saved and BLOCK_REPORT naming our own script, the processor
  // leaves the decision to CSF, even at level 12 and for the port scan rule. The leading space,
  // the quotes and the trailing comment are there on purpose: the reader of csf.conf has to cope
  // with them.
  WriteFile(dir / "csf.conf", "TESTING = \"0\"\n BLOCK_REPORT = \"" + cfg.BlockReportScript + "\" # ours\n");
  EXPECT_FALSE(decide("5710", 12));
  EXPECT_FALSE(decide("13121", 12));
  // The same processor object must notice the new contents, so csf.conf may not be read just once
  // at construction. With another script as the reporter, CSF does not tell us of its blocks and
  // the level decides again.
  WriteFile(dir / "csf.conf", "BLOCK_REPORT = \"/usr/local/bin/other.py\"\n");
  EXPECT_TRUE(decide("5710", 12));
}

TEST(SearchBotTests, RoutableAddressesAndDomainNames) {
  for (auto [ip, want] : {std::pair{"10.1.2.3", false}, {"100.64.0.1", false}, {"100.127.255.1", false},
                          {"172.16.0.1", false}, {"192.168.1.1", false}, {"127.0.0.1", false}, {"169.254.0.1", false},
                          {"224.0.0.1", false}, {"255.255.255.255", false}, {"0.0.0.0", false}, {"::1", false},
                          {"fe80::1", false}, {"fd00::1", false}, {"::ffff:10.0.0.1", false}, {"::", false},
                          {"66.249.66.1", true}, {"100.128.0.1", true}, {"::ffff:66.249.66.1", true},
                          {"2001:4860::1", true}}) {
    EXPECT_EQ(IsPubliclyRoutable(A(ip)), want) << ip;
  }
  // A match needs the whole name or a suffix that begins at a dot. A plain suffix comparison would
  // accept crawl-1.notgooglebot.com, and a search anywhere in the name would accept
  // crawl.googlebot.com.evil.test. A dot in front of the configured domain makes no difference.
  for (auto [name, domain, want] :
       {std::tuple{"crawl-1.googlebot.com", "googlebot.com", true}, {"googlebot.com", "googlebot.com", true},
        {"crawl-1.notgooglebot.com", "googlebot.com", false}, {"crawl.googlebot.com.evil.test", "googlebot.com", false},
        {"crawl-1.googlebot.com", ".googlebot.com", true}}) {
    EXPECT_EQ(NameMatchesDomain(name, domain), want) << name << " " << domain;
  }
}

// The plugin on the real bus, with the real allow-list checker, block
// parameters and CSF wrapper (the `csf` program is a stub that records its
// arguments).
class AlertTest : public testing::PolicyFixture {
 protected:
  void SetUp() override {
    // Comes before everything else because the steps below write to /usr/sbin, which must not
    // happen on a real host.
    QTEL_REQUIRE_SANDBOX();
    testing::PolicyFixture::SetUp();
    // The custom rule has a limit of 1, so a single 949110 incident is enough for an alert and the
    // tests need not build up a count.
    WriteFile(files_ / "merged.config",
              "MOD_SEC_BLOCK_BY_SEVERITY:\n  enable: true\n  severity_limit: 2\n  max_incidents: 3\n  check_period: 120\n"
              "MOD_SEC_BLOCK_BY_CUSTOM_RULE:\n  \"949110\":\n    check_period: 60\n    max_incidents: 1\n");
    // Each call appends its arguments as one line, which lets a test compare the calls and their
    // order as a whole. The file needs the execute permission set below before it can be run.
    WriteFile("/usr/sbin/csf", "#!/bin/sh\necho \"$@\" >> " + (files_ / "csf.calls") + "\n");
    std::filesystem::permissions("/usr/sbin/csf", std::filesystem::perms::owner_all);
    common::config::StrategyConfig sc;
    sc.CSFCoopStrategyPath = files_ / ".csf_coop";
    sc.PrimaryIDSStrategyPath = files_ / ".primary_ids";
    auto cfg = Defaults()->AlertConfig;
    auto blocks = std::make_shared<subsys::alertblocks::Blocks>(cfg, d_.RO());
    alert_ = New(d_, common::config_reader::NewConfigReader(files_ / "merged.config"), common::strategy::New(sc),
                 subsys::csf::New(), blocks, checker_, cfg);
    // Subscribes to the two kinds of envelope the plugin can send. The tests also use it to put
    // incidents on the same bus.
    rec_ = std::make_shared<testing::Recorder>(std::vector<MessageType>{MessageType::SensorAlert,
                                                                          MessageType::BlockUnblockList});
    run_ = std::make_unique<testing::Running>(std::vector<std::shared_ptr<Plugin>>{alert_, rec_});
    ASSERT_TRUE(run_->Started());
  }
  void TearDown() override {
    // The plugin must have stopped before the stub and the fixture's database go away, as it uses
    // both while it handles incidents.
    run_.reset();
    std::filesystem::remove("/usr/sbin/csf");
    testing::PolicyFixture::TearDown();
  }

  std::shared_ptr<Alert> alert_;
  std::shared_ptr<testing::Recorder> rec_;
  std::unique_ptr<testing::Running> run_;
};

TEST_F(AlertTest, DecisionsPerIncidentKind) {
  // Fourteen incidents travel in one envelope and five of them lead to alerts. They are judged in
  // order, so the first three 942100 incidents reach the limit of 3 together.
  rec_->Send(MessageType::SensorIncident,
             std::vector<Incident>{
                 Inc("modsec", "192.0.2.5", "942100", 2), Inc("modsec", "192.0.2.5", "942100", 2),
                 Inc("modsec", "192.0.2.5", "942100", 2),   // the third: alert
                 Inc("modsec", "192.0.2.5", "942100", 3),   // under the severity limit
                 Inc("modsec", "192.0.2.6", "949110", 6),   // custom rule, limit 1: alert
                 Inc("sv_dos", "192.0.2.7", "", 0),         // always
                 Inc("lfd", "192.0.2.8", "", 0),            // unblocked in CSF, then alert
                 Inc("lfd", "198.51.100.7", "", 0),         // unblocked in CSF, then allowed
                 Inc("modsec", "198.51.100.7", "949110", 6),  // allowed
                 Inc("CPHULK", "192.0.2.9", "", 15),        // no processor
                 Inc("enhanced_dos", "192.0.2.9", "", -1),  // no processor
                 Inc("modsec", "1.2.3.0/24", "949110", 6),  // not an address
                 // IPv4 clients of a dual-stack socket are the IPv4 address.
                 Inc("modsec", "::ffff:198.51.100.7", "949110", 6),  // allowed
                 Inc("sv_dos", "::ffff:192.0.2.10", "", 0),
             },
             "tx-1");
  // One envelope is enough to wait for, since it carries all five alerts. Stopping the run
  // afterwards makes the exact counts below final.
  ASSERT_TRUE(rec_->WaitFor(MessageType::SensorAlert, 1));
  run_->Stop();
  // The alerts of one envelope travel together, in the order of their
  // incidents.
  auto envs = rec_->Of(MessageType::SensorAlert);
  ASSERT_EQ(envs.size(), 1u);
  EXPECT_EQ(envs[0].TxID, "tx-1");
  const auto* alerts = envs[0].Content.As<std::vector<messages::MessageSensorAlert>>();
  ASSERT_NE(alerts, nullptr);
  ASSERT_EQ(alerts->size(), 5u);
  const std::pair<const char*, const char*> want[] = {{"192.0.2.5", "modsec"},
                                                      {"192.0.2.6", "modsec"},
                                                      {"192.0.2.7", "sv_dos"},
                                                      {"192.0.2.8", "lfd"},
                                                      {"192.0.2.10", "sv_dos"}};
  for (size_t i = 0; i < alerts->size(); ++i) {
    const auto& a = (*alerts)[i];
    EXPECT_EQ(a.AttackersIP, want[i].first);
    EXPECT_EQ(a.PluginID, want[i].second);
    EXPECT_EQ(a.Properties.Deep, 0);  // no GRAY row yet
    EXPECT_EQ(a.Properties.TTL, 300);
  }
  EXPECT_EQ(qtel::testing::ReadFile(files_ / "csf.calls"),
            "--denyrm 192.0.2.8\n--temprm 192.0.2.8\n--denyrm 198.51.100.7\n--temprm 198.51.100.7\n");
  EXPECT_TRUE(rec_->Of(MessageType::BlockUnblockList).empty());
}

// Once the bus refuses (shutdown), an envelope still being handled has the
// WAF daemon asked nothing more: none of its alerts could be handed on.
TEST_F(AlertTest, NoLookUpOnceTheBusRefuses) {
  // Stands in for the WAF daemon and counts the questions. The counter is mutable because the
  // interface method is const. Answering false means the address is not allowed, so judging goes
  // on to an alert.
  struct CountingDaemon : subsys::morl::MorlAPI {
    mutable std::atomic<int> asked{0};
    base::Result<bool> IpInWhitelist(const common::ip::Addr&) const override {
      ++asked;
      return false;
    }
  };
  // Cleared here so that the count of warnings at the end covers this test alone.
  auto& cap = logger::testing::Capture::Install();
  cap.Clear();
  auto daemon = std::make_shared<CountingDaemon>();
  auto cfg = Defaults()->AlertConfig;
  auto alert = New(d_, common::config_reader::NewConfigReader(files_ / "merged.config"), nullptr, subsys::csf::New(),
                   std::make_shared<subsys::alertblocks::Blocks>(cfg, d_.RO()),
                   std::make_shared<common::whitelist::WhitelistChecker>(daemon, csf_), cfg);
  // A bus of the test's own can be stopped while the plugin is still alive, which the fixture's
  // run does not offer.
  auto bus = std::make_shared<common::bus::MessageBus<EnvelopeRef>>(100);
  ASSERT_TRUE(bus->Start());
  ASSERT_TRUE(alert->Start(bus));
  // Two different addresses, so each envelope would cost two questions to the daemon.
  auto envelope = [](const char* a, const char* b) {
    messages::Envelope env;
    env.Type = MessageType::SensorIncident;
    env.Content = std::vector<Incident>{Inc("sv_dos", a, "", 0), Inc("sv_dos", b, "", 0)};
    return env;
  };
  // Consume is called on the test's own thread, so the counter can be compared as soon as it
  // returns. The first envelope brings it to 2, and the one after bus->Stop() must leave it there
  // and log one warning that names both incidents.
  alert->Consume(envelope("192.0.2.21", "192.0.2.22"));
  EXPECT_EQ(daemon->asked, 2);
  bus->Stop();
  alert->Consume(envelope("192.0.2.23", "192.0.2.24"));
  EXPECT_EQ(daemon->asked, 2);
  EXPECT_EQ(cap.Count(logger::Level::Warn, "2 incident(s) were not judged for alerts: the bus no longer takes them at "
                                           "shutdown"),
            1u)
      << cap.Dump();
  (void)bus->Close();
}

// A name server of our own inside the sandbox's network namespace, answering
// for a crawler domain: a crawler whose reverse and forward records agree,
// and a forged reverse record whose name points elsewhere.
class SearchBotTest : public AlertTest {
 protected:
  void SetUp() override {
    QTEL_REQUIRE_SANDBOX();
    // A skip or a failed step ends SetUp early, but the framework still calls TearDown. That is
    // why pid_ starts at -1 and mounted_ lists only what has really been mounted.
    if (::access("/usr/sbin/dnsmasq", X_OK) != 0) GTEST_SKIP() << "dnsmasq is not installed";
    AlertTest::SetUp();
    WriteFile(dns_ / "hosts", "127.0.0.1 localhost\n");
    WriteFile(dns_ / "resolv.conf", "nameserver 127.0.0.1\noptions timeout:2 attempts:2\n");
    // Bind mounts cover the system files instead of overwriting them, so unmounting brings the
    // originals back. The source files have to be written first.
    for (auto [src, dst] : {std::pair{dns_ / "hosts", "/etc/hosts"}, {dns_ / "resolv.conf", "/etc/resolv.conf"}}) {
      ASSERT_EQ(::mount(src.c_str(), dst, nullptr, MS_BIND, nullptr), 0) << dst;
      mounted_.push_back(dst);
    }
    // Built before the fork, since allocating memory in the child of a process with several
    // threads could wait forever on a lock that another thread held.
    const std::string log_queries = "--log-facility=" + queries_;
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      ::execl("/usr/sbin/dnsmasq", "dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv",
              "--no-hosts", "--user=root", "--pid-file=", "--listen-address=127.0.0.1", "--bind-interfaces",
              "--port=53", "--log-queries", log_queries.c_str(),
              "--host-record=crawl-1.googlebot.test,203.0.113.10",
              "--host-record=crawl-9.googlebot.test,192.0.2.200",
              "--ptr-record=66.113.0.203.in-addr.arpa,crawl-9.googlebot.test", nullptr);
      ::_exit(127);
    }
    // The fork returns before the server listens, so the test asks until it gets an answer. This
    // is a forward look-up and does not add to the reverse queries counted later.
    common::resolver::Resolver r(1s);
    ASSERT_TRUE(qtel::testing::WaitUntil([&] { return r.LookupIP("crawl-1.googlebot.test").has_value(); }, 20s));
    ASSERT_TRUE(RW().Exec("INSERT INTO whitelisted_crawler_domains (domain) VALUES ('googlebot.test')"));
  }
  void TearDown() override {
    // The guard matters: kill with -1 would signal every process it may reach, and with 0 the
    // whole process group.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    for (auto* m : mounted_) ::umount(m);
    AlertTest::TearDown();
  }

  // How often the name server was asked for `name`'s reverse record.
  int ReverseQueries(std::string_view name) {
    // The log is read anew on each call, so this can be polled. The space after the name keeps a
    // longer name that starts the same way from being counted.
    const std::string text = qtel::testing::ReadFile(queries_);
    const std::string line = "query[PTR] " + std::string(name) + " ";
    int n = 0;
    for (size_t p = text.find(line); p != std::string::npos; p = text.find(line, p + 1)) ++n;
    return n;
  }

  qtel::testing::TempDir dns_;
  // Has to stay below dns_, because members are initialised in the order of their declaration and
  // this path is built from it.
  const std::string queries_ = dns_ / "queries.log";
  std::vector<const char*> mounted_;
  pid_t pid_ = -1;
};

TEST_F(SearchBotTest, VerifiedCrawlersAreAllowedForgedOnesAreNot) {
  // Both addresses break the custom rule with its limit of 1, so both would raise an alert if the
  // crawler check did not tell them apart.
  rec_->Send(MessageType::SensorIncident,
             std::vector<Incident>{Inc("modsec", "203.0.113.10", "949110", 2),
                                   Inc("modsec", "203.0.113.66", "949110", 2)},
             "tx-bots");
  ASSERT_TRUE(rec_->WaitFor(MessageType::BlockUnblockList, 1, 60s));
  ASSERT_TRUE(rec_->WaitFor(MessageType::SensorAlert, 1, 60s));
  run_->Stop();

  auto lists = rec_->Of(MessageType::BlockUnblockList);
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0].TxID, "tx-bots");
  const auto* msg = lists[0].Content.As<messages::BlockUnblockListMessage>();
  ASSERT_NE(msg, nullptr);
  ASSERT_EQ(msg->BlockList.size(), 1u);
  EXPECT_TRUE(msg->UnblockList.empty());
  const auto& block = msg->BlockList[0];
  EXPECT_EQ(block.ListType, "WHITE");
  EXPECT_EQ(block.AttakerIP.ToString(), "203.0.113.10");
  EXPECT_FALSE(block.FullAccess);
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  // 86400 seconds are 24 hours. The tolerance of 120 covers the time between the plugin's reading
  // of the clock and this one.
  EXPECT_NEAR(block.Expiration, now + 86400, 120);

  int64_t expiration = 0;
  std::string comment;
  // The row in the database and the message on the bus must agree on the expiration, so it is
  // compared with the message and not with a second reading of the clock.
  ASSERT_TRUE(RO().QueryRow("SELECT expiration, comment FROM iplist WHERE ip = '203.0.113.10' AND listname = 'WHITE'")
                  .Scan(expiration, comment));
  EXPECT_EQ(expiration, block.Expiration);
  EXPECT_EQ(comment, "Whitelisted for 24 hours as a search bot");
  EXPECT_EQ(Count("SELECT count(*) FROM iplist WHERE ip = '203.0.113.66'"), 0);

  // The forged one is judged like any other incident.
  auto alerts = rec_->Of(MessageType::SensorAlert);
  ASSERT_EQ(alerts.size(), 1u);
  // A lone alert travels as the bare message, while several from one envelope travel as a vector,
  // as DecisionsPerIncidentKind reads them.
  EXPECT_EQ(alerts[0].Content.As<messages::MessageSensorAlert>()->AttackersIP, "203.0.113.66");
}

// An address that is no crawler is looked up once per envelope however many
// of its incidents it holds; each incident is still judged.
TEST_F(SearchBotTest, AnAddressIsLookedUpOncePerEnvelope) {
  const char* forged = "66.113.0.203.in-addr.arpa";
  rec_->Send(MessageType::SensorIncident,
             std::vector<Incident>{Inc("modsec", "203.0.113.66", "949110", 2), Inc("modsec", "203.0.113.66", "949110", 2),
                                   Inc("modsec", "203.0.113.66", "949110", 2)},
             "tx-1");
  ASSERT_TRUE(rec_->WaitFor(MessageType::SensorAlert, 1, 60s));
  // The name server writes its log on its own, so the line may appear later than the alert.
  ASSERT_TRUE(qtel::testing::WaitUntil([&] { return ReverseQueries(forged) >= 1; }, 30s));
  // The next envelope asks again.
  rec_->Send(MessageType::SensorIncident, std::vector<Incident>{Inc("modsec", "203.0.113.66", "949110", 2)}, "tx-2");
  ASSERT_TRUE(qtel::testing::WaitUntil([&] { return ReverseQueries(forged) >= 2; }, 30s));
  run_->Stop();
  // One query for each envelope gives 2. A query for each incident would give 3 + 1 = 4, and an
  // answer kept across envelopes would give 1.
  EXPECT_EQ(ReverseQueries(forged), 2);
}

}  // namespace
}  // namespace tarrowind::plugins::alert
