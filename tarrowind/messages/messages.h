#pragma once
// What the agent's plugins exchange over the message bus: the message kinds,
// the envelope that carries every message, and the records inside.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/textfmt.h"
#include "tarrowind/common/ip/ip.h"

namespace tarrowind::logger {
class LineLimiter;
}

namespace tarrowind::messages {

// Kind of an envelope; values are part of what plugins and logs agree on.
enum class MessageType : int64_t {
  SensorIncident = 1,
  SensorIncidentList = 2,
  SensorIncidentLocalList = 3,
  SensorIncidentLocalUnreportableList = 4,
  Generic = 5,
  SensorAlert = 6,
  ClientUnblock = 7,
  BlockUnblockList = 8,
  UpdateCustomList = 9,
  CaptchaDosAlert = 10,
  UpdateRules = 11,
  IpsetUpdate = 12,
  GroupIPSyncPush = 13,
  GroupIPSync = 14,
  IpsetSync = 15,
  StrategyChange = 16,
  EnduserPasswordReset = 17,
  RecreateRules = 18,
  FilesUpdated = 19,
  GeneralMetrics = 20,
  GenericQTELMessage = 9000,
};

// The kind's name; "Unknown" for any value without one.
std::string_view ToString(MessageType t);

// Raw bytes as content (type 9000 and a few generic senders).
using Bytes = std::vector<uint8_t>;

// A message's content: any record, or none. Copies share the one record, so
// every subscriber of an envelope sees the same object; it is read-only.
class Content {
 public:
  Content() = default;
  template <class T>
    requires(!std::is_same_v<std::decay_t<T>, Content> && !std::is_pointer_v<std::decay_t<T>>)
  Content(T value)  // NOLINT: implicit, so that `env.Content = incidents;` reads naturally
      : ptr_(std::make_shared<const T>(std::move(value))), type_(typeid(T)), print_(&PrintAs<T>) {}
  Content(const char* text) : Content(std::string(text)) {}  // NOLINT

  bool Empty() const { return ptr_ == nullptr; }
  // The record when it is of type T, else null.
  template <class T>
  const T* As() const {
    return type_ == std::type_index(typeid(T)) ? static_cast<const T*>(ptr_.get()) : nullptr;
  }
  template <class T>
  bool Is() const {
    return As<T>() != nullptr;
  }
  // The record in its default text form with field names; "<nil>" for none.
  std::string Print() const {
    std::string out;
    PrintTo(out);
    return out;
  }
  // The same, appended to `out`.
  void PrintTo(std::string& out) const {
    if (print_) {
      print_(out, ptr_.get());
    } else {
      out += "<nil>";
    }
  }
  // The record's type; typeid(void) for none.
  std::type_index Type() const { return type_; }

 private:
  template <class T>
  static void PrintAs(std::string& out, const void* p);

  std::shared_ptr<const void> ptr_;
  std::type_index type_ = std::type_index(typeid(void));
  void (*print_)(std::string&, const void*) = nullptr;
};

// Where a reply to the requester goes (a connection of a local socket).
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual base::Result<size_t> Write(std::string_view data) = 0;
  virtual base::Status Close() = 0;
};

// Called by the handling plugin with the outcome of the handling.
using Finalizer = std::function<void(base::Status)>;

// The unit on the bus. Each subscriber gets its own copy of the record; the
// content, the finalizer and the response writer behind the copies are shared.
class Envelope {
 public:
  static constexpr std::string_view kTypeName = "messages.Envelope";
  Envelope() = default;
  // An envelope whose handlers get a cancellable context; the plugin manager
  // replaces it by the envelope's lifetime context.
  explicit Envelope(base::Context ctx) : ctx_(std::move(ctx)) {}

  MessageType Type{};
  std::string Method;
  messages::Content Content;
  messages::Finalizer Finalizer;
  std::shared_ptr<messages::ResponseWriter> ResponseWriter;
  std::string TxID;
  std::string MsgID;
  // The envelope's place among those of its type in the order the plugin
  // manager took them off the bus (1, 2, ...); 0 when it did not. Handlers
  // that run concurrently can restore the order the senders asked for.
  uint64_t BusSeq = 0;
  // Set by a sender whose envelopes a peer can repeat without end (a
  // server's commands): the plugin manager's line about each envelope asks
  // it first, so that a flood of them shows as a few lines and a count.
  std::shared_ptr<logger::LineLimiter> LineLimit;

