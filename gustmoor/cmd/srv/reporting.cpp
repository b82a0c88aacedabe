/*
 * Forwards error and fatal log entries to the error-reporting service through a hook on the
 * logger. The first ConfigureSentry(true) builds client, scope and hook; later calls just attach
 * or detach that hook. Logged entries then reach Report, which sends them with the scope. The
 * mutex guards the setup state and is let go before logging or sending, because Report and Flush
 * take it too.
 */
#include "gustmoor/cmd/srv/reporting.h"

#include "base/identity.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

namespace gustmoor::cmd::srv {
namespace {

constexpr auto kFlushWait = std::chrono::seconds(5);

// Looks at what lies between the last "@" and the next slash of the authority: "key@/27" after the
// scheme leaves nothing, so there is no host, while "key@host/27" leaves "host".
bool HasHost(const std::string& dsn) {
  auto scheme = dsn.find("://");
  std::string authority = dsn.substr(scheme == std::string::npos ? 0 : scheme + 3);
  authority = authority.substr(0, authority.find('/'));
  auto at = authority.rfind('@');
  return !authority.substr(at == std::string::npos ? 0 : at + 1).empty();
}

}  // namespace

std::string SentryDSNSetting() {
  const char* v = std::getenv("QTEL_GUSTMOOR_SENTRY_DSN");
  // A variable that is set but empty still replaces the default.
  return v ? std::string(v) : std::string(kDefaultSentryDSN);
}

base::Result<std::string> ServerIdentity() { return base::ServerIdentity(); }

Reporting::Reporting(Logger& log, std::string dsn, std::function<base::Result<std::string>()> identity)
    : log_(log), dsn_(std::move(dsn)), identity_(std::move(identity)) {}

void Reporting::ConfigureSentry(bool enable) {
  std::unique_lock lk(mu_);
  if (!enable && !setUp_) return;
  if (enable && !setUp_) {
    std::shared_ptr<base::sentry::Client> client;
    if (HasHost(dsn_)) {
      base::sentry::ClientOptions opts;
      opts.dsn = dsn_;
      opts.attach_stacktrace = true;
      auto c = base::sentry::Client::New(std::move(opts));
      if (!c) {
        // A fatal entry can lead back into Report or Flush, which would block on a mutex this
        // thread still holds.
        lk.unlock();
        log_.Fatalf("Unable to init Sentry: {}.", c.error());
      }
      client = *c;
    }
    scope_ = std::make_shared<base::sentry::Scope>();
    // The identity only names the server in reports: without a host to send
    // them to, none is needed.
    if (client) {
      auto id = identity_();
      if (!id) {
        lk.unlock();
        log_.Fatalf("Unable to get the server identity: {}.", id.error());
      }
      scope_->SetUser({*id});
    }
    // May be null when the DSN names no host; setup still completes, and Report drops the entries.
    client_ = std::move(client);
    hook_ = std::make_shared<Logger::Hook>(Logger::Hook{
        {Level::Error, Level::Fatal}, [this](Level l, const std::string& msg) { Report(l, msg); }});
    // Set before the lock is released for the log entry below, so a concurrent call cannot set up
    // a second time.
    setUp_ = true;
    ++inits_;
    lk.unlock();
    log_.Infof("Sentry initialized.");
    lk.lock();
  }
  // The flag keeps repeated loads from adding the hook twice, which would report an entry twice.
  if (enable && !attached_) {
    log_.AddHook(hook_);
    attached_ = true;
  } else if (!enable) {
    log_.ClearHooks();
    attached_ = false;
  }
  lk.unlock();
  log_.Debugf("Sentry enabled? {}.", enable);
}

void Reporting::Report(Level l, const std::string& msg) {
  std::shared_ptr<base::sentry::Client> client;
  std::shared_ptr<base::sentry::Scope> scope;
  {
    // The shared pointers are copied under the lock, so sending happens without it and the client
    // lives until the call is done.
    std::lock_guard lk(mu_);
    client = client_;
    scope = scope_;
  }
  if (!client) return;
  sent_.fetch_add(1);
  base::sentry::Event ev;
  ev.level = l == Level::Fatal ? base::sentry::Level::Fatal : base::sentry::Level::Error;
  ev.message = msg;
  client->CaptureEvent(std::move(ev), scope.get());
  // The process ends right after a fatal entry.
  if (l == Level::Fatal) client->Flush(kFlushWait);
}

void Reporting::Flush() {
  std::shared_ptr<base::sentry::Client> client;
  {
    std::lock_guard lk(mu_);
    if (!setUp_) return;
    client = client_;
  }
  log_.Debugf("Flushing Sentry caches.");
  if (client) client->Flush(kFlushWait);
}

bool Reporting::SetUp() const {
  std::lock_guard lk(mu_);
  return setUp_;
}

int Reporting::Sent() const { return sent_.load(); }

int Reporting::Inits() const {
  std::lock_guard lk(mu_);
  return inits_;
}

}  // namespace gustmoor::cmd::srv
