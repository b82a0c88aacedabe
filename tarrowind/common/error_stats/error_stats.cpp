/*
 * Counts errors by exact text and hands the whole table over as a report that renders to JSON.
 * Plain and grouped errors share one key space, because the grouped form is joined into a single
 * text before it is counted. Taking a report empties the table under the same lock that guards
 * recording, so an error lands in exactly one report. Local counters live in a separate table with
 * its own mutex and never enter a report.
 */
#include "tarrowind/common/error_stats/error_stats.h"

#include <ctime>
#include <mutex>

#include <fmt/format.h>

namespace tarrowind::common::error_stats {

std::string FormatTime(TimePoint t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  time_t sec = static_cast<time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  // Division truncates towards zero, so a time before 1970 leaves a negative remainder: -500000000
  // ns gives sec 0 and frac -500000000, which becomes sec -1 and frac 500000000.
  if (frac < 0) {
    frac += 1000000000;
    sec -= 1;
  }
  std::tm tm{};
  ::localtime_r(&sec, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    // Padding to nine digits keeps leading zeros: 5 ms is 005000000 and ends as .005. The trimming
    // stops because frac is not 0.
    std::string digits = fmt::format("{:09}", frac);
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  // The sign is taken first so that both fields divide a positive number: -12600 gives -03:30.
  off = off < 0 ? -off : off;
  return out + fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
}

void to_json(nlohmann::json& j, const ErrorStat& s) {
  j = nlohmann::ordered_json{{"error_message", s.ErrorMessage},
                             {"count", s.Count},
                             {"last_seen", FormatTime(s.LastSeen)},
                             {"first_seen", FormatTime(s.FirstSeen)}};
}

void to_json(nlohmann::json& j, const ErrorStatsData& d) {
  nlohmann::json errors = nlohmann::json::array();
  for (const auto& e : d.Errors) errors.push_back(e);
  j = nlohmann::ordered_json{
      {"period", d.Period}, {"errors", errors}, {"timestamp", FormatTime(d.Timestamp)}, {"total", d.Total}};
}

void ErrorStatsCollector::RecordError(std::string_view text) {
  std::unique_lock lk(mu_);
  auto now = std::chrono::system_clock::now();
  auto it = stats_.find(text);
  if (it != stats_.end()) {
    it->second.Count++;
    it->second.LastSeen = now;
    return;
  }
  stats_.emplace(std::string(text), ErrorStat{std::string(text), 1, now, now});
}

void ErrorStatsCollector::RecordGroupedError(std::string_view group, std::string_view text) {
  // Takes no lock here: RecordError locks mu_, which must not be locked twice by one thread.
  RecordError(fmt::format("{}.{}", group, text));
}

ErrorStatsData ErrorStatsCollector::GetStatsAndReset(std::string period) {
  std::unique_lock lk(mu_);
  ErrorStatsData d;
  d.Period = std::move(period);
  d.Errors.reserve(stats_.size());
  for (auto& [text, stat] : stats_) {
    d.Total += stat.Count;
    d.Errors.push_back(std::move(stat));
  }
  // Equal counts stay in the map's ascending text order.
  std::stable_sort(d.Errors.begin(), d.Errors.end(), [](const auto& a, const auto& b) { return a.Count > b.Count; });
  d.Timestamp = std::chrono::system_clock::now();
  stats_.clear();
  return d;
}

ErrorStatsCollector& GetInstance() {
  static ErrorStatsCollector* instance = new ErrorStatsCollector();
  return *instance;
}

namespace {

struct LocalCounterTable {
  std::mutex mu;
  std::map<std::string, LocalCounter, std::less<>> byName;
};

LocalCounterTable& Locals() {
  static auto* locals = new LocalCounterTable();
  return *locals;
}

}  // namespace

LocalCounter& GetLocalCounter(std::string_view name, std::string_view help) {
  auto& l = Locals();
  std::lock_guard lk(l.mu);
  if (auto it = l.byName.find(name); it != l.byName.end()) return it->second;
  // Built in place, since the atomic member makes a counter neither copyable nor movable. Map
  // nodes stay put and none is erased, so returned references remain valid. An existing counter
  // keeps its first help text.
  return l.byName.try_emplace(std::string(name), std::string(name), std::string(help)).first->second;
}

std::vector<const LocalCounter*> LocalCounters() {
  auto& l = Locals();
  std::lock_guard lk(l.mu);
  std::vector<const LocalCounter*> out;
  for (const auto& [name, counter] : l.byName) out.push_back(&counter);
  return out;
}

}  // namespace tarrowind::common::error_stats
