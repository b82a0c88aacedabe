/*
 * Passes a burst of lines per period and counts the rest under one mutex, while a thread-local
 * pointer lets parsers reach the current limiter through AllowPeerLine without being handed it.
 */
#include "tarrowind/logger/limit.h"

namespace tarrowind::logger {

LineLimiter::LineLimiter(std::shared_ptr<Logger> log, std::string source, int burst, base::Duration period,
                         Level count_level)
    : log_(std::move(log)), source_(std::move(source)), burst_(burst), period_(period), count_level_(count_level) {}

bool LineLimiter::Allow() {
  std::lock_guard lk(mu_);
  const auto now = std::chrono::steady_clock::now();
  if (written_ == 0 || now - start_ >= period_) {
    FlushLocked();
    start_ = now;
    written_ = 0;
  }
  if (written_ < burst_) {
    ++written_;
    return true;
  }
  ++leftOut_;
  return false;
}

void LineLimiter::Flush() {
  std::lock_guard lk(mu_);
  FlushLocked();
}

bool LineLimiter::FlushDue() {
  std::lock_guard lk(mu_);
  if (leftOut_ == 0) return false;
  if (std::chrono::steady_clock::now() - start_ < period_) return true;
  FlushLocked();
  // Zero makes the next Allow open a new period.
  written_ = 0;
  return false;
}

// Callers hold `mu_`. The count is cleared even when its level is disabled.
void LineLimiter::FlushLocked() {
  if (leftOut_ == 0) return;
  const auto& log = log_ ? log_ : S();
  if (log->Enabled(count_level_))
    log->Log(count_level_, fmt::format("{} more lines about {} left out (at most {} every {})", leftOut_, source_,
                                       burst_, base::FormatDuration(period_)));
  leftOut_ = 0;
}

namespace {
thread_local LineLimiter* t_peer_lines = nullptr;
}  // namespace

// Scopes nest on one thread, each restoring the limiter it found; the limiter must outlive its
// scope.
PeerLinesScope::PeerLinesScope(LineLimiter& limiter) : previous_(t_peer_lines) { t_peer_lines = &limiter; }
PeerLinesScope::~PeerLinesScope() { t_peer_lines = previous_; }

bool AllowPeerLine() { return t_peer_lines == nullptr || t_peer_lines->Allow(); }

}  // namespace tarrowind::logger
