#pragma once
// The agent's daemon mode and clear-firewall mode: start-up as an ordered
// list of named steps, the wait for a signal, the shutdown and the exit
// clean-up, each in the order the services depend on one another.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "tarrowind/common/cache/sharedrules/sharedrules.h"
#include "tarrowind/common/config/config.h"
#include "tarrowind/common/config_reader/config_reader.h"
#include "tarrowind/common/ip/geo.h"
#include "tarrowind/common/natsbus/server.h"
#include "tarrowind/common/natsbus/supervisor.h"
#include "tarrowind/common/rpc/rpc.h"
#include "tarrowind/common/strategy/strategy.h"
#include "tarrowind/common/token/token.h"
#include "tarrowind/common/whitelist/checker.h"
#include "tarrowind/plugins/manager.h"
#include "tarrowind/signals.h"

namespace tarrowind {

inline constexpr const char* kPIDFilePath = "/var/run/quorvantel.pid";
inline constexpr const char* kClearFirewallArg = "clear-firewall";
// malloc arenas of the agent (MALLOC_ARENA_MAX overrides): its work is mostly
// waiting, and two arenas keep its few busy moments free of lock contention.
inline constexpr int kMallocArenas = 2;
// Allocations from this size on are mapped apart; free memory above this at
// the top of a heap is given back. Both are above what one envelope of an
// audit-log burst needs (its incident lists, about a megabyte each, and the
// strings in them): with lower ones every envelope gave its memory back and
// faulted it in afresh, about a quarter of the agent's CPU on that road.
inline constexpr int kMallocMmapThreshold = 4 * 1024 * 1024;
inline constexpr int kMallocTrimThreshold = 8 * 1024 * 1024;
extern const char* const kReleaseVersion;
// From the signal to the exit, whatever hangs or does not answer.
inline constexpr std::chrono::seconds kStopDeadline{20};
// Of that, what the plugin manager leaves to the exit clean-up: the broker's
// stop and the last error reports.
inline constexpr std::chrono::seconds kExitCleanupShare{6};
// Of that, what the exit keeps after the end of the plugins' own undoing
// (the rules manager's removal of its rules), which may use whatever the
// manager's stop and the exit clean-up left, and of the wait for it: the
// plugins' last words, the error reports and the logger.
inline constexpr std::chrono::seconds kUndoEndShare{2};
inline constexpr std::chrono::seconds kUndoWaitShare{1};
// The longest wait for the last error reports at the stop.
inline constexpr std::chrono::seconds kStopReportFlush{5};

// What start-up builds, handed from step to step and on to the shutdown.
struct Agent {
  pid_t pid = 0;
  std::shared_ptr<SignalQueue> signals;
  std::optional<common::config::AppConfig> cfg;
  std::shared_ptr<common::rpc::AgentCommunicator> agentComm;
  std::unique_ptr<common::token::TokenManager> tokenManager;
  std::shared_ptr<common::ip::GeoGetter> geo;
  std::shared_ptr<common::strategy::Strategy> strategy;
  std::shared_ptr<common::config_reader::ConfigReader> configReader;
  std::shared_ptr<common::cache::sharedrules::API> disabledRules;
  // The broker branch; each is set only once its step succeeded. The broker
  // goes to its keeper once connected, or the keeper tries it again later.
  std::unique_ptr<common::natsbus::Supervisor> brokerKeeper;
  std::unique_ptr<common::natsbus::Server> broker;
  bool brokerStarted = false;
  common::natsbus::Connection brokerConn;
  std::function<base::Result<common::natsbus::ServerStats>()> brokerStats;
  // Stoppers of the operator's endpoints that started.
  std::function<void()> stopProfiler;
  std::function<void()> stopMetrics;
  std::vector<std::shared_ptr<plugins::Plugin>> plugins;
  // The one allow-list checker the plugins share.
  std::shared_ptr<common::whitelist::WhitelistChecker> whitelistChecker;
  std::unique_ptr<plugins::Manager> manager;
  // Set when the stop begins; none while starting up.
  base::Clock::time_point stopDeadline = base::Clock::time_point::max();
  // The stop left undone what a plugin undoes at its end (rules in the
  // firewall): the exit status says so.
  bool stopLeftWork = false;
};

// How a step's failure ends the agent.
enum class OnFailure {
  kNever,        // the step logs its own failures and goes on
  kFatalStderr,  // fatal before the levelled logger exists: a plain line on standard error
  kFatal,        // fatal through the levelled logger, and on standard error where it does not go
  kGoOn,         // logged as an error; `fallback` runs and start-up goes on
};

struct Step {
  std::string_view name;
  OnFailure onFailure;
  std::string_view message;  // "{}" takes the error's text
  base::Status (*run)(Agent&);
  // The error goes to the error-reporting service, with a wait for its
  // delivery, before it is logged.
  bool reportFirst = false;
  void (*fallback)(Agent&) = nullptr;
};

struct CleanupStep {
  std::string_view name;
  void (*run)(Agent&);
};

// The lists, in order; exposed for tests and for the services that join them.
const std::vector<Step>& DaemonStartup();
const std::vector<CleanupStep>& DaemonShutdown();
const std::vector<CleanupStep>& ExitCleanup();
const std::vector<Step>& ClearFirewallSteps();

// Run a mode to its end; both end the process.
[[noreturn]] void RunDaemon();
[[noreturn]] void RunClearFirewall();

}  // namespace tarrowind
