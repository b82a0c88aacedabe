/*
 * Holds the building blocks for turning audit records into incidents: typed readers for JSON
 * members, parsers for request lines, response lines and message items, and a header store keyed
 * by canonical name. A JSON payload enters through DecodeJSON, and the Read functions then take
 * members out of the document. Message text goes through AppendMessageIncident, which calls
 * ParseAuditDataMessage and lays what it finds over the caller's base incident. Failures come back
 * as error values; DecodeJSON catches the exceptions of the JSON library. ParseProducerVersion
 * keeps a small cache per thread.
 */
#include "tarrowind/plugins/sensor/modsec/parsers/common/common.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include <re2/re2.h>

#include "base/textfmt.h"

#include "base/textfmt.h"
#include "tarrowind/common/ip/addr.h"
#include "tarrowind/common/ip/ip.h"
#include "tarrowind/logger/limit.h"
#include "tarrowind/logger/logger.h"

namespace tarrowind::plugins::sensor::modsec::parsers::common {

using nlohmann::json;

// The reference is bound on the first call, which the language makes thread-safe for a local
// static, and each later call returns the same object. The other Err functions work the same way.
const base::Error& ErrAmbiguousSeverity() {
  static const base::Error& e = base::Error::Sentinel("ambiguous severity");
  return e;
}
const base::Error& ErrInvalidHeaderValueType() {
  static const base::Error& e = base::Error::Sentinel("invalid type for header value");
  return e;
}
const base::Error& ErrRecordTooLarge() {
  static const base::Error& e = base::Error::Sentinel("audit record too large");
  return e;
}
const base::Error& ErrMalformedJSON() {
  static const base::Error& e = base::Error::Sentinel("malformed JSON");
  return e;
}
const base::Error& ErrMissingRequiredFields() {
  static const base::Error& e = base::Error::Sentinel("resulting JSON is missing required fields");
  return e;
}
const base::Error& ErrUnexpectedEndOfJSON() {
  static const base::Error& e = base::Error::Sentinel("unexpected end of JSON input");
  return e;
}

namespace {

// Tests ASCII white space by hand, so the result does not depend on the locale.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Splits at runs of white space and yields no empty words, so blank input gives an empty list. The
// words are views into s and must not outlive its text.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !IsSpace(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}


// A base-10 integer with an optional sign and nothing else.
bool ParseInt64(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  bool neg = false;
  // The sign is taken off by hand because from_chars accepts no "+" and, for an unsigned type, no
  // "-". A second sign therefore fails, as in "+-5".
  if (s.front() == '+' || s.front() == '-') {
    neg = s.front() == '-';
    s.remove_prefix(1);
    if (s.empty()) return false;
  }
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end pointer must reach the end of the text, or "12x" would pass as 12.
  if (ec != std::errc() || p != s.data() + s.size()) return false;
  if (neg) {
    // The magnitude of INT64_MIN is one more than INT64_MAX, so 9223372036854775808 is allowed
    // after a minus sign only. It is handled apart because its positive value does not fit an
    // int64_t.
    if (v > uint64_t(INT64_MAX) + 1) return false;
    out = v == uint64_t(INT64_MAX) + 1 ? INT64_MIN : -int64_t(v);
  } else {
    if (v > uint64_t(INT64_MAX)) return false;
    out = int64_t(v);
  }
  return true;
}

// Shortest text that reads back to the same double, in fixed notation.
std::string FormatFloatFixed(double d) {
  // Fixed notation can be long: the largest doubles have 309 digits before the point, and 5e-324
  // takes 326 characters.
  char buf[400];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  return std::string(buf, p);
}

// Shortest text that reads back to the same double, with an exponent when the
// decimal exponent is below -4 or at least 6 ("1e+06").
std::string FormatFloatG(double d) {
  // Zero returns early and keeps its sign, so -0.0 gives "-0".
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  char buf[400];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  if (ec != std::errc()) return "0";
  std::string sci(buf, p);
  auto e = sci.find('e');
  // The exponent is read back from the scientific text. 123456 is "1.23456e+05", exponent 5, and
  // goes on to fixed notation; 1000000 is "1e+06" and is returned as it stands.
  int exp = std::atoi(sci.c_str() + e + 1);
  if (exp < -4 || exp >= 6) return sci;
  return FormatFloatFixed(d);
}

std::string NumberText(const json& v) {
  // is_number_integer() is true for unsigned values too, hence the second test; without it a value
  // above INT64_MAX would be read as a signed one.
  if (v.is_number_integer() && !v.is_number_unsigned()) return std::to_string(v.get<int64_t>());
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  return FormatFloatG(v.get<double>());
}

// Integers beyond 2^53 may be rounded to the nearest double here.
double AsDouble(const json& v) {
  if (v.is_number_unsigned()) return double(v.get<uint64_t>());
  if (v.is_number_integer()) return double(v.get<int64_t>());
  return v.get<double>();
}

std::string_view TypeName(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "bool";
    case json::value_t::string: return "string";
    case json::value_t::array: return "array";
    case json::value_t::object: return "object";
    // Signed, unsigned and floating-point numbers all land here and share one name.
    default: return "number";
  }
}

// Builds the common error of the Read functions. A string under key "b" in "a" where an int is
// wanted reads "json: cannot unmarshal string into field a.b of type int".
base::Error TypeError(const json& v, std::string_view where, std::string_view key, std::string_view want) {
  return base::Error(fmt::format("json: cannot unmarshal {} into field {}.{} of type {}", TypeName(v), where, key, want));
}

// Returns -1 for a character that is no hex digit, which the caller must test before combining two
// digits.
int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool IsTokenByte(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds ASCII capitals to small letters ('Q' 0x51 becomes 'q' 0x71), so one
  // range test covers both cases.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

// Capitalizes the first letter and each letter after a dash and lowers the others: "content-TYPE"
// gives "Content-Type". A name with a byte outside the token set comes back unchanged, so it
// matches only its exact spelling.
std::string CanonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name)
    if (!IsTokenByte(c)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = char(c - 32);
    else if (!upper && c >= 'A' && c <= 'Z') c = char(c + 32);
    upper = c == '-';
  }
  return out;
}