  // The envelope's context, or a background context when it has none.
  base::Context Context() const { return ctx_ ? *ctx_ : base::Context::Background(); }
  // Replaces the context only when the envelope already carries one.
  void SetContext(const base::Context& ctx) {
    if (ctx_) ctx_ = ctx;
  }
  bool HasContext() const { return ctx_.has_value(); }

  const std::string& TransactionID() const { return TxID; }
  void SetTransactionID(std::string id) { TxID = std::move(id); }
  const std::string& MessageID() const { return MsgID; }
  void SetMessageID(std::string id) { MsgID = std::move(id); }

  // The text form used in the plugin manager's log lines; control bytes,
  // other characters that do not print and bytes that are not UTF-8 print
  // escaped (\n, \x1b, \xff), so that what an attacker wrote can neither
  // start a forged line nor reach the console as a control sequence.
  std::string String() const;
  // The same, appended to `out`.
  void AppendString(std::string& out) const;

 private:
  void AppendStringAsIs(std::string& out) const;

  std::optional<base::Context> ctx_;
};

using MessageCallback = std::function<void(Envelope)>;

// --- content checks -------------------------------------------------------
// Each message type names the content records it may carry, and an envelope
// is checked when it is sent, so that a sender and a subscriber that disagree
// fail loudly instead of the subscriber seeing no content. The types of this
// package are known here; a package whose own record travels in an envelope
// declares it once, before it sends (e.g. from its constructor).
void AllowContentType(MessageType type, std::type_index content, std::string_view content_name);
template <class T>
void AllowContent(MessageType type) {
  AllowContentType(type, std::type_index(typeid(T)), typeid(T).name());
}
// An envelope of `type` may also carry no content.
void AllowNoContent(MessageType type);
// An error naming the type and the content when `env` carries content its
// type does not allow. Types for which nothing is declared are not checked.
base::Status CheckContent(const Envelope& env);

// Ends the handling of an envelope that a subscriber finishes after its
// callback returned. Called once, from any thread.
using HandlingDone = std::function<void()>;
using DeferrableCallback = std::function<void(Envelope, HandlingDone)>;

struct MessageSubscriber {
  MessageType Type{};
  MessageCallback Callback;
  // Instead of `Callback`, for a subscriber whose work on an envelope is done
  // together with other envelopes' by whichever handler is at it: it may
  // return before, and the handling ends when it calls `done`. Until then
  // the envelope counts as handled (its lifetime runs, shutdown waits for
  // it); as the last subscriber of its type it holds neither a handling slot
  // nor a thread meanwhile.
  DeferrableCallback Deferrable;
};

// --- list types ---------------------------------------------------------

using IpListType = std::string;
inline constexpr std::string_view kGray = "GRAY";
inline constexpr std::string_view kBlack = "BLACK";
inline constexpr std::string_view kWhite = "WHITE";
inline constexpr std::string_view kIgnore = "IGNORE";  // kernel IP sets only
inline constexpr std::string_view kGraySplashscreen = "GRAY_SPLASHSCREEN";

using ListScope = std::string;
inline constexpr std::string_view kScopeLocal = "local";
inline constexpr std::string_view kScopeGroup = "group";

// Maps the list names that local programs send ("drop", "captcha", ...) to a
// list type; anything else is logged and returned as it came.
IpListType ConvertListType(std::string_view text);

using FilesType = std::string;
// True only for the files types the agent knows.
bool IsKnown(std::string_view files_type);

// ModSecurity severity names to numbers.
const std::map<std::string, int, std::less<>>& SeverityByName();

// --- content records -----------------------------------------------------

// A number kept as the text it arrived in; written into JSON as a bare number.
using NumberText = std::string;

using HeadersData = std::vector<std::pair<std::string, std::string>>;

struct AdvancedIncidentData {
  std::optional<HeadersData> Headers;  // "headers"; none is written as null
  std::string Uri;                     // "uri"
  std::string HttpMethod;              // "http_method"
};

struct Incident {
  std::string Rule;
  int64_t Retries = 0;
  int64_t Severity = 0;
  std::string Name;
  std::string Message;
  std::string AttackersIP;
  std::string Domain;
  std::string PluginID;
  std::string TransactionID;
  bool AccessDenied = false;
  std::optional<std::vector<std::string>> Tag;  // none is written as null
  std::string ModsecVersion;
  int64_t StatusCode = 0;
  std::string EngineMode;
  NumberText Timestamp;  // Unix seconds
  AdvancedIncidentData Advanced;
  bool IpWhitelisted = false;
  NumberText Maturity;
  std::string File;
  nlohmann::ordered_json Data;  // any JSON value; null by default
  NumberText Accuracy;
};

