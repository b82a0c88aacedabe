#include "tarrowind/plugins/sensor/generic/schema/schema.h"

#include <cmath>
#include <ctime>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <simdjson.h>

#include "base/textfmt.h"
#include "base/jsonlimit/jsonlimit.h"

namespace tarrowind::plugins::sensor::generic::schema {
namespace {

std::string Mismatch(std::string_view key, std::string_view want, const nlohmann::json& v) {
  return fmt::format("'{}' expected type '{}', got unconvertible type '{}', value: '{}'", key, want, KindName(v),
                     v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string Rfc3339(int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  if (!gmtime_r(&t, &tm)) return std::to_string(unix_seconds);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// An integer field's value of a JSON number: fractions go toward zero; what
// no 64-bit integer holds is refused.
bool IntOf(const nlohmann::json& v, int64_t& out) {
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<int64_t>();
    return true;
  }
  if (!v.is_number()) return false;
  double d = v.get<double>();
  if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0) return false;
  out = static_cast<int64_t>(std::trunc(d));
  return true;
}

}  // namespace

std::string KindName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "<nil>";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::array: return "[]interface {}";
    case nlohmann::json::value_t::object: return "map[string]interface {}";
    default: return "float64";
  }
}

base::Result<std::string> GenericMessage::GetString(std::string_view key) const {
  auto it = Object.find(key);
  if (it == Object.end()) return base::Fail(fmt::format("there is no key {} in the message", base::Quote(key)));
  if (!it->is_string())
    return base::Fail(fmt::format("value for key {} has type {} but string expected", base::Quote(key),
                                  KindName(*it)));
  return it->get<std::string>();
}

const nlohmann::json* GenericMessage::GetAny(std::string_view key) const {
  auto it = Object.find(key);
  return it == Object.end() ? nullptr : &*it;
}

std::string PlusV(const GenericMessage& m) { return "map[string]interface {}" +
                                                       m.Object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

namespace {

base::Result<nlohmann::json> ParseObject(std::string_view line) {
  if (base::jsonlimit::TextTooDeep(line)) return base::Fail("json: exceeded max depth");
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(line);
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(e.what());
  }
  if (!j.is_object())
    return base::Fail(fmt::format("json: cannot unmarshal {} into a sensor message",
                                  j.is_array() ? "array" : j.type_name()));
  return j;
}

}  // namespace

base::Result<GenericMessage> ParseWhole(std::string_view line) {
  auto j = ParseObject(line);
  if (!j) return std::unexpected(j.error());
  return GenericMessage{std::move(*j)};
}

namespace {

// Reads an "ALERT" or "INCIDENT" line as its handling needs it: "method",
// "rule" and the record's fields, without a tree of the keys no one reads.
// It takes only lines the whole object would give the same answers for:
// whatever it cannot vouch for (a parse error, another method, a record
// field of the wrong kind, a nested value under a key it keeps) makes it
// give up, and the line is read whole, errors and all.
class IncidentReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  // Reads `line`; false when it gave up.
  bool Read(std::string_view line, GenericMessage& out) {
    if (!Events(line)) return false;
    if (!method_.seen || !method_.isText || (method_.text != "ALERT" && method_.text != "INCIDENT")) return false;
    GenericIncident r;
    if (!Text(kPluginID, r.PluginID) || !Text(kName, r.Name) || !Text(kMessage, r.Message) ||
        !Int(kTimestamp, r.Timestamp) || !Text(kAttackersIP, r.AttackersIP))
      return false;
    out.Object["method"] = std::move(method_.text);
    if (rule_.seen) out.Object["rule"] = rule_.isText ? nlohmann::json(std::move(rule_.text)) : std::move(rule_.value);
    out.Incident = std::move(r);
    return true;
  }

