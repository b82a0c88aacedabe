#pragma once
// The wall-clock time as whole seconds since the Unix epoch, the form the
// database rows, queue headers and reports carry.
#include <chrono>
#include <cstdint>

namespace base {

inline int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace base
