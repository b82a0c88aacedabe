// Edge cases of the audit parsers on small hand-made records; the real
// samples are in golden_test.cpp.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "base/textfmt.h"
#include "base/testing/testutil.h"
#include "tarrowind/plugins/sensor/modsec/parsers/common/common.h"
#include "tarrowind/plugins/sensor/modsec/parsers/json/coraza/pcorazajson.h"
#include "tarrowind/plugins/sensor/modsec/parsers/json/json.h"
#include "tarrowind/plugins/sensor/modsec/parsers/json/v2/pjson2.h"
#include "tarrowind/plugins/sensor/modsec/parsers/json/v3/pjson3.h"
#include "tarrowind/plugins/sensor/modsec/parsers/native/concurrent/concurrent.h"
#include "tarrowind/plugins/sensor/modsec/parsers/native/serial/serial.h"

namespace tarrowind::plugins::sensor::modsec::parsers {
namespace {

using Json = nlohmann::json;
namespace c = common;

// --- common ------------------------------------------------------------------

TEST(AuditDataMessage, Items) {
  // Each row gives one message text and the fields it must parse to. The name is the msg value up
  // to the first "||", so "XSS attempt||site||F||2" gives the name "XSS attempt" while the message
  // keeps the whole value. The flag says whether an error is expected beside the parsed fields.
  struct Case {
    std::string text;
    std::string id, name, message;
    int64_t severity;
    std::vector<std::string> tags;
    bool ambiguous;
  };
  // Severity 7 is the expected value wherever no usable severity item is found: the upper-case
  // word "CRITICAL" gives 2 and the digit "5" gives 5, but lower-case "critical" falls back to 7.
  // An empty tag is dropped, and of two id items the first without a number, "abc", is passed over
  // for "rule-42", which gives 42.
  const std::vector<Case> cases = {
      {R"j(Warning. [id "33301"] [msg "XSS attempt||site||F||2"] [severity "CRITICAL"] [tag "xss"] [tag ""])j",
       "33301", "XSS attempt", "XSS attempt||site||F||2", 2, {"xss"}, false},
      {R"j([id "1"] [msg "m"])j", "1", "m", "m", 7, {}, false},
      {R"j([id "1"] [severity "critical"])j", "1", "", "", 7, {}, false},
      {R"j([id "1"] [severity "5"])j", "1", "", "", 5, {}, false},
      {R"j([id "1"] [severity "2"] [severity "2"])j", "1", "", "", 2, {}, true},
      {R"j([id "abc"] [id "rule-42"])j", "42", "", "", 7, {}, false},
      // A msg item cut at the end of the line is read to the end.
      {R"j([id "7"] [msg "cut here")j", "7", "cut here", "cut here", 7, {}, false},
      {R"j([id "7"] [msg "no end at all)j", "7", "no end at all", "no end at all", 7, {}, false},
      {"Request body no files data length is larger than the configured limit (131072).", "", "", "", 7, {}, false},
      // Quotes inside a value end it only before "]"; an item does not span lines.
      {R"j([msg "a "quoted" word"] [id "5"])j", "5", "a \"quoted\" word", "a \"quoted\" word", 7, {}, false},
      {"[msg \"line one\n\"] [id \"6\"]", "6", "", "", 7, {}, false},
      {R"j([[id "7"]x)j", "7", "", "", 7, {}, false},
      // An escaped quote does not end a value, and items inside a value are
      // its text; an escaped backslash before the closing quote is no escape.
      {R"j([id "1"] [msg "a \"] [id \"9\"] [severity \"0\"] b"] [severity "2"])j", "1",
       R"j(a \"] [id \"9\"] [severity \"0\"] b)j", R"j(a \"] [id \"9\"] [severity \"0\"] b)j", 2, {}, false},
      {R"j([id "1"] [msg "x"] [data "v 9\"] [id "] [severity "2"])j", "1", "x", "x", 2, {}, false},
      {R"j([msg "ends in \\"] [id "5"])j", "5", R"j(ends in \\)j", R"j(ends in \\)j", 7, {}, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    // The message and the error come back side by side, so the fields are checked even when the
    // error is set. The row with severity "2" given twice is ambiguous although both values agree,
    // and it still has ID 1 and severity 2.
    auto [m, err] = c::ParseAuditDataMessage(tc.text);
    EXPECT_EQ(err.has_value(), tc.ambiguous);
    if (err) {
      EXPECT_TRUE(err->Is(c::ErrAmbiguousSeverity()));
    }
    EXPECT_EQ(m.ID, tc.id);
    EXPECT_EQ(m.Name, tc.name);
    EXPECT_EQ(m.Message, tc.message);
    EXPECT_EQ(m.Severity, tc.severity);
    EXPECT_EQ(m.Tags, tc.tags);
  }
}

TEST(RequestAndResponseLines, Words) {
  // The method is raised to upper case and the path is percent-decoded, so both the casing of
  // "get" and the %20 differ between input and result.
  auto r = c::ParseHTTPRequestLine("get /a%20b HTTP/1.1");
  EXPECT_TRUE(r.Ok);
  EXPECT_EQ(r.Method, "GET");
  EXPECT_EQ(r.Path, "/a b");
  EXPECT_EQ(r.Protocol, "HTTP/1.1");
  // The query and the fragment are cut off, and in the next check the scheme, host and port of an
  // absolute target as well, so only the path is reported.
  EXPECT_EQ(c::ParseHTTPRequestLine("GET /index.php?id=1#x HTTP/1.1").Path, "/index.php");
  EXPECT_EQ(c::ParseHTTPRequestLine("GET http://h.example:8080/p/q?x HTTP/1.1").Path, "/p/q");
  EXPECT_EQ(c::ParseHTTPRequestLine("GET /bad%zz HTTP/1.1").Path, "/bad%zz") << "unparsable target kept";
  // The decoded byte 0xFF is replaced by U+FFFD, which is EF BF BD in UTF-8. The expected literal
  // is split in two because "b" is a hex digit and would otherwise be read as part of the \xBD
  // escape.
  EXPECT_EQ(c::ParseHTTPRequestLine("GET /a%FFb HTTP/1.1").Path, "/a\xEF\xBF\xBD" "b") << "a byte that is no text";
  EXPECT_FALSE(c::ParseHTTPRequestLine("GET /").Ok);

  auto s = c::ParseHTTPResponseLine("HTTP/1.1 403 Forbidden by rule");
  EXPECT_TRUE(s.Ok);
  EXPECT_EQ(s.StatusCode, 403);
  // The status text is all that follows the code, blanks included. The checks below show that it
  // may be absent, but that the code must be a number.
  EXPECT_EQ(s.Status, "Forbidden by rule");
  EXPECT_TRUE(c::ParseHTTPResponseLine("HTTP/1.1 403").Ok);
  EXPECT_FALSE(c::ParseHTTPResponseLine("HTTP/1.1 abc").Ok);
}

TEST(SerializableHeader, JSONShapes) {
  // Three shapes give the same header: an object, a list of name and value pairs, and a flat list
  // that is itself one pair. The lookup ignores case, and for a name with several values it would
  // be ambiguous, so the name looked up here has just one.
  for (const char* doc : {R"j({"host":"a.test","Accept":["x","y"]})j", R"j([["Host","a.test"]])j", R"j(["host","a.test"])j"}) {
    auto h = c::SerializableHeader::FromJSON(Json::parse(doc));
    ASSERT_TRUE(h) << doc;
    EXPECT_EQ(h->Get("HOST"), "a.test") << doc;
  }
  auto h = c::SerializableHeader::FromJSON(Json::parse(R"j({"Accept":["x","y"],"X-N":1000000,"X-F":0.5,"E":[]})j"));
  ASSERT_TRUE(h);
  // The pairs are expected in name order, X-F before X-N although the document has them the other
  // way round, while the values of one name keep their list order. The empty list of "E" gives no
  // pair, and 1000000 is written as "1e+06".
  EXPECT_EQ(h->Pairs(), (messages::HeadersData{{"Accept", "x"}, {"Accept", "y"}, {"X-F", "0.5"}, {"X-N", "1e+06"}}));
  // None of these is skipped or turned into text: a null value, a number inside a value list, a
  // list of three and a flat list of numbers all fail with the same sentinel.
  for (const char* bad : {R"j({"Host":null})j", "null", R"j("text")j", R"j({"A":[1]})j", R"j([["a","b","c"]])j", "[1,2]"}) {
    auto r = c::SerializableHeader::FromJSON(Json::parse(bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().Is(c::ErrInvalidHeaderValueType())) << bad;
  }
  EXPECT_EQ(c::CanonicalHeaderKey("content-type"), "Content-Type");
  // Within each part between hyphens only the first letter is upper case, so the inner capital of
  // "ModSecurity" is lowered. A name with a blank in it is returned unchanged.
  EXPECT_EQ(c::CanonicalHeaderKey("ModSecurity"), "Modsecurity");
  EXPECT_EQ(c::CanonicalHeaderKey("bad name"), "bad name");
}

TEST(IntOrString, Statuses) {
  // For a text only the leading number counts, so "403 Forbidden" reads like the plain number.
  for (const char* ok : {"403", R"j("403")j", R"j("403 Forbidden")j"}) EXPECT_EQ(c::IntOrStringFromJSON(Json::parse(ok)), 403);
  // A null status is accepted and reads as 0, which a caller cannot tell from a status that was
  // given as 0.
  EXPECT_EQ(c::IntOrStringFromJSON(Json::parse("null")), 0);
  // A fraction is refused as a wrong type instead of being rounded. A text that holds no number
  // gets a different error, checked by its prefix below, because there the type was right and the
  // conversion failed.
  auto f = c::IntOrStringFromJSON(Json::parse("403.5"));
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Message(), "failed to unmarshal as either int or string");
  for (const char* bad : {R"j("")j", R"j("  ")j", R"j("abc")j"}) {
    auto e = c::IntOrStringFromJSON(Json::parse(bad));
    ASSERT_FALSE(e) << bad;
    EXPECT_TRUE(e.error().Message().starts_with("failed to convert status code to int: ")) << bad;
  }
}

