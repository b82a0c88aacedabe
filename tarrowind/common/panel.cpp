/*
 * Works out which hosting panel runs on this host and derives from it the panel's ports, the mail
 * setting and the places of the ModSecurity audit log. The panel is detected from marker files on
 * each call and is not cached, while the audit log functions take it as an argument. For cPanel
 * and the generic panel, the log's place also depends on whether Coraza is in use, which is
 * decided from state files, the integration configuration and feature flags. Settings that cannot
 * be read mostly fall back to a default with a log line; log paths return an error instead.
 */
#include "tarrowind/common/panel.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/textfmt.h"
#include "base/jsonlimit/jsonlimit.h"
#include "base/oserror.h"
#include "tarrowind/common/cache/coraza/coraza.h"
#include "tarrowind/common/config_reader/config_reader.h"
#include "tarrowind/common/feature_flag_names.h"
#include "tarrowind/common/integrationconfig.h"
#include "tarrowind/common/kw_config.h"
#include "tarrowind/logger/logger.h"

namespace tarrowind::common {
namespace {

constexpr Port kDirectAdminDefaultPort = 2222;
constexpr std::string_view kCorazaAuditLog = "/var/log/quorvantel/modsec_audit.log";
constexpr std::string_view kCorazaAuditLogDir = "/var/log/quorvantel/modsec_audit";

// A regular file, following symbolic links.
bool IsRegular(const std::string& path) {
  // The empty check serves callers that pass an unset environment variable. Any failure of stat
  // counts as no file.
  struct stat st {};
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string_view TrimSpace(std::string_view s) {
  auto b = s.find_first_not_of(" \t\n\v\f\r");
  // Text of nothing but blanks must leave here, because the substr below needs a first and a last
  // character.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\n\v\f\r") - b + 1);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is required: std::tolower is undefined for negative values, which
  // bytes above 127 become where char is signed.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string Getenv(const char* name) {
  // A std::string cannot be built from null, so an unset variable is returned as an empty one.
  const char* v = std::getenv(name);
  return v ? v : "";
}

// A decimal integer with an optional sign, as a port. Anything else, and a
// number that is no port at all, is a bad value.
std::optional<int> ParseDecimal(std::string_view s) {
  // std::from_chars accepts a minus sign but no plus, so the plus is taken off first.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be used up: "2222" gives 2222, while "2222x" stops at the x and is
  // refused, as is a number too large for int.
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// A DirectAdmin port setting; `fallback` when missing or not a port number.
int DirectAdminPort(std::string_view key, int fallback) {
  auto raw = ReadValueFromKWConfig(std::string(kDirectAdminConfig), key, "=");
  // A setting that cannot be had falls back silently; only one that is present but unusable is
  // logged.
  if (!raw) return fallback;
  auto v = ParseDecimal(TrimSpace(*raw));
  // Only the upper limit is tested here. Zero and negative numbers are returned, and the callers
  // list a port only when it is above 0, so the cast to Port sees 1 to 65535.
  if (!v || *v > 65535) {
    logger::S()->Warn(fmt::format("Bad value for `{}` in DirectAdmin configuration: {}", key, *raw));
    return fallback;
  }
  return *v;
}

bool DirectAdminSSLOn() {
  auto raw = ReadValueFromKWConfig(std::string(kDirectAdminConfig), "is_SSL_on", "=");
  // A setting that cannot be read counts as SSL off, which makes the main port an HTTP one.
  return raw && Lower(TrimSpace(*raw)) == "1";
}

// A path read from a file is used as the log to follow: it must be absolute
// and hold no NUL. Empty means none.
base::Result<std::string> CheckedLogPath(std::string path, std::string_view what) {
  if (path.empty()) return path;
  if (path.front() != '/' || path.find('\0') != std::string::npos)
    return base::Fail(fmt::format("{} {} is not an absolute path", what, base::Quote(path)));
  return path;
}

// The feature flag is consulted only when the front's state file does not already say on.
bool CorazaForCPanel() { return IsVerandaFrontEnabled() || UseCoraza4cPanel(); }
bool CorazaForGeneric(const std::string& integration_path) {
  return cache::coraza::IsForceUseCoraza(integration_path) || IsTolvanhexHybrid(integration_path);
}

// Whether section CALVERNET of the merged configuration leaves feature flags
// on ("use_feature_flags", a boolean; on unless it says false). Read through
// the process's reader of the file, so that a file cut short or unreadable
// keeps the switch as it last read, as it keeps every other setting.
bool FeatureFlagsSwitchedOn() {
  const auto reader = config_reader::SharedConfigReader(std::string(kMergedConfigDefaultPath));
  auto s = reader->GetSection<config_reader::FeatureFlagsSwitch>("CALVERNET");
  if (s) {
    // A good read drops the remembered failure, so that a later one counts as new and is logged.
    reader->ForgetFailure("feature flags switch");
    return s->UseFeatureFlags;
  }
  // A file that is not there yet says nothing; one that cannot be read is
  // said once for each state of it.
  if (!base::IsErrno(s.error(), ENOENT) && reader->NewFailure("feature flags switch", s.error()))
    logger::S()->Errorf("Failed to parse merged config {}: {}", base::Quote(reader->Path()), s.error());
  // Matches the default of the setting: without a section to read, the flags stay on and the flags
  // file decides.
  return true;
}

}  // namespace

std::string_view PanelName(Panel p) {
  switch (p) {
    case Panel::GenericPanel: return "GenericPanel";
    case Panel::Plesk: return "Plesk";
    case Panel::cPanel: return "cPanel";
    case Panel::DirectAdmin: return "DirectAdmin";
    case Panel::NoControlPanel: return "NoControlPanel";
  }
  // Reached only by a value outside the enumeration. The switch has no default, so the compiler
  // can warn when a new panel is left out.
  return "NoControlPanel";
}

// The first match wins, so the order is the priority: a host with both an integration
// configuration and the Plesk marker is a GenericPanel. The configuration may also be a file named
// by the environment variable.
Panel GetHostingPanel() {
  if (IsRegular(std::string(kIntegrationConfigPath)) || IsRegular(Getenv("QUORVANTEL_INTEGRATION_CONFIG_PATH")))
    return Panel::GenericPanel;
  if (IsRegular(std::string(kPleskMarker))) return Panel::Plesk;
  if (IsRegular(std::string(kCPanelMarker))) return Panel::cPanel;
  if (IsRegular(std::string(kDirectAdminMarker))) return Panel::DirectAdmin;
  return Panel::NoControlPanel;
}

// Together with PanelHTTPSPorts this splits DirectAdmin's main port by is_SSL_on: with port=2222
// and is_SSL_on=1, this list is empty and 2222 appears in the other; with SSL off it is the
// reverse.
std::vector<Port> PanelHTTPPorts() {
  switch (GetHostingPanel()) {
    case Panel::Plesk: return {8880};
    case Panel::cPanel: return {2082, 2095, 2086};
    case Panel::DirectAdmin: {
      int port = DirectAdminPort("port", kDirectAdminDefaultPort);
      if (!DirectAdminSSLOn() && port > 0) return {static_cast<Port>(port)};
      return {};
    }
    default: return {};
  }
}

std::vector<Port> PanelHTTPSPorts() {
  switch (GetHostingPanel()) {
    case Panel::Plesk: return {8443};
    case Panel::cPanel: return {2083, 2096, 2087};
    case Panel::DirectAdmin: {
      std::vector<Port> ports;
      // The fallback of 0 stands for no separate SSL port and is dropped by the check below. When
      // set, this port is listed whether or not is_SSL_on is 1.
      int ssl_port = DirectAdminPort("SSL_port", 0);
      if (ssl_port > 0) ports.push_back(static_cast<Port>(ssl_port));
      int port = DirectAdminPort("port", kDirectAdminDefaultPort);
      if (DirectAdminSSLOn() && port > 0) ports.push_back(static_cast<Port>(port));
      return ports;
    }
    default: return {};
  }
}

std::vector<Port> PanelCalvernetProtectedPorts() {
  // One port from each of the cPanel lists above; 2086, 2087, 2095 and 2096 are left out.
  if (GetHostingPanel() == Panel::cPanel) return {2082, 2083};
  return {};
}

bool GetSMPTConflictStatus() {
  if (GetHostingPanel() != Panel::cPanel) return false;
  auto v = ReadValueFromKWConfig(std::string(kCPanelConfig), "smtpmailgidonly", "=");
  // A failed read is logged and answered as no conflict, the same as any value other than exactly
  // "1".
  if (!v) {
    logger::S()->Warn(v.error().Message());
    return false;
  }
  return *v == "1";
}

std::vector<std::string> GetSMPTAllowUsers() {
  if (GetHostingPanel() == Panel::cPanel) return {"cpanel"};
  return {};
}

// Has three outcomes: no value when the EasyApache 4 marker is absent, an error when the paths
// file cannot be read, and otherwise the parsed map. Callers must test the result and then the
// optional inside it.
base::Result<std::optional<std::map<std::string, std::string>>> GetEA4Paths() {
  struct stat st {};
  // Only ENOENT proves the marker absent. After any other stat failure the paths file is still
  // tried, and its own error is what the caller gets.
  if (stat(std::string(kEA4Marker).c_str(), &st) != 0 && errno == ENOENT) return std::nullopt;
  auto text = base::ReadRegularFile(std::string(kEA4PathsConfig));
  if (!text) return std::unexpected(text.error());
  return ParseEA4Paths(*text);
}

// Reads "key = value" lines: "dir_logs = /var/log/apache2" gives the key dir_logs with the value
// /var/log/apache2. Lines without an equals sign are skipped, and the last of several equal keys
// wins.
std::map<std::string, std::string> ParseEA4Paths(std::string_view text) {
  std::map<std::string, std::string> paths;
  std::string_view rest = text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    auto line = rest.substr(0, nl);
    // The last line may lack a newline; taking the whole rest then ends the loop.
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    // The split is at the first equals sign, so a value may contain others.
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    paths[std::string(TrimSpace(line.substr(0, eq)))] = std::string(TrimSpace(line.substr(eq + 1)));
  }
  return paths;
}

base::Result<std::string> EA4AuditLogPath(const std::map<std::string, std::string>& paths) {
  std::string dir = "/etc/apache2/logs";
  if (auto it = paths.find("dir_logs"); it != paths.end() && !it->second.empty()) dir = it->second;
  // Normalising works on the text alone: "/var/log//apache2/" becomes
  // "/var/log/apache2/modsec_audit.log". A relative dir_logs stays relative and is refused by
  // CheckedLogPath.
  auto joined = (std::filesystem::path(dir) / "modsec_audit.log").lexically_normal().string();
  return CheckedLogPath(std::move(joined), "EasyApache 4 audit log");
}

base::Result<std::string> GetAuditLogPath(const base::Context& ctx, Panel panel,
                                          const std::string& integration_path) {
  switch (panel) {
    case Panel::Plesk: return std::string("/var/log/modsec_audit.log");
    case Panel::cPanel: {
      // Coraza is asked about first, since with it the EasyApache 4 files do not matter and their
      // errors cannot fail the call.
      if (CorazaForCPanel()) return std::string(kCorazaAuditLog);
      auto ea4 = GetEA4Paths();
      if (!ea4) return std::unexpected(ea4.error());
      if (!*ea4) return std::string("/usr/local/apache/logs/modsec_audit.log");
      return EA4AuditLogPath(**ea4);
    }
    case Panel::DirectAdmin: return std::string("/var/log/httpd/modsec_audit.log");
    case Panel::GenericPanel: {
      if (CorazaForGeneric(integration_path)) return std::string(kCorazaAuditLog);
      // The one branch that uses ctx, and it is reached only when Coraza is not in use.
      auto v = GetAuditLogPathFromIntegrationConfigWithRetry(ctx, integration_path);
      if (!v) return v;
      return CheckedLogPath(std::move(*v), "integration audit log");
    }
    // Empty when the variable is unset, which means no log.
    case Panel::NoControlPanel: return Getenv("QUORVANTEL_NOCP_MODSEC_AUDIT_LOG");
  }
  return std::string();
}

base::Result<std::string> GetAuditLogDirPath(const base::Context& ctx, Panel panel,
                                             const std::string& integration_path) {
  switch (panel) {
    case Panel::Plesk: return std::string("/var/log/apache2/modsec_audit");
    case Panel::cPanel:
      // The directory does not depend on the EasyApache 4 paths, so unlike the log file's look-up
      // this branch cannot fail.
      if (CorazaForCPanel()) return std::string(kCorazaAuditLogDir);
      return std::string("/var/log/apache2/modsec_audit");
    case Panel::DirectAdmin: return std::string("/var/log/modsec_audit");
    case Panel::GenericPanel: {
      if (CorazaForGeneric(integration_path)) return std::string(kCorazaAuditLogDir);
      auto v = GetAuditLogDirPathFromIntegrationConfig(integration_path);
      if (!v) return v;
      return CheckedLogPath(std::move(*v), "integration audit log directory");
    }
    case Panel::NoControlPanel: return Getenv("QUORVANTEL_NOCP_MODSEC_AUDIT_LOG_DIR");
  }
  return std::string();
}

bool IsVerandaFrontEnabled() {
  const std::string path(kVerandaFrontState);
  // A missing state file is a plain off, and testing for it first keeps it out of the error log.
  if (!IsRegular(path)) return false;
  auto text = base::ReadRegularFile(path);
  if (!text) {
    logger::S()->Errorf("Failed to read verandafront state file: {}", text.error());
    return false;
  }
  return TrimSpace(Lower(*text)) == "on";
}

// A flag is on only when the switch allows flags and the flags file can be read, parses and names
// it. The files are consulted anew on each call, so a change takes effect without a restart.
bool FeatureFlagEnabled(std::string_view name) {
  if (!FeatureFlagsSwitchedOn()) return false;
  const std::string path(kFeatureFlagsPath);
  auto text = base::ReadRegularFile(path);
  if (!text) {
    if (!base::IsErrno(text.error(), ENOENT))
      logger::S()->Errorf("Failed to read feature flags file {}: {}", base::Quote(path), text.error());
    return false;
  }
  nlohmann::json doc;
  try {
    // Depth is checked on the raw text, before a document is built. The throw leads to the same
    // handler as a syntax error, so both are logged alike and turn the flag off.
    if (base::jsonlimit::TextTooDeep(*text))
      throw std::runtime_error(fmt::format("nesting deeper than {} levels", base::jsonlimit::kMaxDepth));
    doc = nlohmann::json::parse(*text);
  } catch (const std::exception& e) {
    logger::S()->Errorf("Failed to parse feature flags file {}: {}", base::Quote(path), e.what());
    return false;
  }
  // The file keeps the server's reply in either of its shapes.
  for (const auto& on : FlagNamesOn(doc))
    if (on == name) return true;
  return false;
}

bool UseCoraza4cPanel() { return FeatureFlagEnabled(kFlagCorazaForCPanelApache); }

bool IsTolvanhexHybrid(const std::string& integration_path) {
  // The flag is looked up only for an integration that passes the first test, which spares the
  // others the file reads.
  return cache::coraza::IsTolvanhexApache(integration_path) && FeatureFlagEnabled(kFlagCorazaForTolvanhexHybrid);
}

}  // namespace tarrowind::common
