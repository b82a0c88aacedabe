#pragma once
// What the audit-record parsers share: request headers in their several JSON
// shapes, statuses given as numbers or texts, the bracketed items of
// ModSecurity's rule messages, severities, identifiers, producer versions,
// HTTP request and response lines, and the way each parser fills an incident.
// Pure functions on texts; nothing keeps state between calls.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "tarrowind/messages/messages.h"

namespace tarrowind::plugins::sensor::modsec::parsers::common {

// The largest JSON record a parser takes. ModSecurity keeps request bodies
// in memory up to 128 KiB and response bodies up to 512 KiB by default, so
// real records stay far below; anything larger is refused instead of being
// held in memory. (Native records keep each section within a bound of its
// own instead: serial::SectionBound.)
inline constexpr size_t kMaxRecordBytes = 8 << 20;

// Sentinels, compared by identity.
const base::Error& ErrAmbiguousSeverity();          // "ambiguous severity"
const base::Error& ErrInvalidHeaderValueType();     // "invalid type for header value"
const base::Error& ErrRecordTooLarge();             // "audit record too large"
// Shared by the three JSON readers.
const base::Error& ErrMalformedJSON();              // "malformed JSON"
const base::Error& ErrMissingRequiredFields();      // "resulting JSON is missing required fields"

// Header names in canonical form: content-type -> Content-Type; a name with a
// byte that is not allowed in a header name is kept as it is.
// A byte that may stand in an HTTP header name (an RFC 7230 token).
bool IsTokenByte(unsigned char c);
std::string CanonicalHeaderKey(std::string_view name);

// Request headers: canonical name -> values in the order they were added.
class SerializableHeader {
 public:
  SerializableHeader() = default;
  static SerializableHeader FromPairs(const std::vector<std::pair<std::string, std::string>>& pairs);

  void Add(std::string_view name, std::string value);
  // Appends text to the last value of a name that was added before.
  void AppendToLast(std::string_view name, std::string_view text);
  // The first value of the name, or "" when absent.
  std::string Get(std::string_view name) const;
  // All values of the name (canonical lookup), or none.
  const std::vector<std::string>* Values(std::string_view name) const;
  // [name, value] pairs: names in ascending order, each name's values in order.
  messages::HeadersData Pairs() const;
  bool Empty() const { return values_.empty(); }
  const std::map<std::string, std::vector<std::string>>& Map() const { return values_; }

  // Reads a header record from any of its JSON shapes (object of texts,
  // lists of texts or numbers; one [name, value] pair; a list of pairs).
  static base::Result<SerializableHeader> FromJSON(const nlohmann::json& j);

 private:
  std::map<std::string, std::vector<std::string>> values_;
};

// An HTTP status given as a JSON integer, a text starting with one, or null.
base::Result<int64_t> IntOrStringFromJSON(const nlohmann::json& j);

struct AuditDataMessage {
  std::string ID;
  int64_t Severity = 7;
  // The severity item's value as written, without its quotes (for engines
  // that name severities in lower case).
  std::string SeverityText;
  std::string Name;
  std::string Message;
  std::vector<std::string> Tags;
};

// Reads the [id "..."], [msg "..."], [severity "..."] and [tag "..."] items of
// one rule message; a second severity item gives ErrAmbiguousSeverity with
// what was read so far.
std::pair<AuditDataMessage, std::optional<base::Error>> ParseAuditDataMessage(std::string_view text);
// The incident of one audit-data message on top of the record's own `base`,
// or nothing when the message cannot be read (logged as a warning).
std::optional<messages::Incident> MessageIncident(const messages::Incident& base, const std::string& text);
// MessageIncident that appends the incident to `out`; false when it cannot.
bool AppendMessageIncident(const messages::Incident& base, const std::string& text,
                           std::vector<messages::Incident>& out);
// The same for the record's last message: `base` is moved in (only when the
// incident is made).
bool AppendMessageIncident(messages::Incident&& base, const std::string& text, std::vector<messages::Incident>& out);
// A text without the double quotes around it (any number on either side).
std::string TrimQuotes(std::string_view text);
// A line that starts like a header: a name of word characters and hyphens,
// optional white space, a colon (^[\w\-]+\s*:).
bool IsHeaderLine(std::string_view line);

// Whole message and short message (the part before the first "||").
std::pair<std::string, std::string> ParseMessage(std::string_view text);
int64_t ParseSeverity(std::string_view text);

// Transaction and rule identifiers from JSON numbers or texts.
std::string ParseModSecUniqueID(const nlohmann::json& v);
std::string ConvertModSecRuleID(const nlohmann::json& v);

// "ModSecurity for Apache/2.9.7 (...); OWASP_CRS/3.3.4." -> "2.9.7".
std::string ParseProducerVersion(std::string_view text);
// "ModSecurity v3.0.12 (Linux)" -> "3.0.12": the first dotted version of the
// first ";"-separated part, every digit kept.
std::string GetProducerData(std::string_view text);

struct RequestLine {
  std::string Method;
  std::string Path;
  std::string Protocol;
  bool Ok = false;
};
RequestLine ParseHTTPRequestLine(std::string_view line);

struct ResponseLine {
  std::string Protocol;
  int64_t StatusCode = 0;
  std::string Status;
  bool Ok = false;
};
ResponseLine ParseHTTPResponseLine(std::string_view line);

// The percent-decoded path of a URL reference (no query, no fragment), or an
// error when the reference does not parse.
base::Result<std::string> URLPath(std::string_view ref);

// An IPv4 or IPv6 address in canonical text (an IPv4-mapped IPv6 address in
// dotted IPv4 form), or an error.
base::Result<std::string> CanonicalIP(std::string_view text);

// The incident every audit parser starts from: one retry, plugin "modsec",
// parse time as timestamp, an empty tag list, and the request's headers and
// domain. Callers fill in the rest.
messages::Incident NewAuditIncident(const SerializableHeader& request_headers);


// The JSON document of a payload. Errors never quote the payload: a record
// cut short gives a text containing "unexpected end of JSON input" (and
// wraps ErrUnexpectedEndOfJSON), anything else the offset of the fault.
const base::Error& ErrUnexpectedEndOfJSON();
base::Result<nlohmann::json> DecodeJSON(std::string_view payload);

// Typed reads of members of a decoded object: a missing or null member leaves
// the output alone, a member of another type is an error naming the field.
base::Status ReadString(const nlohmann::json& obj, std::string_view key, std::string& out, std::string_view where);
base::Status ReadInt(const nlohmann::json& obj, std::string_view key, int64_t& out, std::string_view where);
base::Status ReadBool(const nlohmann::json& obj, std::string_view key, bool& out, std::string_view where);
// A JSON number, or a text holding a valid number, kept as text.
base::Status ReadNumberText(const nlohmann::json& obj, std::string_view key, std::string& out,
                            std::string_view where);
base::Status ReadStringList(const nlohmann::json& obj, std::string_view key, std::vector<std::string>& out,
                            std::string_view where);
// An object member: null or missing gives nullptr; another type an error.
base::Result<const nlohmann::json*> ReadObject(const nlohmann::json& obj, std::string_view key,
                                               std::string_view where);
base::Status ReadHeaders(const nlohmann::json& obj, std::string_view key, SerializableHeader& out,
                         std::string_view where);

}  // namespace tarrowind::plugins::sensor::modsec::parsers::common