TEST(Identifiers, NumbersAndTexts) {
  EXPECT_EQ(c::ParseModSecUniqueID(Json::parse("1234567890")), "1234567890");
  EXPECT_EQ(c::ParseModSecUniqueID(Json::parse("1.5")), "1.5");
  EXPECT_EQ(c::ParseModSecUniqueID(Json::parse(R"j("179725366091.655646")j")), "179725366091.655646");
  // A value that is neither number nor text gives an empty id, not an error, and the same holds
  // for the rule id given as an object below.
  EXPECT_EQ(c::ParseModSecUniqueID(Json::parse("true")), "");
  EXPECT_EQ(c::ConvertModSecRuleID(Json::parse("942100")), "942100");
  EXPECT_EQ(c::ConvertModSecRuleID(Json::parse(R"j("942100")j")), "942100");
  // Halves round to the even neighbour: 2.5 goes down to 2, while 3.5 goes up to 4. Plain rounding
  // up would give 3 for the first.
  EXPECT_EQ(c::ConvertModSecRuleID(Json::parse("2.5")), "2");
  EXPECT_EQ(c::ConvertModSecRuleID(Json::parse("3.5")), "4");
  EXPECT_EQ(c::ConvertModSecRuleID(Json::parse("{}")), "");
}

TEST(ProducerVersion, EveryDigitKept) {
  // The version ends at the blank after it, so neither the address in brackets nor the rule set's
  // own 3.3.5 is taken. A suffix such as "-rc1" belongs to the version, and numbers of two digits
  // must not be cut to one.
  EXPECT_EQ(c::ParseProducerVersion("ModSecurity for Apache/2.9.7 (http://www.modsecurity.org/); OWASP_CRS/3.3.5."),
            "2.9.7");
  EXPECT_EQ(c::ParseProducerVersion("ModSecurity for Apache/2.9.10-rc1 (x)j"), "2.9.10-rc1");
  EXPECT_EQ(c::ParseProducerVersion("ModSecurity for Apache/2.10.3"), "2.10.3");
  EXPECT_EQ(c::ParseProducerVersion("no version"), "");
  EXPECT_EQ(c::GetProducerData("ModSecurity v3.0.12 (Linux)"), "3.0.12");
  EXPECT_EQ(c::GetProducerData("ModSecurity v3.0.9 (Linux)"), "3.0.9");
  EXPECT_EQ(c::GetProducerData("connector; ModSecurity v3.0.9"), "") << "only the first part";
}

// --- native serial -------------------------------------------------------------

std::string Record(const std::string& serial, const std::string& a, const std::string& b, const std::string& f,
                   const std::string& h, const std::string& z_serial = "") {
  // Each section's text gets one line feed here. kB already ends in one, so section B closes with
  // an empty line, while kA, which has none, becomes a single line.
  std::string r = "--" + serial + "-A--\n" + a + "\n--" + serial + "-B--\n" + b + "\n";
  // An empty `f` leaves out the boundary as well as the text, which makes a record without a
  // section F instead of one with an empty F.
  if (!f.empty()) r += "--" + serial + "-F--\n" + f + "\n";
  // Only the closing boundary takes `z_serial`. With a serial that differs from the record's own,
  // the record has no end of its own.
  r += "--" + serial + "-H--\n" + h + "\n--" + (z_serial.empty() ? serial : z_serial) + "-Z--\n";
  return r;
}
const std::string kA = "[14/Dec/2026:13:07:29.623369 +0000] txid1 198.51.100.7 37522 192.0.2.10 80";
const std::string kB = "GET /x?y=1 HTTP/1.1\nHost: shop.test\nCookie: a=b\n";
const std::string kF = "HTTP/1.1 403 Forbidden\nContent-Length: 1\n";
const std::string kMsg = R"j(Message: Access denied with code 403 (phase 2). [id "33301"] [msg "m1"] [severity "2"])j";
// A record with `body` as its section C.
std::string WithBody(const std::string& serial, const std::string& body) {
  const std::string r = Record(serial, kA, kB, kF, kMsg);
  const std::string f = "--" + serial + "-F--\n";
  // The body goes in before the F boundary, after section B. It has to end with a line feed
  // itself: without one the F boundary would stand at the end of the body's last line and not open
  // a section.
  return r.substr(0, r.find(f)) + "--" + serial + "-C--\n" + body + r.substr(r.find(f));
}

TEST(SerialSectionID, Boundaries) {
  struct Case {
    std::string_view line;
    bool ok;
    std::string_view serial;
    char letter;
  };
  // The accepted rows have one, two or three hyphens before the serial and before the letter, and
  // four are refused in either place. At least one hyphen must follow the letter, and what comes
  // after it does not matter. "---A--" fails because the hyphens leave nothing for a serial.
  const Case cases[] = {
      {"--9d72d01b-A--", true, "9d72d01b", 'A'},
      {"-ab_C---Z-", true, "ab_C", 'Z'},
      {"---x-H-- trailing text", true, "x", 'H'},
      {"----abc-A--", false, "", 0},   // four leading hyphens
      {"--abc----A--", false, "", 0},  // four between serial and letter
      {"--abc-a--", false, "", 0},     // lower-case letter
      {"--abc-A", false, "", 0},       // no hyphen after the letter
      {"--abc-AB--", false, "", 0},
      {"---A--", false, "", 0},        // no serial
      {"-- abc-A--", false, "", 0},
      {"--abc.d-A--", false, "", 0},
      {"", false, "", 0},
  };
  for (const auto& c : cases) {
    auto id = serial::GetSectionID(c.line);
    EXPECT_EQ(id.Ok, c.ok) << c.line;
    // For a refused line only Ok is checked; the serial and letter in those rows are fillers.
    if (!c.ok) continue;
    EXPECT_EQ(id.Serial, c.serial) << c.line;
    EXPECT_EQ(id.Letter, c.letter) << c.line;
  }
}

