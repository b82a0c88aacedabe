/*
 * Checks the two ways error counts leave the plugin: over the bus after an interval, and through
 * the outbound table at stop. Both tests feed a collector, run the plugin against a bus that keeps
 * what it is sent, and read `sent` without its mutex only after Stop and Wait.
 */
#include "tarrowind/plugins/error_stats_aggregator/error_stats_aggregator.h"

#include <gtest/gtest.h>

#include "tarrowind/common/db/db_fixture.h"
#include "tarrowind/common/db/messages.h"
#include "tarrowind/common/persistent_message_queue/msg.h"

namespace tarrowind::plugins::error_stats_aggregator {
namespace {

using namespace std::chrono_literals;

struct CapturingBus : Writer {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<EnvelopeRef> sent;
  bool Send(EnvelopeRef e) override {
    std::lock_guard lk(mu);
    sent.push_back(std::move(e));
    cv.notify_all();
    return true;
  }
  bool WaitFor(size_t n) {
    std::unique_lock lk(mu);
    // The predicate is tested under the lock before any sleep, so a report sent before this call
    // still counts; after 20 s without enough reports the result is false.
    return cv.wait_for(lk, 20s, [&] { return sent.size() >= n; });
  }
};

using Metrics = std::vector<messages::GeneralMetricsPayload>;

class ErrorStatsTest : public common::db::DatabaseFixture {
 protected:
  common::error_stats::ErrorStatsCollector collector;
  std::shared_ptr<CapturingBus> bus = std::make_shared<CapturingBus>();
};

TEST_F(ErrorStatsTest, PeriodicReportOneMetricPerErrorLargestFirst) {
  ErrorStatsPlugin p(&collector, 100ms, 5, &d_);
  // Recorded before Start so that one report holds both errors. The rarer one comes first here and
  // also by name, so seeing 3 ahead of 1 proves the order is by count.
  collector.RecordGroupedError("APIClient", "api rate limit");
  for (int i = 0; i < 3; ++i) collector.RecordGroupedError("APIClient", "error on api request");
  ASSERT_TRUE(p.Start(bus));
  ASSERT_TRUE(bus->WaitFor(1));
  p.Stop();
  p.Wait();
  // Periods without errors send nothing, and the stop saved nothing either.
  ASSERT_EQ(bus->sent.size(), 1u);
  auto& env = *bus->sent[0];
  EXPECT_EQ(env.Type, messages::MessageType::GeneralMetrics);
  EXPECT_EQ(env.Method, "GENERAL_METRICS");
  auto* m = env.Content.As<Metrics>();
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(m->size(), 2u);
  EXPECT_EQ((*m)[0].Name, "tarrowind.ERROR_STAT.APIClient.error on api request");
  EXPECT_EQ((*m)[0].Value, 3);
  EXPECT_EQ((*m)[1].Name, "tarrowind.ERROR_STAT.APIClient.api rate limit");
  EXPECT_EQ(Count("SELECT count(*) FROM messages_to_send"), 0);
}

TEST_F(ErrorStatsTest, StopSavesTheLastReportIntoTheOutboundTable) {
  // With an hour's interval no periodic report falls due, which leaves the stop as the only source
  // of the row.
  ErrorStatsPlugin p(&collector, 1h, 5, &d_);
  ASSERT_TRUE(p.Start(bus));
  collector.RecordGroupedError("APIClient", "kxid token not found");
  collector.RecordGroupedError("APIClient", "kxid token not found");
  p.Stop();
  p.Wait();
  EXPECT_TRUE(bus->sent.empty());
  // The limit of 10 lets a surplus row show up in the size check.
  auto rows = common::db::PopOldestMessages(RW(), 10);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  auto msg = common::persistent_message_queue::Msg::FromJSON(
      std::string((*rows)[0].Message.begin(), (*rows)[0].Message.end()));
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->Method, "GENERAL_METRICS");
  EXPECT_EQ(msg->Content, nlohmann::json::parse(R"([{"name":"tarrowind.ERROR_STAT.APIClient.kxid token not found","value":2}])"));
  // A second stop and a report after the stop do nothing.
  p.Stop();
  // Gives the late report something to send; otherwise an empty bus would prove nothing.
  collector.RecordGroupedError("APIClient", "late");
  p.Report(false);
  EXPECT_TRUE(bus->sent.empty());
}

}  // namespace
}  // namespace tarrowind::plugins::error_stats_aggregator
