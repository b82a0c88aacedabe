#include "tarrowind/wait_for_config.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/testing/testutil.h"

namespace tarrowind {
namespace {

using namespace std::chrono_literals;

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

common::config::AppConfig ConfigAt(const std::string& path) {
  common::config::AppConfig cfg;
  auto reader = std::make_shared<common::config::ConfigReaderConfig>();
  reader->MergedConfigFilePath = path;
  cfg.ConfigReaderConfig = reader;
  return cfg;
}

// A wait at the 64-bit limit is "for ever", not a deadline that wrapped
// round into the past: the file is still looked for.
TEST(WaitForConfigTest, LongestWaitDoesNotOverflow) {
  qtel::testing::TempDir dir;
  const auto path = dir / "merged.config";
  qtel::testing::WriteFile(path, "FIREWALL: {}\n");
  auto wait = base::ParseDuration("2562047h47m16s");
  ASSERT_TRUE(wait);
  testing::internal::CaptureStderr();
  auto st = WaitForConfig(*wait, ConfigAt(path));
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(st.has_value()) << st.error().Message();
}

TEST(WaitForConfigTest, ChecksOnceASecondUntilTheWaitEnds) {
  qtel::testing::TempDir dir;
  const auto path = dir / "merged.config";
  const auto cfg = ConfigAt(path);

  {
    testing::internal::CaptureStderr();
    auto start = base::Clock::now();
    auto st = WaitForConfig(1500ms, cfg);
    auto took = base::Clock::now() - start;
    const auto logs = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), "config file not found after 1.5s (" + path + ")");
    EXPECT_GE(took, 1500ms);
    EXPECT_LT(took, 2500ms);
    EXPECT_EQ(Count(logs, "Config file " + path + " not found"), 1u) << logs;
  }
  {
    testing::internal::CaptureStderr();
    auto st = WaitForConfig(900ms, cfg);
    const auto logs = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), "config file not found after 900ms (" + path + ")");
    EXPECT_EQ(Count(logs, "Config file"), 0u) << "a wait under a second checks nothing: " << logs;
  }
  {
    testing::internal::CaptureStderr();
    std::thread later([&] {
      // Half-way between the first and the second check, for the most room
      // either side on a loaded machine.
      std::this_thread::sleep_for(1500ms);
      qtel::testing::WriteFile(path, "FIREWALL: {}\n");
    });
    auto st = WaitForConfig(5s, cfg);
    later.join();
    const auto logs = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(st.has_value());
    EXPECT_EQ(Count(logs, "Config file " + path + " not found"), 1u) << logs;
    EXPECT_EQ(Count(logs, "Config file " + path + " found"), 1u) << logs;
  }
}

}  // namespace
}  // namespace tarrowind
