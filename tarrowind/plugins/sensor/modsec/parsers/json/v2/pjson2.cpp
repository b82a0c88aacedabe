/*
 * Turns one ModSecurity 2 JSON audit record into incidents, one for each message text that
 * common::MessageIncident accepts. A payload is parsed into a JSON tree, Decode copies the wanted
 * values into a LogEntry, and ToIncidentList combines that entry with each message. Decoding runs
 * to its end before any incident is built, so a value of the wrong kind fails the whole record.
 * Decoding errors carry the JSONv2 label, while an unreadable request line is reported as a bare
 * "invalid format".
 */
#include "tarrowind/plugins/sensor/modsec/parsers/json/v2/pjson2.h"

#include "tarrowind/logger/logger.h"
#include "tarrowind/plugins/sensor/modsec/parsers/common/common.h"

namespace tarrowind::plugins::sensor::modsec::parsers::json::pjson2 {

namespace c = common;
using Json = nlohmann::json;
using messages::Incident;

namespace {

// Holds what the incidents need of a record. A field whose key is missing keeps its default, so an
// absent status reads as 0 and an absent action as not intercepted.
struct LogEntry {
  std::string transaction_id;
  std::string remote_address;
  std::string request_line;
  c::SerializableHeader request_headers;
  int64_t status = 0;
  std::string producer;
  std::vector<std::string> messages;
  std::string engine_mode;
  bool intercepted = false;
};

// Leaves the enclosing function with the error of a failed step. The do/while makes it a single
// statement, so it can follow an if without braces, as in Decode.
#define TRY(expr)                                    \
  do {                                               \
    if (auto _st = (expr); !_st) return base::Fail(_st.error()); \
  } while (0)

// A text, or a list of texts joined with ", ".
base::Status ReadStringOrArray(const Json& obj, std::string_view key, std::string& out) {
  auto it = obj.find(key);
  // A missing key and a null both succeed and leave out as it was.
  if (it == obj.end() || it->is_null()) return {};
  if (it->is_string()) {
    out = it->get<std::string>();
    return {};
  }
  if (it->is_array()) {
    std::string joined;
    bool first = true;
    for (const auto& e : *it) {
      // A null element counts as an empty text but still gets its separator: ["a", null, "b"]
      // becomes "a, , b".
      if (!e.is_string() && !e.is_null()) return base::Fail("failed to unmarshal as either string or []string");
      if (!first) joined += ", ";
      first = false;
      if (e.is_string()) joined += e.get_ref<const std::string&>();
    }
    out = std::move(joined);
    return {};
  }
  return base::Fail("failed to unmarshal as either string or []string");
}

// Decodes the record; the flag tells whether the required parts are there.
base::Result<bool> Decode(const Json& doc, LogEntry& e) {
  // A null document is incomplete rather than malformed, so FeedDocument reports missing fields
  // for it.
  if (doc.is_null()) return false;
  if (!doc.is_object()) return base::Fail(base::Error("json: cannot unmarshal " + std::string(doc.type_name()) +
                                                      " into a ModSecurity 2 audit record"));
  auto tx = c::ReadObject(doc, "transaction", "LogEntry");
  if (!tx) return base::Fail(tx.error());
  auto req = c::ReadObject(doc, "request", "LogEntry");
  if (!req) return base::Fail(req.error());
  auto resp = c::ReadObject(doc, "response", "LogEntry");
  if (!resp) return base::Fail(resp.error());
  auto audit = c::ReadObject(doc, "audit_data", "LogEntry");
  if (!audit) return base::Fail(audit.error());
  if (const Json* t = *tx) {
    // Values read into ignored and port are dropped. They are read so that one the reader refuses
    // still fails the record.
    std::string ignored;
    int64_t port = 0;
    TRY(c::ReadString(*t, "time", ignored, "transaction"));
    TRY(c::ReadString(*t, "transaction_id", e.transaction_id, "transaction"));
    TRY(c::ReadString(*t, "remote_address", e.remote_address, "transaction"));
    TRY(c::ReadInt(*t, "remote_port", port, "transaction"));
    TRY(c::ReadString(*t, "local_address", ignored, "transaction"));
    TRY(c::ReadInt(*t, "local_port", port, "transaction"));
  }
  if (const Json* r = *req) {
    TRY(c::ReadString(*r, "request_line", e.request_line, "request"));
    TRY(c::ReadHeaders(*r, "headers", e.request_headers, "request"));
  }
  if (const Json* r = *resp) {
    std::string ignored;
    c::SerializableHeader headers;
    TRY(c::ReadString(*r, "protocol", ignored, "response"));
    TRY(c::ReadHeaders(*r, "headers", headers, "response"));
    // Only a missing key is skipped here; a null status also goes through IntOrStringFromJSON,
    // which decides whether it is accepted.
    if (auto it = r->find("status"); it != r->end()) {
      auto st = c::IntOrStringFromJSON(*it);
      if (!st) return base::Fail(st.error());
      e.status = *st;
    }
  }
  if (const Json* a = *audit) {
    std::vector<std::string> ignored;
    TRY(ReadStringOrArray(*a, "producer", e.producer));
    TRY(c::ReadStringList(*a, "messages", e.messages, "audit_data"));
    TRY(c::ReadStringList(*a, "error_messages", ignored, "audit_data"));
    TRY(c::ReadString(*a, "engine_mode", e.engine_mode, "audit_data"));
    auto action = c::ReadObject(*a, "action", "audit_data");
    if (!action) return base::Fail(action.error());
    // The first dereference opens the result, the second the pointer, which is null when there is
    // no action object.
    if (*action) TRY(c::ReadBool(**action, "intercepted", e.intercepted, "audit_data.action"));
  }
  // All four parts must be present. This is tested last, so a bad value in a present part is
  // reported before a missing part.
  return *tx && *req && *resp && *audit;
}

base::Result<std::vector<Incident>> ToIncidentList(const LogEntry& e) {
  // The request line must parse even when the record has no messages; otherwise the record fails
  // as a whole.
  auto rl = c::ParseHTTPRequestLine(e.request_line);
  if (!rl.Ok) return base::Fail("invalid format");
  std::vector<Incident> out;
  const std::string version = c::ParseProducerVersion(e.producer);
  const Incident base_incident = c::NewAuditIncident(e.request_headers);
  for (const auto& text : e.messages) {
    auto found = c::MessageIncident(base_incident, text);
    // A text that yields no incident is passed over and the remaining messages still count.
    if (!found) continue;
    Incident& inc = *found;
    inc.AttackersIP = e.remote_address;
    inc.TransactionID = e.transaction_id;
    // The flag belongs to the record, so all its incidents share it whichever message caused the
    // block.
    inc.AccessDenied = e.intercepted;
    inc.ModsecVersion = version;
    inc.EngineMode = e.engine_mode;
    inc.StatusCode = e.status;
    inc.Advanced.Uri = rl.Path;
    inc.Advanced.HttpMethod = rl.Method;
    out.push_back(std::move(inc));
  }
  return out;
}

}  // namespace

base::Result<std::vector<Incident>> FeedDocument(const Json& doc) {
  LogEntry e;
  auto complete = Decode(doc, e);
  if (!complete) return base::Fail(base::Errorf("JSONv2: {}, {}", c::ErrMalformedJSON(), complete.error()));
  if (!*complete) return base::Fail(base::Errorf("JSONv2: {}", c::ErrMissingRequiredFields()));
  return ToIncidentList(e);
}

base::Result<std::vector<Incident>> Feed(std::string_view payload) {
  auto doc = c::DecodeJSON(payload);
  if (!doc) return base::Fail(base::Errorf("JSONv2: {}, {}", c::ErrMalformedJSON(), doc.error()));
  return FeedDocument(*doc);
}

}  // namespace tarrowind::plugins::sensor::modsec::parsers::json::pjson2
