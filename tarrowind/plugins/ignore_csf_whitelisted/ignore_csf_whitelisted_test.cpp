#include "tarrowind/plugins/ignore_csf_whitelisted/ignore_csf_whitelisted.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <optional>

#include "base/testing/sandbox.h"
#include "base/testing/testutil.h"
#include "tarrowind/common/db/db_fixture.h"
#include "tarrowind/common/db/iplist.h"
#include "tarrowind/common/rpc/rpc.h"
#include "tarrowind/logger/testcapture.h"
#include "tarrowind/plugins/manager.h"
#include "tarrowind/plugins/strategychecker/strategychecker.h"
#include "tarrowind/subsys/csf/stub_csf.h"

namespace tarrowind::plugins::ignore_csf_whitelisted {
namespace {

using namespace std::chrono_literals;
using logger::Level;
using messages::BlockUnblockListMessage;
using messages::MessageType;
using qtel::testing::ReadFile;
using qtel::testing::TempDir;
using qtel::testing::WaitUntil;
using qtel::testing::WriteFile;
namespace fs = std::filesystem;

std::string TestData(const std::string& name) {
  return qtel::testing::SourceDir() + "/tarrowind/plugins/ignore_csf_whitelisted/testdata/" + name;
}

// Stands where the rules manager stands on the bus: keeps every
// block/unblock message and answers its finaliser as the test says.
class RulesManagerStandIn : public Plugin {
 public:
  // None: the finaliser is never called.
  using Answer = std::function<std::optional<base::Status>()>;

  std::string Name() const override { return "RulesManager"; }
  base::Status Start(std::shared_ptr<Writer>) override { return {}; }
  void Stop() override {}
  void Wait() override {}
  std::vector<MessageSubscriber> Subscribers() override {
    return {{MessageType::BlockUnblockList, [this](messages::Envelope env) {
               std::optional<base::Status> answer;
               {
                 std::lock_guard lk(mu_);
                 // With no answer set, the batch succeeds. The function runs under the mutex, so
                 // SetAnswer cannot replace it halfway through a call.
                 answer = answer_ ? answer_() : std::optional<base::Status>(base::Status{});
               }
               // Called without the mutex and before the message is recorded: once Nth() returns a
               // message, its answer has already been given, but the plugin may still be deleting
               // rows.
               if (answer && env.Finalizer) env.Finalizer(*answer);
               std::lock_guard lk(mu_);
               // Recorded even when no answer was given, so tests can count requests that went
               // unanswered.
               received_.push_back(env);
               cv_.notify_all();
             }}};
  }

  void SetAnswer(Answer a) {
    // An empty function brings back the default success, which is how the failure cases mend
    // themselves.
    std::lock_guard lk(mu_);
    answer_ = std::move(a);
  }
  // The n-th message (from 1), once it came within `wait`.
  std::optional<messages::Envelope> Nth(size_t n, base::Duration wait = 10s) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, wait, [&] { return received_.size() >= n; })) return std::nullopt;
    return received_[n - 1];
  }
  size_t Count() {
    std::lock_guard lk(mu_);
    return received_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  Answer answer_;
  std::vector<messages::Envelope> received_;
};

// The unblock entries of a message as "address list", sorted.
std::vector<std::string> Unblocks(const messages::Envelope& env) {
  std::vector<std::string> out;
  auto* msg = env.Content.As<BlockUnblockListMessage>();
  // A marker that matches no expected list, so a wrong message type fails the comparison instead
  // of dereferencing null.
  if (!msg) return {"<not a BlockUnblockListMessage>"};
  EXPECT_TRUE(msg->BlockList.empty());
  for (const auto& u : msg->UnblockList) out.push_back(u.AttakerIP.PackedNetworkString() + " " + u.ListType);
  std::sort(out.begin(), out.end());
  return out;
}

common::config::ManagerConfig Settings() {
  common::config::ManagerConfig c;
  // Far longer than the unblock waits the tests use, 300 ms and 5 s.
  c.MessageLifetimeTimeout = 1min;
  c.MessageGraceTimeout = 5s;
  c.MaxConcurrentMessages = 40;
  c.PluginShutdownTimeout = 20s;
  return c;
}

