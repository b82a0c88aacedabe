#include "tarrowind/common/natsbus/supervisor.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "base/fdio.h"
#include "base/textfmt.h"
#include "base/sync.h"
#include "base/taskgroup.h"

namespace tarrowind::common::natsbus {

// Shared with the keeper's thread, which may outlive Stop while a try of
// its own is still under way.
struct Supervisor::State : std::enable_shared_from_this<State> {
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
  // The consumer's connection that is watched (by number), and whether it
  // closed since.
  uint64_t connections = 0;
  uint64_t consumerConnection = 0;
  bool consumerLost = false;
  // Readable once Stop or EndRestarts was called, or the consumer's
  // connection closed: the thread sleeps in poll on it beside the broker's
  // process descriptor.
  base::UniqueFd wake{eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  base::StopSignal finished;
  // The consumer and the broker its connection goes to (a generation);
  // one hand-over at a time.
  std::mutex announceMu;
  std::function<void(Connection)> consume;
  uint64_t consumerGeneration = 0;

  enum class Woke { kTime, kExited, kHalt, kLost };
  // Sleeps for `d` (forever when negative) or until `exit_fd` is readable
  // (none when negative); kHalt once the keeper is to start no broker, and,
  // when `lost` is asked for, kLost once the consumer's connection closed.
  Woke Sleep(base::Duration d, int exit_fd, bool lost = false);
  bool Halted() {
    std::lock_guard lk(mu);
    return stopping || restartsEnded;
  }
  void Wake() {
    uint64_t one = 1;
    [[maybe_unused]] auto n = write(wake.Get(), &one, sizeof one);
    cv.notify_all();
  }
  bool TakeLost() {
    std::lock_guard lk(mu);
    return std::exchange(consumerLost, false);
  }
  // A connection for the consumer, watched from now on in place of the one
  // before it.
  base::Result<Connection> ConnectConsumer(Server& s);
  // On the client library's thread: only what the keeper's thread needs to
  // know. Connections the consumer no longer uses, and any at the stop, are
  // of no concern.
  void ConsumerClosed(uint64_t connection) {
    {
      std::lock_guard lk(mu);
      if (connection != consumerConnection || stopping || restartsEnded) return;
      consumerLost = true;
    }
    Wake();
  }
  void Run();
  // Hands the consumer a connection to the running broker when it has none
  // to it, its own going to an earlier one or having closed: connections
  // never reconnect by themselves, as the old address may have changed
  // hands. False when no connection could be made.
  bool Announce();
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

Supervisor::State::Woke Supervisor::State::Sleep(base::Duration d, int exit_fd, bool lost) {
  const bool forever = d < base::Duration::zero();
  const auto until = base::Clock::now() + d;
  const int poll_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(backoff.poll).count());
  for (;;) {
    if (Halted()) return Woke::kHalt;
    if (lost && TakeLost()) return Woke::kLost;
    pollfd fds[2];
    int n = 0, woken = -1, exited = -1;
    if (wake.Valid()) fds[woken = n++] = {wake.Get(), POLLIN, 0};
    if (exit_fd >= 0) fds[exited = n++] = {exit_fd, POLLIN, 0};
    int timeout = forever ? -1
                          : static_cast<int>(std::max<int64_t>(
                                0, std::chrono::ceil<std::chrono::milliseconds>(until - base::Clock::now()).count()));
    // Without the wake-up descriptor a stop is seen only now and then.
    if (!wake.Valid()) timeout = timeout < 0 ? poll_ms : std::min(timeout, poll_ms);
    int r = poll(fds, static_cast<nfds_t>(n), timeout);
    if (r < 0 && errno == EINTR) continue;
    // A closed connection wakes the thread whether or not this sleep asks
    // for it; a stop is seen through the flags.
    if (woken >= 0 && fds[woken].revents != 0) {
      uint64_t count;
      [[maybe_unused]] auto got = read(wake.Get(), &count, sizeof count);
    }
    if (Halted()) return Woke::kHalt;
    if (exited >= 0 && fds[exited].revents != 0) return Woke::kExited;
    if (lost && TakeLost()) return Woke::kLost;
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

base::Result<Connection> Supervisor::ConnectConsumer(Server& server) { return s_->ConnectConsumer(server); }

base::Result<Connection> Supervisor::State::ConnectConsumer(Server& s) {
  uint64_t number;
  {
    std::lock_guard lk(mu);
    number = ++connections;
    consumerConnection = number;
    consumerLost = false;
  }
  return s.InternalConnect([self = weak_from_this(), number] {
    if (auto state = self.lock()) state->ConsumerClosed(number);
  });
}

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

bool Supervisor::State::Announce() {
  std::lock_guard announcing(announceMu);
  std::shared_ptr<Server> s;
  uint64_t gen;
  {
    std::lock_guard lk(mu);
    if (stopping || restartsEnded) return true;
    s = server;
    gen = generation;
  }
  if (!consume || !s) return true;
  if (gen == consumerGeneration) return true;
  auto conn = ConnectConsumer(*s);
  if (!conn) {
    log->Errorf("natsbus: failed to create client connection: {}", conn.error());
    return false;
  }
  consumerGeneration = gen;
  log->Info("natsbus: client connection established for API consumer");
  consume(std::move(*conn));
  return true;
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
  // A hand-over to the consumer that is due: its connection closed while
  // the broker runs, or none could be made. One that keeps closing is
  // replaced after a growing pause, as a broker that keeps ending is.
  std::optional<base::Clock::time_point> handOverAt;
  base::Duration handOverDelay{};
  auto handed = base::Clock::now();
  auto handOverFailed = [&] {
    const auto d = std::max(handOverDelay, backoff.first);
    handOverAt = base::Clock::now() + d;
    handOverDelay = std::min(d * 2, backoff.most);
    log->Warnf("natsbus: next try to connect the API consumer in {}", base::FormatDuration(d));
  };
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
    handed = base::Clock::now();
    if (!Announce()) handOverFailed();
    delay = backoff.first;
    up_since = base::Clock::now();
  }
  for (;;) {
    // The kernel says when the broker ends and when the consumer's
    // connection closes; nothing is looked at meanwhile.
    const int exit_fd = current->ExitFd();
    base::Duration d = exit_fd >= 0 ? base::Duration(-1) : backoff.poll;
    if (handOverAt) {
      const auto left = std::max<base::Duration>(base::Duration::zero(), *handOverAt - base::Clock::now());
      d = d < base::Duration::zero() ? left : std::min(d, left);
    }
    const auto woke = Sleep(d, exit_fd, true);
    if (woke == Woke::kHalt) return LeaveAtStop(current);
    if (!current->BrokerExited()) {
      // The broker still runs as the keeper's child, so its port is still
      // its own: a new connection goes to the same broker.
      if (woke == Woke::kLost) {
        if (base::Clock::now() - handed >= backoff.healthy) handOverDelay = {};
        handOverAt = base::Clock::now() + handOverDelay;
        log->Warnf("natsbus: the API consumer's connection closed while the broker runs; a new one {}",
                   handOverDelay.count() == 0 ? std::string("now") : "in " + base::FormatDuration(handOverDelay));
        handOverDelay = std::clamp(handOverDelay * 2, backoff.first, backoff.most);
        std::lock_guard lk(announceMu);
        consumerGeneration = 0;
      } else if (handOverAt && base::Clock::now() >= *handOverAt) {
        handOverAt.reset();
        handed = base::Clock::now();
        if (!Announce()) handOverFailed();
      }
      continue;
    }
    // The restart hands over a connection anyway.
    handOverAt.reset();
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
    handed = base::Clock::now();
    if (!Announce()) handOverFailed();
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
