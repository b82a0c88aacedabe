#include "tarrowind/plugins/control_panel_protector/control_panel_protector.h"

#include <gtest/gtest.h>

#include "base/textfmt.h"

#include "tarrowind/common/rpc/fake_agent.h"
#include "tarrowind/plugins/clienttel/correlation_client/correlation_client.h"
#include "tarrowind/plugins/clienttel/correlation_client/testing/fake_server.h"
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

using clienttel::correlationclient::testing::FakeServer;
using logger::Level;

// What the correlation server sends for each case: its lines, and how many
// resets they ask for.
struct Flood {
  const char* name;
  std::string lines;
  size_t commands;
  size_t names;
  bool agent_up;  // the companion agent takes the resets
  bool enabled = true;  // resets are on in the settings
};

std::string ResetCommand(size_t first, size_t n) {
  nlohmann::json names = nlohmann::json::array();
  for (size_t i = first; i < first + n; ++i) names.push_back("user" + std::to_string(i));
  return nlohmann::json{{"method", "ENDUSER_PASSWORD_RESET"}, {"payload", nlohmann::json{{"usernames", names}}}}
             .dump() +
         "\n";
}

// One kind of line a flood repeats: how many were written, and how many the
// count lines of its limiter say were left out.
struct Kind {
  std::vector<const char*> lines;
  Level level;
  const char* count_source;
  Level count_level;
  size_t total;
};

// Each flood of resets the correlation server can send, driven from the
// server's side through the correlation client and the bus: every line it
// repeats shows as a few lines and a count, and no line carries the whole
// list of names.
TEST_F(ProtectorTest, FloodsOfResetsAreAFewLinesAndACount) {
  constexpr size_t kBigCommand = 55000, kCommands = 3000, kAccepted = 300, kSkipped = 2000;
  std::string many;
  for (size_t i = 0; i < kCommands; ++i) many += ResetCommand(i, 1);
  std::string accepted;
  for (size_t i = 0; i < kAccepted; ++i) accepted += ResetCommand(i, 1);
  std::string skipped;
  for (size_t i = 0; i < kSkipped; ++i) skipped += ResetCommand(i, 1);
  const Flood floods[] = {
      {"one command of 55,000 names", ResetCommand(0, kBigCommand), 1, kBigCommand, false},
      {"3,000 commands of distinct names", many, kCommands, kCommands, false},
      {"300 resets that go ahead", accepted, kAccepted, kAccepted, true},
      {"2,000 commands while resets are off", skipped, kSkipped, 0, false, false},
  };
  for (const auto& f : floods) {
    SCOPED_TRACE(f.name);
    std::optional<FakeAgent> agent;
    if (f.agent_up) agent.emplace(dir_ / "rpc.sock", [](const std::string&) { return common::rpc::testing::FakeReply{}; });
    WriteFile(dir_ / "merged.config",
              fmt::format("CONTROL_PANEL:\n  compromised_user_password_reset: {}\n", f.enabled));
    FakeServer server;
    clienttel::correlationclient::persistentconnector::Options o;
    o.host = "127.0.0.1";
    o.port = server.Port();
    o.use_ssl = false;
    o.identity = [] { return clienttel::schema::Identity{"credential", "server-1"}; };
    auto client = clienttel::correlationclient::New(o, nullptr);
    auto protector = New(common::rpc::NewAgentCommunicator(dir_ / "rpc.sock"),
                         common::config_reader::NewConfigReader(dir_ / "merged.config"));
    auto rec = std::make_shared<testing::Recorder>(
        std::vector<MessageType>{MessageType::EnduserPasswordReset, MessageType::SensorIncident});
    log_.Clear();
    {
      testing::Running run({client, protector, rec});
      ASSERT_TRUE(run.Started());
      auto peer = server.Accept();
      ASSERT_TRUE(peer);
      ASSERT_TRUE(peer->ReadLine());  // PING
      ASSERT_TRUE(peer->Send(f.lines));
      ASSERT_TRUE(rec->WaitFor(MessageType::EnduserPasswordReset, f.commands, std::chrono::minutes(5)))
          << log_.Dump().substr(0, 4000);
      // Each reset that went through is recorded; under load the stand-in
      // refuses some.
      if (f.agent_up) {
        ASSERT_TRUE(qtel::testing::WaitUntil([&] {
          const size_t n = rec->Of(MessageType::SensorIncident).size();
          return n > 0 && n == agent->RequestCount();
        }, std::chrono::minutes(2)));
      }
    }  // the manager waits for the handlers, and every plugin writes its counts

    std::vector<Kind> kinds = {
        {{"EnduserPasswordReset({Usernames:[user"}, Level::Info,
         "about the correlation server's commands handled left", Level::Info, f.commands},
    };
    if (!f.enabled) {
      kinds.push_back({{"compromised_user_password_reset is disabled, skipping"}, Level::Info,
                       "about password resets skipped as they are disabled left", Level::Info, f.commands});
    } else if (f.agent_up) {
      // Each kind has ten lines a minute of its own: a name's line, and the
      // manager's line about the incident that records its reset.
      kinds.push_back({{"force resetting password for user: user"}, Level::Info,
                       "about accounts whose password is reset left", Level::Info, f.names});
      kinds.push_back({{"SensorIncident(["}, Level::Info, "about incidents that record password resets left",
                       Level::Info, rec->Of(MessageType::SensorIncident).size()});
    } else {
      kinds.push_back({{"force resetting password for user: user"}, Level::Info,
                       "about accounts whose password is reset left", Level::Info, f.names});
      kinds.push_back({{"Failed to reset password for user user"}, Level::Error,
                       "about the correlation server's password resets left", Level::Warn, f.names});
    }
    for (const auto& k : kinds) {
      SCOPED_TRACE(k.lines.front());
      size_t written = 0;
      for (const auto* l : k.lines) written += log_.Count(k.level, l);
      const auto counts = log_.Find(k.count_level, k.count_source);
      size_t counted = 0;
      for (const auto& e : counts) counted += std::stoul(e.message);
      EXPECT_GE(written, 1u);
      // Ten lines a minute, however slow the machine is.
      EXPECT_LE(written, 10 * (counts.size() + 1)) << log_.Dump().substr(0, 4000);
      EXPECT_EQ(written + counted, k.total);
    }
    for (const auto& e : log_.Entries()) EXPECT_LT(e.message.size(), 8192u) << e.message.substr(0, 300);
    // The list a line carries is clipped with the count of the names left out.
    if (f.names == kBigCommand) {
      EXPECT_EQ(log_.Count(Level::Info, "EnduserPasswordReset({Usernames:[user0 user1 user2 user3 user4 user5 user6 "
                                        "user7 user8 user9 ...and 54990 more]}) processed"),
                1u)
          << log_.Dump().substr(0, 4000);
    }
  }
}

}  // namespace
}  // namespace tarrowind::plugins::controlpanelprotector
