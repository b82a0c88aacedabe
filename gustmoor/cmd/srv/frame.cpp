/*
 * Starts the daemon and keeps it running until a signal or a failed configuration load ends it.
 * Main blocks the signals, parses options, opens the log and fills the configuration from the
 * command line, then hands over to mainLoop. Each pass of that loop loads the agent's settings
 * into the same configuration object, builds a new cache and server, and waits for a signal. The
 * alert sender and error reporting belong to Main and so outlast reloads.
 */
#include "gustmoor/cmd/srv/frame.h"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "gustmoor/cmd/srv/log.h"
#include "gustmoor/cmd/srv/options.h"
#include "gustmoor/cmd/srv/reporting.h"

namespace gustmoor::cmd::srv {
namespace {

constexpr size_t kAlertTasks = 4;
// Sources with a report waiting for the agent at once: a few megabytes at
// most.
constexpr size_t kAlertSources = 16384;

// Decides the exit status: 0 for Signalled, 1 for LoadFailed.
enum class Outcome { Signalled, LoadFailed };

Outcome mainLoop(const Constructors& c, const sigset_t& signals, std::shared_ptr<mainConfig> cfg,
                 Reporting& reporting, AlertSender& alerts) {
  for (;;) {
    // Also reached after SIGHUP, so a failed reload ends the daemon instead of keeping the old
    // settings.
    if (auto st = c.getAgentConfig(*cfg); !st) {
      Log().Errorf("failed to get agent config: {}", st.error());
      return Outcome::LoadFailed;
    }
    reporting.ConfigureSentry(cfg->useSentry);

    auto sys = c.newSysWrapper();
    auto li = c.newLocalIface(*sys);
    if (!li) Log().Fatalf("failed to init local interface wrapper: {}", li.error());
    auto cache = c.newCache(cfg, *li, alerts.Func());
    auto srv = c.newServer(cfg, cache, c.newConnWrapper());

    if (cfg->enabled) {
      if (auto st = srv->init(); !st) Log().Fatalf("failed to init server: {}", st.error());
      srv->start();
    } else {
      Log().Infof("server disabled in config, waiting for termination");
    }

    for (;;) {
      int sig = 0;
      if (sigwait(&signals, &sig) != 0) continue;
      if (sig == SIGINT || sig == SIGTERM) {
        Log().Infof("got SIGTERM, quitting.");
        // Also called when the server is disabled and was never initialised or started, so an
        // implementation must accept that.
        srv->stop();
        return Outcome::Signalled;
      }
      if (sig == SIGHUP) {
        Log().Infof("got SIGHUP, reloading.");
        srv->stop();
        // Leaves just the signal loop; the outer loop then loads and builds everything again.
        break;
      }
      Log().Errorf("got {} signal.", sigabbrev_np(sig) ? sigabbrev_np(sig) : "unknown");
    }
  }
}

}  // namespace

int Main(int argc, char** argv, const Constructors& c) {
  // Blocked before any thread starts, so that only the main loop takes them.
  sigset_t signals;
  sigemptyset(&signals);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&signals, s);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = ParseOptions(argc > 0 ? argv[0] : "gustmoor", args);
  if (parsed.kind != ParseResult::Ok) {
    std::fputs(parsed.output.c_str(), stderr);
    return parsed.kind == ParseResult::Help ? 0 : 2;
  }
  const Options& o = parsed.options;

  Log().SetLevel(o.debug ? Level::Debug : Level::Info);
  if (o.log2stderr) {
    Log().SetOutput(STDERR_FILENO, isatty(STDERR_FILENO) == 1);
  } else {
    int fd = ::open(o.log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) Log().Fatalf("Unable open log file: {}.", fmt::format("open {}: {}", o.log, ErrnoText(errno)));
    Log().SetOutput(fd, false);
  }

  auto cfg = std::make_shared<mainConfig>();
  cfg->workers = o.workers;
  cfg->blindTime = o.blind;
  cfg->sockPath = o.socket;
  cfg->confPath = o.config;
  cfg->logPath = o.log;
  cfg->skipLocals = o.skiplocals;

  Reporting reporting(Log(), SentryDSNSetting());
  Log().SetBeforeFatal([&reporting] { reporting.Flush(); });
  // Stands unless mainLoop returns and replaces it.
  Outcome outcome = Outcome::LoadFailed;
  {
    // Scoped so that the sender has ended its tasks before the final flush.
    AlertSender alerts(kAlertTasks, kAlertSources);
    RunGuarded([&] { outcome = mainLoop(c, signals, cfg, reporting, alerts); });
  }
  reporting.Flush();
  Log().Infof("Quit.");
  // The callback refers to the local `reporting`, so it is removed before that goes out of scope.
  Log().SetBeforeFatal(nullptr);
  Log().ClearHooks();
  return outcome == Outcome::Signalled ? 0 : 1;
}

}  // namespace gustmoor::cmd::srv
