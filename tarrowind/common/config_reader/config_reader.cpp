/*
 * Serves the sections of one YAML file as typed records and notices by itself when the file
 * changes. A call to Get first lets Refresh compare the file's stat data with the last look; a
 * change brings in new text, raises the generation and empties the cache. Get then answers from
 * the cache or parses the text, picks the section and runs its Decode function. In the mode that
 * keeps settings, a broken file or section leaves the last good values in force and is logged once
 * per change. mu_ guards the document state and is taken before cache_mu_ or said_mu_, an order
 * that new code must keep.
 */
#include "tarrowind/common/config_reader/config_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "base/oserror.h"
#include "base/yamlsafe/yamlsafe.h"
#include "tarrowind/logger/logger.h"

namespace tarrowind::common::config_reader {
namespace {

// Collects every field that failed to decode, so one message names them all.
struct Decoder {
  std::vector<std::string> errors;

  // Names the kind of a value for error messages. yaml-cpp tags an unquoted scalar "?", so a bare
  // 5 is reported as !!int, while a quoted "5" is !!str whatever it contains.
  static std::string KindOf(const YAML::Node& n) {
    switch (n.Type()) {
      case YAML::NodeType::Sequence: return "!!seq";
      case YAML::NodeType::Map: return "!!map";
      case YAML::NodeType::Null: return "!!null";
      default: break;
    }
    if (n.Tag() != "?") return "!!str";
    const std::string& s = n.Scalar();
    if (IsBoolText(s)) return "!!bool";
    if (ParseInt(s)) return "!!int";
    return "!!str";
  }

  void Fail(const YAML::Node& n, std::string_view into) {
    std::string value = n.IsScalar() ? fmt::format(" `{}`", n.Scalar()) : "";
    errors.push_back(fmt::format("line {}: cannot unmarshal {}{} into {}", n.Mark().line + 1, KindOf(n), value, into));
  }

  // True for unquoted scalars without an explicit tag. Booleans and integers must pass this test,
  // so a quoted "true" or "22" is refused for them.
  static bool IsPlain(const YAML::Node& n) { return n.IsScalar() && n.Tag() == "?"; }

  // Takes three spellings of each word and nothing between: "yes" and "YES" count, "yEs" and "y"
  // do not.
  static std::optional<bool> ParseBool(const std::string& s) {
    static const char* const kTrue[] = {"true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON"};
    static const char* const kFalse[] = {"false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF"};
    for (auto* t : kTrue)
      if (s == t) return true;
    for (auto* f : kFalse)
      if (s == f) return false;
    return std::nullopt;
  }
  static bool IsBoolText(const std::string& s) { return ParseBool(s).has_value(); }