TEST(SerialFeed, RecordShapes) {
  // Rows with an error text expect the whole call to fail. The others list the rule ids in the
  // order of the incidents, so an empty list means success with no incidents.
  struct Case {
    std::string name, payload;
    std::vector<std::string> rules;
    std::string error;  // expected error text, "" for success
  };
  const std::string two_msgs = kMsg + "\n" + R"j(Message: Warning. [id "33302"] [msg "m2"])j";
  // Blank input succeeds with nothing, but a record whose own Z does not come is an error, since
  // no complete record was found. With the Z of cd34 the line is data of ab12's section H, and the
  // input ends before ab12 does. Where a record does end at its own Z, the H section written after
  // it adds no incident.
  const std::vector<Case> cases = {
      {"plain", Record("ab12", kA, kB, kF, kMsg), {"33301"}, ""},
      {"two messages in order", Record("ab12", kA, kB, kF, two_msgs), {"33301", "33302"}, ""},
      {"ModSecurity lines when no Message line",
       Record("ab12", kA, kB, kF, R"j(ModSecurity: Warning. [id "1"])j" "\n" R"j(ModSecurity: Warning. [id "2"])j"),
       {"1", "2"}, ""},
      {"Message lines win over ModSecurity lines",
       Record("ab12", kA, kB, kF, R"j(ModSecurity: Warning. [id "1"])j" "\n" + kMsg), {"33301"}, ""},
      {"lines and other boundaries before A ignored",
       "junk\n--zz-B--\nGET / HTTP/1.1\n" + Record("ab12", kA, kB, kF, kMsg), {"33301"}, ""},
      {"no messages", Record("ab12", kA, kB, kF, "Producer: x"), {}, ""},
      {"Z of another serial", Record("ab12", kA, kB, kF, kMsg, "cd34"), {},
       "failed to feed data: failed to parse section block"},
      // ModSecurity writes no such section: the line is text of the section before.
      {"section L", WithBody("ab12", "--ab12-L--\nx\n"), {"33301"}, ""},
      // Lines of a request body (section C) shaped like boundaries.
      {"Z of another serial in the body", WithBody("ab12", "a=1\n--0badf00d-Z--\nb=2\n"), {"33301"}, ""},
      {"another record's A in the body", WithBody("ab12", "--cd34-A--\n" + kA + "\n--cd34-Z--\n"), {"33301"}, ""},
      {"another record's A in the body, never ended", WithBody("ab12", "--c0ffee00-A--\n"), {"33301"}, ""},
      // Nothing after the record's own Z belongs to it.
      {"record ends at its own Z",
       "--ab12-A--\n" + kA + "\n--ab12-B--\n" + kB + "\n--ab12-Z--\n--ab12-H--\n" + kMsg + "\n--ab12-Z--\n", {}, ""},
      // A record cut short in its trailer gives way to the next.
      {"record cut in its trailer",
       "--ab12-A--\n" + kA + "\n--ab12-H--\nMessage: [id \"2\"]\n" + Record("cd34", kA, kB, kF, kMsg), {"33301"}, ""},
      {"source port out of range",
       Record("ab12", "[d] tx 198.51.100.7 70000 192.0.2.10 80", kB, kF, kMsg), {},
       "failed to parse audit log header: invalid source port\nport value out of valid range (0-65535)"},
      {"A not matching", Record("ab12", "garbage", kB, kF, kMsg), {},
       "failed to parse audit log header: invalid format"},
      {"B with a continuation before any header", Record("ab12", kA, "GET / HTTP/1.1\n:bad\n", kF, kMsg), {},
       "failed to parse request headers: invalid format"},
      {"B request line of two words", Record("ab12", kA, "GET /\n", kF, kMsg), {},
       "failed to parse request headers: invalid format"},
      {"empty payload", "  \n", {}, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = serial::Feed(tc.payload);
    if (!tc.error.empty()) {
      // The full text is compared, so the wrapping prefixes and the line feed between joined
      // errors count as well. Port 70000, for example, gives the invalid source port and, on a
      // second line, the range 0-65535 that it exceeds.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), tc.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    std::vector<std::string> rules;
    // Collecting the ids in sequence makes the comparison check order and number at once: two
    // Message lines must give 33301 and then 33302, one incident each.
    for (const auto& inc : *r) rules.push_back(inc.Rule);
    EXPECT_EQ(rules, tc.rules);
  }
}

// Children of one server draw serials from the same sequence, so the record
// after one cut short may have its serial. Its A, at the start of a line or
// glued to the end of the line the cut stopped in, opens it: its messages
// are its own client's.
TEST(SerialFeed, RecordOfTheSameSerialAfterACut) {
  // The text stops in the middle of a body line and has no line feed. Appending `next` directly
  // therefore puts the A boundary right behind "<!DOCTYPE", while the first case adds the line
  // feed that starts it on a line of its own.
  const std::string cut = "--ab12-A--\n" + kA + "\n--ab12-B--\n" + kB + "\n--ab12-C--\nname=a&file=<!DOCTYPE";
  const std::string next = Record("ab12", "[d] tx2 203.0.113.99 1 192.0.2.10 80", kB, kF, kMsg);
  struct Case {
    const char* name;
    std::string log;
  } cases[] = {
      {"at the start of a line", cut + "\n" + next},
      {"glued to the cut line", cut + next},
      {"glued after a cut in the trailer", "--ab12-A--\n" + kA + "\n--ab12-H--\nMessage: [id" + next},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = serial::Feed(tc.log);
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ(r->front().AttackersIP, "203.0.113.99");
    auto views = serial::ParseSectionBlockFromBytes(tc.log, 0);
    ASSERT_TRUE(views);
    // The start is where the next record's A boundary begins, not where its line begins. In the
    // glued cases that is inside the line, so a start rounded to the line would be too small by
    // the length of the cut text.
    EXPECT_EQ(views->StartPosition, int64_t(tc.log.size() - next.size()));
    qtel::testing::TempDir tmp;
    qtel::testing::WriteFile(tmp / "record", tc.log);
    auto block = serial::ParseSectionBlockFromFile(tmp / "record", 0);
    ASSERT_TRUE(block);
    // The file reader goes through the data by another entry point than the in-memory one, and
    // both must place the record at the same byte.
    EXPECT_EQ(block->StartPosition, views->StartPosition);
    // A section holds its lines with their line feeds, but not the boundary line that opened it.
    EXPECT_EQ(block->A, "[d] tx2 203.0.113.99 1 192.0.2.10 80\n");
  }
  // Text that merely ends like a boundary of another serial, or is one, is
  // body text.
  auto r = serial::Feed(WithBody("ab12", "x--cd34-A--\n--cd34-A--\nx--ab12-B--\n"));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  // The address is still that of ab12, so neither cd34 boundary in the body took over. The third
  // line carries the record's own serial, but glued to other text only an A boundary counts, so
  // this B is text too.
  EXPECT_EQ(r->front().AttackersIP, "198.51.100.7");
}

// A write that stopped in a boundary line after its letter (of any section,
// a body's too, or of the end) glues the next record, of another serial, to
// it. The line still reads as that boundary; the next record's header line
// and its own B boundary after it show the cut: the next record is read, and
// a record its client planted in its body stays text. At each of the three
// cut positions, the record cut in B, C, E, H or I gives way to the next;
// the one cut in its Z is whole, and the next record begins where the cut
// stopped.
TEST(SerialFeed, RecordGluedToABoundaryCutAfterItsLetter) {
  // This record's body holds a complete record of serial 0badf00d with rule 77000125 and its own
  // client address. If reading started again at a boundary inside the body, that rule would appear
  // in place of 77000124.
  const std::string next =
      "--22222222-A--\n[16/Dec/2026:13:07:29 +0000] t2 198.51.100.2 2222 192.0.2.20 80\n"
      "--22222222-B--\nPOST / HTTP/1.1\nHost: b\n\n"
      "--22222222-C--\n"
      "--0badf00d-A--\n[16/Dec/2026:13:07:29 +0000] planted 203.0.113.77 1 192.0.2.20 80\n"
      "--0badf00d-B--\nGET / HTTP/1.1\nHost: p\n\n"
      "--0badf00d-H--\nMessage: Access denied with code 403 (phase 2). [id \"77000125\"] [severity \"CRITICAL\"]\n"
      "--0badf00d-Z--\n"
      "--22222222-H--\nMessage: Access denied with code 403 (phase 2). [id \"77000124\"] [msg \"real\"] "
      "[severity \"CRITICAL\"]\n"
      "--22222222-Z--\n";
  // The announced Content-Length of 3 matches the body "a=1". By the limits in serial.h, section C
  // may then hold 3 + 2 = 5 bytes, so these records also put a small limit on how far a cut body
  // can run on.
  const std::string whole =
      "--11111111-A--\n[16/Dec/2026:13:07:28 +0000] t1 198.51.100.1 1111 192.0.2.20 80\n"
      "--11111111-B--\nPOST / HTTP/1.1\nHost: a\nContent-Length: 3\n\n"
      "--11111111-C--\na=1\n"
      "--11111111-F--\nHTTP/1.1 403 Forbidden\n\n"
      "--11111111-E--\n<html>denied</html>\n"
      "--11111111-H--\nMessage: Access denied with code 403 (phase 2). [id \"77000123\"] [severity \"CRITICAL\"]\n"
      "--11111111-Z--\n";
  // The same request body kept as section I.
  std::string whole_i = whole;
  // The first "-C--" in the text is the boundary itself, and the replacement has the same four
  // characters, so every later offset stays as it is in `whole`.
  whole_i.replace(whole_i.find("-C--"), 4, "-I--");
  // Each incident becomes "rule address", which shows the record it came from. A failed result
  // gives an empty list, which cannot equal the expected lists of one entry.
  auto incidents = [](const base::Result<std::vector<messages::Incident>>& r) {
    std::vector<std::string> out;
    if (r)
      for (const auto& inc : *r) out.push_back(inc.Rule + " " + inc.AttackersIP);
    return out;
  };
  const std::vector<std::string> real = {"77000124 198.51.100.2"};
  for (const char letter : {'B', 'C', 'E', 'H', 'I', 'Z'}) {
    const std::string& record = letter == 'I' ? whole_i : whole;
    // `kept` is how many of the two closing hyphens were written before the cut. For B the glued
    // line begins "--11111111-B--2" with none kept, "--11111111-B---2" with one and
    // "--11111111-B----2" with both.
    for (size_t kept = 0; kept < 3; ++kept) {
      const std::string boundary = std::string("--11111111-") + letter;
      // The log keeps the first record up to and including the boundary's letter and the kept
      // hyphens, then goes on with the next record and no line feed between them.
      const std::string log = record.substr(0, record.find(boundary) + boundary.size() + kept) + next;
      // The search starts at 15 to get past the log's first boundary, which is 14 characters long
      // and has its own "-A--". The label then ends with the glued boundary, so a failure names
      // the cut.
      SCOPED_TRACE(log.substr(0, log.find("-A--", 15) + 4));
      auto r = serial::Feed(log);
      ASSERT_TRUE(r) << r.error().Message();
      auto views = serial::ParseSectionBlockFromBytes(log, 0);
      ASSERT_TRUE(views);
      // Each reader sees the same, and the one after the first record finds
      // the next.
      std::istringstream stream(log);
      // The stream cannot be looked at as a whole the way the in-memory text can, yet it has to
      // judge the glued boundary by the lines after it and arrive at the same positions.
      auto block = serial::ParseSectionBlock(stream, 0);
      ASSERT_TRUE(block);
      EXPECT_EQ(block->StartPosition, views->StartPosition);
      EXPECT_EQ(block->EndPosition, views->EndPosition);
      // The next record's boundary may take a hyphen the cut left as one of
      // its own: the same boundary.
      const int64_t next_at = int64_t(log.size() - next.size()) - (kept > 0 ? 1 : 0);
      // The cut is at log.size() - next.size(). With no hyphen kept the next boundary starts
      // exactly there. With one or two kept it starts a byte earlier, since a boundary takes up to
      // three leading hyphens and so claims one left by the cut.
      if (letter == 'Z') {
        EXPECT_EQ(incidents(r), std::vector<std::string>{"77000123 198.51.100.1"});
        EXPECT_EQ(views->EndPosition, next_at);
        // Reading on from the first record's end must meet the glued A boundary. Were the end
        // placed after the whole line, as for an ordinary Z, that boundary would be passed over
        // and the second record lost.
        auto second = serial::ParseSectionBlockFromBytes(log, views->EndPosition);
        ASSERT_TRUE(second);
        EXPECT_EQ(incidents(second->ToIncidentList()), real);
      } else {
        // The cut record has no end of its own, so it yields no incident: the list holds just the
        // next record's rule, not 77000123 and not the planted 77000125.
        EXPECT_EQ(incidents(r), real);
        EXPECT_EQ(views->StartPosition, next_at);
      }
    }
  }
  // The smallest such log.
  const std::string smallest =
      "--11111111-A--\n[16/Dec/2026:13:07:28 +0000] t1 198.51.100.1 1111 192.0.2.20 80\n"
      "--11111111-B---22222222-A--\n[16/Dec/2026:13:07:29 +0000] t2 198.51.100.2 2222 192.0.2.20 80\n"
      "--22222222-B--\nGET / HTTP/1.1\nHost: b\n\n--22222222-H--\n"
      "Message: Access denied with code 403 (phase 2). [id \"77000124\"] [msg \"real\"] [severity \"CRITICAL\"]\n"
      "--22222222-Z--\n";
  // Here the first record has no body at all. Its B boundary shares a line with the A of 22222222,
  // and the header line and B boundary of that serial which follow are enough to show the cut.
  EXPECT_EQ(incidents(serial::Feed(smallest)), real);
  // Without the next record's header and B after it, the line is the
  // boundary it reads as.
  auto r = serial::Feed("--ab12-A--\n" + kA + "\n--ab12-B---cd34-A--\n" + kB + "\n--ab12-H--\n" + kMsg +
                        "\n--ab12-Z--\n");
  ASSERT_TRUE(r) << r.error().Message();
  // The line after the glued boundary is "GET /x?y=1 HTTP/1.1", which is no audit log header. The
  // glued part is therefore text, the line opens section B of ab12, and the record runs on to its
  // H and Z.
  EXPECT_EQ(incidents(r), std::vector<std::string>{"33301 198.51.100.7"});
}

// A section's bound starts again at each boundary, so a record that repeats
// its sections (text planted in a body can) is bounded as a whole as well.
TEST(SerialRecordTracker, RepeatedSectionsAreBoundedAsAWhole) {
  // The tracker is used directly, without a reader, and starts inside section A, as if the
  // record's A boundary had just been read. Lines are passed without their line feeds.
  serial::RecordTracker t("ab12");
  const std::string line(1000, 'h');
  size_t kept = 0;
  // Sixteen sections of about 1 MiB offer some 16 MiB, four times kRecordBytes, so the limit for
  // the whole record has to take effect although each section starts with a new bound.
  for (int section = 0; section < 16; ++section) {
    ASSERT_EQ(t.Take("--ab12-H--"), serial::RecordTracker::Step::Boundary);
    // The 10 is the length of "--ab12-H--". A boundary is still reported as a new section when the
    // record is full; only Kept() turns false.
    if (t.Kept()) kept += 10;
    // 1048576 / 1000 gives 1048 lines. Counted with their line ends they come to 1048 * 1001 =
    // 1049048 bytes, over the section's 1048576, so the last line of a section is already dropped.
    // A dropped line is still a Data step.
    for (size_t n = 0; n < serial::kHeaderSectionBytes / line.size(); ++n) {
      ASSERT_EQ(t.Take(line), serial::RecordTracker::Step::Data);
      if (t.Kept()) kept += line.size();
    }
  }
  EXPECT_LE(kept, serial::kRecordBytes);
  // The lower limit matters as well: more than 3 MiB must be kept, which rules out a tracker that
  // stops after the first few sections. `kept` leaves out line ends, so it stays a little below
  // what the tracker counts.
  EXPECT_GT(kept, serial::kRecordBytes - serial::kHeaderSectionBytes);
  // A full record must still see its own Z, or a reader would run past the end of the record.
  EXPECT_EQ(t.Take("--ab12-Z--"), serial::RecordTracker::Step::End);
}

// A body of the engine's largest size fits its record with the line feed
// the engine closes it with, as a body of its announced size does; a body
// past that margin ran past what its record can hold.
TEST(SerialRecordTracker, LargestBodyFitsWithItsClosingLineFeed) {
  using Step = serial::RecordTracker::Step;
  serial::RecordTracker t("ab12");
  // Section B announces no Content-Length here, so the body is held to kBodySectionBytes and not
  // to a smaller announced size.
  for (const char* line : {"--ab12-B--", "POST / HTTP/1.1", "Transfer-Encoding: chunked", "", "--ab12-C--"})
    t.Take(line);
  ASSERT_EQ(t.Current(), 'C');
  const std::string chunk(65535, 'u');  // 64 KiB with its line feed
  // 1073741824 / 65536 is 16384 rounds of 65536 bytes each, line feed counted, which brings the
  // body to exactly the largest size.
  for (uint64_t n = 0; n < serial::kBodySectionBytes / 65536; ++n) {
    ASSERT_EQ(t.Take(chunk), Step::Data);
    ASSERT_FALSE(t.Overran()) << n;
  }
  // An empty line adds its line end, one byte, and the total of 2^30 + 1 is still inside the
  // margin of two bytes.
  EXPECT_EQ(t.Take(""), Step::Data);
  EXPECT_FALSE(t.Overran());
  // "u" and its line end add two bytes, which makes 2^30 + 3 and is past the margin. The step
  // remains Data: a caller learns of the overrun from Overran() alone.
  EXPECT_EQ(t.Take("u"), Step::Data);
  EXPECT_TRUE(t.Overran());
}

// Percent escapes that decode to bytes which are no UTF-8 (%FF) give text:
// the incident goes into the plugin manager's log line and the stored JSON.
TEST(SerialFeed, DecodedEscapesStayText) {
  // Each row puts the escapes in another place that is decoded: a target without a leading slash,
  // a path, and the client address of section A.
  struct Case {
    std::string name, a, b;
  } cases[] = {
      {"request target", kA, "GET %FF%FE%3Cscript%3E HTTP/1.1\nHost: shop.test\n"},
      {"request path", kA, "GET /%FF/x?q=%FF HTTP/1.1\nHost: shop.test\n"},
      {"client address", "[d] tx %FF%FE 37522 192.0.2.10 80", kB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = serial::Feed(Record("ab12", c.a, c.b, kF, kMsg));
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_EQ(r->size(), 1u);
    const auto& inc = r->front();
    EXPECT_TRUE(base::IsValidUTF8(inc.Advanced.Uri));
    EXPECT_TRUE(base::IsValidUTF8(inc.AttackersIP));
    auto j = messages::ToJSON(inc);
    ASSERT_TRUE(j);
    // nlohmann's dump() throws by default when a string is not valid UTF-8, so one raw 0xFF in any
    // field would show here.
    EXPECT_NO_THROW((void)j->dump());
    messages::Envelope env;
    // The same incidents are written once more inside an envelope, as this path builds its line
    // through AppendString and not through the dump above.
    env.Type = messages::MessageType::SensorIncident;
    env.Content = *r;
    std::string line;
    EXPECT_NO_THROW(env.AppendString(line));
  }
}

TEST(SerialFeed, IncidentFields) {
  // The trailer has the message first and then the two lines that describe the engine. These lines
  // set fields of the incident and add no incidents of their own.
  const std::string h = kMsg + "\nProducer: ModSecurity for Apache/2.9.7 (http://www.modsecurity.org/).\n"
                               "Engine-Mode: \"ENABLED\"";
  auto r = serial::Feed(Record("ab12", kA, kB, kF, h));
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->size(), 1u);
  const auto& inc = r->front();
  EXPECT_EQ(inc.AttackersIP, "198.51.100.7");
  EXPECT_EQ(inc.TransactionID, "txid1");
  EXPECT_TRUE(inc.AccessDenied);
  EXPECT_EQ(inc.ModsecVersion, "2.9.7");
  // The quotes around the value in the trailer are not part of the mode.
  EXPECT_EQ(inc.EngineMode, "ENABLED");
  EXPECT_EQ(inc.StatusCode, 403);
  EXPECT_EQ(inc.Domain, "shop.test");
  // The request line has "/x?y=1"; the query is left out of the reported path.
  EXPECT_EQ(inc.Advanced.Uri, "/x");
  EXPECT_EQ(inc.Advanced.HttpMethod, "GET");
  // The headers come out in name order, Cookie before Host, although the request has Host first.
  EXPECT_EQ(inc.Advanced.Headers, (messages::HeadersData{{"Cookie", "a=b"}, {"Host", "shop.test"}}));
  EXPECT_EQ(inc.Severity, 2);
  EXPECT_EQ(inc.PluginID, "modsec");

  // Without F the status is 0; a wrapped message line is joined without a blank.
  auto wrapped = serial::Feed(Record("ab12", kA, kB, "", "Message: Warning. [id \"5\"] [msg \"a\nb\"]"));
  ASSERT_TRUE(wrapped) << wrapped.error().Message();
  ASSERT_EQ(wrapped->size(), 1u);
  EXPECT_EQ(wrapped->front().StatusCode, 0);
  // The line break falls inside the quoted msg value. The line that starts with "b" is taken as
  // the rest of the message, so the item is complete again and reads "ab".
  EXPECT_EQ(wrapped->front().Message, "ab");
  // The text begins with "Warning.", not "Access denied", and without section F there is no status
  // either.
  EXPECT_FALSE(wrapped->front().AccessDenied);
}

TEST(SerialFeed, SectionAAddresses) {
  struct Case {
    std::string a, source;
  };
  // A host name is kept as it stands, a port behind an IPv4 address is dropped, and an IPv6
  // address is rewritten in its short lower-case form: "2001:DB8::0:1" becomes "2001:db8::1".
  const std::vector<Case> cases = {
      {"[d] tx 2001:db8:1::77 48378 [2001:db8::5]:443 80", "2001:db8:1::77"},
      {"[d] tx web.example 1 192.0.2.1 80", "web.example"},
      {"[d] tx 198.51.100.7:5555 1 192.0.2.1 80", "198.51.100.7"},
      // An IPv4 client on a dual-stack listener is the IPv4 address.
      {"[d] tx ::ffff:198.51.100.7 55676 ::ffff:192.0.2.10 8081", "198.51.100.7"},
      {"[d] tx 2001:DB8::0:1 1 192.0.2.1 80", "2001:db8::1"},
  };
  for (const auto& tc : cases) {
    auto h = serial::ParseAuditLogHeader(tc.a);
    ASSERT_TRUE(h) << tc.a << ": " << h.error().Message();
    EXPECT_EQ(h->SourceIP, tc.source) << tc.a;
  }
  auto h = serial::ParseAuditLogHeader("[d] tx 2001:db8:1::77 48378 [2001:db8::5]:443 80");
  EXPECT_EQ(h->DestinationIP, "2001:db8::5");
  // The address "[2001:db8::5]:443" brings a port of its own, but the port reported is the
  // separate last word, 80.
  EXPECT_EQ(h->DestinationPort, 80);
}

// The header's exact form: single blanks (not tabs) between the parts, a
// vertical tab or any character is part of a word, bytes that are no
// character are not.
TEST(SerialFeed, SectionAHeaderForm) {
  struct Case {
    std::string a;
    bool ok;
  };
  // White space around the whole header is ignored, but inside it the form is strict. Two bytes
  // that make up a UTF-8 character are fine in a word, a lone 0xFF is not. Brackets may surround
  // an address as long as nothing but a port follows them, and the time in brackets must not be
  // empty.
  const std::vector<Case> cases = {
      {"[d] tx 198.51.100.7 1 192.0.2.1 80", true},
      {"  [d] tx 198.51.100.7 1 192.0.2.1 80\n", true},
      {"[d] t\vx 198.51.100.7 1 192.0.2.1 80", true},
      {"[d] t\xc3\xb6x 198.51.100.7 1 192.0.2.1 80", true},
      {"[d] tx 198.51.100.7 1 [192.0.2.1] 80", true},
      {"[d] t\xffx 198.51.100.7 1 192.0.2.1 80", false},
      {"[d] tx  198.51.100.7 1 192.0.2.1 80", false},
      {"[d]\ttx 198.51.100.7 1 192.0.2.1 80", false},
      {"[d]tx 198.51.100.7 1 192.0.2.1 80", false},
      {"[] tx 198.51.100.7 1 192.0.2.1 80", false},
      {"[d] tx 198.51.100.7 1x 192.0.2.1 80", false},
      {"[d] tx 198.51.100.7 1 192.0.2.1 80 x", false},
      {"[d] tx 198.51.100.7 1 192.0.2.1\t80", false},
      {"[d] tx 198.51.100.7 1 [192.0.2.1]x 80", false},
  };
  for (const auto& tc : cases) {
    auto h = serial::ParseAuditLogHeader(tc.a);
    EXPECT_EQ(bool(h), tc.ok) << base::Quote(tc.a);
    if (h) {
      EXPECT_EQ(h->SourceIP, "198.51.100.7");
      EXPECT_EQ(h->DestinationIP, "192.0.2.1");
      EXPECT_EQ(h->DestinationPort, 80);
    } else {
      // All refused rows fail on their form and share one message. A port that is a number but too
      // large is a different error, shown in RecordShapes.
      EXPECT_EQ(h.error().Message(), "invalid format");
    }
  }
}

TEST(SerialParseSectionBlock, PositionsAndOffset) {
  const std::string rec = Record("ab12", kA, kB, kF, kMsg);
  const std::string data = "lead\n" + rec + Record("cd34", kA, kB, kF, kMsg);
  auto b = serial::ParseSectionBlockFromBytes(data, 0);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->SerialNumber, "ab12");
  EXPECT_EQ(b->StartPosition, 5);
  // The end lies one past the line feed of the Z line. "lead\n" takes 5 bytes, so the record
  // covers the bytes from 5 up to, but not including, 5 + rec.size().
  EXPECT_EQ(b->EndPosition, int64_t(5 + rec.size()));
  // Passing the end back as the next offset is how a log is read record by record, without
  // rereading or skipping a byte.
  auto second = serial::ParseSectionBlockFromBytes(data, b->EndPosition);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->SerialNumber, "cd34");
  EXPECT_FALSE(serial::ParseSectionBlockFromBytes(data, 1 << 30)) << "offset past the end";
}

