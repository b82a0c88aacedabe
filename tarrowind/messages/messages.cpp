/*
 * Turns the agent's messages into three things: log text, JSON and a verdict on whether an
 * envelope's content fits its type. On the way in, each FromJSON overload wraps a JSON value in a
 * Reader, which checks kinds key by key and stops at the first mismatch. On the way out, ToJSON
 * builds ordered objects, and only the incident records can fail, because their numbers are kept
 * as text. The PlusV and AppendPlusV overloads and the String methods write forms for the log,
 * with outside text escaped before it gets there. The content rules are the one piece of shared
 * mutable state, kept behind a mutex, and other code may extend them at run time before
 * CheckContent is asked.
 */
#include "tarrowind/messages/messages.h"

#include <cxxabi.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <set>

#include <fmt/ranges.h>

#include "base/textfmt.h"
#include "base/jsonlimit/jsonlimit.h"
#include "tarrowind/logger/logger.h"

namespace tarrowind::messages {

using nlohmann::json;
using nlohmann::ordered_json;

// The switch has no default, so a compiler that checks enum switches can point at an enumerator
// left out. A value outside the enum's names falls through to "Unknown" and does not fail.
std::string_view ToString(MessageType t) {
  switch (t) {
    case MessageType::SensorIncident: return "SensorIncident";
    case MessageType::SensorIncidentList: return "SensorIncidentList";
    case MessageType::SensorIncidentLocalList: return "SensorIncidentLocalList";
    case MessageType::SensorIncidentLocalUnreportableList: return "SensorIncidentLocalUnreportableList";
    case MessageType::Generic: return "Generic";
    case MessageType::SensorAlert: return "SensorAlert";
    case MessageType::ClientUnblock: return "ClientUnblock";
    case MessageType::BlockUnblockList: return "BlockUnblockList";
    case MessageType::UpdateCustomList: return "UpdateCustomList";
    case MessageType::CaptchaDosAlert: return "CaptchaDosAlert";
    case MessageType::UpdateRules: return "UpdateRules";
    case MessageType::IpsetUpdate: return "IpsetUpdate";
    case MessageType::GroupIPSyncPush: return "GroupIPSyncPush";
    case MessageType::GroupIPSync: return "GroupIPSync";
    case MessageType::IpsetSync: return "IpsetSync";
    case MessageType::StrategyChange: return "StrategyChange";
    case MessageType::EnduserPasswordReset: return "EnduserPasswordReset";
    case MessageType::RecreateRules: return "RecreateRules";
    case MessageType::FilesUpdated: return "FilesUpdated";
    case MessageType::GeneralMetrics: return "GeneralMetrics";
    case MessageType::GenericQTELMessage: return "GenericQTELMessage";
  }
  return "Unknown";
}

namespace {
// The limit is clamped to the buffer's size, so 30 bytes with a limit of 100 give all 30, and the
// default takes everything. The bytes are copied as they are, so escaping is the caller's work,
// and a cut may fall inside a multi-byte character.
std::string BytesText(const Bytes& b, size_t limit = std::string::npos) {
  return std::string(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(std::min(limit, b.size())));
}
}  // namespace

std::string Envelope::String() const {
  std::string out;
  AppendString(out);
  return out;
}

// Only the part appended here is escaped: start marks where the caller's own text ends, and that
// text stays untouched. Writing first and escaping once in place spares a temporary string.
void Envelope::AppendString(std::string& out) const {
  const size_t start = out.size();
  AppendStringAsIs(out);
  base::EscapeInPlace(out, start);
}

// Writes outside text raw, so text for a log should be taken through AppendString. The case labels
// are the numeric values of MessageType: a type that is added or renumbered has to be placed here
// by number, or it lands in the default branch.
void Envelope::AppendStringAsIs(std::string& out) const {
  const std::string_view name = ToString(Type);
  auto to = std::back_inserter(out);
  switch (static_cast<int64_t>(Type)) {
    case 1: case 6: case 7: case 9: case 11: case 12: case 13: case 14: case 15: case 16: case 17: case 18: case 19:
      // Alert and incident lists are long under attack, and the manager logs
      // this text for every envelope: it is written in one buffer.
      out += name;
      out += '(';
      Content.PrintTo(out);
      out += ')';
      return;
    // Incident lists show only their length, so the line stays short however many incidents there
    // are. A list of 12 prints as the type's name followed by (<12 item(s)>).
    case 2: case 3: case 4:
      if (auto* list = Content.As<std::vector<Incident>>()) {
        fmt::format_to(to, "{}(<{} item(s)>)", name, list->size());
      } else {
        fmt::format_to(to, "{}(<invalid content>)", name);
      }
      return;
    case 8:
      if (auto* m = Content.As<BlockUnblockListMessage>()) {
        fmt::format_to(to, "{}({})", name, m->String());
      } else {
        fmt::format_to(to, "{}(<invalid content>)", name);
      }
      return;
    case 10:
      if (auto* m = Content.As<CaptchaDosAlertMessage>()) {
        fmt::format_to(to, "{}({})", name, m->String());
      } else {
        fmt::format_to(to, "{}(<invalid content>)", name);
      }
      return;
    // Here Method stands in for the type's name, and only the first 100 bytes of the payload are
    // shown along with its full size. A payload of 250 bytes prints its first 100, then "... with
    // size 250"; the dots appear for a short payload too.
    case 9000:
      if (auto* b = Content.As<Bytes>()) {
        fmt::format_to(to, "{}({}... with size {})", Method, BytesText(*b, 100), b->size());
      } else {
        fmt::format_to(to, "{}(<invalid content>)", Method);
      }
      return;
    // Remaining types are expected to carry bytes, which are printed in full with no limit.
    // Content of another kind does not count as an error here and prints as an empty list.
    default:
      if (auto* b = Content.As<Bytes>()) {
        fmt::format_to(to, "{}({})", name, BytesText(*b));
      } else {
        fmt::format_to(to, "{}([])", name);
      }
      return;
  }
}

namespace {
// What one message type may carry. Each allowed C++ type is paired with a readable name that is
// used only in the error text. none_allowed is independent of the list, so a type can accept both
// a content and its absence.
struct ContentRule {
  std::vector<std::pair<std::type_index, std::string>> allowed;
  bool none_allowed = false;
};
// The mutex guards the whole map, including the rules inside it: a reference to a rule may be used
// only while the lock is held.
struct ContentRules {
  std::mutex mu;
  std::map<int64_t, ContentRule> rules;
};
// Built on first use; the language lets one thread run the initialiser while others wait, so
// filling the table needs no lock. The object is never deleted, so it can still be used while
// other statics are being destroyed at exit. Generic, IpsetUpdate, GroupIPSync and RecreateRules
// get no entry here, and CheckContent accepts anything for a type without one.
ContentRules& Rules() {
  static auto* r = [] {
    auto* rules = new ContentRules();
    auto allow = [&](MessageType t, std::type_index ti, std::string name) {
      rules->rules[static_cast<int64_t>(t)].allowed.emplace_back(ti, std::move(name));
    };
    auto none = [&](MessageType t) { rules->rules[static_cast<int64_t>(t)].none_allowed = true; };
    using MT = MessageType;
    const std::type_index incidents(typeid(std::vector<Incident>));
    for (auto t : {MT::SensorIncident, MT::SensorIncidentList, MT::SensorIncidentLocalList,
                   MT::SensorIncidentLocalUnreportableList})
      allow(t, incidents, "a list of Incident");
    // Two calls for one type add alternatives: a single alert and a list of alerts both pass.
    allow(MT::SensorAlert, typeid(MessageSensorAlert), "MessageSensorAlert");
    allow(MT::SensorAlert, typeid(std::vector<MessageSensorAlert>), "a list of MessageSensorAlert");
    allow(MT::ClientUnblock, typeid(MessageClientUnblockRequest), "MessageClientUnblockRequest");
    allow(MT::BlockUnblockList, typeid(BlockUnblockListMessage), "BlockUnblockListMessage");
    // This creates a rule with an empty list of types, so any content is refused for this message
    // until AllowContentType adds one.
    none(MT::UpdateCustomList);
    allow(MT::CaptchaDosAlert, typeid(CaptchaDosAlertMessage), "CaptchaDosAlertMessage");
    allow(MT::UpdateRules, typeid(std::string), "text");
    allow(MT::GroupIPSyncPush, typeid(MessageGroupIpSyncIn), "MessageGroupIpSyncIn");
    none(MT::IpsetSync);
    allow(MT::StrategyChange, typeid(std::string), "text");
    allow(MT::EnduserPasswordReset, typeid(MessageEnduserPasswordReset), "MessageEnduserPasswordReset");
    allow(MT::FilesUpdated, typeid(MessageFilesUpdated), "MessageFilesUpdated");
    allow(MT::GeneralMetrics, typeid(std::vector<GeneralMetricsPayload>), "a list of GeneralMetricsPayload");
    allow(MT::GenericQTELMessage, typeid(Bytes), "bytes");
    return rules;
  }();
  return *r;
}
}  // namespace

// Adding a type twice is harmless: the second call returns early and the first name stays. For a
// message type that had no rule, this call creates one, which turns checking on: from then on
// other contents are refused, and so is an empty envelope unless AllowNoContent is called as well.
void AllowContentType(MessageType type, std::type_index content, std::string_view content_name) {
  auto& r = Rules();
  std::lock_guard lk(r.mu);
  auto& rule = r.rules[static_cast<int64_t>(type)];
  for (const auto& [ti, name] : rule.allowed)
    if (ti == content) return;
  rule.allowed.emplace_back(content, std::string(content_name));
}

// On a message type without a rule this also creates one, after which only empty envelopes pass
// until a content type is allowed.
void AllowNoContent(MessageType type) {
  auto& r = Rules();
  std::lock_guard lk(r.mu);
  r.rules[static_cast<int64_t>(type)].none_allowed = true;
}

// Compares exact types through type_index, so a class derived from an allowed one does not match.
// The lock is held to the end because rule refers into the shared map and its names are still read
// while the error is put together.
base::Status CheckContent(const Envelope& env) {
  auto& r = Rules();
  std::lock_guard lk(r.mu);
  auto it = r.rules.find(static_cast<int64_t>(env.Type));
  // No rule means no restriction, which differs from a rule with an empty list, where every
  // content is refused.
  if (it == r.rules.end()) return {};
  const auto& rule = it->second;
  if (env.Content.Empty()) {
    if (rule.none_allowed) return {};
  } else {
    for (const auto& [ti, name] : rule.allowed)
      if (ti == env.Content.Type()) return {};
  }
  // From here on the check has failed and the rest only builds the message. For SensorAlert the
  // expected part reads "MessageSensorAlert or a list of MessageSensorAlert"; where emptiness is
  // permitted, "no content" joins the alternatives.
  std::vector<std::string> want;
  for (const auto& [ti, name] : rule.allowed) want.push_back(name);
  if (rule.none_allowed) want.push_back("no content");
  std::string got = "no content";
  if (!env.Content.Empty()) {
    int status = 0;
    // __cxa_demangle returns a buffer from malloc, or null on failure, in which case the raw type
    // name is used. The text is copied into got before the buffer is freed, and free accepts null.
    char* readable = abi::__cxa_demangle(env.Content.Type().name(), nullptr, nullptr, &status);
    got = status == 0 && readable ? readable : env.Content.Type().name();
    std::free(readable);
  }
  return base::Fail(fmt::format("message {} carries {}, its subscribers expect {}", ToString(env.Type), got,
                                fmt::join(want, " or ")));
}

// Matching ignores case, and several spellings share one list: "drop" and "Black" both give
// kBlack. An unknown text is returned as it came, in its original case, with only a warning, so
// the caller can get a type that GetIPSetName later refuses.
IpListType ConvertListType(std::string_view text) {
  std::string lower(text);
  // tolower is defined only for values of unsigned char and EOF, hence the parameter type: a plain
  // char above 0x7f could arrive negative.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "drop" || lower == "black") return IpListType(kBlack);
  if (lower == "gray" || lower == "captcha") return IpListType(kGray);
  if (lower == "white") return IpListType(kWhite);
  if (lower == "splashscreen") return IpListType(kGraySplashscreen);
  logger::S()->Warnf("{} is unsupported value for list type", base::Quote(text));
  return IpListType(text);
}

// An exact, case-sensitive match. The transparent comparator std::less<> lets contains take the
// string_view without building a string for each call.
bool IsKnown(std::string_view files_type) {
  static const std::set<std::string, std::less<>> known = {
      "geo", "static-whitelist", "ip-record", "modsec-rules", "php-immunity", "php-immunity-v2",
      "proactive", "eula", "sigs", "realtime-av-conf", "wp-rules", "ossec", "proactive-config",
      "auditd-log-reader", "email-rules-v1"};
  return known.contains(files_type);
}

// A lower number is more severe, so comparisons run the opposite way from what the names suggest.
// Keys are upper case and matched exactly. The table is a function static, so the returned
// reference stays valid while the process runs normally.
const std::map<std::string, int, std::less<>>& SeverityByName() {
  static const std::map<std::string, int, std::less<>> table = {
      {"EMERGENCY", 0}, {"ALERT", 1}, {"CRITICAL", 2}, {"ERROR", 3},
      {"WARNING", 4},   {"NOTICE", 5}, {"INFO", 6},    {"DEBUG", 7}};
  return table;
}

// In fmt a doubled brace prints one literal brace. The run of five at the end is the end of a
// placeholder followed by two printed braces, so dropping one breaks the format string.
std::string ToBlock::String() const {
  return fmt::format("{{({}, {}): {{Expiration: {}, FullAccess: {}}}}}", AttakerIP, base::Quote(ListType), Expiration,
                     base::FormatBool(FullAccess));
}

std::string ToUnblock::String() const { return fmt::format("{{({}, {})}}", AttakerIP, base::Quote(ListType)); }

std::string BlockUnblockListMessage::String() const {
  // The form goes into logs only, where the lists of a whole push or batch
  // would make one line of megabytes: the first entries and a count.
  const auto entry = [](std::string& o, const auto& e) { o += e.String(); };
  std::string out = "{BlockList:[";
  base::AppendFirstItems(out, BlockList, ", ", entry);
  out += "], UnblockList:[";
  base::AppendFirstItems(out, UnblockList, ", ", entry);
  out += "]}";
  return out;
}

std::string CaptchaDosAlertMessage::String() const {
  return fmt::format("{{Attackers IP: {}, Expiration: {}, Ttl: {}, Timestamp: {}, Message: {}}}", AttackersIp,
                     Expiration, Ttl, Timestamp, base::Quote(Message));
}

// Builds the set name from the address family and the list type. Any Version other than 6 counts
// as IPv4. full_access matters only for the white list: kWhite with full access on an IPv6 network
// gives "qtel.ipv6.whitelist.full_access", while the same flag with kBlack changes nothing.
base::Result<std::string> GetIPSetName(std::string_view list_type, bool full_access,
                                       const common::ip::IPNetwork& network) {
  const std::string_view family = network.Version == 6 ? "ipv6" : "ipv4";
  if (list_type == kGray) return fmt::format("qtel.{}.graylist", family);
  if (list_type == kBlack) return fmt::format("qtel.{}.blacklist", family);
  if (list_type == kWhite) {
    if (full_access) return fmt::format("qtel.{}.whitelist.full_access", family);
    return fmt::format("qtel.{}.whitelist", family);
  }
  if (list_type == kIgnore) return fmt::format("qtel.{}.ignorelist", family);
  if (list_type == kGraySplashscreen) return fmt::format("qtel.{}.graysplashlist", family);
  // The list type may be a peer's text (a group list's name): escaped, it
  // cannot forge a line of the log that shows this error.
  return base::Fail(fmt::format("Unsupported list type: {}", base::EscapeClip(list_type)));
}

// --- JSON -----------------------------------------------------------------------

namespace {

// A JSON number's grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool IsJSONNumber(std::string_view s) {
  size_t i = 0, n = s.size();
  // Consumes a run of digits from i and reports whether there was at least one, which is how "-",
  // "1." and "1e" are refused.
  auto digits = [&] {
    size_t start = i;
    while (i < n && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    return i > start;
  };
  if (i < n && s[i] == '-') ++i;
  // A leading zero is taken alone. For "012" the scan stops after the 0 with i at 1, finds neither
  // a point nor an exponent, and the final comparison with n refuses the text.
  if (i < n && s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < n && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  // Every character has to be used up, so trailing text or spaces make the number invalid.
  return i == n;
}

}  // namespace

// Turns a number kept as text into a JSON number with as little loss as possible: int64_t first,
// then uint64_t, then nlohmann's parser. The grammar check comes first because from_chars alone
// would accept forms JSON forbids, such as "007". The key is used only in error texts.
base::Result<ordered_json> NumberToJSON(const NumberText& text, std::string_view key) {
  // An unset number is written as 0, not as null, so a field that never arrived still goes out as
  // a number.
  if (text.empty()) return ordered_json(0);
  if (!IsJSONNumber(text))
    return base::Fail(fmt::format("json: invalid number literal {} for key {}", base::Quote(text), base::Quote(key)));
  // Integers keep every digit; anything else goes through a double.
  int64_t i = 0;
  // from_chars stops at the first character it can't use and still reports success, so the end
  // pointer must be checked too. For "12.50" it reads 12 and stops at the point; without that
  // check the fraction would be lost.
  if (auto r = std::from_chars(text.data(), text.data() + text.size(), i); r.ec == std::errc() && r.ptr == text.data() + text.size())
    return ordered_json(i);
  // Covers the upper half of the unsigned range: 18446744073709551615 overflows int64_t but fits
  // here exactly.
  uint64_t u = 0;
  if (auto r = std::from_chars(text.data(), text.data() + text.size(), u); r.ec == std::errc() && r.ptr == text.data() + text.size())
    return ordered_json(u);
  try {
    // Fractions and exponents arrive here, as do integers too large for uint64_t, which the parser
    // stores as doubles.
    return ordered_json::parse(text);
  } catch (const nlohmann::json::exception&) {
    // Past the range of a double: nothing can be written for it.
    return base::Fail(fmt::format("json: number {} for key {} is out of range", base::Quote(text), base::Quote(key)));
  }
}

namespace {

// An absent list becomes null and an empty one becomes [], so the two remain distinct for the
// receiver. The item's ToJSON must return a plain JSON value, not a Result, since its return value
// is pushed directly.
template <class T>
ordered_json ListToJSON(const std::optional<std::vector<T>>& list) {
  if (!list) return nullptr;
  ordered_json out = ordered_json::array();
  for (const auto& item : *list) out.push_back(ToJSON(item));
  return out;
}
// Strings have no ToJSON of their own, so this overload handles them; as a non-template it is
// preferred over the template above for the same argument.
ordered_json ListToJSON(const std::optional<std::vector<std::string>>& list) {
  if (!list) return nullptr;
  return ordered_json(*list);
}

// Shared by Incident and MessageSensorAlert so that both write the same keys. ordered_json keeps
// insertion order, so the order of these lines is the order in the output. When a number can't be
// converted, j is left half filled and the callers drop it.
base::Status FillIncident(ordered_json& j, const Incident& v) {
  j["rule"] = v.Rule;
  j["retries"] = v.Retries;
  j["severity"] = v.Severity;
  j["name"] = v.Name;
  j["message"] = v.Message;
  j["attackers_ip"] = v.AttackersIP;
  j["domain"] = v.Domain;
  j["plugin_id"] = v.PluginID;
  j["transaction_id"] = v.TransactionID;
  j["access_denied"] = v.AccessDenied;
  j["tag"] = ListToJSON(v.Tag);
  j["modsec_version"] = v.ModsecVersion;
  j["status_code"] = v.StatusCode;
  j["engine_mode"] = v.EngineMode;
  auto ts = NumberToJSON(v.Timestamp, "timestamp");
  if (!ts) return base::Fail(ts.error());
  j["timestamp"] = *ts;
  j["advanced"] = ToJSON(v.Advanced);
  j["ip_whitelisted"] = v.IpWhitelisted;
  auto maturity = NumberToJSON(v.Maturity, "maturity");
  if (!maturity) return base::Fail(maturity.error());
  j["maturity"] = *maturity;
  j["file"] = v.File;
  j["data"] = v.Data;
  auto accuracy = NumberToJSON(v.Accuracy, "accuracy");
  if (!accuracy) return base::Fail(accuracy.error());
  j["accuracy"] = *accuracy;
  return {};
}

// Reads the keys of one JSON object into a record; missing keys and nulls
// leave what is there.
class Reader {
 public:
  // Keeps a reference and a view, not copies: the JSON value and the record name have to outlive
  // the Reader. The callers here pass string literals as names.
  Reader(const json& j, std::string_view record) : j_(j), record_(record) {}

