#pragma once
// Counts of recurring errors by text, collected process-wide and taken all
// at once by the periodic report.
#include <atomic>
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

// A count of events that stays on this host: the operator reads it on the
// metrics endpoint, and no report sends it to the maker's servers (those
// get only the collector's groups).
class LocalCounter {
 public:
  LocalCounter(std::string name, std::string help) : name_(std::move(name)), help_(std::move(help)) {}
  void Increment() { value_.fetch_add(1, std::memory_order_relaxed); }
  int64_t Value() const { return value_.load(std::memory_order_relaxed); }
  const std::string& Name() const { return name_; }
  const std::string& Help() const { return help_; }

 private:
  const std::string name_, help_;
  std::atomic<int64_t> value_{0};
};

// The process-wide counter of that name, made on first use with its help
// text; never freed.
LocalCounter& GetLocalCounter(std::string_view name, std::string_view help);
// Every local counter made so far, by name.
std::vector<const LocalCounter*> LocalCounters();

}  // namespace tarrowind::common::error_stats