struct BlockProperties {
  int64_t Expiration = 0;  // Unix seconds when the block ends
  int64_t Deep = 0;        // repeat depth of the address
  int64_t TTL = 0;         // block length in seconds
};

struct MessageSensorAlert : Incident {
  BlockProperties Properties;
};

struct MessageClientUnblockRequestProperties {
  int64_t Deep = 0;
  int64_t Expiration = 0;
};

struct MessageClientUnblockRequest {
  std::string AttackersIP;
  MessageClientUnblockRequestProperties Properties;
};

struct GroupIpSyncItem {
  std::string IP;
  std::string List;
  std::string Comment;
  int64_t Expiration = 0;
  bool FullAccess = false;
};

struct MessageGroupIpSyncIn {
  bool DropIPs = false;
  std::optional<std::vector<GroupIpSyncItem>> Add;
  std::optional<std::vector<GroupIpSyncItem>> Del;
};

struct MessageGroupIpSyncOut {
  std::optional<std::vector<GroupIpSyncItem>> Add;
  std::optional<std::vector<GroupIpSyncItem>> Del;
};

struct MessageEnduserPasswordReset {
  std::optional<std::vector<std::string>> Usernames;
};

struct MessageFilesUpdated {
  messages::FilesType FilesType;
};

struct GeneralMetricsPayload {
  std::string Name;
  double Value = 0;
};

// What the rules manager applies to the IP sets. In-process only.
struct ToBlock {
  int64_t Expiration = 0;  // Unix seconds
  IpListType ListType;
  common::ip::IPNetwork AttakerIP;
  bool FullAccess = false;
  std::string String() const;
};

struct ToUnblock {
  common::ip::IPNetwork AttakerIP;
  IpListType ListType;
  std::string String() const;
};

struct BlockUnblockListMessage {
  std::vector<ToBlock> BlockList;
  std::vector<ToUnblock> UnblockList;
  std::string String() const;
};

struct CaptchaDosAlertMessage {
  common::ip::IPNetwork AttackersIp;
  int64_t Expiration = 0;
  int64_t Ttl = 0;
  int64_t Timestamp = 0;
  std::string Message;
  std::string String() const;
};

// The kernel IP set that holds addresses of a list type, for the network's
// family: "qtel.ipv4.graylist", "qtel.ipv6.whitelist.full_access", ...
base::Result<std::string> GetIPSetName(std::string_view list_type, bool full_access,
                                       const common::ip::IPNetwork& network);

// --- JSON forms -----------------------------------------------------------
// Writing fails only for a number-as-text field that holds no number.
// Reading accepts what the senders have always sent: missing keys and nulls
// leave the zero value, unknown keys are ignored, a wrong type is an error.

base::Result<nlohmann::ordered_json> ToJSON(const Incident& v);
// A number-as-text field's JSON value (0 when empty); `key` names it in the
// error.
base::Result<nlohmann::ordered_json> NumberToJSON(const NumberText& text, std::string_view key);
base::Result<nlohmann::ordered_json> ToJSON(const MessageSensorAlert& v);
nlohmann::ordered_json ToJSON(const AdvancedIncidentData& v);
nlohmann::ordered_json ToJSON(const BlockProperties& v);
nlohmann::ordered_json ToJSON(const MessageClientUnblockRequest& v);
nlohmann::ordered_json ToJSON(const GroupIpSyncItem& v);
nlohmann::ordered_json ToJSON(const MessageGroupIpSyncIn& v);
nlohmann::ordered_json ToJSON(const MessageGroupIpSyncOut& v);
nlohmann::ordered_json ToJSON(const MessageEnduserPasswordReset& v);
nlohmann::ordered_json ToJSON(const MessageFilesUpdated& v);
nlohmann::ordered_json ToJSON(const GeneralMetricsPayload& v);
// Under its field names, as the API client queues it.
nlohmann::ordered_json ToJSON(const CaptchaDosAlertMessage& v);