  // Has to run before the other reads. Get treats a value that is not an object as one without
  // keys, so without this check a string or an array would pass as a record with every field
  // missing. Null is accepted and changes nothing.
  base::Status Object() const {
    // Writing out or copying a value recurses: one nested too deeply (free-form
    // "data" from outside) is refused before any of it is used.
    if (j_.is_object() && base::jsonlimit::TooDeep(j_)) return base::Fail("json: exceeded max depth");
    if (j_.is_null() || j_.is_object()) return {};
    return Mismatch(j_, "", "object");
  }

  // Folds "not an object", "no such key" and "null" into one null pointer, which is what lets the
  // readers below leave their target alone in all three cases. The pointer refers into the source
  // value and is valid only as long as that is.
  const json* Get(std::string_view key) const {
    if (!j_.is_object()) return nullptr;
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) return nullptr;
    return &*it;
  }

  base::Status Text(std::string_view key, std::string& out) const {
    if (auto* v = Get(key)) {
      if (!v->is_string()) return Mismatch(*v, key, "string");
      out = v->get<std::string>();
    }
    return {};
  }
  // A number written with a fraction, even 5.0, is refused, because nlohmann stores it as a float.
  // Unsigned values above INT64_MAX are refused too: get<int64_t> converts without a range check,
  // and 9223372036854775808 would turn negative.
  base::Status Int(std::string_view key, int64_t& out) const {
    if (auto* v = Get(key)) {
      if (v->is_number_integer()) {
        if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
          return Mismatch(*v, key, "integer");
        out = v->get<int64_t>();
        return {};
      }
      return Mismatch(*v, key, "integer");
    }
    return {};
  }
  // Whole numbers are accepted here as well, since is_number covers integers and floats.
  base::Status Float(std::string_view key, double& out) const {
    if (auto* v = Get(key)) {
      if (!v->is_number()) return Mismatch(*v, key, "number");
      out = v->get<double>();
    }
    return {};
  }
  base::Status Bool(std::string_view key, bool& out) const {
    if (auto* v = Get(key)) {
      if (!v->is_boolean()) return Mismatch(*v, key, "boolean");
      out = v->get<bool>();
    }
    return {};
  }
  // Accepts a number or a string holding one, and stores text in both cases. A JSON number is
  // stored as nlohmann writes it back, so 1.50 becomes "1.5", while a string keeps its exact
  // spelling. An empty string passes and is later written as 0 by NumberToJSON.
  base::Status Number(std::string_view key, NumberText& out) const {
    if (auto* v = Get(key)) {
      if (v->is_number()) {
        out = v->dump();
      } else if (v->is_string()) {
        auto s = v->get<std::string>();
        // By default dump throws on broken UTF-8; the replace handler makes sure that a bad string
        // ends in this error and not in an exception.
        if (!s.empty() && !IsJSONNumber(s))
          return base::Fail(fmt::format("json: invalid number literal, trying to unmarshal {} into a number",
                                        base::Quote(v->dump(-1, ' ', false, json::error_handler_t::replace))));
        out = std::move(s);
      } else {
        return Mismatch(*v, key, "number");
      }
    }
    return {};
  }
  // The result goes into out only after every item has been read, so a failure halfway leaves the
  // old list in place. An empty array produces an empty list, which is not the same as the absent
  // one a missing key leaves.
  base::Status TextList(std::string_view key, std::optional<std::vector<std::string>>& out) const {
    if (auto* v = Get(key)) {
      if (!v->is_array()) return Mismatch(*v, key, "list of strings");
      std::vector<std::string> list;
      for (const auto& item : *v) {
        // A null item keeps its position as an empty string: ["a", null] gives two entries.
        if (item.is_null()) {
          list.emplace_back();
          continue;
        }
        if (!item.is_string()) return Mismatch(item, key, "string");
        list.push_back(item.get<std::string>());
      }
      out = std::move(list);
    }
    return {};
  }
  // Each item starts from a fresh record, so nothing carries over from the one before, and a null
  // item yields a default record because Object accepts null. The first bad item ends the read
  // with its own error, which names the item's record type and not this key.
  template <class T>
  base::Status RecordList(std::string_view key, std::optional<std::vector<T>>& out) const {
    if (auto* v = Get(key)) {
      if (!v->is_array()) return Mismatch(*v, key, "list");
      std::vector<T> list;
      for (const auto& item : *v) {
        T rec;
        if (auto st = FromJSON(item, rec); !st) return st;
        list.push_back(std::move(rec));
      }
      out = std::move(list);
    }
    return {};
  }
  // Reads straight into the existing record: keys that are missing keep their current values, and
  // after an error the fields read earlier have already changed.
  template <class T>
  base::Status Record(std::string_view key, T& out) const {
    if (auto* v = Get(key)) return FromJSON(*v, out);
    return {};
  }

