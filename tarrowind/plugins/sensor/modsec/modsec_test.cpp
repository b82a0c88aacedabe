#include "tarrowind/plugins/sensor/modsec/modsec.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/testing/testutil.h"
#include "tarrowind/common/db/db_fixture.h"
#include "tarrowind/plugins/sensor/testing/bus.h"

namespace tarrowind::plugins::sensor::modsec {
namespace {

namespace fs = std::filesystem;
using qtel::testing::ReadFile;
using qtel::testing::SamplesDir;
using qtel::testing::TempDir;
using qtel::testing::WaitUntil;
using qtel::testing::WriteFile;
using testing::RecordingBus;

// Keeps what the process-wide logger writes, for the checks on what a
// failed payload leaves in the log.
class LogCapture : public logger::Output {
 public:
  static LogCapture& Get() {
    static auto* c = [] {
      auto out = std::make_shared<LogCapture>();
      logger::AddOutput(out);
      return out.get();
    }();
    return *c;
  }
  bool Enabled(logger::Level) const override { return true; }
  void Write(const logger::Entry& e) override {
    std::lock_guard lk(mu_);
    text_ += e.message + "\n";
  }
  base::Status Sync() override { return {}; }
  std::string Text() {
    std::lock_guard lk(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

TEST(ModsecFraming, PayloadTypes) {
  using F = AuditLogFormat;
  struct Case {
    std::string line;
    F type;
  } cases[] = {
      {"--9d72d01b-A--", F::NativeSerial},
      {"---abc123---A---", F::NativeSerial},
      {"--9d72d01b-B--", F::Unknown},
      {" --9d72d01b-A--", F::Unknown},  // the boundary must start the line
      {"  {\"transaction\":{}}", F::JSON},
      {"shop.example.test 198.51.100.7 - - [14/Dec/2026:13:07:33 +0000] \"GET / HTTP/1.1\"", F::NativeConcurrent},
      {"192.0.2.1 x", F::NativeConcurrent},
      {"\xe9t\xe9", F::NativeConcurrent},  // a Latin-1 letter
      {"\xd7x", F::Unknown},               // the multiplication sign is no letter
      {"   ", F::Unknown},
      {"", F::Unknown},
      {"[Mon Dec 14]", F::Unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(DetectPayloadType(c.line), c.type);
  }
  EXPECT_FALSE(IsEndOfPayload(F::NativeSerial, "--9d72d01b-Z--"));  // the record tracker decides
  EXPECT_TRUE(IsEndOfPayload(F::NativeConcurrent, "anything"));
  EXPECT_TRUE(IsEndOfPayload(F::JSON, "  \"a\": 1 }  "));
  EXPECT_FALSE(IsEndOfPayload(F::JSON, "{\"a\":1} trailing"));
  EXPECT_FALSE(IsEndOfPayload(F::Unknown, "}"));
}

TEST(ModsecFraming, OwnRules) {
  struct Case {
    std::string rule;
    bool own;
  } cases[] = {
      {"33300", true},    {"33399", true},    {"77000000", true},  {"88999999", true},  {"+33301", true},
      {"033301", true},   {"33299", false},   {"33400", false},    {"949110", false},   {"78000000", false},
      {"89000000", false}, {"", false},       {"abc", false},      {" 33301", false},   {"33301 ", false},
      {"-33301", false},  {"99999999999999999999", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    messages::Incident inc;
    inc.Rule = c.rule;
    EXPECT_EQ(IsOwnRule(inc), c.own);
  }
}

// The ModSecurity 2 JSON sample's record (one line) of `rule`.
std::string JsonSampleRecord(const std::string& rule) {
  std::ifstream in(SamplesDir() + "/waf/modsec2-json/modsec_audit.json");
  std::string record;
  for (std::string l; std::getline(in, l);) {
    if (l.find(rule) != std::string::npos) record = l;
  }
  return record;
}

class ModsecSensorTest : public common::db::DatabaseFixture {
 protected:
  TempDir tmp_;
  std::string log_ = tmp_ / "modsec_audit.log";
  std::shared_ptr<RecordingBus> bus_ = std::make_shared<RecordingBus>();
  base::Duration tick_ = std::chrono::milliseconds(200);

  std::shared_ptr<common::cache::sharedrules::API> Rules(const std::string& content) {
    fs::create_directories(tmp_ / "rules");
    WriteFile(tmp_ / "rules/disabled-rules", content);
    auto made = common::cache::sharedrules::New(tmp_ / "rules/disabled-rules", {"cphulk", "lfd", "modsec", "ossec"},
                                                std::chrono::seconds(1), nullptr);
    EXPECT_FALSE(made.err.has_value());
    return made.api;
  }
  std::shared_ptr<ModsecSensor> Sensor(const std::string& dir, std::shared_ptr<common::cache::sharedrules::API> rules) {
    AuditLogPlaces places{[this](const base::Context&) -> base::Result<std::string> { return log_; },
                          [dir](const base::Context&) -> base::Result<std::string> { return dir; }};
    return New(places, rules ? rules : Rules(""), tick_, d_.RO());
  }
  // Follows the log with a new sensor that sends to `bus` until the saved
  // offset passes all the log holds, then stops it.
  void FollowToTheEnd(const std::shared_ptr<RecordingBus>& bus, const std::string& dir = "",
                      std::shared_ptr<common::cache::sharedrules::API> rules = nullptr) {
    auto s = Sensor(dir, rules);
    EXPECT_TRUE(s->Start(bus));
    const int64_t size = fs::file_size(log_);
    EXPECT_TRUE(WaitUntil([&] { return common::filetail::SavedOffset(log_) == size; }, std::chrono::seconds(30)));
    s->Stop();
    s->Wait();
  }
  // Follows a copy of `sample` until the follower has handed over all of
  // it, stops, and returns the incidents sent.
  std::vector<messages::Incident> Run(const std::string& sample, const std::string& dir = "",
                                      std::shared_ptr<common::cache::sharedrules::API> rules = nullptr) {
    fs::remove(log_);
    fs::copy_file(sample, log_);
    FollowToTheEnd(bus_, dir, rules);
    // Each envelope goes into the plugin manager's log line whole.
    for (const auto& env : bus_->Envelopes()) {
      std::string line;
      EXPECT_NO_THROW(env->AppendString(line));
    }
    return bus_->Incidents();
  }
  static std::map<std::string, int> ByRule(const std::vector<messages::Incident>& incs) {
    std::map<std::string, int> m;
    for (auto& i : incs) m[i.Rule + " " + i.AttackersIP]++;
    return m;
  }
};

// The product's own rules among the requests that made the samples, by
// rule and client address; the same for every format of the same requests.
const std::map<std::string, int> kWafGolden = {
    {"88999999 198.51.100.7", 1}, {"88999999 2001:db8:1::a1", 1}, {"33301 198.51.100.23", 1},
    {"33301 2001:db8:1::a1", 1},  {"33302 203.0.113.99", 1},      {"77000123 198.51.100.7", 1},
    {"88000042 127.0.0.1", 1},    {"88000042 ::1", 1},
};

TEST_F(ModsecSensorTest, EverySample) {
  struct Case {
    std::string sample, dir;
    std::map<std::string, int> want;
  } cases[] = {
      {"/waf/modsec2-serial/modsec_audit.log", "", kWafGolden},
      {"/waf/modsec2-concurrent/modsec_audit_index.log", "/waf/modsec2-concurrent/audit", kWafGolden},
      {"/waf/modsec2-json/modsec_audit.json", "", kWafGolden},
      {"/waf/modsec3-json/modsec_audit.json", "", kWafGolden},
      {"/waf/modsec3-serial/modsec_audit.log", "", kWafGolden},
      {"/coraza/audit-ABCDEFHIJKZ.log",
       "",
       {{"77000123 203.0.113.45", 2},
        {"77000310 198.51.100.20", 1},
        {"77000150 2001:db8::17", 1},
        {"77000200 203.0.113.45", 1}}},
      {"/coraza/audit-ABIJDEFHZ.log",
       "",
       {{"77000200 203.0.113.45", 2},
        {"77000310 198.51.100.20", 1},
        {"77000123 203.0.113.45", 1},
        {"77000410 2001:db8::17", 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sample);
    bus_ = std::make_shared<RecordingBus>();
    fs::remove(log_ + ".filetail.state");
    auto got = Run(SamplesDir() + c.sample, c.dir.empty() ? "" : SamplesDir() + c.dir);
    EXPECT_EQ(ByRule(got), c.want);
    for (const auto& inc : got) {
      EXPECT_EQ(inc.PluginID, "modsec");
      EXPECT_FALSE(inc.Domain.empty());
      for (const auto& [name, value] : inc.Advanced.Headers.value_or(messages::HeadersData{})) {
        // The credentials the requests carried never leave in clear.
        EXPECT_EQ(value.find("YWxpY2U6Y29ycmVjdCBob3JzZQ"), std::string::npos) << name;
        EXPECT_EQ(value.find("8f2b1c0e9d7a"), std::string::npos) << name;
      }
    }
  }
}

// The record of `serial` in `text` with `added` more bytes of request body
// announced, as the client that sent them announced them.
std::string WithLength(std::string text, const std::string& serial, size_t added) {
  const size_t b = text.find("--" + serial + "-B--\n");
  const size_t at = text.find("Content-Length: ", b);
  EXPECT_LT(at, text.find("--" + serial + "-C--\n")) << serial;
  const size_t from = at + 16, to = text.find('\n', from);
  return text.replace(from, to - from, std::to_string(std::stoull(text.substr(from, to - from)) + added));
}

// The record of `serial` in `text` with `insert` put into its request body
// after the body's first line.
std::string InBody(const std::string& text, const std::string& serial, const std::string& insert) {
  const std::string c = "--" + serial + "-C--\n";
  size_t at = text.find(c);
  EXPECT_NE(at, std::string::npos) << serial;
  at = text.find('\n', at + c.size()) + 1;
  return WithLength(text.substr(0, at) + insert + text.substr(at), serial, insert.size());
}

// Lines a client put into its request body after the body's first line
// (section C of the record of `serial`): boundaries of other serials, a whole
// record of its own that blames 203.0.113.29, and the start of one more that
// never ends. A client cannot know the serial of the record its request
// makes, so it cannot plant that one's boundaries.
std::string PlantInBody(const std::string& text, const std::string& serial, const std::string& filler = "",
                        const std::string& after = "") {
  const std::string planted =
      "--0badf00d-Z--\n"
      "--0badf00d-A--\n"
      "[14/Dec/2026:13:07:29.623369 +0000] planted 203.0.113.29 40000 192.0.2.10 80\n"
      "--0badf00d-B--\n"
      "GET /elsewhere HTTP/1.1\n"
      "Host: other.example.test\n"
      "--0badf00d-H--\n"
      "Message: Access denied with code 403 (phase 2). [id \"77000123\"] [msg \"planted\"] [severity \"CRITICAL\"]\n"
      "--0badf00d-Z--\n"
      "\n"
      "--0badf00d-L--\n"
      "--c0ffee00-A--\n";
  return InBody(text, serial, filler + planted + after);
}

// Lines of `size` bytes or a little more.
std::string Upload(size_t size) {
  std::string upload;
  while (upload.size() < size) upload += std::string(999, 'u') + "\n";
  return upload;
}

// Boundary-shaped lines in a request body neither end nor change the record:
// its trailer is still read, however large the body, and the records after
// it are read as well.
TEST_F(ModsecSensorTest, BoundaryLinesInTheBodyEndNoRecord) {
  auto check = [&](const std::vector<messages::Incident>& got) {
    EXPECT_EQ(ByRule(got), kWafGolden);
    for (const auto& inc : got) {
      if (inc.AttackersIP == "198.51.100.23") { EXPECT_EQ(inc.Domain, "shop.example.test"); }
    }
  };
  // An upload of 9 MB before the planted lines.
  const std::string upload = Upload(9 << 20);
  for (const std::string& filler : {std::string(), upload}) {
    SCOPED_TRACE(filler.size());
    {
      SCOPED_TRACE("serial");
      bus_ = std::make_shared<RecordingBus>();
      fs::remove(log_ + ".filetail.state");
      WriteFile(tmp_ / "planted.log",
                PlantInBody(ReadFile(SamplesDir() + "/waf/modsec2-serial/modsec_audit.log"), "13765455", filler));
      check(Run(tmp_ / "planted.log"));
    }
    {
      SCOPED_TRACE("concurrent");
      bus_ = std::make_shared<RecordingBus>();
      fs::remove(log_ + ".filetail.state");
      const std::string audit = tmp_ / "audit";
      fs::remove_all(audit);
      fs::copy(SamplesDir() + "/waf/modsec2-concurrent/audit", audit, fs::copy_options::recursive);
      const std::string record =
          audit + "/www-data/20261214/20261214-1307/20261214-130733-ax_qFfpzVMirl-JYoJ7wWwAAAAA";
      WriteFile(record, PlantInBody(ReadFile(record), "91e37831", filler));
      check(Run(SamplesDir() + "/waf/modsec2-concurrent/modsec_audit_index.log", audit));
    }
  }
}

// The server writes a record whole, so the rest of a record is in the log
// by the time a record planted at the head of its body is read: however
// long that body takes to read, the planted record is its text. (Read
// through the follower at a tick of a few milliseconds, the 16 MB after it
// take many ticks.)
TEST_F(ModsecSensorTest, PlantedRecordAtTheHeadOfALongBodyIsItsText) {
  tick_ = std::chrono::milliseconds(5);
  WriteFile(tmp_ / "planted.log", PlantInBody(ReadFile(SamplesDir() + "/waf/modsec2-serial/modsec_audit.log"),
                                              "13765455", "", Upload(16 << 20)));
  EXPECT_EQ(ByRule(Run(tmp_ / "planted.log")), kWafGolden);
}

// A body of tiny whole records (an A and a Z line each) costs the sensor
// time and memory in proportion to its size: the attacks before and after
// such an upload are reported.
TEST_F(ModsecSensorTest, BodyOfTinyRecordsStallsNothing) {
  std::string tiny;
  while (tiny.size() < 20 << 20) tiny += "--1-A--\n--1-Z--\n";
  WriteFile(tmp_ / "tiny.log", PlantInBody(ReadFile(SamplesDir() + "/waf/modsec2-serial/modsec_audit.log"),
                                           "13765455", tiny));
  EXPECT_EQ(ByRule(Run(tmp_ / "tiny.log")), kWafGolden);
}

// A record the server stopped writing (a full disk, a file-size limit, a
// child killed) is followed by the next records at the point where the
// write stopped, even in mid-line. Where the cut shows by what follows
// (an A of the cut record's own serial anywhere; another record's A, as the
// engine writes it, at the start of a line or glued to one of the lines the
// engine writes or to any of the record's own boundary lines, with that
// record's header and B after it) the next record is read at once. In a body only the record's own boundary ends it, until
// the body runs past the size its request announced: the record that began
// in the body and is open then is followed to its end, never reported, and
// what follows is read afresh. Records that began in a cut record's body
// are counted; the follower's saved position moves on, so that a restart
// reads the records after them.
TEST_F(ModsecSensorTest, RecordsAfterARecordCutShort) {
  auto& capture = LogCapture::Get();
  const std::string sample = ReadFile(SamplesDir() + "/waf/modsec2-serial/modsec_audit.log");
  auto record = [&](const std::string& serial) {
    const size_t from = sample.find("--" + serial + "-A--\n");
    const std::string z = "--" + serial + "-Z--\n";
    return sample.substr(from, sample.find(z, from) + z.size() - from);
  };
  auto renamed = [](std::string text, const std::string& from, const std::string& to) {
    for (size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, from.size(), to);
    return text;
  };
  // The record of 198.51.100.23 (under a serial of its own) up to the end of
  // the line holding `last` after the boundary `section`.
  auto cut_after = [&](const std::string& text, const std::string& section, const std::string& last) {
    const std::string c = "--13765455-" + section + "--\n";
    const size_t at = text.find(last, text.find(c) + c.size());
    return renamed(text.substr(0, text.find('\n', at) + 1), "13765455", "5ca1ab1e");
  };
  auto no_end = [](const std::string& text) { return text.substr(0, text.size() - 1); };
  // Its whole body, then the sample's records: the first of them runs the
  // body past its announced size.
  const std::string cut = cut_after(record("13765455"), "C", "\n");
  const std::string planted_cut = cut_after(PlantInBody(record("13765455"), "13765455"), "C", "--c0ffee00-A--");
  const std::string mid_line = no_end(cut);
  // Cut in mid-line in its response headers and in its trailer.
  const std::string in_headers = no_end(cut_after(record("13765455"), "F", "Connection"));
  const std::string in_trailer = no_end(cut_after(record("13765455"), "H", "Message"));
  // The record of 203.0.113.99 under the cut record's serial.
  const std::string same_serial = renamed(record("cc387f30"), "cc387f30", "5ca1ab1e");
  // The record of 198.51.100.23 planting one for 203.0.113.29 in its body,
  // then the sample.
  const std::string planting = PlantInBody(record("13765455"), "13765455") + sample;
  auto twice = kWafGolden;
  twice["33301 198.51.100.23"] = 2;
  auto thrice = kWafGolden;
  thrice["33301 198.51.100.23"] = 3;
  const std::map<std::string, int> own = {{"33302 203.0.113.99", 1}};
  // Cut in its boundary line of `letter`, `kept` bytes after the letter
  // (section I: its request body kept as I).
  auto in_boundary = [&](char letter, size_t kept) {
    const std::string boundary = std::string("--13765455-") + letter;
    const std::string r = letter == 'I' ? renamed(record("13765455"), "13765455-C-", "13765455-I-") : record("13765455");
    return renamed(r.substr(0, r.find(boundary) + boundary.size() + kept), "13765455", "5ca1ab1e");
  };
  struct Case {
    std::string name;
    std::string log;
    std::map<std::string, int> want;  // before the restart
    const char* dropped;              // the count logged, if any
  };
  std::vector<Case> cases = {
      {"records after the cut in the body", cut + sample, kWafGolden, "1 records"},
      {"a planted record before the cut", planted_cut + sample, kWafGolden, "2 records"},
      {"cut in mid-line in the body, another record glued",
       mid_line + PlantInBody(record("13765455"), "13765455") + sample, kWafGolden, "1 records"},
      {"two records cut in their bodies in a row", cut + renamed(cut, "5ca1ab1e", "0ddba11e") + sample, kWafGolden,
       "1 records"},
      {"cut in mid-line in the headers, the next record glued", in_headers + planting, twice, nullptr},
      {"cut in mid-line in the trailer, the next record glued", in_trailer + planting, twice, nullptr},
      {"cut in the record's own A line, the next record glued", "--5ca1ab1e-A-" + planting, twice, nullptr},
      {"the next record has the cut one's serial", cut + same_serial, own, nullptr},
      {"... and is glued to the cut line", mid_line + same_serial, own, nullptr},
      {"... to a cut line that reads as a boundary", cut + "--x-Z" + same_serial, own, nullptr},
      {"... after records planted in the body", planted_cut + same_serial, own, "2 records"},
  };
  // Cut after the letter of a boundary, or one or two of its hyphens, the
  // next record glued: the record cut in a section's boundary, a body's too
  // (the body begins on the next line), gives way to the next, whose planted
  // record stays text; the one cut in its Z is whole.
  for (const char letter : {'B', 'C', 'E', 'H', 'I', 'Z'}) {
    for (size_t kept = 0; kept < 3; ++kept) {
      cases.push_back({fmt::format("cut {} bytes after the letter of its {} boundary, the next record glued", kept,
                                   letter),
                       in_boundary(letter, kept) + planting, letter == 'Z' ? thrice : twice, nullptr});
    }
  }
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fs::remove(log_);
    fs::remove(log_ + ".filetail.state");
    WriteFile(log_, tc.log);
    const size_t logged = capture.Text().size();
    auto first = std::make_shared<RecordingBus>();
    FollowToTheEnd(first);
    EXPECT_EQ(ByRule(first->Incidents()), tc.want);
    const std::string text = capture.Text().substr(logged);
    const size_t count = text.find(" that began in the body of a record cut short dropped");
    if (tc.dropped) {
      EXPECT_NE(text.find(std::string(tc.dropped) + " that began in the body of a record cut short dropped"),
                std::string::npos)
          << text.substr(0, 4000);
    } else {
      EXPECT_EQ(count, std::string::npos) << text.substr(0, 4000);
    }
    // After a restart, records written since are reported.
    std::ofstream(log_, std::ios::app | std::ios::binary) << sample;
    auto second = std::make_shared<RecordingBus>();
    FollowToTheEnd(second);
    EXPECT_EQ(ByRule(second->Incidents()), kWafGolden);
  }
}

// The server may stall in the middle of a record (a slow or throttled disk)
// for longer than any number of ticks, and write the rest later, a piece
// at a time, lines split across writes: records planted in the body before
// and after the stall are its text, and so is one planted open that a
// later request's body completes. Every real client is reported, and no
// planted address.
TEST_F(ModsecSensorTest, ServerStallingInARecordDecidesNothing) {
  tick_ = std::chrono::milliseconds(20);
  const std::string sample = ReadFile(SamplesDir() + "/waf/modsec2-serial/modsec_audit.log");
  const size_t from = sample.find("--13765455-A--\n");
  const std::string z = "--13765455-Z--\n";
  const std::string record = sample.substr(from, sample.find(z, from) + z.size() - from);
  auto planted = [](const std::string& serial, bool ended) {
    return "--" + serial + "-A--\n"
           "[14/Dec/2026:13:07:29.623369 +0000] planted 203.0.113.31 40000 192.0.2.10 80\n"
           "--" + serial + "-B--\n"
           "GET /elsewhere HTTP/1.1\n"
           "Host: other.example.test\n"
           "\n"
           "--" + serial + "-H--\n"
           "Message: Access denied with code 403 (phase 2). [id \"77000123\"] [severity \"CRITICAL\"]\n" +
           (ended ? "--" + serial + "-Z--\n" : "--" + serial + "-C--\n");
  };
  const std::string stall_here = "stall=here\n";
  const std::string upload = InBody(record, "13765455",
                                    planted("0badf00d", true) + Upload(1 << 20) + stall_here +
                                        planted("0badf00e", true) + planted("0ddba11e", false) + Upload(1 << 20));
  // A later request's record under another serial whose body ends the
  // planted open record.
  std::string later = InBody(record, "13765455", "--0ddba11e-Z--\n");
  for (size_t at; (at = later.find("13765455")) != std::string::npos;) later.replace(at, 8, "fee1900d");
  WriteFile(log_, "");
  auto s = Sensor("", nullptr);
  ASSERT_TRUE(s->Start(bus_));
  auto write = [&](std::string_view piece) {
    std::ofstream out(log_, std::ios::app | std::ios::binary);
    out << piece;
  };
  // Up to the middle of a line after the stall point, then many ticks of
  // nothing, then the rest in pieces that split lines.
  const size_t stall = upload.find(stall_here) + 5;
  write(std::string_view(upload).substr(0, stall));
  std::this_thread::sleep_for(25 * tick_);
  for (size_t at = stall; at < upload.size(); at += 300001) {
    write(std::string_view(upload).substr(at, 300001));
    std::this_thread::sleep_for(5 * tick_);
  }
  write(later);
  write(sample);
  const int64_t size = fs::file_size(log_);
  EXPECT_TRUE(WaitUntil([&] { return common::filetail::SavedOffset(log_) == size; }, std::chrono::seconds(60)));
  s->Stop();
  s->Wait();
  auto want = kWafGolden;
  want["33301 198.51.100.23"] += 2;
  EXPECT_EQ(ByRule(bus_->Incidents()), want);
}

// A record cut in its body, with records planted there, and nothing after
// it: once the log stayed as it is for the quiet period, all of it read,
// the record is given up and the planted ones counted, so the records the
// server writes later into the idle log are read afresh.
TEST_F(ModsecSensorTest, RecordCutInItsBodyBeforeAnIdleLog) {
  auto& capture = LogCapture::Get();
  tick_ = std::chrono::milliseconds(20);
  const std::string sample = ReadFile(SamplesDir() + "/waf/modsec2-serial/modsec_audit.log");
  const std::string planted = PlantInBody(sample, "13765455");
  const size_t cut = planted.find("--c0ffee00-A--\n") + 15;
  const size_t logged = capture.Text().size();
  const size_t from = planted.find("--13765455-A--\n");
  WriteFile(log_, planted.substr(from, cut - from));
  auto s = Sensor("", nullptr);
  s->SetQuietCutPeriod(std::chrono::milliseconds(300));
  ASSERT_TRUE(s->Start(bus_));
  // The give-up is logged, then the count.
  ASSERT_TRUE(WaitUntil(
      [&] {
        return capture.Text().find("2 records that began in the body of a record cut short dropped", logged) !=
               std::string::npos;
      },
      std::chrono::seconds(60)));
  EXPECT_NE(capture.Text().find("the log stayed quiet", logged), std::string::npos);
  std::ofstream(log_, std::ios::app | std::ios::binary) << sample;
  const int64_t size = fs::file_size(log_);
  EXPECT_TRUE(WaitUntil([&] { return common::filetail::SavedOffset(log_) == size; }, std::chrono::seconds(60)));
  s->Stop();
  s->Wait();
  EXPECT_EQ(ByRule(bus_->Incidents()), kWafGolden);
}

// A record whose body runs past the size its request announced was cut
// short there, and the rest of that body is read outside any record: each of
// its lines fails as a payload of its own. However many there are, the log
// gets a few of those failures and a count of the lines left out, and the
// records after them are reported.
TEST_F(ModsecSensorTest, FailuresOfABodyReadOutsideItsRecordAreCounted) {
  auto& capture = LogCapture::Get();
  const std::string sample = ReadFile(SamplesDir() + "/waf/modsec2-serial/modsec_audit.log");
  const size_t body = sample.find('\n', sample.find("--13765455-C--\n") + 15) + 1;
  std::string flood;
  while (flood.size() < (64 << 10)) flood += "u\n";
  WriteFile(tmp_ / "flood.log", sample.substr(0, body) + flood + sample.substr(body) + sample);
  const size_t logged = capture.Text().size();
  auto want = kWafGolden;
  for (auto& [rule, n] : want) n *= 2;
  // The record cut short.
  want["33301 198.51.100.23"] = 1;
  EXPECT_EQ(ByRule(Run(tmp_ / "flood.log")), want);
  const std::string text = capture.Text().substr(logged);
  auto count = [&](std::string_view what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  // Ten lines a minute, whatever the machine's speed.
  EXPECT_GT(count("Failed to process payload"), 0u);
  EXPECT_LT(count("Failed to process payload") + count("ParseLogLine") + count("Error while parsing"), 50u);
  EXPECT_NE(text.find("more lines about the audit log's records left out"), std::string::npos);
}

// Request text that a rule copies to the end of its msg or data value, its
// quotes escaped as the engine writes them, forms no items of its own: the
// rule keeps its id and severity in every log format.
TEST_F(ModsecSensorTest, ForgedItemsInAValueStayData) {
  const std::string kRecord = "/www-data/20261214/20261214-1307/20261214-130733-ax_qFfpzVMirl-JYoJ7wXgAAAAA";
  struct Case {
    std::string sample, record_file;  // the file to forge; the log itself when no record file
    bool json;
    std::string msg_end, data_end;
    std::string rule;
    std::map<std::string, int> want;
  } cases[] = {
      {"/waf/modsec2-serial/modsec_audit.log", "", false, "PHP code injection: eval(base64_decode())",
       "found within ARGS:cmd", "77000123 198.51.100.7", kWafGolden},
      {"/waf/modsec2-concurrent/modsec_audit_index.log", kRecord, false, "PHP code injection: eval(base64_decode())",
       "found within ARGS:cmd", "77000123 198.51.100.7", kWafGolden},
      {"/waf/modsec2-json/modsec_audit.json", "", true, "PHP code injection: eval(base64_decode())",
       "found within ARGS:cmd", "77000123 198.51.100.7", kWafGolden},
      {"/coraza/audit-ABIJDEFHZ.log",
       "",
       true,
       "SQL Injection Attack Detected via libinjection",
       "ARGS:json.username: admin' OR '1'='1' -- ",
       "77000123 203.0.113.45",
       {{"77000200 203.0.113.45", 2},
        {"77000310 198.51.100.20", 1},
        {"77000123 203.0.113.45", 1},
        {"77000410 2001:db8::17", 1}}},
  };
  // A JSON log holds the message text JSON-encoded.
  auto encode = [](const std::string& text, bool json) {
    if (!json) return text;
    std::string out;
    for (char ch : text) {
      if (ch == '\\' || ch == '"') out += '\\';
      out += ch;
    }
    return out;
  };
  // An id taken from the data after a forged msg, and a severity item that
  // swallows the rule's own.
  const std::pair<bool, std::string> forgeries[] = {{true, R"( evil 77000999"] [id )"},
                                                    {false, R"( evil"] [severity )"}};
  for (const auto& c : cases) {
    for (const auto& [in_msg, tail] : forgeries) {
      const std::string& end = in_msg ? c.msg_end : c.data_end;
      SCOPED_TRACE(c.sample + (in_msg ? " msg" : " data") + tail);
      // The engine writes a quote inside a value as \".
      std::string escaped;
      for (char ch : tail) {
        if (ch == '"') escaped += '\\';
        escaped += ch;
      }
      const std::string file = c.record_file.empty() ? SamplesDir() + c.sample
                                                     : SamplesDir() + "/waf/modsec2-concurrent/audit" + c.record_file;
      std::string text = ReadFile(file);
      const std::string from = encode(end + "\"]", c.json), to = encode(end + escaped + "\"]", c.json);
      size_t forged = 0;
      for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size(), ++forged)
        text.replace(at, from.size(), to);
      ASSERT_GT(forged, 0u);
      std::string log = SamplesDir() + c.sample, dir;
      if (c.record_file.empty()) {
        log = tmp_ / "forged.log";
        WriteFile(log, text);
      } else {
        dir = tmp_ / "audit";
        fs::remove_all(dir);
        fs::copy(SamplesDir() + "/waf/modsec2-concurrent/audit", dir, fs::copy_options::recursive);
        fs::permissions(dir + c.record_file, fs::perms::owner_write, fs::perm_options::add);
        WriteFile(dir + c.record_file, text);
      }
      bus_ = std::make_shared<RecordingBus>();
      fs::remove(log_ + ".filetail.state");
      auto got = Run(log, dir);
      EXPECT_EQ(ByRule(got), c.want);
      for (const auto& inc : got) {
        if (inc.Rule + " " + inc.AttackersIP == c.rule) {
          EXPECT_EQ(inc.Severity, 2);
        }
      }
    }
  }
}

// The index line of a request whose basic-auth user name holds blanks.
TEST_F(ModsecSensorTest, ConcurrentUserNameWithBlanks) {
  std::string index = ReadFile(SamplesDir() + "/waf/modsec2-concurrent/modsec_audit_index.log");
  // The line of the record that gives 77000123.
  const size_t line = index.rfind('\n', index.find("ax_qFfpzVMirl-JYoJ7wXgAAAAA")) + 1;
  const size_t at = index.find("198.51.100.7 - - [", line);
  ASSERT_EQ(at, index.find(' ', line) + 1);
  index.replace(at, 18, "198.51.100.7 - alice in chains [");
  WriteFile(tmp_ / "index.log", index);
  EXPECT_EQ(ByRule(Run(tmp_ / "index.log", SamplesDir() + "/waf/modsec2-concurrent/audit")), kWafGolden);
}

TEST_F(ModsecSensorTest, DisabledRulesAreDropped) {
  ASSERT_TRUE(RW().Exec("INSERT INTO nonresident.disabled_rules (id, plugin, rule_id) VALUES "
                        "(1, 'modsec', '77000123'), (2, 'modsec', '88000042'), (3, 'modsec', '33301')"));
  // 88000042 only for a domain that none of these requests named.
  ASSERT_TRUE(RW().Exec("INSERT INTO nonresident.disabled_rules_domains (disabled_rule_id_id, domain) VALUES "
                        "(1, 'shop.example.test'), (2, 'blog.example.test'), (3, 'blog.example.test')"));
  auto got = Run(SamplesDir() + "/waf/modsec2-serial/modsec_audit.log", "",
                 Rules("modsec:33302:xmlrpc\nossec:88999999:other plugin\n"));
  auto want = kWafGolden;
  want.erase("77000123 198.51.100.7");
  want.erase("33302 203.0.113.99");
  want.erase("33301 2001:db8:1::a1");  // the DetectionOnly host is blog.example.test
  EXPECT_EQ(ByRule(got), want);
}

TEST_F(ModsecSensorTest, JsonRecordOverSeveralLines) {
  const std::string record = JsonSampleRecord("77000123");
  ASSERT_FALSE(record.empty());
  // Pretty-printed, its inner lines end with "}" long before the record does.
  std::string pretty = nlohmann::json::parse(record).dump(2);
  WriteFile(tmp_ / "multi.json", "   \n" + pretty + "\n" + record + "\n");
  auto got = Run(tmp_ / "multi.json");
  EXPECT_EQ(ByRule(got), (std::map<std::string, int>{{"77000123 198.51.100.7", 2}}));
}

// Idle, the sensor sleeps through its batch ticks: with nothing taken there
// is nothing to send. A record after the quiet still goes out at a tick.
TEST_F(ModsecSensorTest, IdleSensorSleepsThroughItsTicks) {
  const std::string record = JsonSampleRecord("77000123");
  ASSERT_FALSE(record.empty());
  WriteFile(log_, "");
  AuditLogPlaces places{[this](const base::Context&) -> base::Result<std::string> { return log_; },
                        [](const base::Context&) -> base::Result<std::string> { return std::string(); }};
  auto s = New(places, Rules(""), std::chrono::milliseconds(10), d_.RO());
  ASSERT_TRUE(s->Start(bus_));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // past the start-up's own work
  const int64_t before = qtel::testing::Wakeups();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // fifty ticks
  EXPECT_LT(qtel::testing::Wakeups() - before, 15);
  std::ofstream(log_, std::ios::app) << record << "\n";
  EXPECT_TRUE(bus_->WaitForIncidents(1));
  s->Stop();
  s->Wait();
}

// What the bus did not take (at shutdown it stops before the sensors) and a
// record cut by the stop are read again at the next start; what the bus
// took is not.
TEST_F(ModsecSensorTest, RefusedBatchAndCutRecordAreReadAgainAtTheNextStart) {
  const std::string sample = ReadFile(SamplesDir() + "/waf/modsec2-json/modsec_audit.json");
  std::string record;
  {
    std::ifstream in(SamplesDir() + "/waf/modsec2-json/modsec_audit.json");
    for (std::string l; std::getline(in, l);)
      if (l.find("77000123") != std::string::npos) record = l;
  }
  ASSERT_FALSE(record.empty());
  const std::string pretty = nlohmann::json::parse(record).dump(2) + "\n";
  const size_t cut = pretty.find('\n', pretty.size() / 2) + 1;
  auto want = kWafGolden;
  want["77000123 198.51.100.7"]++;
  for (bool refuse : {true, false}) {
    SCOPED_TRACE(refuse ? "the bus refuses" : "the bus takes");
    fs::remove(log_);
    fs::remove(log_ + ".filetail.state");
    WriteFile(log_, sample + pretty.substr(0, cut));
    auto first = std::make_shared<RecordingBus>();
    if (refuse) first->RefuseAfter(0);
    {
      auto s = Sensor("", nullptr);
      ASSERT_TRUE(s->Start(first));
      // Either way the sample's records are parsed and offered before the stop.
      ASSERT_TRUE(WaitUntil([&] {
        return refuse ? first->Refused() > 0 : common::filetail::SavedOffset(log_) == int64_t(sample.size());
      }, std::chrono::seconds(30)));
      s->Stop();
      s->Wait();
    }
    if (!refuse) {
      EXPECT_EQ(common::filetail::SavedOffset(log_), int64_t(sample.size()));
    }
    std::ofstream(log_, std::ios::app | std::ios::binary) << pretty.substr(cut);
    auto second = std::make_shared<RecordingBus>();
    FollowToTheEnd(second);
    auto got = first->Incidents();
    for (auto& i : second->Incidents()) got.push_back(i);
    EXPECT_EQ(ByRule(got), want);
  }
}

TEST_F(ModsecSensorTest, FailedPayloadLeavesNoCredentialsInTheLog) {
  auto& capture = LogCapture::Get();
  const std::string broken =
      "--0badc0de-A--\n"
      "not a transaction header\n"
      "--0badc0de-B--\n"
      "GET /secret HTTP/1.1\n"
      "Host: shop.example.test\n"
      "Authorization: Basic c2VjcmV0OnBhc3N3b3Jk\n"
      "Cookie: sid=topsecretsessionvalue\n"
      "\n"
      "--0badc0de-Z--\n";
  std::ifstream in(SamplesDir() + "/waf/modsec2-serial/modsec_audit.log");
  std::string sample((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  WriteFile(tmp_ / "mixed.log", broken + sample);
  auto got = Run(tmp_ / "mixed.log");
  EXPECT_EQ(ByRule(got), kWafGolden);  // a bad record does not stop the good ones
  const auto text = capture.Text();
  EXPECT_NE(text.find("Failed to process payload:"), std::string::npos);
  EXPECT_EQ(text.find("c2VjcmV0OnBhc3N3b3Jk"), std::string::npos);
  EXPECT_EQ(text.find("topsecretsessionvalue"), std::string::npos);
}

// A ModSecurity 2 JSON record is one line as long as its request: a large
// body or many large headers hide no attack. A line the follower had to cut
// is dropped without taking the record after it along.
TEST_F(ModsecSensorTest, LongJsonRecordLines) {
  const std::string record = JsonSampleRecord("77000123");
  ASSERT_FALSE(record.empty());
  auto doc = nlohmann::json::parse(record);
  auto big_body = doc;
  big_body["request"]["body"] = {std::string(70000, 'b')};
  auto big_headers = doc;
  for (int i = 0; i < 10; ++i) big_headers["request"]["headers"]["X-Pad-" + std::to_string(i)] = std::string(7000, 'h');
  auto huge = doc;
  huge["request"]["body"] = {std::string(kMaxPayloadBytes, 'b')};
  WriteFile(tmp_ / "long.json", big_body.dump() + "\n" + big_headers.dump() + "\n" + huge.dump() + "\n" + record + "\n");
  auto got = Run(tmp_ / "long.json");
  EXPECT_EQ(ByRule(got), (std::map<std::string, int>{{"77000123 198.51.100.7", 3}}));
}

TEST_F(ModsecSensorTest, PayloadSizeIsBounded) {
  const std::string record = JsonSampleRecord("77000123");
  // A JSON record that does not end, then a good record.
  auto& capture = LogCapture::Get();
  std::string endless = "{\"transaction\": {\n";
  const std::string filler = "\"o\": {\"k\": \"" + std::string(1000, 'x') + "\"},\n";
  while (endless.size() <= kMaxPayloadBytes + 2 * filler.size()) endless += filler;
  WriteFile(tmp_ / "endless.json", endless + "}\n" + record + "\n");
  auto got = Run(tmp_ / "endless.json");
  EXPECT_EQ(ByRule(got), (std::map<std::string, int>{{"77000123 198.51.100.7", 1}}));
  EXPECT_NE(capture.Text().find("payload larger than 8388608 bytes dropped"), std::string::npos);
}

}  // namespace
}  // namespace tarrowind::plugins::sensor::modsec
