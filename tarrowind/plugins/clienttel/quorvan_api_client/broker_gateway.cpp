#include "tarrowind/plugins/clienttel/quorvan_api_client/broker_gateway.h"

#include "base/taskgroup.h"

namespace tarrowind::plugins::clienttel::quorvanapiclient {

GWBrokerSlot::GWBrokerSlot(Make make, common::natsbus::Connection first, std::shared_ptr<logger::Logger> log)
    : make_(std::move(make)), log_(std::move(log)) {
  if (first) current_ = make_(conn_ = std::move(first));
}

base::Status GWBrokerSlot::Start(GWHandler handler, GWReporters reporters) {
  std::lock_guard lk(mu_);
  started_ = true;
  handler_ = std::move(handler);
  reporters_ = std::move(reporters);
  if (!current_) return {};
  if (auto st = current_->Start(handler_, reporters_); !st) {
    current_.reset();
    return st;
  }
  return {};
}

base::Status GWBrokerSlot::Stop() {
  std::shared_ptr<GWMonitor> last;
  std::vector<Retiring> retiring;
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
    last = std::move(current_);
    retiring = std::move(retiring_);
  }
  auto st = last ? last->Stop() : base::Status{};
  for (auto& r : retiring) {
    if (r.thread.joinable()) r.thread.join();
    if (r.unstopped) (void)r.unstopped->Stop();
  }
  return st;
}

void GWBrokerSlot::Attach(common::natsbus::Connection nc) {
  // Under the lock throughout: a stop waits for the hand-over rather than
  // leave the new gateway running. Nothing here waits for the old gateway.
  std::lock_guard lk(mu_);
  if (stopped_) return;
  auto old = std::exchange(current_, nullptr);
  if (old) old->Retire();
  // Closed first, for every holder: a fetch or an acknowledgement on it
  // fails at once, and the message in hand comes again from the broker
  // under its id. It is not left to whoever holds that port now either.
  if (auto was = std::exchange(conn_, nullptr)) natsConnection_Close(was.get());
  if (old && started_) {
    // Threads whose gateway has ended are let go of here.
    std::erase_if(retiring_, [](Retiring& r) {
      if (!r.done->load() || !r.thread.joinable()) return false;
      r.thread.join();
      return true;
    });
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto t = base::StartThread([old, done, log = log_] {
      if (auto st = old->Stop(); !st) log->Warnf("failed to stop gw reader: {}", st.error());
      done->store(true);
    });
    // Without a thread to spare it is stopped with the slot.
    if (t) retiring_.push_back({std::move(*t), std::move(done), nullptr});
    else retiring_.push_back({std::thread(), std::move(done), old});
  }
  conn_ = nc;
  auto next = make_(std::move(nc));
  if (started_) {
    if (auto st = next->Start(handler_, reporters_); !st) {
      log_->Errorf("failed to start api gw server: {}", st.error());
      return;
    }
  }
  current_ = std::move(next);
}

}  // namespace tarrowind::plugins::clienttel::quorvanapiclient
