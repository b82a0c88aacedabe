/*
 * Counts message outcomes per method and turns them into metrics. The Inc methods add to data_
 * under lock_; after Start, a background thread calls Flush at every interval, which takes the
 * counts through TakeReport and hands them to SendMetrics for the bus. Stop ends that thread and
 * is also run by the destructor.
 */
#include "tarrowind/plugins/clienttel/quorvan_api_client/stats.h"

#include <fmt/format.h>

namespace tarrowind::plugins::clienttel::quorvanapiclient {

void SendMetrics(Writer& bus, std::vector<messages::GeneralMetricsPayload> metrics) {
  auto env = std::make_shared<messages::Envelope>();
  env->Type = messages::MessageType::GeneralMetrics;
  env->Method = "GENERAL_METRICS";
  env->Content = std::move(metrics);
  bus.Send(std::move(env));
}

APISenderClientStats::APISenderClientStats(std::shared_ptr<logger::Logger> log, base::Duration flush_interval)
    : log_(std::move(log)), flushInterval_(flush_interval) {}

APISenderClientStats::~APISenderClientStats() { Stop(); }

template <class F>
void APISenderClientStats::Bump(const std::string& method, F f) {
  std::lock_guard lk(lock_);
  f(data_[method]);
}

void APISenderClientStats::IncFail(const std::string& m) { Bump(m, [](auto& d) { ++d.fails; }); }
void APISenderClientStats::IncSuccess(const std::string& m) { Bump(m, [](auto& d) { ++d.success; }); }
void APISenderClientStats::IncRetry(const std::string& m) { Bump(m, [](auto& d) { ++d.retries; }); }
void APISenderClientStats::IncStorageFail(const std::string& m) { Bump(m, [](auto& d) { ++d.storageFails; }); }

std::vector<messages::GeneralMetricsPayload> APISenderClientStats::TakeReport() {
  std::map<std::string, APIClientStatsData> snapshot;
  {
    std::lock_guard lk(lock_);
    // Swapping leaves an empty map and keeps the lock short: a count that arrives during
    // formatting goes into the next report, neither lost nor doubled.
    snapshot.swap(data_);
  }
  std::vector<messages::GeneralMetricsPayload> metrics;
  for (const auto& [method, d] : snapshot) {
    if (d.fails == 0 && d.success == 0 && d.retries == 0 && d.storageFails == 0) continue;
    auto add = [&](int32_t v, const char* what) {
      // Zero counts are left out: 3 successes and 1 retry give two metrics, not four.
      if (v > 0) metrics.push_back({fmt::format("tarrowind.API_CLIENT_STAT.{}.{}", method, what), static_cast<double>(v)});
    };
    add(d.success, "success");
    add(d.fails, "fails");
    add(d.retries, "retries");
    add(d.storageFails, "storage_fails");
    log_->Infof("Sending sender stats report, type={}: fails={} success={} retries={} storage_fails={}", method, d.fails,
                d.success, d.retries, d.storageFails);
  }
  return metrics;
}

void APISenderClientStats::Flush() {
  auto metrics = TakeReport();
  if (metrics.empty() || !bus_) return;
  SendMetrics(*bus_, std::move(metrics));
}

base::Status APISenderClientStats::Start(std::shared_ptr<Writer> bus) {
  // Set before the thread starts, so Flush on that thread can read it without a lock.
  bus_ = std::move(bus);
  task_ = std::thread([this] {
    while (!stop_.WaitFor(flushInterval_)) Flush();
  });
  return {};
}

base::Status APISenderClientStats::Stop() {
  stop_.Close();
  // A repeated Stop finds nothing to join. The id test keeps the task thread from joining itself,
  // which would fail.
  if (task_.joinable() && task_.get_id() != std::this_thread::get_id()) task_.join();
  return {};
}

}  // namespace tarrowind::plugins::clienttel::quorvanapiclient
