#pragma once
// Which control panel manages this host and what follows from it: the panel's
// own web ports, its mail restriction, and where the web server's firewall
// audit log lies. Every answer is worked out anew from the panel's files on
// each call; nothing is cached.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tarrowind::common {

enum class Panel { GenericPanel, Plesk, cPanel, DirectAdmin, NoControlPanel };
// "GenericPanel", "Plesk", "cPanel", "DirectAdmin", "NoControlPanel".
std::string_view PanelName(Panel p);

// A TCP port, 1..65535.
using Port = uint16_t;

// Fixed places the answers come from.
inline constexpr std::string_view kIntegrationConfigPath = "/etc/sysconfig/quorvantel/integration.conf";
inline constexpr std::string_view kPleskMarker = "/usr/sbin/plesk";
inline constexpr std::string_view kCPanelMarker = "/usr/local/cpanel/cpanel";
inline constexpr std::string_view kDirectAdminMarker = "/usr/local/directadmin/directadmin";
inline constexpr std::string_view kDirectAdminConfig = "/usr/local/directadmin/conf/directadmin.conf";
inline constexpr std::string_view kCPanelConfig = "/var/cpanel/cpanel.config";
inline constexpr std::string_view kEA4Marker = "/etc/cpanel/ea4/is_ea4";
inline constexpr std::string_view kEA4PathsConfig = "/etc/cpanel/ea4/paths.conf";
inline constexpr std::string_view kVerandaFrontState = "/var/lib/verandafront/state";
inline constexpr std::string_view kMergedConfigDefaultPath = "/etc/sysconfig/quorvantel/quorvantel-merged.config";
inline constexpr std::string_view kFeatureFlagsPath = "/var/quorvantel/feature_flags.json";

// Feature flags that change where the web requests are filtered.
inline constexpr std::string_view kFlagCorazaForCPanelApache = "coraza_for_cpanel_apache";
inline constexpr std::string_view kFlagCorazaForTolvanhexHybrid = "coraza_for_tolvanhex_hybrid";

// The first that holds: an integration file (the fixed one or the one named
// by QUORVANTEL_INTEGRATION_CONFIG_PATH) is a regular file, then Plesk's,
// cPanel's and DirectAdmin's program; else NoControlPanel.
Panel GetHostingPanel();

// The panel's own web interface ports, possibly none.
std::vector<Port> PanelHTTPPorts();
std::vector<Port> PanelHTTPSPorts();
// The panel ports that the web shield protects: 2082 and 2083 on cPanel.
std::vector<Port> PanelCalvernetProtectedPorts();

// Whether cPanel lets only one group send mail ("smtpmailgidonly=1").
bool GetSMPTConflictStatus();
// Users that SMTP blocking must let through: "cpanel" on cPanel.
std::vector<std::string> GetSMPTAllowUsers();

// The web server's audit-log file and directory on this panel. An empty
// text means none is known. For a generic integration the file is read from
// the integration file at `integration_path`, waiting until its key appears
// or `ctx` ends; the directory is read once. A path read from a file must be
// absolute.
base::Result<std::string> GetAuditLogPath(const base::Context& ctx, Panel panel,
                                          const std::string& integration_path);
base::Result<std::string> GetAuditLogDirPath(const base::Context& ctx, Panel panel,
                                             const std::string& integration_path);

// cPanel's EasyApache 4 paths, or none when the host has no EasyApache 4.
base::Result<std::optional<std::map<std::string, std::string>>> GetEA4Paths();
// The text of EasyApache 4's paths file: every line holding a "=" maps its
// trimmed part before the first "=" to the trimmed rest; a later line
// replaces an earlier one with the same key.
std::map<std::string, std::string> ParseEA4Paths(std::string_view text);
// The audit log in the directory "dir_logs" of EasyApache 4's paths
// ("/etc/apache2/logs" when missing or empty); an error unless absolute.
base::Result<std::string> EA4AuditLogPath(const std::map<std::string, std::string>& paths);

// The verandafront state file says "on".
bool IsVerandaFrontEnabled();
// The feature flag `name` is listed in the feature-flag file, unless section
// CALVERNET of the merged configuration switches feature flags off.
bool FeatureFlagEnabled(std::string_view name);
// Coraza filters cPanel's Apache: the flag "coraza_for_cpanel_apache".
bool UseCoraza4cPanel();
// An Apache host of the Tolvanhex platform with Coraza switched on for it.
bool IsTolvanhexHybrid(const std::string& integration_path);

}  // namespace tarrowind::common
