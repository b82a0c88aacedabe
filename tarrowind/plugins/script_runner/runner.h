#pragma once
// A plugin that calls a function periodically and whenever an envelope of
// chosen types arrives; the function returns the period until the next
// periodic call. One worker task: the function never runs twice at once.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/textfmt.h"
#include "tarrowind/logger/logger.h"
#include "tarrowind/plugins/plugin.h"

namespace tarrowind::plugins::scriptrunner {

using TickFn = std::function<base::Duration(const base::Context&)>;

class Runner : public Plugin, public WithPriority, public std::enable_shared_from_this<Runner> {
 public:
  Runner();
  ~Runner() override;

  Runner& WithID(std::string id);
  Runner& WithTickerDuration(base::Duration d);
  Runner& WithOnTickFn(TickFn fn);
  Runner& WithSignalBasedOn(std::vector<messages::MessageType> types);
  Runner& WithShutdownPriority(int p);

  std::string Name() const override { return id_ + " Runner"; }
  int GetShutdownPriority() const override { return shutdownPriority_; }
  base::Status Start(std::shared_ptr<Writer> bus) override;
  void Stop() override;
  void Wait() override;
  // One per signal type; each hands one signal to the worker and returns
  // once the worker took it (or the envelope's lifetime ended).
  std::vector<MessageSubscriber> Subscribers() override;

 private:
  void Work(base::Context ctx);
  void Signal(const base::Context& ctx);

  std::string id_;
  base::Duration tickerDuration_{};
  std::vector<messages::MessageType> signalBasedOn_;
  TickFn onTickFn_;
  int shutdownPriority_ = 1;
  std::shared_ptr<logger::Logger> logger_;

  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t offered_ = 0, taken_ = 0;
  bool started_ = false, stopped_ = false;
  base::CancelFunc stopFunc_;
  std::thread worker_;
};

std::shared_ptr<Runner> NewRunner();

}  // namespace tarrowind::plugins::scriptrunner
