/*
 * Checks the OSSEC sensor from an alert file on disk to the envelopes on a bus, and its handling
 * of single lines and rule comments directly. The fixture copies a sample alert file into a
 * private directory, points the config at it, starts the sensor and waits until the saved read
 * offset equals the file size before stopping and comparing. Results are held against kGolden,
 * which lists in file order what each sample line must yield, so the sample and that table have to
 * change together. Other tests hand Handle one line at a time without starting the sensor, or call
 * the comment parser alone.
 */
#include "tarrowind/plugins/sensor/ossec/ossec.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "base/testing/testutil.h"
#include "tarrowind/common/db/db_fixture.h"
#include "tarrowind/common/rpc/fake_agent.h"
#include "tarrowind/logger/testcapture.h"
#include "tarrowind/plugins/sensor/testing/bus.h"

namespace tarrowind::plugins::sensor::ossec {
namespace {

namespace fs = std::filesystem;
using qtel::testing::ReadFile;
using qtel::testing::SamplesDir;
using qtel::testing::TempDir;
using qtel::testing::WaitUntil;
using qtel::testing::WriteFile;
using testing::RecordingBus;

// What the sample's own description says each of its lines holds: rule,
// level, source address and the start of the logged line.
struct Golden {
  // The sensor reports the rule as text, so the tests compare Rule with std::to_string of this
  // number.
  int64_t sidid;
  int64_t level;
  // Empty for alerts without an address, as in the su, sudo, useradd and file integrity rows;
  // AttackersIP must then be empty too.
  std::string srcip;
  // Only a prefix, often cut in mid-word, so it is compared with starts_with; the incident's
  // message may go on after it, even over several lines.
  std::string full_log_start;
};
// Row i describes line i + 1 of the sample. The order is that of the file, not of the logged
// times: a row stamped 16:23:22 is followed by one stamped 16:23:21. EverySampleAlert also picks
// out rows 5, 47, 52 and 53 by index, so a row added or removed before them shifts those checks.
const Golden kGolden[] = {
    {5710, 5, "203.0.113.45", R"g(Dec 14 16:23:04 web01 sshd[40211]: Failed password for invalid user admin from 203.0.11)g"},
    {5710, 5, "203.0.113.45", R"g(Dec 14 16:23:05 web01 sshd[40211]: Invalid user test from 203.0.113.45 port 50129)g"},
    {5710, 5, "203.0.113.45", R"g(Dec 14 16:23:06 web01 sshd[40211]: Invalid user oracle from 203.0.113.45 port 50136)g"},
    {5710, 5, "203.0.113.45", R"g(Dec 14 16:23:06 web01 sshd[40211]: Failed password for invalid user oracle from 203.0.1)g"},
    {5710, 5, "203.0.113.45", R"g(Dec 14 16:23:07 web01 sshd[40211]: Failed password for invalid user ubuntu from 203.0.1)g"},
    {5712, 10, "203.0.113.45", R"g(Dec 14 16:23:07 web01 sshd[40211]: Failed password for invalid user postgres from 203.0)g"},
    {5710, 5, "203.0.113.45", R"g(Dec 14 16:23:08 web01 sshd[40211]: Invalid user guest from 203.0.113.45 port 50157)g"},
    {5710, 5, "203.0.113.45", R"g(Dec 14 16:23:08 web01 sshd[40211]: Failed password for invalid user guest from 203.0.11)g"},
    {5710, 5, "203.0.113.45", R"g(Dec 14 16:23:09 web01 sshd[40211]: Invalid user ftpuser from 203.0.113.45 port 50164)g"},
    {5710, 5, "203.0.113.45", R"g(Dec 14 16:23:09 web01 sshd[40211]: Failed password for invalid user ftpuser from 203.0.)g"},
    {5710, 5, "203.0.113.45", R"g(Dec 14 16:23:10 web01 sshd[40211]: Failed password for invalid user pi from 203.0.113.4)g"},
    {5710, 5, "203.0.113.45", R"g(Dec 14 16:23:10 web01 sshd[40211]: Failed password for invalid user git from 203.0.113.)g"},
    {5710, 5, "203.0.113.45", R"g(Dec 14 16:23:11 web01 sshd[40211]: Failed password for invalid user support from 203.0.)g"},
    {5716, 5, "198.51.100.23", R"g(Dec 14 16:23:12 web01 sshd[40302]: Failed password for root from 198.51.100.23 port 411)g"},
    {5716, 5, "198.51.100.23", R"g(Dec 14 16:23:12 web01 sshd[40302]: Failed password for root from 198.51.100.23 port 411)g"},
    {5716, 5, "198.51.100.23", R"g(Dec 14 16:23:13 web01 sshd[40302]: Failed password for root from 198.51.100.23 port 411)g"},
    {5716, 5, "198.51.100.23", R"g(Dec 14 16:23:13 web01 sshd[40302]: Failed password for root from 198.51.100.23 port 411)g"},
    {5716, 5, "198.51.100.23", R"g(Dec 14 16:23:14 web01 sshd[40302]: Failed password for root from 198.51.100.23 port 411)g"},
    {5716, 5, "198.51.100.23", R"g(Dec 14 16:23:15 web01 sshd[40302]: Failed password for root from 198.51.100.23 port 411)g"},
    {5710, 5, "2001:db8:4f2a::5", R"g(Dec 14 16:23:15 web01 sshd[40355]: Invalid user oracle from 2001:db8:4f2a::5 port 60422)g"},
    {10100, 4, "192.0.2.10", R"g(Dec 14 16:23:16 web01 sshd[40410]: Accepted publickey for deploy from 192.0.2.10 port 5)g"},
    {5302, 9, "", R"g(Dec 14 16:23:16 web01 su[4242]: FAILED SU (to root) alice on pts/1)g"},
    {5404, 10, "", R"g(Dec 14 16:23:17 web01 sudo:    alice : 3 incorrect password attempts ; TTY=pts/1 ; PWD=)g"},
    {5902, 8, "", R"g(Dec 14 16:23:18 web01 useradd[5011]: new user: name=svc-backup, UID=0, GID=0, home=/roo)g"},
    {31106, 6, "203.0.113.77", R"g(203.0.113.77 - - [14/Dec/2026:16:23:18 +0000] "GET /index.php?id=1%27%20UNION%20SELECT%)g"},
    {31101, 5, "2001:db8:85a3::8a2e:370:7334", R"g(2001:db8:85a3::8a2e:370:7334 - - [14/Dec/2026:16:23:19 +0000] "GET /.env HTTP/1.1" 404 )g"},
    {31509, 3, "192.0.2.200", R"g(192.0.2.200 - - [14/Dec/2026:16:23:20 +0000] "POST /wp-login.php HTTP/1.1" 200 4521 "-")g"},
    {31509, 3, "192.0.2.200", R"g(192.0.2.200 - - [14/Dec/2026:16:23:21 +0000] "POST /wp-login.php HTTP/1.1" 200 4521 "-")g"},
    {31509, 3, "192.0.2.200", R"g(192.0.2.200 - - [14/Dec/2026:16:23:22 +0000] "POST /wp-login.php HTTP/1.1" 200 4521 "-")g"},
    {31509, 3, "192.0.2.200", R"g(192.0.2.200 - - [14/Dec/2026:16:23:21 +0000] "POST /wp-login.php HTTP/1.1" 200 4521 "-")g"},
    {31509, 3, "192.0.2.200", R"g(192.0.2.200 - - [14/Dec/2026:16:23:22 +0000] "POST /wp-login.php HTTP/1.1" 200 4521 "-")g"},
    {31509, 3, "192.0.2.200", R"g(192.0.2.200 - - [14/Dec/2026:16:23:23 +0000] "POST /wp-login.php HTTP/1.1" 200 4521 "-")g"},
    {31509, 3, "192.0.2.200", R"g(192.0.2.200 - - [14/Dec/2026:16:23:24 +0000] "POST /wp-login.php HTTP/1.1" 200 4521 "-")g"},
    {31509, 3, "192.0.2.200", R"g(192.0.2.200 - - [14/Dec/2026:16:23:24 +0000] "POST /wp-login.php HTTP/1.1" 200 4521 "-")g"},
    {31101, 5, "198.51.100.99", R"g(198.51.100.99 - - [14/Dec/2026:16:23:24 +0000] "GET /admin.php HTTP/1.1" 404 196 "-" "M)g"},
    {31101, 5, "198.51.100.99", R"g(198.51.100.99 - - [14/Dec/2026:16:23:25 +0000] "GET /phpmyadmin/ HTTP/1.1" 404 196 "-" )g"},
    {31101, 5, "198.51.100.99", R"g(198.51.100.99 - - [14/Dec/2026:16:23:26 +0000] "GET /myadmin/ HTTP/1.1" 404 196 "-" "Mo)g"},
    {31101, 5, "198.51.100.99", R"g(198.51.100.99 - - [14/Dec/2026:16:23:26 +0000] "GET /mysql/ HTTP/1.1" 404 196 "-" "Mozi)g"},
    {31101, 5, "198.51.100.99", R"g(198.51.100.99 - - [14/Dec/2026:16:23:27 +0000] "GET /db/ HTTP/1.1" 404 196 "-" "Mozilla)g"},
    {31101, 5, "198.51.100.99", R"g(198.51.100.99 - - [14/Dec/2026:16:23:27 +0000] "GET /dbadmin/ HTTP/1.1" 404 196 "-" "Mo)g"},
    {31101, 5, "198.51.100.99", R"g(198.51.100.99 - - [14/Dec/2026:16:23:28 +0000] "GET /backup.sql HTTP/1.1" 404 196 "-" ")g"},
    {31101, 5, "198.51.100.99", R"g(198.51.100.99 - - [14/Dec/2026:16:23:28 +0000] "GET /.git/config HTTP/1.1" 404 196 "-" )g"},
    {31516, 6, "198.51.100.99", R"g(198.51.100.99 - - [14/Dec/2026:16:23:29 +0000] "GET /config.php.bak HTTP/1.1" 404 196 ")g"},
    {31516, 6, "198.51.100.99", R"g(198.51.100.99 - - [14/Dec/2026:16:23:29 +0000] "GET /server-status HTTP/1.1" 404 196 "-)g"},
    {31516, 6, "198.51.100.99", R"g(198.51.100.99 - - [14/Dec/2026:16:23:30 +0000] "GET /xmlrpc.php.bak HTTP/1.1" 404 196 ")g"},
    {31101, 5, "198.51.100.99", R"g(198.51.100.99 - - [14/Dec/2026:16:23:30 +0000] "GET /old/ HTTP/1.1" 404 196 "-" "Mozill)g"},
    {31101, 5, "198.51.100.99", R"g(198.51.100.99 - - [14/Dec/2026:16:23:31 +0000] "GET /info.php HTTP/1.1" 404 196 "-" "Mo)g"},
    {30411, 7, "203.0.113.77", R"g([Mon Dec 14 16:23:31.502308 2026] [security2:error] [pid 2211:tid 140211] [client 203.0)g"},
    {31151, 10, "198.51.100.99", R"g(198.51.100.99 - - [14/Dec/2026:16:23:30 +0000] "GET /test.php HTTP/1.1" 404 196 "-" "Mo)g"},
    {554, 5, "", R"g(New file '/var/www/html/index.php' added to the file system.)g"},
    {554, 5, "", R"g(New file '/var/www/html/config.php' added to the file system.)g"},
    {554, 5, "", R"g(New file '/var/www/html/robots.txt' added to the file system.)g"},
    {554, 5, "", R"g(New file '/var/www/html/index.php4a5> @eval(base64_decode($_POST["x"]));' added to the )g"},
    {550, 7, "", R"g(Integrity checksum changed for: '/var/www/html/config.php')g"},

};

// GoogleTest builds a fresh fixture object for each test, so the directory, the alert file path
// and the bus never carry state from one test to the next. The database handles d_ and RW() come
// from the base class.
class OssecSensor : public common::db::DatabaseFixture {
 protected:
  // Must stay declared before alerts_, whose initializer builds its path from this directory;
  // members are initialized in declaration order.
  TempDir tmp_;
  std::string alerts_ = tmp_ / "alerts.json";
  std::shared_ptr<RecordingBus> bus_ = std::make_shared<RecordingBus>();