 private:
  // Callers deal with null before reporting a mismatch, so the default branch is reached by the
  // numeric kinds, which share one word.
  static std::string_view KindOf(const json& v) {
    switch (v.type()) {
      case json::value_t::string: return "string";
      case json::value_t::boolean: return "bool";
      case json::value_t::array: return "array";
      case json::value_t::object: return "object";
      default: return "number";
    }
  }
  // An empty key means that the value as a whole has the wrong kind. With a key, a text in place
  // of a count reads "json: cannot unmarshal string into Incident's retries (integer)".
  base::Status Mismatch(const json& v, std::string_view key, std::string_view want) const {
    if (key.empty())
      return base::Fail(fmt::format("json: cannot unmarshal {} into {}", KindOf(v), record_));
    return base::Fail(fmt::format("json: cannot unmarshal {} into {}'s {} ({})", KindOf(v), record_,
                                  key, want));
  }

  const json& j_;
  std::string_view record_;
};

// Returns from the enclosing function on the first error and evaluates the expression once. The
// do-while makes it a single statement, so it works after an if without braces; the underscore in
// st_ keeps it from hiding a caller's variable.
#define QTEL_TRY(expr)              \
  do {                              \
    if (auto st_ = (expr); !st_) return st_; \
  } while (0)

// Takes a Reader and not the JSON value, so that a MessageSensorAlert can share it and still be
// named in the errors. Fields are filled in order, so a failure leaves those before it already
// set.
base::Status ReadIncident(const Reader& r, Incident& out) {
  QTEL_TRY(r.Object());
  QTEL_TRY(r.Text("rule", out.Rule));
  QTEL_TRY(r.Int("retries", out.Retries));
  QTEL_TRY(r.Int("severity", out.Severity));
  QTEL_TRY(r.Text("name", out.Name));
  QTEL_TRY(r.Text("message", out.Message));
  QTEL_TRY(r.Text("attackers_ip", out.AttackersIP));
  QTEL_TRY(r.Text("domain", out.Domain));
  QTEL_TRY(r.Text("plugin_id", out.PluginID));
  QTEL_TRY(r.Text("transaction_id", out.TransactionID));
  QTEL_TRY(r.Bool("access_denied", out.AccessDenied));
  QTEL_TRY(r.TextList("tag", out.Tag));
  QTEL_TRY(r.Text("modsec_version", out.ModsecVersion));
  QTEL_TRY(r.Int("status_code", out.StatusCode));
  QTEL_TRY(r.Text("engine_mode", out.EngineMode));
  QTEL_TRY(r.Number("timestamp", out.Timestamp));
  QTEL_TRY(r.Record("advanced", out.Advanced));
  QTEL_TRY(r.Bool("ip_whitelisted", out.IpWhitelisted));
  QTEL_TRY(r.Number("maturity", out.Maturity));
  QTEL_TRY(r.Text("file", out.File));
  // The source is plain json and the target ordered_json, so the value crosses over as text. Plain
  // json sorts its keys, so Data keeps that sorted order and not the sender's. Broken UTF-8 is
  // replaced, as a strict dump would throw.
  if (auto* d = r.Get("data"))
    out.Data = ordered_json::parse(d->dump(-1, ' ', false, json::error_handler_t::replace));
  QTEL_TRY(r.Number("accuracy", out.Accuracy));
  return {};
}

}  // namespace

base::Result<ordered_json> ToJSON(const Incident& v) {
  ordered_json j = ordered_json::object();
  if (auto st = FillIncident(j, v); !st) return base::Fail(st.error());
  return j;
}

// The properties go into the same object after the incident's own keys; the incident is not nested
// under a key of its own.
base::Result<ordered_json> ToJSON(const MessageSensorAlert& v) {
  ordered_json j = ordered_json::object();
  if (auto st = FillIncident(j, v); !st) return base::Fail(st.error());
  j["properties"] = ToJSON(v.Properties);
  return j;
}

// Headers are written as a list of [name, value] pairs and not as an object, which keeps their
// order and lets a name occur more than once. Absent headers become null.
ordered_json ToJSON(const AdvancedIncidentData& v) {
  ordered_json j = ordered_json::object();
  if (v.Headers) {
    j["headers"] = ordered_json::array();
    // array() is spelled out so that the pair stays an array whatever nlohmann would make of a
    // bare brace list.
    for (const auto& [name, value] : *v.Headers) j["headers"].push_back(ordered_json::array({name, value}));
  } else {
    j["headers"] = nullptr;
  }
  j["uri"] = v.Uri;
  j["http_method"] = v.HttpMethod;
  return j;
}

// A brace list whose items are all pairs starting with a string becomes an object in nlohmann, in
// the order given.
ordered_json ToJSON(const BlockProperties& v) {
  return ordered_json{{"expiration", v.Expiration}, {"deep", v.Deep}, {"ttl", v.TTL}};
}

ordered_json ToJSON(const MessageClientUnblockRequest& v) {
  ordered_json j = ordered_json::object();
  j["attackers_ip"] = v.AttackersIP;
  // Written out by hand because this request's properties have no ttl, unlike those of
  // BlockProperties.
  j["properties"] = ordered_json{{"deep", v.Properties.Deep}, {"expiration", v.Properties.Expiration}};
  return j;
}

ordered_json ToJSON(const GroupIpSyncItem& v) {
  ordered_json j = ordered_json::object();
  j["ip"] = v.IP;
  j["list"] = v.List;
  j["comment"] = v.Comment;
  j["expiration"] = v.Expiration;
  j["full_access"] = v.FullAccess;
  return j;
}

// add and del may each be null, meaning no list was given, or [], meaning an empty one; ListToJSON
// keeps the two apart.
ordered_json ToJSON(const MessageGroupIpSyncIn& v) {
  ordered_json j = ordered_json::object();
  j["drop_ips"] = v.DropIPs;
  j["add"] = ListToJSON(v.Add);
  j["del"] = ListToJSON(v.Del);
  return j;
}

ordered_json ToJSON(const MessageGroupIpSyncOut& v) {
  ordered_json j = ordered_json::object();
  j["add"] = ListToJSON(v.Add);
  j["del"] = ListToJSON(v.Del);
  return j;
}

ordered_json ToJSON(const MessageEnduserPasswordReset& v) {
  ordered_json j = ordered_json::object();
  j["usernames"] = ListToJSON(v.Usernames);
  return j;
}

ordered_json ToJSON(const MessageFilesUpdated& v) { return ordered_json{{"files_type", v.FilesType}}; }

// JSON has no NaN or infinity: nlohmann writes such a value as null, and a reader using Float then
// leaves its target as it was.
ordered_json ToJSON(const GeneralMetricsPayload& v) {
  ordered_json j = ordered_json::object();
  j["name"] = v.Name;
  j["value"] = v.Value;
  return j;
}

// The keys here use the capitalised field names, unlike the lower-case keys of the other records,
// and the network is spelled out as an object of its own. Renaming a key to match the others would
// change the output format.
ordered_json ToJSON(const CaptchaDosAlertMessage& v) {
  ordered_json ip = ordered_json::object();
  ip["Address"] = v.AttackersIp.Address.String();
  ip["Prefix"] = v.AttackersIp.Prefix.String();
  ip["Netmask"] = v.AttackersIp.Netmask.String();
  ip["PackedAddress"] = v.AttackersIp.PackedAddress;
  ip["PackedNetmask"] = v.AttackersIp.PackedNetmask;
  ip["Version"] = v.AttackersIp.Version;
  ordered_json j = ordered_json::object();
  j["AttackersIp"] = std::move(ip);
  j["Expiration"] = v.Expiration;
  j["Ttl"] = v.Ttl;
  j["Timestamp"] = v.Timestamp;
  j["Message"] = v.Message;
  return j;
}

base::Status FromJSON(const json& j, Incident& out) { return ReadIncident(Reader(j, "Incident"), out); }

// ReadIncident already makes the Object check on the same Reader, so it isn't repeated before
// properties is read.
base::Status FromJSON(const json& j, MessageSensorAlert& out) {
  Reader r(j, "MessageSensorAlert");
  QTEL_TRY(ReadIncident(r, out));
  return r.Record("properties", out.Properties);
}

// Headers get a reader of their own because a pair is looser than a record: null gives an empty
// name and value, and fewer than two items leave the rest empty. The list replaces the old one
// only once every pair has been read.
base::Status FromJSON(const json& j, AdvancedIncidentData& out) {
  Reader r(j, "AdvancedIncidentData");
  QTEL_TRY(r.Object());
  if (auto* h = r.Get("headers")) {
    if (!h->is_array()) return base::Fail("json: the headers of AdvancedIncidentData are not a list");
    HeadersData headers;
    for (const auto& pair : *h) {
      std::pair<std::string, std::string> kv;
      if (!pair.is_null()) {
        if (!pair.is_array() || pair.size() > 2)
          return base::Fail("json: a header of AdvancedIncidentData is not a pair");
        // The position decides the meaning: ["Host"] gives the name Host with an empty value, and
        // [null, "x"] an empty name with the value x. Three items have been refused above.
        for (size_t i = 0; i < pair.size(); ++i) {
          if (pair[i].is_null()) continue;
          if (!pair[i].is_string())
            return base::Fail("json: a header name or value of AdvancedIncidentData is not a string");
          (i == 0 ? kv.first : kv.second) = pair[i].get<std::string>();
        }
      }
      headers.push_back(std::move(kv));
    }
    out.Headers = std::move(headers);
  }
  QTEL_TRY(r.Text("uri", out.Uri));
  return r.Text("http_method", out.HttpMethod);
}

base::Status FromJSON(const json& j, BlockProperties& out) {
  Reader r(j, "BlockProperties");
  QTEL_TRY(r.Object());
  QTEL_TRY(r.Int("expiration", out.Expiration));
  QTEL_TRY(r.Int("deep", out.Deep));
  return r.Int("ttl", out.TTL);
}

base::Status FromJSON(const json& j, MessageClientUnblockRequest& out) {
  Reader r(j, "MessageClientUnblockRequest");
  QTEL_TRY(r.Object());
  QTEL_TRY(r.Text("attackers_ip", out.AttackersIP));
  if (auto* p = r.Get("properties")) {
    // The nested object gets its own Reader, so that errors name the properties record, and its
    // own Object check, so that a properties value of another kind is refused and not read as
    // empty.
    Reader pr(*p, "MessageClientUnblockRequestProperties");
    QTEL_TRY(pr.Object());
    QTEL_TRY(pr.Int("deep", out.Properties.Deep));
    QTEL_TRY(pr.Int("expiration", out.Properties.Expiration));
  }
  return {};
}

base::Status FromJSON(const json& j, GroupIpSyncItem& out) {
  Reader r(j, "GroupIpSyncItem");
  QTEL_TRY(r.Object());
  QTEL_TRY(r.Text("ip", out.IP));
  QTEL_TRY(r.Text("list", out.List));
  QTEL_TRY(r.Text("comment", out.Comment));
  QTEL_TRY(r.Int("expiration", out.Expiration));
  return r.Bool("full_access", out.FullAccess);
}

base::Status FromJSON(const json& j, MessageGroupIpSyncIn& out) {
  Reader r(j, "MessageGroupIpSyncIn");
  QTEL_TRY(r.Object());
  QTEL_TRY(r.Bool("drop_ips", out.DropIPs));
  QTEL_TRY(r.RecordList("add", out.Add));
  return r.RecordList("del", out.Del);
}

base::Status FromJSON(const json& j, MessageGroupIpSyncOut& out) {
  Reader r(j, "MessageGroupIpSyncOut");
  QTEL_TRY(r.Object());
  QTEL_TRY(r.RecordList("add", out.Add));
  return r.RecordList("del", out.Del);
}

base::Status FromJSON(const json& j, MessageEnduserPasswordReset& out) {
  Reader r(j, "MessageEnduserPasswordReset");
  QTEL_TRY(r.Object());
  return r.TextList("usernames", out.Usernames);
}

base::Status FromJSON(const json& j, MessageFilesUpdated& out) {
  Reader r(j, "MessageFilesUpdated");
  QTEL_TRY(r.Object());
  return r.Text("files_type", out.FilesType);
}

base::Status FromJSON(const json& j, GeneralMetricsPayload& out) {
  Reader r(j, "GeneralMetricsPayload");
  QTEL_TRY(r.Object());
  QTEL_TRY(r.Text("name", out.Name));
  return r.Float("value", out.Value);
}

#undef QTEL_TRY

// --- text forms ---------------------------------------------------------------

namespace {

// Outside text in a record's text form, which the log writes: a control
// byte can neither end the line nor colour the console.
std::string Escaped(std::string text) {
  // The parameter is taken by value, so the escaping works on a copy and callers can pass
  // temporaries without a second allocation.
  base::EscapeInPlace(text);
  return text;
}

}  // namespace

std::string PlusV(const std::string& v) { return Escaped(v); }
std::string PlusV(const Bytes& v) { return Escaped(BytesText(v)); }
std::string PlusV(bool v) { return std::string(base::FormatBool(v)); }
std::string PlusV(int64_t v) { return fmt::format("{}", v); }
std::string PlusV(int v) { return fmt::format("{}", v); }
// The test for zero comes first because 0 is also below 1e-4 and would otherwise get an exponent.
// 0.00005 takes the exponent branch; 0.0001 does not.
std::string PlusV(double v) {
  // The shortest form, with an exponent for very large or small values.
  if (v != 0 && (std::abs(v) < 1e-4 || std::abs(v) >= 1e21)) return fmt::format("{:e}", v);
  return fmt::format("{}", v);
}
// A string is shown bare, without quotes, so it has to be escaped here. In other values dump
// writes control characters below 0x20 as JSON escapes, and the replace handler keeps broken UTF-8
// from throwing.
std::string PlusV(const ordered_json& v) {
  if (v.is_null()) return "<nil>";
  if (v.is_string()) return Escaped(v.get<std::string>());
  return v.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

std::string PlusV(const AdvancedIncidentData& v) {
  return Escaped(fmt::format("{{Headers:{} Uri:{} HttpMethod:{}}}", PlusV(v.Headers), v.Uri, v.HttpMethod));
}

namespace {

// A header name or value as nlohmann writes it inside an array: plain
// printable ASCII goes as it is between quotes; anything else (escapes and
// other characters) is left to nlohmann, with broken UTF-8 replaced first,
// as a request can carry any bytes in a header.
void AppendHeaderText(std::string& out, const std::string& s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') {
      // The scan writes nothing until the whole string has passed, so on the first special
      // character the full string can be handed to nlohmann with no partial output to undo.
      out += ordered_json(base::ValidUTF8(s)).dump();
      return;
    }
  }
  out += '"';
  out += s;
  out += '"';
}

}  // namespace

