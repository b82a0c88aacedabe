/*
 * Formats log lines, writes them to a descriptor and passes them on to hooks. Log drops messages
 * below the level, writes under the mutex so that lines from different threads do not mix, then
 * calls the hooks after releasing it. Fatal runs the registered callback, logs and ends the
 * process; RunGuarded turns escaped exceptions into such an end.
 */
#include "gustmoor/cmd/srv/log.h"

#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "base/textfmt.h"

namespace gustmoor::cmd::srv {
namespace {

// An empty string gives false and is written bare.
bool NeedsQuoting(const std::string& s) {
  for (unsigned char c : s) {
    if (!(std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+'))
      return true;
  }
  return false;
}

// Continues after partial writes and interrupted calls; on another error the rest of the line is
// dropped.
void WriteAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

}  // namespace

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Warn: return "warning";
    case Level::Error: return "error";
    case Level::Fatal: return "fatal";
  }
  return "unknown";
}

std::string Logger::Format(std::chrono::system_clock::time_point t, Level l, const std::string& msg, bool color) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(us / 1000000);
  struct tm tm {};
  localtime_r(&secs, &tm);
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::string ts = fmt::format("{} {:>2} {:02}:{:02}:{:02}.{:06}", kMonths[tm.tm_mon], tm.tm_mday, tm.tm_hour,
                               tm.tm_min, tm.tm_sec, us % 1000000);
  std::string text = msg;
  // One trailing line feed is removed because both formats add their own.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (color) {
    int code = l == Level::Debug ? 37 : l == Level::Info ? 36 : l == Level::Warn ? 33 : 31;
    // Cut to four letters: "warning" becomes WARN, "debug" DEBU.
    std::string name(LevelName(l).substr(0, 4));
    for (auto& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return fmt::format("\x1b[{}m{}\x1b[0m[{}] {:<44} \n", code, name, ts, text);
  }
  auto value = [](const std::string& v) { return NeedsQuoting(v) ? base::Quote(v) : v; };
  // The time contains spaces and colons, so it comes out quoted.
  return fmt::format("time={} level={} msg={}\n", value(ts), LevelName(l), value(text));
}

// The previous descriptor is not closed; that stays with the caller.
void Logger::SetOutput(int fd, bool color) {
  std::lock_guard lk(mu_);
  fd_ = fd;
  color_ = color;
}

void Logger::SetLevel(Level l) {
  std::lock_guard lk(mu_);
  level_ = l;
}

bool Logger::Enabled(Level l) const {
  std::lock_guard lk(mu_);
  return l >= level_;
}

void Logger::AddHook(std::shared_ptr<const Hook> h) {
  std::lock_guard lk(mu_);
  hooks_.push_back(std::move(h));
}

void Logger::ClearHooks() {
  std::lock_guard lk(mu_);
  hooks_.clear();
}

size_t Logger::HookCount() const {
  std::lock_guard lk(mu_);
  return hooks_.size();
}

void Logger::SetBeforeFatal(std::function<void()> f) {
  std::lock_guard lk(mu_);
  before_fatal_ = std::move(f);
}

void Logger::Log(Level l, const std::string& msg) {
  std::vector<std::shared_ptr<const Hook>> hooks;
  {
    std::lock_guard lk(mu_);
    if (l < level_) return;
    WriteAll(fd_, Format(std::chrono::system_clock::now(), l, msg, color_));
    // Copied so that a hook may itself log or change the hooks without deadlocking on the mutex. A
    // hook can thus still run shortly after ClearHooks returns.
    hooks = hooks_;
  }
  for (const auto& h : hooks)
    for (Level hl : h->levels)
      if (hl == l) h->fire(l, msg);
}

// The callback is copied out and run unlocked, so it may log. Ending with _exit skips destructors
// and exit handlers.
void Logger::Fatal(const std::string& msg) {
  std::function<void()> before;
  {
    std::lock_guard lk(mu_);
    before = before_fatal_;
  }
  if (before) before();
  Log(Level::Fatal, msg);
  ::_exit(1);
}

Logger& Log() {
  static Logger* l = new Logger();  // outlives every thread that may still log at exit
  return *l;
}

// Lowers the first letter to suit the middle of a message: "No such file" becomes "no such file".
std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

}  // namespace gustmoor::cmd::srv

namespace gustmoor::cmd::srv {
// Returns only if `f` did; both handlers end the process with status 1.
void RunGuarded(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    Log().Fatalf("Unexpected error occurred: {}.", e.what());
  } catch (...) {
    Log().Fatal("Unexpected error occurred: unknown failure.");
  }
}
}  // namespace gustmoor::cmd::srv
