#include "gustmoor/cmd/srv/config.h"

#include <gtest/gtest.h>

#include "base/testing/testutil.h"

namespace gustmoor::cmd::srv {
namespace {

using qtel::testing::TempDir;
using qtel::testing::WriteFile;

TEST(Config, Loads) {
  TempDir dir;
  mainConfig cfg;
  cfg.confPath = dir / "merged.config";
  WriteFile(cfg.confPath, R"(
FIREWALL:
  whatever: [1, 2]
ENHANCED_DOS:
  enabled: true
  timeframe: 30
  default_limit: 100
  action: blacklist
  port_limits:
    "80": 200
    443: 5
ERROR_REPORTING:
  enable: true
)");
  ASSERT_TRUE(getAgentConfig(cfg));
  EXPECT_TRUE(cfg.enabled);
  EXPECT_EQ(cfg.timeFrame, 30);
  EXPECT_EQ(cfg.defaultLimit, 100);
  EXPECT_TRUE(cfg.useSentry);
  EXPECT_EQ(cfg.LimitFor(80), 200);
  EXPECT_EQ(cfg.LimitFor(443), 5);
  EXPECT_EQ(cfg.LimitFor(22), 100);

  // Missing keys read as zero; without port_limits the old map stays.
  WriteFile(cfg.confPath, "ENHANCED_DOS:\n  enabled: false\n");
  ASSERT_TRUE(getAgentConfig(cfg));
  EXPECT_FALSE(cfg.enabled);
  EXPECT_EQ(cfg.timeFrame, 0);
  EXPECT_EQ(cfg.defaultLimit, 0);
  EXPECT_FALSE(cfg.useSentry);
  EXPECT_EQ(cfg.LimitFor(80), 200);

  // A mapping replaces the whole map.
  WriteFile(cfg.confPath, "ENHANCED_DOS:\n  enabled: true\n  timeframe: 1\n  port_limits:\n    \"22\": 3\n");
  ASSERT_TRUE(getAgentConfig(cfg));
  EXPECT_EQ(cfg.LimitFor(22), 3);
  EXPECT_EQ(cfg.LimitFor(80), 0);
}

TEST(Config, RefusesBadFiles) {
  TempDir dir;
  struct Case {
    std::string name, text, want;  // want: a part of the error
  };
  const Case cases[] = {
      {"empty file", "", "EOF"},
      {"syntax error", "ENHANCED_DOS: [\n", "yaml:"},
      {"port key that is not a number", "ENHANCED_DOS:\n  port_limits:\n    http: 3\n", "invalid port_limits key \"http\""},
      {"port key beyond 65535", "ENHANCED_DOS:\n  port_limits:\n    \"65616\": 3\n",
       "invalid port_limits key \"65616\": port must be between 0 and 65535"},
      {"negative port key", "ENHANCED_DOS:\n  port_limits:\n    \"-1\": 3\n", "port must be between 0 and 65535"},
      {"limit that is not a number", "ENHANCED_DOS:\n  port_limits:\n    \"80\": lots\n", "cannot unmarshal \"lots\" into int"},
      {"enabled that is not a bool", "ENHANCED_DOS:\n  enabled: maybe\n", "cannot unmarshal \"maybe\" into bool"},
      {"section that is not a mapping", "ENHANCED_DOS: 3\n", "section ENHANCED_DOS is not a mapping"},
      {"running with no time frame", "ENHANCED_DOS:\n  enabled: true\n  default_limit: 3\n",
       "timeframe must be at least 1 second, got 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mainConfig cfg;
    cfg.confPath = dir / "merged.config";
    WriteFile(cfg.confPath, c.text);
    auto st = getAgentConfig(cfg);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Message().find(c.want), std::string::npos) << st.error().Message();
  }
  mainConfig missing;
  missing.confPath = dir / "absent";
  auto st = getAgentConfig(missing);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "open " + missing.confPath + ": no such file or directory");
}

}  // namespace
}  // namespace gustmoor::cmd::srv
