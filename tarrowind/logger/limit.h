#pragma once
// Keeps one peer's flood of lines out of the logs: a server that sends
// thousands of bad lines, networks or names a second must not fill the logs
// or spend the agent's time formatting them.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/textfmt.h"
#include "tarrowind/logger/logger.h"

namespace tarrowind::logger {

// Lets `burst` lines through in each `period`; the others are counted, and
// the count goes out as one line at `count_level` when the next line comes
// after the period, or at Flush.
class LineLimiter {
 public:
  // `source` names who the lines are about, for the count's line. Without
  // `log` the count goes to the process-wide logger as it is when the count
  // is written: for a limiter that outlives the logger's set-up.
  LineLimiter(std::shared_ptr<Logger> log, std::string source, int burst = 10,
              base::Duration period = std::chrono::minutes(1), Level count_level = Level::Warn);
  ~LineLimiter() { Flush(); }
  LineLimiter(const LineLimiter&) = delete;
  LineLimiter& operator=(const LineLimiter&) = delete;

  // Whether the caller may write its line now; ask before building it.
  bool Allow();
  // Writes the count of lines left out since the last count, if any.
  void Flush();
  // Writes the count once the period in which the lines were left out has
  // passed, so that a flood that ended shows its count without waiting for
  // another line; true while a count is still to be written.
  bool FlushDue();

 private:
  void FlushLocked();

  std::shared_ptr<Logger> log_;
  const std::string source_;
  const int burst_;
  const base::Duration period_;
  const Level count_level_;
  std::mutex mu_;
  std::chrono::steady_clock::time_point start_{};
  int written_ = 0;
  uint64_t leftOut_ = 0;
};

// The limiter of the lines about what a peer sent, set for the code that a
// task runs on that peer's input for as long as the scope lives: the
// parsers it calls write their lines through it without knowing the peer.
class PeerLinesScope {
 public:
  explicit PeerLinesScope(LineLimiter& limiter);
  ~PeerLinesScope();
  PeerLinesScope(const PeerLinesScope&) = delete;
  PeerLinesScope& operator=(const PeerLinesScope&) = delete;

 private:
  LineLimiter* previous_;
};

// Whether a line about what a peer sent may be written now: the limiter of
// the task's PeerLinesScope decides; outside any, always.
bool AllowPeerLine();

}  // namespace tarrowind::logger