SerializableHeader SerializableHeader::FromPairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
  SerializableHeader h;
  for (const auto& [n, v] : pairs) h.Add(n, v);
  return h;
}

// Values added under different spellings of a name end up in one list, in the order of the calls.
void SerializableHeader::Add(std::string_view name, std::string value) {
  values_[CanonicalHeaderKey(name)].push_back(std::move(value));
}

// Extends the value added last under this name. When the name has no value yet the text is
// ignored, so Add has to come first.
void SerializableHeader::AppendToLast(std::string_view name, std::string_view text) {
  auto it = values_.find(CanonicalHeaderKey(name));
  if (it != values_.end() && !it->second.empty()) it->second.back().append(text);
}

// The pointer leads into this object and must not outlive it. An absent name gives null, never an
// empty list, so a caller may use front() after the null test.
const std::vector<std::string>* SerializableHeader::Values(std::string_view name) const {
  auto it = values_.find(CanonicalHeaderKey(name));
  if (it == values_.end() || it->second.empty()) return nullptr;
  return &it->second;
}

// Returns the first value when the name repeats. An absent header and one with an empty value both
// give an empty string; Values tells them apart.
std::string SerializableHeader::Get(std::string_view name) const {
  const auto* v = Values(name);
  return v ? v->front() : std::string();
}

// Writes one pair per value, so a name with two values appears twice. Names come in canonical form
// and in the order of the map, not in the order they were added.
messages::HeadersData SerializableHeader::Pairs() const {
  messages::HeadersData out;
  for (const auto& [n, vs] : values_)
    for (const auto& v : vs) out.emplace_back(n, v);
  return out;
}