// Real SQLite with the project's schema, the agent's rows, CSF files in a
// private directory with a cache of their own, the strategy holder, and the
// plugin with the rules manager's stand-in on a real plugin manager.
class CSFCoop : public common::db::DatabaseFixture {
 protected:
  void SetUp() override {
    DatabaseFixture::SetUp();
    // The capture is reached through a reference and may hold lines from an earlier test; the
    // exact counts below need an empty start.
    log_.Clear();
    WriteFile(allow_, ReadFile(TestData("csf.allow")));
    // Starts empty so that a line written later counts as a new address.
    WriteFile(ignore_, "");
    cache_ = common::cache::csf::New({allow_, ignore_});
    common::config::StrategyConfig sc;
    sc.CSFCoopStrategyPath = dir_ / ".csf_coop";
    sc.PrimaryIDSStrategyPath = dir_ / ".primary_ids";
    holder_ = common::strategy::New(sc);
  }
  void TearDown() override {
    // Stays null when a test ends before starting its plugins.
    if (manager_) manager_->Stop();
  }

  void StartPlugins(base::Duration period = 200ms, base::Duration unblock_wait = 5s) {
    // The short default period lets several passes happen within one wait; a test that wants a
    // single pass gives a long one.
    plugin_ = New(holder_, d_.RW(), cache_, period, unblock_wait);
    manager_ = NewManager({rules_, plugin_}, Settings());
    ASSERT_TRUE(manager_->Start());
  }
  void AddRows(const std::vector<std::pair<std::string, std::string>>& rows) {
    std::vector<common::db::IpListModelPtr> models;
    for (const auto& [ip, list] : rows) {
      auto m = common::db::models::NewIpListModelFromStr(ip, list);
      ASSERT_TRUE(m) << m.error().Message();
      models.push_back(*m);
    }
    ASSERT_TRUE(common::db::UpsertManyInIpList(RW(), models));
  }
  std::vector<std::string> Rows() {
    std::vector<std::string> out;
    // Sorted by address as text and then by list, so results compare directly with a literal list.
    auto rows = RO().Query("SELECT ip, listname FROM iplist ORDER BY ip, listname");
    EXPECT_TRUE(rows);
    while (rows && rows->Next()) {
      std::string ip, list;
      EXPECT_TRUE(rows->Scan(ip, list));
      out.push_back(ip + " " + list);
    }
    return out;
  }
  void Announce(std::string_view strategy) {
    // Saved before it is sent, because the plugin reads the holder and ignores the envelope's
    // content; the other order could make it act on the old strategy.
    ASSERT_TRUE(holder_->Save(strategy));
    auto env = std::make_shared<messages::Envelope>();
    env->Type = MessageType::StrategyChange;
    env->Content = std::string(strategy);
    ASSERT_TRUE(manager_->BusWriter()->Send(env));
  }
  size_t Logged(Level level, std::string_view text) { return log_.Count(level, text); }

  logger::testing::Capture& log_ = logger::testing::Capture::Install();
  // Declared ahead of the two paths, whose initialisers use it.
  TempDir csf_dir_;
  std::string allow_ = csf_dir_ / "csf.allow";
  std::string ignore_ = csf_dir_ / "csf.ignore";
  std::shared_ptr<common::cache::csf::APIWithLifecycle> cache_;
  std::shared_ptr<common::strategy::Strategy> holder_;
  std::shared_ptr<RulesManagerStandIn> rules_ = std::make_shared<RulesManagerStandIn>();
  std::shared_ptr<IgnoreCSFWhitelisted> plugin_;
  // Declared last and so destroyed first, while the plugins and the cache still exist.
  std::unique_ptr<Manager> manager_;
};

