#pragma once
// The daemon's levelled text log: one line per entry with the time to the
// microsecond, the level and the message, coloured only on a terminal; hooks
// see every entry of the levels they asked for (error reports).
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace gustmoor::cmd::srv {

enum class Level { Debug, Info, Warn, Error, Fatal };
std::string_view LevelName(Level l);  // "debug", "info", ...

class Logger {
 public:
  // Receives entries of its levels after they were written.
  struct Hook {
    std::vector<Level> levels;
    std::function<void(Level, const std::string&)> fire;
  };

  // Writes to `fd` (not owned); colours when `color`.
  void SetOutput(int fd, bool color);
  void SetLevel(Level l);
  bool Enabled(Level l) const;
  void AddHook(std::shared_ptr<const Hook> h);
  void ClearHooks();
  size_t HookCount() const;
  // Runs before a fatal entry is written (error-report flush).
  void SetBeforeFatal(std::function<void()> f);

  void Log(Level l, const std::string& msg);
  // Writes the entry and ends the process with status 1.
  [[noreturn]] void Fatal(const std::string& msg);

  template <class... A>
  void Debugf(fmt::format_string<A...> f, A&&... a) {
    if (Enabled(Level::Debug)) Log(Level::Debug, fmt::format(f, std::forward<A>(a)...));
  }
  template <class... A>
  void Infof(fmt::format_string<A...> f, A&&... a) {
    if (Enabled(Level::Info)) Log(Level::Info, fmt::format(f, std::forward<A>(a)...));
  }
  template <class... A>
  void Errorf(fmt::format_string<A...> f, A&&... a) {
    Log(Level::Error, fmt::format(f, std::forward<A>(a)...));
  }
  template <class... A>
  [[noreturn]] void Fatalf(fmt::format_string<A...> f, A&&... a) {
    Fatal(fmt::format(f, std::forward<A>(a)...));
  }

  // One line as written: `time="Dec  4 10:00:00.000001" level=info msg="text"`
  // or, coloured, `INFO[Dec  4 10:00:00.000001] text`.
  static std::string Format(std::chrono::system_clock::time_point t, Level l, const std::string& msg, bool color);

 private:
  mutable std::mutex mu_;
  int fd_ = 2;
  bool color_ = false;
  Level level_ = Level::Info;
  std::vector<std::shared_ptr<const Hook>> hooks_;
  std::function<void()> before_fatal_;
};

// The process-wide logger.
Logger& Log();

// An errno value as the daemon's messages print it ("no such file or directory").
std::string ErrnoText(int err);

}  // namespace gustmoor::cmd::srv

namespace gustmoor::cmd::srv {
// Runs `f`; a failure that escapes it ends the daemon through a fatal entry
// "Unexpected error occurred: ...".
void RunGuarded(const std::function<void()>& f);
}  // namespace gustmoor::cmd::srv
