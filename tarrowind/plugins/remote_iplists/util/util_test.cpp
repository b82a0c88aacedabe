/*
 * Checks the sync point's file handling and log text, and the folding of rows and addresses into
 * IP versions. The file test works in a temporary directory, while the formatting test fixes the
 * process time zone so that its expected times hold on any host.
 */
#include "tarrowind/plugins/remote_iplists/util/util.h"

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/testing/testutil.h"

namespace tarrowind::plugins::remoteiplists::util {
namespace {

TEST(SyncPointTest, FileRoundTripAndBadFiles) {
  qtel::testing::TempDir dir;
  const std::string path = dir / "sp.json";
  EXPECT_EQ(SyncPoint::Load(path).Value.dump(), "{}");  // missing
  struct Case {
    std::string content;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"{\"a\":1}\n", "{\"a\":1}"},
      {"{\"a\":", "{}"},
      {"[1,2]", "{}"},
      {"null", "{}"},
      {std::string(300, '[') + std::string(300, ']'), "{}"},
  };
  for (const auto& c : cases) {
    // Each case overwrites the same file, so a result can't come from an earlier case's content
    // unless Load kept it.
    qtel::testing::WriteFile(path, c.content);
    EXPECT_EQ(SyncPoint::Load(path).Value.dump(), c.want) << c.content;
  }
  SyncPoint sp{nlohmann::ordered_json::parse("{\"z\":\"<a&b>\\u2028\",\"a\":[1]}")};
  sp.Save(path);
  EXPECT_EQ(qtel::testing::ReadFile(path), "{\"z\":\"\\u003ca\\u0026b\\u003e\\u2028\",\"a\":[1]}\n");
  // The escapes are plain JSON, so loading gives back the original characters.
  EXPECT_EQ(SyncPoint::Load(path).Value, sp.Value);
  // Replaced whole: no temporary file stays beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

// The first case's .9 is dropped, and its second time lies 60 seconds later. In the next case both
// values have the wrong type, so no part is written.
TEST(SyncPointTest, Formatted) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  struct Case {
    std::string json;
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"({"timestamp_from_s":1700000000.9,"timestamp_to_s":1700000060,"sync_id":"abc"})",
       " timestamp_from: 2023-11-14T22:13:20Z timestamp_to: 2023-11-14T22:14:20Z sync_id: abc"},
      {R"({"timestamp_to_s":"1700000060","sync_id":7})", ""},
      {R"({})", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ((SyncPoint{nlohmann::ordered_json::parse(c.json)}.Formatted()), c.want) << c.json;
}

TEST(VersionsTest, MapsAndIteration) {
  auto m = BuildVersionMaps({{"drop", 4}, {"drop", 6}, {"white", 4}});
  EXPECT_EQ(m.ByPurpose["drop"].Iterate(), (std::vector<std::string>{"ipv4", "ipv6"}));
  EXPECT_EQ(m.ByPurpose["white"].Iterate(), std::vector<std::string>{"ipv4"});
  EXPECT_TRUE(m.All.IPv4 && m.All.IPv6);
  EXPECT_EQ(ProcessIPVersions({"10.0.0.1", "::1"}).Iterate(), (std::vector<std::string>{"ipv4", "ipv6"}));
}

}  // namespace
}  // namespace tarrowind::plugins::remoteiplists::util
