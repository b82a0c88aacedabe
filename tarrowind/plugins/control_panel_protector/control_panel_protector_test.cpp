#include "tarrowind/plugins/control_panel_protector/control_panel_protector.h"

#include <gtest/gtest.h>

#include "base/textfmt.h"

#include "tarrowind/common/rpc/fake_agent.h"
#include "tarrowind/logger/testcapture.h"
#include "tarrowind/plugins/testing/bus.h"

namespace tarrowind::plugins::controlpanelprotector {
namespace {

using messages::MessageType;
using common::rpc::testing::FakeAgent;
using qtel::testing::WriteFile;

class ProtectorTest : public ::testing::Test {
 protected:
  void Run(const std::string& yaml, std::vector<std::string> names) {
    run_.reset();
    WriteFile(dir_ / "merged.config", yaml);
    auto p = New(common::rpc::NewAgentCommunicator(dir_ / "rpc.sock"),
                 common::config_reader::NewConfigReader(dir_ / "merged.config"));
    rec_ = std::make_shared<testing::Recorder>(std::vector<MessageType>{MessageType::SensorIncident});
    run_ = std::make_unique<testing::Running>(std::vector<std::shared_ptr<Plugin>>{p, rec_});
    ASSERT_TRUE(run_->Started());
    rec_->Send(MessageType::EnduserPasswordReset, messages::MessageEnduserPasswordReset{std::move(names)}, "tx-cp");
  }

  logger::testing::Capture& log_ = logger::testing::Capture::Install();
  qtel::testing::TempDir dir_;
  std::shared_ptr<testing::Recorder> rec_;
  std::unique_ptr<testing::Running> run_;
};

TEST_F(ProtectorTest, ResetsEachAccountAndRecordsIt) {
  FakeAgent agent(dir_ / "rpc.sock", [](const std::string&) { return common::rpc::testing::FakeReply{}; });
  log_.Clear();
  Run("CONTROL_PANEL:\n  compromised_user_password_reset: true\n", {"alice", "bob"});
  ASSERT_TRUE(qtel::testing::WaitUntil([&] { return agent.RequestCount() == 2 && rec_->Envelopes().size() == 2; }));
  run_.reset();
  // The fake reads each connection on a thread of its own.
  auto requests = agent.Requests();
  std::sort(requests.begin(), requests.end());
  EXPECT_EQ(requests,
            (std::vector<std::string>{R"({"command":["enduser","password","reset"],"params":{"username":"alice"}})",
                                      R"({"command":["enduser","password","reset"],"params":{"username":"bob"}})"}));
  // Sent in order; the bus hands them to the recorder concurrently.
  auto envs = rec_->Envelopes();
  std::sort(envs.begin(), envs.end(), [](const auto& a, const auto& b) {
    return a.Content.template As<std::vector<messages::Incident>>()->at(0).Name <
           b.Content.template As<std::vector<messages::Incident>>()->at(0).Name;
  });
  const char* names[] = {"alice", "bob"};
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(envs[i].TxID, "tx-cp");
    const auto& incs = *envs[i].Content.As<std::vector<messages::Incident>>();
    ASSERT_EQ(incs.size(), 1u);
    EXPECT_EQ(incs[0].PluginID, "control_panel_protector");
    EXPECT_EQ(incs[0].Rule, "1");
    EXPECT_EQ(incs[0].Severity, 15);
    EXPECT_EQ(incs[0].AttackersIP, "");
    EXPECT_EQ(incs[0].Name, std::string("cPanel account password reset for user ") + names[i]);
    EXPECT_EQ(incs[0].Message, std::string("cPanel account ") + names[i] + " is compromised. Password reset.");
  }
}

TEST_F(ProtectorTest, NothingWithoutTheSettingOrTheAgent) {
  {
    FakeAgent agent(dir_ / "rpc.sock", [](const std::string&) { return common::rpc::testing::FakeReply{}; });
    log_.Clear();
    Run("CONTROL_PANEL:\n  compromised_user_password_reset: false\n", {"alice"});
    ASSERT_TRUE(qtel::testing::WaitUntil([&] { return log_.Count(logger::Level::Info, "is disabled") > 0; }));
    run_.reset();
    EXPECT_EQ(log_.Count(logger::Level::Info, "compromised_user_password_reset is disabled, skipping"), 1u);
    EXPECT_EQ(agent.RequestCount(), 0u);
    EXPECT_TRUE(rec_->Envelopes().empty());
  }
  log_.Clear();
  Run("CONTROL_PANEL:\n  compromised_user_password_reset: true\n", {"alice", "bob"});  // nobody listens
  ASSERT_TRUE(qtel::testing::WaitUntil([&] { return log_.Count(logger::Level::Error, "Failed to reset password") == 2; }));
  run_.reset();
  EXPECT_TRUE(rec_->Envelopes().empty());
}

// The names are the correlation server's: the companion agent gets each as
// it came, while the log lines, the envelopes' text forms and the incidents
// get it escaped and clipped, so that a name neither forges a line nor
// writes a megabyte into every log, error report and incident.
TEST_F(ProtectorTest, ServerNamesReachLogsAndIncidentsEscapedAndClipped) {
  FakeAgent agent(dir_ / "rpc.sock", [](const std::string&) { return common::rpc::testing::FakeReply{}; });
  const std::string forged = "bob\n2026-01-01T00:00:00.000Z\tINFO\tforged line";
  const std::string huge(64 << 10, 'x');  // the stand-in reads a byte at a time
  log_.Clear();
  Run("CONTROL_PANEL:\n  compromised_user_password_reset: true\n", {forged, huge});
  ASSERT_TRUE(qtel::testing::WaitUntil([&] { return agent.RequestCount() == 2 && rec_->Envelopes().size() == 2; }));
  run_.reset();

  std::vector<std::string> names;
  for (const auto& r : agent.Requests()) names.push_back(nlohmann::json::parse(r)["params"]["username"]);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{forged, huge}));
  std::vector<std::string> incidents;
  for (const auto& e : rec_->Envelopes()) incidents.push_back(e.Content.As<std::vector<messages::Incident>>()->at(0).Name);
  std::sort(incidents.begin(), incidents.end());
  EXPECT_EQ(incidents, (std::vector<std::string>{
                           "cPanel account password reset for user bob\\n2026-01-01T00:00:00.000Z\\tINFO\\tforged line",
                           "cPanel account password reset for user " + std::string(256, 'x') + "..."}));
  size_t about_names = 0;
  for (const auto& e : log_.Entries()) {
    EXPECT_EQ(e.message.find('\n'), std::string::npos) << base::Quote(e.message.substr(0, 200));
    EXPECT_LT(e.message.size(), 2000u) << e.message.substr(0, 200);
    if (e.message.find("bob\\n2026") != std::string::npos) ++about_names;
  }
  EXPECT_GE(about_names, 2u) << log_.Dump().substr(0, 4000);
}

