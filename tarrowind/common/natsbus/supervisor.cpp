#include "tarrowind/common/natsbus/supervisor.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "base/textfmt.h"
#include "base/sync.h"
#include "base/taskgroup.h"

namespace tarrowind::common::natsbus {

// Shared with the keeper's thread, which may outlive Stop while a try of
// its own is still under way.
struct Supervisor::State {
  std::shared_ptr<logger::Logger> log;
  Config cfg;
  Backoff backoff;
  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  bool running = false;  // the thread was started
  std::shared_ptr<Server> server;
  base::StopSignal finished;

  // False when Stop came first.
  bool Pause(base::Duration d) {
    std::unique_lock lk(mu);
    return !cv.wait_for(lk, d, [&] { return stopping; });
  }
  void Run();
  // The thread's own broker goes with it: a broker dies with the thread
  // that started it, and it must be stopped cleanly before that.
  void Leave(const std::shared_ptr<Server>& s) {
    if (s) s->Stop();
    finished.Close();
  }
};

Supervisor::Supervisor(std::shared_ptr<logger::Logger> log, Config cfg, Backoff backoff)
    : s_(std::make_shared<State>()) {
  s_->log = std::move(log);
  s_->cfg = std::move(cfg);
  s_->backoff = backoff;
}

Supervisor::~Supervisor() { Stop(); }

void Supervisor::Watch(std::unique_ptr<Server> server) {
  {
    std::lock_guard lk(s_->mu);
    s_->server = std::move(server);
  }
  RetryLater();
}

void Supervisor::RetryLater() {
  std::lock_guard lk(s_->mu);
  if (s_->running || s_->stopping) return;
  auto t = base::StartThread([s = s_] { s->Run(); });
  if (!t) {
    s_->log->Errorf("natsbus: cannot watch the broker: {}", t.error());
    return;
  }
  t->detach();
  s_->running = true;
}

void Supervisor::State::Run() {
  auto delay = backoff.first;
  auto grow = [&] { delay = std::min(delay * 2, backoff.most); };
  std::shared_ptr<Server> current;
  {
    std::lock_guard lk(mu);
    current = server;
  }
  auto up_since = base::Clock::now();
  while (!current) {
    if (!Pause(delay)) return Leave(nullptr);
    auto made = Server::New(log, cfg);
    base::Status st = made ? (*made)->Start() : base::Fail(made.error());
    if (!st) {
      grow();
      log->Warnf("natsbus: broker still unavailable, next try in {}: {}", base::FormatDuration(delay), st.error());
      continue;
    }
    std::shared_ptr<Server> started = std::move(*made);
    {
      std::lock_guard lk(mu);
      if (!stopping) server = started;
    }
    if (!Pause(base::Duration::zero())) return Leave(started);
    current = started;
    log->Infof("natsbus: broker running after an earlier failure; publishers find it through {}", cfg.TokenFilePath);
    delay = backoff.first;
    up_since = base::Clock::now();
  }
  for (;;) {
    if (!Pause(backoff.poll)) return Leave(current);
    if (!current->BrokerExited()) continue;
    if (base::Clock::now() - up_since >= backoff.healthy) delay = backoff.first;
    const auto said = current->LastBrokerOutput();
    log->Errorf("natsbus: broker ended unexpectedly{}{}; restarting it in {}", said.empty() ? "" : ": ", said,
                base::FormatDuration(delay));
    for (;;) {
      if (!Pause(delay)) return Leave(current);
      auto st = current->Restart();
      if (st) break;
      grow();
      log->Warnf("natsbus: broker restart failed, next try in {}: {}", base::FormatDuration(delay), st.error());
    }
    grow();
    up_since = base::Clock::now();
    log->Infof("natsbus: broker restarted on 127.0.0.1:{}", current->ActualPort());
  }
}

base::Result<ServerStats> Supervisor::Stats() {
  std::shared_ptr<Server> server;
  {
    std::lock_guard lk(s_->mu);
    server = s_->server;
  }
  if (!server) return base::Fail("natsbus: server is not running");
  return server->Stats();
}

void Supervisor::Stop() {
  std::shared_ptr<Server> server;
  bool running;
  {
    std::lock_guard lk(s_->mu);
    if (s_->stopping) return;
    s_->stopping = true;
    server = s_->server;
    running = s_->running;
  }
  s_->cv.notify_all();
  const auto shutdown = s_->cfg.ShutdownTimeout.count() > 0 ? s_->cfg.ShutdownTimeout : std::chrono::seconds(10);
  if (running && s_->finished.WaitFor(shutdown + std::chrono::seconds(1))) return;
  // No thread, or one busy with a start or restart: the broker that runs is
  // stopped from here; the try stops its own when it ends.
  if (server) server->Stop();
}

}  // namespace tarrowind::common::natsbus
