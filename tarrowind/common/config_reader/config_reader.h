#pragma once
// Typed sections of the product's YAML settings files. Components ask for
// one top-level section by name as often as they like: decoded sections are
// cached until the file changes.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/textfmt.h"

namespace YAML {
class Node;
}

namespace tarrowind::common::config_reader {

// Files above this size are refused.
inline constexpr int64_t kMaxConfigFileSize = 1048576;

// Section FIREWALL.
struct Firewall {
  std::string Backend;  // "backend"; decoded, used by nothing
  std::vector<std::string> TCPInIPv4;
  std::vector<std::string> TCPOutIPv4;
  std::vector<std::string> UDPInIPv4;
  std::vector<std::string> UDPOutIPv4;
  std::vector<std::string> TCPInIPv6;
  std::vector<std::string> TCPOutIPv6;
  std::vector<std::string> UDPInIPv6;
  std::vector<std::string> UDPOutIPv6;
  std::string PortBlockingMode;
  bool BlockPortScan = false;
  bool operator==(const Firewall&) const = default;
};

// Section CALVERNET, the web shield.
struct CalverNet {
  bool Enable = false;
  bool KnownProxiesSupport = false;
  bool PanelProtection = false;
  bool SplashScreen = false;
  bool operator==(const CalverNet&) const = default;
};

// Section WEB_SERVICES.
struct WebServices {
  std::vector<int> HttpPorts;
  std::vector<int> HttpsPorts;
  bool operator==(const WebServices&) const = default;
};

// Section NETWORK_INTERFACE. A key that is missing or null leaves the device
// absent, which differs from an empty name.
struct NetworkInterface {
  std::optional<std::string> Eth6Device;
  std::optional<std::string> EthDevice;
  std::vector<std::string> EthDeviceSkip;
  bool operator==(const NetworkInterface&) const = default;
};

// Section ENHANCED_DOS.
struct EnhancedDos {
  bool Enabled = false;
  std::string Action;
  bool operator==(const EnhancedDos&) const = default;
};

// Section DOS.
struct Dos {
  int DefaultLimit = 0;
  bool Enabled = false;
  int Interval = 0;  // seconds
  std::map<std::string, int> PortLimits;  // port -> limit
  bool operator==(const Dos&) const = default;
};

// Section MOD_SEC_BLOCK_BY_SEVERITY.
struct ModSecBlockBySeverity {
  int CheckPeriod = 0;
  bool Enable = false;
  int MaxIncidents = 0;
  int SeverityLimit = 0;
  bool operator==(const ModSecBlockBySeverity&) const = default;
};

struct ModSecBlockRule {
  int CheckPeriod = 0;
  int MaxIncidents = 0;
  bool operator==(const ModSecBlockRule&) const = default;
};
// Section MOD_SEC_BLOCK_BY_CUSTOM_RULE: rule identifier -> limits.
using ModSecBlockByCustomRule = std::map<std::string, ModSecBlockRule>;

// Section CONTROL_PANEL.
struct ControlPanel {
  bool CompromisedUserAdminNotification = false;
  bool CompromisedUserPasswordReset = false;
  bool GenericUserNotifications = false;
  bool SmartAdviceAllowed = false;
  bool operator==(const ControlPanel&) const = default;
};

// Section INCIDENT_LOGGING.
struct IncidentLogging {
  int64_t Limit = 0;
  int MinLogLevel = 0;
  int NumDays = 0;
  int UiAutoRefreshTimeout = 0;
  bool operator==(const IncidentLogging&) const = default;
};

// Section SMTP_BLOCKING.
struct SMTPBlocking {
  std::vector<std::string> AllowGroups;
  bool AllowLocal = false;
  std::vector<std::string> AllowUsers;
  bool Enable = false;
  std::vector<int> Ports;
  bool Redirect = false;
  bool operator==(const SMTPBlocking&) const = default;
};

// Section CPHULK. "interval" is duration text with a unit (10s, 1m).
struct CpHulk {
  std::string Path;
  base::Duration Interval{};
  bool operator==(const CpHulk&) const = default;
};

// Section CALVERNET as the feature-flag reader takes it: "use_feature_flags"
// switches the flags off only as a plain YAML false; anything else, or no
// key, leaves them on. Never a decoding error.
struct FeatureFlagsSwitch {
  bool UseFeatureFlags = true;
  bool operator==(const FeatureFlagsSwitch&) const = default;
};

// Section "groups" of the access-logger settings: NFLOG group per IP family.
struct NFlogGroups {
  int IPv4 = 0;
  int IPv6 = 0;
  bool operator==(const NFlogGroups&) const = default;
};

struct Rule {
  int ID = 0;
  std::string Name;
  int Severity = 0;
  bool operator==(const Rule&) const = default;
};
// Section "rules" of the access-logger settings: log prefix -> rule.
using Rules = std::map<std::string, Rule>;

// Decoders of the section records; a value of the wrong kind is an error.
// A new section type needs one more overload (found by argument lookup).
base::Status Decode(const YAML::Node& node, Firewall& out);
base::Status Decode(const YAML::Node& node, CalverNet& out);
base::Status Decode(const YAML::Node& node, WebServices& out);
base::Status Decode(const YAML::Node& node, NetworkInterface& out);
base::Status Decode(const YAML::Node& node, EnhancedDos& out);
base::Status Decode(const YAML::Node& node, Dos& out);
base::Status Decode(const YAML::Node& node, ModSecBlockBySeverity& out);
base::Status Decode(const YAML::Node& node, ModSecBlockByCustomRule& out);
base::Status Decode(const YAML::Node& node, ControlPanel& out);
base::Status Decode(const YAML::Node& node, IncidentLogging& out);
base::Status Decode(const YAML::Node& node, SMTPBlocking& out);
base::Status Decode(const YAML::Node& node, CpHulk& out);
base::Status Decode(const YAML::Node& node, FeatureFlagsSwitch& out);
base::Status Decode(const YAML::Node& node, NFlogGroups& out);
base::Status Decode(const YAML::Node& node, Rules& out);

// The error of a file above kMaxConfigFileSize ("config file is too large").
const base::Error& ErrConfigTooLarge();

// The document as a whole: whether it is empty (nothing in the file, or only
// blanks and comments). "{}" is a map written on purpose, not an empty
// document.
struct Document {
  bool NoSettings = false;
};
base::Status Decode(const YAML::Node& node, Document& out);

// What a reader makes of a file that cannot be read.
enum class ReadMode {
  // What read last stays in force (the rule below): the merged file, which
  // other programs rewrite in place while the agent runs.
  kKeepLastSettings,
  // Each request gets the file as it is now: a missing, too large or
  // unreadable file, one that does not parse or a section that cannot be
  // decoded is an error, an empty file has every section absent. For a file
  // whose owner empties or removes it to say something (logging off, or the
  // owner uninstalled).
  kFollowTheFile,
};

// A reader looks at the file at every request and reads it again when
// anything of it changed since it last read it: its identity (device,
// inode), size, modification or change time, in either direction, so a file
// restored from a backup with an older time is read too. A look that finds
// the file as it was reads nothing.
//
// Readers of kKeepLastSettings keep what read last in force while the file
// cannot be read:
// - Once a document with settings has read, a file that is missing, cannot
//   be read or parsed, is too large, or holds no settings (a writer that
//   rewrites it in place has just cut it short) changes nothing: every
//   section reads as it did from the last document that read. Before any
//   such document (a first start), an empty file is no settings (every
//   section absent) and a file that cannot be read is an error.
// - A section that cannot be decoded reads as its last value that did, when
//   it has one; otherwise it is an error.
// The reader says each of these once for each state of the file, as a
// warning, and says at info level when what it said reads again.
class ConfigReader {
 public:
  explicit ConfigReader(std::string path, ReadMode mode = ReadMode::kKeepLastSettings);
  ConfigReader(const ConfigReader&) = delete;
  ConfigReader& operator=(const ConfigReader&) = delete;

