#pragma once
// Per-method counts of what became of the API client's messages, reported
// as metrics on the bus at every flush interval.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/textfmt.h"
#include "base/sync.h"
#include "tarrowind/logger/logger.h"
#include "tarrowind/messages/messages.h"
#include "tarrowind/plugins/plugin.h"

namespace tarrowind::plugins::clienttel::quorvanapiclient {

struct APIClientStatsData {
  int32_t fails = 0;
  int32_t success = 0;
  int32_t retries = 0;
  int32_t storageFails = 0;
};

// Sends a GeneralMetrics envelope with `metrics` on `bus`.
void SendMetrics(Writer& bus, std::vector<messages::GeneralMetricsPayload> metrics);

class APISenderClientStats {
 public:
  APISenderClientStats(std::shared_ptr<logger::Logger> log, base::Duration flush_interval);
  ~APISenderClientStats();

  void IncFail(const std::string& method);
  void IncSuccess(const std::string& method);
  void IncRetry(const std::string& method);
  void IncStorageFail(const std::string& method);

  base::Status Start(std::shared_ptr<Writer> bus);
  base::Status Stop();

  // Takes the counts of the interval and builds their metrics; empty when
  // nothing happened.
  std::vector<messages::GeneralMetricsPayload> TakeReport();
  // One flush: the report, sent when it holds anything.
  void Flush();

 private:
  template <class F>
  void Bump(const std::string& method, F f);

  std::shared_ptr<logger::Logger> log_;
  const base::Duration flushInterval_;
  std::mutex lock_;
  std::map<std::string, APIClientStatsData> data_;
  std::shared_ptr<Writer> bus_;
  base::StopSignal stop_;
  std::thread task_;
};

}  // namespace tarrowind::plugins::clienttel::quorvanapiclient
