/*
 * Makes short time-based identifiers and reads the debug switch for message stamping.
 */
#include "tarrowind/common/bus/bus.h"

#include <chrono>
#include <cstdlib>

namespace tarrowind::common::bus {

std::string GenShortHash(std::string_view prefix) {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() % 1000000000;
  std::string digits = std::to_string(nanos);
  // 123456789 becomes 23456789, while 5000 stays 5000: short values are not padded with zeros.
  if (digits.size() > 8) digits.erase(0, digits.size() - 8);
  return fmt::format("{}_id_{}", prefix, digits);
}

bool StampingRequested() {
  const char* v = std::getenv("DEBUG");
  return v != nullptr && std::string_view(v) == "true";
}

}  // namespace tarrowind::common::bus