// Accepts three shapes: an object of names to strings, numbers or string arrays; a single [name,
// value] pair; and an array of such pairs. Null, booleans and mixed arrays fail, and then none of
// the headers is returned.
base::Result<SerializableHeader> SerializableHeader::FromJSON(const json& j) {
  SerializableHeader h;
  if (j.is_object()) {
    for (const auto& [name, v] : j.items()) {
      if (v.is_string()) {
        h.Add(name, v.get<std::string>());
      } else if (v.is_number()) {
        // Numbers are read as doubles and written in their shortest form.
        h.Add(name, FormatFloatG(AsDouble(v)));
      } else if (v.is_array()) {
        for (const auto& e : v)
          if (!e.is_string()) return base::Fail(ErrInvalidHeaderValueType());
        for (const auto& e : v) h.Add(name, e.get<std::string>());
      } else {
        return base::Fail(ErrInvalidHeaderValueType());
      }
    }
    return h;
  }
  if (j.is_array()) {
    // A flat array of two strings is one header. It has to be recognized before the loop below,
    // which expects each element to be a pair and would refuse it. An empty array passes through
    // the loop and gives no headers.
    if (j.size() == 2 && j[0].is_string() && j[1].is_string()) {
      h.Add(j[0].get<std::string>(), j[1].get<std::string>());
      return h;
    }
    for (const auto& e : j) {
      if (!e.is_array() || e.size() != 2 || !e[0].is_string() || !e[1].is_string())
        return base::Fail(ErrInvalidHeaderValueType());
      h.Add(e[0].get<std::string>(), e[1].get<std::string>());
    }
    return h;
  }
  return base::Fail(ErrInvalidHeaderValueType());
}

// Null counts as 0. A number must be an integer, so 200.0 fails, and of a string only the first
// word is read: "200 OK" gives 200. An empty string is an error, not 0.
base::Result<int64_t> IntOrStringFromJSON(const json& j) {
  if (j.is_null()) return 0;
  if (j.is_number_integer()) {
    // A larger unsigned value would turn negative in the conversion to int64_t.
    if (j.is_number_unsigned() && j.get<uint64_t>() > uint64_t(INT64_MAX))
      return base::Fail("failed to unmarshal as either int or string");
    return j.get<int64_t>();
  }
  if (j.is_string()) {
    auto words = Fields(j.get_ref<const std::string&>());
    std::string_view w = words.empty() ? std::string_view() : words.front();
    int64_t v = 0;
    if (!ParseInt64(w, v)) {
      base::Error cause(base::InvalidValueText("integer", w));
      return base::Fail(base::Errorf("failed to convert status code to int: {}", cause));
    }
    return v;
  }
  return base::Fail("failed to unmarshal as either int or string");
}

namespace {
bool IsWordChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// The next message item from `pos` on: "[", word characters, a space, a
// double quote, the shortest run without a line feed up to a double quote
// directly followed by "]", and that "]" (scanned by hand: records hold many
// items per message). The engines write a quote inside a value as \" and a
// backslash as \\, so an escaped pair never ends the value: a msg or data
// item that carries request text such as `x"] [severity "0` stays one item,
// and the text inside it forms no items of its own.
bool NextItem(std::string_view t, size_t& pos, std::string_view& item) {
  while (pos < t.size()) {
    const size_t p = t.find('[', pos);
    if (p == std::string_view::npos) return false;
    size_t q = p + 1;
    while (q < t.size() && IsWordChar(t[q])) ++q;
    // At least one word character must stand between the bracket and the space, and the quote must
    // follow directly.
    if (q > p + 1 && q + 1 < t.size() && t[q] == ' ' && t[q + 1] == '"') {
      for (size_t e = q + 2; e < t.size() && t[e] != '\n'; ++e) {
        // Skips the backslash together with the character after it, so the quote in \"] is never
        // tested as an end.
        if (t[e] == '\\' && e + 1 < t.size() && t[e + 1] != '\n') {
          ++e;
          continue;
        }
        if (t[e] == '"' && e + 1 < t.size() && t[e + 1] == ']') {
          item = t.substr(p, e + 2 - p);
          pos = e + 2;
          return true;
        }
      }
    }
    // This bracket opens no item, so the search goes on one character later; another "[" inside
    // the rejected text can still start one.
    pos = p + 1;
  }
  return false;
}

// Takes all text after the opening of a msg item whose end is missing. The dot does not match a
// line feed and "$" stands for the end of the text, so it matches only when no line feed follows.
const RE2& MsgFallbackRE() {
  static const RE2 re(R"re(\[msg "(.*)$)re");
  return re;
}
}  // namespace

