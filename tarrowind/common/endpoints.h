#pragma once
// The optional loopback endpoints an operator uses to look into a running
// agent: profiles under "/debug/pprof/" and metrics on "/metrics". Neither
// asks for authentication, so both refuse any address that is not loopback.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarrowind::common {

// Shuts a started endpoint down; called once, from the shutdown path.
using Stopper = std::function<void()>;

// Connection-pool figures of one database handle.
struct PoolStats {
  int64_t max_open = 0;
  int64_t open = 0;
  int64_t in_use = 0;
  int64_t idle = 0;
  int64_t wait_count = 0;
  double wait_seconds = 0;
  int64_t max_idle_closed = 0;
  int64_t max_idle_time_closed = 0;
  int64_t max_lifetime_closed = 0;
};
using PoolStatsSource = std::function<PoolStats()>;

// The variable's value as a loopback "host:port", or why it is refused.
base::Result<std::string> ValidateLoopbackAddr(std::string_view value);

// PPROF_ENABLE; nothing when off, refused or unable to listen.
std::optional<Stopper> ProfilerStart();
// PROMHTTP_ENABLE; the pool figures, when given, are labelled db="db".
std::optional<Stopper> PromHTTPStart(PoolStatsSource db_stats = nullptr);

}  // namespace tarrowind::common
