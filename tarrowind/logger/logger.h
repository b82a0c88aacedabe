#pragma once
// The agent's process-wide levelled logger: named children, a formatted, a
// plain and a structured front per level, console lines with tab-separated
// columns, per-second sampling outside debug mode, and extra outputs (the
// error log, error reports) added at start-up.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/textfmt.h"

namespace spdlog::sinks {
class sink;
}
namespace base::sentry {
class Client;
}

namespace tarrowind::logger {

enum class Level : int8_t { Debug = -1, Info = 0, Warn = 1, Error = 2, DPanic = 3, Panic = 4, Fatal = 5 };
std::string_view LevelName(Level l);  // "DEBUG", "INFO", ...

// One structured field; values keep the order they were given in. An error
// field also keeps the error itself, for the exception chain of reports.
struct Field {
  std::string key;
  nlohmann::ordered_json value;
  std::optional<base::Error> error{};
};
inline Field F(std::string key, nlohmann::ordered_json value) { return {std::move(key), std::move(value)}; }
// The "error" field holding an error's message.
inline Field Err(const base::Error& e) { return {"error", e.Message(), e}; }
// A duration as seconds with a fraction.
inline Field Dur(std::string key, base::Duration d) {
  // Whole seconds print without a fraction ("2", not "2.0"), as the
  // product's logs always showed them.
  if (d.count() % 1000000000 == 0) return {std::move(key), d.count() / 1000000000};
  return {std::move(key), base::DurationSeconds(d)};
}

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

// The console line of an entry: time, level, name, caller, message and
// fields separated by tabs, a newline, then the stack lines if any.
std::string EncodeLine(const Entry& e);
// Local time as 2025-03-07T14:05:09.123+0200 (Z for a zero offset).
std::string FormatTime(std::chrono::system_clock::time_point t);

// Where entries go. Implementations serialise their own writes.
class Output {
 public:
  virtual ~Output() = default;
  virtual bool Enabled(Level l) const = 0;
  // Asked once per entry that is enabled, before the entry is built; an
  // output that samples counts the entry here.
  virtual bool Check(Level, std::string_view /*message*/) { return true; }
  virtual void Write(const Entry& e) = 0;
  virtual base::Status Sync() = 0;
  // Once a burst has passed: the buffers and tables that grew with it
  // shrink back. Safe while entries are written.
  virtual void GiveBackMemory() {}
};

// Console lines at `min` and above to the sinks, each line flushed unless the
// sink writes through by itself; a failed write (an exception of the sink) is
// reported on `error_sinks` (the sinks themselves when empty).
std::shared_ptr<Output> NewLineOutput(std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks, Level min,
                                      std::vector<std::shared_ptr<spdlog::sinks::sink>> error_sinks = {},
                                      bool flush_each_line = true);
// Keeps, per level and message within each `period`, the first `first`
// entries and then every `thereafter`th.
std::shared_ptr<Output> NewSampledOutput(std::shared_ptr<Output> inner, base::Duration period, int first,
                                         int thereafter);

// The outputs of a logger, fixed when it is made.
class Core;

// Binds a format string to the place it is written, for the caller column.
template <class... A>
struct FormatAt {
  template <class S>
    requires std::is_convertible_v<const S&, std::string_view>
  consteval FormatAt(const S& s, std::source_location l = std::source_location::current()) : fmt(s), loc(l) {}
  FormatAt(fmt::basic_runtime<char> s, std::source_location l = std::source_location::current())
      : fmt(s), loc(l) {}
  fmt::format_string<A...> fmt;
  std::source_location loc;
};
template <class... A>
using FormatHere = FormatAt<std::type_identity_t<A>...>;

class Logger : public std::enable_shared_from_this<Logger> {
 public:
  Logger(std::shared_ptr<const Core> core, std::string name);

  // A child that writes to this logger's outputs as they are now.
  std::shared_ptr<Logger> Named(std::string_view name) const;
  const std::string& Name() const { return name_; }
  bool Enabled(Level l) const;

  void Log(Level l, std::string_view message, std::vector<Field> fields = {},
           const std::source_location& loc = std::source_location::current()) const {
    Emit(l, message, nullptr, std::move(fields), loc);
  }
  // The same for a message the caller gives away: a long one (a whole
  // envelope's text) is then not copied on its way to the outputs.
  template <class S>
    requires std::is_same_v<S, std::string>
  void Log(Level l, S&& message, std::vector<Field> fields = {},
           const std::source_location& loc = std::source_location::current()) const {
    Emit(l, message, &message, std::move(fields), loc);
  }
  // The same, and the buffer of `message` comes back to the caller, with
  // its text unspecified: a caller that logs long lines again and again
  // keeps one buffer for them instead of a fresh one per line.
  void LogReusing(Level l, std::string& message,
                  const std::source_location& loc = std::source_location::current()) const {
    Emit(l, message, &message, {}, loc);
  }
  [[noreturn]] void LogFatal(std::string_view message, std::vector<Field> fields = {},
                             const std::source_location& loc = std::source_location::current()) const;

#define QTEL_LOGGER_LEVEL(Name, Lvl)                                                                 \
  template <class... A>                                                                              \
  void Name##f(FormatHere<A...> f, A&&... a) const {                                                 \
    if (Enabled(Lvl)) Log(Lvl, fmt::format(f.fmt, std::forward<A>(a)...), {}, f.loc);                \
  }                                                                                                  \
  void Name(std::string_view msg, const std::source_location& loc = std::source_location::current()) \
      const {                                                                                        \
    if (Enabled(Lvl)) Log(Lvl, msg, {}, loc);                                                        \
  }                                                                                                  \
  void Name##w(std::string_view msg, std::vector<Field> fields,                                      \
               const std::source_location& loc = std::source_location::current()) const {            \
    if (Enabled(Lvl)) Log(Lvl, msg, std::move(fields), loc);                                         \
  }
  QTEL_LOGGER_LEVEL(Debug, Level::Debug)
  QTEL_LOGGER_LEVEL(Info, Level::Info)
  QTEL_LOGGER_LEVEL(Warn, Level::Warn)
  QTEL_LOGGER_LEVEL(Error, Level::Error)
  QTEL_LOGGER_LEVEL(DPanic, Level::DPanic)
