/*
 * Tests the aggregator at three levels: the choice of group and the packing as plain calls, then
 * the whole plugin on a running bus with the store, then the plugin alone against a bus that
 * blocks. The plugin tests steer timing through the flush interval: short where a flush is wanted,
 * one hour where the incidents must still be held at stop. Database checks read the same database
 * that the plugins were given.
 */
#include "tarrowind/plugins/aggregate/aggregate.h"

#include <future>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tarrowind/common/db/messages.h"
#include "tarrowind/logger/testcapture.h"
#include "tarrowind/plugins/persistent_storage/persistent_storage.h"
#include "tarrowind/plugins/testing/bus.h"
#include "tarrowind/plugins/testing/fixture.h"

namespace tarrowind::plugins::aggregate {
namespace {

using messages::HeadersData;
using messages::Incident;
using messages::MessageType;
using namespace std::chrono_literals;

// Name is fixed and Domain stays empty, so two results share an aggregation key exactly when
// address, plugin, rule and severity agree. Message, timestamp and tags play no part in the key.
Incident Inc(std::string ip, std::string plugin, std::string rule, int64_t severity, std::string message = "m",
             std::optional<std::vector<std::string>> tags = std::nullopt) {
  Incident i;
  i.AttackersIP = std::move(ip);
  i.PluginID = std::move(plugin);
  i.Rule = std::move(rule);
  i.Severity = severity;
  i.Name = "name";
  i.Message = std::move(message);
  i.Timestamp = "1700000000";
  i.Tag = std::move(tags);
  return i;
}

// With ReportingSeverity 4, an incident without an address or local tag is reportable at severity
// 4 and unreportable at 5.
common::config::AggregateConfig Settings(base::Duration interval, int max_events = 10000) {
  common::config::AggregateConfig c;
  c.QueueBufferLimit = 5;
  c.Interval = interval;
  c.ReportingSeverity = 4;
  c.MaxEvents = max_events;
  return c;
}

TEST(AggregateMethod, ClassifiesByAddressThenTagThenSeverity) {
  const std::vector<std::string> noshow = {"noshow"};
  struct Case {
    Incident inc;
    const char* want;
  } cases[] = {
      // The address decides before the tag.
      {Inc("192.0.2.1", "modsec", "1", 7, "m", noshow), kIncidentList},
      {Inc("", "modsec", "1", 7, "m", noshow), kIncidentLocalList},
      {Inc("", "ossec", "1", 12), kIncidentLocalList},           // level 12 is severity 2
      {Inc("", "ossec", "1", 3), kIncidentLocalUnreportableList},  // level 3 is severity 5
      {Inc("", "CPHULK", "1", 15), kIncidentLocalList},
      {Inc("", "control_panel_protector", "1", 99), kIncidentLocalUnreportableList},
      {Inc("", "modsec", "1", 5), kIncidentLocalUnreportableList},
      {Inc("", "modsec", "1", 4), kIncidentLocalList},
      {Inc("", "enhanced_dos", "1", -1), kIncidentLocalList},
  };
  // The edge cases at threshold 4: level 15 becomes 0; level 99 is out of range and becomes 7, so
  // it is unreportable; -1 is not above 4 and stays local.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.inc.PluginID + " " + std::to_string(c.inc.Severity));
    EXPECT_EQ(GetIncidentMethod(c.inc, 4), c.want);
  }
}

// A pending incident keeps only its key and a packed copy of the rest; what
// the flush sends must be the first incident as it came, every field of it.
TEST(AggregatePending, UnpacksTheIncidentAsItCame) {
  // The empty tag between two others must survive as an element of its own, which the byte counts
  // allow without any separator.
  Incident full = Inc("192.0.2.5", "modsec", "33301", 2, "SQL injection attempt",
                      std::vector<std::string>{"a", "", "noshow"});
  full.Domain = "example.org";
  full.TransactionID = "tx-1";
  full.AccessDenied = true;
  full.ModsecVersion = "2.9.7";
  full.StatusCode = 403;
  full.EngineMode = "ENABLED";
  // Covers an empty value and one of 70000 bytes, more than a 16-bit count could hold.
  full.Advanced.Headers = HeadersData{{"Host", "example.org"}, {"Cookie", ""}, {"X", std::string(70000, 'x')}};
  full.Advanced.Uri = "/login.php";
  full.Advanced.HttpMethod = "POST";
  full.Maturity = "9";
  full.File = "/etc/rules.conf";
  // The keys are out of alphabetical order on purpose: ordered_json keeps insertion order, so a
  // copy that sorted them would compare unequal as text.
  full.Data = nlohmann::ordered_json{{"z", 1}, {"a", {1, 2}}};
  full.Accuracy = "8";
  // The opposite extreme: no address, no tags, and empty texts that pack to a bare count of 0.
  Incident bare = Inc("", "ossec", "5", 3, "");
  bare.Tag.reset();
  bare.Timestamp = "";
  bare.Advanced.Headers = HeadersData{};  // present but empty, unlike absent
  for (const Incident& in : {full, bare}) {
    for (bool whitelisted : {false, true}) {
      // Built by hand from the same six fields as in Accumulate, but without the address check.
      AggregateKey key{in.AttackersIP, in.Name, in.PluginID, in.Rule, in.Severity, in.Domain};
      PendingIncident p(in, whitelisted);
      // Stands for three merged repeats, as the count starts at 1.
      p.Retries = 4;
      Incident want = in;
      want.IpWhitelisted = whitelisted;
      want.Retries = 4;
      // Comparing the JSON forms covers the serialized fields in one step.
      EXPECT_EQ(*messages::ToJSON(p.Unpack(key)), *messages::ToJSON(want));
    }
  }
}

class AggregateTest : public testing::PolicyFixture {};

// A bus that takes nothing until released.
class StuckBus : public Writer {
 public:
  bool Send(EnvelopeRef) override {
    // Tells the test that a flush has reached the bus; the calling thread then stays inside Send
    // until release is closed.
    sending.Close();
    release.Wait();
    return true;
  }
  base::StopSignal sending, release;
};


// Sensor -> aggregate -> store on the real bus: repeats merge, allowed
// addresses are flagged and not stored, the country comes from the database.
TEST_F(AggregateTest, MergesFlagsAndStores) {
  auto store = persistent_storage::New(d_.RW(), 10ms, geo_, checker_);
  ASSERT_TRUE(store);
  // The store and the aggregator share d_, so the queries below see what either of them wrote.
  auto agg = New(Settings(200ms), checker_, d_);
  auto rec = std::make_shared<plugins::testing::Recorder>(std::vector<MessageType>{
      MessageType::SensorIncidentList, MessageType::SensorIncidentLocalList,
      MessageType::SensorIncidentLocalUnreportableList});
  plugins::testing::Running run({*store, agg, rec});
  ASSERT_TRUE(run.Started());

  // All five go in one envelope. Accumulate merges an envelope under a single lock, so a flush
  // cannot fall between the three repeats and split their count.
  rec->Send(MessageType::SensorIncident,
            std::vector<Incident>{Inc("192.0.2.77", "modsec", "942100", 2, "first"),
                                  Inc("192.0.2.77", "modsec", "942100", 2, "second"),
                                  Inc("192.0.2.77", "modsec", "942100", 2, "third"),
                                  Inc("198.51.100.7", "modsec", "942100", 2),
                                  Inc("10.0.0.0/8", "modsec", "942100", 5)});
  ASSERT_TRUE(rec->WaitFor(MessageType::SensorIncidentList, 1));
  ASSERT_TRUE(rec->WaitFor(MessageType::SensorIncidentLocalUnreportableList, 1));
  auto listed = *rec->Of(MessageType::SensorIncidentList)[0].Content.As<std::vector<Incident>>();
  std::sort(listed.begin(), listed.end(), [](auto& a, auto& b) { return a.AttackersIP < b.AttackersIP; });
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].AttackersIP, "192.0.2.77");
  // One for the new entry and one for each of the two repeats; the text stays that of the first.
  EXPECT_EQ(listed[0].Retries, 3);
  EXPECT_EQ(listed[0].Message, "first");
  EXPECT_FALSE(listed[0].IpWhitelisted);
  EXPECT_EQ(listed[1].AttackersIP, "198.51.100.7");
  EXPECT_TRUE(listed[1].IpWhitelisted);
  auto local = *rec->Of(MessageType::SensorIncidentLocalUnreportableList)[0].Content.As<std::vector<Incident>>();
  ASSERT_EQ(local.size(), 1u);
  // The blanked address leaves severity 5 to decide, and 5 is above 4, hence the unreportable
  // list.
  EXPECT_EQ(local[0].AttackersIP, "");  // a network is no attacker address

  run.Stop();  // waits for the store's writes
  EXPECT_EQ(Count("SELECT count(*) FROM incident"), 2);
  EXPECT_EQ(Count("SELECT count(*) FROM incident WHERE abuser = '192.0.2.77' AND retries = 3 AND description = 'first' "
                  "AND country_id = '2921044'"),
            1);
  EXPECT_EQ(Count("SELECT count(*) FROM incident WHERE abuser = '' AND country_id IS NULL"), 1);
  // Nothing was pending at stop.
  EXPECT_EQ(Count("SELECT count(*) FROM messages_to_send"), 0);
}

