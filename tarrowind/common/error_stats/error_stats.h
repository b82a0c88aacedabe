#pragma once
// Counts of recurring errors by text, collected process-wide and taken all
// at once by the periodic report.
#include <chrono>
#include <cstdint>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarrowind::common::error_stats {

using TimePoint = std::chrono::system_clock::time_point;

struct ErrorStat {
  std::string ErrorMessage;  // "error_message"
  int64_t Count = 0;         // "count"
  TimePoint LastSeen;        // "last_seen"
  TimePoint FirstSeen;       // "first_seen"
};

// One report.
struct ErrorStatsData {
  std::string Period;              // "period"
  std::vector<ErrorStat> Errors;   // "errors", highest count first
  TimePoint Timestamp;             // "timestamp"
  int64_t Total = 0;               // "total"
};

void to_json(nlohmann::json& j, const ErrorStat& s);
void to_json(nlohmann::json& j, const ErrorStatsData& d);
// A time as RFC 3339 with nanoseconds and the local offset.
std::string FormatTime(TimePoint t);

// What the API client holds.
class GroupedErrorRecorder {
 public:
  virtual ~GroupedErrorRecorder() = default;
  virtual void RecordGroupedError(std::string_view group, std::string_view text) = 0;
};

// What the report plugin holds.
class StatsProvider {
 public:
  virtual ~StatsProvider() = default;
  virtual ErrorStatsData GetStatsAndReset(std::string period) = 0;
};

class ErrorStatsCollector : public GroupedErrorRecorder, public StatsProvider {
 public:
  ErrorStatsCollector() = default;
  ErrorStatsCollector(const ErrorStatsCollector&) = delete;
  ErrorStatsCollector& operator=(const ErrorStatsCollector&) = delete;

  void RecordError(std::string_view text);
  // Counts "<group>.<text>".
  void RecordGroupedError(std::string_view group, std::string_view text) override;
  // Everything recorded since the previous call; the table starts empty again.
  ErrorStatsData GetStatsAndReset(std::string period) override;

 private:
  std::shared_mutex mu_;
  std::map<std::string, ErrorStat, std::less<>> stats_;
};

// The process-wide collector, created on first use; never freed.
ErrorStatsCollector& GetInstance();

}  // namespace tarrowind::common::error_stats
