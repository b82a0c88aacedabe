#pragma once
// A bus writer for sensor tests: keeps every envelope sent.
#include <cstdint>
#include <mutex>
#include <vector>

#include "base/testing/testutil.h"
#include "tarrowind/plugins/plugin.h"

namespace tarrowind::plugins::sensor::testing {

class RecordingBus : public Writer {
 public:
  bool Send(EnvelopeRef env) override {
    std::lock_guard lk(mu_);
    if (envs_.size() >= takes_) {
      ++refused_;
      return false;
    }
    envs_.push_back(std::move(env));
    return true;
  }
  // Takes `n` envelopes and refuses the rest, as a stopped bus does.
  void RefuseAfter(size_t n) {
    std::lock_guard lk(mu_);
    takes_ = n;
  }
  size_t Refused() const {
    std::lock_guard lk(mu_);
    return refused_;
  }
  std::vector<EnvelopeRef> Envelopes() const {
    std::lock_guard lk(mu_);
    return envs_;
  }
  // The incidents of every envelope, in order.
  std::vector<messages::Incident> Incidents() const {
    std::vector<messages::Incident> out;
    for (auto& e : Envelopes()) {
      if (auto* v = e->Content.As<std::vector<messages::Incident>>()) out.insert(out.end(), v->begin(), v->end());
    }
    return out;
  }
  bool WaitForIncidents(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(15)) const {
    return qtel::testing::WaitUntil([&] { return Incidents().size() >= n; }, timeout);
  }

 private:
  mutable std::mutex mu_;
  std::vector<EnvelopeRef> envs_;
  size_t takes_ = SIZE_MAX;
  size_t refused_ = 0;
};

}  // namespace tarrowind::plugins::sensor::testing