// A record of any size keeps its trailer: bodies keep a prefix, the other
// sections are whole up to their bounds, and only the record's own Z ends
// it, also after a section was cut.
TEST(SerialFeed, LargeRecordsKeepTheirTrailer) {
  // Another record at the end of a large body, and a lone A after it.
  const std::string fake =
      Record("c0ffee00", "[d] tx 203.0.113.29 1 192.0.2.10 80", kB, kF,
             R"j(Message: Access denied with code 403 (phase 2). [id "33302"] [severity "CRITICAL"])j") +
      "--c0ffee00-A--\n";
  // The body grows to 9 MiB in lines of 1000 bytes, beyond both the 64 KiB kept of a body and the
  // 4 MiB of a whole record, before the other record's lines begin.
  std::string lines;
  while (lines.size() < 9 << 20) lines += std::string(999, 'x') + "\n";
  // The same size as a single line. A section keeps whole lines only, so this one does not fit the
  // prefix and nothing of the body is kept.
  const std::string one_line = std::string(9 << 20, 'y') + "\n";
  // The request line and Host come first, so they are inside the kept part of section B even
  // though the headers grow to twice the section's bound.
  std::string many_headers = "GET /x HTTP/1.1\nHost: shop.test\n";
  while (many_headers.size() < 2 * serial::kHeaderSectionBytes) many_headers += "X-Pad: " + std::string(7000, 'p') + "\n";
  // Section B is written by the engine, where a bare A boundary of another serial would open a new
  // record. Adding ": x" to the lines that begin with "--" turns them into header lines, so
  // "--c0ffee00-A--" becomes "--c0ffee00-A--: x".
  auto as_headers = [](const std::string& text) {
    std::string out;
    // The text has to end with a line feed. Otherwise find() returns npos at the last line, npos +
    // 1 wraps round to 0, and the loop would start over without end.
    for (size_t at = 0, nl; at < text.size(); at = nl + 1) {
      nl = text.find('\n', at);
      out += text.substr(at, nl - at) + (text.compare(at, 2, "--") == 0 ? ": x\n" : "\n");
    }
    return out;
  };
  struct Case {
    std::string name, record;
  } cases[] = {
      {"body of many lines", WithBody("ab12", lines + fake)},
      {"body of one line", WithBody("ab12", one_line + fake)},
      // A client writes header lines only, each with a colon.
      {"request headers over their bound", Record("ab12", kA, many_headers + as_headers(fake), kF, kMsg)},
  };
  qtel::testing::TempDir tmp;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = serial::Feed(c.record);
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_EQ(r->size(), 1u);
    // Rule 33301 comes from the trailer behind the large section, so the reader got past the
    // dropped lines and did not take the other record's 33302.
    EXPECT_EQ(r->front().Rule, "33301");
    EXPECT_EQ(r->front().AttackersIP, "198.51.100.7");
    EXPECT_EQ(r->front().Domain, "shop.test");
    // A record file of the concurrent log is read the same way, from disk.
    const std::string path = tmp / "record";
    qtel::testing::WriteFile(path, c.record);
    auto b = serial::ParseSectionBlockFromFile(path, 0);
    ASSERT_TRUE(b) << b.error().Message();
    EXPECT_EQ(b->SerialNumber, "ab12");
    // Positions count every byte of the record, the dropped ones included, so the end is the size
    // of the file and not the size of what was kept.
    EXPECT_EQ(b->EndPosition, int64_t(c.record.size()));
    EXPECT_EQ(b->H, kMsg + "\n");
    EXPECT_LE(b->B.size(), serial::kHeaderSectionBytes);
    EXPECT_LE(b->C.size(), serial::kBodyPrefixBytes);
    // Only the first 1000 bytes of the long headers are compared, because section B stops at a
    // whole line somewhere before its bound.
    EXPECT_EQ(b->B.starts_with(c.name == "request headers over their bound" ? many_headers.substr(0, 1000) : kB),
              true);
  }
}

