#include "tarrowind/plugins/clienttel/quorvan_api_client/broker_gateway.h"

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
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
    last = std::move(current_);
  }
  return last ? last->Stop() : base::Status{};
}

void GWBrokerSlot::Attach(common::natsbus::Connection nc) {
  // Under the lock throughout: a stop waits for the hand-over rather than
  // leave the new gateway running.
  std::lock_guard lk(mu_);
  if (stopped_) return;
  // The old connection goes to an address where the broker is no more.
  if (auto old = std::exchange(current_, nullptr); old && started_) {
    if (auto st = old->Stop(); !st) log_->Warnf("failed to stop gw reader: {}", st.error());
  }
  // Closed for every holder: whoever holds that port now would be sent the
  // broker's token at each reconnect.
  if (auto old = std::exchange(conn_, nullptr)) natsConnection_Close(old.get());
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
