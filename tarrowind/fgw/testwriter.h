#pragma once
// Tests only: writes queue files the way the product's other programs do.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "tarrowind/fgw/fqueue.h"

namespace tarrowind::fgw::testing {

inline int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Appends bytes to a file, creating it when missing, in one write.
inline void Append(const std::string& path, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("open " + path);
  ssize_t n = ::write(fd, bytes.data(), bytes.size());
  ::close(fd);
  if (n != static_cast<ssize_t>(bytes.size())) throw std::runtime_error("write " + path);
}

inline Header LiveHeader(uint32_t max_count = 100, int64_t ttl = 1800) {
  return Header{1, max_count, Now(), Now() + ttl};
}

}  // namespace tarrowind::fgw::testing
