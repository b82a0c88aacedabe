// quillgate: answers whether a WordPress user holds one of the given roles.
//   quillgate <hex script path>-<hex login>-<role>[,<role>...]
// prints "1 authorized" or "0 unauthorized"; exits 1 on any failure.
#include <syslog.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "quillgate/check.h"
#include "quillgate/database.h"
#include "quillgate/log.h"
#include "quillgate/parse.h"
#include "quillgate/sentry.h"

namespace quillgate {
namespace {

[[noreturn]] void logErrorAndExit(bool debug, const std::string& message) {
  LogLine(message);
  ReportError(message);
  if (!debug) {
    openlog("quillgate", LOG_PID, LOG_LOCAL0);
    syslog(LOG_ERR, "%s", message.c_str());
    closelog();
  }
  FlushReports(std::chrono::seconds(2));
  LogLine("1 check error");
  std::exit(1);
}

int Run(int argc, char** argv) {
  const char* debugEnv = std::getenv("DEBUG");
  const bool debug = debugEnv != nullptr && std::string_view(debugEnv) == "1";
  SetDebugLog(debug);

  if (argc != 2) logErrorAndExit(debug, "Invalid number of arguments");

  if (auto st = initSentry(SentryDSNSetting()); !st) {
    Logf("InitSentry: {}", st.error());
    return 1;
  }

  auto params = parseParams(argv[1]);
  if (!params) logErrorAndExit(debug, fmt::format("Failed to parse parameters: {}", params.error()));

  auto configPath = findWPConfig(params->scriptPath);
  if (!configPath) logErrorAndExit(debug, fmt::format("Failed to find wp-config.php: {}", configPath.error()));
  if (!*configPath) logErrorAndExit(debug, "wp-config.php not found");

  auto cfg = ParseDBConfig(**configPath);
  if (!cfg) logErrorAndExit(debug, fmt::format("Failed to parse database configuration: {}", cfg.error()));

  auto capabilities = getUserCapabilities(params->wpLogin, *cfg);
  if (!capabilities)
    logErrorAndExit(debug, fmt::format("Failed to get user capabilities: {}", capabilities.error()));

  std::fputs(HasAnyRole(params->roles, *capabilities) ? "1 authorized\n" : "0 unauthorized\n", stdout);
  std::fflush(stdout);
  FlushReports(std::chrono::seconds(5));
  return 0;
}

}  // namespace
}  // namespace quillgate

int main(int argc, char** argv) { return quillgate::Run(argc, argv); }
