/*
 * Runs the incident store against real database files: incidents go into an envelope, the envelope
 * goes to RecordIncident, and the outcome is read back from the incident table or from the
 * captured log. Two tests share a fixture that supplies the databases, the country lookup and the
 * address checker; the last one builds its own databases on a mount that it then turns read-only.
 * Where a row cannot be stored, the tests expect a working plugin and a logged error, not a failed
 * start.
 */
#include "tarrowind/plugins/persistent_storage/persistent_storage.h"

#include <sys/mount.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <gtest/gtest.h>

#include "base/testing/sandbox.h"
#include "tarrowind/common/db/db.h"
#include "tarrowind/logger/testcapture.h"
#include "tarrowind/plugins/testing/fixture.h"

namespace tarrowind::plugins::persistent_storage {
namespace {

using messages::Incident;
using messages::MessageType;
using namespace std::chrono_literals;

class StoreTest : public testing::PolicyFixture {
 protected:
  // Makes a new plugin for each list and never starts it. The caller queries as soon as this
  // returns, so the rows have to be in the table by then. A failed ASSERT leaves only this helper;
  // the test itself goes on.
  void Record(MessageType type, std::vector<Incident> list) {
    auto p = New(d_.RW(), 10ms, geo_, checker_);
    ASSERT_TRUE(p);
    messages::Envelope env;
    env.Type = type;
    env.Content = std::move(list);
    (*p)->RecordIncident(env);
  }
};

// The timestamp is passed as text so that a test can give an empty or fractional one. Without tags
// the field stays absent, which is not the same as an empty list.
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
  // Taken before the first write and cut to whole seconds, so a row stamped with the time of
  // writing can never be smaller.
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
  // Sorting by rule fixes the row indexes used below, whatever order the rows were written in.
  auto q = RO().Query("SELECT rule, severity, timestamp, country_id FROM incident ORDER BY rule");
  ASSERT_TRUE(q);
  while (q->Next()) {
    Row r;
    ASSERT_TRUE(q->Scan(r.rule, r.severity, r.timestamp, r.country));
    rows.push_back(r);
  }
  // Eight incidents go in and five rows come out: a, b, c and f of the first list, and g of the
  // local one. The allowed address (d), the "noshow" tag (e) and the unreportable list (h) leave
  // no row.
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

// A handle that cannot reach its files (closed here; read-only or missing
// files on a host) must not stop the agent's start.
TEST_F(StoreTest, NewNeedsAHandleButNotAWorkingOne) {
  auto none = New(nullptr, 10ms, geo_, checker_);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "Bad DB connection");
  ASSERT_TRUE(RW().Close());
  // Installed before New, because the warning is logged while New runs.
  auto& log = logger::testing::Capture::Install();
  auto p = New(d_.RW(), 10ms, geo_, checker_);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(log.Count(logger::Level::Warn, "Incidents cannot be stored until the database can be opened"), 1u)
      << log.Dump();
  messages::Envelope env;
  env.Type = MessageType::SensorIncidentList;
  env.Content = std::vector<Incident>{Inc("a", "192.0.2.1", 2, "1700000000")};
  (*p)->RecordIncident(env);
  EXPECT_GE(log.Count(logger::Level::Error, ""), 1u) << "the lost row is logged: " << log.Dump();
}

// The first start after installation: the installer's files, not yet in
// write-ahead logging, on a disk that cannot be written. They are read as
// they are (the switch of mode would write them), the plugin starts, and
// each incident that cannot be stored is logged.
TEST(StoreOnReadOnlyDisk, InstallerFilesAreReadAsTheyAreAndThePluginStarts) {
  // Mounting needs privileges and changes the mount table, so this test runs only where that is
  // acceptable.
  QTEL_REQUIRE_SANDBOX();
  qtel::testing::TempDir dir;
  ASSERT_EQ(mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=4m"), 0) << std::strerror(errno);
  // Declared after the temporary directory and so destroyed before it: the tmpfs is gone when the
  // directory is removed. MNT_DETACH lets the unmount succeed even if a failed ASSERT leaves
  // database files open.
  struct Unmount {
    std::string dir;
    ~Unmount() { umount2(dir.c_str(), MNT_DETACH); }
  } unmount{dir.path()};
  auto made =
      qtel::testing::RunCommand({"bash", qtel::testing::SourceDir() + "/scripts/create-databases.sh", dir.path()});
  ASSERT_EQ(made.status, 0) << made.output;
  // Comes after the script, which has to write its files first; a remount keeps the content of the
  // tmpfs. A read-only mount refuses writes even to root, which permission bits would not.
  ASSERT_EQ(mount(nullptr, dir.path().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, "size=4m"), 0) << std::strerror(errno);

  auto& log = logger::testing::Capture::Install();
  common::db::Database d;
  ASSERT_TRUE(d.Init(dir.path(), "quorvantel-resident.db", "quorvantel.db", "quorvantel-ipsetlists.db"));
  auto p = New(d.RW(), 10ms, nullptr, nullptr);
  ASSERT_TRUE(p) << p.error().Message();
  for (auto* h : {d.RW().get(), d.RO().get()}) {
    std::string mode;
    auto st = h->QueryRow("PRAGMA journal_mode").Scan(mode);
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(mode, "delete");
    int64_t rows = -1;
    st = h->QueryRow("SELECT count(*) FROM ipsetlists.iplistrecord").Scan(rows);
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(rows, 0);
  }
  EXPECT_FALSE(d.CheckWritable());

  messages::Envelope env;
  env.Type = MessageType::SensorIncidentLocalList;
  env.Content = std::vector<Incident>{Inc("a", "192.0.2.1", 2, "1700000000")};
  // Drops what opening the databases and New have logged, so the count below covers RecordIncident
  // alone.
  log.Clear();
  (*p)->RecordIncident(env);
  EXPECT_GE(log.Count(logger::Level::Error, ""), 1u) << "the lost row is logged: " << log.Dump();
  (void)d.RW()->Close();
  (void)d.RO()->Close();
}

}  // namespace
}  // namespace tarrowind::plugins::persistent_storage
