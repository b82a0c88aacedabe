#pragma once
// Error reports of the daemon: entries of the levels error and fatal go to
// the error-reporting service, with the server's identifier as the user.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/sentry/sentry.h"
#include "gustmoor/cmd/srv/log.h"

namespace gustmoor::cmd::srv {

// Where reports go unless QTEL_GUSTMOOR_SENTRY_DSN says otherwise: the
// product's key and project, with no host, so nothing is sent until the
// service's host is configured.
inline constexpr const char* kDefaultSentryDSN = "https://e8a1c6f0d2b9e7a4c3f5d1b8a6e0c9f4@/27";
std::string SentryDSNSetting();

// The server's identifier: the trimmed content of "/var/quorvantel/kxid".
base::Result<std::string> ServerIdentity();

class Reporting {
 public:
  Reporting(Logger& log, std::string dsn, std::function<base::Result<std::string>()> identity = ServerIdentity);

  // After every configuration load: sets the client up the first time
  // reporting is on, then attaches or removes the logger hook.
  void ConfigureSentry(bool enable);
  // Waits up to 5 seconds for pending reports, once set up.
  void Flush();

  bool SetUp() const;
  int Inits() const;
  // Entries handed to the client to send.
  int Sent() const;

 private:
  void Report(Level l, const std::string& msg);

  Logger& log_;
  std::string dsn_;
  std::function<base::Result<std::string>()> identity_;
  mutable std::mutex mu_;
  bool setUp_ = false;
  int inits_ = 0;
  std::atomic<int> sent_{0};
  bool attached_ = false;
  std::shared_ptr<base::sentry::Client> client_;  // none when the DSN names no host
  std::shared_ptr<base::sentry::Scope> scope_;
  std::shared_ptr<const Logger::Hook> hook_;
};

}  // namespace gustmoor::cmd::srv
