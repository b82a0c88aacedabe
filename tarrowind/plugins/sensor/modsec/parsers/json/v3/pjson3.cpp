/*
 * Turns one ModSecurity 3 JSON audit record into incidents: one for each rule message, or a single
 * one when the record has no messages. Decode checks and copies the transaction object into a
 * LogEntry, then ToIncidentList fills a base incident and copies it for each message. The record
 * must have a transaction with a unique_id. One without a request, or without a usable client
 * address, is accepted with an empty list and a warning, not refused with an error.
 */
#include "tarrowind/plugins/sensor/modsec/parsers/json/v3/pjson3.h"

#include <optional>

#include "tarrowind/logger/limit.h"
#include "tarrowind/logger/logger.h"
#include "tarrowind/plugins/sensor/modsec/parsers/common/common.h"

namespace tarrowind::plugins::sensor::modsec::parsers::json::pjson3 {

namespace c = common;
using Json = nlohmann::json;
using messages::Incident;

namespace {

#define TRY(expr)                                                \
  do {                                                           \
    if (auto _st = (expr); !_st) return base::Fail(_st.error()); \
  } while (0)

// One rule message. The optional rule_id tells a missing ruleId from one that is present, and data
// stays a JSON null when the details have none.
struct Message {
  std::string message;
  std::optional<Json> rule_id;
  std::string severity;
  std::vector<std::string> tags;
  std::string maturity, accuracy, file;
  Json data;
};

struct LogEntry {
  std::string client_ip;
  Json unique_id;
  bool has_unique_id = false;
  bool has_request = false;
  std::string method, uri;
  c::SerializableHeader request_headers;
  int64_t http_code = 0;
  std::string modsecurity, secrules_engine;
  std::vector<Message> messages;
};

// Gives false when the transaction or its unique_id is missing, and an error when a value cannot
// be read. Other absent parts leave their defaults in the entry.
base::Result<bool> Decode(const Json& doc, LogEntry& e) {
  if (doc.is_null()) return false;
  if (!doc.is_object())
    return base::Fail(base::Error("json: cannot unmarshal " + std::string(doc.type_name()) +
                                  " into a ModSecurity 3 audit record"));
  auto tx = c::ReadObject(doc, "transaction", "LogEntry");
  if (!tx) return base::Fail(tx.error());
  const Json* t = *tx;
  if (!t) return false;
  std::string ignored;
  int64_t port = 0;
  TRY(c::ReadString(*t, "client_ip", e.client_ip, "transaction"));
  TRY(c::ReadString(*t, "time_stamp", ignored, "transaction"));
  TRY(c::ReadString(*t, "server_id", ignored, "transaction"));
  TRY(c::ReadInt(*t, "client_port", port, "transaction"));
  TRY(c::ReadString(*t, "host_ip", ignored, "transaction"));
  TRY(c::ReadInt(*t, "host_port", port, "transaction"));
  // A null counts as missing. Any other JSON type is kept as it is, since ParseModSecUniqueID
  // takes the JSON value itself.
  if (auto it = t->find("unique_id"); it != t->end() && !it->is_null()) {
    e.unique_id = *it;
    e.has_unique_id = true;
  }
  auto req = c::ReadObject(*t, "request", "transaction");
  if (!req) return base::Fail(req.error());
  if (const Json* r = *req) {
    // Lets ToIncidentList tell a missing request object from one whose fields are all empty.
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
    if (auto it = r->find("http_code"); it != r->end()) {
      auto st = c::IntOrStringFromJSON(*it);
      if (!st) return base::Fail(st.error());
      e.http_code = *st;
    }
  }
  auto prod = c::ReadObject(*t, "producer", "transaction");
  if (!prod) return base::Fail(prod.error());
  if (const Json* p = *prod) {
    std::vector<std::string> components;
    TRY(c::ReadStringList(*p, "components", components, "transaction.producer"));
    TRY(c::ReadString(*p, "connector", ignored, "transaction.producer"));
    TRY(c::ReadString(*p, "modsecurity", e.modsecurity, "transaction.producer"));
    TRY(c::ReadString(*p, "secrules_engine", e.secrules_engine, "transaction.producer"));
  }
  // Missing and null messages both leave the list empty, which later gives one incident for the
  // record as a whole.
  if (auto it = t->find("messages"); it != t->end() && !it->is_null()) {
    if (!it->is_array()) return base::Fail("json: cannot unmarshal into field transaction.messages of type []LogMessage");
    for (const auto& m : *it) {
      Message msg;
      // A null element still adds a Message with default values, so [null, {...}] leads to two
      // incidents.
      if (!m.is_null()) {
        if (!m.is_object()) return base::Fail("json: a ModSecurity 3 rule message is not an object");
        TRY(c::ReadString(m, "message", msg.message, "messages"));
        auto det = c::ReadObject(m, "details", "messages");
        if (!det) return base::Fail(det.error());
        if (const Json* d = *det) {
          if (auto r = d->find("ruleId"); r != d->end()) msg.rule_id = *r;
          TRY(c::ReadString(*d, "severity", msg.severity, "messages.details"));
          TRY(c::ReadStringList(*d, "tags", msg.tags, "messages.details"));
          TRY(c::ReadNumberText(*d, "maturity", msg.maturity, "messages.details"));
          TRY(c::ReadNumberText(*d, "accuracy", msg.accuracy, "messages.details"));
          TRY(c::ReadString(*d, "file", msg.file, "messages.details"));
          if (auto x = d->find("data"); x != d->end()) msg.data = *x;
        }
      }
      e.messages.push_back(std::move(msg));
    }
  }
  return e.has_unique_id;
}

base::Result<std::vector<Incident>> ToIncidentList(const LogEntry& e) {
  std::vector<Incident> out;
  // This and the next two tests return success with an empty list. The record then counts as
  // accepted, and the caller has no error that would send it on to another reader.
  if (!e.has_request) {
    if (logger::AllowPeerLine()) logger::S()->Warn("Transaction.Request field is empty");
    return out;
  }
  // Both must be empty to stop here. An empty address beside a method goes on to the address check
  // below.
  if (e.client_ip.empty() && e.method.empty()) {
    if (logger::AllowPeerLine())
      logger::S()->Warn("SecAuditLogFormat set to JSON, but ModSecurity was not compiled with JSON support.");
    return out;
  }
  auto ip = c::CanonicalIP(e.client_ip);
  if (!ip) {
    if (logger::AllowPeerLine()) logger::S()->Warnf("Cannot use {} for IPv4 or IPv6 address", e.client_ip);
    return out;
  }
  // Unlike the tests above, a URI that cannot be parsed is an error, and it is returned without
  // the JSONv3 label.
  auto path = c::URLPath(e.uri);
  if (!path) return base::Fail(base::Errorf("failed to parse URI: {}", path.error()));
  Incident base_incident = c::NewAuditIncident(e.request_headers);
  base_incident.AttackersIP = *ip;
  base_incident.TransactionID = c::ParseModSecUniqueID(e.unique_id);
  base_incident.Advanced.Uri = *path;
  base_incident.Advanced.HttpMethod = e.method;
  base_incident.StatusCode = e.http_code;
  // Blocking is derived from the status alone: 403 gives true, while 200 or 406 gives false. All
  // incidents of the record share the value.
  base_incident.AccessDenied = e.http_code == 403;
  base_incident.ModsecVersion = c::GetProducerData(e.modsecurity);
  base_incident.EngineMode = e.secrules_engine;
  // Moving the base is fine here because the function returns at once; the loop below has to copy
  // it for each message.
  if (e.messages.empty()) {
    out.push_back(std::move(base_incident));
    return out;
  }
  for (const auto& m : e.messages) {
    Incident inc = base_incident;
    // Without a ruleId, Rule keeps what the base incident has. Tag is treated the same way when
    // the message has no tags.
    if (m.rule_id) inc.Rule = c::ConvertModSecRuleID(*m.rule_id);
    inc.Severity = c::ParseSeverity(m.severity);
    auto [whole, short_msg] = c::ParseMessage(m.message);
    inc.Message = std::move(whole);
    inc.Name = std::move(short_msg);
    if (!m.tags.empty()) inc.Tag = m.tags;
    inc.Maturity = m.maturity;
    inc.Accuracy = m.accuracy;
    inc.File = m.file;
    // The target type keeps insertion order, but m.data comes from nlohmann::json, which sorts
    // object keys. The result therefore has sorted keys, not the order of the record.
    inc.Data = nlohmann::ordered_json(m.data);
    out.push_back(std::move(inc));
  }
  return out;
}

}  // namespace

// Only decoding failures get the label and the malformed or missing-fields wording; errors of
// ToIncidentList pass through unchanged.
base::Result<std::vector<Incident>> FeedDocument(const Json& doc) {
  LogEntry e;
  auto complete = Decode(doc, e);
  if (!complete) return base::Fail(base::Errorf("JSONv3: {}, {}", c::ErrMalformedJSON(), complete.error()));
  if (!*complete) return base::Fail(base::Errorf("JSONv3: {}", c::ErrMissingRequiredFields()));
  return ToIncidentList(e);
}

// Text that is not valid JSON gets the same label and wording as a failed Decode, followed by the
// parser's reason.
base::Result<std::vector<Incident>> Feed(std::string_view payload) {
  auto doc = c::DecodeJSON(payload);
  if (!doc) return base::Fail(base::Errorf("JSONv3: {}, {}", c::ErrMalformedJSON(), doc.error()));
  return FeedDocument(*doc);
}

}  // namespace tarrowind::plugins::sensor::modsec::parsers::json::pjson3
