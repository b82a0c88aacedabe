/*
 * Answers whether a path exists, whether the host is Debian-like, and which numeric identifiers
 * belong to user and group names. The distribution check goes through one process-wide cache that
 * stops reading os-release once it has an answer. User and group look-ups share one template, keep
 * nothing between calls, and turn a failed name into -1.
 */
#include "tarrowind/common/os.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "base/textfmt.h"
#include "tarrowind/logger/logger.h"
#include "tarrowind/subsys/osrelease/osrelease.h"

namespace tarrowind::common {

bool IsExists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

base::Result<bool> DistributionCache::IsDebianLike() {
  {
    std::shared_lock lk(mu_);
    if (answer_) return *answer_;
  }
  std::unique_lock lk(mu_);
  // Another thread may have stored the answer between the release of the shared lock and this
  // exclusive one.
  if (answer_) return *answer_;
  auto vars = subsys::osrelease::ReadOSRelease(path_);
  if (!vars) {
    answer_ = false;
    return false;
  }
  auto id = vars->find("ID");
  // Nothing is stored here, which is what makes the next call read the file again.
  if (id == vars->end()) return base::Fail("cannot get os-release ID");
  // A case-sensitive substring match on ID alone: "raspbian-debian" counts, "Debian" does not.
  answer_ = id->second.find("debian") != std::string::npos || id->second.find("ubuntu") != std::string::npos;
  return *answer_;
}

base::Result<bool> IsDebianLike() {
  static DistributionCache cache("/etc/os-release");
  return cache.IsDebianLike();
}

namespace {

// The same look-up for users and groups: the numeric identifier as text,
// or why there is none.
template <class Entry, class Lookup, class IdOf>
std::vector<int> ResolveIds(const std::vector<std::string>& names, Lookup lookup, IdOf id_of,
                            const char* warning, const char* kind) {
  std::vector<int> ids;
  ids.reserve(names.size());
  for (const auto& name : names) {
    if (name.empty()) {
      ids.push_back(-1);
      continue;
    }
    Entry entry{};
    Entry* found = nullptr;
    std::vector<char> buf(16384);
    int rc;
    // The buffer doubles from 16 KiB while the entry does not fit; the last try is made with 1
    // MiB.
    while ((rc = lookup(name.c_str(), &entry, buf.data(), buf.size(), &found)) == ERANGE && buf.size() < (1 << 20))
      buf.resize(buf.size() * 2);
    // A return code of 0 with no entry means the name is unknown; a non-zero one is the error
    // number itself.
    if (rc != 0 || found == nullptr) {
      std::string err = rc != 0 ? fmt::format("{}: lookup {} {}: {}", kind, kind, name, std::strerror(rc))
                                : fmt::format("{}: unknown {} {}", kind, kind, name);
      logger::S()->Warnf(fmt::runtime(warning), base::Quote(name), err);
      ids.push_back(-1);
      continue;
    }
    ids.push_back(static_cast<int>(id_of(*found)));
  }
  return ids;
}

}  // namespace

std::vector<int> GetUIDs(const std::vector<std::string>& users) {
  return ResolveIds<passwd>(users, getpwnam_r, [](const passwd& p) { return p.pw_uid; },
                            "Failed to resolve UID for user {}: {}", "user");
}

std::vector<int> GetGIDs(const std::vector<std::string>& groups) {
  return ResolveIds<group>(groups, getgrnam_r, [](const group& g) { return g.gr_gid; },
                           "Failed to resolve GID for group {}: {}", "group");
}

}  // namespace tarrowind::common