  const std::string& Path() const { return path_; }

  // The section `name` decoded as T. A section missing from the file, or
  // null, is the empty T. Cached values are shared by every caller until
  // the file changes; the copy returned is the caller's own.
  template <class T>
  base::Result<T> GetSection(std::string_view name) {
    return Section<T>(name, true);
  }
  // The same, for a section read together with one just read by
  // GetSection: the file is not looked at again, so a caller reading two
  // sections for each event costs one look at the file, not two.
  template <class T>
  base::Result<T> GetSectionAlongside(std::string_view name) {
    return Section<T>(name, false);
  }

  // Whether the document in force is empty: under kKeepLastSettings only
  // before any document with settings has read (see the rule above).
  base::Result<bool> HasNoSettings();

  // For a caller that meets `failure` at every look (a periodic check): true
  // when it is to be said, once for each state of this reader's file (a
  // change of the file, or of the failure, says it again). `site` keeps the
  // callers apart.
  bool NewFailure(std::string_view site, const base::Error& failure);
  // `site` went well: its next failure is said whatever the file's state.
  // True when a failure of it had been said.
  bool ForgetFailure(std::string_view site);

  // While a pass is open on a thread, that thread's requests to this reader
  // take the sections as the file stood when the pass began: a caller that
  // reads sections for every event of a batch looks at the file once per
  // batch. A pass whose look failed changes nothing, so each request looks
  // (and fails) on its own as without it.
  class Pass {
   public:
    explicit Pass(ConfigReader& reader);
    ~Pass();
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;

