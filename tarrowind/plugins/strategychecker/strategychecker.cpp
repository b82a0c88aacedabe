/*
 * Polls the CSF state on one background thread and moves the stored strategy along with it.
 * DetectStrategyChange compares the stored value with Detect once per period; a difference must
 * survive EnsureChanged before Apply saves it, wakes the agent and announces it. Both waits in
 * that path hang on the same cancellable context, so Stop ends either of them early, and Wait then
 * joins the thread.
 */
#include "tarrowind/plugins/strategychecker/strategychecker.h"

#include <nlohmann/json.hpp>

#include "base/taskgroup.h"

namespace tarrowind::plugins::strategychecker {

using common::StrategyType;

std::shared_ptr<StrategyChecker> New(std::shared_ptr<common::strategy::Strategy> strategy,
                                     std::shared_ptr<common::rpc::AgentCommunicator> agent_communicator,
                                     std::shared_ptr<subsys::csf::API> csf_checker, base::Duration timeout,
                                     base::Duration ensure_delay) {
  return std::make_shared<StrategyChecker>(std::move(strategy), std::move(agent_communicator), std::move(csf_checker),
                                           timeout, ensure_delay);
}

StrategyChecker::StrategyChecker(std::shared_ptr<common::strategy::Strategy> strategy,
                                 std::shared_ptr<common::rpc::AgentCommunicator> agent_communicator,
                                 std::shared_ptr<subsys::csf::API> csf_checker, base::Duration timeout,
                                 base::Duration ensure_delay)
    : strategy_(std::move(strategy)),
      agent_communicator_(std::move(agent_communicator)),
      csf_checker_(std::move(csf_checker)),
      timeout_(timeout),
      ensure_delay_(ensure_delay),
      logger_(logger::Named(kName)),
      done_(base::WithCancel(base::Context::Background())) {}

// The task uses `this`, so it has to be joined before the members go; destroying a joinable
// std::thread would also terminate the process.
StrategyChecker::~StrategyChecker() {
  Stop();
  Wait();
}

base::Status StrategyChecker::Start(std::shared_ptr<Writer> bus) {
  // Set before the thread starts, because Apply reads bus_ from that thread without a lock.
  bus_ = std::move(bus);
  auto t = base::StartThread([this] { DetectStrategyChange(); });
  if (!t) return base::Fail(t.error());
  std::lock_guard lk(mu_);
  task_ = std::move(*t);
  return {};
}

void StrategyChecker::Stop() { done_.cancel(); }

void StrategyChecker::Wait() {
  std::thread t;
  {
    std::lock_guard lk(mu_);
    // Moving the handle out under the lock lets exactly one caller join. A later or concurrent
    // caller finds an empty handle and returns at once.
    t = std::move(task_);
  }
  if (t.joinable()) t.join();
}

StrategyType StrategyChecker::Detect() const {
  auto running = csf_checker_->IsRunning();
  if (!running) {
    logger_->Errorf("Failed to check CSF state: {}", running.error());
    return StrategyType(common::kStrategyPrimaryIDS);
  }
  return StrategyType(*running ? common::kStrategyCSFCoop : common::kStrategyPrimaryIDS);
}

bool StrategyChecker::EnsureChanged(const StrategyType& detected) {
  // WaitFor returns true when the context was cancelled, not when the delay ran out.
  if (done_.ctx.WaitFor(ensure_delay_)) return false;
  return Detect() == detected;
}

void StrategyChecker::DetectStrategyChange() {
  // A ticker: one check per period, the first one period after start; a
  // check that overruns its period is followed by the next at once.
  auto next = base::Clock::now() + timeout_;
  for (;;) {
    if (done_.ctx.WaitUntil(next)) break;
    next += timeout_;
    // Keeps missed periods from piling up. With a 10 s period, a check that starts at 10 and ends
    // at 95 is followed by two prompt checks, not by one each for 20, 30 and so on up to 90.
    if (next < base::Clock::now()) next = base::Clock::now();

    const StrategyType current = strategy_->Value();
    const StrategyType detected = Detect();
    if (detected == current) continue;
    logger_->Infof("Strategy change detected: {} -> {}, waiting to ensure stability", current, detected);
    if (EnsureChanged(detected)) {
      Apply(current, detected);
    } else {
      logger_->Infof("Strategy change was temporary, keeping current strategy: {}", current);
    }
  }
  logger_->Debug("Left from detectStrategyChange loop");
}

void StrategyChecker::Apply(const StrategyType& current, const StrategyType& next) {
  logger_->Infof("Strategy change confirmed: {} -> {}", current, next);
  // A failed save is only logged; the wake-up and the announcement still follow.
  if (auto st = strategy_->Save(next); !st) logger_->Errorf("Can't save new strategy: {}", st.error());

  // The companion agent need not answer; nobody waits for the request.
  auto wakeup = base::StartThread([comm = agent_communicator_, log = logger_] {
    auto r = comm->SendRequest({{"wakeup"}, nlohmann::json::object()}, false);
    if (!r) log->Error(r.error().Message());
  });
  if (wakeup) {
    // The detached thread may outlive this object, which is why its lambda holds copies of the
    // shared pointers and not `this`.
    wakeup->detach();
  } else {
    logger_->Error(wakeup.error().Message());
  }

  auto env = std::make_shared<messages::Envelope>();
  env->Type = messages::MessageType::StrategyChange;
  env->Content = next;
  bus_->Send(std::move(env));
}

}  // namespace tarrowind::plugins::strategychecker