base::Status FromJSON(const nlohmann::json& j, Incident& out);
base::Status FromJSON(const nlohmann::json& j, MessageSensorAlert& out);
base::Status FromJSON(const nlohmann::json& j, AdvancedIncidentData& out);
base::Status FromJSON(const nlohmann::json& j, BlockProperties& out);
base::Status FromJSON(const nlohmann::json& j, MessageClientUnblockRequest& out);
base::Status FromJSON(const nlohmann::json& j, GroupIpSyncItem& out);
base::Status FromJSON(const nlohmann::json& j, MessageGroupIpSyncIn& out);
base::Status FromJSON(const nlohmann::json& j, MessageGroupIpSyncOut& out);
base::Status FromJSON(const nlohmann::json& j, MessageEnduserPasswordReset& out);
base::Status FromJSON(const nlohmann::json& j, MessageFilesUpdated& out);
base::Status FromJSON(const nlohmann::json& j, GeneralMetricsPayload& out);

// --- text forms -------------------------------------------------------------
// A record with its field names, as "{Name:value Other:value}"; lists as
// "[a b]". Texts in them print escaped as in Envelope::String. Content types of other packages print through their own
// PlusV(const T&) found by argument-dependent lookup, or their fmt formatter.
// These forms are written into logs and error reports only, and a list that
// a peer made is as long as the peer likes: every list shows its first
// base::kLogListMax items and then the count of the rest ("[a b ...and 41
// more]").

std::string PlusV(const std::string& v);
std::string PlusV(const Bytes& v);
std::string PlusV(bool v);
std::string PlusV(int64_t v);
std::string PlusV(int v);
std::string PlusV(double v);
std::string PlusV(const nlohmann::ordered_json& v);
std::string PlusV(const AdvancedIncidentData& v);
std::string PlusV(const Incident& v);
std::string PlusV(const BlockProperties& v);
std::string PlusV(const MessageSensorAlert& v);
std::string PlusV(const MessageClientUnblockRequest& v);
std::string PlusV(const GroupIpSyncItem& v);
std::string PlusV(const MessageGroupIpSyncIn& v);
std::string PlusV(const MessageGroupIpSyncOut& v);
std::string PlusV(const MessageEnduserPasswordReset& v);
std::string PlusV(const MessageFilesUpdated& v);
std::string PlusV(const GeneralMetricsPayload& v);

// The same, appended to `out`: the log writes the content of every envelope
// it handles, so these are written in one buffer.
void AppendPlusV(std::string& out, const Incident& v);
void AppendPlusV(std::string& out, const MessageSensorAlert& v);
// About how long their text is, so that a list of them is written into
// room made once.
size_t PlusVSizeHint(const Incident& v);
size_t PlusVSizeHint(const MessageSensorAlert& v);

template <class T>
void AppendPlusV(std::string& out, const std::vector<T>& v) {
  if constexpr (requires(const T& x) { PlusVSizeHint(x); }) {
    const size_t shown = std::min(v.size(), base::kLogListMax);
    size_t hint = out.size() + 32 + shown;
    for (size_t i = 0; i < shown; ++i) hint += PlusVSizeHint(v[i]);
    out.reserve(hint);
  }
  out += '[';
  base::AppendFirstItems(out, v, " ", [](std::string& o, const T& x) {
    if constexpr (requires { AppendPlusV(o, x); }) {
      AppendPlusV(o, x);
    } else {
      o += PlusV(x);
    }
  });
  out += ']';
}
template <class T>
std::string PlusV(const std::vector<T>& v) {
  std::string out;
  AppendPlusV(out, v);
  return out;
}
template <class T>
std::string PlusV(const std::optional<T>& v) {
  if (v) return PlusV(*v);
  return "[]";
}
template <class A, class B>
std::string PlusV(const std::pair<A, B>& v) {
  return "[" + PlusV(v.first) + " " + PlusV(v.second) + "]";
}

namespace detail {
template <class T>
std::string PrintValue(const T& v) {
  if constexpr (requires { PlusV(v); }) {
    return PlusV(v);
  } else if constexpr (fmt::is_formattable<T>::value) {
    return fmt::format("{}", v);
  } else {
    return "{...}";
  }
}
}  // namespace detail

template <class T>
void Content::PrintAs(std::string& out, const void* p) {
  const T& v = *static_cast<const T*>(p);
  if constexpr (requires { AppendPlusV(out, v); }) {
    AppendPlusV(out, v);
  } else {
    out += detail::PrintValue(v);
  }
}

}  // namespace tarrowind::messages
