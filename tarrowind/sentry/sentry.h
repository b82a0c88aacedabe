#pragma once
// The agent's error-report client: created once at start-up, it feeds the
// logger's report output and carries the reports that must leave before the
// agent ends (start-up failures, crashes of long-running tasks).
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/sentry/sentry.h"

namespace tarrowind::sentry {

// How long the operations below wait for delivery.
inline constexpr std::chrono::seconds kFlushTimeout{15};

// Gives the identifier of the server's identity credential.
using IdentityGetter = std::function<base::Result<std::string>()>;

struct InitOptions {
  bool enabled = true;
  std::string environment = "prod";
  // Endpoint and key; empty means that no reports are sent.
  std::string dsn;
  IdentityGetter identity;
  // The product version.
  std::string release;
  base::sentry::Duration flush_timeout = kFlushTimeout;
};

// Creates the process-wide client. Each event gets the tags "version" and
// "server_id" and the server's identifier as user. Disabled or without an
// endpoint it logs "sentry disabled" and creates nothing.
void Init(const InitOptions& options);
// The process-wide client, or null.
std::shared_ptr<base::sentry::Client> Client();
// Drops the client (tests).
void Reset();

// Reports `err` and waits up to 15 seconds for delivery; true when it was
// delivered in time. The reports go through the agent's own client, so they
// leave from the first step of start-up on; without it, through the client
// of the process-wide hub if there is one; with neither, nothing is sent and
// it returns false at once.
bool CaptureExceptionAndWait(const base::Error& err);
// Waits up to 15 seconds in all for the queued reports of the agent's client
// and of the hub; true when all were delivered.
bool Flush();
// The same within `limit` at most: the agent's stop has one deadline for
// all it does, the last reports included.
bool Flush(base::sentry::Duration limit);

// Reports a failure that escaped a task as a crash, waits for delivery and
// logs "flush panic to sentry: <true|false>" at warn level.
void ReportCrash(std::exception_ptr failure);

// Runs `task`; a failure (exception) that escapes it is reported as a crash
// and then raised again, so the process still ends.
template <class F>
decltype(auto) CapturePanic(F&& task) {
  try {
    return std::forward<F>(task)();
  } catch (...) {
    ReportCrash(std::current_exception());
    throw;
  }
}

}  // namespace tarrowind::sentry
