// Every parser over every real audit log of its format. What each record must
// yield is taken from sources the parsers do not read: the web server's own
// error log (one line per rule message, with the rule id, severity, message
// and transaction id), the table of requests that produced the logs, and
// hand-written masks of the credentials those requests sent.
#include <gtest/gtest.h>

#include <algorithm>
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

// One transaction as the web server's error log tells it.
struct LoggedTx {
  std::string client;  // as the web server names it (IPv4 clients of a dual-stack listener as ::ffff:a.b.c.d)
  std::string uri;     // the path, percent-decoded
  std::vector<Logged> messages;
  int denied_with = 0;  // the status of "Access denied with code N", 0 when not denied
};
struct ErrorLogTxs {
  std::vector<std::string> order;  // transaction ids, as first logged
  std::map<std::string, LoggedTx> tx;
};

// The transactions of an error log with their rule messages in log order. A
// line whose text carries a second severity item (request data copied in
// unescaped) gives no message when `skip_ambiguous`, as no incident can be
// made of it.
ErrorLogTxs ErrorLog(const std::string& path, bool skip_ambiguous) {
  static const RE2 uid(R"re(\[uri "([^"]*)"\] \[unique_id "([^"]+)"\])re"), id(R"re(.*\[id "(\d+)"\])re"),
      sev(R"re(.*\[severity "([^"]*)"\])re"), msg(R"re(\[msg "(.*?)"\] \[)re"),
      apache_client(R"re(\[client ([^\]]+)\] ModSecurity: )re"), nginx_client(R"re(.*, client: ([^,]+), server: )re"),
      denied(R"re(ModSecurity: Access denied with code (\d+))re");
  ErrorLogTxs out;
  for (const auto& line : Lines(qtel::testing::ReadFile(path))) {
    if (line.find("ModSecurity: ") == std::string::npos) continue;
    std::string uri, u;
    if (!RE2::PartialMatch(line, uid, &uri, &u)) continue;
    auto [it, fresh] = out.tx.try_emplace(u);
    LoggedTx& tx = it->second;
    if (fresh) {
      out.order.push_back(u);
      tx.uri = uri;
      if (!RE2::PartialMatch(line, apache_client, &tx.client)) RE2::PartialMatch(line, nginx_client, &tx.client);
    }
    RE2::PartialMatch(line, denied, &tx.denied_with);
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
    tx.messages.push_back(l);
  }
  return out;
}

struct Request {
  int n = 0;
  std::string client, vhost, method, path;
  int status = 0;  // as the client saw it; 0 when no answer came
  std::string kind;
};

std::map<int, Request> Requests(const std::string& run) {
  std::map<int, Request> out;
  for (const auto& line : Lines(qtel::testing::ReadFile(Samples() + "/waf/requests.tsv"))) {
    std::vector<std::string> f;
    std::stringstream ss(line);
    std::string cell;
    while (std::getline(ss, cell, '\t')) f.push_back(cell);
    if (f.size() < 8 || f[0] != run) continue;
    Request r{std::stoi(f[1]), f[2], f[3], f[4], f[5], std::stoi(f[6]), f[7]};
    out[r.n] = r;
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

// The request each logged transaction answers: the next one sent, after the
// request of the transaction before, from its client for its path.
std::map<std::string, int> RequestsOfTransactions(const ErrorLogTxs& log, const std::map<int, Request>& requests) {
  std::map<std::string, int> out;
  auto from = requests.begin();
  for (const auto& id : log.order) {
    const LoggedTx& tx = log.tx.at(id);
    std::string client = tx.client;
    if (client.starts_with("::ffff:") && client.find('.') != std::string::npos) client.erase(0, 7);
    auto it = std::find_if(from, requests.end(), [&](const auto& r) {
      return r.second.client == client && PercentDecodedPath(r.second.path) == tx.uri;
    });
    if (it == requests.end()) {
      ADD_FAILURE() << "no request for the logged transaction " << id << " of " << client << " for " << tx.uri;
      continue;
    }
    out[id] = it->first;
    from = std::next(it);
  }
  return out;
}

// A status that makes the engine keep a record of a transaction that logged
// no rule message (the samples' SecAuditLogRelevantStatus "^(?:5|4(?!04))").
bool RelevantStatus(int status) { return status >= 500 || (status >= 400 && status != 404); }

// Masks of the credentials the requests with unusual headers sent, worked out
// by hand.
const std::string kBasicAuthKind = "unusual headers: Basic auth";
const std::string kBearerKind = "unusual headers: Bearer token";
const std::string kBasicAuthMask = "[chr]{5}[space][chr]{5}[digit][chr][digit][chr][digit]{2}[chr]{10}[digit][chr]{4}==";
const std::string kBasicAuthCookieMask = [] {
  std::string v = "PHPSESSID=";
  for (int i = 0; i < 16; ++i) v += "[digit][chr]";
  return v + "; theme=[chr]{4}; lang=[chr]{2}";
}();
const std::string kBearerMask = "[chr]{6}[space][chr]{15}[digit][chr]{3}[digit].[chr]{18}.[chr][digit][chr]{7}[digit]{2}[chr]{4}";
const std::string kBearerCookieMaskApache =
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
  const auto requests = Requests(c.run);
  ASSERT_FALSE(requests.empty()) << "no requests of " << c.run;
  const auto logged = ErrorLog(Samples() + "/waf/" + c.error_log, c.format != Format::JSON || !c.nginx);
  const auto request_of = RequestsOfTransactions(logged, requests);
  std::set<int> logged_requests;
  for (const auto& [id, n] : request_of) logged_requests.insert(n);
  const std::string audit_dir = Samples() + "/waf/modsec2-concurrent/audit";

  // Records come in the order the requests were sent. One whose transaction
  // the error log names answers that log's request; one without rule
  // messages, the next request that logged none and ended with a status the
  // engine keeps records of.
  size_t total = 0, with_messages = 0;
  int previous = 0;
  for (size_t k = 0; k < payloads.size(); ++k) {
    SCOPED_TRACE(fmt::format("{} record {}", c.name, k + 1));
    base::Result<std::vector<Incident>> got =
        c.format == Format::Serial       ? serial::Feed(payloads[k])
        : c.format == Format::Concurrent ? concurrent::Feed(payloads[k], audit_dir)
                                         : json::Feed(payloads[k]);
    ASSERT_TRUE(got) << got.error().Message();
    auto incidents = *got;
    ObfuscateSensitiveDataAndValidate(incidents);
    const std::string tx = incidents.empty() ? "" : incidents[0].TransactionID;
    const auto it = logged.tx.find(tx);
    int n = 0;
    if (it != logged.tx.end()) {
      n = request_of.contains(tx) ? request_of.at(tx) : 0;
      ++with_messages;
    } else {
      auto next = std::find_if(requests.upper_bound(previous), requests.end(), [&](const auto& r) {
        return !logged_requests.contains(r.first) && RelevantStatus(r.second.status);
      });
      if (next != requests.end()) n = next->first;
    }
    ASSERT_GT(n, previous) << "no request for the record of transaction " << tx;
    previous = n;
    const Request& req = requests.at(n);
    SCOPED_TRACE(fmt::format("request {}: {}", req.n, req.kind));
    // Records without rule messages give no incident, but for ModSecurity
    // 3's JSON records: one without a rule.
    const std::vector<Logged> no_rule = {Logged{}};
    if (it == logged.tx.end() && !(c.nginx && c.format == Format::JSON)) {
      EXPECT_TRUE(incidents.empty());
      continue;
    }
    const auto& want = it == logged.tx.end() ? no_rule : it->second.messages;
    ASSERT_EQ(incidents.size(), want.size());
    const bool apache = !c.nginx;
    const std::string host = req.kind.find("without Host header") != std::string::npos ? ""
                             : req.kind.find("numeric Host header") != std::string::npos ? "192.0.2.10"
                                                                                         : req.vhost;
    const bool detection_only = req.vhost == "blog.example.test";
    std::string method = req.method;
    for (char& ch : method) ch = char(std::toupper(static_cast<unsigned char>(ch)));
    const std::string engine = c.v3_native ? ""
                               : apache    ? (detection_only ? "DETECTION_ONLY" : "ENABLED")
                                           : (detection_only ? "DetectionOnly" : "Enabled");
    const std::string version = c.v3_native ? "" : apache ? "2.9.7" : "3.0.9";
    // A client that got no answer (the response was under way when the
    // engine denied it) has the status of the denial in the record.
    const int64_t status = req.status == 0 && it != logged.tx.end() ? it->second.denied_with : req.status;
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
      if (req.kind.starts_with(kBasicAuthKind)) {
        EXPECT_EQ(HeaderValue(inc, "Authorization"), kBasicAuthMask);
        EXPECT_EQ(HeaderValue(inc, "Cookie"), kBasicAuthCookieMask);
        EXPECT_EQ(HeaderValue(inc, "X-Forwarded-For"), "203.0.113.200, 198.51.100.1");
      }
      if (req.kind.starts_with(kBearerKind)) {
        EXPECT_EQ(HeaderValue(inc, "Authorization"), kBearerMask);
        EXPECT_EQ(HeaderValue(inc, "Proxy-Authorization"), "Basic cHJveHk6c2VjcmV0");
        EXPECT_EQ(HeaderValue(inc, "Set-Cookie"), "odd=request-header");
        if (apache) {
          EXPECT_EQ(HeaderValue(inc, "Cookie"), kBearerCookieMaskApache);
        }
      }
    }
    if (apache && !detection_only && status == 403 && it != logged.tx.end()) {
      EXPECT_TRUE(denied);
    }
    if (req.kind.starts_with(kBearerKind) && c.nginx) {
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
  // Every transaction the error log names has its record.
  EXPECT_EQ(with_messages, logged.order.size());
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
