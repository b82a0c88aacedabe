#pragma once
// What local programs write to the generic sensor socket: one JSON object per
// line, its "method" naming the action, and the records some methods carry.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "tarrowind/common/db/models/ports.h"
#include "tarrowind/messages/messages.h"

namespace tarrowind::plugins::sensor::generic::schema {

// Record of "ALERT" and "INCIDENT".
struct GenericIncident {
  std::string PluginID;
  std::string Name;
  std::string Message;
  int64_t Timestamp = 0;
  std::string AttackersIP;
};

// One decoded line: a JSON object, kept as it came. "ALERT" and "INCIDENT",
// nearly every line a flood brings, keep only what their handling reads:
// "method" and "rule" in `Object`, and the record already decoded.
struct GenericMessage {
  nlohmann::json Object = nlohmann::json::object();
  std::optional<GenericIncident> Incident;

  // The text under `key`; an error when absent or not a JSON string.
  base::Result<std::string> GetString(std::string_view key) const;
  // The value under `key`, or null when absent.
  const nlohmann::json* GetAny(std::string_view key) const;
};
// The message in a source-like form, for log lines.
std::string PlusV(const GenericMessage& m);
// The name of a value's kind as the log lines give it ("float64", "bool", ...).
std::string KindName(const nlohmann::json& v);

// A line that is one JSON object, as a Generic envelope.
base::Result<std::shared_ptr<messages::Envelope>> ToEnvelope(std::string_view line);
// The line's whole object, whatever its method: what ToEnvelope gives every
// method but "ALERT" and "INCIDENT", and the errors it gives any line.
base::Result<GenericMessage> ParseWhole(std::string_view line);

// Reads keys of a message into record fields: keys match exactly, else
// without regard to letter case; an absent key or null leaves the zero value;
// a value of another kind fails the record.
class Decoder {
 public:
  explicit Decoder(const nlohmann::json& obj) : obj_(obj) {}
  const nlohmann::json* Find(std::string_view key) const;
  void Text(std::string_view key, std::string& out);
  void Int(std::string_view key, int64_t& out);
  void Bool(std::string_view key, bool& out);
  void Texts(std::string_view key, std::vector<std::string>& out);
  // The first failure, if any.
  base::Status Done() const;
  void Fail(std::string text) {
    if (!err_) err_ = std::move(text);
  }

 private:
  const nlohmann::json& obj_;
  std::optional<std::string> err_;
};

// The record kept at decoding when there is one; otherwise read from `Object`.
base::Result<GenericIncident> DecodeGenericIncident(const GenericMessage& m);

// "IP_LISTS_UPDATE" with "add", "edit" or "move".
struct IpListItems {
  std::vector<std::string> Items;
  int64_t Expiration = 0;
  bool FullAccess = false;
  std::string Comment;
  bool AutoWhitelisted = false;
  bool Manual = false;
  messages::ListScope Scope;
  // Fills an empty comment and an empty scope.
  void Fill();
};
struct IpListMessageUpdate {
  std::string Action;
  messages::IpListType Purpose;
  IpListItems Items;
};
// "IP_LISTS_UPDATE" with "delete".
struct IpListMessageDelete {
  std::string Action;
  messages::IpListType Purpose;
  std::vector<std::string> Items;
};
// Both decode, turn the purpose into a list type, and the first fills defaults.
base::Result<IpListMessageUpdate> NewIpListUpdateFromGenericMessage(const GenericMessage& m);
base::Result<IpListMessageDelete> NewIpListDeleteFromGenericMessage(const GenericMessage& m);

// "CAPTCHA_DOS_ALERT".
struct GenericCaptchaDosAlertMessage {
  std::string AttackersIp;
  int64_t Expiration = 0;
  int64_t Ttl = 0;
  int64_t Timestamp = 0;
  std::string Message;
};
base::Result<messages::CaptchaDosAlertMessage> NewCaptchaDosAlertMessage(const GenericMessage& m);

// "BLOCKED_PORT_UPDATE" and "BLOCKED_PORT_IP_UPDATE".
struct BlockedPortIP {
  std::string Action;
  std::vector<common::db::models::PortProtoPair> Items;
  std::vector<std::string> IPs;
  std::string Comment;
};
base::Result<BlockedPortIP> DecodeBlockedPortIP(const GenericMessage& m);

// "failed to decode %q: %v", with the key name "items" whatever key failed.
base::Error DecodeError(const base::Error& cause);

}  // namespace tarrowind::plugins::sensor::generic::schema
