#pragma once
// Product services that depend on a feature flag are restarted when the
// flag flips: after every sync cycle the flag's presence in the plain flags
// file is compared with the state last acted on.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/textfmt.h"
#include "tarrowind/logger/logger.h"

namespace tarrowind::plugins::featureflags {

inline constexpr const char* kForceMorvexaStackFlag = "force_morvexa_stack";
inline constexpr const char* kMorvexaResidentService = "morvexa-resident";
inline constexpr const char* kMorvexaResidentDropInDir = "/etc/systemd/system/morvexa-resident.service.d";
inline constexpr base::Duration kRestartTimeout = std::chrono::seconds(15);

using RestartAction = std::function<base::Status(const base::Context&)>;

// Runs `systemctl restart <service>` (no shell) under a deadline derived
// from the given context; its output is discarded.
RestartAction RestartService(std::string service, base::Duration timeout);

// Whether a line of the plain flags file is exactly `flag`. A missing file
// means off; other failures are returned.
base::Result<bool> ReadProactiveFlag(const std::string& path, const std::string& flag);

struct ProactiveReconciler {
  std::string flag;
  std::string service;
  RestartAction restart;
  std::optional<bool> last_applied;

  // Sets the state last acted on from the file; left unset when it cannot
  // be read.
  void SeedLastApplied(const std::string& path);
  void MaybeApply(const base::Context& ctx, const logger::Logger& log, const std::string& path);
};

// The reconcilers of the product's flag-dependent services.
std::vector<ProactiveReconciler> ProactiveReconcilers();

// Logs the transition, warns about drop-in files that may override the
// service's settings, and runs `restart`.
base::Status HandleForceMorvexaStackTransition(const base::Context& ctx, const logger::Logger& log, bool from,
                                               bool to, const std::string& dropin_dir, const RestartAction& restart);

}  // namespace tarrowind::plugins::featureflags
