#pragma once
// Plugin "error_stats": reports the process-wide error counts to the maker's
// API as metrics every report interval, and saves the last report into the
// outbound table when the agent stops.
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/textfmt.h"
#include "base/sync.h"
#include "tarrowind/common/db/db.h"
#include "tarrowind/common/error_stats/error_stats.h"
#include "tarrowind/common/persistent_message_queue/queue.h"
#include "tarrowind/logger/logger.h"
#include "tarrowind/plugins/plugin.h"

namespace tarrowind::plugins::error_stats_aggregator {

inline constexpr const char* kName = "error_stats";
inline constexpr base::Duration kDefaultReportInterval = std::chrono::hours(8);

class ErrorStatsPlugin : public Plugin {
 public:
  ErrorStatsPlugin(common::error_stats::StatsProvider* collector, base::Duration report_interval, int buffer_size,
                   common::db::Database* database = nullptr);
  ~ErrorStatsPlugin() override;

  std::string Name() const override { return kName; }
  base::Status Start(std::shared_ptr<Writer> bus) override;
  void Stop() override;
  std::vector<MessageSubscriber> Subscribers() override { return {}; }
  void Wait() override;

  // One report; `final` saves it into the outbound table instead of the bus.
  void Report(bool final);

 private:
  void Loop();

  common::error_stats::StatsProvider* collector_;
  const base::Duration reportInterval_;
  std::shared_ptr<common::persistent_message_queue::PersistentMessagesQueue> persistentMQ_;
  std::shared_ptr<Writer> bus_;
  std::shared_ptr<logger::Logger> log_;
  const base::Clock::time_point lastReport_;
  std::atomic<bool> active_{false};
  base::StopSignal done_;
  std::mutex joinMu_;
  std::thread task_;
};

std::shared_ptr<ErrorStatsPlugin> New(common::error_stats::StatsProvider* collector, base::Duration report_interval,
                                      int buffer_size);

}  // namespace tarrowind::plugins::error_stats_aggregator