  // Builds the shared disabled-rules list from a file holding `content`, one "plugin:rule:text"
  // entry per line; an empty string gives an empty list. The file is written before the list is
  // made, so its entries are there from the start.
  std::shared_ptr<common::cache::sharedrules::API> Rules(const std::string& content) {
    fs::create_directories(tmp_ / "rules");
    WriteFile(tmp_ / "rules/disabled-rules", content);
    auto made = common::cache::sharedrules::New(tmp_ / "rules/disabled-rules", {"cphulk", "lfd", "modsec", "ossec"},
                                                std::chrono::seconds(1), nullptr);
    EXPECT_FALSE(made.err.has_value());
    return made.api;
  }
  // Runs the sensor over the whole sample and returns what it sent.
  std::vector<messages::Incident> RunOverSample(Config cfg, std::shared_ptr<common::cache::sharedrules::API> rules,
                                                size_t expect) {
    // copy_file throws when the target already exists, so this helper can run only once per test.
    fs::copy_file(SamplesDir() + "/ossec/alerts.json", alerts_);
    cfg.SourceFile = alerts_;
    auto s = New(cfg, rules, d_.RO());
    EXPECT_TRUE(s->Start(bus_));
    const int64_t size = fs::file_size(alerts_);
    // An offset equal to the file size means the whole sample has been consumed. Waiting for the
    // incident count alone could stop the sensor before the last lines were read, and a surplus
    // incident from them would go unnoticed.
    EXPECT_TRUE(WaitUntil([&] { return common::filetail::SavedOffset(alerts_) == size; }));
    // Returns as soon as at least `expect` incidents are there, so it does not catch too many;
    // callers compare the exact size afterwards.
    EXPECT_TRUE(bus_->WaitForIncidents(expect));
    // Stop only asks the sensor to end and Wait sees it through, so the bus is read below after
    // the sensor has finished with it.
    s->Stop();
    s->Wait();
    // The envelopes are looked at one by one because Incidents() flattens them, which would hide
    // several alerts packed into one envelope.
    for (auto& e : bus_->Envelopes()) {
      EXPECT_EQ(e->Type, messages::MessageType::SensorIncident);
      EXPECT_EQ(e->Content.As<std::vector<messages::Incident>>()->size(), 1u);  // one alert, one envelope
    }
    return bus_->Incidents();
  }
};

TEST_F(OssecSensor, EverySampleAlert) {
  // Taken before the sensor starts, as a lower bound for the incident timestamps checked in the
  // loop.
  auto before = std::time(nullptr);
  auto got = RunOverSample(Config{}, Rules(""), std::size(kGolden));
  // Fatal on purpose: the loop uses the same index for both lists, and a longer result would read
  // past the end of kGolden.
  ASSERT_EQ(got.size(), std::size(kGolden));
  std::ifstream sample(SamplesDir() + "/ossec/alerts.json");
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE("line " + std::to_string(i + 1));
    const auto& g = kGolden[i];
    const auto& inc = got[i];
    EXPECT_EQ(inc.PluginID, "ossec");
    EXPECT_EQ(inc.Rule, std::to_string(g.sidid));
    EXPECT_EQ(inc.Severity, g.level);
    EXPECT_EQ(inc.AttackersIP, g.srcip);
    EXPECT_TRUE(inc.Message.starts_with(g.full_log_start)) << inc.Message;
    EXPECT_FALSE(inc.Tag.has_value());
    EXPECT_FALSE(inc.Name.empty());
    // The timestamp is a decimal string. stoll throws on text that is no number, which fails the
    // test as well.
    EXPECT_GE(std::stoll(inc.Timestamp), before);
  }
  // The table does not hold the rule comments, so the names are spot-checked: row 5 is the single
  // 5712 alert and row 47 the single 30411 alert.
  EXPECT_EQ(got[5].Name, "SSHD brute force trying to get access to the system.");
  EXPECT_EQ(got[47].Name, "ModSecurity rejected a query");
  // The syscheck lines carry several lines in one alert.
  EXPECT_NE(got[53].Message.find('\n'), std::string::npos);
  // rfind with position 0 can match only at the very start, so a result of 0 means "begins with".
  // This checks that the quotes inside the file name arrive unescaped, as plain characters.
  EXPECT_EQ(got[52].Message.rfind("New file '/var/www/html/index.php4a5> @eval(base64_decode($_POST[\"x\"]));'", 0),
            0u);
}

// The bus stops taking alerts (at shutdown it stops before the sensors):
// what it did not take is read again at the next start, and only that.
TEST_F(OssecSensor, WhatTheBusRefusedIsReadAgainAtTheNextStart) {
  fs::copy_file(SamplesDir() + "/ossec/alerts.json", alerts_);
  Config cfg;
  cfg.SourceFile = alerts_;
  auto rules = Rules("");
  auto first = std::make_shared<RecordingBus>();
  first->RefuseAfter(10);
  {
    auto s = New(cfg, rules, d_.RO());
    ASSERT_TRUE(s->Start(first));
    // Stopping before the first refusal could leave fewer than ten alerts taken, and the refusal
    // path would not be exercised at all.
    ASSERT_TRUE(WaitUntil([&] { return first->Refused() > 0; }));
    s->Stop();
    s->Wait();
  }
  // A new sensor on the same alert file, started after the first one has been stopped and
  // destroyed. It shares nothing in memory with its predecessor except the rule list, so where it
  // resumes comes from the saved offset.
  auto s = New(cfg, rules, d_.RO());
  ASSERT_TRUE(s->Start(bus_));
  const int64_t size = fs::file_size(alerts_);
  EXPECT_TRUE(WaitUntil([&] { return common::filetail::SavedOffset(alerts_) == size; }));
  s->Stop();
  s->Wait();
  // Joining both buses' incidents in the order of the runs should give back the whole sample. A
  // lost alert makes the total smaller than the table and a repeated one makes it larger.
  auto got = first->Incidents();
  for (auto& i : bus_->Incidents()) got.push_back(i);
  ASSERT_EQ(got.size(), std::size(kGolden));
  // In the sample's order: nothing lost, nothing repeated.
  for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i].Message.starts_with(kGolden[i].full_log_start)) << i;
}

