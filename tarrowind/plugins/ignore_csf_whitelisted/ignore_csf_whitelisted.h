#pragma once
// Plugin "IgnoreCSFWhitelisted": while the agent cooperates with CSF, what
// the administrator allows in CSF's allow and ignore files wins over the
// agent's own gray and black lists. It reloads the process-wide CSF cache
// periodically and takes every newly allowed address or network off the
// agent's GRAY, BLACK and GRAY_SPLASHSCREEN lists, in the kernel sets
// (through the rules manager) and in the database.
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/textfmt.h"
#include "tarrowind/common/cache/csf/csf.h"
#include "tarrowind/common/db/sql.h"
#include "tarrowind/common/ip/ip.h"
#include "tarrowind/common/strategy/strategy.h"
#include "tarrowind/logger/logger.h"
#include "tarrowind/plugins/plugin.h"

namespace tarrowind::plugins::ignore_csf_whitelisted {

inline constexpr const char* kName = "IgnoreCSFWhitelisted";

class IgnoreCSFWhitelisted : public Plugin, public std::enable_shared_from_this<IgnoreCSFWhitelisted> {
 public:
  // `unblock_wait` bounds the wait for the rules manager to apply an unblock.
  IgnoreCSFWhitelisted(std::shared_ptr<common::strategy::Strategy> strategy, std::shared_ptr<common::db::DB> db,
                       std::shared_ptr<common::cache::csf::Lifecycle> csf_cache, base::Duration sync_period,
                       base::Duration unblock_wait);
  ~IgnoreCSFWhitelisted() override;

  std::string Name() const override { return kName; }
  // Starts the sync task only while the strategy is CSF cooperation.
  base::Status Start(std::shared_ptr<Writer> bus) override;
  void Stop() override;
  std::vector<MessageSubscriber> Subscribers() override;
  // Waits for the sync tasks, then empties the CSF cache so that the next
  // activation reads the CSF files afresh.
  void Wait() override;

  // Follows the strategy holder (not the envelope's content).
  void CheckStrategy(const messages::Envelope& env);

 private:
  struct Task;

  void SyncLists(const base::Context& done);
  // Takes the networks off the lists; gives those to try again next pass.
  std::vector<common::ip::IPNetwork> UnblockIPs(const std::vector<common::ip::IPNetwork>& networks,
                                                const base::Context& done);
  // Hands the unblock entries to the rules manager and waits for the outcome.
  base::Status ApplyUnblocks(messages::BlockUnblockListMessage msg, const base::Context& done);

  const std::shared_ptr<common::strategy::Strategy> current_strategy_;
  const std::shared_ptr<common::db::DB> db_;
  const std::shared_ptr<common::cache::csf::Lifecycle> csf_cache_;
  const base::Duration sync_period_;
  const base::Duration unblock_wait_;
  const std::shared_ptr<logger::Logger> logger_;

  mutable std::mutex mu_;  // guards what follows
  std::shared_ptr<Writer> bus_;
  bool active_ = false;
  base::CancelFunc stop_current_;  // ends the running sync task
  std::vector<std::shared_ptr<Task>> tasks_;
};

std::shared_ptr<IgnoreCSFWhitelisted> New(std::shared_ptr<common::strategy::Strategy> strategy,
                                          std::shared_ptr<common::db::DB> db,
                                          std::shared_ptr<common::cache::csf::Lifecycle> csf_cache,
                                          base::Duration sync_period, base::Duration unblock_wait);

}  // namespace tarrowind::plugins::ignore_csf_whitelisted
