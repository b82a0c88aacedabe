#pragma once
// Exponential back-off with jitter: each pause grows by a factor up to a
// ceiling, and the series ends once a total time has passed.
#include <chrono>
#include <functional>
#include <optional>
#include <random>

#include "base/context.h"

namespace base {

class ExponentialBackoff {
 public:
  struct Options {
    Clock::duration initial_interval = std::chrono::milliseconds(500);
    double randomization_factor = 0.5;
    double multiplier = 1.5;
    Clock::duration max_interval = std::chrono::seconds(60);
    // Zero means the series never ends.
    Clock::duration max_elapsed_time = std::chrono::minutes(15);
  };
  using NowFn = std::function<Clock::time_point()>;

  ExponentialBackoff() : ExponentialBackoff(Options{}) {}
  explicit ExponentialBackoff(Options o, NowFn now = [] { return Clock::now(); });

  // Starts a new series.
  void Reset();
  // The next pause, or empty when the series has run out of time.
  std::optional<Clock::duration> Next();
  Clock::duration CurrentInterval() const { return current_; }
  const Options& options() const { return opt_; }

 private:
  Options opt_;
  NowFn now_;
  Clock::duration current_;
  Clock::time_point start_;
  std::mt19937_64 rng_;
};

}  // namespace base
