#pragma once
// Plugin "StrategyChecker": watches whether CSF runs on the host and, once a
// change has held for a short confirmation delay, switches the process-wide
// firewall strategy ("CSF_COOP" while CSF runs, "PRIMARY_IDS" otherwise),
// wakes the companion agent and announces the new strategy on the bus.
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/textfmt.h"
#include "tarrowind/common/rpc/rpc.h"
#include "tarrowind/common/strategy/strategy.h"
#include "tarrowind/logger/logger.h"
#include "tarrowind/plugins/plugin.h"
#include "tarrowind/subsys/csf/csf.h"

namespace tarrowind::plugins::strategychecker {

inline constexpr const char* kName = "StrategyChecker";

class StrategyChecker : public Plugin {
 public:
  // `timeout` is the check period, `ensure_delay` how long a change must hold.
  StrategyChecker(std::shared_ptr<common::strategy::Strategy> strategy,
                  std::shared_ptr<common::rpc::AgentCommunicator> agent_communicator,
                  std::shared_ptr<subsys::csf::API> csf_checker, base::Duration timeout, base::Duration ensure_delay);
  ~StrategyChecker() override;

  std::string Name() const override { return kName; }
  base::Status Start(std::shared_ptr<Writer> bus) override;
  void Stop() override;
  std::vector<MessageSubscriber> Subscribers() override { return {}; }
  // Waits for the checking task, not for a wake-up request still under way.
  void Wait() override;

  // The strategy the host calls for now; a failed CSF check counts as CSF
  // not running.
  common::StrategyType Detect() const;

 private:
  // Whether `detected` is still what the host calls for after the delay;
  // false when stopped meanwhile.
  bool EnsureChanged(const common::StrategyType& detected);
  void DetectStrategyChange();
  void Apply(const common::StrategyType& current, const common::StrategyType& next);

  const std::shared_ptr<common::strategy::Strategy> strategy_;
  const std::shared_ptr<common::rpc::AgentCommunicator> agent_communicator_;
  const std::shared_ptr<subsys::csf::API> csf_checker_;
  const base::Duration timeout_;
  const base::Duration ensure_delay_;
  const std::shared_ptr<logger::Logger> logger_;
  std::shared_ptr<Writer> bus_;
  base::WithCancelResult done_;
  std::mutex mu_;  // guards task_ against concurrent Wait calls
  std::thread task_;
};

std::shared_ptr<StrategyChecker> New(std::shared_ptr<common::strategy::Strategy> strategy,
                                     std::shared_ptr<common::rpc::AgentCommunicator> agent_communicator,
                                     std::shared_ptr<subsys::csf::API> csf_checker, base::Duration timeout,
                                     base::Duration ensure_delay);

}  // namespace tarrowind::plugins::strategychecker