// A flood of resets that all fail gets a few error lines and a count of the
// rest, as the server's other commands do.
TEST_F(ProtectorTest, FailedResetsOfAFloodAreLoggedAsAFewLinesAndACount) {
  constexpr size_t kNames = 3000;
  std::vector<std::string> names;
  for (size_t i = 0; i < kNames; ++i) names.push_back("user" + std::to_string(i));
  log_.Clear();
  Run("CONTROL_PANEL:\n  compromised_user_password_reset: true\n", names);  // nobody listens
  ASSERT_TRUE(qtel::testing::WaitUntil(
      [&] { return log_.Count(logger::Level::Info, "EnduserPasswordReset({Usernames:[user0 ") > 0; },
      std::chrono::seconds(120)))
      << "the envelope was not handled";
  run_.reset();
  const size_t written = log_.Count(logger::Level::Error, "Failed to reset password for user");
  size_t counted = 0;
  const auto counts = log_.Find(logger::Level::Warn, "about the correlation server's password resets left out");
  for (const auto& e : counts) counted += std::stoul(e.message);
  EXPECT_GE(written, 1u);
  // Ten lines a minute, however slow the machine is.
  EXPECT_LE(written, 10 * (counts.size() + 1));
  EXPECT_EQ(written + counted, kNames);
  EXPECT_TRUE(rec_->Envelopes().empty());
}

}  // namespace
}  // namespace tarrowind::plugins::controlpanelprotector
