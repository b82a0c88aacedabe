/*
 * Encodes messages for the API as JSON and decodes those the server sends. On the way out,
 * NewClientMessage fills a ClientMessage and MarshalJSON writes its fields around the text that
 * payload() returns. On the way in, ServerMessage::Decode checks the whole line but keeps the
 * payload as raw text, which the Decode of a payload type can parse afterwards. RawMember cuts
 * members straight out of the source text where their exact spelling matters. Bad input comes back
 * as an error result, not as an exception.
 */
#include "tarrowind/plugins/clienttel/schema/schema.h"

#include <uuid/uuid.h>

#include <charconv>
#include <cmath>

#include "base/textfmt.h"
#include "base/identity.h"
#include "base/jsonlimit/jsonlimit.h"

namespace tarrowind::plugins::clienttel::schema {

namespace {

// Invalid UTF-8 is written as U+FFFD; with the default handler dump would throw.
constexpr auto kReplace = nlohmann::json::error_handler_t::replace;

std::string Quoted(const std::string& s) { return nlohmann::json(s).dump(-1, ' ', false, kReplace); }

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t SkipSpace(std::string_view t, size_t i) {
  while (i < t.size() && IsSpace(t[i])) ++i;
  return i;
}

// End of the string that starts at t[i] == '"'.
size_t SkipString(std::string_view t, size_t i) {
  for (++i; i < t.size(); ++i) {
    // The character after a backslash is skipped unseen, so the inner quote in "a\"b" does not end
    // the string.
    if (t[i] == '\\') {
      ++i;
    } else if (t[i] == '"') {
      return i + 1;
    }
  }
  return t.size();
}

// End of the value that starts at t[i]; the text is valid JSON.
size_t SkipValue(std::string_view t, size_t i) {
  if (i >= t.size()) return i;
  if (t[i] == '"') return SkipString(t, i);
  if (t[i] == '{' || t[i] == '[') {
    // One counter serves both bracket kinds, which is enough only because the text is already
    // known to be valid.
    int depth = 0;
    for (; i < t.size(); ++i) {
      char c = t[i];
      if (c == '"') {
        // Strings are jumped over so that brackets inside them are not counted. SkipString returns
        // the index after the closing quote and the loop adds one, hence the minus one.
        i = SkipString(t, i) - 1;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return t.size();
  }
  while (i < t.size() && t[i] != ',' && t[i] != '}' && t[i] != ']' && !IsSpace(t[i])) ++i;
  return i;
}

base::Result<nlohmann::json> ParseOutside(std::string_view text) {
  // The depth limit is applied before the parser builds anything; with exceptions off, invalid
  // text then gives a discarded value instead of a throw.
  if (base::jsonlimit::TextTooDeep(text)) return base::Fail("json: value nested too deeply");
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return base::Fail("invalid character in JSON value");
  return j;
}

base::Result<std::string> StringField(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  // Absent and null both give an empty string, so callers cannot tell them from an empty text.
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) return base::Fail(base::Errorf("json: cannot unmarshal {} into field {} (a text)", it->type_name(), key));
  return it->get<std::string>();
}

base::Result<std::vector<std::string>> StringListField(const nlohmann::json& obj, const char* key) {
  std::vector<std::string> out;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return out;
  if (!it->is_array()) return base::Fail(base::Errorf("json: cannot unmarshal {} into field {} (a list of texts)", it->type_name(), key));
  for (const auto& v : *it) {
    // One item of another type, null included, fails the whole list, although a null list counts
    // as empty.
    if (!v.is_string()) return base::Fail(base::Errorf("json: cannot unmarshal {} into an item of field {} (a text)", v.type_name(), key));
    out.push_back(v.get<std::string>());
  }
  return out;
}

base::Result<nlohmann::json> ParseObject(std::string_view text) {
  auto j = ParseOutside(text);
  if (!j) return base::Fail(j.error());
  if (!j->is_object() && !j->is_null()) return base::Fail(base::Errorf("json: cannot unmarshal {} into an object", j->type_name()));
  if (j->is_null()) return nlohmann::json::object();
  return j;
}

void WriteGeneric(const nlohmann::json& v, std::string& out) {
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [k, item] : v.items()) {
        if (!first) out += ',';
        first = false;
        out += Quoted(k);
        out += ':';
        WriteGeneric(item, out);
      }
      out += '}';
      break;
    }
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        WriteGeneric(item, out);
      }
      out += ']';
      break;
    }
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      // Numbers pass through double: 5.0 comes out as 5, and an integer beyond 2^53 such as
      // 9007199254740993 comes out as 9007199254740992.
      out += FormatJSONFloat(v.get<double>());
      break;
    default:
      out += v.dump(-1, ' ', false, kReplace);
  }
}

}  // namespace

