#pragma once
// The agent's health: when the plugin manager started and began shutting
// down, and when data last came from and went to the maker's servers. Local
// tools ask for the verdict through the generic sensor.
#include <chrono>
#include <string>

namespace tarrowind::plugins::health {

using Time = std::chrono::system_clock::time_point;

struct HealthStatus {
  bool Healthy = false;  // "healthy"
  std::string Why;       // "why"
};

void Starting(Time t);
void ShuttingDown(Time t);
void ServerDataReceived(Time t);
void ServerDataSent(Time t);

// The verdict at time `now`.
HealthStatus Status(Time now);

// Forgets every time (tests only).
void ResetForTest();

}  // namespace tarrowind::plugins::health
