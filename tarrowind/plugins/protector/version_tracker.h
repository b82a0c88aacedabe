#pragma once
// Remembers, per IP family, how often rebuilding the family's rules failed in
// a row. A host with a broken IPv6 firewall would otherwise pay a full clear
// and rebuild on every pass: after ten failures in a row IPv6 is left alone
// for an hour. IPv4 is always attempted.
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include "base/textfmt.h"
#include "tarrowind/common/firewall/protocol.h"

namespace tarrowind::plugins::protector {

using common::firewall::Protocol;

inline constexpr int kMaxConsecutiveErrors = 10;
inline constexpr base::Duration kDisableSpan = std::chrono::hours(1);

class VersionTracker {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  explicit VersionTracker(Clock now = [] { return std::chrono::system_clock::now(); }) : now_(std::move(now)) {}

  bool ShouldAttempt(Protocol p);
  void RecordSuccess(Protocol p);
  void RecordError(Protocol p);
  int ConsecutiveErrors(Protocol p);

 private:
  struct State {
    int consecutiveErrors = 0;
    std::optional<std::chrono::system_clock::time_point> disabledUntil;
    bool IsDisabled(std::chrono::system_clock::time_point t) const { return disabledUntil && t < *disabledUntil; }
  };
  State& StateOf(Protocol p) { return states_[p]; }

  std::mutex mu_;
  std::map<Protocol, State> states_;
  Clock now_;
};

// The process's tracker.
VersionTracker& Tracker();

}  // namespace tarrowind::plugins::protector
