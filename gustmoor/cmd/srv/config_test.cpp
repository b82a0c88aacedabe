/*
 * Tests getAgentConfig through real files in a temporary directory, covering successful loads,
 * refusals by content and refusals by kind or size of file. The first test loads three times into
 * one mainConfig, because what a reload keeps and what it resets is part of the contract; the
 * others start each case from a fresh one. Refusals are judged by their message, since that tells
 * which check fired.
 */
#include "gustmoor/cmd/srv/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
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
  // The unknown section and the `action` key must be ignored, and a port key must work both quoted
  // and bare.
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
  // Port 80 lost its entry and this file sets no default_limit, so the fallback is 0 and not the
  // 100 of the first load.
  EXPECT_EQ(cfg.LimitFor(80), 0);
}

// Nine levels of ten aliases each: about a third of a kilobyte that stands
// for a thousand million scalars.
std::string AliasBomb() {
  std::string text = "a0: &a0 [\"xxxxxxxxxx\"]\n";
  for (int i = 1; i <= 9; ++i) {
    text += fmt::format("a{}: &a{} [", i, i);
    // Each level lists the level below ten times, so a1 stands for 10 scalars, a2 for 100 and a9
    // for 10^9.
    for (int k = 0; k < 10; ++k) text += fmt::format("{}*a{}", k ? ", " : "", i - 1);
    text += "]\n";
  }
  // The section itself is valid, so the refusal can only come from the expansion check.
  return text + "ENHANCED_DOS:\n  enabled: false\n";
}

TEST(Config, RefusesBadFiles) {
  TempDir dir;
  struct Case {
    std::string name, text, want;  // want: a part of the error
  };
  // 65616 is 65536 + 80: cut to 16 bits it would be port 80, which is why the range is tested
  // before the cast. The time frame cases need `enabled: true`, as that range is checked for a
  // running detector only.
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
       "timeframe must be between 1 and 86400 seconds, got 0"},
      {"a time frame beyond a day", "ENHANCED_DOS:\n  enabled: true\n  timeframe: 86401\n",
       "timeframe must be between 1 and 86400 seconds, got 86401"},
      {"a time frame at the 64-bit limit", "ENHANCED_DOS:\n  enabled: true\n  timeframe: 9223372036854775807\n",
       "got 9223372036854775807"},
      {"a quoted true", "ENHANCED_DOS:\n  enabled: \"true\"\n", "cannot unmarshal \"true\" into bool"},
      {"a single-letter yes", "ERROR_REPORTING:\n  enable: y\n", "cannot unmarshal \"y\" into bool"},
      {"aliases that expand past the limit", AliasBomb(), "yaml: document expands to more than 2097152 bytes"},
      {"an alias that holds itself", "ENHANCED_DOS: &a\n  x: *a\n", "yaml: document expands"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mainConfig cfg;
    cfg.confPath = dir / "merged.config";
    WriteFile(cfg.confPath, c.text);
    auto st = getAgentConfig(cfg);
    ASSERT_FALSE(st);
    // Only a part is compared, because the rest of some messages comes from the parser or holds a
    // line number.
    EXPECT_NE(st.error().Message().find(c.want), std::string::npos) << st.error().Message();
  }
  mainConfig missing;
  missing.confPath = dir / "absent";
  auto st = getAgentConfig(missing);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "open " + missing.confPath + ": no such file or directory");
}

// Only a regular file is read, and no more of it than the limit: a FIFO
// would block the load (and with it the signals) and a device would feed it
// until memory runs out.
TEST(Config, ReadsOnlyBoundedRegularFiles) {
  TempDir dir;
  const std::string fifo = dir / "fifo", zero = dir / "zero", big = dir / "big", fits = dir / "fits";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(symlink("/dev/zero", zero.c_str()), 0);
  // An unquoted `yes` counts as true and 86400 is the longest time frame allowed, so the file that
  // fits also tests these accepted edges.
  const std::string body = "ENHANCED_DOS:\n  enabled: yes\n  timeframe: 86400\n";
  // The body, the "#", the filler and the newline add up to exactly kMaxConfigSize here and to one
  // byte more in the next file, which pins the limit as inclusive. The filler is a YAML comment,
  // so it alters no value.
  WriteFile(fits, body + "#" + std::string(kMaxConfigSize - body.size() - 2, 'x') + "\n");
  WriteFile(big, body + "#" + std::string(kMaxConfigSize - body.size() - 1, 'x') + "\n");
  const struct {
    std::string path, want;  // want: empty when the file loads
  } cases[] = {
      {fifo, "read " + fifo + ": not a regular file"},
      {zero, "read " + zero + ": not a regular file"},
      {big, "read " + big + ": the file is larger than 1048576 bytes"},
      {fits, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    mainConfig cfg;
    cfg.confPath = c.path;
    auto st = getAgentConfig(cfg);
    if (c.want.empty()) {
      ASSERT_TRUE(st) << st.error().Message();
      EXPECT_TRUE(cfg.enabled);
      EXPECT_EQ(cfg.timeFrame, 86400);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.want);
    }
  }
}

}  // namespace
}  // namespace gustmoor::cmd::srv