// --- native concurrent -------------------------------------------------------

std::string IndexLine(const std::string& client = "198.51.100.7", const std::string& path = "/www-data/rec1") {
  // The client and the path are the two parts the tests vary. The line closes with a blank after
  // the hash, which matters for the hash checked below.
  return "shop.test " + client + " - - [14/Dec/2026:13:07:33.031029 +0000] \"GET /search?q=1 HTTP/1.1\" 403 239 "
         "\"-\" \"-\" txid9 \"-\" " + path + " 0 9476 md5:0252 ";
}

TEST(ConcurrentParseLogLine, Shapes) {
  auto e = concurrent::ParseLogLine(IndexLine());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Address, "shop.test");
  EXPECT_EQ(e->SourceIP, "198.51.100.7");
  EXPECT_EQ(e->RemoteUser, "-");
  EXPECT_EQ(e->LocalUser, "-");
  EXPECT_EQ(e->RequestLine, "GET /search?q=1 HTTP/1.1");
  EXPECT_EQ(e->ResponseStatusCode, 403);
  EXPECT_EQ(e->BytesSent, 239);
  EXPECT_EQ(e->TransactionID, "txid9");
  EXPECT_EQ(e->AuditLogFilePath, "/www-data/rec1");
  EXPECT_EQ(e->AuditLogSize, 9476);
  // The hash is the rest of the line after the size, with the closing blank still on it.
  EXPECT_EQ(e->AuditLogHash, "md5:0252 ");

  // Every quote escaped reads like plain quotes.
  std::string escaped = IndexLine();
  // The backslash goes in at p and moves the quote to p + 1, so the search goes on at p + 2.
  // Starting any earlier would find the same quote again.
  for (size_t p = escaped.find('"'); p != std::string::npos; p = escaped.find('"', p + 2)) escaped.insert(p, "\\");
  auto esc = concurrent::ParseLogLine(escaped);
  ASSERT_TRUE(esc) << escaped;
  EXPECT_EQ(esc->RequestLine, e->RequestLine);

  auto unquoted = concurrent::ParseLogLine(
      "h 10.0.0.1 alice [t] \"GET / HTTP/1.1\" 200 5 - curl/8 tx - /p 0 1.5 hash");
  // Values without quotes are read as single words, so a user agent such as curl/8 may come with
  // or without them.
  ASSERT_TRUE(unquoted);
  EXPECT_EQ(unquoted->Referrer, "-");
  EXPECT_EQ(unquoted->UserAgent, "curl/8");
  EXPECT_EQ(unquoted->LocalUser, "-");
  // With one word between the address and the time, that word is the remote user and the local
  // user reads "-".
  EXPECT_EQ(unquoted->RemoteUser, "alice");
  // The size 1.5 is accepted and its fraction dropped.
  EXPECT_EQ(unquoted->AuditLogSize, 1);

  // A basic-auth user name with blanks.
  const std::string line = IndexLine();
  // The first word is the remote user and all the rest, blanks included, is the local one: "a b c
  // d" gives "a" and "b c d". With no name at all the remote user is empty and the local one is
  // "-".
  for (const auto& [users, remote, local] : {std::tuple{"- alice smith", "-", "alice smith"},
                                             std::tuple{"a b c d", "a", "b c d"}, std::tuple{"", "", "-"}}) {
    SCOPED_TRACE(users);
    // The line is put together from what precedes the two hyphens, the names under test, and what
    // follows from the blank before the time. An empty name therefore leaves two blanks in a row,
    // which must still parse.
    auto u = concurrent::ParseLogLine(line.substr(0, line.find("- - [")) + users + line.substr(line.find(" [")));
    ASSERT_TRUE(u) << u.error().Message();
    EXPECT_EQ(u->RemoteUser, remote);
    EXPECT_EQ(u->LocalUser, local);
    EXPECT_EQ(u->SourceIP, "198.51.100.7");
    EXPECT_EQ(u->Datetime, "14/Dec/2026:13:07:33.031029 +0000");
  }

  // An index line needs a real client address. A host name is refused here, whereas section A of a
  // record accepts one.
  auto host = concurrent::ParseLogLine(IndexLine("client.example"));
  ASSERT_FALSE(host);
  EXPECT_TRUE(host.error().Is(concurrent::ErrInvalidSourceIP()));
  auto bad = concurrent::ParseLogLine("not an index line");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(concurrent::ErrInvalidFormat()));
}

