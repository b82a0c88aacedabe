/*
 * Turns a growing interval into randomised pauses, with the elapsed time read through the injected
 * clock.
 */
#include "base/backoff.h"

namespace base {

ExponentialBackoff::ExponentialBackoff(Options o, NowFn now)
    : opt_(o), now_(std::move(now)), rng_(std::random_device{}()) {
  Reset();
}

void ExponentialBackoff::Reset() {
  current_ = opt_.initial_interval;
  start_ = now_();
}

std::optional<Clock::duration> ExponentialBackoff::Next() {
  if (opt_.max_elapsed_time.count() > 0 && now_() - start_ > opt_.max_elapsed_time) return std::nullopt;
  double cur = static_cast<double>(current_.count());
  double delta = opt_.randomization_factor * cur;
  std::uniform_real_distribution<double> dist(0.0, 1.0);
  double lo = cur - delta, hi = cur + delta;
  auto pause = Clock::duration(static_cast<Clock::rep>(lo + dist(rng_) * (hi - lo + 1)));
  // Comparing with the divided ceiling keeps the grown value from passing it: with a 2 s ceiling
  // and factor 1.5 the limit is 1.333 s, so 1.125 s becomes 1.6875 s, then 2 s.
  if (cur >= static_cast<double>(opt_.max_interval.count()) / opt_.multiplier)
    current_ = opt_.max_interval;
  else
    current_ = Clock::duration(static_cast<Clock::rep>(cur * opt_.multiplier));
  return pause;
}

}  // namespace base