const std::string& AgentVersion() {
  static const std::string v = QTEL_AGENT_VERSION;
  return v;
}

std::string FormatJSONFloat(double v) {
  char buf[64];
  double a = std::fabs(v);
  bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, v, sci ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (sci) {
    // to_chars pads the exponent to two digits; the zero is dropped for small values, so 1e-07
    // becomes 1e-7 while 1e-10 stays.
    size_t n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  }
  return s;
}

base::Status DecodeKeepZeroInt(std::string_view text, KeepZeroInt& target) {
  // null succeeds and leaves the target as it was, so an unset value is not turned into 0.
  if (text == "null") return {};
  int64_t v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec == std::errc::result_out_of_range)
    return base::Fail(base::Error(base::OutOfRangeText("integer", text)));
  // from_chars may stop early, so its end pointer must reach the end of the text: 1.5 and 1e3 are
  // refused, not read as 1.
  if (r.ec != std::errc() || r.ptr != text.data() + text.size() || text.empty())
    return base::Fail(base::Error(base::InvalidValueText("integer", text)));
  target = v;
  return {};
}

std::optional<std::string_view> RawMember(std::string_view t, std::string_view key) {
  // The text must already be valid JSON. The result is a view into t, so the buffer behind t must
  // outlive it, and it shows the source bytes with no number rounded and no key reordered.
  size_t i = SkipSpace(t, 0);
  if (i >= t.size() || t[i] != '{') return std::nullopt;
  std::optional<std::string_view> found;
  i = SkipSpace(t, i + 1);
  while (i < t.size() && t[i] == '"') {
    size_t kend = SkipString(t, i);
    std::string_view ktext = t.substr(i, kend - i);
    i = SkipSpace(t, kend);
    if (i >= t.size() || t[i] != ':') return std::nullopt;
    i = SkipSpace(t, i + 1);
    size_t vend = SkipValue(t, i);
    std::string_view value = t.substr(i, vend - i);
    // Keys may carry escapes; compare the decoded text.
    bool match = ktext.size() == key.size() + 2 && ktext.substr(1, key.size()) == key;
    if (!match && ktext.find('\\') != std::string_view::npos) {
      auto k = nlohmann::json::parse(ktext, nullptr, false);
      match = k.is_string() && k.get<std::string>() == key;
    }
    // The scan goes on after a match, so the last of several equal keys wins.
    if (match) found = value;
    i = SkipSpace(t, vend);
    if (i < t.size() && t[i] == ',') i = SkipSpace(t, i + 1);
  }
  return found;
}

nlohmann::ordered_json ClientMessagePayload::ToJSON() const {
  nlohmann::ordered_json meta_j = nlohmann::ordered_json::object();
  if (meta.PerSeq) {
    meta_j["per_seq"] = *meta.PerSeq;
  } else {
    meta_j["per_seq"] = nullptr;
  }
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["version"] = Version;
  j["_meta"] = std::move(meta_j);
  return j;
}

nlohmann::ordered_json AgentUpdateParams::ToJSON() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["subj"] = Subj;
  j["force"] = Force;
  return j;
}

void ClientMessage::SetPerSeq(int64_t seq) {
  // A payload that is not an object is replaced and its content dropped. The number does not reach
  // a message that has RawPayload set, since payload() then ignores Payload.
  if (!Payload.is_object()) Payload = nlohmann::ordered_json::object();
  Payload["_meta"]["per_seq"] = seq;
}

base::Result<std::string> ClientMessage::payload() const {
  if (!RawPayload) return Payload.dump(-1, ' ', false, kReplace);
  const std::string& raw = *RawPayload;
  // MarshalJSON splices this text in as it is, so a raw payload that is not JSON would spoil the
  // whole message.
  if (!base::jsonlimit::IsJSONText(raw))
    return base::Fail(base::Error("cannot encode raw payload: not a JSON text"));
  // {"list":[1,2]} is sent as just [1,2]; without a list member the whole text goes out.
  if (auto list = RawMember(raw, "list")) return std::string(*list);
  return raw;
}

