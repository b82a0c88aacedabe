/*
 * Exercises counting, ordering, reset and JSON output on a private collector, then the time text,
 * then the process-wide collector under eight threads. The last test expects an exact total from
 * that shared instance, so nothing else in this process may leave counts in it beforehand.
 */
#include "tarrowind/common/error_stats/error_stats.h"

#include <gtest/gtest.h>

#include <thread>

namespace tarrowind::common::error_stats {
namespace {

TEST(ErrorStats, CountsGroupsAndResets) {
  ErrorStatsCollector c;
  auto before = std::chrono::system_clock::now();
  c.RecordError("disk full");
  c.RecordGroupedError("APIClient", "timeout");
  c.RecordError("disk full");
  c.RecordError("APIClient.timeout");  // the same key as the grouped one
  c.RecordError("disk full");
  c.RecordError("Disk full");  // any difference counts apart

  auto r = c.GetStatsAndReset("8h0m0s");
  EXPECT_EQ(r.Period, "8h0m0s");
  // Three of "disk full", two of "APIClient.timeout" and one of "Disk full".
  EXPECT_EQ(r.Total, 6);
  ASSERT_EQ(r.Errors.size(), 3u);
  EXPECT_EQ(r.Errors[0].ErrorMessage, "disk full");
  EXPECT_EQ(r.Errors[0].Count, 3);
  EXPECT_LT(r.Errors[0].FirstSeen, r.Errors[0].LastSeen);
  EXPECT_LE(before, r.Errors[0].FirstSeen);
  EXPECT_EQ(r.Errors[1].ErrorMessage, "APIClient.timeout");
  EXPECT_EQ(r.Errors[1].Count, 2);
  EXPECT_EQ(r.Errors[2].Count, 1);
  EXPECT_LE(r.Errors[0].LastSeen, r.Timestamp);

  auto empty = c.GetStatsAndReset("again");
  EXPECT_EQ(empty.Total, 0);
  EXPECT_TRUE(empty.Errors.empty());

  nlohmann::json j = r;
  EXPECT_EQ(j["period"], "8h0m0s");
  EXPECT_EQ(j["total"], 6);
  EXPECT_EQ(j["errors"][0]["error_message"], "disk full");
  EXPECT_EQ(j["errors"][0]["count"], 3);
  EXPECT_TRUE(j["errors"][0].contains("first_seen") && j["errors"][0].contains("last_seen"));
}

TEST(ErrorStats, TimeText) {
  setenv("TZ", "UTC", 1);
  // localtime_r need not reread TZ by itself, so the change is applied here; it stays in force for
  // the rest of the process.
  tzset();
  auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  EXPECT_EQ(FormatTime(t), "2023-11-14T22:13:20Z");
  EXPECT_EQ(FormatTime(t + std::chrono::milliseconds(120)), "2023-11-14T22:13:20.12Z");
}

TEST(ErrorStats, OneInstanceAndNoLostCounts) {
  std::vector<std::thread> threads;
  // Sized before the threads start, so each writes its own slot and the vector never reallocates
  // under them.
  std::vector<ErrorStatsCollector*> seen(8);
  for (int i = 0; i < 8; i++) {
    threads.emplace_back([&, i] {
      seen[i] = &GetInstance();
      for (int k = 0; k < 1000; k++) seen[i]->RecordGroupedError("g", "e");
    });
  }
  // Joining first makes every slot and count visible to the checks below: 8 threads times 1000
  // records.
  for (auto& t : threads) t.join();
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_EQ(GetInstance().GetStatsAndReset("p").Total, 8000);
}

}  // namespace
}  // namespace tarrowind::common::error_stats