   private:
    const ConfigReader* outer_;
    bool open_ = false;
  };

 private:
  // The cache key of the document record; no YAML key of a section.
  static constexpr std::string_view kDocumentKey{"\0document", 9};
  using Value = std::shared_ptr<const void>;
  using DecodeResult = base::Result<Value>;
  using Decoder = DecodeResult (*)(const YAML::Node&);

  template <class T>
  base::Result<T> Section(std::string_view name, bool look) {
    auto v = Get(
        name, std::type_index(typeid(T)),
        [](const YAML::Node& node) -> DecodeResult {
          auto t = std::make_shared<T>();
          if (auto st = Decode(node, *t); !st) return std::unexpected(st.error());
          return Value(std::move(t));
        },
        look);
    if (!v) return std::unexpected(v.error());
    return *static_cast<const T*>(v->get());
  }
  // A section by name and record type.
  using Key = std::pair<std::string, std::type_index>;
  struct KeyLess {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      const std::string_view an = a.first, bn = b.first;
      if (an != bn) return an < bn;
      return a.second < b.second;
    }
  };
  using LookupKey = std::pair<std::string_view, std::type_index>;

  // `look`: check the file for a change first.
  DecodeResult Get(std::string_view name, std::type_index type, Decoder decode, bool look = true);
  // Looks at the file and takes up a document that changed; fails only
  // while no document in force stands in for one that cannot be read.
  base::Status Refresh();
  // The file's state for NewFailure: what changes with every write.
  std::string FileState() const;

  const std::string path_;
  const ReadMode mode_;

  std::mutex mu_;  // guards everything below but cache_
  // The file's state (FileState) when it was last read, or failed to be;
  // none before the first look.
  std::optional<std::string> read_state_;
  // The text of the document in force, and how many documents came before
  // it; none before the first read.
  std::shared_ptr<const std::string> text_;
  uint64_t generation_ = 0;
  // Whether what cannot be read keeps `text_` in force: once it held
  // settings, under kKeepLastSettings.
  bool settings_ = false;
  // What kept the file from giving the document in force at the last read;
  // none while that document is the file's, or is kept over one with no
  // settings.
  std::optional<base::Error> failure_;
  // The last value of each section that decoded, whatever document it came from.
  std::map<Key, Value, KeyLess> kept_;

  // Failures said, by site: the failure and the file's state then.
  std::mutex said_mu_;
  std::map<std::string, std::string, std::less<>> said_;
  // True when `key` (a failure and the file's state) is new for `site`.
  bool Say(std::string_view site, std::string key);

  // Sections decoded from `text_`, or the failure of one that has no value.
  struct Cached {
    std::optional<Value> value;
    std::optional<base::Error> failure;
  };
  std::shared_mutex cache_mu_;
  std::map<Key, Cached, KeyLess> cache_;
};

std::shared_ptr<ConfigReader> NewConfigReader(std::string path, ReadMode mode = ReadMode::kKeepLastSettings);
// The one reader of `path` in this process, made at the first call: parts
// that read the same file without being handed a reader (the feature-flag
// switch) keep what read last together with the rest.
std::shared_ptr<ConfigReader> SharedConfigReader(const std::string& path);
// For tests that stand for one start after another in one process: the
// next SharedConfigReader call makes a new reader, which has read nothing.
void ForgetSharedConfigReaders();

// Free-function form of ConfigReader::GetSection.
template <class T>
base::Result<T> GetSection(ConfigReader& reader, std::string_view name) {
  return reader.GetSection<T>(name);
}

}  // namespace tarrowind::common::config_reader