// At stop the held incidents go into the outbound table: both reportable
// groups under "INCIDENT_LIST", the unreportable group not at all.
TEST_F(AggregateTest, StopSavesPendingIncidents) {
  auto& log = logger::testing::Capture::Install();
  // Starts from an empty log, so that the count below covers this test alone.
  log.Clear();
  // The hour-long interval keeps a timed flush from running, so everything is still held at stop.
  // The capacity is three keys.
  auto agg = New(Settings(1h, 3), checker_, d_);
  ASSERT_TRUE(agg->Start(std::make_shared<StuckBus>()));
  auto accumulate = [&](std::vector<Incident> list) {
    messages::Envelope env;
    env.Type = MessageType::SensorIncident;
    env.Content = std::move(list);
    agg->Accumulate(env);
  };
  // Three calls, one key: this fills one of the three places and brings Retries to 3.
  for (int i = 0; i < 3; ++i) accumulate({Inc("192.0.2.9", "modsec", "1", 2)});
  // Rules "2" and "3" take the last two places and rule "4" finds none. The noshow tag makes rule
  // "2" local despite severity 7, while rule "3" at severity 6 is unreportable.
  accumulate({Inc("", "modsec", "2", 7, "m", std::vector<std::string>{"noshow"}), Inc("", "modsec", "3", 6),
              Inc("192.0.2.10", "modsec", "4", 2)});  // the map is full: dropped
  EXPECT_EQ(log.Count(logger::Level::Debug, "aggregate: dropped 1 new events, events map at capacity (3)"), 1u);
  agg->Stop();
  // Returns after the save has finished, so the rows can be read straight away.
  agg->Wait();

  auto rows = common::db::PopOldestMessages(RW(), 10);
  ASSERT_TRUE(rows);
  // One row for the group with an address and one for the local group; rule "3" leaves none.
  ASSERT_EQ(rows->size(), 2u);
  std::vector<nlohmann::json> msgs;
  for (auto& r : *rows) msgs.push_back(nlohmann::json::parse(r.Message));
  // Sorted by the rule of the first incident, so the checks do not depend on the order in which
  // rows come back.
  std::sort(msgs.begin(), msgs.end(), [](auto& a, auto& b) { return a["content"][0]["rule"] < b["content"][0]["rule"]; });
  for (auto& m : msgs) EXPECT_EQ(m["method"], "INCIDENT_LIST");
  ASSERT_EQ(msgs[0]["content"].size(), 1u);
  EXPECT_EQ(msgs[0]["content"][0]["attackers_ip"], "192.0.2.9");
  EXPECT_EQ(msgs[0]["content"][0]["retries"], 3);
  ASSERT_EQ(msgs[1]["content"].size(), 1u);
  EXPECT_EQ(msgs[1]["content"][0]["rule"], "2");
}

