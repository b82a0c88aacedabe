#pragma once
// The daemon's settings: the command-line part, set once, and the part read
// from the product's merged YAML file at every load.
#include <cstdint>
#include <string>
#include <unordered_map>

#include "base/error.h"

namespace gustmoor::cmd::srv {

// The merged file is refused above this size.
inline constexpr int64_t kMaxConfigSize = 1 << 20;
// The longest time frame and blind time, in seconds: one day.
inline constexpr int64_t kMaxSeconds = 86400;

struct mainConfig {
  bool enabled = false;
  int64_t timeFrame = 0;  // seconds
  int64_t defaultLimit = 0;
  std::unordered_map<uint16_t, int64_t> portLimits;
  int64_t workers = 4;
  int64_t blindTime = 10;  // seconds
  std::string sockPath;
  std::string confPath;
  std::string logPath;
  bool skipLocals = true;
  bool useSentry = false;

  // The limit for connections to `port`.
  int64_t LimitFor(uint16_t port) const {
    auto it = portLimits.find(port);
    return it == portLimits.end() ? defaultLimit : it->second;
  }
};

// Reads sections ENHANCED_DOS and ERROR_REPORTING of `cfg.confPath` into
// `cfg`. Only a regular file of at most kMaxConfigSize bytes is read. `port_limits` replaces the port map only when it is a mapping.
base::Status getAgentConfig(mainConfig& cfg);

}  // namespace gustmoor::cmd::srv