// Accepts word characters and dashes, optional white space and then a colon. "Host : a" passes;
// "GET / HTTP/1.1" fails because "/" follows the space, and a line that starts with a colon has no
// name.
bool IsHeaderLine(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && (IsWordChar(line[i]) || line[i] == '-')) ++i;
  if (i == 0) return false;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\n' || line[i] == '\f' || line[i] == '\r'))
    ++i;
  return i < line.size() && line[i] == ':';
}

// Returns the whole message and the part before the first "||". From "SQL||details"] with its
// quotes and bracket it makes "SQL||details" and "SQL"; without "||" both are the same text.
std::pair<std::string, std::string> ParseMessage(std::string_view text) {
  auto strip = [](char c) { return c == '"' || c == '[' || c == ']'; };
  while (!text.empty() && strip(text.front())) text.remove_prefix(1);
  while (!text.empty() && strip(text.back())) text.remove_suffix(1);
  std::string whole(text);
  auto pos = text.find("||");
  std::string shortm = pos == std::string_view::npos ? whole : std::string(text.substr(0, pos));
  return {whole, shortm};
}

// Tries a number first, then the table of names, and falls back to 7, the severity
// NewAuditIncident also starts with. Quotes and the closing bracket are removed beforehand,
// because the caller may pass the raw end of an item.
int64_t ParseSeverity(std::string_view text) {
  std::string s;
  for (char c : text)
    if (c != '"' && c != ']') s += c;
  int64_t v = 0;
  if (ParseInt64(s, v)) return v;
  const auto& table = messages::SeverityByName();
  auto it = table.find(s);
  if (it != table.end()) return it->second;
  return 7;
}

namespace {
// Shared by both overloads below: an lvalue base is copied and an rvalue base is moved. Parsing
// comes first, so a failure leaves out and base as they were.
template <class Base>
bool AppendWith(Base&& base, const std::string& text, std::vector<messages::Incident>& out) {
  auto [m, err] = ParseAuditDataMessage(text);
  if (err) {
    // The failure is returned whether or not the limiter lets this line through.
    if (logger::AllowPeerLine()) logger::S()->Warnf("{}: {}\n", *err, text);
    return false;
  }
  // Made where it stays: an incident is large.
  messages::Incident& inc = out.emplace_back(std::forward<Base>(base));
  inc.Rule = std::move(m.ID);
  inc.Severity = m.Severity;
  inc.Name = std::move(m.Name);
  inc.Message = std::move(m.Message);
  // The tags of the message replace those of the base instead of being added to them.
  inc.Tag = std::move(m.Tags);
  return true;
}
}  // namespace

bool AppendMessageIncident(const messages::Incident& base, const std::string& text,
                           std::vector<messages::Incident>& out) {
  return AppendWith(base, text, out);
}

// The base is moved from on success, so the caller must not rely on its contents afterwards.
bool AppendMessageIncident(messages::Incident&& base, const std::string& text, std::vector<messages::Incident>& out) {
  return AppendWith(std::move(base), text, out);
}

// Goes through a vector to reuse the append path; front() exists only because a failed append has
// already returned.
std::optional<messages::Incident> MessageIncident(const messages::Incident& base, const std::string& text) {
  std::vector<messages::Incident> one;
  if (!AppendMessageIncident(base, text, one)) return std::nullopt;
  return std::move(one.front());
}

// Removes all quotes at both ends, not just one pair: ""a"" with doubled quotes gives a.
std::string TrimQuotes(std::string_view text) {
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  return std::string(text);
}