#undef QTEL_LOGGER_LEVEL

  // Writes the entry to every output, then ends the process with status 1
  // without any clean-up.
  template <class... A>
  [[noreturn]] void Fatalf(FormatHere<A...> f, A&&... a) const {
    LogFatal(fmt::format(f.fmt, std::forward<A>(a)...), {}, f.loc);
  }
  [[noreturn]] void Fatal(std::string_view msg,
                          const std::source_location& loc = std::source_location::current()) const {
    LogFatal(msg, {}, loc);
  }
  [[noreturn]] void Fatalw(std::string_view msg, std::vector<Field> fields,
                           const std::source_location& loc = std::source_location::current()) const {
    LogFatal(msg, std::move(fields), loc);
  }

  const std::shared_ptr<const Core>& core() const { return core_; }
  // Flushes every output; the first failure is returned.
  base::Status Sync() const;
  // Every output gives back what a burst left it (Output::GiveBackMemory).
  void GiveBackMemory() const;
  // A logger with the same name whose outputs are this one's plus `out`.
  std::shared_ptr<Logger> With(std::shared_ptr<Output> out) const;

 private:
  // `owned`, when given, holds `message` and may be moved from.
  void Emit(Level l, std::string_view message, std::string* owned, std::vector<Field> fields,
            const std::source_location& loc) const;

  std::shared_ptr<const Core> core_;
  std::string name_;
};

// The process-wide printf-style logger (standard error until Configure).
std::shared_ptr<Logger> S();
// The process-wide structured logger: the same outputs as S() except error
// reports.
std::shared_ptr<Logger> L();
// S()->Named(name).
std::shared_ptr<Logger> Named(std::string_view name);
// The process-wide loggers' outputs give back what a burst left them.
void GiveBackMemory();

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

// Creates `dir` and its missing parents with `mode`; the error names the
// directory that could not be made ("mkdir /x: permission denied").
base::Status MakeLogDir(const std::string& dir, unsigned mode);

// True when DEBUG is "true" in any letter case.
bool DebugMode();

// A logger over `paths` ("stderr", "stdout" or files; standard error when
// empty). Debug mode logs from debug level with caller and stack traces and
// without sampling; otherwise the level is `base_level` (info when above 5)
// and lines are sampled per second. A file whose directory cannot be made is
// left out with a note on standard error; one that cannot be opened fails.
base::Result<std::shared_ptr<Logger>> CreateZapLogger(bool debug, const std::vector<std::string>& paths,
                                                       unsigned base_level, int sampling_first = 0,
                                                       int sampling_thereafter = 0);

// Rebuilds the process-wide loggers. Start-up only, before other threads
// log. An output that cannot be opened ends the process (status 1) with the
// reason on standard error.
base::Status Configure(const Settings& s);
// Adds `out` beside the outputs of both process-wide loggers (start-up only).
void AddOutput(std::shared_ptr<Output> out);
// Where the process-wide logger reports its own failures (failed writes):
// its main outputs.
std::vector<std::shared_ptr<spdlog::sinks::sink>> ErrorOutputs();
// Attaches error reports through `client` to the printf-style logger: info
// and above become breadcrumbs, error and above events, with the tags of the
// tags file that Configure stored plus component "system". Without a client
// (reports are off) nothing is attached. Start-up only.
base::Status AddSentryHandler(std::shared_ptr<base::sentry::Client> client);
// While it lives, error entries logged on this thread still go to every
// output but raise no error report: the caller has reported the failure
// itself, and once is enough.
class AlreadyReported {
 public:
  AlreadyReported();
  ~AlreadyReported();
  AlreadyReported(const AlreadyReported&) = delete;
  AlreadyReported& operator=(const AlreadyReported&) = delete;
  static bool Active();
};
// The report tags of a tags file; failures give an empty map and are logged.
std::map<std::string, std::string> LoadSentryTags(const std::string& path);
// Flushes the structured and the printf-style logger; the second's error.
base::Status Sync();

}  // namespace tarrowind::logger