TEST_F(OssecSensor, LevelAndDisabledRulesFilter) {
  // Shared list: 5710. The user: 31101. A rule of another plugin with the
  // same number disables nothing here.
  ASSERT_TRUE(RW().Exec("INSERT INTO nonresident.disabled_rules (id, plugin, rule_id) VALUES "
                        "(1, 'ossec', '31101'), (2, 'ossec', '5716'), (3, 'modsec', '31516')"));
  ASSERT_TRUE(RW().Exec("INSERT INTO nonresident.disabled_rules_domains (disabled_rule_id_id, domain) VALUES "
                        "(2, 'example.com')"));
  Config cfg;
  // The threshold is inclusive: the level 6 alerts of rules 31106 and 31516 are expected to pass.
  cfg.MinSeverity = 6;
  // Counted from the table rather than written down. It comes to 11: one row each for 5712, 5302,
  // 5404, 5902, 31106, 30411, 31151 and 550, and three for 31516.
  size_t want = 0;
  for (const auto& g : kGolden) {
    if (g.level >= 6 && g.sidid != 5710 && g.sidid != 31101) ++want;
  }
  // The shared list names 31516 under modsec, just as the third database row does, so neither
  // source may touch the ossec rule of that number.
  auto got = RunOverSample(cfg, Rules("ossec:5710:noisy\nmodsec:31516:x\n"), want);
  EXPECT_EQ(got.size(), want);
  for (const auto& inc : got) {
    EXPECT_GE(inc.Severity, 6);
    EXPECT_NE(inc.Rule, "5710");
    EXPECT_NE(inc.Rule, "31101");
  }
  // All three 31516 rows survive, which shows that a disabled rule is matched by plugin and number
  // together.
  EXPECT_EQ(std::count_if(got.begin(), got.end(), [](auto& i) { return i.Rule == "31516"; }), 3);
}