// An estimate for reserving a buffer, not a bound: Data is left out and escaping can lengthen the
// text. Each header adds 8 bytes for two brackets, a comma, four quotes and a separating space;
// each tag adds one for its space.
size_t PlusVSizeHint(const Incident& v) {
  // The field names, separators and numbers take about 300 bytes.
  size_t n = 320 + v.Rule.size() + v.Name.size() + v.Message.size() + v.AttackersIP.size() + v.Domain.size() +
             v.PluginID.size() + v.TransactionID.size() + v.ModsecVersion.size() + v.EngineMode.size() +
             v.Timestamp.size() + v.Advanced.Uri.size() + v.Advanced.HttpMethod.size() + v.Maturity.size() +
             v.File.size() + v.Accuracy.size();
  if (v.Tag)
    for (const auto& t : *v.Tag) n += t.size() + 1;
  if (v.Advanced.Headers)
    for (const auto& [name, value] : *v.Advanced.Headers) n += name.size() + value.size() + 8;
  return n;
}

size_t PlusVSizeHint(const MessageSensorAlert& v) {
  // The cast selects the Incident overload; without it this function would call itself without
  // end. The text AppendPlusV adds around the incident takes 47 of the 80 bytes, which leaves 33
  // for the three numbers.
  return PlusVSizeHint(static_cast<const Incident&>(v)) + 80;
}

