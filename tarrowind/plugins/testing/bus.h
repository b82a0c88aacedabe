#pragma once
// For the policy plugins' tests: the plugins under test run on the real
// plugin manager and bus, beside a plugin that records every envelope of the
// types it is told, in the order the bus hands them over, and answers their
// finalizers the way the rules manager would.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/testing/testutil.h"
#include "tarrowind/common/config/config.h"
#include "tarrowind/plugins/manager.h"
#include "tarrowind/plugins/plugin.h"

namespace tarrowind::plugins::testing {

class Recorder : public Plugin {
 public:
  // `on_envelope` runs in the bus handler before the envelope is recorded;
  // by default a finalizer is called with no error.
  explicit Recorder(std::vector<messages::MessageType> types,
                    std::function<void(const messages::Envelope&)> on_envelope = {})
      : types_(std::move(types)), on_(std::move(on_envelope)) {}

  std::string Name() const override { return "Recorder"; }
  base::Status Start(std::shared_ptr<Writer> bus) override {
    std::lock_guard lk(mu_);
    bus_ = std::move(bus);
    return {};
  }
  void Stop() override {}
  void Wait() override {}
  std::vector<MessageSubscriber> Subscribers() override {
    std::vector<MessageSubscriber> subs;
    for (auto t : types_)
      subs.push_back({t, [this](messages::Envelope env) {
                        if (on_) {
                          on_(env);
                        } else if (env.Finalizer) {
                          env.Finalizer({});
                        }
                        std::lock_guard lk(mu_);
                        envs_.push_back(std::move(env));
                      }});
    return subs;
  }

  // Puts an envelope on the bus as a sensor would.
  void Send(messages::MessageType type, messages::Content content, std::string txid = "") {
    auto env = std::make_shared<messages::Envelope>();
    env->Type = type;
    env->Content = std::move(content);
    env->TxID = std::move(txid);
    std::shared_ptr<Writer> bus;
    {
      std::lock_guard lk(mu_);
      bus = bus_;
    }
    bus->Send(std::move(env));
  }

  std::vector<messages::Envelope> Envelopes() const {
    std::lock_guard lk(mu_);
    return envs_;
  }
  std::vector<messages::Envelope> Of(messages::MessageType type) const {
    std::vector<messages::Envelope> out;
    for (auto& e : Envelopes())
      if (e.Type == type) out.push_back(e);
    return out;
  }
  bool WaitFor(messages::MessageType type, size_t n,
               std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    return qtel::testing::WaitUntil([&] { return Of(type).size() >= n; }, timeout);
  }
  void Clear() {
    std::lock_guard lk(mu_);
    envs_.clear();
  }

 private:
  const std::vector<messages::MessageType> types_;
  std::function<void(const messages::Envelope&)> on_;
  mutable std::mutex mu_;
  std::shared_ptr<Writer> bus_;
  std::vector<messages::Envelope> envs_;
};

inline common::config::ManagerConfig ManagerSettings() {
  common::config::ManagerConfig c;
  c.MessageLifetimeTimeout = std::chrono::minutes(6);
  c.MessageGraceTimeout = std::chrono::seconds(30);
  c.MaxConcurrentMessages = 40;
  c.PluginShutdownTimeout = std::chrono::seconds(20);
  return c;
}

// The plugins, started in order on a real manager; stopped when it dies.
class Running {
 public:
  explicit Running(std::vector<std::shared_ptr<Plugin>> plugins)
      : manager_(NewManager(std::move(plugins), ManagerSettings())) {
    started_ = manager_->Start().has_value();
  }
  ~Running() { Stop(); }
  bool Started() const { return started_; }
  void Stop() {
    if (started_ && !stopped_) manager_->Stop();
    stopped_ = true;
  }

 private:
  std::unique_ptr<Manager> manager_;
  bool started_ = false;
  bool stopped_ = false;
};

}  // namespace tarrowind::plugins::testing