// Reads the items in order and uses id, msg, tag and severity; items with other names are ignored.
// A repeated msg overwrites the earlier one, while tags collect.
std::pair<AuditDataMessage, std::optional<base::Error>> ParseAuditDataMessage(std::string_view text) {
  AuditDataMessage m;
  bool severity_seen = false;
  size_t pos = 0;
  std::string_view it;
  while (NextItem(text, pos, it)) {
    // An item from NextItem has a space after its name, so sp is a valid position and sp + 1
    // starts at the opening quote.
    auto sp = it.find(' ');
    std::string_view head = it.substr(0, sp);
    std::string_view rest = it.substr(sp + 1);
    if (head == "[id") {
      // Takes the first run of digits: [id "942100"] gives 942100. An id without digits leaves
      // m.ID as it is.
      const size_t d = it.find_first_of("0123456789");
      if (d != std::string_view::npos) {
        size_t e = d;
        while (e < it.size() && it[e] >= '0' && it[e] <= '9') ++e;
        m.ID.assign(it.substr(d, e - d));
      }
    } else if (head == "[msg") {
      auto [whole_msg, short_msg] = ParseMessage(rest);
      m.Message = std::move(whole_msg);
      m.Name = std::move(short_msg);
    } else if (head == "[tag") {
      std::string_view t = rest;
      auto strip = [](char c) { return c == '"' || c == ']'; };
      while (!t.empty() && strip(t.front())) t.remove_prefix(1);
      while (!t.empty() && strip(t.back())) t.remove_suffix(1);
      if (!t.empty()) m.Tags.emplace_back(t);
    } else if (head == "[severity") {
      // A second severity stops the parse. The fields read so far are returned with the error,
      // which AppendWith treats as a failure of the whole message.
      if (severity_seen) return {m, ErrAmbiguousSeverity()};
      severity_seen = true;
      for (char c : rest)
        if (c != '"' && c != ']') m.SeverityText += c;
      m.Severity = ParseSeverity(m.SeverityText);
    }
  }
  // Also runs when a msg item was present but empty, not only when none was found.
  if (m.Message.empty()) {
    re2::StringPiece g;
    if (RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), MsgFallbackRE(), &g)) {
      auto [whole_msg, short_msg] = ParseMessage(std::string_view(g.data(), g.size()));
      m.Message = std::move(whole_msg);
      m.Name = std::move(short_msg);
    }
  }
  return {m, std::nullopt};
}

// Fixed notation keeps a numeric id free of an exponent: 1234567890 stays as written, where
// FormatFloatG would give "1.23456789e+09". Types other than number and string give an empty id.
std::string ParseModSecUniqueID(const json& v) {
  if (v.is_number()) return FormatFloatFixed(AsDouble(v));
  if (v.is_string()) return v.get<std::string>();
  return "";
}

std::string ConvertModSecRuleID(const json& v) {
  if (v.is_number()) {
    char buf[400];
    // Prints without decimals, so 942100 gives "942100". snprintf returns the length it needed,
    // not the length it wrote, hence the bound below.
    int n = std::snprintf(buf, sizeof buf, "%.0f", AsDouble(v));
    if (n < 0) return "";
    return std::string(buf, size_t(n) < sizeof buf ? size_t(n) : sizeof buf - 1);
  }
  if (v.is_string()) return v.get<std::string>();
  return "";
}

std::string ParseProducerVersion(std::string_view text) {
  // Every record of a server names the same producer: the last answer is
  // kept, per thread, for a text of ordinary length.
  constexpr size_t kKeptText = 512;
  thread_local std::string last_text, last_version;
  thread_local bool kept = false;
  // kept tells a filled cache from an unused one. The cache belongs to the thread, so no lock is
  // needed.
  if (kept && text == last_text) return last_version;
  // Every digit of each part is kept: 2.9.10 and 3.0.12 are versions too.
  static const RE2 re(R"re((\b\d+\.\d+\.\d+(?:[-~]?[a-zA-Z0-9]*)?\b))re");
  re2::StringPiece m;
  std::string version;
  if (RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re, &m))
    version = std::string(TrimSpace(std::string_view(m.data(), m.size())));
  // A longer text is not stored and also marks the previous entry as unusable, so the next call
  // parses again. The limit keeps a large text from staying in memory for the life of the thread.
  kept = text.size() <= kKeptText;
  if (kept) {
    last_text.assign(text);
    last_version = version;
  }
  return version;
}

