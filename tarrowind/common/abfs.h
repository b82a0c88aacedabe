#pragma once
// The process-wide file-system access object: the real file system, an
// in-memory one, and a layer that reads the real one and keeps copies in
// memory for a minute.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace tarrowind::common {

class Filesystem {
 public:
  virtual ~Filesystem() = default;
  virtual base::Result<std::string> ReadFile(const std::string& path) const = 0;
};

// The host's files.
class OsFs : public Filesystem {
 public:
  base::Result<std::string> ReadFile(const std::string& path) const override;
};

// Files kept in memory only.
class MemMapFs : public Filesystem {
 public:
  base::Result<std::string> ReadFile(const std::string& path) const override;
  void WriteFile(const std::string& path, std::string content);

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> files_;
};

// Reads through `base`, serving copies from `layer` while they are younger
// than `ttl`.
class CacheOnReadFs : public Filesystem {
 public:
  CacheOnReadFs(std::shared_ptr<const Filesystem> base, std::shared_ptr<MemMapFs> layer, base::Clock::duration ttl)
      : base_(std::move(base)), layer_(std::move(layer)), ttl_(ttl) {}
  base::Result<std::string> ReadFile(const std::string& path) const override;

 private:
  std::shared_ptr<const Filesystem> base_;
  std::shared_ptr<MemMapFs> layer_;
  base::Clock::duration ttl_;
  mutable std::mutex mu_;
  mutable std::map<std::string, base::Clock::time_point> cached_at_;
};

struct AbstractFilesystem {
  std::shared_ptr<const Filesystem> BaseLayer;
  std::shared_ptr<MemMapFs> MemoryLayer;
  std::shared_ptr<const Filesystem> CacheOnReadLayer;

  // "/sys/module/<module>/parameters/<parameter>" with spaces and newlines
  // trimmed at both ends.
  base::Result<std::string> GetKernelModuleParameter(const std::string& module, const std::string& parameter) const;
  // True only when the ipv6 module's "disable" parameter reads "0".
  bool IsIPV6Enabled() const;
};

AbstractFilesystem New();
// The object made once for the whole process.
const AbstractFilesystem& ABFS();

}  // namespace tarrowind::common
