#include "tarrowind/setup_plugins.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/testing/sandbox.h"
#include "base/testing/testutil.h"
#include "tarrowind/common/db/db.h"
#include "tarrowind/common/db/schema.h"

namespace tarrowind {
namespace {

std::vector<std::string> Names(const std::vector<std::shared_ptr<plugins::Plugin>>& list) {
  std::vector<std::string> names;
  for (const auto& p : list) names.push_back(p->Name());
  return names;
}

TEST(SetupPlugins, ListInOrderWithTheFirewallPartOnlyWithoutTheMarker) {
  QTEL_REQUIRE_SANDBOX();
  auto cfg = common::config::Init();
  ASSERT_TRUE(cfg) << cfg.error().Message();
  qtel::testing::TempDir dir;
  PluginInputs in;
  in.cfg = &*cfg;
  in.agentComm = common::rpc::NewAgentCommunicator(dir / "rpc.sock");
  in.configReader = common::config_reader::NewConfigReader(dir / "merged.config");
  // The incident store needs a database that answers.
  ASSERT_TRUE(common::db::CreateSchema(dir.path()));
  ASSERT_TRUE(common::db::Init(dir.path(), "quorvantel-resident.db", "quorvantel.db", "quorvantel-ipsetlists.db"));

  std::filesystem::create_directories(std::filesystem::path(kFirewallDisabledMarker).parent_path());
  std::filesystem::remove(kFirewallDisabledMarker);
  auto full = SetupPlugins(in);
  ASSERT_TRUE(full) << full.error().Message();
  EXPECT_EQ(Names(*full),
            (std::vector<std::string>{"GenericSensorPlugin", "PersistentStorage", "Aggregate", "CorrelationClient",
                                      "FeatureFlags", "APIClient", "error_stats", "ModsecSensor", "DBAutoCleanup",
                                      "ConfigWatcher", "RulesManager", "StrategyChecker", "IgnoreCSFWhitelisted",
                                      "RulesManager Runner", "CustomListsWatcher", "RemoteIpLists", "ossec", "GrayList",
                                      "Alert", "CalverNetSensor", "GroupIPSyncPlugin", "DosDetector",
                                      "WhitelistPanelLogin", "CPHULK", "control_panel_protector"}));

  qtel::testing::WriteFile(kFirewallDisabledMarker, "");
  auto part = SetupPlugins(in);
  std::filesystem::remove(kFirewallDisabledMarker);
  ASSERT_TRUE(part) << part.error().Message();
  EXPECT_EQ(Names(*part), (std::vector<std::string>{"GenericSensorPlugin", "PersistentStorage", "Aggregate",
                                                     "CorrelationClient", "FeatureFlags", "APIClient", "error_stats",
                                                     "ModsecSensor", "DBAutoCleanup", "ConfigWatcher", "RulesManager"}));
}

}  // namespace
}  // namespace tarrowind