  bool null() override { return Value(nullptr); }
  bool boolean(bool v) override { return Value(v); }
  bool number_integer(number_integer_t v) override { return Value(v); }
  bool number_unsigned(number_unsigned_t v) override { return Value(v); }
  bool number_float(number_float_t v, const string_t&) override { return Value(v); }
  bool string(string_t& v) override {
    if (depth_ != 1 || !target_) return depth_ > 0;
    Slot* t = std::exchange(target_, nullptr);
    t->seen = true;
    t->isText = true;
    t->text.assign(v);
    return true;
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return Open(); }
  bool start_array(std::size_t) override { return depth_ > 0 && Open(); }
  bool end_object() override { return Close(); }
  bool end_array() override { return Close(); }
  bool key(string_t& k) override {
    if (depth_ != 1) return true;
    target_ = nullptr;
    if (k == "method") {
      target_ = &method_;
    } else if (k == "rule") {
      target_ = &rule_;
    }
    // "method" and "rule" match no field's name, not even without regard
    // to case: a key has one target at most.
    for (size_t i = 0; i < kFields && !target_; ++i) {
      if (k == kFieldNames[i]) {
        target_ = &exact_[i];
      } else if (base::EqualFoldASCII(k, kFieldNames[i])) {
        // The object's order of keys decides among keys that match only
        // without regard to case: the least one; the same key again
        // replaces its value.
        auto& f = folded_[i];
        if (!f.seen || k <= f.key) {
          f = Slot{};
          f.key = k;
          target_ = &f;
        } else {
          target_ = &ignored_;
        }
      }
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // A line of a flood is parsed by the faster parser and its document read
  // out as the same events, in the same order. Lines it does not take, or
  // whose events could differ, go through the whole parser's own events:
  // escaped code points (its handling of lone surrogates is not the whole
  // parser's) and long lines (its buffers grow to the longest line a thread
  // has parsed, and are kept).
  static constexpr size_t kFastMax = 4096;
  bool Events(std::string_view line) {
    if (line.size() <= kFastMax && line.find("\\u") == std::string_view::npos) {
      thread_local simdjson::dom::parser parser;
      simdjson::dom::element doc;
      if (!parser.parse(line.data(), line.size()).get(doc)) {
        thread_local std::string scratch;
        return Replay(doc, scratch);
      }
    }
    return nlohmann::json::sax_parse(line, this);
  }
  // The events the whole parser gives for `e`. A whole number without a
  // sign is unsigned there; a zero is so even when written "-0", which only
  // the kind of the same value 0 tells apart.
  bool Replay(simdjson::dom::element e, std::string& scratch) {
    using Type = simdjson::dom::element_type;
    constexpr auto kUnknownSize = static_cast<std::size_t>(-1);
    // The kind was read first: each get below finds the value it asks for.
    switch (e.type()) {
      case Type::OBJECT: {
        simdjson::dom::object obj;
        if (e.get(obj) || !start_object(kUnknownSize)) return false;
        for (auto field : obj) {
          scratch.assign(field.key);
          if (!key(scratch) || !Replay(field.value, scratch)) return false;
        }
        return end_object();
      }
      case Type::ARRAY: {
        simdjson::dom::array arr;
        if (e.get(arr) || !start_array(kUnknownSize)) return false;
        for (auto item : arr)
          if (!Replay(item, scratch)) return false;
        return end_array();
      }
      case Type::STRING: {
        std::string_view v;
        if (e.get(v)) return false;
        scratch.assign(v);
        return string(scratch);
      }
      case Type::INT64: {
        int64_t v = 0;
        if (e.get(v)) return false;
        return v < 0 ? number_integer(v) : number_unsigned(static_cast<uint64_t>(v));
      }
      case Type::UINT64: {
        uint64_t v = 0;
        return !e.get(v) && number_unsigned(v);
      }
      case Type::DOUBLE: {
        double v = 0;
        if (e.get(v)) return false;
        scratch.clear();
        return number_float(v, scratch);
      }
      case Type::BOOL: {
        bool v = false;
        return !e.get(v) && boolean(v);
      }
      case Type::NULL_VALUE:
        return null();
    }
    return false;
  }

  struct Slot {
    bool seen = false;
    bool isText = false;
    std::string text;
    nlohmann::json value;  // what is not text
    std::string key;       // for a key that matched without regard to case
  };
  enum Field : size_t { kPluginID, kName, kMessage, kTimestamp, kAttackersIP, kFields };
  static constexpr std::string_view kFieldNames[kFields] = {"plugin_id", "name", "message", "timestamp",
                                                             "attackers_ip"};

  template <class V>
  bool Value(V v) {
    if (depth_ != 1 || !target_) return depth_ > 0;
    Slot* t = std::exchange(target_, nullptr);
    t->seen = true;
    t->isText = false;
    t->value = v;
    return true;
  }
  bool Open() {
    // A nested value under a kept key is left to the whole object.
    if (depth_ == 1 && target_) return false;
    ++depth_;
    return true;
  }
  bool Close() {
    --depth_;
    return true;
  }
  Slot* Found(Field f) {
    if (exact_[f].seen) return &exact_[f];
    if (folded_[f].seen) return &folded_[f];
    return nullptr;
  }
  bool Text(Field f, std::string& out) {
    Slot* s = Found(f);
    if (!s || (!s->isText && s->value.is_null())) return true;
    if (!s->isText) return false;
    out = std::move(s->text);
    return true;
  }
  bool Int(Field f, int64_t& out) {
    Slot* s = Found(f);
    if (!s || (!s->isText && s->value.is_null())) return true;
    return !s->isText && IntOf(s->value, out);
  }

  int depth_ = 0;
  Slot* target_ = nullptr;
  Slot method_, rule_, ignored_;
  Slot exact_[kFields], folded_[kFields];
};

}  // namespace

base::Result<std::shared_ptr<messages::Envelope>> ToEnvelope(std::string_view line) {
  auto wrap = [](GenericMessage m) {
    auto env = std::make_shared<messages::Envelope>();
    env->Type = messages::MessageType::Generic;
    env->Content = std::move(m);
    return env;
  };
  // Only a line that names one of the two methods can be one of them, but for
  // \u escapes, which the whole object then reads.
  if ((line.find("ALERT") != std::string_view::npos || line.find("INCIDENT") != std::string_view::npos) &&
      !base::jsonlimit::TextTooDeep(line)) {
    GenericMessage m;
    if (IncidentReader().Read(line, m)) return wrap(std::move(m));
  }
  auto whole = ParseObject(line);
  if (!whole) return std::unexpected(whole.error());
  return wrap(GenericMessage{std::move(*whole)});
}

// --- decoding --------------------------------------------------------------------

const nlohmann::json* Decoder::Find(std::string_view key) const {
  if (!obj_.is_object()) return nullptr;
  if (auto it = obj_.find(key); it != obj_.end()) return &*it;
  for (auto it = obj_.begin(); it != obj_.end(); ++it)
    if (base::EqualFoldASCII(it.key(), key)) return &*it;
  return nullptr;
}

void Decoder::Text(std::string_view key, std::string& out) {
  const auto* v = Find(key);
  if (!v || v->is_null()) return;
  if (!v->is_string()) return Fail(Mismatch(key, "string", *v));
  out = v->get<std::string>();
}

void Decoder::Int(std::string_view key, int64_t& out) {
  const auto* v = Find(key);
  if (!v || v->is_null()) return;
  if (!v->is_number()) return Fail(Mismatch(key, "int64", *v));
  if (!IntOf(*v, out)) return Fail(fmt::format("'{}' cannot parse value as 'int64': value out of range", key));
}

void Decoder::Bool(std::string_view key, bool& out) {
  const auto* v = Find(key);
  if (!v || v->is_null()) return;
  if (!v->is_boolean()) return Fail(Mismatch(key, "bool", *v));
  out = v->get<bool>();
}

void Decoder::Texts(std::string_view key, std::vector<std::string>& out) {
  const auto* v = Find(key);
  if (!v || v->is_null()) return;
  if (!v->is_array()) return Fail(Mismatch(key, "[]string", *v));
  std::vector<std::string> list;
  for (size_t i = 0; i < v->size(); ++i) {
    const auto& e = (*v)[i];
    if (!e.is_string()) return Fail(Mismatch(fmt::format("{}[{}]", key, i), "string", e));
    list.push_back(e.get<std::string>());
  }
  out = std::move(list);
}

base::Status Decoder::Done() const {
  if (err_) return base::Fail(*err_);
  return {};
}

base::Error DecodeError(const base::Error& cause) {
  return base::Errorf("failed to decode {}: {}", base::Quote("items"), cause);
}

base::Result<GenericIncident> DecodeGenericIncident(const GenericMessage& m) {
  if (m.Incident) return *m.Incident;
  GenericIncident r;
  Decoder d(m.Object);
  d.Text("plugin_id", r.PluginID);
  d.Text("name", r.Name);
  d.Text("message", r.Message);
  d.Int("timestamp", r.Timestamp);
  d.Text("attackers_ip", r.AttackersIP);
  if (auto st = d.Done(); !st) return base::Fail(DecodeError(st.error()));
  return r;
}

void IpListItems::Fill() {
  if (Comment.empty()) {
    std::string origin = Manual ? "manually added" : AutoWhitelisted ? "auto-whitelisted" : "automatically added";
    std::string until = Expiration == 0 ? "no expiration" : fmt::format("expiration date {}", Rfc3339(Expiration));
    Comment = fmt::format("IP {} with {}", origin, until);
  }
  if (Scope.empty()) Scope = messages::kScopeLocal;
}

base::Result<IpListMessageUpdate> NewIpListUpdateFromGenericMessage(const GenericMessage& m) {
  IpListMessageUpdate r;
  Decoder d(m.Object);
  d.Text("action", r.Action);
  std::string purpose;
  d.Text("purpose", purpose);
  if (const auto* items = d.Find("items"); items && !items->is_null()) {
    if (!items->is_object()) {
      d.Fail(Mismatch("items", "map[string]interface {}", *items));
    } else {
      Decoder in(*items);
      in.Texts("items", r.Items.Items);
      in.Int("expiration", r.Items.Expiration);
      in.Bool("full_access", r.Items.FullAccess);
      in.Text("comment", r.Items.Comment);
      in.Bool("auto_whitelisted", r.Items.AutoWhitelisted);
      in.Bool("manual", r.Items.Manual);
      in.Text("scope", r.Items.Scope);
      if (auto st = in.Done(); !st) d.Fail("items." + st.error().Message());
    }
  }
  if (auto st = d.Done(); !st) return base::Fail(DecodeError(st.error()));
  r.Purpose = messages::ConvertListType(purpose);
  r.Items.Fill();
  return r;
}

base::Result<IpListMessageDelete> NewIpListDeleteFromGenericMessage(const GenericMessage& m) {
  IpListMessageDelete r;
  Decoder d(m.Object);
  d.Text("action", r.Action);
  std::string purpose;
  d.Text("purpose", purpose);
  d.Texts("items", r.Items);
  if (auto st = d.Done(); !st) return base::Fail(DecodeError(st.error()));
  r.Purpose = messages::ConvertListType(purpose);
  return r;
}

base::Result<messages::CaptchaDosAlertMessage> NewCaptchaDosAlertMessage(const GenericMessage& m) {
  GenericCaptchaDosAlertMessage g;
  Decoder d(m.Object);
  d.Text("attackers_ip", g.AttackersIp);
  d.Int("expiration", g.Expiration);
  d.Int("ttl", g.Ttl);
  d.Int("timestamp", g.Timestamp);
  d.Text("message", g.Message);
  if (auto st = d.Done(); !st) return base::Fail(DecodeError(st.error()));
  auto n = common::ip::NewPackedIPNetwork(g.AttackersIp);
  if (!n) return base::Fail("invalid address");
  return messages::CaptchaDosAlertMessage{
      .AttackersIp = *n, .Expiration = g.Expiration, .Ttl = g.Ttl, .Timestamp = g.Timestamp, .Message = g.Message};
}

namespace {

// A port and protocol pair of "items". Pairs the agent could not block as
// asked are refused rather than dropped, so the caller learns of them.
base::Result<common::db::models::PortProtoPair> DecodePair(const nlohmann::json& e) {
  const nlohmann::json* port = nullptr;
  const nlohmann::json* proto = nullptr;
  nlohmann::json absent;
  if (e.is_array()) {
    if (e.size() != 2) return base::Fail(fmt::format("expected a slice with two elements, got: {}", KindName(e)));
    port = &e[0];
    proto = &e[1];
  } else if (e.is_object()) {
    Decoder d(e);
    port = d.Find("port");
    proto = d.Find("proto");
    if (!port) port = &absent;
    if (!proto) proto = &absent;
  } else {
    return base::Fail(fmt::format("expected a slice with two elements, got: {}", KindName(e)));
  }
  if (!port->is_number()) return base::Fail(fmt::format("expected number for port, got {}", KindName(*port)));
  double p = port->get<double>();
  if (!(p >= 1 && p < 65536)) return base::Fail("invalid value for port, expecting in range 1-65535");
  if (!proto->is_string())
    return base::Fail(fmt::format("expected string or models.NetworkPort for proto, got {}", KindName(*proto)));
  auto text = proto->get<std::string>();
  auto np = common::db::models::NewNetworkPort(text);
  if (np.IsEmpty() || np.String() != text)
    return base::Fail(fmt::format("invalid value for proto {}, expecting all, tcp or udp", base::Quote(text)));
  return common::db::models::PortProtoPair{.Port = static_cast<int>(std::trunc(p)), .Proto = np};
}

}  // namespace

base::Result<BlockedPortIP> DecodeBlockedPortIP(const GenericMessage& m) {
  BlockedPortIP r;
  Decoder d(m.Object);
  d.Text("action", r.Action);
  d.Texts("ips", r.IPs);
  d.Text("comment", r.Comment);
  if (auto st = d.Done(); !st) return base::Fail(st.error());
  if (const auto* items = d.Find("items"); items && !items->is_null()) {
    if (!items->is_array()) return base::Fail(Mismatch("items", "[]models.PortProtoPair", *items));
    for (const auto& e : *items) {
      auto pair = DecodePair(e);
      if (!pair) return base::Fail(pair.error());
      r.Items.push_back(*pair);
    }
  }
  return r;
}

}  // namespace tarrowind::plugins::sensor::generic::schema