TEST_F(CSFCoop, AllowedAddressesLeaveTheBlockingListsInSetsAndRows) {
  AddRows({{"192.0.2.7", "GRAY"},
           {"192.0.2.7", "WHITE"},  // not a blocking list
           {"198.51.100.0/24", "GRAY_SPLASHSCREEN"},
           {"198.51.100.0/24", "BLACK"},
           {"203.0.113.40", "GRAY"},  // allowed by an advanced filter line
           {"203.0.113.41", "BLACK"},  // an outgoing rule allows no source
           {"2001:db8:10::", "GRAY"},
           {"203.0.113.50", "GRAY"}});
  StartPlugins();
  // The plugin has been started but no strategy announced, so no pass may have run.
  EXPECT_EQ(Logged(Level::Debug, "Check csf cache"), 0u) << "inactive while the strategy is UNKNOWN";

  Announce("CSF_COOP");
  auto env = rules_->Nth(1);
  ASSERT_TRUE(env) << log_.Dump();
  // Five entries from eight rows: the WHITE row, the address named in an outgoing rule and the one
  // CSF does not mention are left out. The /24 appears twice, once for each of its lists.
  EXPECT_EQ(Unblocks(*env), (std::vector<std::string>{"192.0.2.7/32 GRAY", "198.51.100.0/24 BLACK",
                                                      "198.51.100.0/24 GRAY_SPLASHSCREEN", "2001:db8:10::/64 GRAY",
                                                      "203.0.113.40/32 GRAY"}));
  EXPECT_EQ(env->TxID, "");
  // The message alone does not prove the deletions, which follow the answer; the fifth log line
  // does.
  ASSERT_TRUE(WaitUntil([&] { return Logged(Level::Info, "Following IP was unblocked") == 5; })) << log_.Dump();
  EXPECT_EQ(Rows(), (std::vector<std::string>{"192.0.2.7 WHITE", "203.0.113.41 BLACK", "203.0.113.50 GRAY"}));
  EXPECT_EQ(Logged(Level::Info, "Plugin IgnoreCSFWhitelisted activated"), 1u);
  // Later passes find the files unchanged and must not log this again.
  EXPECT_EQ(Logged(Level::Info, "CSF cache updated. Update lists"), 1u);
  EXPECT_EQ(Logged(Level::Info, "Following IP was unblocked 198.51.100.0/24"), 2u) << log_.Dump();
  EXPECT_EQ(Logged(Level::Info, "Following IP was unblocked 192.0.2.7"), 1u);

  // An address allowed later is handled within a period; unchanged files
  // send nothing.
  WriteFile(ignore_, "203.0.113.50\n");
  env = rules_->Nth(2);
  ASSERT_TRUE(env) << log_.Dump();
  // The earlier networks are absent because the cache reports additions, not its whole content.
  EXPECT_EQ(Unblocks(*env), std::vector<std::string>{"203.0.113.50/32 GRAY"});
  ASSERT_TRUE(WaitUntil([&] { return Logged(Level::Info, "Following IP was unblocked 203.0.113.50") == 1; }));
  EXPECT_EQ(Rows(), (std::vector<std::string>{"192.0.2.7 WHITE", "203.0.113.41 BLACK"}));
  const size_t checks = Logged(Level::Debug, "Check csf cache");
  // Three further passes give an unwanted message time to appear before the count is checked.
  ASSERT_TRUE(WaitUntil([&] { return Logged(Level::Debug, "Check csf cache") >= checks + 3; }));
  EXPECT_EQ(rules_->Count(), 2u);
}

struct FailureCase {
  const char* name;
  // Sets the fault up; the returned function mends it.
  std::function<std::function<void()>(RulesManagerStandIn&, common::db::DB&)> fault;
  const char* error;  // part of the logged error
};

