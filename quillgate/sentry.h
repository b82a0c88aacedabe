#pragma once
// Error reports of quillgate. The endpoint is the setting
// QUILLGATE_SENTRY_DSN; its default carries the product's key and project
// but no host, so an unconfigured program sends nothing anywhere.
#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quillgate {

inline constexpr const char* kSentryDsnEnv = "QUILLGATE_SENTRY_DSN";
inline constexpr std::string_view kSentryPublicKey = "f6a3e0c8d5b1f7a2e9c4d0b6a8f1e3c5";
inline constexpr int kSentryProject = 31;

// "https://<key>@<host>/<project>".
std::string SentryDSN(std::string_view publicKey, std::string_view host, int project);

// The endpoint from the setting, or the default when it is unset.
std::string SentryDSNSetting();

// Sets up the process-wide reporting client for `dsn`. A blank DSN, or one
// without a host, sets up nothing and succeeds: reports are then dropped.
base::Status initSentry(std::string_view dsn);

// Sends `message` as an error event (when a client is set up).
void ReportError(const std::string& message);
// Waits up to `timeout` for pending reports; true when all were delivered.
bool FlushReports(std::chrono::milliseconds timeout);

}  // namespace quillgate