base::Result<std::string> ClientMessage::MarshalJSON() const {
  auto p = payload();
  if (!p) return base::Fail(p.error());
  std::string out;
  out.reserve(p->size() + 256);
  // Written as text because *p must go in byte for byte. License carries the credential, so the
  // result does not belong in a log; PrintWithoutCredential builds the form for that.
  out += "{\"license\":";
  out += License.dump(-1, ' ', false, kReplace);
  out += ",\"message_id\":" + Quoted(MessageID);
  out += ",\"method\":" + Quoted(Method);
  out += ",\"name\":" + Name.dump(-1, ' ', false, kReplace);
  out += ",\"payload\":";
  out += *p;
  out += ",\"rpm_ver\":" + Quoted(RpmVer);
  out += ",\"server_id\":" + Quoted(ServerID);
  out += ",\"ver\":" + Quoted(Ver);
  out += '}';
  return out;
}

ClientMessage NewClientMessage(std::string method, const Identity& identity) {
  uuid_t u;
  uuid_generate_random(u);
  char text[37];
  uuid_unparse_lower(u, text);
  ClientMessage m;
  m.License = identity.credential;
  m.ServerID = identity.id;
  m.MessageID = text;
  m.Ver = kProtocolVersion;
  m.Method = std::move(method);
  m.RpmVer = AgentVersion();
  m.Payload = ClientMessagePayload{AgentVersion(), Meta{0}}.ToJSON();
  return m;
}

base::Result<ServerMessage> ServerMessage::Decode(std::string_view line) {
  auto j = ParseOutside(line);
  if (!j) return base::Fail(j.error());
  if (!j->is_object()) return base::Fail(base::Errorf("json: cannot unmarshal {} into a server message", j->type_name()));
  ServerMessage m;
  auto method = StringField(*j, "method");
  if (!method) return base::Fail(method.error());
  m.Method = *method;
  if (auto p = RawMember(line, "payload")) m.Payload = std::string(*p);
  // An absent or null _meta leaves the default in place. per_seq is decoded from its source text,
  // so 7 is accepted and 7.0 fails the whole message.
  if (auto meta = RawMember(line, "_meta"); meta && *meta != "null") {
    if (meta->empty() || meta->front() != '{')
      return base::Fail("json: cannot unmarshal value into field _meta of type schema.Meta");
    if (auto seq = RawMember(*meta, "per_seq")) {
      auto st = DecodeKeepZeroInt(*seq, m.meta.PerSeq);
      if (!st) return base::Fail(st.error());
    }
  }
  return m;
}

base::Result<ServerUpdateMessagePayload> ServerUpdateMessagePayload::Decode(std::string_view text) {
  auto j = ParseObject(text);
  if (!j) return base::Fail(j.error());
  auto lt = StringField(*j, "list_type");
  if (!lt) return base::Fail(lt.error());
  ServerUpdateMessagePayload p;
  p.ListType = *lt;
  // The list type doubles as the subject of the update, and force is set whatever the server sent.
  p.AgentParams = AgentUpdateParams{p.ListType, true};
  return p;
}

base::Result<ServerConfigSetMessagePayload> ServerConfigSetMessagePayload::Decode(std::string_view text) {
  auto j = ParseObject(text);
  if (!j) return base::Fail(j.error());
  ServerConfigSetMessagePayload p;
  auto it = j->find("data");
  // Data keeps its default when the member is absent or null. Otherwise it holds the value as
  // WriteGeneric rewrites it, without the source's spacing and with keys sorted, not the server's
  // own bytes.
  if (it != j->end() && !it->is_null()) {
    std::string out;
    WriteGeneric(*it, out);
    p.Data = std::move(out);
  }
  return p;
}

base::Result<ServerMalwareSendFilesMessagePayload> ServerMalwareSendFilesMessagePayload::Decode(std::string_view text) {
  auto j = ParseObject(text);
  if (!j) return base::Fail(j.error());
  ServerMalwareSendFilesMessagePayload p;
  auto reason = StringField(*j, "reason");
  if (!reason) return base::Fail(reason.error());
  auto files = StringListField(*j, "files");
  if (!files) return base::Fail(files.error());
  p.Reason = *reason;
  p.Files = *files;
  return p;
}

base::Result<ServerMalwareRescanMessagePayload> ServerMalwareRescanMessagePayload::Decode(std::string_view text) {
  auto j = ParseObject(text);
  if (!j) return base::Fail(j.error());
  auto files = StringListField(*j, "files");
  if (!files) return base::Fail(files.error());
  return ServerMalwareRescanMessagePayload{*files};
}

Identity FileIdentity() {
  auto id = base::ServerIdentity();
  // A failed lookup gives empty text, not an error. The same text serves as both credential and
  // id.
  std::string text = id ? *id : std::string();
  return Identity{nlohmann::json(text), text};
}

}  // namespace tarrowind::plugins::clienttel::schema
