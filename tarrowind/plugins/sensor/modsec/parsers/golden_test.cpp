// Every parser over every real audit log of its format. What each record must
// yield is taken from sources the parsers do not read: the web server's own
// error log (one line per rule message, with the rule id, severity, message
// and transaction id), the table of requests that produced the logs, and
// hand-written masks of the credentials those requests sent.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <re2/re2.h>

#include "base/testing/testutil.h"
#include "tarrowind/plugins/sensor/modsec/obfuscate.h"
#include "tarrowind/plugins/sensor/modsec/parsers/json/json.h"
#include "tarrowind/plugins/sensor/modsec/parsers/native/concurrent/concurrent.h"
#include "tarrowind/plugins/sensor/modsec/parsers/native/serial/serial.h"

namespace tarrowind::plugins::sensor::modsec::parsers {
namespace {

using messages::Incident;

std::string Samples() { return qtel::testing::SamplesDir(); }

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// Serial records as the sensor frames them: from an A boundary to a Z one.
std::vector<std::string> SerialRecords(const std::string& text) {
  static const RE2 a(R"re(^-{2,3}\w+-{1,3}A--)re"), z(R"re(^-{2,3}\w+-{1,3}Z--)re");
  std::vector<std::string> out;
  std::string cur;
  bool open = false;
  for (const auto& line : Lines(text)) {
    if (!open && RE2::PartialMatch(line, a)) open = true;
    if (open) cur += line + "\n";
    if (open && RE2::PartialMatch(line, z)) {
      out.push_back(cur);
      cur.clear();
      open = false;
    }
  }
  return out;
}

// One rule message as the web server logged it.
struct Logged {
  std::string id;
  int severity = 7;
  std::string msg;
};

int SeverityOf(const std::string& s) {
  static const std::map<std::string, int> names = {{"EMERGENCY", 0}, {"ALERT", 1}, {"CRITICAL", 2}, {"ERROR", 3},
                                                   {"WARNING", 4},   {"NOTICE", 5}, {"INFO", 6},    {"DEBUG", 7}};
  if (!s.empty() && std::isdigit(static_cast<unsigned char>(s[0]))) return std::stoi(s);
  auto it = names.find(s);
  return it == names.end() ? 7 : it->second;
}

// Transaction id -> rule messages in log order. A line whose text carries a
// second severity item (request data copied in unescaped) is left out when
// `skip_ambiguous`, as no incident can be made of it.
std::map<std::string, std::vector<Logged>> ErrorLog(const std::string& path, bool skip_ambiguous) {
  static const RE2 uid(R"re(\[unique_id "([^"]+)"\])re"), id(R"re(.*\[id "(\d+)"\])re"),
      sev(R"re(.*\[severity "([^"]*)"\])re"), msg(R"re(\[msg "(.*?)"\] \[)re");
  std::map<std::string, std::vector<Logged>> out;
  for (const auto& line : Lines(qtel::testing::ReadFile(path))) {
    if (line.find("ModSecurity: ") == std::string::npos) continue;
    std::string u;
    if (!RE2::PartialMatch(line, uid, &u)) continue;
    size_t severities = 0;
    for (size_t p = line.find("[severity \""); p != std::string::npos; p = line.find("[severity \"", p + 1))
      ++severities;
    if (skip_ambiguous && severities > 1) continue;
    Logged l;
    RE2::PartialMatch(line, id, &l.id);
    std::string s;
    if (RE2::PartialMatch(line, sev, &s)) l.severity = SeverityOf(s);
    // The rule's own msg item is the last one before the severity item.
    std::string m;
    re2::StringPiece in(line);
    while (RE2::FindAndConsume(&in, msg, &m)) l.msg = m;
    out[u].push_back(l);
  }
  return out;
}

struct Request {
  int n = 0;
  std::string client, vhost, method, path;
  int status = 0;
};

std::map<int, Request> Requests(const std::string& run) {
  std::map<int, Request> out;
  for (const auto& line : Lines(qtel::testing::ReadFile(Samples() + "/waf/requests.tsv"))) {
    std::vector<std::string> f;
    std::stringstream ss(line);
    std::string cell;
    while (std::getline(ss, cell, '\t')) f.push_back(cell);
    if (f.size() < 8 || f[0] != run) continue;
    Request r{std::stoi(f[1]), f[2], f[3], f[4], f[5], std::stoi(f[6])};
    out[r.n] = r;
  }
  return out;
}

// The requests that left a record, in log order.
std::vector<int> Recorded(bool nginx) {
  std::vector<int> out;
  for (int n = 6; n <= (nginx ? 48 : 47); ++n) {
    if (n == 15) continue;  // not detected at all
    if (nginx && (n == 12 || n == 31)) continue;  // answered by nginx itself
    out.push_back(n);
  }
  return out;
}

std::string PercentDecodedPath(const std::string& target) {
  std::string path = target.substr(0, target.find('?'));
  std::string out;
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%' && i + 2 < path.size()) {
      out += char(std::stoi(path.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += path[i];
    }
  }
  return out;
}

std::string HeaderValue(const Incident& inc, const std::string& name) {
  for (const auto& [n, v] : *inc.Advanced.Headers)
    if (n == name) return v;
  return "<absent>";
}

// Masks of the credentials requests 27 and 28 sent, worked out by hand.
const std::string kBasic27 = "[chr]{5}[space][chr]{5}[digit][chr][digit][chr][digit]{2}[chr]{10}[digit][chr]{4}==";
const std::string kCookie27 = [] {
  std::string v = "PHPSESSID=";
  for (int i = 0; i < 16; ++i) v += "[digit][chr]";
  return v + "; theme=[chr]{4}; lang=[chr]{2}";
}();
const std::string kBearer28 = "[chr]{6}[space][chr]{15}[digit][chr]{3}[digit].[chr]{18}.[chr][digit][chr]{7}[digit]{2}[chr]{4}";
const std::string kCookie28Apache =
    "sid=[chr][space][chr]; debug=<[chr]{6}>[chr]{5}([digit])</[chr]{6}>,[space][chr]{6}=[chr]{4}";

enum class Format { Serial, Concurrent, JSON };

struct WafCase {
  const char* name;
  const char* log;
  const char* error_log;
  const char* run;
  Format format;
  bool nginx;
  bool v3_native;  // ModSecurity 3's native log: no producer, no engine mode
};

void PrintTo(const WafCase& c, std::ostream* os) { *os << c.name; }

class WafGolden : public ::testing::TestWithParam<WafCase> {};

TEST_P(WafGolden, EveryRecordGivesTheLoggedRuleMessages) {
  const WafCase& c = GetParam();
  const std::string text = qtel::testing::ReadFile(Samples() + "/waf/" + c.log);
  std::vector<std::string> payloads =
      c.format == Format::Serial ? SerialRecords(text) : Lines(text);
  const auto recorded = Recorded(c.nginx);
  ASSERT_EQ(payloads.size(), recorded.size());
  const auto requests = Requests(c.run);
  const auto logged = ErrorLog(Samples() + "/waf/" + c.error_log, c.format != Format::JSON || !c.nginx);
  const std::string audit_dir = Samples() + "/waf/modsec2-concurrent/audit";

  size_t total = 0;
  for (size_t k = 0; k < payloads.size(); ++k) {
    const Request& req = requests.at(recorded[k]);
    SCOPED_TRACE(fmt::format("{} record {} (request {})", c.name, k + 1, req.n));
    base::Result<std::vector<Incident>> got =
        c.format == Format::Serial       ? serial::Feed(payloads[k])
        : c.format == Format::Concurrent ? concurrent::Feed(payloads[k], audit_dir)
                                         : json::Feed(payloads[k]);
    ASSERT_TRUE(got) << got.error().Message();
    auto incidents = *got;
    ObfuscateSensitiveDataAndValidate(incidents);
    if (incidents.empty()) {
      // Only the records whose trailer holds no rule message at all.
      EXPECT_TRUE(req.n == 12 || req.n == 39) << "no incidents";
      continue;
    }
    const std::string tx = incidents[0].TransactionID;
    auto it = logged.find(tx);
    // A JSON record of ModSecurity 3 without messages still gives one
    // incident, without a rule.
    const std::vector<Logged> no_rule = {Logged{}};
    if (it == logged.end()) {
      EXPECT_TRUE(c.nginx && c.format == Format::JSON && req.n == 39) << tx;
    }
    const auto& want = it == logged.end() ? no_rule : it->second;
    ASSERT_EQ(incidents.size(), want.size());
    const bool apache = !c.nginx;
    const std::string host = req.n == 29 ? "" : req.n == 30 ? "192.0.2.10" : req.vhost;
    const bool detection_only = req.vhost == "blog.example.test";
    std::string method = req.method;
    for (char& ch : method) ch = char(std::toupper(static_cast<unsigned char>(ch)));
    const std::string engine = c.v3_native ? ""
                               : apache    ? (detection_only ? "DETECTION_ONLY" : "ENABLED")
                                           : (detection_only ? "DetectionOnly" : "Enabled");
    const std::string version = c.v3_native ? "" : apache ? "2.9.7" : "3.0.9";
    const int64_t status = c.nginx && req.n == 40 ? 403 : req.status;
    bool denied = false;
    for (size_t i = 0; i < incidents.size(); ++i) {
      const Incident& inc = incidents[i];
      SCOPED_TRACE(fmt::format("message {}", i));
      EXPECT_EQ(inc.Rule, want[i].id);
      EXPECT_EQ(inc.Severity, want[i].severity);
      if (!want[i].msg.empty()) {
        EXPECT_EQ(inc.Name, want[i].msg.substr(0, want[i].msg.find("||")));
      }
      EXPECT_EQ(inc.TransactionID, tx);
      EXPECT_EQ(inc.PluginID, "modsec");
      EXPECT_EQ(inc.Retries, 1);
      EXPECT_TRUE(inc.Tag.has_value());
      EXPECT_EQ(inc.AttackersIP, req.client);
      EXPECT_EQ(inc.Domain, host);
      EXPECT_EQ(inc.Advanced.HttpMethod, method);
      EXPECT_EQ(inc.Advanced.Uri, PercentDecodedPath(req.path));
      EXPECT_EQ(inc.StatusCode, status);
      EXPECT_EQ(inc.EngineMode, engine);
      EXPECT_EQ(inc.ModsecVersion, version);
      if (detection_only) {
        EXPECT_FALSE(inc.AccessDenied);
      }
      if (c.nginx && c.format == Format::JSON) {
        EXPECT_EQ(inc.AccessDenied, status == 403);
      }
      denied = denied || inc.AccessDenied;
      // Credentials are masked; look-alikes that are not credentials stay.
      for (const auto& [name, value] : *inc.Advanced.Headers) {
        if (name != "Authorization" && name != "Cookie") continue;
        for (const char* secret : {"YWxpY2U6", "8f2b1c0e", "eyJhbGci", "dark", "alert"})
          EXPECT_EQ(value.find(secret), std::string::npos) << name << ": " << value;
      }
      if (req.n == 27) {
        EXPECT_EQ(HeaderValue(inc, "Authorization"), kBasic27);
        EXPECT_EQ(HeaderValue(inc, "Cookie"), kCookie27);
        EXPECT_EQ(HeaderValue(inc, "X-Forwarded-For"), "203.0.113.200, 198.51.100.1");
      }
      if (req.n == 28) {
        EXPECT_EQ(HeaderValue(inc, "Authorization"), kBearer28);
        EXPECT_EQ(HeaderValue(inc, "Proxy-Authorization"), "Basic cHJveHk6c2VjcmV0");
        EXPECT_EQ(HeaderValue(inc, "Set-Cookie"), "odd=request-header");
        if (apache) {
          EXPECT_EQ(HeaderValue(inc, "Cookie"), kCookie28Apache);
        }
      }
    }
    if (apache && !detection_only && status == 403 && req.n != 39) {
      EXPECT_TRUE(denied);
    }
    if (req.n == 28 && c.nginx) {
      // nginx passes the two Cookie lines on as two headers; a JSON object
      // keeps the last of two equal keys.
      std::vector<std::string> cookies;
      for (const auto& [name, value] : *incidents[0].Advanced.Headers)
        if (name == "Cookie") cookies.push_back(value);
      if (c.format == Format::JSON) {
        EXPECT_EQ(cookies, std::vector<std::string>{"second=[chr]{4}"});
      } else {
        EXPECT_EQ(cookies, (std::vector<std::string>{"sid=[chr][space][chr]; debug=<[chr]{6}>[chr]{5}([digit])</[chr]{6}>",
                                                     "second=[chr]{4}"}));
      }
    }
    total += incidents.size();
  }
  EXPECT_GT(total, 100u);
}

INSTANTIATE_TEST_SUITE_P(
    Samples, WafGolden,
    ::testing::Values(
        WafCase{"modsec2_serial", "modsec2-serial/modsec_audit.log", "modsec2-serial/error.log", "modsec2-serial",
                Format::Serial, false, false},
        WafCase{"modsec2_concurrent", "modsec2-concurrent/modsec_audit_index.log", "modsec2-concurrent/error.log",
                "modsec2-concurrent", Format::Concurrent, false, false},
        WafCase{"modsec2_json", "modsec2-json/modsec_audit.json", "modsec2-json/error.log", "modsec2-json",
                Format::JSON, false, false},
        WafCase{"modsec3_json", "modsec3-json/modsec_audit.json", "modsec3-json/error.log", "modsec3-json",
                Format::JSON, true, false},
        WafCase{"modsec3_serial", "modsec3-serial/modsec_audit.log", "modsec3-serial/error.log", "modsec3-serial",
                Format::Serial, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Coraza records, against the table of what each line of the two files is.
struct CorazaRecord {
  std::string client;
  std::string method, uri;
  int64_t status;
  bool denied;
  std::vector<std::pair<std::string, int64_t>> rules;  // rule id and severity, in incident order
};

TEST(CorazaGolden, EveryRecordOfBothFiles) {
  const std::string none;
  const std::map<std::string, std::vector<CorazaRecord>> files = {
      {"audit-ABCDEFHIJKZ.log",
       {{"198.51.100.20", "GET", "/", 200, false, {{none, 7}}},
        {"203.0.113.45", "GET", "/products.php", 0, true, {{"77000123", 2}}},
        {"198.51.100.20", "GET", "/admin/orders", 200, false, {{"77000310", 5}}},
        {"2001:db8::17", "GET", "/download.php", 0, true, {{"77000150", 2}}},
        {"203.0.113.45", "POST", "/api/login", 0, true, {{"77000200", 4}, {"77000123", 2}}},
        {"198.51.100.20", "GET", "/favicon.ico", 404, false, {{none, 7}}}}},
      // Without part K the rule and severity come from each message's error text.
      {"audit-ABIJDEFHZ.log",
       {{"198.51.100.20", "GET", "/", 200, false, {{none, 7}}},
        {"203.0.113.45", "GET", "/robots.txt", 200, false, {{"77000200", 4}}},
        {"198.51.100.20", "GET", "/admin/orders", 200, false, {{"77000310", 5}}},
        {"203.0.113.45", "POST", "/api/login", 0, true, {{"77000200", 4}, {"77000123", 2}}},
        {"2001:db8::17", "POST", "/api/login", 401, false, {{"77000410", 5}}}}},
  };
  for (const auto& [file, want] : files) {
    const auto lines = Lines(qtel::testing::ReadFile(Samples() + "/coraza/" + file));
    ASSERT_EQ(lines.size(), want.size()) << file;
    for (size_t k = 0; k < lines.size(); ++k) {
      SCOPED_TRACE(fmt::format("{} line {}", file, k + 1));
      auto got = json::Feed(lines[k]);
      ASSERT_TRUE(got) << got.error().Message();
      auto incidents = *got;
      ObfuscateSensitiveDataAndValidate(incidents);
      const CorazaRecord& w = want[k];
      ASSERT_EQ(incidents.size(), w.rules.size());
      for (size_t i = 0; i < incidents.size(); ++i) {
        const Incident& inc = incidents[i];
        EXPECT_EQ(inc.Rule, w.rules[i].first);
        EXPECT_EQ(inc.Severity, w.rules[i].second);
        EXPECT_EQ(inc.AttackersIP, w.client);
        EXPECT_EQ(inc.Domain, "shop.example.com");
        EXPECT_EQ(inc.Advanced.HttpMethod, w.method);
        EXPECT_EQ(inc.Advanced.Uri, w.uri);
        EXPECT_EQ(inc.StatusCode, w.status);
        EXPECT_EQ(inc.AccessDenied, w.denied);
        EXPECT_EQ(inc.EngineMode, "On");
        EXPECT_EQ(inc.TransactionID.size(), 19u);
        if (w.uri == "/admin/orders") {
          EXPECT_EQ(HeaderValue(inc, "Authorization"),
                    "[chr]{5}[space][chr]{6}[digit]{2}[chr]{7}[digit][chr]{5}[digit][chr]=");
          EXPECT_EQ(HeaderValue(inc, "Cookie"),
                    "session=[digit][chr][digit][chr][digit][chr][digit][chr][digit][chr][digit]{2}[chr][digit][chr]"
                    "[digit]; theme=[chr]{4}");
        }
      }
      if (file == "audit-ABCDEFHIJKZ.log" && k == 1) {
        EXPECT_EQ(incidents[0].Name, "SQL Injection Attack Detected via libinjection") << "first message of the rule";
        EXPECT_EQ(incidents[0].File, "/etc/coraza/coraza.conf");
      }
    }
  }
}

}  // namespace
}  // namespace tarrowind::plugins::sensor::modsec::parsers