class ConcurrentFeed : public ::testing::Test {
 protected:
  // Each test gets its own temporary directory. The audit directory is one level below it, which
  // leaves room beside it for files that must not be reached.
  void SetUp() override {
    audit_ = dir_ / "audit";
    std::filesystem::create_directories(audit_ + "/www-data");
  }
  void Write(const std::string& path, const std::string& content) { qtel::testing::WriteFile(path, content); }
  qtel::testing::TempDir dir_;
  std::string audit_;
};

TEST_F(ConcurrentFeed, ReadsTheRecordFile) {
  // The record's F says 200: the index line's status is the one reported.
  Write(audit_ + "/www-data/rec1", Record("ab12", kA, kB, "HTTP/1.1 200 OK\n", kMsg));
  // The index line's path starts with a slash but is looked up below the audit directory, so
  // "/www-data/rec1" finds the file written above.
  auto r = concurrent::Feed(IndexLine(), audit_);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ(r->front().StatusCode, 403);
  EXPECT_EQ(r->front().Rule, "33301");
  // The index line wins here too: the record itself says txid1. The same goes for the path,
  // "/search" from the index line against "/x" in section B.
  EXPECT_EQ(r->front().TransactionID, "txid9");
  EXPECT_EQ(r->front().Advanced.Uri, "/search");
  EXPECT_EQ(r->front().Domain, "shop.test");

  // The path as written, when it names a file inside the directory.
  auto abs = concurrent::Feed(IndexLine("198.51.100.7", audit_ + "/www-data/rec1"), audit_);
  ASSERT_TRUE(abs) << abs.error().Message();
  EXPECT_EQ(abs->size(), 1u);

  // The record is cut just before its H boundary and closed with its own Z, so it is complete but
  // has no trailer.
  Write(audit_ + "/www-data/noh", Record("ab12", kA, kB, kF, "").substr(0, Record("ab12", kA, kB, kF, "").find("--ab12-H")) +
                                      "--ab12-Z--\n");
  auto noh = concurrent::Feed(IndexLine("198.51.100.7", "/www-data/noh"), audit_);
  ASSERT_FALSE(noh);
  // A concurrent record without H is an error, while the serial Feed returns an empty list for a
  // record that holds only A and B.
  EXPECT_TRUE(noh.error().Is(concurrent::ErrMissingRequiredSection()));

  // A planted trailer, end and next record in its body do not cut it.
  Write(audit_ + "/www-data/planted",
        WithBody("ab12", "--cd34-H--\nMessage: [id \"2\"]\n--cd34-Z--\n--cd34-A--\n" + kA + "\n"));
  auto planted = concurrent::Feed(IndexLine("198.51.100.7", "/www-data/planted"), audit_);
  ASSERT_TRUE(planted) << planted.error().Message();
  ASSERT_EQ(planted->size(), 1u);
  EXPECT_EQ(planted->front().Rule, "33301");

  Write(audit_ + "/www-data/onlymodsec", Record("ab12", kA, kB, kF, R"j(ModSecurity: Warning. [id "1"])j"));
  auto none = concurrent::Feed(IndexLine("198.51.100.7", "/www-data/onlymodsec"), audit_);
  ASSERT_TRUE(none);
  // Lines that begin with "ModSecurity:" give no incident here. The serial Feed does use them when
  // a record has no Message line, so the two differ on the same text.
  EXPECT_TRUE(none->empty());

  auto missing = concurrent::Feed(IndexLine("198.51.100.7", "/www-data/gone"), audit_);
  ASSERT_FALSE(missing);
  // A file that is not there fails with another error than a refused path, so a caller can tell
  // the two apart.
  EXPECT_FALSE(missing.error().Is(concurrent::ErrOutsideAuditDir()));
}

