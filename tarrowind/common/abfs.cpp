/*
 * Reads files from the host, from memory, or through a cache that joins the two. New wires one
 * OsFs and one MemMapFs into the CacheOnReadFs, so files it caches also show up in MemoryLayer.
 * Kernel parameters are read through BaseLayer and so skip the cache.
 */
#include "tarrowind/common/abfs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/oserror.h"

namespace tarrowind::common {
base::Result<std::string> OsFs::ReadFile(const std::string& path) const {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::PathError("open", path, errno));
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      // Saved first, because close may change errno.
      int err = errno;
      close(fd);
      return base::Fail(base::PathError("read", path, err));
    }
  }
  close(fd);
  return out;
}

base::Result<std::string> MemMapFs::ReadFile(const std::string& path) const {
  std::lock_guard lk(mu_);
  auto it = files_.find(path);
  if (it == files_.end()) return base::Fail(fmt::format("open {}: file does not exist", path));
  return it->second;
}

void MemMapFs::WriteFile(const std::string& path, std::string content) {
  std::lock_guard lk(mu_);
  files_[path] = std::move(content);
}

base::Result<std::string> CacheOnReadFs::ReadFile(const std::string& path) const {
  {
    std::lock_guard lk(mu_);
    auto it = cached_at_.find(path);
    // With a lifetime of 60 s, a copy 59 s old is served and one of exactly 60 s is read again.
    if (it != cached_at_.end() && base::Clock::now() - it->second < ttl_) {
      if (auto copy = layer_->ReadFile(path)) return copy;
    }
  }
  // The lock is not held here, so a slow read doesn't block other callers; two threads may both
  // read the same file. A failed read is not remembered.
  auto content = base_->ReadFile(path);
  if (!content) return content;
  // The copy is stored before its time, so a reader who finds the time also finds the copy.
  layer_->WriteFile(path, *content);
  std::lock_guard lk(mu_);
  cached_at_[path] = base::Clock::now();
  return content;
}

base::Result<std::string> AbstractFilesystem::GetKernelModuleParameter(const std::string& module,
                                                                       const std::string& parameter) const {
  auto content = BaseLayer->ReadFile(fmt::format("/sys/module/{}/parameters/{}", module, parameter));
  if (!content) return content;
  std::string_view v = *content;
  while (!v.empty() && (v.front() == ' ' || v.front() == '\n')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\n')) v.remove_suffix(1);
  return std::string(v);
}

bool AbstractFilesystem::IsIPV6Enabled() const {
  auto v = GetKernelModuleParameter("ipv6", "disable");
  // A parameter file that can't be read, as when the module isn't loaded, counts as not enabled.
  return v && *v == "0";
}

AbstractFilesystem New() {
  auto base = std::make_shared<OsFs>();
  auto memory = std::make_shared<MemMapFs>();
  auto cache = std::make_shared<CacheOnReadFs>(base, memory, std::chrono::seconds(60));
  return {base, memory, cache};
}

const AbstractFilesystem& ABFS() {
  static const AbstractFilesystem fs = New();
  return fs;
}

}  // namespace tarrowind::common