// Whatever fails, the rows stay until their addresses are off the sets, and
// the next pass tries again although the CSF files did not change.
TEST_F(CSFCoop, FailedPassLeavesTheRowsForTheNextPass) {
  const FailureCase cases[] = {
      {"the rules manager reports a failed batch",
       [](RulesManagerStandIn& rules, common::db::DB&) {
         // Fails the sets step, so the deletion must not be tried.
         rules.SetAnswer([] { return base::Status(base::Fail("ipset restore failed")); });
         return [&rules] { rules.SetAnswer(nullptr); };
       },
       "Error occured on ip unbocking, ipset restore failed"},
      {"the rules manager does not answer",
       [](RulesManagerStandIn& rules, common::db::DB&) {
         // Leaves the finaliser uncalled, so the plugin's own 300 ms wait has to end the attempt.
         rules.SetAnswer([] { return std::nullopt; });
         return [&rules] { rules.SetAnswer(nullptr); };
       },
       "Error occured on ip unbocking, the unblock was not applied within 300ms"},
      {"the rows cannot be deleted",
       [](RulesManagerStandIn&, common::db::DB& db) {
         // Here the sets step succeeds and the deletion fails, so the retry sends the same entries
         // a second time.
         EXPECT_TRUE(db.Exec("CREATE TRIGGER keep_rows BEFORE DELETE ON iplist "
                             "BEGIN SELECT RAISE(ABORT, 'disk says no'); END"));
         return [&db] { EXPECT_TRUE(db.Exec("DROP TRIGGER keep_rows")); };
       },
       "disk says no"},
  };
  const std::vector<std::string> rows = {"192.0.2.7 GRAY", "192.0.2.99 BLACK"};
  const std::vector<std::string> entries = {"192.0.2.7/32 GRAY", "192.0.2.99/32 BLACK"};
  WriteFile(csf_dir_ / "csf.allow.extra", "192.0.2.99\n");
  // The second address is reached through an Include line, so each round also covers included
  // files.
  WriteFile(allow_, ReadFile(TestData("csf.allow")) + "Include " + (csf_dir_ / "csf.allow.extra") + "\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stopping the previous round's plugin also empties the shared cache, so the unchanged CSF
    // files count as new again.
    if (manager_) manager_->Stop();
    manager_.reset();
    log_.Clear();
    rules_ = std::make_shared<RulesManagerStandIn>();
    ASSERT_TRUE(RW().Exec("DELETE FROM iplist"));
    AddRows({{"192.0.2.7", "GRAY"}, {"192.0.2.99", "BLACK"}});
    // Set up before the plugins start: from the second round on the holder already says CSF_COOP,
    // so the first pass can begin during start-up.
    auto mend = c.fault(*rules_, RW());
    StartPlugins(200ms, 300ms);
    // This activates the plugin in the first round; in later ones it is a repeat that leaves the
    // running task alone.
    Announce("CSF_COOP");

    auto first = rules_->Nth(1);
    ASSERT_TRUE(first) << log_.Dump();
    EXPECT_EQ(Unblocks(*first), entries);
    ASSERT_TRUE(WaitUntil([&] { return Logged(Level::Error, c.error) > 0; })) << log_.Dump();
    // The empty text counts every error line, so equality means that no other kind of error was
    // logged.
    EXPECT_EQ(Logged(Level::Error, "Error occured on ip unbocking, "), Logged(Level::Error, ""));
    EXPECT_EQ(Rows(), rows);
    EXPECT_EQ(Logged(Level::Info, "Following IP was unblocked"), 0u);
    // The CSF files have not changed since the first message, so this one can come only from the
    // carried networks.
    auto retried = rules_->Nth(2);
    ASSERT_TRUE(retried) << "retried at the next pass";
    EXPECT_EQ(Unblocks(*retried), entries);

    mend();
    // Once for each address: the failed attempts must not have logged an unblock.
    ASSERT_TRUE(WaitUntil([&] {
      return Logged(Level::Info, "Following IP was unblocked 192.0.2.99") == 1 &&
             Logged(Level::Info, "Following IP was unblocked 192.0.2.7") == 1;
    })) << log_.Dump();
    EXPECT_TRUE(Rows().empty());

    // Nothing left to do: no further message.
    const size_t checks = Logged(Level::Debug, "Check csf cache");
    // A new check line shows that the pass before it has ended, since a single thread runs them;
    // from here on the count should stand still.
    ASSERT_TRUE(WaitUntil([&] { return Logged(Level::Debug, "Check csf cache") >= checks + 1; }));
    const size_t settled = rules_->Count();
    ASSERT_TRUE(WaitUntil([&] { return Logged(Level::Debug, "Check csf cache") >= checks + 3; }));
    EXPECT_EQ(rules_->Count(), settled);
  }
}

TEST_F(CSFCoop, DeactivationStopsTheTaskAndEmptiesTheCache) {
  // With an hour between passes, each activation makes one pass, so the number of checks equals
  // the number of tasks started.
  StartPlugins(1h);
  Announce("CSF_COOP");
  // The repeat must leave the running task alone, though it logs a second activation.
  Announce("CSF_COOP");
  ASSERT_TRUE(WaitUntil([&] { return Logged(Level::Info, "Plugin IgnoreCSFWhitelisted activated") == 2; }));
  ASSERT_TRUE(WaitUntil([&] { return cache_->Contains("192.0.2.7"); }));
  EXPECT_EQ(Logged(Level::Debug, "Check csf cache"), 1u) << "one task only";

  Announce("PRIMARY_IDS");
  // Arrives in time only if the stop interrupts the hour-long wait between passes.
  ASSERT_TRUE(WaitUntil([&] { return Logged(Level::Info, "Plugin IgnoreCSFWhitelisted deactivated") == 1; }));
  // Can be read at once, because the deactivation line is logged after the task has been waited
  // for.
  EXPECT_EQ(Logged(Level::Debug, "Left from syncLists loop"), 1u);
  EXPECT_FALSE(cache_->Contains("192.0.2.7"));
  // CSF's addresses were loaded, but the table had no rows, so no message was due.
  EXPECT_EQ(rules_->Count(), 0u);

  // Back to cooperation: the files are read in full, so a row written
  // meanwhile goes at once.
  AddRows({{"192.0.2.7", "GRAY"}});
  Announce("CSF_COOP");
  auto env = rules_->Nth(1);
  ASSERT_TRUE(env);
  EXPECT_EQ(Unblocks(*env), std::vector<std::string>{"192.0.2.7/32 GRAY"});
  ASSERT_TRUE(WaitUntil([&] { return Rows().empty(); }));

  // Shutdown stops the task and empties the cache too.
  manager_->Stop();
  manager_.reset();
  // One exit for each of the two activations.
  EXPECT_EQ(Logged(Level::Debug, "Left from syncLists loop"), 2u);
  EXPECT_FALSE(cache_->Contains("192.0.2.7"));
}

