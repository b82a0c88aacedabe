/*
 * Keeps four process-wide times and turns them into a single verdict on request. Starting,
 * ShuttingDown, ServerDataReceived and ServerDataSent each overwrite one time, and Status measures
 * the ages against the caller's `now`. The checks run in a fixed order, shutdown, then receipt,
 * then sending, so an earlier finding hides a later one.
 */
#include "tarrowind/plugins/health/health.h"

#include <atomic>
#include <cstdint>
#include <limits>

namespace tarrowind::plugins::health {
namespace {

constexpr int64_t kNever = std::numeric_limits<int64_t>::min();

// Each time is kept whole in one atomic; readers may see a mix of old and
// new times across fields, which the verdict tolerates.
struct HealthSensor {
  std::atomic<int64_t> startedAt{kNever};
  std::atomic<int64_t> shutdownAt{kNever};
  std::atomic<int64_t> lastReceived{kNever};
  std::atomic<int64_t> lastSent{kNever};
};

HealthSensor& Sensor() {
  static HealthSensor s;
  return s;
}

int64_t Nanos(Time t) { return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count(); }

// Time since `at`; a point never set counts as longer than any limit.
bool AtLeast(int64_t now, int64_t at, std::chrono::seconds limit) {
  // Tested before the subtraction: `now - kNever` would overflow a signed integer.
  if (at == kNever) return true;
  // The limit itself counts as reached: with 600 s, an age of 599 s gives false and 600 s gives
  // true.
  return now - at >= std::chrono::nanoseconds(limit).count();
}

constexpr std::chrono::seconds kShutdownLimit{600};
constexpr std::chrono::seconds kReceiveLimit{18 * 3600};
constexpr std::chrono::seconds kSendLimit{6 * 3600};

}  // namespace

void Starting(Time t) { Sensor().startedAt.store(Nanos(t)); }
void ShuttingDown(Time t) { Sensor().shutdownAt.store(Nanos(t)); }
void ServerDataReceived(Time t) { Sensor().lastReceived.store(Nanos(t)); }
void ServerDataSent(Time t) { Sensor().lastSent.store(Nanos(t)); }

HealthStatus Status(Time now_tp) {
  const int64_t now = Nanos(now_tp);
  auto& s = Sensor();
  const int64_t shutdown = s.shutdownAt.load();
  if (shutdown != kNever) {
    if (!AtLeast(now, shutdown, kShutdownLimit)) return {true, "shutdown is in progress"};
    return {false, "stuck at shutdown"};
  }
  const int64_t started = s.startedAt.load();
  // A recent start excuses missing receipts, so both ages must reach 18 hours. With no start
  // recorded, the receipt time alone decides.
  if (AtLeast(now, started, kReceiveLimit) && AtLeast(now, s.lastReceived.load(), kReceiveLimit))
    return {false, "no data received from server"};
  // The same grace applies to sending, with 6 hours: up 2 hours with nothing sent is still
  // healthy.
  if (!AtLeast(now, started, kSendLimit) || !AtLeast(now, s.lastSent.load(), kSendLimit)) return {true, "all is ok"};
  return {false, "no data sent to server"};
}

void ResetForTest() {
  auto& s = Sensor();
  s.startedAt.store(kNever);
  s.shutdownAt.store(kNever);
  s.lastReceived.store(kNever);
  s.lastSent.store(kNever);
}

}  // namespace tarrowind::plugins::health