// Pieces are appended raw and escaped together at the end, from start onwards, so whatever the
// caller already had in out is not escaped again. A field added after that last step would reach
// the log unescaped.
void AppendPlusV(std::string& out, const Incident& v) {
  const size_t start = out.size();
  auto text = [&](std::string_view name, std::string_view value) {
    out += name;
    out += value;
  };
  auto number = [&](std::string_view name, int64_t value) {
    out += name;
    base::AppendInt(out, value);
  };
  text("{Rule:", v.Rule);
  number(" Retries:", v.Retries);
  number(" Severity:", v.Severity);
  text(" Name:", v.Name);
  text(" Message:", v.Message);
  text(" AttackersIP:", v.AttackersIP);
  text(" Domain:", v.Domain);
  text(" PluginID:", v.PluginID);
  text(" TransactionID:", v.TransactionID);
  text(" AccessDenied:", base::FormatBool(v.AccessDenied));
  // Absent and empty tags print alike as [], so the log form can't tell them apart, though the
  // JSON form can.
  out += " Tag:[";
  if (v.Tag) base::AppendFirstItems(out, *v.Tag, " ", [](std::string& o, const std::string& t) { o += t; });
  out += ']';
  text(" ModsecVersion:", v.ModsecVersion);
  number(" StatusCode:", v.StatusCode);
  text(" EngineMode:", v.EngineMode);
  text(" Timestamp:", v.Timestamp);
  // A header pair prints as the JSON array it converts to.
  out += " Advanced:{Headers:[";
  if (v.Advanced.Headers) {
    base::AppendFirstItems(out, *v.Advanced.Headers, " ", [](std::string& o, const auto& header) {
      o += '[';
      AppendHeaderText(o, header.first);
      o += ',';
      AppendHeaderText(o, header.second);
      o += ']';
    });
  }
  text("] Uri:", v.Advanced.Uri);
  text(" HttpMethod:", v.Advanced.HttpMethod);
  text("} IpWhitelisted:", base::FormatBool(v.IpWhitelisted));
  text(" Maturity:", v.Maturity);
  text(" File:", v.File);
  if (v.Data.is_null()) {
    out += " Data:<nil>";
  } else {
    text(" Data:", PlusV(v.Data));
  }
  text(" Accuracy:", v.Accuracy);
  out += '}';
  base::EscapeInPlace(out, start);
}

