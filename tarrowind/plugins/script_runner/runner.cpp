/*
 * Runs one worker thread that calls a configured function when a period elapses or a subscribed
 * envelope arrives. Subscriber callbacks enter Signal, which raises offered_ and sleeps until the
 * worker has raised taken_ far enough. Both counters and the stop flag are guarded by mu_ and
 * announced through cv_. The setters take no lock, so they belong before Start; Stop comes before
 * Wait.
 */
#include "tarrowind/plugins/script_runner/runner.h"

#include "base/taskgroup.h"
#include "base/timer.h"

namespace tarrowind::plugins::scriptrunner {

Runner::Runner() : logger_(logger::Named("")) {}

Runner::~Runner() {
  Stop();
  if (worker_.joinable()) worker_.join();
}

Runner& Runner::WithID(std::string id) {
  id_ = std::move(id);
  logger_ = logger::Named(id_);
  return *this;
}
Runner& Runner::WithTickerDuration(base::Duration d) {
  tickerDuration_ = d;
  return *this;
}
Runner& Runner::WithOnTickFn(TickFn fn) {
  onTickFn_ = std::move(fn);
  return *this;
}
Runner& Runner::WithSignalBasedOn(std::vector<messages::MessageType> types) {
  signalBasedOn_ = std::move(types);
  return *this;
}
Runner& Runner::WithShutdownPriority(int p) {
  shutdownPriority_ = p;
  return *this;
}

base::Status Runner::Start(std::shared_ptr<Writer>) {
  std::lock_guard lk(mu_);
  if (started_ || stopped_) return {};
  started_ = true;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  stopFunc_ = cancel;
  // The captured shared_ptr keeps the Runner alive until Work returns, so a shared_ptr must
  // already own it.
  auto t = base::StartThread([self = shared_from_this(), ctx = ctx] { self->Work(ctx); });
  if (!t) return base::Fail(t.error());
  worker_ = std::move(*t);
  logger_->Infof("Plugin Runner started: {}", id_);
  return {};
}

void Runner::Work(base::Context ctx) {
  // Signal types without a function still need the loop: taking their signals releases the callers
  // blocked in Signal.
  if (!onTickFn_ && signalBasedOn_.empty()) return;
  const bool ticking = tickerDuration_ > base::Duration::zero();
  auto period = tickerDuration_;
  auto next = base::TickAfter(period);
  std::unique_lock lk(mu_);
  for (;;) {
    auto ready = [&] { return stopped_ || taken_ < offered_; };
    if (ticking)
      cv_.wait_until(lk, next, ready);
    else
      cv_.wait(lk, ready);
    if (stopped_) break;
    const bool signal = taken_ < offered_;
    if (!signal && base::Clock::now() < next) continue;
    if (signal) {
      ++taken_;
      cv_.notify_all();
    }
    // The function runs unlocked, so Stop and Signal can get mu_ meanwhile; a signal offered now
    // is taken on a later pass.
    lk.unlock();
    if (onTickFn_) {
      auto d = onTickFn_(ctx);
      // Zero or less keeps the period in use: after 30s, a return of 0 means 30s again.
      if (d > base::Duration::zero()) period = d;
    }
    // The next periodic call comes one full period after this one.
    next = base::TickAfter(period);
    lk.lock();
  }
  lk.unlock();
  logger_->Infof("done");
}

void Runner::Signal(const base::Context& ctx) {
  // Registered before the lock is taken: a context that is already done runs
  // the callback at once, on this thread.
  auto reg = ctx.OnDone([this] {
    std::lock_guard g(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  if (stopped_) return;
  // With offered_ at 3 and taken_ at 2, this caller gets ticket 4 and waits for two more takes,
  // its own being the second.
  const uint64_t ticket = ++offered_;
  cv_.notify_all();
  cv_.wait(lk, [&] { return stopped_ || taken_ >= ticket || ctx.Done(); });
  // Given up before the worker took it: withdraw one pending signal.
  if (taken_ < ticket && offered_ > taken_) --offered_;
  lk.unlock();
  reg.reset();
}

std::vector<MessageSubscriber> Runner::Subscribers() {
  std::vector<MessageSubscriber> subs;
  // Subscribers hold no ownership, so a callback that outlives the Runner does nothing.
  std::weak_ptr<Runner> weak = weak_from_this();
  for (auto t : signalBasedOn_)
    subs.push_back({t, [weak](messages::Envelope env) {
                      if (auto self = weak.lock()) self->Signal(env.Context());
                    }});
  return subs;
}

void Runner::Stop() {
  std::lock_guard lk(mu_);
  if (stopped_) return;
  stopped_ = true;
  stopFunc_();
  cv_.notify_all();
}

void Runner::Wait() {
  if (worker_.joinable()) worker_.join();
  logger_->Infof("Plugin Runner finished: {}", id_);
}

std::shared_ptr<Runner> NewRunner() { return std::make_shared<Runner>(); }

}  // namespace tarrowind::plugins::scriptrunner
