#include "tarrowind/plugins/control_panel_protector/control_panel_protector.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tarrowind::plugins::controlpanelprotector
