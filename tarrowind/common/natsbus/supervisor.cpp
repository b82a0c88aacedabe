#include "tarrowind/common/natsbus/supervisor.h"

#include <algorithm>

#include "base/gofmt.h"
#include "base/taskgroup.h"

namespace tarrowind::common::natsbus {

Supervisor::Supervisor(std::shared_ptr<logger::Logger> log, Config cfg, Backoff backoff)
    : log_(std::move(log)), cfg_(std::move(cfg)), backoff_(backoff) {}

Supervisor::~Supervisor() { Stop(); }

void Supervisor::Watch(std::unique_ptr<Server> server) {
  {
    std::lock_guard lk(mu_);
    server_ = std::move(server);
  }
  RetryLater();
}

void Supervisor::RetryLater() {
  std::lock_guard lk(mu_);
  if (thread_.joinable() || stopping_) return;
  auto t = base::StartThread([this] { Run(); });
  if (!t) {
    log_->Errorf("natsbus: cannot watch the broker: {}", t.error());
    return;
  }
  thread_ = std::move(*t);
}

bool Supervisor::Pause(base::Duration d) {
  std::unique_lock lk(mu_);
  return !cv_.wait_for(lk, d, [&] { return stopping_; });
}

void Supervisor::Run() {
  auto delay = backoff_.first;
  auto grow = [&] { delay = std::min(delay * 2, backoff_.most); };
  std::shared_ptr<Server> server;
  {
    std::lock_guard lk(mu_);
    server = server_;
  }
  auto up_since = base::Clock::now();
  while (!server) {
    if (!Pause(delay)) return;
    auto made = Server::New(log_, cfg_);
    base::Status st = made ? (*made)->Start() : base::Fail(made.error());
    if (!st) {
      grow();
      log_->Warnf("natsbus: broker still unavailable, next try in {}: {}", base::FormatDuration(delay), st.error());
      continue;
    }
    std::unique_lock lk(mu_);
    if (stopping_) {
      lk.unlock();
      (*made)->Stop();
      return;
    }
    server_ = std::move(*made);
    server = server_;
    lk.unlock();
    log_->Infof("natsbus: broker running after an earlier failure; publishers find it through {}",
                cfg_.TokenFilePath);
    delay = backoff_.first;
    up_since = base::Clock::now();
  }
  for (;;) {
    if (!Pause(backoff_.poll)) return;
    if (!server->BrokerExited()) continue;
    if (base::Clock::now() - up_since >= backoff_.healthy) delay = backoff_.first;
    const auto said = server->LastBrokerOutput();
    log_->Errorf("natsbus: broker ended unexpectedly{}{}; restarting it in {}", said.empty() ? "" : ": ", said,
                 base::FormatDuration(delay));
    for (;;) {
      if (!Pause(delay)) return;
      auto st = server->Restart();
      if (st) break;
      grow();
      log_->Warnf("natsbus: broker restart failed, next try in {}: {}", base::FormatDuration(delay), st.error());
    }
    grow();
    up_since = base::Clock::now();
    log_->Infof("natsbus: broker restarted on 127.0.0.1:{}", server->ActualPort());
  }
}

base::Result<ServerStats> Supervisor::Stats() {
  std::shared_ptr<Server> server;
  {
    std::lock_guard lk(mu_);
    server = server_;
  }
  if (!server) return base::Fail("natsbus: server is not running");
  return server->Stats();
}

void Supervisor::Stop() {
  std::shared_ptr<Server> server;
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    server = server_;
  }
  cv_.notify_all();
  // A try under way ends within the broker's start-up time.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  if (server) server->Stop();
}

}  // namespace tarrowind::common::natsbus
