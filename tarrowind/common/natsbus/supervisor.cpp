#include "tarrowind/common/natsbus/supervisor.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>

#include "base/fdio.h"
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
  bool restartsEnded = false;
  bool running = false;  // the thread was started
  std::shared_ptr<Server> server;
  // Counts the brokers that came up: the first, and each restart.
  uint64_t generation = 0;
  // Readable once Stop or EndRestarts was called: the thread sleeps in poll
  // on it beside the broker's process descriptor.
  base::UniqueFd wake{eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  base::StopSignal finished;
  // The consumer and the broker its connection goes to (a generation);
  // one hand-over at a time.
  std::mutex announceMu;
  std::function<void(Connection)> consume;
  uint64_t consumerGeneration = 0;

  enum class Woke { kTime, kExited, kHalt };
  // Sleeps for `d` (forever when negative) or until `exit_fd` is readable
  // (none when negative); kHalt once the keeper is to start no broker.
  Woke Sleep(base::Duration d, int exit_fd);
  bool Halted() {
    std::lock_guard lk(mu);
    return stopping || restartsEnded;
  }
  void Wake() {
    uint64_t one = 1;
    [[maybe_unused]] auto n = write(wake.Get(), &one, sizeof one);
    cv.notify_all();
  }
  void Run();
  // Hands the consumer a connection to the running broker when its own
  // goes to an earlier one: connections never reconnect by themselves, as
  // the old address may have changed hands.
  void Announce();
  // The thread's own broker goes with it: a broker dies with the thread
  // that started it, and it must be stopped cleanly before that.
  void Leave(const std::shared_ptr<Server>& s) {
    if (s) s->Stop();
    finished.Close();
  }
  // With restarts ended, the running broker serves until Stop.
  void LeaveAtStop(const std::shared_ptr<Server>& s) {
    {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return stopping; });
    }
    Leave(s);
  }
};

Supervisor::State::Woke Supervisor::State::Sleep(base::Duration d, int exit_fd) {
  const bool forever = d < base::Duration::zero();
  const auto until = base::Clock::now() + d;
  const int poll_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(backoff.poll).count());
  for (;;) {
    if (Halted()) return Woke::kHalt;
    pollfd fds[2];
    int n = 0, exited = -1;
    if (wake.Valid()) fds[n++] = {wake.Get(), POLLIN, 0};
    if (exit_fd >= 0) fds[exited = n++] = {exit_fd, POLLIN, 0};
    int timeout = forever ? -1
                          : static_cast<int>(std::max<int64_t>(
                                0, std::chrono::ceil<std::chrono::milliseconds>(until - base::Clock::now()).count()));
    // Without the wake-up descriptor a stop is seen only now and then.
    if (!wake.Valid()) timeout = timeout < 0 ? poll_ms : std::min(timeout, poll_ms);
    int r = poll(fds, static_cast<nfds_t>(n), timeout);
    if (r < 0 && errno == EINTR) continue;
    if (Halted()) return Woke::kHalt;
    if (exited >= 0 && fds[exited].revents != 0) return Woke::kExited;
    if (!forever && base::Clock::now() >= until) return Woke::kTime;
  }
}

Supervisor::Supervisor(std::shared_ptr<logger::Logger> log, Config cfg, Backoff backoff)
    : s_(std::make_shared<State>()) {
  s_->log = std::move(log);
  s_->cfg = std::move(cfg);
  s_->backoff = backoff;
}

Supervisor::~Supervisor() { Stop(); }

void Supervisor::Watch(std::unique_ptr<Server> server) {
  uint64_t generation = 0;
  {
    std::lock_guard lk(s_->mu);
    if (server) generation = ++s_->generation;
    s_->server = std::move(server);
  }
  {
    std::lock_guard lk(s_->announceMu);
    // Whoever started it connected to it.
    if (generation != 0) s_->consumerGeneration = generation;
  }
  RetryLater();
}

void Supervisor::RetryLater() {
  std::lock_guard lk(s_->mu);
  if (s_->running || s_->stopping || s_->restartsEnded) return;
  auto t = base::StartThread([s = s_] { s->Run(); });
  if (!t) {
    s_->log->Errorf("natsbus: cannot watch the broker: {}", t.error());
    return;
  }
  t->detach();
  s_->running = true;
}

void Supervisor::OnNewAddress(std::function<void(Connection)> consume) {
  {
    std::lock_guard lk(s_->announceMu);
    s_->consume = std::move(consume);
  }
  s_->Announce();
}

void Supervisor::State::Announce() {
  std::lock_guard announcing(announceMu);
  std::shared_ptr<Server> s;
  uint64_t gen;
  {
    std::lock_guard lk(mu);
    if (stopping || restartsEnded) return;
    s = server;
    gen = generation;
  }
  if (!consume || !s) return;
  if (gen == consumerGeneration) return;
  auto conn = s->InternalConnect();
  if (!conn) {
    log->Errorf("natsbus: failed to create client connection: {}", conn.error());
    return;
  }
  consumerGeneration = gen;
  log->Info("natsbus: client connection established for API consumer");
  consume(std::move(*conn));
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
    if (Sleep(delay, -1) == Woke::kHalt) return Leave(nullptr);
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
      if (stopping || restartsEnded) return Leave(started);
      server = started;
      ++generation;
    }
    current = started;
    log->Infof("natsbus: broker running after an earlier failure; publishers find it through {}", cfg.TokenFilePath);
    Announce();
    delay = backoff.first;
    up_since = base::Clock::now();
  }
  for (;;) {
    // The kernel says when the broker ends; nothing is looked at meanwhile.
    const int exit_fd = current->ExitFd();
    const auto woke = Sleep(exit_fd >= 0 ? base::Duration(-1) : backoff.poll, exit_fd);
    if (woke == Woke::kHalt) return LeaveAtStop(current);
    if (!current->BrokerExited()) continue;
    if (base::Clock::now() - up_since >= backoff.healthy) delay = backoff.first;
    const auto said = current->LastBrokerOutput();
    log->Errorf("natsbus: broker ended unexpectedly{}{}; restarting it in {}", said.empty() ? "" : ": ", said,
                base::FormatDuration(delay));
    for (;;) {
      if (Sleep(delay, -1) == Woke::kHalt) return LeaveAtStop(current);
      auto st = current->Restart();
      if (st) break;
      grow();
      log->Warnf("natsbus: broker restart failed, next try in {}: {}", base::FormatDuration(delay), st.error());
    }
    grow();
    up_since = base::Clock::now();
    {
      std::lock_guard lk(mu);
      ++generation;
    }
    log->Infof("natsbus: broker restarted on 127.0.0.1:{}", current->ActualPort());
    Announce();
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

void Supervisor::EndRestarts() {
  {
    std::lock_guard lk(s_->mu);
    s_->restartsEnded = true;
  }
  s_->Wake();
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
  s_->Wake();
  const auto shutdown = s_->cfg.ShutdownTimeout.count() > 0 ? s_->cfg.ShutdownTimeout : std::chrono::seconds(10);
  if (running && s_->finished.WaitFor(shutdown + std::chrono::seconds(1))) return;
  // No thread, or one busy with a start or restart: the broker that runs is
  // stopped from here; the try stops its own when it ends.
  if (server) server->Stop();
}

}  // namespace tarrowind::common::natsbus
