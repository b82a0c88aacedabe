#pragma once
// Plugin "FeatureFlags": keeps the host's copy of the maker's feature flags
// current. One task asks the maker's API for the flags with the checksum of
// the local copy, rewrites the flag files when the server sends flags, and
// restarts the product services whose flags flipped.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/textfmt.h"
#include "tarrowind/logger/logger.h"
#include "tarrowind/plugins/feature_flags/flags.h"
#include "tarrowind/plugins/feature_flags/restarts.h"
#include "tarrowind/plugins/plugin.h"

namespace tarrowind::plugins::featureflags {

inline constexpr const char* kName = "FeatureFlags";
inline constexpr const char* kSyncPath = "/api/sync/v1/feature-flags";
// Longest reply body read; the flags are a few kilobytes.
inline constexpr size_t kMaxReplyBytes = 4 << 20;
inline constexpr base::Duration kHTTPTimeout = std::chrono::seconds(30);
// The most flags one reply may carry: far beyond the flags the server keeps,
// and a bound on what one cycle writes and the flag readers load.
inline constexpr size_t kMaxFlags = 10000;
// The same bound on a reply's parameters, and on their texts all together.
inline constexpr size_t kMaxParams = kMaxFlags;
// The longest flag name taken. Names are lines of the plain flags file, whose
// readers take lines of at most 64 KiB; a real name is a few words.
inline constexpr size_t kMaxFlagNameBytes = 1024;
// The longest pause a server's delay can ask for; a longer one would overflow
// the clock and end the wait at once.
inline constexpr int64_t kMaxServerDelaySeconds = 10LL * 365 * 24 * 3600;

// The reply of the sync endpoint.
struct SyncResponse {
  std::optional<bool> changed;  // absent counts as changed
  int64_t delay = 0;            // seconds
  std::string checksum;         // read, not used
  std::optional<nlohmann::json> flags;
  Params params;
  // How many parameters and texts "params" held, also those beyond the bound
  // that were not kept.
  size_t params_received = 0;
  size_t param_texts_received = 0;
};
// Decodes a reply body in time linear in its size; keys match without
// regard to letter case, and of two keys that match one field the later
// wins.
base::Result<SyncResponse> DecodeSyncResponse(std::string_view body);

// The current service token, or an empty text when there is none.
using TokenGetter = std::function<std::string()>;

struct Options {
  std::string api_url;
  base::Duration sync_interval{};
  base::Duration init_delay{};
  base::Duration unreg_delay{};
  bool use_server_delay = true;
  TokenGetter token;
  // How long one second of the server's "delay" lasts (tests shorten it).
  base::Duration server_second = std::chrono::seconds(1);
};

class FeatureFlags : public Plugin {
 public:
  explicit FeatureFlags(Options o);
  ~FeatureFlags() override;

  std::string Name() const override { return kName; }
  base::Status Start(std::shared_ptr<Writer> bus) override;
  void Stop() override;
  std::vector<MessageSubscriber> Subscribers() override { return {}; }
  void Wait() override;

  // One cycle: the server's delay in seconds, 0 when there is none. The
  // flag-transition checks run after it.
  int64_t DoSync();
  // The pause after a cycle whose reply asked for `delay_seconds`.
  base::Duration NextSyncDelay(int64_t delay_seconds) const;

 private:
  void SyncLoop();
  void WriteResponse(std::vector<std::string> names, const Params& params);
  void WriteFlagsMap(const nlohmann::json& flags);
  void WriteFiles(const std::string& json_bytes, std::vector<std::string> enabled);
  void ApplyProactiveTransitions();
  void MaybeApplyForceMorvexaStackTransition();

  const Options opts_;
  base::WithCancelResult ctx_;
  std::shared_ptr<logger::Logger> log_;
  RestartAction restart_morvexa_resident_;
  std::optional<bool> last_applied_force_morvexa_stack_;
  std::vector<ProactiveReconciler> proactive_;
  std::thread task_;
};

// The plugin as the agent's plugin set-up builds it: delays in whole
// seconds, the token from the process-wide token manager. Cannot fail.
std::shared_ptr<FeatureFlags> New(std::string api_url, int sync_interval, int init_delay, int unreg_delay,
                                  bool use_server_delay, TokenGetter token);

}  // namespace tarrowind::plugins::featureflags
