#include "tarrowind/plugins/persistent_storage/persistent_storage.h"

#include <chrono>

#include <gtest/gtest.h>

#include "tarrowind/plugins/testing/fixture.h"

namespace tarrowind::plugins::persistent_storage {
namespace {

using messages::Incident;
using messages::MessageType;
using namespace std::chrono_literals;

class StoreTest : public testing::PolicyFixture {
 protected:
  void Record(MessageType type, std::vector<Incident> list) {
    auto p = New(d_.RW(), 10ms, geo_, checker_);
    ASSERT_TRUE(p);
    messages::Envelope env;
    env.Type = type;
    env.Content = std::move(list);
    (*p)->RecordIncident(env);
  }
};

Incident Inc(std::string rule, std::string ip, int64_t severity, std::string ts,
             std::optional<std::vector<std::string>> tags = std::nullopt) {
  Incident i;
  i.Rule = std::move(rule);
  i.AttackersIP = std::move(ip);
  i.Severity = severity;
  i.Timestamp = std::move(ts);
  i.PluginID = "modsec";
  i.Retries = 1;
  i.Tag = std::move(tags);
  return i;
}

TEST_F(StoreTest, RowsPerListType) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  Record(MessageType::SensorIncidentList,
         {Inc("a", "192.0.2.1", -1, "1700000000"), Inc("b", "192.0.2.1", 0, ""), Inc("c", "192.0.2.1", 3, "1.5"),
          Inc("d", "198.51.100.7", 2, "1700000000"),  // allowed in CSF
          Inc("e", "192.0.2.1", 2, "1700000000", std::vector<std::string>{"x", "noshow"}),
          Inc("f", "203.0.113.1", 2, "1700000000")});  // no country known
  Record(MessageType::SensorIncidentLocalList, {Inc("g", "192.0.2.1", 2, "1700000000")});
  Record(MessageType::SensorIncidentLocalUnreportableList, {Inc("h", "198.51.100.7", 6, "1700000000")});

  struct Row {
    std::string rule;
    int64_t severity, timestamp;
    std::optional<std::string> country;
  };
  std::vector<Row> rows;
  auto q = RO().Query("SELECT rule, severity, timestamp, country_id FROM incident ORDER BY rule");
  ASSERT_TRUE(q);
  while (q->Next()) {
    Row r;
    ASSERT_TRUE(q->Scan(r.rule, r.severity, r.timestamp, r.country));
    rows.push_back(r);
  }
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0].rule, "a");
  EXPECT_EQ(rows[0].severity, 0);  // none given: the column's default
  EXPECT_EQ(rows[0].timestamp, 1700000000);
  EXPECT_EQ(rows[0].country, "2921044");
  EXPECT_EQ(rows[1].rule, "b");
  EXPECT_GE(rows[1].timestamp, now);  // empty: the time of writing
  EXPECT_EQ(rows[2].rule, "c");
  EXPECT_EQ(rows[2].severity, 3);
  EXPECT_GE(rows[2].timestamp, now);  // fractional: the time of writing
  EXPECT_EQ(rows[3].rule, "f");
  EXPECT_EQ(rows[3].country, std::nullopt);
  EXPECT_EQ(rows[4].rule, "g");
  EXPECT_EQ(rows[4].country, std::nullopt);  // local lists carry no country
}

TEST_F(StoreTest, NewNeedsAWorkingHandle) {
  auto none = New(nullptr, 10ms, geo_, checker_);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "Bad DB connection");
  ASSERT_TRUE(RW().Close());
  EXPECT_FALSE(New(d_.RW(), 10ms, geo_, checker_));
}

}  // namespace
}  // namespace tarrowind::plugins::persistent_storage