  // Decimal, 0x, 0o and 0b integers with an optional sign and "_" separators.
  static std::optional<int64_t> ParseInt(std::string s) {
    // Separators go first, so 1_000 is read as 1000, and a text of underscores alone ends up empty
    // and is refused below.
    std::erase(s, '_');
    std::string_view v = s;
    bool neg = false;
    if (!v.empty() && (v[0] == '-' || v[0] == '+')) {
      neg = v[0] == '-';
      v.remove_prefix(1);
    }
    int base = 10;
    // The sign is already gone, so -0x10 is -16. A bare "0x" is too short for a prefix, stays
    // decimal and fails at the x. A leading zero alone does not mean octal: 010 is ten.
    if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) base = 16;
    if (v.size() > 2 && v[0] == '0' && (v[1] == 'o' || v[1] == 'O')) base = 8;
    if (v.size() > 2 && v[0] == '0' && (v[1] == 'b' || v[1] == 'B')) base = 2;
    if (base != 10) v.remove_prefix(2);
    if (v.empty()) return std::nullopt;
    uint64_t u = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), u, base);
    // The whole text must be used up; otherwise 12ab would pass as 12.
    if (ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
    if (neg) {
      // The magnitude is read unsigned because the lowest int64 has one more than the highest:
      // 9223372036854775808 is allowed after a minus sign and refused without one. The subtraction
      // from 0 wraps in unsigned arithmetic, where that is well defined.
      if (u > uint64_t(INT64_MAX) + 1) return std::nullopt;
      return static_cast<int64_t>(0 - u);
    }
    if (u > uint64_t(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(u);
  }

  // Overload for booleans; being no template, it is preferred to the integer version below, which
  // would also match bool. As in the other overloads, an explicit null sets the empty value, here
  // false, and a failure leaves the scalar as it was.
  void Into(const YAML::Node& n, bool& out) {
    if (n.IsNull()) return void(out = false);
    std::optional<bool> b;
    if (IsPlain(n)) b = ParseBool(n.Scalar());
    if (!b) return Fail(n, "bool");
    out = *b;
  }

  template <class I>
    requires std::is_integral_v<I>
  void Into(const YAML::Node& n, I& out) {
    const char* name = sizeof(I) == 8 ? "int64" : "int";
    if (n.IsNull()) return void(out = 0);
    std::optional<int64_t> v;
    if (IsPlain(n)) v = ParseInt(n.Scalar());
    // The text is parsed as 64 bits and then held against the field's own range, so 2147483648
    // fails for a 32-bit field instead of being cut down.
    if (!v || *v < std::numeric_limits<I>::min() || *v > std::numeric_limits<I>::max()) return Fail(n, name);
    out = static_cast<I>(*v);
  }

  void Into(const YAML::Node& n, std::string& out) {
    if (n.IsNull()) return out.clear();
    if (!n.IsScalar()) return Fail(n, "string");
    // Any scalar will do, quoted or not: a bare 22 or true becomes the text "22" or "true".
    out = n.Scalar();
  }

  void Into(const YAML::Node& n, std::optional<std::string>& out) {
    if (n.IsNull()) return out.reset();
    std::string s;
    // The string overload reports nothing back, so a grown error count is the sign of failure.
    // Null leaves the option unset, while "" sets it to an empty string.
    size_t before = errors.size();
    Into(n, s);
    if (errors.size() == before) out = std::move(s);
  }

  void Into(const YAML::Node& n, base::Duration& out) {
    if (n.IsNull()) return void(out = base::Duration::zero());
    // A bare number has no unit and is refused, as is anything but text.
    if (!n.IsScalar() || (IsPlain(n) && (ParseInt(n.Scalar()) || IsFloat(n.Scalar())))) {
      return Fail(n, "duration");
    }
    auto d = base::ParseDuration(n.Scalar());
    if (!d) {
      // The duration parser sees just the text, so this message is added as it stands, without a
      // line of the document.
      errors.push_back(d.error().Message());
      return;
    }
    out = *d;
  }

  // Counts as a number if strtod uses up the whole text: 1.5 does, 1.5s stops at the s and goes on
  // to the duration parser.
  static bool IsFloat(const std::string& s) {
    if (s.empty()) return false;
    char* end = nullptr;
    std::strtod(s.c_str(), &end);
    return end == s.c_str() + s.size();
  }

  template <class T>
  void Into(const YAML::Node& n, std::vector<T>& out) {
    out.clear();
    if (n.IsNull()) return;
    if (!n.IsSequence()) return Fail(n, "list");
    for (const auto& item : n) {
      T v{};
      Into(item, v);
      // An item that failed is still added with its empty value; the recorded error makes the
      // whole decoding fail in Result.
      out.push_back(std::move(v));
    }
  }

  template <class T>
  void Into(const YAML::Node& n, std::map<std::string, T>& out) {
    out.clear();
    if (n.IsNull()) return;
    if (!n.IsMap()) return Fail(n, "map");
    for (const auto& kv : n) {
      std::string key;
      Into(kv.first, key);
      T v{};
      Into(kv.second, v);
      // If a key occurs twice, the later value replaces the earlier one.
      out[key] = std::move(v);
    }
  }

  // A record: each listed key into its field, other keys ignored.
  template <class R, class F>
  void Record(const YAML::Node& n, R& out, std::string_view type_name, F&& fields) {
    // Starts from the record's own initial values, which is what a missing key keeps. A key that
    // is present but null differs: its Into overload sets false, 0 or empty, whatever the initial
    // value was.
    out = R{};
    if (n.IsNull()) return;
    if (!n.IsMap()) return Fail(n, fmt::format("a {} record", type_name));
    for (const auto& kv : n) {
      if (!kv.first.IsScalar()) continue;
      fields(kv.first.Scalar(), kv.second);
    }
  }

  // Turns the collected errors into one status, a line for each, in the order they were met.
  // Without errors it is success.
  base::Status Result() const {
    if (errors.empty()) return {};
    std::string msg = "configuration values of the wrong kind:";
    for (const auto& e : errors) msg += "\n  " + e;
    return base::Fail(msg);
  }
};

// Field table helper: `key` names the YAML key of `field`.
#define QTEL_FIELD(yaml_key, field)       \
  if (key == yaml_key) {                  \
    d.Into(value, out.field);             \
    return;                               \
  }

void DecodeRule(Decoder& d, const YAML::Node& n, ModSecBlockRule& out) {
  d.Record(n, out, "ModSecBlockRule", [&](const std::string& key, const YAML::Node& value) {
    // QTEL_FIELD uses the names key, value, d and out from the surrounding scope and returns from
    // the lambda on a match, so at most one entry handles a key. A key that matches none falls
    // through and is ignored.
    QTEL_FIELD("check_period", CheckPeriod)
    QTEL_FIELD("max_incidents", MaxIncidents)
  });
}

void DecodeRule(Decoder& d, const YAML::Node& n, Rule& out) {
  d.Record(n, out, "Rule", [&](const std::string& key, const YAML::Node& value) {
    QTEL_FIELD("id", ID)
    QTEL_FIELD("name", Name)
    QTEL_FIELD("severity", Severity)
  });
}

// For sections whose keys are identifiers instead of fixed names. R selects the matching
// DecodeRule overload, and a null section is an empty map, not an error.
template <class R>
base::Status DecodeRuleMap(const YAML::Node& n, std::map<std::string, R>& out) {
  Decoder d;
  out.clear();
  if (n.IsNull()) return {};
  if (!n.IsMap()) {
    d.Fail(n, "map");
    return d.Result();
  }
  for (const auto& kv : n) {
    std::string key;
    d.Into(kv.first, key);
    // The entry is created before its rule is decoded, so it exists even if the rule fails; the
    // returned status tells. A repeated identifier starts over, because Record resets the entry
    // first.
    DecodeRule(d, kv.second, out[key]);
  }
  return d.Result();
}

// One section record decoded on its own.
template <class R, class F>
base::Status DecodeRecord(const YAML::Node& n, R& out, std::string_view type_name, F&& fields) {
  // A fresh Decoder for each call keeps the errors of one section out of another's message. It is
  // handed to the lambda because QTEL_FIELD decodes through it.
  Decoder d;
  d.Record(n, out, type_name, [&](const std::string& key, const YAML::Node& value) { fields(d, key, value); });
  return d.Result();
}

}  // namespace

// The keys are compared exactly, case included: "tcp_in_ipv4" would match nothing here and leave
// TCPInIPv4 at its initial value without an error.
base::Status Decode(const YAML::Node& n, Firewall& out) {
  return DecodeRecord(n, out, "Firewall", [&](Decoder& d, const std::string& key, const YAML::Node& value) {
    QTEL_FIELD("backend", Backend)
    QTEL_FIELD("TCP_IN_IPv4", TCPInIPv4)
    QTEL_FIELD("TCP_OUT_IPv4", TCPOutIPv4)
    QTEL_FIELD("UDP_IN_IPv4", UDPInIPv4)
    QTEL_FIELD("UDP_OUT_IPv4", UDPOutIPv4)
    QTEL_FIELD("TCP_IN_IPv6", TCPInIPv6)
    QTEL_FIELD("TCP_OUT_IPv6", TCPOutIPv6)
    QTEL_FIELD("UDP_IN_IPv6", UDPInIPv6)
    QTEL_FIELD("UDP_OUT_IPv6", UDPOutIPv6)
    QTEL_FIELD("port_blocking_mode", PortBlockingMode)
    QTEL_FIELD("block_port_scan", BlockPortScan)
  });
}

base::Status Decode(const YAML::Node& n, CalverNet& out) {
  return DecodeRecord(n, out, "CalverNet", [&](Decoder& d, const std::string& key, const YAML::Node& value) {
    QTEL_FIELD("enable", Enable)
    QTEL_FIELD("known_proxies_support", KnownProxiesSupport)
    QTEL_FIELD("panel_protection", PanelProtection)
    QTEL_FIELD("splash_screen", SplashScreen)
  });
}

base::Status Decode(const YAML::Node& n, WebServices& out) {
  return DecodeRecord(n, out, "WebServices", [&](Decoder& d, const std::string& key, const YAML::Node& value) {
    QTEL_FIELD("http_ports", HttpPorts)
    QTEL_FIELD("https_ports", HttpsPorts)
  });
}

base::Status Decode(const YAML::Node& n, NetworkInterface& out) {
  return DecodeRecord(n, out, "NetworkInterface", [&](Decoder& d, const std::string& key, const YAML::Node& value) {
    QTEL_FIELD("eth6_device", Eth6Device)
    QTEL_FIELD("eth_device", EthDevice)
    QTEL_FIELD("eth_device_skip", EthDeviceSkip)
  });
}

base::Status Decode(const YAML::Node& n, EnhancedDos& out) {
  return DecodeRecord(n, out, "EnhancedDos", [&](Decoder& d, const std::string& key, const YAML::Node& value) {
    QTEL_FIELD("enabled", Enabled)
    QTEL_FIELD("action", Action)
  });
}

base::Status Decode(const YAML::Node& n, Dos& out) {
  return DecodeRecord(n, out, "Dos", [&](Decoder& d, const std::string& key, const YAML::Node& value) {
    QTEL_FIELD("default_limit", DefaultLimit)
    QTEL_FIELD("enabled", Enabled)
    QTEL_FIELD("interval", Interval)
    QTEL_FIELD("port_limits", PortLimits)
  });
}

base::Status Decode(const YAML::Node& n, ModSecBlockBySeverity& out) {
  return DecodeRecord(n, out, "ModSecBlockBySeverity", [&](Decoder& d, const std::string& key, const YAML::Node& value) {
    QTEL_FIELD("check_period", CheckPeriod)
    QTEL_FIELD("enable", Enable)
    QTEL_FIELD("max_incidents", MaxIncidents)
    QTEL_FIELD("severity_limit", SeverityLimit)
  });
}

// The section has no fixed keys: each key is a rule's identifier, and its value is one
// ModSecBlockRule.
base::Status Decode(const YAML::Node& n, ModSecBlockByCustomRule& out) { return DecodeRuleMap(n, out); }

base::Status Decode(const YAML::Node& n, ControlPanel& out) {
  return DecodeRecord(n, out, "ControlPanel", [&](Decoder& d, const std::string& key, const YAML::Node& value) {
    QTEL_FIELD("compromised_user_admin_notification", CompromisedUserAdminNotification)
    QTEL_FIELD("compromised_user_password_reset", CompromisedUserPasswordReset)
    QTEL_FIELD("generic_user_notifications", GenericUserNotifications)
    QTEL_FIELD("smart_advice_allowed", SmartAdviceAllowed)
  });
}

base::Status Decode(const YAML::Node& n, IncidentLogging& out) {
  return DecodeRecord(n, out, "IncidentLogging", [&](Decoder& d, const std::string& key, const YAML::Node& value) {
    QTEL_FIELD("limit", Limit)
    QTEL_FIELD("min_log_level", MinLogLevel)
    QTEL_FIELD("num_days", NumDays)
    QTEL_FIELD("ui_autorefresh_timeout", UiAutoRefreshTimeout)
  });
}

base::Status Decode(const YAML::Node& n, SMTPBlocking& out) {
  return DecodeRecord(n, out, "SMTPBlocking", [&](Decoder& d, const std::string& key, const YAML::Node& value) {
    QTEL_FIELD("allow_groups", AllowGroups)
    QTEL_FIELD("allow_local", AllowLocal)
    QTEL_FIELD("allow_users", AllowUsers)
    QTEL_FIELD("enable", Enable)
    QTEL_FIELD("ports", Ports)
    QTEL_FIELD("redirect", Redirect)
  });
}

base::Status Decode(const YAML::Node& n, CpHulk& out) {
  return DecodeRecord(n, out, "CpHulk", [&](Decoder& d, const std::string& key, const YAML::Node& value) {
    QTEL_FIELD("path", Path)
    QTEL_FIELD("interval", Interval)
  });
}

// Reads a single switch leniently and succeeds whatever it finds: a section that is no map, a
// missing key or a value of the wrong kind leaves the record's initial value. It does without a
// Decoder because it has no error to report.
base::Status Decode(const YAML::Node& n, FeatureFlagsSwitch& out) {
  out = FeatureFlagsSwitch{};
  if (!n.IsMap()) return {};
  for (const auto& kv : n) {
    if (!kv.first.IsScalar() || kv.first.Scalar() != "use_feature_flags") continue;
    const YAML::Node& flag = kv.second;
    // Only a plain YAML boolean counts; a quoted "false" is text.
    if (!flag.IsScalar() || (flag.Tag() != "?" && flag.Tag() != "tag:yaml.org,2002:bool")) return {};
    const auto& s = flag.Scalar();
    // These three spellings turn the switch off. Other plain text gives true, including "no" and
    // "off", which ParseBool would take as false.
    out.UseFeatureFlags = !(s == "false" || s == "False" || s == "FALSE");
    return {};
  }
  return {};
}

base::Status Decode(const YAML::Node& n, NFlogGroups& out) {
  return DecodeRecord(n, out, "NFlogGroups", [&](Decoder& d, const std::string& key, const YAML::Node& value) {
    QTEL_FIELD("ipv4", IPv4)
    QTEL_FIELD("ipv6", IPv6)
  });
}

base::Status Decode(const YAML::Node& n, Rules& out) { return DecodeRuleMap(n, out); }

#undef QTEL_FIELD

// One shared error object, created on first use, stands for the size refusal both in Refresh and
// in ReadLimited.
const base::Error& ErrConfigTooLarge() {
  static const base::Error& e = base::Error::Sentinel("config file is too large");
  return e;
}

base::Status Decode(const YAML::Node& n, Document& out) {
  // Get passes the whole root for this record, so null here means that the entire document is
  // empty, not that a section is missing.
  out.NoSettings = n.IsNull();
  return {};
}

base::Result<bool> ConfigReader::HasNoSettings() {
  // Takes the ordinary route of a section, so the answer is cached and renewed along with the
  // document.
  auto d = Section<Document>(kDocumentKey, true);
  if (!d) return std::unexpected(d.error());
  return d->NoSettings;
}

// Touches no file; the first Refresh does the first read.
ConfigReader::ConfigReader(std::string path, ReadMode mode) : path_(std::move(path)), mode_(mode) {}

std::shared_ptr<ConfigReader> NewConfigReader(std::string path, ReadMode mode) {
  return std::make_shared<ConfigReader>(std::move(path), mode);
}

namespace {
struct SharedReaders {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<ConfigReader>, std::less<>> by_path;
};
SharedReaders& Shared() {
  // Allocated once and not deleted, so the table stays usable while other static objects are being
  // destroyed at exit.
  static auto* s = new SharedReaders();
  return *s;
}
}  // namespace

// Gives all callers of one path the same reader, and so one cache and one record of what was
// logged. Paths are compared as text: two spellings of the same file get two readers.
std::shared_ptr<ConfigReader> SharedConfigReader(const std::string& path) {
  auto& s = Shared();
  std::lock_guard lk(s.mu);
  // Inserts an empty pointer for a new path, filled on the next line while the lock is still held,
  // so two simultaneous callers can't create two readers.
  auto& r = s.by_path[path];
  if (!r) r = NewConfigReader(path);
  return r;
}

void ForgetSharedConfigReaders() {
  auto& s = Shared();
  std::lock_guard lk(s.mu);
  // Readers still held elsewhere live on through their shared pointers; the next request for a
  // path gets a new one that has read nothing.
  s.by_path.clear();
}

namespace {

// What a file within the size limit may stand for once its aliases are
// expanded: a plain file never comes near it.
constexpr size_t kMaxExpansion = 2 * static_cast<size_t>(kMaxConfigFileSize);

// The reader's own sites of NewFailure, named apart from the callers'.
constexpr std::string_view kDocumentSite = "config_reader: the document";

// What a write, a replacement or a change of mode changes.
std::string StateOf(const struct stat& st) {
  // Device and inode reveal a file renamed over the old one. The change time moves even when a
  // tool sets the modification time back.
  return fmt::format("{}:{}:{}:{}.{}:{}.{}", st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
                     st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
}
// Gives a file that cannot be examined a state of its own: one that stays missing compares equal
// from look to look, and its arrival counts as a change.
std::string StateOfErrno(int err) { return fmt::format("errno {}", err); }

// The whole file, refusing one that grew past the limit since it was checked.
base::Result<std::string> ReadLimited(const std::string& path) {
  auto data = base::ReadRegularFile(path, static_cast<size_t>(kMaxConfigFileSize));
  if (data && data->size() > static_cast<size_t>(kMaxConfigFileSize)) return base::Fail(ErrConfigTooLarge());
  return data;
}

// The document's root: a map, or null for a document with nothing in it
// (or only blanks and comments).
base::Result<YAML::Node> Parse(const std::string& text) {
  // Must come before the load: in a small text, nested aliases can stand for an enormous document.
  if (auto st = base::yamlsafe::CheckExpansion(text, kMaxExpansion); !st) return std::unexpected(st.error());
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    return base::Fail(fmt::format("yaml: line {}: {}", e.mark.line + 1, e.msg));
  }
  // A list or a single scalar at the top has no sections to look up, so it is refused here, once
  // for all readers of sections.
  if (!root.IsMap() && !root.IsNull())
    return base::Fail(fmt::format("configuration values of the wrong kind:\n  line {}: cannot unmarshal the document into a map",
                                  root.Mark().line + 1));
  return root;
}

// One section may be read as two records (CALVERNET and its feature-flag
// switch): each has its own failures.
std::string SectionSite(std::string_view name, std::type_index type) {
  return fmt::format("config_reader: section {} as {}", name, type.name());
}

}  // namespace

// Tells whether this message is new at this site, and remembers it. One message is kept per site,
// so going from A to B and back to A gives true three times. It has its own lock, which lets
// Refresh and Get call it while holding mu_.
bool ConfigReader::Say(std::string_view site, std::string key) {
  std::lock_guard lk(said_mu_);
  auto it = said_.find(site);
  if (it != said_.end() && it->second == key) return false;
  said_.insert_or_assign(std::string(site), std::move(key));
  return true;
}

std::string ConfigReader::FileState() const {
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) return StateOfErrno(errno);
  return StateOf(st);
}

