/*
 * Runs Save against real marker files at the default paths, inside a sandbox because those are
 * fixed places on the system. The fixture clears both markers before each test; the tests then
 * compare the files, the value in memory and the error texts with what is expected. SetUp also
 * checks the default paths themselves, so a changed default fails there first.
 */
#include "tarrowind/common/strategy/strategy.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "base/testing/sandbox.h"
#include "base/testing/testutil.h"

namespace tarrowind::common::strategy {
namespace {

namespace fs = std::filesystem;
using qtel::testing::ReadFile;
using qtel::testing::WriteFile;

config::StrategyConfig Defaults() {
  // The callback has no value for whatever name it is asked, so the configuration rests on its
  // defaults alone.
  auto cfg = config::InitFrom([](const std::string&) { return std::nullopt; });
  EXPECT_TRUE(cfg);
  return *cfg->StrategyConfig;
}

class StrategyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QTEL_REQUIRE_SANDBOX();
    cfg_ = Defaults();
    ASSERT_EQ(cfg_.CSFCoopStrategyPath, "/var/quorvantel/.csf_coop");
    ASSERT_EQ(cfg_.PrimaryIDSStrategyPath, "/var/quorvantel/.primary_ids");
    fs::remove(cfg_.CSFCoopStrategyPath);
    fs::remove(cfg_.PrimaryIDSStrategyPath);
  }
  bool Csf() const { return fs::exists(cfg_.CSFCoopStrategyPath); }
  bool Ids() const { return fs::exists(cfg_.PrimaryIDSStrategyPath); }
  config::StrategyConfig cfg_;
};

TEST_F(StrategyTest, FreshHolderTouchesNothing) {
  // The content shows that making a holder neither removes nor empties a marker from an earlier
  // run.
  WriteFile(cfg_.CSFCoopStrategyPath, "left");
  auto s = New(cfg_);
  EXPECT_EQ(s->Value(), "UNKNOWN");
  EXPECT_TRUE(s->Equal("UNKNOWN"));
  EXPECT_EQ(ReadFile(cfg_.CSFCoopStrategyPath), "left");
  EXPECT_FALSE(Ids());
}

TEST_F(StrategyTest, SaveRewritesMarkers) {
  struct Case {
    const char* value;
    bool csf_before, ids_before;
    bool csf_after, ids_after;
  };
  // "csf_coop" differs from the constant in case alone: it matches neither branch of Save, so both
  // markers go, while the value is still kept as given.
  const Case cases[] = {
      {"CSF_COOP", true, true, true, false},       {"CSF_COOP", false, false, true, false},
      {"PRIMARY_IDS", false, false, false, true},  {"PRIMARY_IDS", true, true, false, true},
      {"UNKNOWN", true, true, false, false},       {"UNKNOWN", false, false, false, false},
      {"csf_coop", true, false, false, false},     {"", false, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.value << " csf=" << c.csf_before << " ids=" << c.ids_before);
    fs::remove(cfg_.CSFCoopStrategyPath);
    fs::remove(cfg_.PrimaryIDSStrategyPath);
    // Old content lets the checks below tell an emptied marker from one left untouched.
    if (c.csf_before) WriteFile(cfg_.CSFCoopStrategyPath, "old content");
    if (c.ids_before) WriteFile(cfg_.PrimaryIDSStrategyPath, "old content");
    Strategy s(cfg_);
    auto st = s.Save(c.value);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    EXPECT_EQ(s.Value(), c.value);
    EXPECT_EQ(Csf(), c.csf_after);
    EXPECT_EQ(Ids(), c.ids_after);
    if (c.csf_after) {
      EXPECT_EQ(ReadFile(cfg_.CSFCoopStrategyPath), "");
    }
    if (c.ids_after) {
      EXPECT_EQ(ReadFile(cfg_.PrimaryIDSStrategyPath), "");
    }
  }
}

TEST_F(StrategyTest, EqualIsCaseSensitive) {
  Strategy s(cfg_);
  ASSERT_TRUE(s.Save("CSF_COOP"));
  EXPECT_TRUE(s.Equal("CSF_COOP"));
  EXPECT_FALSE(s.Equal("csf_coop"));
}

TEST_F(StrategyTest, MarkerFailuresAreJoinedAndValueStillChanges) {
  config::StrategyConfig cfg = cfg_;
  // Opening a file creates no directories, so the first step fails with ENOENT. The other marker
  // is already absent, which counts as removed, so a single error comes back unjoined.
  cfg.CSFCoopStrategyPath = "/var/quorvantel/missing-dir/.csf_coop";
  ::testing::internal::CaptureStderr();
  Strategy s(cfg);
  auto st = s.Save("CSF_COOP");
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "open /var/quorvantel/missing-dir/.csf_coop: no such file or directory");
  EXPECT_NE(log.find("error there, open /var/quorvantel/missing-dir/.csf_coop: no such file or directory"),
            std::string::npos)
      << log;
  // Save sets the value before it touches the files, so a failed marker does not undo it.
  EXPECT_EQ(s.Value(), "CSF_COOP");

  // Both steps run and both failures come back, in step order.
  fs::create_directory("/var/quorvantel/dir-marker");
  WriteFile("/var/quorvantel/dir-marker/x", "");
  cfg.PrimaryIDSStrategyPath = "/var/quorvantel/dir-marker";  // a non-empty directory cannot be removed
  Strategy both(cfg);
  // On Linux, unlink refuses a directory with EISDIR, which gives the second line of the text
  // expected below; the joined errors are separated by a newline.
  st = both.Save("CSF_COOP");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(),
            "open /var/quorvantel/missing-dir/.csf_coop: no such file or directory\n"
            "remove /var/quorvantel/dir-marker: is a directory");
  fs::remove_all("/var/quorvantel/dir-marker");
}

}  // namespace
}  // namespace tarrowind::common::strategy