// The incident part is escaped inside the nested call, and what is added around it is only literal
// text and integers, so no second pass is needed. The cast picks the base overload and prevents
// endless recursion.
void AppendPlusV(std::string& out, const MessageSensorAlert& v) {
  out += "{Incident:";
  AppendPlusV(out, static_cast<const Incident&>(v));
  out += " Properties:{Expiration:";
  base::AppendInt(out, v.Properties.Expiration);
  out += " Deep:";
  base::AppendInt(out, v.Properties.Deep);
  out += " TTL:";
  base::AppendInt(out, v.Properties.TTL);
  out += "}}";
}

std::string PlusV(const Incident& v) {
  std::string out;
  AppendPlusV(out, v);
  return out;
}

// Only integers and literal text go in, so there is nothing to escape.
std::string PlusV(const BlockProperties& v) {
  return fmt::format("{{Expiration:{} Deep:{} TTL:{}}}", v.Expiration, v.Deep, v.TTL);
}

std::string PlusV(const MessageSensorAlert& v) {
  std::string out;
  AppendPlusV(out, v);
  return out;
}

// The address is text from outside, so the whole line is escaped after formatting.
std::string PlusV(const MessageClientUnblockRequest& v) {
  return Escaped(fmt::format("{{AttackersIP:{} Properties:{{Deep:{} Expiration:{}}}}}", v.AttackersIP, v.Properties.Deep,
                     v.Properties.Expiration));
}