// Looks only at the part before the first ";" and takes the three numbers without a suffix:
// "v3.0.12-rc1; 4.0.0" gives "3.0.12", where ParseProducerVersion would keep a suffix.
std::string GetProducerData(std::string_view text) {
  static const RE2 re(R"re((\d+\.\d+\.\d+))re");
  std::string_view first = text.substr(0, text.find(';'));
  re2::StringPiece m;
  if (!RE2::PartialMatch(re2::StringPiece(first.data(), first.size()), re, &m)) return "";
  return std::string(m.data(), m.size());
}

base::Result<std::string> URLPath(std::string_view ref) {
  for (unsigned char c : ref)
    if (c < 0x20 || c == 0x7f) return base::Fail("net/url: invalid control character in URL");
  std::string_view rest = ref;
  // The fragment goes first, so a colon, question mark or bad escape inside it has no effect on
  // the steps below.
  if (auto h = rest.find('#'); h != std::string_view::npos) rest = rest.substr(0, h);
  // Scheme.
  std::string_view scheme;
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    bool alpha = (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
    if (alpha) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A scheme cannot start with a digit or sign, so such text is read as a path.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return base::Fail("missing protocol scheme");
      scheme = rest.substr(0, i);
      rest = rest.substr(i + 1);
    }
    // Any other character ends the search: in "/a:b" the slash comes first, so the colon there
    // marks no scheme.
    break;
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  if (rest.empty()) return std::string();
  if (rest.front() != '/') {
    if (!scheme.empty()) return std::string();  // opaque
    auto slash = rest.find('/');
    // Without a scheme, a colon in the first segment is refused, as in "1a:b/c"; after a slash it
    // is allowed, as in "1a/b:c".
    if (rest.substr(0, slash).find(':') != std::string_view::npos)
      return base::Fail("first path segment in URL cannot contain colon");
  }
  // Two slashes introduce an authority. Three slashes without a scheme are a plain path and keep
  // all their slashes.
  if ((!scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view auth = rest.substr(2);
    auto slash = auth.find('/');
    std::string_view authority = auth.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : auth.substr(slash);
    // The last "@" ends the user part, so an earlier one counts as part of it.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    std::string_view port;
    // Colons inside brackets belong to the address, so a port is looked for only after the closing
    // bracket.
    if (!authority.empty() && authority.front() == '[') {
      auto close = authority.find(']');
      if (close == std::string_view::npos) return base::Fail("missing ']' in host");
      std::string_view after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after.front() != ':') return base::Fail("invalid port after host");
        port = after.substr(1);
      }
    } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
    }
    // An empty port passes, as in "shop.test:".
    for (char c : port)
      if (c < '0' || c > '9') return base::Fail("invalid port after host");
  }
  std::string out;
  out.reserve(rest.size());
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != '%') {
      out += rest[i];
      continue;
    }
    // Both hex digits must lie inside the text, so a trailing "%2" fails here before rest[i + 2]
    // is read.
    if (i + 2 >= rest.size()) return base::Fail("invalid URL escape");
    int hi = HexVal(rest[i + 1]), lo = HexVal(rest[i + 2]);
    if (hi < 0 || lo < 0) return base::Fail("invalid URL escape");
    out += char(hi * 16 + lo);
    i += 2;
  }
  // An escape such as %FF decodes to a byte that is no text: the path goes
  // into incidents, whose text forms take text only.
  base::RepairUTF8(out, 0);
  return out;
}

