/*
 * Reads single values from the "web_server" section of an INI file, either once or in a loop that
 * ends with a value or with the context. Each attempt loads the file anew, so a key written
 * between two attempts is found by the next one. The key names and the longest pause sit in one
 * process-wide struct behind a shared mutex: the initialiser replaces them under the exclusive
 * lock, and readers take a copy under the shared one.
 */
#include "tarrowind/common/integrationconfig.h"

#include <mutex>
#include <shared_mutex>

#include "base/backoff.h"
#include "base/ini.h"
#include "tarrowind/common/config/config.h"
#include "tarrowind/logger/logger.h"

namespace tarrowind::common {
namespace {

struct ReaderSettings {
  std::string path = "/etc/sysconfig/quorvantel/integration.conf";
  std::string audit_log_key = "modsec_audit_log";
  std::string audit_log_dir_key = "modsec_audit_logdir";
  base::Duration max_pause = std::chrono::seconds(300);
};

std::shared_mutex g_integration_mu;
ReaderSettings g_settings;

// Returns a copy, so the lock is released before a caller starts file reads or long waits.
ReaderSettings Settings() {
  std::shared_lock lk(g_integration_mu);
  return g_settings;
}

bool IsMissing(const base::Error& e) {
  return e.Is(ErrIntegrationSectionMissing()) || e.Is(ErrIntegrationKeyMissing());
}

}  // namespace

const base::Error& ErrIntegrationSectionMissing() {
  static const base::Error& e = base::Error::Sentinel("integration config: section missing");
  return e;
}

const base::Error& ErrIntegrationKeyMissing() {
  static const base::Error& e = base::Error::Sentinel("integration config: key missing");
  return e;
}

void InitIntegrationConfigReader(const config::IntegrationReaderConfig& cfg) {
  std::unique_lock lk(g_integration_mu);
  g_settings.path = cfg.IntegrationConfigPath;
  g_settings.audit_log_key = cfg.AuditLogPathKey;
  g_settings.audit_log_dir_key = cfg.AuditLogDirPathKey;
  g_settings.max_pause = cfg.BackoffMaxInterval;
}

base::Result<std::string> GetKeyFromIntegrationConfig(const std::string& path, std::string_view key) {
  auto file = base::ini::Load(path);
  if (!file) return std::unexpected(file.error());
  auto* sec = file->GetSection("web_server");
  if (!sec) return base::Fail(base::Errorf("{}: {}", ErrIntegrationSectionMissing(), base::Quote("web_server")));
  auto* value = sec->Key(key);
  if (!value) return base::Fail(base::Errorf("{}: {}", ErrIntegrationKeyMissing(), base::Quote(key)));
  return *value;
}

base::Result<std::string> GetKeyFromIntegrationConfigWithRetry(const base::Context& ctx, const std::string& path,
                                                               std::string_view key) {
  base::ExponentialBackoff::Options opt;
  opt.initial_interval = std::chrono::milliseconds(500);
  opt.multiplier = 1.5;
  opt.randomization_factor = 0.5;
  // Read once before the loop: a later initialisation does not change the longest pause of a retry
  // already running.
  opt.max_interval = std::chrono::duration_cast<base::Clock::duration>(Settings().max_pause);
  opt.max_elapsed_time = base::Clock::duration::zero();
  base::ExponentialBackoff backoff(opt);
  while (true) {
    auto value = GetKeyFromIntegrationConfig(path, key);
    if (value) return value;
    const bool missing = IsMissing(value.error());
    // A load failure is logged here and again with the pause below; a missing section or key gets
    // only the debug entry.
    if (!missing) logger::S()->Error(value.error().Message());
    // Checked after the read, so even an ended context gets one attempt, but no pause.
    if (auto e = ctx.Err()) return base::Fail(*e);
    // Should the backoff give no pause, the longest one is used, so only success or the context
    // ends the loop.
    auto pause = backoff.Next().value_or(opt.max_interval);
    auto text = fmt::format("{} {}, retrying in {}", base::Quote(path), value.error(),
                            base::FormatDuration(std::chrono::duration_cast<base::Duration>(pause)));
    if (missing)
      logger::S()->Debug(text);
    else
      logger::S()->Warn(text);
    if (ctx.WaitFor(pause)) return base::Fail(*ctx.Err());
  }
}

base::Result<std::string> GetAuditLogPathFromIntegrationConfigWithRetry(const base::Context& ctx,
                                                                        const std::string& path) {
  // The temporary settings copy lives until this full expression ends, which keeps the string_view
  // key valid through all retries.
  return GetKeyFromIntegrationConfigWithRetry(ctx, path, Settings().audit_log_key);
}

base::Result<std::string> GetAuditLogDirPathFromIntegrationConfig(const std::string& path) {
  return GetKeyFromIntegrationConfig(path, Settings().audit_log_dir_key);
}

}  // namespace tarrowind::common
