/*
 * Turns one Coraza JSON audit record into incidents. Decode walks the JSON tree into a LogEntry
 * and fails on a shape it cannot use; ToIncidentList then builds a base incident from the
 * transaction and copies it for each rule message, merging messages that share a rule id. Feed
 * parses text first, while FeedDocument takes a tree that is already decoded, and both end in the
 * same two steps. A record can succeed with an empty list, which means it was understood but gives
 * nothing to report.
 */
#include "tarrowind/plugins/sensor/modsec/parsers/json/coraza/pcorazajson.h"

#include <cctype>
#include <map>
#include <optional>

#include "tarrowind/logger/limit.h"
#include "tarrowind/logger/logger.h"
#include "tarrowind/plugins/sensor/modsec/parsers/common/common.h"

namespace tarrowind::plugins::sensor::modsec::parsers::json::pcorazajson {

namespace c = common;
using Json = nlohmann::json;
using messages::Incident;

namespace {

// Leaves the enclosing function with the error of a failed read, so it fits only in functions that
// return a base::Result. The do/while makes it one statement, safe after an if without braces.
#define TRY(expr)                                                \
  do {                                                           \
    if (auto _st = (expr); !_st) return base::Fail(_st.error()); \
  } while (0)

struct Message {
  std::string message;
  // Empty when no rule is known, which keeps the message out of the merging by rule. An "id" key
  // in the data sets it even if its value is null.
  std::optional<Json> rule_id;
  std::string severity;
  std::vector<std::string> tags;
  std::string maturity, accuracy, file;
  Json data;
};

struct LogEntry {
  std::string client_ip;
  Json id;
  bool has_id = false;
  bool has_request = false;
  std::string method, uri;
  c::SerializableHeader request_headers;
  int64_t status = 0;
  std::string modsecurity, rule_engine;
  // Stays empty when the record has no such field or a null one, so that "false" can be told from
  // "not stated".
  std::optional<bool> is_interrupted;
  std::vector<Message> messages;
};

// Fills the rule, severity and tags from the logged error text. Text that does not parse or has no
// rule id leaves msg as it was. Severity is appended, so it must be empty on entry; the caller
// ensures this by coming here only when the message has no data object.
void FromErrorMessage(const std::string& text, Message& msg) {
  auto [m, err] = c::ParseAuditDataMessage(text);
  if (err || m.ID.empty()) return;
  msg.rule_id = Json(m.ID);
  // Coraza names severities in lower case ("critical"): the item's own text
  // is read rather than the number the parser took from it.
  for (char ch : m.SeverityText) msg.severity += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  if (msg.message.empty()) msg.message = m.Message;
  msg.tags = std::move(m.Tags);
}

// Gives an error when a field cannot be read, false when the document is null or lacks a
// transaction or its id, and true when the record can be used. FeedDocument reports the first two
// cases with different errors.
base::Result<bool> Decode(const Json& doc, LogEntry& e) {
  if (doc.is_null()) return false;
  if (!doc.is_object())
    return base::Fail(base::Error("json: cannot unmarshal " + std::string(doc.type_name()) +
                                  " into a Coraza audit record"));
  auto tx = c::ReadObject(doc, "transaction", "LogEntry");
  if (!tx) return base::Fail(tx.error());
  const Json* t = *tx;
  // Takes fields that no incident uses. They are still read so that a failure in one of them
  // rejects the record.
  std::string ignored;
  int64_t port = 0;
  if (t) {
    TRY(c::ReadString(*t, "client_ip", e.client_ip, "transaction"));
    TRY(c::ReadString(*t, "timestamp", ignored, "transaction"));
    TRY(c::ReadString(*t, "server_id", ignored, "transaction"));
    TRY(c::ReadString(*t, "host_ip", ignored, "transaction"));
    TRY(c::ReadInt(*t, "client_port", port, "transaction"));
    TRY(c::ReadInt(*t, "host_port", port, "transaction"));
    if (auto it = t->find("id"); it != t->end() && !it->is_null()) {
      e.id = *it;
      e.has_id = true;
    }
    auto req = c::ReadObject(*t, "request", "transaction");
    if (!req) return base::Fail(req.error());
    if (const Json* r = *req) {
      e.has_request = true;
      TRY(c::ReadString(*r, "method", e.method, "transaction.request"));
      TRY(c::ReadString(*r, "uri", e.uri, "transaction.request"));
      TRY(c::ReadString(*r, "body", ignored, "transaction.request"));
      TRY(c::ReadHeaders(*r, "headers", e.request_headers, "transaction.request"));
    }
    auto resp = c::ReadObject(*t, "response", "transaction");
    if (!resp) return base::Fail(resp.error());
    if (const Json* r = *resp) {
      c::SerializableHeader headers;
      TRY(c::ReadString(*r, "body", ignored, "transaction.response"));
      TRY(c::ReadHeaders(*r, "headers", headers, "transaction.response"));
      if (auto it = r->find("status"); it != r->end()) {
        auto st = c::IntOrStringFromJSON(*it);
        if (!st) return base::Fail(st.error());
        e.status = *st;
      }
    }
    auto prod = c::ReadObject(*t, "producer", "transaction");
    if (!prod) return base::Fail(prod.error());
    if (const Json* p = *prod) {
      std::vector<std::string> components;
      TRY(c::ReadStringList(*p, "components", components, "transaction.producer"));
      TRY(c::ReadString(*p, "connector", ignored, "transaction.producer"));
      TRY(c::ReadString(*p, "modsecurity", e.modsecurity, "transaction.producer"));
      TRY(c::ReadString(*p, "rule_engine", e.rule_engine, "transaction.producer"));
    }
    if (auto it = t->find("is_interrupted"); it != t->end() && !it->is_null()) {
      bool b = false;
      TRY(c::ReadBool(*t, "is_interrupted", b, "transaction"));
      e.is_interrupted = b;
    }
  }
  if (auto it = doc.find("messages"); it != doc.end() && !it->is_null()) {
    if (!it->is_array()) return base::Fail("json: cannot unmarshal into field LogEntry.messages of type []LogMessage");
    for (const auto& m : *it) {
      Message msg;
      // A null entry still adds an empty Message, which later becomes an incident without a rule
      // id.
      if (!m.is_null()) {
        if (!m.is_object()) return base::Fail("json: a Coraza rule message is not an object");
        TRY(c::ReadString(m, "message", msg.message, "messages"));
        auto data = c::ReadObject(m, "data", "messages");
        if (!data) return base::Fail(data.error());
        if (const Json* d = *data) {
          if (auto r = d->find("id"); r != d->end()) msg.rule_id = *r;
          TRY(c::ReadNumberText(*d, "severity", msg.severity, "messages.data"));
          TRY(c::ReadStringList(*d, "tags", msg.tags, "messages.data"));
          TRY(c::ReadNumberText(*d, "maturity", msg.maturity, "messages.data"));
          TRY(c::ReadNumberText(*d, "accuracy", msg.accuracy, "messages.data"));
          TRY(c::ReadString(*d, "file", msg.file, "messages.data"));
          if (auto x = d->find("data"); x != d->end()) msg.data = *x;
        } else {
          // Without audit part K Coraza leaves "data" null: the rule and its
          // severity are only in the text it also logs as an error.
          std::string text;
          TRY(c::ReadString(m, "error_message", text, "messages"));
          FromErrorMessage(text, msg);
        }
      }
      e.messages.push_back(std::move(msg));
    }
  }
  // Decided last, so an unreadable message list is reported as an error even when the id is
  // missing too.
  return t != nullptr && e.has_id;
}

// Copies the transaction's incident and lays the message's own values over it. Rule and Tag are
// replaced only when the message has them; otherwise the values of the base incident stay.
Incident MessageIncident(const Incident& base_incident, const Message& m) {
  Incident inc = base_incident;
  if (m.rule_id) inc.Rule = c::ConvertModSecRuleID(*m.rule_id);
  inc.Severity = c::ParseSeverity(m.severity);
  auto [whole, short_msg] = c::ParseMessage(m.message);
  inc.Message = std::move(whole);
  inc.Name = std::move(short_msg);
  if (!m.tags.empty()) inc.Tag = m.tags;
  inc.Maturity = m.maturity;
  inc.Accuracy = m.accuracy;
  inc.File = m.file;
  inc.Data = nlohmann::ordered_json(m.data);
  return inc;
}

base::Result<std::vector<Incident>> ToIncidentList(const LogEntry& e) {
  std::vector<Incident> out;
  // An empty list here is a success, not an error, so the caller does not treat the record as
  // malformed.
  if (!e.has_request) {
    if (logger::AllowPeerLine()) logger::S()->Warn("Transaction.Request field is empty");
    return out;
  }
  // Skipped only when both are empty; a record with a method but no client goes on to the address
  // check below.
  if (e.client_ip.empty() && e.method.empty()) {
    if (logger::S()->Enabled(logger::Level::Debug) && logger::AllowPeerLine())
      logger::S()->Debugf("Client IP and method in transaction {} are empty",
                          e.id.is_string() ? e.id.get<std::string>() : e.id.dump());
    return out;
  }
  // Coraza's HTTP middleware writes IPv6 clients in brackets ("[2001:db8::17]"),
  // as it cut them from a host:port text; they are addresses all the same.
  std::string_view client = e.client_ip;
  // The size check leaves a bare "[]" alone. For "[2001:db8::17]", 14 characters long, substr(1,
  // 12) gives "2001:db8::17".
  if (client.size() > 2 && client.front() == '[' && client.back() == ']') client = client.substr(1, client.size() - 2);
  auto ip = c::CanonicalIP(client);
  if (!ip) {
    if (logger::AllowPeerLine()) logger::S()->Warnf("Cannot use {} for IPv4 or IPv6 address", e.client_ip);
    return out;
  }
  auto path = c::URLPath(e.uri);
  // Unlike an unusable client address, which drops the record with a warning, a URI that does not
  // parse fails it.
  if (!path) return base::Fail(base::Errorf("failed to parse URI: {}", path.error()));
  Incident base_incident = c::NewAuditIncident(e.request_headers);
  base_incident.AttackersIP = *ip;
  base_incident.TransactionID = c::ParseModSecUniqueID(e.id);
  base_incident.Advanced.Uri = *path;
  base_incident.Advanced.HttpMethod = e.method;
  base_incident.StatusCode = e.status;
  // The engine's own flag wins over the status: a record with status 0 and is_interrupted true
  // counts as denied. Status 403 decides only when the flag is absent.
  base_incident.AccessDenied = e.is_interrupted ? *e.is_interrupted : e.status == 403;
  base_incident.ModsecVersion = c::GetProducerData(e.modsecurity);
  base_incident.EngineMode = e.rule_engine;
  if (e.messages.empty()) {
    out.push_back(std::move(base_incident));
    return out;
  }
  // One incident per rule id (the first message of the id, its text filled
  // from a later one when empty), then the messages without rule id.
  std::vector<Incident> by_rule;
  // Maps a rule id to its position in by_rule. Positions stay valid when push_back moves the
  // elements, which pointers would not.
  std::map<std::string, size_t> index;
  std::vector<Incident> without_rule;
  for (const auto& m : e.messages) {
    if (!m.rule_id) {
      without_rule.push_back(MessageIncident(base_incident, m));
      continue;
    }
    const std::string rule = c::ConvertModSecRuleID(*m.rule_id);
    auto it = index.find(rule);
    if (it == index.end()) {
      index.emplace(rule, by_rule.size());
      by_rule.push_back(MessageIncident(base_incident, m));
      continue;
    }
    Incident& inc = by_rule[it->second];
    // Only the text is taken from a later message of the same rule; its severity, tags and data
    // are dropped. Messages with ids 77000200, 77000123, 77000200 give two incidents, in that
    // order, and the third can only fill an empty text of the first.
    if (inc.Message.empty() && !m.message.empty()) {
      auto [whole, short_msg] = c::ParseMessage(m.message);
      inc.Message = std::move(whole);
      inc.Name = std::move(short_msg);
    }
  }
  out = std::move(by_rule);
  for (auto& inc : without_rule) out.push_back(std::move(inc));
  return out;
}

}  // namespace

base::Result<std::vector<Incident>> FeedDocument(const Json& doc) {
  LogEntry e;
  auto complete = Decode(doc, e);
  if (!complete) return base::Fail(base::Errorf("Coraza: {}, {}", c::ErrMalformedJSON(), complete.error()));
  if (!*complete) return base::Fail(base::Errorf("Coraza: {}", c::ErrMissingRequiredFields()));
  return ToIncidentList(e);
}

base::Result<std::vector<Incident>> Feed(std::string_view payload) {
  auto doc = c::DecodeJSON(payload);
  if (!doc) return base::Fail(base::Errorf("Coraza: {}, {}", c::ErrMalformedJSON(), doc.error()));
  return FeedDocument(*doc);
}

}  // namespace tarrowind::plugins::sensor::modsec::parsers::json::pcorazajson
