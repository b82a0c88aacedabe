#include "tarrowind/setup_plugins.h"

#include <fcntl.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>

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

// What building the plugins takes: the configuration, sockets and files in
// the test's directory, and databases that answer (the incident store needs
// them).
void MakeInputs(common::config::AppConfig& cfg, const qtel::testing::TempDir& dir, PluginInputs& in) {
  in.cfg = &cfg;
  in.agentComm = common::rpc::NewAgentCommunicator(dir / "rpc.sock");
  in.configReader = common::config_reader::NewConfigReader(dir / "merged.config");
  ASSERT_TRUE(common::db::CreateSchema(dir.path()));
  ASSERT_TRUE(common::db::Init(dir.path(), "quorvantel-resident.db", "quorvantel.db", "quorvantel-ipsetlists.db"));
}

TEST(SetupPlugins, ListInOrderWithTheFirewallPartOnlyWithoutTheMarker) {
  QTEL_REQUIRE_SANDBOX();
  auto cfg = common::config::Init();
  ASSERT_TRUE(cfg) << cfg.error().Message();
  qtel::testing::TempDir dir;
  PluginInputs in;
  MakeInputs(*cfg, dir, in);
  if (HasFatalFailure()) return;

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

// No new descriptor can be had while it lives: the limit is the lowest
// number not in use.
class NoNewDescriptors {
 public:
  NoNewDescriptors() {
    ::getrlimit(RLIMIT_NOFILE, &old_);
    int fd = 0;
    while (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) ++fd;
    rlimit lim = old_;
    lim.rlim_cur = static_cast<rlim_t>(fd);
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
  ~NoNewDescriptors() { ::setrlimit(RLIMIT_NOFILE, &old_); }

 private:
  rlimit old_{};
};

TEST(SetupPlugins, TheFirstConstructorInBuildingOrderThatFailsIsReported) {
  // The incident store, the generic sensor, the configuration watcher and
  // the API client are built in this order; the first that fails is the
  // error, and nothing after it is built.
  QTEL_REQUIRE_SANDBOX();
  auto cfg = common::config::Init();
  ASSERT_TRUE(cfg) << cfg.error().Message();
  qtel::testing::TempDir dir;
  PluginInputs in;
  MakeInputs(*cfg, dir, in);
  if (HasFatalFailure()) return;
  auto& db = *common::db::Instance().RW();
  // First without the limit below, in full and with a generic sensor that
  // fails by its path: the database connections are made now, and the
  // sanitizers' type checks, which need descriptors of their own, have seen
  // every type of these paths already.
  ASSERT_TRUE(SetupPlugins(in));
  qtel::testing::WriteFile(dir / "file", "");
  auto sensors = *cfg->SensorConfig;
  sensors.Generic.GenericSocketPath = dir / "file/sub/generic.sock";
  auto bad_path = *cfg;
  bad_path.SensorConfig = std::make_shared<const common::config::SensorConfig>(sensors);
  PluginInputs bad_in = in;
  bad_in.cfg = &bad_path;
  auto warm = SetupPlugins(bad_in);
  ASSERT_FALSE(warm);
  EXPECT_TRUE(warm.error().Message().starts_with("failed to create generic plugin: ")) << warm.error().Message();

  // Nothing made before is given up under the limit: the sanitizers would
  // need descriptors for that too.
  auto without_descriptors = [&] {
    std::optional<base::Result<std::vector<std::shared_ptr<plugins::Plugin>>>> got;
    {
      NoNewDescriptors limit;
      got.emplace(SetupPlugins(in));
    }
    return std::move(*got);
  };

  // Without descriptors both the generic sensor's socket and the watcher's
  // notification handle fail.
  auto got = without_descriptors();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Message().starts_with("failed to create generic plugin: ")) << got.error().Message();

  // The store comes before both, and a database it cannot open does not
  // stop it: blocking goes on without stored incidents, so the next failure
  // in the order is the one reported.
  ASSERT_TRUE(db.Close());
  got = without_descriptors();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Message().starts_with("failed to create generic plugin: ")) << got.error().Message();
}

}  // namespace
}  // namespace tarrowind
