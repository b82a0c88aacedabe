#pragma once
// Small questions about the host: marker files, the distribution family, and
// user and group identifiers.
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/error.h"

namespace tarrowind::common {

// False only when the path does not exist; symbolic links are not followed,
// and a path that cannot be examined counts as existing.
bool IsExists(const std::string& path);

// Whether an os-release file names a Debian or Ubuntu system. The answer is
// kept once known; a file without ID gives an error and is read again next
// time, a file that cannot be read gives a kept false.
class DistributionCache {
 public:
  explicit DistributionCache(std::string os_release_path) : path_(std::move(os_release_path)) {}
  base::Result<bool> IsDebianLike();

 private:
  const std::string path_;
  std::shared_mutex mu_;
  std::optional<bool> answer_;
};

// The process-wide answer for "/etc/os-release".
base::Result<bool> IsDebianLike();

// Identifiers by name, in the given order; -1 for an empty or unknown name
// (the latter with a warning) or an identifier that is not a number.
std::vector<int> GetUIDs(const std::vector<std::string>& users);
std::vector<int> GetGIDs(const std::vector<std::string>& groups);

}  // namespace tarrowind::common
