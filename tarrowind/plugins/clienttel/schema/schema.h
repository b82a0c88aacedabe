#pragma once
// The JSON records the agent exchanges with the maker's servers: the one
// outbound record (correlation lines and API posts alike), the one inbound
// correlation line and the payloads the correlation client decodes from it.
// Plain data; nothing here keeps state.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace tarrowind::plugins::clienttel::schema {

inline constexpr const char* kProtocolVersion = "2.3";

// The agent's version string, fixed when the agent is built.
const std::string& AgentVersion();

// The server's identity: an opaque credential that travels as a JSON value and
// the credential's identifier.
struct Identity {
  nlohmann::json credential;
  std::string id;
};

// The installer's identity file: its identifier serves as the credential too.
Identity FileIdentity();

// A 64-bit integer written as a bare decimal number, 0 included; held through
// an optional so that an absent value is written as null and a null or missing
// key leaves it absent.
using KeepZeroInt = std::optional<int64_t>;

// The integer a "per_seq" text holds: null leaves `target` untouched, any
// other text must be a decimal integer that fits in 64 signed bits.
base::Status DecodeKeepZeroInt(std::string_view text, KeepZeroInt& target);

struct Meta {
  KeepZeroInt PerSeq;  // "per_seq"
};

// The default payload of an outbound message: {"version", "_meta"} in that
// order.
struct ClientMessagePayload {
  std::string Version;
  Meta meta;
  nlohmann::ordered_json ToJSON() const;
};

struct ClientMessage {
  nlohmann::json License;  // the identity credential, embedded unchanged
  std::string Ver;
  std::string ServerID;
  std::string MessageID;
  std::string Method;
  std::string RpmVer;
  // Written under "payload" unless RawPayload is present. Ordered, so records
  // keep the key order they were built with.
  nlohmann::ordered_json Payload;
  // Already encoded JSON text; takes precedence over Payload.
  std::optional<std::string> RawPayload;
  nlohmann::json Name;  // nothing sets it: always null

  // Sets "_meta"."per_seq" of the default payload (acknowledgements).
  void SetPerSeq(int64_t seq);

  // The JSON text written under "payload": Payload; or, with RawPayload, the
  // raw value of its "list" member when it is an object holding one, else the
  // raw text itself. A raw text that is not JSON is an error.
  base::Result<std::string> payload() const;

  // The outbound object, keys in ascending byte order: "license",
  // "message_id", "method", "name", "payload", "rpm_ver", "server_id", "ver".
  base::Result<std::string> MarshalJSON() const;
};

// A message with a fresh version-4 UUID, the protocol version, the agent's
// version and the default payload with "per_seq" 0.
ClientMessage NewClientMessage(std::string method, const Identity& identity);

// One line from the correlation server. Unknown keys are ignored.
struct ServerMessage {
  std::string Method;
  std::optional<std::string> Payload;  // raw JSON text, undecoded; absent when missing
  Meta meta;

  static base::Result<ServerMessage> Decode(std::string_view line);
};

struct AgentUpdateParams {
  std::string Subj;  // "subj"
  bool Force = false;  // "force"
  nlohmann::ordered_json ToJSON() const;
};

struct ServerUpdateMessagePayload {
  std::string ListType;  // "list_type"
  AgentUpdateParams AgentParams;  // derived: {list type, true}
  static base::Result<ServerUpdateMessagePayload> Decode(std::string_view text);
};

struct ServerConfigSetMessagePayload {
  // "data" re-encoded as compact JSON text (keys ascending, numbers as
  // double-precision values); absent when "data" is missing or null.
  std::optional<std::string> Data;
  static base::Result<ServerConfigSetMessagePayload> Decode(std::string_view text);
};

struct ServerMalwareSendFilesMessagePayload {
  std::string Reason;  // "reason"
  std::vector<std::string> Files;  // "files"
  static base::Result<ServerMalwareSendFilesMessagePayload> Decode(std::string_view text);
};

struct ServerMalwareRescanMessagePayload {
  std::vector<std::string> Files;  // "files"
  static base::Result<ServerMalwareRescanMessagePayload> Decode(std::string_view text);
};

// The raw text of the last top-level member `key` of the JSON object `text`
// (already known to be valid JSON); nothing when `text` is not an object or
// lacks the key.
std::optional<std::string_view> RawMember(std::string_view text, std::string_view key);

// A number as a double-precision value in its shortest JSON form ("5",
// "0.25", "1e+21", "1e-7").
std::string FormatJSONFloat(double v);

}  // namespace tarrowind::plugins::clienttel::schema
