// Minimal logger: console lines on standard error. The full logger (outputs,
// sampling, error log, reports) replaces this file.
#include "tarrowind/logger/logger.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace tarrowind::logger {

class Core {
 public:
  void Write(const Entry& e) const {
    auto t = std::chrono::system_clock::to_time_t(e.time);
    std::string line = fmt::format("{}\t{}", t, LevelName(e.level));
    if (!e.logger_name.empty()) line += "\t" + e.logger_name;
    line += "\t" + e.message;
    if (!e.fields.empty()) {
      nlohmann::ordered_json j = nlohmann::ordered_json::object();
      for (const auto& f : e.fields) j[f.key] = f.value;
      line += "\t" + j.dump();
    }
    line += "\n";
    std::lock_guard lk(mu_);
    fwrite(line.data(), 1, line.size(), stderr);
  }
  mutable std::mutex mu_;
};

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
    case Level::DPanic: return "DPANIC";
    case Level::Panic: return "PANIC";
    case Level::Fatal: return "FATAL";
  }
  return "INFO";
}

Logger::Logger(std::shared_ptr<const Core> core, std::string name) : core_(std::move(core)), name_(std::move(name)) {}

std::shared_ptr<Logger> Logger::Named(std::string_view name) const {
  std::string full = name_.empty() ? std::string(name) : name_ + "." + std::string(name);
  return std::make_shared<Logger>(core_, std::move(full));
}

bool Logger::Enabled(Level l) const { return l >= Level::Info; }

void Logger::Log(Level l, std::string message, std::vector<Field> fields) const {
  core_->Write(Entry{std::chrono::system_clock::now(), l, name_, "", std::move(message), std::move(fields), ""});
}

void Logger::LogFatal(std::string message, std::vector<Field> fields) const {
  Log(Level::Fatal, std::move(message), std::move(fields));
  std::_Exit(1);
}

namespace {
std::shared_ptr<Logger>& Current() {
  static auto* l = new std::shared_ptr<Logger>(std::make_shared<Logger>(std::make_shared<Core>(), ""));
  return *l;
}
}  // namespace

std::shared_ptr<Logger> S() { return Current(); }
std::shared_ptr<Logger> Named(std::string_view name) { return Current()->Named(name); }

base::Status Configure(const Settings&) { return {}; }
base::Status Sync() { return {}; }

}  // namespace tarrowind::logger
