#pragma once
// For tests: keeps every entry of the process-wide loggers, debug level
// included, so that a test can look at what a component logged. Loggers made
// before Install keep their old outputs, so install before building the
// component under test.
#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tarrowind/logger/logger.h"

namespace tarrowind::logger::testing {

class Capture : public Output {
 public:
  // The process's one capture, added to the loggers on first use.
  static Capture& Install() {
    static const std::shared_ptr<Capture> c = [] {
      auto out = std::shared_ptr<Capture>(new Capture);
      AddOutput(out);
      return out;
    }();
    return *c;
  }

  bool Enabled(Level) const override { return true; }
  void Write(const Entry& e) override {
    std::lock_guard lk(mu_);
    entries_.push_back(e);
  }
  base::Status Sync() override { return {}; }

  void Clear() {
    std::lock_guard lk(mu_);
    entries_.clear();
  }
  std::vector<Entry> Entries() const {
    std::lock_guard lk(mu_);
    return entries_;
  }
  // Entries of `level` whose message contains `part`.
  std::vector<Entry> Find(Level level, std::string_view part) const {
    std::vector<Entry> out;
    for (auto& e : Entries())
      if (e.level == level && e.message.find(part) != std::string::npos) out.push_back(e);
    return out;
  }
  size_t Count(Level level, std::string_view part) const { return Find(level, part).size(); }
  // Every message, one per line, for failure output.
  std::string Dump() const {
    std::string s;
    for (auto& e : Entries()) s += std::string(LevelName(e.level)) + "\t" + e.logger_name + "\t" + e.message + "\n";
    return s;
  }

 private:
  Capture() = default;
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
};

}  // namespace tarrowind::logger::testing
