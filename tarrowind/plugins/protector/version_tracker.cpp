/*
 * Counts failures in a row per protocol behind one mutex: a caller asks ShouldAttempt, tries, then
 * reports the outcome, and one success clears both the count and the disabled time.
 */
#include "tarrowind/plugins/protector/version_tracker.h"

#include "tarrowind/logger/logger.h"

namespace tarrowind::plugins::protector {

bool VersionTracker::ShouldAttempt(Protocol p) {
  std::lock_guard lk(mu_);
  return !StateOf(p).IsDisabled(now_());
}

void VersionTracker::RecordSuccess(Protocol p) {
  std::lock_guard lk(mu_);
  auto& st = StateOf(p);
  const bool was = st.disabledUntil.has_value();
  st.consecutiveErrors = 0;
  st.disabledUntil.reset();
  if (was) logger::S()->Infof("{} firewall support is re-enabled after successful rules creation", p);
}

void VersionTracker::RecordError(Protocol p) {
  std::lock_guard lk(mu_);
  auto& st = StateOf(p);
  ++st.consecutiveErrors;
  // The count grows for either family, but only IPv6 goes past this line, from its tenth failure
  // on.
  if (p != common::firewall::IPv6 || st.consecutiveErrors < kMaxConsecutiveErrors) return;
  const auto now = now_();
  if (!st.IsDisabled(now))
    logger::S()->Warnf("{} firewall support is disabled due to {} consecutive errors, will retry in {}", p,
                       st.consecutiveErrors, base::FormatDuration(kDisableSpan));
  // The count outlives the hour, so one more failure after it, the eleventh, disables IPv6 again
  // at once.
  st.disabledUntil = now + std::chrono::duration_cast<std::chrono::system_clock::duration>(kDisableSpan);
}

int VersionTracker::ConsecutiveErrors(Protocol p) {
  std::lock_guard lk(mu_);
  return StateOf(p).consecutiveErrors;
}

VersionTracker& Tracker() {
  static VersionTracker t;
  return t;
}

}  // namespace tarrowind::plugins::protector