std::string PlusV(const GroupIpSyncItem& v) {
  return Escaped(fmt::format("{{IP:{} List:{} Comment:{} Expiration:{} FullAccess:{}}}", v.IP, v.List, v.Comment,
                     v.Expiration, base::FormatBool(v.FullAccess)));
}

std::string PlusV(const MessageGroupIpSyncIn& v) {
  // This line adds only names and a boolean of its own; outside text comes in through the items,
  // whose own PlusV escapes it.
  return fmt::format("{{DropIPs:{} Add:{} Del:{}}}", base::FormatBool(v.DropIPs), PlusV(v.Add), PlusV(v.Del));
}

std::string PlusV(const MessageGroupIpSyncOut& v) {
  return fmt::format("{{Add:{} Del:{}}}", PlusV(v.Add), PlusV(v.Del));
}

std::string PlusV(const MessageEnduserPasswordReset& v) {
  // The names are the correlation server's, each as long as it likes and
  // as many as it likes.
  if (!v.Usernames) return "{Usernames:[]}";
  return fmt::format("{{Usernames:{}}}", base::EscapeClipList(*v.Usernames));
}

std::string PlusV(const MessageFilesUpdated& v) { return Escaped(fmt::format("{{FilesType:{}}}", v.FilesType)); }

std::string PlusV(const GeneralMetricsPayload& v) {
  // The value goes through PlusV for doubles, so very large and very small metrics get an exponent
  // here too.
  return Escaped(fmt::format("{{Name:{} Value:{}}}", v.Name, PlusV(v.Value)));
}

}  // namespace tarrowind::messages