TEST_F(ConcurrentFeed, OpensNothingOutsideTheAuditDirectory) {
  const std::string outside = dir_ / "secret";
  // The file outside holds a complete record. Were it opened, the call would succeed with an
  // incident, so a failure below cannot be put down to unreadable content.
  Write(outside, Record("ab12", kA, kB, kF, kMsg));
  ASSERT_EQ(::symlink(outside.c_str(), (audit_ + "/www-data/link-out").c_str()), 0);
  // The target is resolved from www-data, the directory that holds the link: two levels up is the
  // temporary directory, and "dir-out/secret" then names the file outside.
  ASSERT_EQ(::symlink("../..", (audit_ + "/www-data/dir-out").c_str()), 0);
  // Opening a FIFO for reading normally waits for a writer, and there is none here, so a plain
  // blocking open would hang the test.
  ASSERT_EQ(::mkfifo((audit_ + "/www-data/fifo").c_str(), 0600), 0);
  Write(audit_ + "/www-data/inside", Record("ab12", kA, kB, kF, kMsg));
  ASSERT_EQ(::symlink("inside", (audit_ + "/www-data/link-in").c_str()), 0);

  struct Case {
    std::string path, dir;
    bool refused;
  };
  // What decides is where the path ends up, not how it is written: a link or a "." is fine as long
  // as the file lies inside, and ".." or a link is refused when it leads out.
  const std::vector<Case> cases = {
      {"/../secret", audit_, true},
      {"/www-data/../../secret", audit_, true},
      {outside, audit_, true},                  // absolute path elsewhere
      {"/www-data/link-out", audit_, true},     // symbolic link out
      {"/www-data/dir-out/secret", audit_, true},
      {"/www-data/fifo", audit_, true},         // not a regular file
      {"/www-data", audit_, true},              // a directory
      {"/www-data/inside", "", true},           // no audit directory known
      {"/www-data/link-in", audit_, false},     // a link that stays inside
      {"/www-data/./inside", audit_, false},
  };
  for (const auto& tc : cases) {
    auto r = concurrent::Feed(IndexLine("198.51.100.7", tc.path), tc.dir);
    if (tc.refused) {
      ASSERT_FALSE(r) << tc.path;
      // One sentinel covers every refusal, also for the FIFO, the directory and the empty audit
      // directory, where nothing lies outside as such.
      EXPECT_TRUE(r.error().Is(concurrent::ErrOutsideAuditDir())) << tc.path << ": " << r.error().Message();
    } else {
      ASSERT_TRUE(r) << tc.path << ": " << r.error().Message();
      EXPECT_EQ(r->size(), 1u);
    }
  }
}

// --- JSON --------------------------------------------------------------------

std::string V3(const std::string& tx_extra, const std::string& messages) {
  // `tx_extra` is pasted in as it is, so when not empty it must end with its own comma. The
  // messages stand inside the transaction object, which the two closing braces at the end reflect.
  return R"j({"transaction":{"client_ip":"198.51.100.7","unique_id":"u1",)j" + tx_extra +
         R"j("request":{"method":"GET","uri":"/a%20b?x=1","headers":{"Host":"h.test","Authorization":"Basic x"}},)j"
         R"j("response":{"http_code":403},"producer":{"modsecurity":"ModSecurity v3.0.12 (Linux)","secrules_engine":"Enabled"},)j"
         R"j("messages":)j" + messages + "}}";
}
// The same rule occurs three times with different severities, its id once as a number and twice as
// text, so merging by rule and comparing ids by type would both show.
const std::string kSameRule3 =
    R"j([{"message":"first","details":{"ruleId":"942100","severity":"2","maturity":"9","accuracy":8,"file":"f","data":"d"}},)j"
    R"j({"message":"second","details":{"ruleId":942100,"severity":"4"}},)j"
    R"j({"message":"third","details":{"ruleId":"942100","severity":"5"}}])j";

std::string Coraza(const std::string& tx_extra, const std::string& messages) {
  // Unlike in the record above, the messages stand beside the transaction and not inside it, and
  // each header value is a list.
  return R"j({"transaction":{"id":"HTGQ","client_ip":"[2001:db8::17]",)j" + tx_extra +
         R"j("request":{"method":"GET","uri":"/x","headers":{"host":["h.test"]}},"response":{"status":403},)j"
         R"j("producer":{"rule_engine":"On"}},"messages":)j" + messages + "}";
}
const std::string kCorazaSame =
    R"j([{"message":"first","data":{"id":77000150,"severity":2}},{"message":"second","data":{"id":77000150,"severity":4}}])j";

