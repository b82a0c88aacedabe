/*
 * Turns the collected error counts into metrics once per interval. While the plugin is active, a
 * report goes to the bus as an envelope; the last one, made on the loop thread after Stop, goes
 * into the persistent queue instead. Stop only signals, and Wait returns once that last report is
 * done. Periods without errors produce no report.
 */
#include "tarrowind/plugins/error_stats_aggregator/error_stats_aggregator.h"

#include <fmt/format.h>

#include "base/unixtime.h"
#include "tarrowind/common/persistent_message_queue/msg.h"
#include "tarrowind/messages/messages.h"

namespace tarrowind::plugins::error_stats_aggregator {

namespace {
// Rounded half away from zero, as durations round.
base::Duration RoundToMinute(base::Duration d) {
  // The remainder is doubled to find the nearer minute: 89 s leaves 29 s and gives 1 minute, 90 s
  // leaves 30 s and gives 2, and anything under 30 s gives 0.
  const base::Duration m = std::chrono::minutes(1);
  auto r = d % m;
  auto down = d - r;
  return r + r < m ? down : down + m;
}
}  // namespace

// An interval of zero or less falls back to the default, and a null `database` means the
// process-wide one.
ErrorStatsPlugin::ErrorStatsPlugin(common::error_stats::StatsProvider* collector, base::Duration report_interval,
                                   int buffer_size, common::db::Database* database)
    : collector_(collector),
      reportInterval_(report_interval.count() < 1 ? kDefaultReportInterval : report_interval),
      persistentMQ_(std::make_shared<common::persistent_message_queue::PersistentMessagesQueue>(
          buffer_size, database ? *database : common::db::Instance())),
      log_(logger::Named(kName)),
      lastReport_(base::Clock::now()) {}

ErrorStatsPlugin::~ErrorStatsPlugin() {
  Stop();
  Wait();
}

base::Status ErrorStatsPlugin::Start(std::shared_ptr<Writer> bus) {
  // A second Start while active returns success without making another thread. The bus is stored
  // before the thread starts, so the loop can use it without a lock.
  if (active_.exchange(true)) return {};
  bus_ = std::move(bus);
  log_->Infof("Starting {} plugin with report interval: {}", kName, base::FormatDuration(reportInterval_));
  std::lock_guard lk(joinMu_);
  task_ = std::thread([this] { Loop(); });
  return {};
}

void ErrorStatsPlugin::Stop() {
  // Only the call that finds the plugin active closes the signal, so a Stop before Start has no
  // effect and repeated calls are harmless.
  if (!active_.exchange(false)) return;
  log_->Infof("Stopping {} plugin", kName);
  done_.Close();
}

void ErrorStatsPlugin::Wait() {
  // Held through the join, so that two callers cannot join the same thread; the second waits, then
  // finds nothing to join.
  std::lock_guard lk(joinMu_);
  if (task_.joinable()) task_.join();
}

void ErrorStatsPlugin::Loop() {
  log_->Infof("Error stats reporting loop started with interval: {}", base::FormatDuration(reportInterval_));
  while (!done_.WaitFor(reportInterval_)) Report(false);
  Report(true);
  log_->Info("Error stats reporting loop terminated");
}

void ErrorStatsPlugin::Report(bool final) {
  // Stop clears the flag before it closes the signal. A periodic report that begins in between
  // returns here without taking the counts, which leaves them for the final one.
  if (!final && !active_.load()) return;
  std::string label = final ? base::FormatDuration(RoundToMinute(base::Clock::now() - lastReport_))
                            : base::FormatDuration(reportInterval_);
  auto stats = collector_->GetStatsAndReset(label);
  if (stats.Total == 0) {
    log_->Debugf("No errors recorded in period {}, skipping report", label);
    // The queue is stopped on the final call even when there is nothing to save.
    if (final) (void)persistentMQ_->Stop();
    return;
  }
  std::vector<messages::GeneralMetricsPayload> metrics;
  for (const auto& e : stats.Errors)
    metrics.push_back({fmt::format("tarrowind.ERROR_STAT.{}", e.ErrorMessage), static_cast<double>(e.Count)});
  if (!final) {
    log_->Infof("Sending error stats report: total errors: {}, unique errors: {}", stats.Total, stats.Errors.size());
    auto env = std::make_shared<messages::Envelope>();
    env->Type = messages::MessageType::GeneralMetrics;
    env->Method = "GENERAL_METRICS";
    env->Content = std::move(metrics);
    if (bus_) bus_->Send(std::move(env));
    return;
  }
  // The final report has the same method name as the envelope, but its metrics are put into a JSON
  // array and stored as bytes with the current time.
  common::persistent_message_queue::Msg msg;
  msg.Method = "GENERAL_METRICS";
  msg.Content = nlohmann::json::array();
  for (const auto& m : metrics) msg.Content.push_back(nlohmann::json(messages::ToJSON(m)));
  auto bytes = msg.ToJSON();
  if (!bytes) {
    log_->Debugf("error on marshal message: {}", bytes.error());
  } else {
    log_->Infof("Save error stats report: total errors: {}, unique errors: {}", stats.Total, stats.Errors.size());
    persistentMQ_->Put(std::vector<uint8_t>(bytes->begin(), bytes->end()), base::UnixNow());
  }
  // Reached after a failed conversion as well, so the queue is stopped either way.
  if (auto st = persistentMQ_->Stop(); !st) log_->Errorf("Error on saving messages on stop: {}", st.error());
}

std::shared_ptr<ErrorStatsPlugin> New(common::error_stats::StatsProvider* collector, base::Duration report_interval,
                                      int buffer_size) {
  return std::make_shared<ErrorStatsPlugin>(collector, report_interval, buffer_size);
}

}  // namespace tarrowind::plugins::error_stats_aggregator
