#pragma once
// Settings of the queue reader (environment variables "FGW_...") and its own
// error reporting: every error the reader reports is also sent as an
// exception, and each handling of a queue file can be traced.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarrowind::fgw {

// The reporting service's project and key, with no host: an agent that is
// not given an endpoint sends nothing anywhere.
inline constexpr const char* kDefaultSentryDsn = "https://7c3e1f9a0b5d2c8e6f4a1b7d3e9c0f52@/46";

// The integers are 64-bit: a period in milliseconds easily passes 2^31.
struct EnvConfig {
  std::string FsBaseDir;             // FGW_FS_BASE_DIR
  int64_t FsMaxConcurrentQueues = 0; // FGW_FS_MAX_CONCURRENT_QUEUES
  int64_t FsReadDelayMs = 0;         // FGW_FS_READ_DELAY_MS
  int64_t FsMaxEOFReadDelayMs = 0;   // FGW_FS_MAX_EOF_READ_DELAY_MS (checked, not used)
  int64_t FsLogFilesPollPeriodMs = 0; // FGW_FS_LOG_FILES_POLL_PERIOD_MS
  int64_t FsFastRetryDelayMs = 0;    // FGW_FS_FAST_RETRY_DELAY_MS
  int64_t FsFastRetryLimit = 0;      // FGW_FS_FAST_RETRY_LIMIT
  int64_t FsBackoffStartMs = 0;      // FGW_FS_BACKOFF_START_MS
  int64_t FsBackoffMaxMs = 0;        // FGW_FS_BACKOFF_MAX_MS
  int64_t FsRetentionSize = 0;       // FGW_FS_RETENTION_SIZE (checked, not used)
  int64_t FsRetentionTimeSec = 0;    // FGW_FS_RETENTION_TIME_SEC (checked, not used)
  double SentryTracesSampleRate = 0; // FGW_SENTRY_TRACES_SAMPLE_RATE
  bool FsEnableWriteRequeue = false; // FGW_FS_ENABLE_WRITE_REQUEUE
  std::string SentryDsn;             // FGW_SENTRY_DSN; blank or without a host: no reports
  bool SentryTracingEnabled = false; // FGW_SENTRY_TRACING_ENABLED
};

using LookupFn = std::function<std::optional<std::string>(const std::string& key)>;
// The process environment.
std::optional<std::string> GetEnv(const std::string& key);

// The checked settings, or the first error: a value that does not parse as
// its type, then the checks in the order of the fields above.
base::Result<EnvConfig> LoadEnvConfig(const LookupFn& lookup = GetEnv);

// A logging callback: the message is already formatted.
using LogFunc = std::function<void(std::string_view message)>;

// The error callback the reader uses: `log` (nothing when empty) and, when
// the settings name an endpoint, a report of the same text through the
// process-wide hub, whose client is set up at the first such call.
LogFunc WrapErrorLogger(LogFunc log, const EnvConfig& cfg);

// Starts a trace of one unit of work; the returned function finishes it with
// the unit's outcome. Without tracing it does nothing.
using TraceFinish = std::function<void(const base::Error* err)>;
TraceFinish StartFgwTrace(std::string_view name);

bool IsFgwSentryEnabled();
bool IsFgwTracingEnabled();
// Tests only: forgets the set-up, so that the next reader sets it up again.
void ResetReportingForTests();

}  // namespace tarrowind::fgw