// Two words fill Method and Path but leave Ok false; only a third word, the protocol, makes the
// line complete. A caller that needs a full line must check Ok.
RequestLine ParseHTTPRequestLine(std::string_view line) {
  RequestLine r;
  auto words = Fields(TrimSpace(line));
  if (words.size() >= 2) {
    r.Method.assign(words[0]);
    for (char& c : r.Method)
      if (c >= 'a' && c <= 'z') c = char(c - 32);
    auto path = URLPath(words[1]);
    // A target that URLPath refuses is kept undecoded, so "/%zz" still appears as "/%zz".
    r.Path = path ? *path : std::string(words[1]);
  }
  if (words.size() >= 3) {
    r.Protocol.assign(words[2]);
    r.Ok = true;
  }
  return r;
}

// Needs a protocol and a numeric code; the reason may be missing. "HTTP/1.1 404 Not Found" gives
// 404 and "Not Found", with runs of white space in the reason reduced to one space.
ResponseLine ParseHTTPResponseLine(std::string_view line) {
  ResponseLine r;
  auto words = Fields(TrimSpace(line));
  if (words.size() >= 2) {
    int64_t code = 0;
    if (!ParseInt64(words[1], code)) return ResponseLine{};
    r.Protocol.assign(words[0]);
    r.StatusCode = code;
    for (size_t i = 2; i < words.size(); ++i) {
      if (i > 2) r.Status += ' ';
      r.Status.append(words[i]);
    }
    r.Ok = true;
  }
  return r;
}

// An address with a zone is refused, not stripped of it.
base::Result<std::string> CanonicalIP(std::string_view text) {
  auto a = tarrowind::common::ip::ParseAddr(text);
  if (!a || !a->Zone().empty()) return base::Fail(fmt::format("ParseIP({}): invalid address", base::Quote(text)));
  return tarrowind::common::ip::Unmap(*a).String();
}

// Fills what does not depend on a single message. The time is that of the call, in seconds since
// the Unix epoch, not one taken from the record. Domain is empty when there is no Host header.
messages::Incident NewAuditIncident(const SerializableHeader& request_headers) {
  messages::Incident inc;
  inc.Retries = 1;
  inc.Severity = 7;
  inc.PluginID = "modsec";
  inc.Tag = std::vector<std::string>{};
  inc.Domain = request_headers.Get("Host");
  inc.Advanced.Headers = request_headers.Pairs();
  inc.Timestamp = std::to_string(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  return inc;
}

namespace {
// Lets the parse callback leave json::parse at once. It is no json::exception, so it cannot be
// mistaken for an error of the library.
struct TooDeep : std::exception {};
}  // namespace

base::Result<json> DecodeJSON(std::string_view payload) {
  // The size is checked before the payload is copied and repaired.
  if (payload.size() > kMaxRecordBytes) return base::Fail(ErrRecordTooLarge());
  // The parser rejects malformed UTF-8 inside strings, so one bad byte would otherwise lose the
  // whole record. Offsets in the errors below refer to this repaired copy.
  std::string text = base::ValidUTF8(payload);
  // Nesting is bounded to 10,000 levels, so that a hostile record cannot
  // make the parse or the destruction of the document run out of stack.
  auto cb = [](int depth, json::parse_event_t, json&) {
    if (depth > 10000) throw TooDeep();
    return true;
  };
  try {
    return json::parse(text, cb);
  } catch (const TooDeep&) {
    return base::Fail("exceeded max depth");
  } catch (const json::parse_error& e) {
    // The library counts bytes from 1 and reports the end of input as one past the last byte, so a
    // larger value means that the text stopped too early. This is tested before the general
    // message.
    if (e.byte > text.size()) return base::Fail(ErrUnexpectedEndOfJSON());
    return base::Fail(fmt::format("invalid character at offset {}", e.byte));
  } catch (const json::exception& e) {
    // Reached by errors that are not about syntax, such as a number too large for a double.
    return base::Fail(fmt::format("invalid JSON: error {}", e.id));
  }
}

// A missing or null member is a success that leaves out untouched, so the caller's default stands;
// a wrong type also leaves it untouched. ReadInt, ReadBool, ReadNumberText and ReadStringList keep
// the same rule.
base::Status ReadString(const json& obj, std::string_view key, std::string& out, std::string_view where) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return base::Fail(TypeError(*it, where, key, "string"));
  out = it->get<std::string>();
  return {};
}

