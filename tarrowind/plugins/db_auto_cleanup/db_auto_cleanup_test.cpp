/*
 * Checks single clean-up passes against the fixture's database by calling Worker directly, so no
 * thread or period is involved. Settings come from a YAML file in a temporary directory, and a
 * test calls Config before Pass, which hands over the reader made there. The last test checks the
 * calendar arithmetic alone.
 */
#include "tarrowind/plugins/db_auto_cleanup/db_auto_cleanup.h"

#include <gtest/gtest.h>

#include "tarrowind/common/db/db_fixture.h"
#include "tarrowind/common/db/iplist.h"
#include "tarrowind/logger/testcapture.h"

namespace tarrowind::plugins::dbautocleanup {
namespace {

using std::chrono::system_clock;
using namespace std::chrono_literals;

int64_t Unix(system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

class CleanupTest : public common::db::DatabaseFixture {
 protected:
  void Config(const std::string& yaml) {
    qtel::testing::WriteFile(files_ / "merged.config", yaml);
    reader_ = common::config_reader::NewConfigReader(files_ / "merged.config");
  }
  void Incident(int64_t ts) {
    ASSERT_TRUE(RW().Exec("INSERT INTO incident (plugin, rule, timestamp, retries, name, description, abuser, domain) "
                          "VALUES ('modsec', '1', ?, 1, '', '', '', '')",
                          ts));
  }
  // An empty `expiration` and 0 are different inputs, and the clean-up has to leave both kinds of
  // row alone.
  void List(const std::string& ip, const std::string& list, std::optional<int64_t> expiration, bool manual = false) {
    auto row = common::db::models::NewIpListModelFromStr(ip, list);
    ASSERT_TRUE(row);
    (*row)->Expiration = expiration;
    if (manual) (*row)->WithManual();
    ASSERT_TRUE(common::db::UpsertInIpList(RW(), {*row}));
  }
  // Sorted by address and list, so the result can be compared with a fixed vector.
  std::vector<std::string> Left() {
    std::vector<std::string> out;
    auto q = RO().Query("SELECT ip || ' ' || listname FROM iplist ORDER BY ip, listname");
    while (q && q->Next()) {
      std::string s;
      EXPECT_TRUE(q->Scan(s));
      out.push_back(s);
    }
    return out;
  }
  // A new plugin for each pass, so no limits carry over from an earlier one. Start is not called,
  // so its destructor has no thread to join.
  void Pass() {
    DBAutoCleanup c(d_);
    c.WithConfigReader(reader_);
    c.Worker();
  }

  qtel::testing::TempDir files_;
  std::shared_ptr<common::config_reader::ConfigReader> reader_;
};

TEST_F(CleanupTest, RemovesOldIncidentsAndExpiredListRows) {
  Config("INCIDENT_LOGGING:\n  limit: 2\n  num_days: 30\n");
  const auto now = system_clock::now();
  const int64_t day = 86400;
  Incident(Unix(now) - 40 * day);  // older than 30 days
  Incident(Unix(now) - 3);         // beyond the two latest
  Incident(Unix(now) - 2);
  Incident(Unix(now) - 1);
  // 31 days lies a whole day beyond the 30-day cutoff, so a clock change of an hour in between
  // cannot alter the result.
  const int64_t minute_ago = Unix(now) - 60, month_ago = Unix(now) - 31 * day;
  List("192.0.2.1", "WHITE", minute_ago);
  List("192.0.2.2", "WHITE", Unix(now) + 3600);
  // Expired, but for less than 30 days, so it stays, unlike the WHITE row with the same
  // expiration.
  List("192.0.2.3", "GRAY", minute_ago);
  List("192.0.2.4", "GRAY", month_ago);
  List("192.0.2.5", "GRAY_SPLASHSCREEN", month_ago);
  // As old as the next row, which is deleted; only the manual mark keeps this one.
  List("192.0.2.6", "BLACK", month_ago, true);
  List("192.0.2.7", "BLACK", month_ago);
  List("192.0.2.8", "GRAY", 0);
  List("192.0.2.9", "BLACK", std::nullopt);
  Pass();
  EXPECT_EQ(Count("SELECT count(*) FROM incident"), 2);
  EXPECT_EQ(Count("SELECT min(timestamp) FROM incident"), Unix(now) - 2);
  EXPECT_EQ(Left(), (std::vector<std::string>{"192.0.2.2 WHITE", "192.0.2.3 GRAY", "192.0.2.6 BLACK", "192.0.2.8 GRAY",
                                              "192.0.2.9 BLACK"}));
  // The temporary table is gone with its pass (it lived on the one
  // read-write connection).
  int64_t temp_tables = -1;
  ASSERT_TRUE(RW().QueryRow("SELECT count(*) FROM temp.sqlite_master").Scan(temp_tables));
  EXPECT_EQ(temp_tables, 0);
}

TEST_F(CleanupTest, UndefinedSettingsRemoveNothing) {
  auto& log = logger::testing::Capture::Install();
  // The limit is checked first, so a missing section is reported as a missing limit; the second
  // case sets it to reach the num_days check.
  for (auto [yaml, want] : {std::pair{"FIREWALL: {}\n", "undefined config value: INCIDENT_LOGGING.limit"},
                            {"INCIDENT_LOGGING:\n  limit: 5\n", "undefined config value: INCIDENT_LOGGING.num_days"}}) {
    SCOPED_TRACE(yaml);
    log.Clear();
    Config(yaml);
    Incident(0);
    Pass();
    EXPECT_EQ(log.Count(logger::Level::Error, std::string("Failed to read config: ") + want), 1u) << log.Dump();
  }
  // Each round added one row at timestamp 0, older than any cutoff in use, so two rows left means
  // that neither pass deleted anything.
  EXPECT_EQ(Count("SELECT count(*) FROM incident"), 2);
}

TEST(CleanupDays, CalendarDaysInLocalTime) {
  // Across the end of daylight saving time in a zone that has it, a day is
  // 25 hours long.
  setenv("TZ", "Europe/Berlin", 1);
  // localtime_r need not look at TZ again by itself, so tzset makes the change take effect.
  tzset();
  std::tm tm{};
  tm.tm_year = 2026 - 1900, tm.tm_mon = 10, tm.tm_mday = 1, tm.tm_hour = 12, tm.tm_isdst = -1;  // 1 Nov, 12:00
  auto now = system_clock::from_time_t(std::mktime(&tm));
  // Eight days back is 24 October, 12:00, before the clocks go back on the 25th. The span is
  // therefore 8 * 24 + 1 = 193 hours.
  EXPECT_EQ(now - DaysBack(now, 8), 8 * 24h + 1h);
  unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace tarrowind::plugins::dbautocleanup
