#pragma once
// The agent's process-wide levelled logger: named children, a formatted, a
// plain and a structured front per level, console lines with tab-separated
// columns, per-second sampling outside debug mode, and extra outputs (the
// error log, error reports) added at start-up.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/gofmt.h"

namespace tarrowind::logger {

enum class Level : int8_t { Debug = -1, Info = 0, Warn = 1, Error = 2, DPanic = 3, Panic = 4, Fatal = 5 };
std::string_view LevelName(Level l);  // "DEBUG", "INFO", ...

// One structured field; values keep the order they were given in.
struct Field {
  std::string key;
  nlohmann::ordered_json value;
};
inline Field F(std::string key, nlohmann::ordered_json value) { return {std::move(key), std::move(value)}; }
// The "error" field holding an error's message.
inline Field Err(const base::Error& e) { return {"error", e.Message()}; }
// A duration as seconds with a fraction.
inline Field Dur(std::string key, base::Duration d) { return {std::move(key), base::DurationSeconds(d)}; }

// One entry as the outputs see it.
struct Entry {
  std::chrono::system_clock::time_point time;
  Level level;
  std::string logger_name;
  std::string caller;  // "dir/file.cpp:120", debug mode only
  std::string message;
  std::vector<Field> fields;
  std::string stack;  // debug mode, warn and above
};

// Where entries go. Implementations serialise their own writes.
class Core;

class Logger : public std::enable_shared_from_this<Logger> {
 public:
  Logger(std::shared_ptr<const Core> core, std::string name);

  // A child that writes to this logger's outputs as they are now.
  std::shared_ptr<Logger> Named(std::string_view name) const;
  const std::string& Name() const { return name_; }
  bool Enabled(Level l) const;

  void Log(Level l, std::string message, std::vector<Field> fields = {}) const;
  [[noreturn]] void LogFatal(std::string message, std::vector<Field> fields = {}) const;

#define QTEL_LOGGER_LEVEL(Name, Lvl)                                          \
  template <class... A>                                                       \
  void Name##f(fmt::format_string<A...> f, A&&... a) const {                  \
    if (Enabled(Lvl)) Log(Lvl, fmt::format(f, std::forward<A>(a)...));        \
  }                                                                           \
  void Name(std::string_view msg) const {                                     \
    if (Enabled(Lvl)) Log(Lvl, std::string(msg));                            \
  }                                                                           \
  void Name##w(std::string_view msg, std::vector<Field> fields) const {       \
    if (Enabled(Lvl)) Log(Lvl, std::string(msg), std::move(fields));          \
  }
  QTEL_LOGGER_LEVEL(Debug, Level::Debug)
  QTEL_LOGGER_LEVEL(Info, Level::Info)
  QTEL_LOGGER_LEVEL(Warn, Level::Warn)
  QTEL_LOGGER_LEVEL(Error, Level::Error)
  QTEL_LOGGER_LEVEL(DPanic, Level::DPanic)
#undef QTEL_LOGGER_LEVEL

  // Writes the entry to every output, then ends the process with status 1.
  template <class... A>
  [[noreturn]] void Fatalf(fmt::format_string<A...> f, A&&... a) const {
    LogFatal(fmt::format(f, std::forward<A>(a)...));
  }
  [[noreturn]] void Fatal(std::string_view msg) const { LogFatal(std::string(msg)); }

  const std::shared_ptr<const Core>& core() const { return core_; }

 private:
  std::shared_ptr<const Core> core_;
  std::string name_;
};

// The process-wide printf-style logger (standard error until Configure).
std::shared_ptr<Logger> S();
// S()->Named(name).
std::shared_ptr<Logger> Named(std::string_view name);

struct Settings {
  std::vector<std::string> log_file_paths;  // "stderr", "stdout" or file paths
  std::string tags_file_path;
  unsigned base_level = 0;  // 0..5; larger means info
  base::Duration report_sampling_period{};  // <= 0 keeps the default
  int report_sampling_first = 0;
  int report_sampling_thereafter = 0;
  int log_sampling_first = 0;  // < 1 keeps the default (25)
  int log_sampling_thereafter = 0;
};

// Rebuilds the process-wide logger. Start-up only, before other threads log.
base::Status Configure(const Settings& s);
// Flushes every output.
base::Status Sync();

}  // namespace tarrowind::logger