// The file's state is part of the key, so the same error counts as new again once the file has
// been changed.
bool ConfigReader::NewFailure(std::string_view site, const base::Error& failure) {
  return Say(site, failure.Message() + "\n" + FileState());
}

// Returns true if a failure had been noted, which is how the callers log a recovery once, and just
// after a failure that was said.
bool ConfigReader::ForgetFailure(std::string_view site) {
  std::lock_guard lk(said_mu_);
  auto it = said_.find(site);
  if (it == said_.end()) return false;
  said_.erase(it);
  return true;
}

base::Status ConfigReader::Refresh() {
  // The look and the comparison go together, so that a look that ran late
  // never puts back the state of a file that has changed since.
  std::lock_guard lk(mu_);
  // A symbolic link is judged by the file it points to, so that edits of the
  // target are seen and the size limit applies to what is read.
  struct stat st {};
  std::optional<base::Error> failure;
  std::string state;
  if (::stat(path_.c_str(), &st) != 0) {
    // Saved at once, since later calls may overwrite errno.
    const int err = errno;
    failure = base::PathError("stat", path_, err);
    state = StateOfErrno(err);
  } else {
    state = StateOf(st);
    if (st.st_size > kMaxConfigFileSize) failure = ErrConfigTooLarge();
  }
  // Any change counts, whichever way the times moved: a file restored from
  // a backup, or renamed over this one, may be older than the one read, and
  // a second write within one tick of a coarse clock keeps the time of the
  // first. The same state is the same file: nothing to read or to say.
  if (read_state_ == state) {
    // An unchanged file gives the same answer as last time without being read: its failure while
    // there are no settings to fall back on, otherwise success.
    if (failure_ && !settings_) return base::Fail(*failure_);
    return {};
  }
  // Noted before the read. If the file changes between stat and read, the next look sees a
  // different state and reads again; noted afterwards, that change could be missed. It also means
  // that a failed read is not repeated until the state changes.
  read_state_ = state;
  std::optional<YAML::Node> root;
  std::string text;
  if (!failure) {
    auto read = ReadLimited(path_);
    if (!read) {
      failure = read.error();
    } else if (auto parsed = Parse(*read); !parsed) {
      failure = parsed.error();
    } else {
      root = std::move(*parsed);
      text = std::move(*read);
    }
  }
  if (root && root->IsNull() && settings_) {
    // A writer that rewrites the file in place has just cut it short, or
    // the file lost its settings: what read last stays.
    failure_.reset();
    if (Say(kDocumentSite, "no settings\n" + state))
      logger::S()->Warnf("Configuration file {} holds no settings, the settings last read from it stay in force",
                         path_);
    // Neither the generation nor the cache is touched, so sections go on being served from the
    // earlier text.
    return {};
  }
  if (root) {
    // Replaced as a new shared object, never edited, so a Get that took the old text can finish
    // parsing it without a lock.
    text_ = std::make_shared<const std::string>(std::move(text));
    ++generation_;
    // Becomes true with the first document that is a map and then stays true. In the other mode it
    // remains false, so every failure reaches the caller there. An empty document read before any
    // settings is accepted but does not set it.
    settings_ = mode_ == ReadMode::kKeepLastSettings && (settings_ || !root->IsNull());
    failure_.reset();
    {
      std::unique_lock ck(cache_mu_);
      cache_.clear();
    }
    if (ForgetFailure(kDocumentSite)) logger::S()->Infof("Configuration file {} reads again", path_);
    return {};
  }
  // Reached only with a failure, since a document that was read has returned above. It is stored
  // so that later looks at the same state can repeat it.
  failure_ = *failure;
  if (!settings_) return base::Fail(*failure);
  if (Say(kDocumentSite, failure->Message() + "\n" + state))
    logger::S()->Warnf("Configuration file {} cannot be read, the settings last read from it stay in force: {}", path_,
                       *failure);
  return {};
}