base::Status ReadInt(const json& obj, std::string_view key, int64_t& out, std::string_view where) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  // 1.0 is stored as floating point and fails here, and so does "1" as a string, which
  // IntOrStringFromJSON would take. Unsigned values above INT64_MAX are refused because they would
  // wrap to negative ones.
  if (!it->is_number_integer() || (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX)))
    return base::Fail(TypeError(*it, where, key, "int"));
  out = it->get<int64_t>();
  return {};
}

base::Status ReadBool(const json& obj, std::string_view key, bool& out, std::string_view where) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_boolean()) return base::Fail(TypeError(*it, where, key, "bool"));
  out = it->get<bool>();
  return {};
}

namespace {
// A valid JSON number literal, as a text member may hold one.
bool IsJSONNumber(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  if (i >= s.size()) return false;
  // A leading zero must stand alone before a point or exponent: "01" leaves a digit unread and
  // fails at the final test.
  if (s[i] == '0') {
    ++i;
  } else if (s[i] >= '1' && s[i] <= '9') {
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  } else {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t d = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    // At least one digit must follow the point, so "1." is refused; the exponent below has the
    // same rule.
    if (i == d) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t d = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == d) return false;
  }
  return i == s.size();
}
}  // namespace

base::Status ReadNumberText(const json& obj, std::string_view key, std::string& out, std::string_view where) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (it->is_number()) {
    // A float goes through dump() and not NumberText, which would use an exponent from 1000000 on:
    // 1000000.5 stays "1000000.5", and 2.0 keeps its ".0".
    out = it->is_number_float() ? it->dump() : NumberText(*it);
    return {};
  }
  if (it->is_string()) {
    const auto& s = it->get_ref<const std::string&>();
    if (!IsJSONNumber(s))
      return base::Fail(base::Error(fmt::format("json: invalid number literal, trying to unmarshal {} into Number",
                                                base::Quote(s.size() > 32 ? s.substr(0, 32) : s))));
    out = s;
    return {};
  }
  return base::Fail(TypeError(*it, where, key, "json.Number"));
}

base::Status ReadStringList(const json& obj, std::string_view key, std::vector<std::string>& out,
                            std::string_view where) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_array()) return base::Fail(TypeError(*it, where, key, "[]string"));
  // Collected apart and moved at the end, so a bad element halfway leaves the caller's list as it
  // was.
  std::vector<std::string> v;
  v.reserve(it->size());
  for (const auto& e : *it) {
    // A null element becomes an empty string, which keeps the positions of the elements after it.
    if (e.is_null()) {
      v.emplace_back();
      continue;
    }
    if (!e.is_string()) return base::Fail(TypeError(e, where, key, "string"));
    v.push_back(e.get<std::string>());
  }
  out = std::move(v);
  return {};
}

// A null pointer in a successful result means that the member is missing or null, so callers have
// to test both the result and the pointer. The pointer leads into obj and is valid only while obj
// lives unchanged.
base::Result<const json*> ReadObject(const json& obj, std::string_view key, std::string_view where) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return static_cast<const json*>(nullptr);
  if (!it->is_object()) return base::Fail(TypeError(*it, where, key, "object"));
  return &*it;
}

base::Status ReadHeaders(const json& obj, std::string_view key, SerializableHeader& out, std::string_view where) {
  auto it = obj.find(key);
  if (it == obj.end()) return {};
  // Unlike the other readers, this one does not skip a null member: FromJSON refuses it. Only a
  // missing key leaves out untouched with success.
  auto h = SerializableHeader::FromJSON(*it);
  if (!h) return base::Fail(h.error());
  (void)where;
  // Replaces the headers already in out instead of adding to them.
  out = std::move(*h);
  return {};
}

}  // namespace tarrowind::plugins::sensor::modsec::parsers::common