// A flush waiting for room on a full bus must not hold up the handlers that
// accumulate: they are what empties the bus.
TEST_F(AggregateTest, AccumulatingGoesOnWhileAFlushWaitsForTheBus) {
  auto agg = New(Settings(20ms), checker_, d_);
  auto bus = std::make_shared<StuckBus>();
  ASSERT_TRUE(agg->Start(bus));
  messages::Envelope env;
  env.Type = MessageType::SensorIncident;
  env.Content = std::vector<Incident>{Inc("192.0.2.1", "modsec", "1", 2)};
  agg->Accumulate(env);
  // From here on the flush thread is known to be blocked inside Send, which is the state under
  // test.
  ASSERT_TRUE(bus->sending.WaitFor(20s));
  // Runs on another thread so that a blocked Accumulate shows up as a timeout below instead of
  // hanging the test here.
  auto more = std::async(std::launch::async, [&] { agg->Accumulate(env); });
  // An EXPECT, so that a failure still goes on to release the bus; returning early would leave the
  // flush thread stuck in Send.
  EXPECT_EQ(more.wait_for(10s), std::future_status::ready);
  // Must come before Wait: the plugin's thread has to leave Send before it can notice the stop
  // signal.
  bus->release.Close();
  agg->Stop();
  agg->Wait();
}

}  // namespace
}  // namespace tarrowind::plugins::aggregate
