#include "tarrowind/common/pid.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "base/oserror.h"

namespace tarrowind::common {
namespace {

std::mutex g_mu;
// Open, locked PID files of this process; the lock lives as long as the fd.
std::map<std::string, int> g_locked;

std::string ReadHolder(int fd) {
  char buf[32] = {};
  ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
  std::string s(buf, n > 0 ? static_cast<size_t>(n) : 0);
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  for (char c : s)
    if (c < '0' || c > '9') return "";
  return s;
}

}  // namespace

base::Result<pid_t> WritePIDFile(const std::string& path) {
  pid_t pid = getpid();
  if (path.empty()) return pid;
  std::lock_guard lk(g_mu);
  int fd;
  if (auto it = g_locked.find(path); it != g_locked.end()) {
    fd = it->second;
  } else {
    fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return base::Fail(base::PathError("open", path, errno));
    // Locked before the content is touched: a running agent's identifier
    // must not be wiped by one that is about to fail.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      int err = errno;
      std::string holder = ReadHolder(fd);
      close(fd);
      if (err == EWOULDBLOCK) {
        return base::Fail(fmt::format("{} is locked by another running instance{}", path,
                                      holder.empty() ? "" : fmt::format(" (PID {})", holder)));
      }
      return base::Fail(base::PathError("lock", path, err));
    }
    g_locked[path] = fd;
  }
  std::string content = fmt::format("{}\n", pid);
  if (ftruncate(fd, 0) != 0 || pwrite(fd, content.data(), content.size(), 0) != static_cast<ssize_t>(content.size()))
    return base::Fail(base::PathError("write", path, errno));
  return pid;
}

base::Status CleanupPIDFile(const std::string& path) {
  if (path.empty()) return {};
  std::lock_guard lk(g_mu);
  base::Status st;
  if (unlink(path.c_str()) != 0 && errno != ENOENT)
    st = base::Fail(base::PathError("remove", path, errno));
  // The lock goes with the file; on a failed removal it is kept, since the
  // file still names this process.
  if (st) {
    if (auto it = g_locked.find(path); it != g_locked.end()) {
      close(it->second);
      g_locked.erase(it);
    }
  }
  return st;
}

}  // namespace tarrowind::common
