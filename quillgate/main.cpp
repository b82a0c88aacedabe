// quillgate: answers whether a WordPress user holds one of the given roles.
//   quillgate <hex script path>-<hex login>-<role>[,<role>...]
// prints "1 authorized" or "0 unauthorized"; exits 1 on any failure.
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/textfmt.h"
#include "quillgate/check.h"
#include "quillgate/database.h"
#include "quillgate/log.h"
#include "quillgate/parse.h"
#include "quillgate/sentry.h"

namespace quillgate {
namespace {

// The whole check ends within this: the database client's time-outs bound
// each read and write, not a server that answers a byte at a time.
constexpr auto kCheckDeadline = std::chrono::seconds(10);

// The message prefix of the step in progress, for a check that overruns.
std::atomic<const char*> g_step{""};
// Set by whichever ends the program first: the check or its deadline.
std::atomic<bool> g_ending{false};

void ClaimEnd() {
  // The deadline has the program already: it exits shortly.
  if (g_ending.exchange(true))
    for (;;) pause();
}

// `quick`: from the deadline's task, while the main task may still be inside
// the database client: nothing of the program is torn down.
[[noreturn]] void logErrorAndExit(bool debug, const std::string& message, bool quick = false) {
  ClaimEnd();
  LogLine(message);
  ReportError(message);
  if (!debug) {
    openlog("quillgate", LOG_PID, LOG_LOCAL0);
    syslog(LOG_ERR, "%s", message.c_str());
    closelog();
  }
  FlushReports(std::chrono::seconds(2));
  LogLine("1 check error");
  if (quick) std::_Exit(1);
  std::exit(1);
}

int Run(int argc, char** argv) {
  const auto began = std::chrono::steady_clock::now();
  const char* debugEnv = std::getenv("DEBUG");
  const bool debug = debugEnv != nullptr && std::string_view(debugEnv) == "1";
  SetDebugLog(debug);

  if (argc != 2) logErrorAndExit(debug, "Invalid number of arguments");

  if (auto st = initSentry(SentryDSNSetting()); !st) {
    Logf("InitSentry: {}", st.error());
    return 1;
  }

  // Started after the error reports are set up, so that an overrun is
  // reported like any other failure.
  std::thread([debug, began] {
    std::this_thread::sleep_until(began + kCheckDeadline);
    if (g_ending.load()) return;
    logErrorAndExit(debug, fmt::format("{}: the check did not end within {}", g_step.load(),
                                       base::FormatDuration(kCheckDeadline)),
                    true);
  }).detach();

  g_step = "Failed to parse parameters";
  auto params = parseParams(argv[1]);
  if (!params) logErrorAndExit(debug, fmt::format("Failed to parse parameters: {}", params.error()));

  g_step = "Failed to find wp-config.php";
  auto configPath = findWPConfig(params->scriptPath);
  if (!configPath) logErrorAndExit(debug, fmt::format("Failed to find wp-config.php: {}", configPath.error()));
  if (!*configPath) logErrorAndExit(debug, "wp-config.php not found");

  g_step = "Failed to parse database configuration";
  auto cfg = ParseDBConfig(**configPath);
  if (!cfg) logErrorAndExit(debug, fmt::format("Failed to parse database configuration: {}", cfg.error()));

  g_step = "Failed to get user capabilities";
  auto capabilities = getUserCapabilities(params->wpLogin, *cfg);
  if (!capabilities)
    logErrorAndExit(debug, fmt::format("Failed to get user capabilities: {}", capabilities.error()));

  ClaimEnd();
  std::fputs(HasAnyRole(params->roles, *capabilities) ? "1 authorized\n" : "0 unauthorized\n", stdout);
  std::fflush(stdout);
  FlushReports(std::chrono::seconds(5));
  return 0;
}

}  // namespace
}  // namespace quillgate

int main(int argc, char** argv) { return quillgate::Run(argc, argv); }
