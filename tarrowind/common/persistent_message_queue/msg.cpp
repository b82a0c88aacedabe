#include "tarrowind/common/persistent_message_queue/msg.h"

#include <fmt/format.h>

#include "base/textfmt.h"
#include "base/jsonlimit/jsonlimit.h"

namespace tarrowind::common::persistent_message_queue {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Valid JSON without insignificant white space; inside strings <, > and &
// and the two line separators are written as escapes, as the product's
// writer has always stored them.
std::string Compact(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  bool in_string = false;
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (!in_string) {
      if (IsSpace(c)) continue;
      if (c == '"') in_string = true;
      out += c;
      continue;
    }
    if (c == '\\') {
      out += c;
      if (i + 1 < in.size()) out += in[++i];
      continue;
    }
    if (c == '"') in_string = false;
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else if (c == '\xe2' && i + 2 < in.size() && in[i + 1] == '\x80' && (in[i + 2] == '\xa8' || in[i + 2] == '\xa9')) {
      out += in[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else out += c;
  }
  return out;
}

// The end of the JSON value starting at `i` in valid JSON text.
size_t SkipValue(std::string_view s, size_t i) {
  if (s[i] == '"') {
    for (++i; i < s.size(); ++i) {
      if (s[i] == '\\') ++i;
      else if (s[i] == '"') return i + 1;
    }
    return i;
  }
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    for (; i < s.size(); ++i) {
      char c = s[i];
      if (c == '"') {
        i = SkipValue(s, i) - 1;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return i;
  }
  while (i < s.size() && !IsSpace(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
  return i;
}

size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && IsSpace(s[i])) ++i;
  return i;
}

// The text of the last top-level "content" value of a valid JSON object.
std::optional<std::string_view> RawMember(std::string_view s, std::string_view want) {
  std::optional<std::string_view> found;
  size_t i = SkipSpace(s, 0);
  if (i >= s.size() || s[i] != '{') return found;
  i = SkipSpace(s, i + 1);
  while (i < s.size() && s[i] == '"') {
    size_t kend = SkipValue(s, i);
    auto key = nlohmann::json::parse(s.substr(i, kend - i)).get<std::string>();
    i = SkipSpace(s, kend);
    i = SkipSpace(s, i + 1);  // ':'
    size_t vend = SkipValue(s, i);
    if (key == want) found = s.substr(i, vend - i);
    i = SkipSpace(s, vend);
    if (i < s.size() && s[i] == ',') i = SkipSpace(s, i + 1);
  }
  return found;
}

nlohmann::json NumbersAsDouble(nlohmann::json j) {
  if (j.is_number()) return j.get<double>();
  if (j.is_structured())
    for (auto& v : j) v = NumbersAsDouble(std::move(v));
  return j;
}

// Text that is not valid UTF-8 is written with replacement characters
// rather than refused: a message must never fail to store for it.
std::string Dump(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

base::Error DecodeError(std::string_view what) { return base::Error(fmt::format("json: {}", what)); }

// What a top-level member's value was, by the kinds FromJSON tells apart;
// a repeated key counts with its last value, as in the decoded object.
enum class Kind : uint8_t { Absent, Null, Bool, Integer, String, Other };

// Reads the top-level members FromJSON looks at, and the method's text,
// without keeping anything else of the message.
class TopLevelScan : public nlohmann::json_sax<nlohmann::json> {
 public:
  Kind raw = Kind::Absent, method = Kind::Absent, txid = Kind::Absent, tries = Kind::Absent;
  std::string method_text;
  bool top_is_object = false;

  bool null() override { return Value(Kind::Null); }
  bool boolean(bool) override { return Value(Kind::Bool); }
  bool number_integer(number_integer_t) override { return Value(Kind::Integer); }
  bool number_unsigned(number_unsigned_t) override { return Value(Kind::Integer); }
  bool number_float(number_float_t, const string_t&) override { return Value(Kind::Other); }
  bool string(string_t& s) override {
    if (depth_ == 1 && current_ == &method) method_text = s;
    return Value(Kind::String);
  }
  bool binary(binary_t&) override { return Value(Kind::Other); }
  bool start_object(std::size_t) override { return Open(true); }
  bool start_array(std::size_t) override { return Open(false); }
  bool end_object() override { return Close(); }
  bool end_array() override { return Close(); }
  bool key(string_t& k) override {
    if (depth_ != 1) return true;
    current_ = k == "raw" ? &raw : k == "method" ? &method : k == "transaction_id" ? &txid : k == "tries" ? &tries : nullptr;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool Value(Kind k) {
    if (depth_ == 1 && current_) *current_ = k;
    return true;
  }
  bool Open(bool object) {
    if (depth_ == 0) top_is_object = object;
    Value(Kind::Other);
    ++depth_;
    return true;
  }
  bool Close() {
    --depth_;
    if (depth_ == 1) current_ = nullptr;
    return true;
  }

  int depth_ = 0;
  Kind* current_ = nullptr;
};

// A string as the stored text writes it: what Compact(Dump(json(s))) gives,
// in one pass.
void AppendString(std::string& out, std::string_view s) {
  if (!base::IsValidUTF8(s)) {
    out += Compact(Dump(nlohmann::json(std::string(s))));
    return;
  }
  base::jsonlimit::AppendJSONString(out, s);
}

void AppendKey(std::string& out, bool& first, std::string_view key) {
  if (!first) out += ',';
  first = false;
  out += '"';
  out += key;
  out += "\":";
}

// What follows the content: ,"method":...[,"raw":true],"tries":N}
void WriteTail(std::string& out, const std::string& method, bool raw, int tries) {
  out += ",\"method\":";
  AppendString(out, method);
  if (raw) out += ",\"raw\":true";
  out += ",\"tries\":";
  base::AppendInt(out, tries);
  out += '}';
}

// The stored text of an incident (with the block properties of an alert):
// what Compact(Dump(json(ToJSON(v)))) gives, keys in byte order, written
// straight into `out`. Fails as ToJSON does, with its error.
base::Status AppendIncident(std::string& out, const messages::Incident& v, const messages::BlockProperties* props) {
  // Checked in the order ToJSON writes them, so that the same one fails.
  auto ts = messages::NumberToJSON(v.Timestamp, "timestamp");
  if (!ts) return base::Fail(ts.error());
  auto maturity = messages::NumberToJSON(v.Maturity, "maturity");
  if (!maturity) return base::Fail(maturity.error());
  auto accuracy = messages::NumberToJSON(v.Accuracy, "accuracy");
  if (!accuracy) return base::Fail(accuracy.error());
  bool first = true;
  auto text = [&](std::string_view key, std::string_view value) {
    AppendKey(out, first, key);
    AppendString(out, value);
  };
  auto integer = [&](std::string_view key, int64_t value) {
    AppendKey(out, first, key);
    base::AppendInt(out, value);
  };
  auto boolean = [&](std::string_view key, bool value) {
    AppendKey(out, first, key);
    out += value ? "true" : "false";
  };
  auto number = [&](std::string_view key, const nlohmann::ordered_json& value) {
    AppendKey(out, first, key);
    // A whole number, as these texts nearly always are, is its digits.
    if (value.is_number_integer() && !value.is_number_unsigned()) {
      base::AppendInt(out, value.get<int64_t>());
    } else {
      out += value.dump();
    }
  };
  out += '{';
  boolean("access_denied", v.AccessDenied);
  number("accuracy", *accuracy);
  AppendKey(out, first, "advanced");
  out += "{\"headers\":";
  if (!v.Advanced.Headers) {
    out += "null";
  } else {
    out += '[';
    for (size_t i = 0; i < v.Advanced.Headers->size(); ++i) {
      if (i > 0) out += ',';
      out += '[';
      AppendString(out, (*v.Advanced.Headers)[i].first);
      out += ',';
      AppendString(out, (*v.Advanced.Headers)[i].second);
      out += ']';
    }
    out += ']';
  }
  out += ",\"http_method\":";
  AppendString(out, v.Advanced.HttpMethod);
  out += ",\"uri\":";
  AppendString(out, v.Advanced.Uri);
  out += '}';
  text("attackers_ip", v.AttackersIP);
  AppendKey(out, first, "data");
  out += v.Data.is_null() ? "null" : Compact(Dump(nlohmann::json(v.Data)));
  text("domain", v.Domain);
  text("engine_mode", v.EngineMode);
  text("file", v.File);
  boolean("ip_whitelisted", v.IpWhitelisted);
  number("maturity", *maturity);
  text("message", v.Message);
  text("modsec_version", v.ModsecVersion);
  text("name", v.Name);
  text("plugin_id", v.PluginID);
  if (props) {
    AppendKey(out, first, "properties");
    out += "{\"deep\":";
    base::AppendInt(out, props->Deep);
    out += ",\"expiration\":";
    base::AppendInt(out, props->Expiration);
    out += ",\"ttl\":";
    base::AppendInt(out, props->TTL);
    out += '}';
  }
  integer("retries", v.Retries);
  text("rule", v.Rule);
  integer("severity", v.Severity);
  integer("status_code", v.StatusCode);
  AppendKey(out, first, "tag");
  if (!v.Tag) {
    out += "null";
  } else {
    out += '[';
    for (size_t i = 0; i < v.Tag->size(); ++i) {
      if (i > 0) out += ',';
      AppendString(out, (*v.Tag)[i]);
    }
    out += ']';
  }
  number("timestamp", *ts);
  text("transaction_id", v.TransactionID);
  out += '}';
  return {};
}

}  // namespace

base::Result<std::string> Msg::ToJSON() const {
  const bool raw = !RawContent.empty();
  if (raw && !nlohmann::json::accept(RawContent))
    return base::Fail("cannot encode raw content: not a JSON text");
  std::string out = "{\"content\":" + (raw ? Compact(RawContent) : Compact(Dump(Content)));
  WriteTail(out, Method, raw, ApiRetriesCount);
  return out;
}

base::Result<std::vector<uint8_t>> IncidentListMessage(const std::string& method,
                                                       const std::vector<messages::Incident>& list) {
  // An array's compact text is its items' texts joined by commas, and each
  // item is a whole value, so writing item by item gives the same bytes.
  // The items are written twice, first only to learn the size: a buffer
  // grown by doubling would hold up to three times the text for a moment,
  // and a text built as a string would have to be copied for the queue.
  const std::string head = "{\"content\":[";
  std::string tail = "]";
  WriteTail(tail, method, false, 0);
  std::string item;
  size_t size = head.size() + tail.size();
  for (size_t i = 0; i < list.size(); ++i) {
    item.clear();
    if (auto st = AppendIncident(item, list[i], nullptr); !st) return base::Fail(st.error());
    size += item.size() + (i > 0 ? 1 : 0);
  }
  std::vector<uint8_t> out;
  out.reserve(size);
  out.insert(out.end(), head.begin(), head.end());
  for (size_t i = 0; i < list.size(); ++i) {
    item.clear();
    if (i > 0) item += ',';
    if (auto st = AppendIncident(item, list[i], nullptr); !st) return base::Fail(st.error());
    out.insert(out.end(), item.begin(), item.end());
  }
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

base::Result<std::string> AlertMessage(const std::string& method, const messages::MessageSensorAlert& alert) {
  std::string out = "{\"content\":";
  // About what the text takes: grown by doubling, an alert's text would be
  // moved several times.
  out.reserve(messages::PlusVSizeHint(alert) + method.size() + 64);
  if (auto st = AppendIncident(out, alert, &alert.Properties); !st) return base::Fail(st.error());
  WriteTail(out, method, false, 0);
  return out;
}

base::Result<Msg> Msg::FromJSON(std::string_view text) {
  // Copying and writing out a value recurse; a stored message nested too
  // deeply would overflow the stack.
  if (base::jsonlimit::TextTooDeep(text)) return base::Fail(DecodeError("exceeded max depth"));
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return base::Fail(DecodeError("invalid message text"));
  if (!j.is_object()) return base::Fail(DecodeError("cannot decode a non-object into Msg"));
  Msg m;
  bool raw = false;
  if (auto it = j.find("raw"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return base::Fail(DecodeError("field \"raw\" is not a boolean"));
    raw = it->get<bool>();
  }
  if (auto it = j.find("method"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return base::Fail(DecodeError("field \"method\" is not a string"));
    m.Method = it->get<std::string>();
  }
  if (auto it = j.find("transaction_id"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return base::Fail(DecodeError("field \"transaction_id\" is not a string"));
    m.TransID = it->get<std::string>();
  }
  if (auto it = j.find("tries"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer()) return base::Fail(DecodeError("field \"tries\" is not an integer"));
    m.ApiRetriesCount = it->get<int>();
  }
  if (auto it = j.find("content"); it != j.end()) {
    if (raw) {
      if (auto span = RawMember(text, "content")) m.RawContent = std::string(*span);
    } else {
      m.Content = NumbersAsDouble(*it);
    }
  }
  return m;
}

base::Result<std::string> Msg::MethodOf(std::string_view text) {
  if (base::jsonlimit::TextTooDeep(text)) return base::Fail(DecodeError("exceeded max depth"));
  TopLevelScan scan;
  if (!nlohmann::json::sax_parse(text, &scan)) return base::Fail(DecodeError("invalid message text"));
  if (!scan.top_is_object) return base::Fail(DecodeError("cannot decode a non-object into Msg"));
  auto wrong = [](Kind k, Kind want) { return k != Kind::Absent && k != Kind::Null && k != want; };
  if (wrong(scan.raw, Kind::Bool)) return base::Fail(DecodeError("field \"raw\" is not a boolean"));
  if (wrong(scan.method, Kind::String)) return base::Fail(DecodeError("field \"method\" is not a string"));
  if (wrong(scan.txid, Kind::String)) return base::Fail(DecodeError("field \"transaction_id\" is not a string"));
  if (wrong(scan.tries, Kind::Integer)) return base::Fail(DecodeError("field \"tries\" is not an integer"));
  return scan.method == Kind::String ? scan.method_text : std::string();
}

}  // namespace tarrowind::common::persistent_message_queue
