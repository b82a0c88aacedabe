#pragma once
// The product's integration file of a generic hosting integration: an INI
// file whose section "web_server" names where the web server writes its
// firewall audit log.
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/textfmt.h"

namespace tarrowind::common {

namespace config {
struct IntegrationReaderConfig;
}

// "integration config: section missing", wrapped with the quoted "web_server".
const base::Error& ErrIntegrationSectionMissing();
// "integration config: key missing", wrapped with the quoted key name.
const base::Error& ErrIntegrationKeyMissing();

// The integration file path, the two audit-log key names and the longest
// retry pause, kept for the readers below. Start-up calls it once, before
// any of them runs; until then the built-in defaults hold.
void InitIntegrationConfigReader(const config::IntegrationReaderConfig& cfg);

// The value of `key` in section "web_server" of the INI file at `path`.
base::Result<std::string> GetKeyFromIntegrationConfig(const std::string& path, std::string_view key);
// Retries GetKeyFromIntegrationConfig with growing pauses until it succeeds
// or `ctx` ends (then the context's error).
base::Result<std::string> GetKeyFromIntegrationConfigWithRetry(const base::Context& ctx, const std::string& path,
                                                               std::string_view key);
// The audit-log file key, retried; the audit-log directory key, read once.
base::Result<std::string> GetAuditLogPathFromIntegrationConfigWithRetry(const base::Context& ctx,
                                                                        const std::string& path);
base::Result<std::string> GetAuditLogDirPathFromIntegrationConfig(const std::string& path);

}  // namespace tarrowind::common