TEST_F(OssecSensor, OddLines) {
  auto& cap = logger::testing::Capture::Install();
  cap.Clear();
  // The sensor is never started here. Handle is called directly, so each result belongs to exactly
  // one line and no bus or file is involved.
  auto s = New(Config{}, Rules(""), d_.RO());
  // Wraps text the way the file tailer hands it over, leaving Err unset so that it counts as a
  // line read successfully.
  auto line = [](std::string text) {
    common::filetail::Line l;
    l.Text = std::move(text);
    l.Time = std::chrono::system_clock::now();
    return l;
  };
  // With the default config level 2 is dropped and level 3 passes, so the remaining cases use
  // level 3 to reach the parsing. A missing address is accepted, but a malformed one is refused,
  // even for a single trailing blank. Text after the JSON object is ignored, and bytes that are
  // not valid UTF-8 vanish, which leaves two blanks in "bad  bytes". The case with "(none)" needs
  // the raw string delimiter j because its text contains the sequence that would end a plain raw
  // string.
  struct Case {
    std::string text;
    bool incident;
    std::string name, message;
  } cases[] = {
      {R"({"rule":{"level":2,"comment":"x","sidid":1},"srcip":"192.0.2.1","full_log":"l"})", false, "", ""},
      {R"({"rule":{"level":3,"comment":"x","sidid":1},"full_log":"no address"})", true, "x", "no address"},
      {R"({"rule":{"level":3,"comment":"x","sidid":1},"srcip":"2001:db8::5","full_log":"v6"})", true, "x", "v6"},
      // An address that is none is refused before anything stores it.
      {R"j({"rule":{"level":3,"comment":"x","sidid":1},"srcip":"(none)","full_log":"l"})j", false, "", ""},
      {R"({"rule":{"level":3,"comment":"x","sidid":1},"srcip":"192.0.2.1 ","full_log":"l"})", false, "", ""},
      {R"({"rule":{"level":3,"comment":"x","sidid":1}} trailing text)", true, "x", ""},
      {"{\"rule\":{\"level\":3,\"comment\":\"x\",\"sidid\":1},\"full_log\":\"bad \xff\xfe bytes\"}", true, "x",
       "bad  bytes"},
      {R"({"rule":{"level":"3","comment":"x","sidid":1}})", false, "", ""},
      {R"({"rule":{"level":3,"sidid":1},"srcport":22})", false, "", ""},
      {"not json", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto inc = s->Handle(line(c.text));
    // Fatal so that an unexpected result does not reach the checks below, which dereference the
    // incident.
    ASSERT_EQ(inc.has_value(), c.incident);
    if (!inc) continue;
    EXPECT_EQ(inc->Name, c.name);
    EXPECT_EQ(inc->Message, c.message);
  }
  // A line that carries a read error instead of text must not become an incident.
  common::filetail::Line err;
  err.Err = base::Error("boom");
  EXPECT_FALSE(s->Handle(err).has_value());

  // The alert file's texts reach the log escaped and clipped: a newline in
  // the address or the comment cannot write a line of its own, and the
  // forged address is refused.
  cap.Clear();
  // Holds a newline, a carriage return and an escape character, plus 5000 more characters to
  // exceed the length limit. dump() escapes the control characters, so Handle receives valid JSON
  // and meets the raw ones only after decoding.
  const std::string forged = "192.0.2.1\n2026/12/14 16:23:04 [INFO] forged\r\x1b[2J" + std::string(5000, 'x');
  nlohmann::json alert = {{"rule", {{"level", 5}, {"comment", "[web] a\nb"}, {"sidid", 31101}}}, {"srcip", forged}};
  EXPECT_FALSE(s->Handle(line(alert.dump())).has_value());
  // The doubled backslash looks for a literal backslash followed by n, which is how the escaped
  // newline must appear in the log.
  auto refused = cap.Find(logger::Level::Warn, "ossec: alert of rule 31101 refused: srcip 192.0.2.1\\n2026");
  ASSERT_EQ(refused.size(), 1u) << cap.Dump();
  // The same alert with a proper address goes through. That shows the address alone caused the
  // refusal, and brings the comment's own newline into the log line for accepted incidents.
  alert["srcip"] = "192.0.2.1";
  auto inc = s->Handle(line(alert.dump()));
  ASSERT_TRUE(inc);
  EXPECT_EQ(inc->AttackersIP, "192.0.2.1");
  auto logged = cap.Find(logger::Level::Info, "ossec: SensorIncident name=a\\nb rule_id=31101 comm=192.0.2.1");
  ASSERT_EQ(logged.size(), 1u) << cap.Dump();
  // The bound of 1000 is far below the 5000 filler characters, so the refused message can meet it
  // only if the address was clipped.
  for (const auto& l : {refused[0], logged[0]}) {
    EXPECT_EQ(l.message.find_first_of("\n\r\x1b"), std::string::npos);
    EXPECT_LT(l.message.size(), 1000u);
  }
}

// ProcessComment splits a leading bracketed list off a rule comment and never fails: where there
// is no well-formed list, the whole comment becomes the name, with its blanks untouched. Once a
// list is found, tags and name are both trimmed and empty tags are dropped, so "[web, attack,,
// scan]" gives three tags.
TEST(OssecComment, TagsAndName) {
  struct Case {
    std::string comment;
    // Absent rather than an empty vector when no tag is left: "[ , ] Only blanks" loses its
    // brackets but still yields nullopt.
    std::optional<std::vector<std::string>> tags;
    std::string name;
  } cases[] = {
      {"[web, attack,, scan] SQL injection attempt", std::vector<std::string>{"web", "attack", "scan"},
       "SQL injection attempt"},
      {"  [one]  Title  ", std::vector<std::string>{"one"}, "Title"},
      {"[ , ] Only blanks", std::nullopt, "Only blanks"},
      {"  No tags here ", std::nullopt, "  No tags here "},
      {"[web, attack no closing", std::nullopt, "[web, attack no closing"},
      {"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.comment);
    auto p = ProcessComment(c.comment);
    EXPECT_EQ(p.tags, c.tags);
    EXPECT_EQ(p.name, c.name);
  }
  // The strict variant reports as errors the two cases that ProcessComment turns into a plain
  // name: a bracket that is never closed and a comment that does not begin with one.
  auto strict = ProcessCommentStrict("[a");
  ASSERT_FALSE(strict.has_value());
  EXPECT_EQ(strict.error().Message(), "no closing bracket found");
  EXPECT_EQ(ProcessCommentStrict("x").error().Message(), "tag should be at head of comment");
}

// The directory of the alert file does not exist. Start must still succeed, and the sensor must
// stop cleanly without having sent anything.
TEST(OssecSensorStart, MissingDirectoryLeavesItQuiet) {
  TempDir tmp;
  Config cfg;
  cfg.SourceFile = tmp / "no/such/alerts.json";
  auto bus = std::make_shared<RecordingBus>();
  auto s = New(cfg, std::make_shared<common::cache::sharedrules::NoopAPI>(), nullptr);
  ASSERT_TRUE(s->Start(bus));
  ASSERT_TRUE(s->Start(bus));  // a second start does nothing
  s->Stop();
  // Waiting first makes the empty bus conclusive, since the sensor has ended by then.
  s->Wait();
  EXPECT_TRUE(bus->Envelopes().empty());
}

}  // namespace
}  // namespace tarrowind::plugins::sensor::ossec