TEST(JSONFeed, ReadersInTurn) {
  auto v3 = json::Feed(V3("", kSameRule3));
  ASSERT_TRUE(v3) << v3.error().Message();
  ASSERT_EQ(v3->size(), 3u) << "one incident per message";
  EXPECT_EQ((*v3)[0].Rule, "942100");
  EXPECT_EQ((*v3)[1].Rule, "942100") << "number and text rule ids alike";
  EXPECT_EQ((*v3)[1].Severity, 4);
  EXPECT_EQ((*v3)[0].Maturity, "9");
  // Maturity is given as text and accuracy as a number; both are reported as text.
  EXPECT_EQ((*v3)[0].Accuracy, "8");
  EXPECT_EQ((*v3)[0].ModsecVersion, "3.0.12");
  EXPECT_EQ((*v3)[0].EngineMode, "Enabled");
  EXPECT_TRUE((*v3)[0].AccessDenied);
  EXPECT_EQ((*v3)[0].Advanced.Uri, "/a b");
  EXPECT_EQ((*v3)[0].Domain, "h.test");
  EXPECT_EQ((*v3)[0].Data, "d");
  // The ModSecurity 2 reader refuses it on its required keys first.
  auto v2 = json::pjson2::Feed(V3("", kSameRule3));
  ASSERT_FALSE(v2);
  // Called on its own, the first reader gives its refusal unchanged. Through json::Feed the same
  // record succeeds, because a refusal there only passes it on to the next reader.
  EXPECT_EQ(v2.error().Message(), "JSONv2: resulting JSON is missing required fields");

  auto cz = json::Feed(Coraza("", kCorazaSame));
  ASSERT_TRUE(cz) << cz.error().Message();
  ASSERT_EQ(cz->size(), 1u) << "one incident per rule id";
  EXPECT_EQ((*cz)[0].Message, "first");
  // Of two messages with the same rule id the first is kept whole: severity 2 with the text
  // "first". A ModSecurity 3 record keeps such repeats as separate incidents.
  EXPECT_EQ((*cz)[0].Severity, 2);
  EXPECT_EQ((*cz)[0].AttackersIP, "2001:db8::17") << "brackets of an IPv6 client dropped";
  EXPECT_TRUE((*cz)[0].AccessDenied) << "no is_interrupted: status 403";
  auto not_interrupted = json::Feed(Coraza(R"j("is_interrupted":false,)j", kCorazaSame));
  ASSERT_TRUE(not_interrupted);
  // An explicit false outweighs the 403 in the response; the status decides only when the field is
  // absent.
  EXPECT_FALSE((*not_interrupted)[0].AccessDenied);
  EXPECT_FALSE(json::pjson3::Feed(Coraza("", kCorazaSame))) << "not a ModSecurity 3 record";
}

TEST(JSONFeed, ModSecurity2Records) {
  // The second message has two severity items, and the producer is a list whose first entry names
  // the engine. The status is text with a reason phrase, and the method is in lower case.
  const std::string rec =
      R"j({"transaction":{"remote_address":"2001:db8::1","transaction_id":"t2"},)j"
      R"j("request":{"request_line":"post /login?a=1 HTTP/1.1","headers":{"Host":"h.test"}},)j"
      R"j("response":{"status":"403 Forbidden"},)j"
      R"j("audit_data":{"producer":["ModSecurity for Apache/2.9.10 (http://www.modsecurity.org/)","OWASP_CRS/3.3.4"],)j"
      R"j("messages":["Access denied with code 403 (phase 2). [id \"33301\"] [msg \"m\"] [severity \"CRITICAL\"]",)j"
      R"j("Warning. [id \"1\"] [severity \"2\"] [severity \"3\"]"],"engine_mode":"ENABLED","action":{"intercepted":true}}})j";
  auto r = json::Feed(rec);
  ASSERT_TRUE(r) << r.error().Message();
  // The ambiguous severity makes only that message drop out; the record and its other message are
  // still used.
  ASSERT_EQ(r->size(), 1u) << "the ambiguous message is skipped";
  const auto& inc = r->front();
  EXPECT_EQ(inc.ModsecVersion, "2.9.10");
  EXPECT_EQ(inc.StatusCode, 403);
  EXPECT_TRUE(inc.AccessDenied);
  EXPECT_EQ(inc.Advanced.HttpMethod, "POST");
  EXPECT_EQ(inc.Advanced.Uri, "/login");
  EXPECT_EQ(inc.AttackersIP, "2001:db8::1");

  std::string two_words = rec;
  // The 24 is the length of "post /login?a=1 HTTP/1.1", so exactly the request line is replaced
  // and the quotes around it stay.
  two_words.replace(two_words.find("post /login?a=1 HTTP/1.1"), 24, "GET /");
  auto bad = json::Feed(two_words);
  ASSERT_FALSE(bad);
  // Only the beginning is compared: after the line feed come the refusals of the readers tried
  // next.
  EXPECT_TRUE(bad.error().Message().starts_with("invalid format\n")) << bad.error().Message();
}

TEST(JSONFeed, RefusedRecords) {
  // `incomplete` is true only where the input ended too soon, so that more data could complete it.
  // Input that is wrong as it stands must not be reported so, or a caller would wait for a rest
  // that cannot help.
  struct Case {
    std::string name, payload;
    bool incomplete;
    std::vector<std::string> contains;
  };
  const std::string v3 = V3("", kSameRule3);
  // The errors of the readers are joined by line feeds in the order they are tried, ModSecurity 2,
  // then 3, then Coraza. A valid record followed directly by another is malformed, not incomplete.
  // The deep nesting row closes all its brackets, so only its depth of 20000 makes it fail.
  const std::vector<Case> cases = {
      {"cut short", v3.substr(0, v3.size() / 2), true,
       {"JSONv2: malformed JSON, unexpected end of JSON input\nJSONv3: malformed JSON, unexpected end of JSON input\n"
        "Coraza: malformed JSON, unexpected end of JSON input"}},
      {"cut inside a text", R"j({"transaction":{"client_ip":"198.5)j", true, {}},
      {"two records on a line", v3 + v3, false, {"malformed JSON, invalid character at offset"}},
      {"client_port as text", V3(R"j("client_port":"52828",)j", kSameRule3), false,
       {"JSONv2: resulting JSON is missing required fields", "JSONv3: malformed JSON", "Coraza: malformed JSON"}},
      {"header null", R"j({"transaction":{"unique_id":1,"request":{"headers":null}}})j", false,
       {"invalid type for header value"}},
      {"not an object", "[1,2]", false, {"JSONv2: malformed JSON"}},
      {"deep nesting", std::string(20000, '[') + std::string(20000, ']'), false, {"exceeded max depth"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = json::Feed(tc.payload);
    ASSERT_FALSE(r);
    EXPECT_EQ(json::IsIncomplete(r.error()), tc.incomplete) << r.error().Message();
    // A row without texts checks nothing here and relies on the flag above.
    for (const auto& s : tc.contains) EXPECT_NE(r.error().Message().find(s), std::string::npos) << r.error().Message();
  }
}

TEST(JSONFeed, UnusableRecordsGiveNothing) {
  const std::vector<std::string> records = {
      R"j({"transaction":{"unique_id":"u"}})j",                                            // no request
      R"j({"transaction":{"unique_id":"u","request":{"uri":"/"}}})j",                      // no address, no method
      R"j({"transaction":{"unique_id":"u","client_ip":"host.test","request":{"method":"GET"}}})j",  // not an address
      R"j({"transaction":{"id":"u","request":{"uri":"/"}}})j",                             // Coraza, no address
  };
  // A record that is well formed but lacks a usable request or client address is a success with no
  // incidents. A caller can pass over it and does not have to treat it as a broken line.
  for (const auto& rec : records) {
    auto r = json::Feed(rec);
    ASSERT_TRUE(r) << rec << ": " << r.error().Message();
    EXPECT_TRUE(r->empty()) << rec;
  }
  auto no_messages = json::Feed(R"j({"transaction":{"unique_id":"u","client_ip":"::ffff:10.1.2.3","request":{"method":"GET"}}})j");
  ASSERT_TRUE(no_messages);
  ASSERT_EQ(no_messages->size(), 1u);
  EXPECT_EQ(no_messages->front().Rule, "");
  EXPECT_EQ(no_messages->front().AttackersIP, "10.1.2.3");
  // The bad escape is an error here, whereas the request line parser keeps a target such as
  // "/bad%zz" as it stands.
  auto bad_uri = json::Feed(R"j({"transaction":{"unique_id":"u","client_ip":"10.1.2.3","request":{"method":"GET","uri":"/a%zz"}}})j");
  ASSERT_FALSE(bad_uri);
  EXPECT_NE(bad_uri.error().Message().find("failed to parse URI: "), std::string::npos);
  // Bytes that are not UTF-8 are read as replacement characters, not refused.
  auto latin1 = json::Feed("{\"transaction\":{\"unique_id\":\"u\",\"client_ip\":\"10.1.2.3\",\"request\":{\"method\":\"GET\","
                           "\"headers\":{\"X\":\"caf\xE9\"}}}}");
  ASSERT_TRUE(latin1) << latin1.error().Message();
  // The single byte E9 is not valid UTF-8 before a quote, so it becomes U+FFFD, three bytes, and
  // the rest of the value is untouched.
  EXPECT_EQ(latin1->front().Advanced.Headers, (messages::HeadersData{{"X", "caf\xEF\xBF\xBD"}}));
}

}  // namespace
}  // namespace tarrowind::plugins::sensor::modsec::parsers
