#include "tarrowind/daemon.h"

#include "tarrowind/common/pid.h"
#include "tarrowind/errorlog.h"
#include "tarrowind/logger/logger.h"
#include "tarrowind/sentry/sentry.h"
#include "tarrowind/stderrlog.h"
#include "tarrowind/wait_for_config.h"

#ifndef TARROWIND_VERSION
#define TARROWIND_VERSION "dev"
#endif

namespace tarrowind {

const char* const kReleaseVersion = TARROWIND_VERSION;

namespace {

using base::Status;

const common::config::AppConfig& Cfg(const Agent& a) { return *a.cfg; }

Status LogInfo(std::string_view text) {
  logger::S()->Info(text);
  return {};
}

// --- start-up steps -----------------------------------------------------------

Status WritePIDFile(Agent& a) {
  auto pid = common::WritePIDFile(kPIDFilePath);
  if (!pid) return base::Fail(pid.error());
  a.pid = *pid;
  return {};
}

Status SubscribeSignals(Agent& a) {
  a.signals = SignalQueue::Subscribe();
  return {};
}

Status ReadEnvironment(Agent& a) {
  auto cfg = common::config::Init();
  if (!cfg) return base::Fail(cfg.error());
  a.cfg = std::move(*cfg);
  return {};
}

Status ConfigureLogging(Agent& a) {
  const auto& z = *Cfg(a).ZaplogAppConfig;
  logger::Settings s;
  s.log_file_paths = z.LogFilePaths;
  s.tags_file_path = z.SentryTagsPath;
  s.base_level = z.BaseLoggerLevel;
  return logger::Configure(s);
}

Status AddErrorLog(Agent&) {
  if (auto st = AddErrorLogWriterTo(kErrorLogPath); !st)
    logger::S()->Warnf("failed to add error log writer: {}", st.error());
  return {};
}

Status StartErrorReporting(Agent& a) {
  sentry::InitOptions o;
  o.dsn = Cfg(a).ZaplogAppConfig->SentryDSN;
  o.release = kReleaseVersion;
  sentry::Init(o);
  if (auto st = logger::AddSentryHandler(sentry::Client()); !st)
    logger::S()->Errorf("Unable to add sentry handler: {}", st.error());
  return {};
}

Status CreateRPCLink(Agent& a) {
  a.agentComm = common::rpc::NewAgentCommunicator(common::rpc::kDefaultSocketPath);
  return {};
}

Status Announce(Agent& a) {
  logger::S()->Infof("starting tarrowind version {}, PID: {}", base::Quote(kReleaseVersion), a.pid);
  return {};
}

Status WaitForMergedConfig(Agent& a) { return WaitForConfig(Cfg(a).WaitForConfig, Cfg(a)); }

Status ArmExitCleanup(Agent& a) {
  a.exitCleanupArmed = true;
  return {};
}

Status StartManager(Agent& a) {
  a.manager = plugins::NewManager(a.plugins, *Cfg(a).ManagerConfig);
  return a.manager->Start();
}

// --- shutdown and exit clean-up ---------------------------------------------------

void StopManager(Agent& a) {
  if (a.manager) a.manager->Stop();
}

void RemovePIDFile(Agent&) {
  if (auto st = common::CleanupPIDFile(kPIDFilePath); !st) {
    sentry::CaptureExceptionAndWait(st.error());
    logger::S()->Fatalf("Unable to cleanup PID file: {}", st.error());
  }
}

void FlushErrorReports(Agent&) { sentry::Flush(); }

void FlushLogger(Agent&) { (void)logger::Sync(); }

void RunExitCleanup(Agent& a) {
  for (const auto& step : ExitCleanup()) step.run(a);
}

[[noreturn]] void Fail(const Step& step, const base::Error& err, Agent& a) {
  const std::string text = fmt::format(fmt::runtime(step.message), err.Message());
  if (step.reportFirst) sentry::CaptureExceptionAndWait(err);
  switch (step.onFailure) {
    case OnFailure::kFatalStderr:
      StderrFatal(text);
    case OnFailure::kEnd:
      logger::S()->Error(text);
      if (a.exitCleanupArmed) RunExitCleanup(a);
      ExitProcess(0);
    case OnFailure::kFatal:
    case OnFailure::kNever:
      break;
  }
  logger::S()->Fatal(text);
}

void RunSteps(const std::vector<Step>& steps, Agent& a) {
  for (const auto& step : steps) {
    if (auto st = step.run(a); !st) Fail(step, st.error(), a);
  }
}

}  // namespace

// Services not listed yet join these lists in their place as they are built.
const std::vector<Step>& DaemonStartup() {
  static const std::vector<Step> steps = {
      {"write the PID file", OnFailure::kFatalStderr, "Unable to create PID file: {}", WritePIDFile},
      {"subscribe to end signals", OnFailure::kNever, "", SubscribeSignals},
      {"read the environment configuration", OnFailure::kFatalStderr, "FATAL ERROR: failed to init config: {}",
       ReadEnvironment},
      {"configure the logger", OnFailure::kFatalStderr, "{}", ConfigureLogging},
      {"add the error log", OnFailure::kNever, "", AddErrorLog},
      {"create the RPC link", OnFailure::kNever, "", CreateRPCLink},
      {"announce the start", OnFailure::kNever, "", Announce},
      {"start error reporting", OnFailure::kNever, "", StartErrorReporting},
      {"wait for the merged configuration", OnFailure::kFatal, "Fatal error {}", WaitForMergedConfig},
      {"arrange the exit clean-up", OnFailure::kNever, "", ArmExitCleanup},
      {"log the start of the agent", OnFailure::kNever, "", [](Agent&) { return LogInfo("Starting agent"); }},
      {"start the plugin manager", OnFailure::kFatal, "failed to start manager: {}", StartManager},
      {"log the running bus", OnFailure::kNever, "", [](Agent&) { return LogInfo("Message Bus started"); }},
  };
  return steps;
}

const std::vector<CleanupStep>& DaemonShutdown() {
  static const std::vector<CleanupStep> steps = {
      {"stop the plugin manager", StopManager},
      {"log the stop", [](Agent&) { (void)LogInfo("Agent stopped"); }},
  };
  return steps;
}

const std::vector<CleanupStep>& ExitCleanup() {
  static const std::vector<CleanupStep> steps = {
      {"remove the PID file", RemovePIDFile},
      {"flush pending error reports", FlushErrorReports},
      {"flush the logger", FlushLogger},
  };
  return steps;
}

const std::vector<Step>& ClearFirewallSteps() {
  static const std::vector<Step> steps = {
      {"read the environment configuration", OnFailure::kFatalStderr, "config init failed: {}", ReadEnvironment},
      {"configure the logger", OnFailure::kFatalStderr, "{}", ConfigureLogging},
  };
  return steps;
}

void RunDaemon() {
  Agent a;
  // Once error reporting runs, a failure that escapes the main task is
  // reported before it ends the process.
  try {
    RunSteps(DaemonStartup(), a);
    const int signo = a.signals->Wait();
    logger::S()->Infof("Caught {} signal, exiting", SignalDescription(signo));
    for (const auto& step : DaemonShutdown()) step.run(a);
    RunExitCleanup(a);
  } catch (...) {
    if (sentry::Client()) sentry::ReportCrash(std::current_exception());
    throw;
  }
  ExitProcess(0);
}

void RunClearFirewall() {
  Agent a;
  RunSteps(ClearFirewallSteps(), a);
  StderrLine("clear-firewall completed");
  (void)logger::Sync();
  ExitProcess(0);
}

}  // namespace tarrowind