namespace {
// The reader whose pass is open on this thread, if any.
thread_local const ConfigReader* t_pass = nullptr;
}  // namespace

// Looks at the file once, after which Get calls on this thread skip their own look while the pass
// is open. It does not freeze the content: another thread's look may still bring in a new
// document. A nested pass on the same reader does nothing, and after a failed look the pass stays
// closed, so each Get looks and reports for itself.
ConfigReader::Pass::Pass(ConfigReader& reader) : outer_(t_pass) {
  if (t_pass == &reader || !reader.Refresh()) return;
  t_pass = &reader;
  open_ = true;
}

ConfigReader::Pass::~Pass() {
  // Restores the pass that was open before, so passes on one thread must end in the reverse order
  // of their opening.
  if (open_) t_pass = outer_;
}

// Returns a section as the requested type, from the cache if possible. The decode parameter is the
// class's own callable type, not the error-collecting struct above. With look false the file is
// not checked, unless nothing has been read so far.
ConfigReader::DecodeResult ConfigReader::Get(std::string_view name, std::type_index type, Decoder decode, bool look) {
  if (look && t_pass != this)
    if (auto st = Refresh(); !st) return std::unexpected(st.error());
  std::shared_ptr<const std::string> text;
  uint64_t generation = 0;
  // Runs at most twice: if there is no text yet, one look is made and the state is fetched again.
  for (int tries = 0;; ++tries) {
    {
      std::lock_guard lk(mu_);
      if (failure_ && !settings_) return base::Fail(*failure_);
      // Text and generation are copied under one lock so that they belong together; the generation
      // later shows whether this text is still the current one.
      text = text_;
      generation = generation_;
    }
    if (text || tries > 0) break;
    // Asked alongside before any look.
    if (auto st = Refresh(); !st) return std::unexpected(st.error());
  }
  if (!text) return base::Fail(fmt::format("{}: nothing read yet", path_));
  const LookupKey key{name, type};
  {
    std::shared_lock lk(cache_mu_);
    if (auto it = cache_.find(key); it != cache_.end()) {
      // Failures are cached too, so a broken section is not parsed again on each call, only after
      // the document changes.
      if (it->second.value) return *it->second.value;
      return base::Fail(*it->second.failure);
    }
  }
  // A miss is no news: it comes once for each section after each change.

  DecodeResult value;
  // Each miss parses a tree of its own from the shared text, with no lock held. No YAML node
  // passes between threads, and slow decoding holds up nobody else.
  if (auto root = Parse(*text); !root) {
    value = std::unexpected(root.error());
  } else {
    // The document record is judged on the whole of it.
    YAML::Node section;  // null unless the document has it
    if (name == kDocumentKey) {
      section = *root;
    } else if (root->IsMap()) {
      for (const auto& kv : *root) {
        // The first key of that name is taken. Without one the section stays null, which the
        // record decoders turn into their initial values.
        if (kv.first.IsScalar() && kv.first.Scalar() == name) {
          section = kv.second;
          break;
        }
      }
    }
    try {
      value = decode(section);
    } catch (const YAML::Exception& e) {
      value = base::Fail(fmt::format("yaml: line {}: {}", e.mark.line + 1, e.msg));
    }
  }

  // Held to the end, because the generation checks and the kept values below must not interleave
  // with a Refresh that swaps the document.
  std::lock_guard lk(mu_);
  Cached cached;
  const std::string site = SectionSite(name, type);
  if (value) {
    cached.value = *value;
    // Only a result from the current document may become the fallback. If this call began at
    // generation 4 and a Refresh has since made it 5, its older value must not replace a newer
    // one.
    if (generation == generation_ && mode_ == ReadMode::kKeepLastSettings) {
      kept_.insert_or_assign(Key{std::string(name), type}, *value);
      if (ForgetFailure(site)) logger::S()->Infof("Section {} of configuration file {} reads again", name, path_);
    }
  } else if (auto k = kept_.find(key); k != kept_.end()) {
    // What decoded last stays, as for a document that cannot be read.
    cached.value = k->second;
    if (Say(site, value.error().Message() + "\n" + FileState()))
      logger::S()->Warnf("Section {} of configuration file {} cannot be read, its settings last read stay in force: {}",
                         name, path_, value.error());
  } else {
    cached.failure = value.error();
  }
  // A document that came in meanwhile has sections of its own.
  if (generation == generation_) {
    std::unique_lock ck(cache_mu_);
    cache_.insert_or_assign(Key{std::string(name), type}, cached);
  }
  if (cached.value) return *cached.value;
  return base::Fail(*cached.failure);
}

}  // namespace tarrowind::common::config_reader