// The whole road on the agent's own paths: CSF starts running, the strategy
// checker switches to cooperation, and the addresses of CSF's files leave
// the agent's lists; when CSF stops, cooperation ends.
TEST_F(CSFCoop, StrategyChangeToCooperationWithCSFRunning) {
  // The test writes to the real /etc/csf, so it must not run outside a sandbox.
  QTEL_REQUIRE_SANDBOX();
  subsys::csf::testing::StubCSF csf;
  fs::create_directories("/etc/csf");
  for (auto name : {"csf.allow", "csf.allow.extra", "csf.ignore"})
    fs::copy_file(TestData(name), std::string("/etc/csf/") + name, fs::copy_options::overwrite_existing);
  // This test uses the process-wide cache on CSF's standard paths in place of the fixture's
  // private one.
  common::cache::csf::InitCSFCache({common::cache::csf::kAllowFile, common::cache::csf::kIgnoreFile});
  AddRows({{"192.0.2.99", "GRAY"}, {"203.0.113.50", "BLACK"}, {"203.0.113.51", "BLACK"}});

  auto checker = strategychecker::New(holder_, common::rpc::NewAgentCommunicator(dir_ / "rpc.sock"),
                                      subsys::csf::New(), 100ms, 100ms);
  plugin_ = New(holder_, d_.RW(), common::cache::csf::CacheLifecycle(), 200ms, 5s);
  manager_ = NewManager({rules_, checker, plugin_}, Settings());
  ASSERT_TRUE(manager_->Start());
  ASSERT_TRUE(WaitUntil([&] { return holder_->Value() == "PRIMARY_IDS"; })) << "CSF stopped: primary IDS";
  // 300 ms is longer than the 200 ms period, so a loop running by mistake would have made a pass
  // by now.
  EXPECT_FALSE(rules_->Nth(1, 300ms)) << "no cooperation";

  // Status 0 makes the stub report CSF as running and 1, further down, as stopped; the checker
  // notices by polling, and no test code announces the change.
  csf.SetStatus(0);
  auto env = rules_->Nth(1);
  ASSERT_TRUE(env) << log_.Dump();
  EXPECT_EQ(holder_->Value(), "CSF_COOP");
  EXPECT_TRUE(fs::exists(dir_ / ".csf_coop"));
  EXPECT_EQ(Unblocks(*env), (std::vector<std::string>{"192.0.2.99/32 GRAY", "203.0.113.50/32 BLACK"}));
  ASSERT_TRUE(WaitUntil([&] { return Logged(Level::Info, "Following IP was unblocked") == 2; })) << log_.Dump();
  EXPECT_EQ(Rows(), std::vector<std::string>{"203.0.113.51 BLACK"});
  EXPECT_TRUE(common::cache::csf::CacheAPI()->Contains("198.51.100.20"));

  // Entering PRIMARY_IDS earlier can already have logged a deactivation, so the wait below looks
  // for an increase rather than a fixed number.
  const size_t deactivations = Logged(Level::Info, "Plugin IgnoreCSFWhitelisted deactivated");
  csf.SetStatus(1);
  ASSERT_TRUE(WaitUntil([&] { return Logged(Level::Info, "Plugin IgnoreCSFWhitelisted deactivated") > deactivations; }))
      << log_.Dump();
  EXPECT_EQ(holder_->Value(), "PRIMARY_IDS");
  // The cache is dropped before the deactivation line is logged, so no further wait is needed.
  EXPECT_FALSE(common::cache::csf::CacheAPI()->Contains("198.51.100.20"));
  EXPECT_EQ(rules_->Count(), 1u);
}

}  // namespace
}  // namespace tarrowind::plugins::ignore_csf_whitelisted
