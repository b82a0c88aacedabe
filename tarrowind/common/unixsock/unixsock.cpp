/*
 * Makes Unix listening sockets that appear at their path in one step, puts a lost one back, and
 * tells who is at the other end of a connection. ListenAtomic works through descriptors of the
 * parent and a private directory; RelistenIfMissing calls it and moves the result onto the old
 * descriptor number. SocketFileWatch turns inotify events into a hint: its owner calls Take, looks
 * at the path, then calls Rearm.
 */
#include "tarrowind/common/unixsock/unixsock.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <fmt/format.h>

#include "base/oserror.h"

namespace tarrowind::common::unixsock {
namespace {

base::Error SysErr(std::string_view op, const std::string& path, int err) { return base::PathError(op, path, err); }

// Missing directories of `dir` are made one by one with mode 0755.
base::Status MakeDirs(const std::filesystem::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) == 0) return {};
  if (errno != ENOENT) return base::Fail(SysErr("stat", dir, errno));
  // Parents come first, as mkdir makes one level only; the root is its own parent, which ends the
  // recursion.
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto s = MakeDirs(dir.parent_path()); !s) return s;
  }
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return base::Fail(SysErr("mkdir", dir, errno));
  return {};
}

std::string RandomSuffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{:016x}", rng());
}

}  // namespace

base::Result<base::UniqueFd> ListenAtomic(const std::string& path, const Options& opts) {
  const std::filesystem::path p(path);
  const std::string dir = p.has_parent_path() ? p.parent_path().string() : ".";
  const std::string name = p.filename().string();
  if (name.empty()) return base::Fail(fmt::format("listen unix {}: no file name", path));
  if (auto s = MakeDirs(dir); !s) return std::unexpected(s.error());

  base::UniqueFd parent(::open(dir.c_str(), O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_RDONLY));
  if (!parent.Valid()) {
    if (errno == ELOOP || errno == ENOTDIR)
      return base::Fail(fmt::format("socket directory {} is not a directory (a symbolic link is not followed)", dir));
    return base::Fail(SysErr("open", dir, errno));
  }

  std::string temp;
  // Only a name already taken is tried again, with a new suffix: 18 attempts at most, i from 0 to
  // 17.
  for (int i = 0;; ++i) {
    temp = opts.temp_prefix + RandomSuffix();
    if (::mkdirat(parent.Get(), temp.c_str(), 0700) == 0) break;
    if (errno != EEXIST || i > 16) return base::Fail(SysErr("mkdir", dir + "/" + temp, errno));
  }
  // Callers save errno first, as the calls in here overwrite it. The socket goes before its
  // directory, because only an empty directory can be removed.
  auto remove_temp = [&] {
    base::UniqueFd t(::openat(parent.Get(), temp.c_str(), O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_RDONLY));
    if (t.Valid()) ::unlinkat(t.Get(), "s", 0);
    ::unlinkat(parent.Get(), temp.c_str(), AT_REMOVEDIR);
  };
  base::UniqueFd tdir(::openat(parent.Get(), temp.c_str(), O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_RDONLY));
  if (!tdir.Valid()) {
    int err = errno;
    remove_temp();
    return base::Fail(SysErr("open", dir + "/" + temp, err));
  }

  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) {
    int err = errno;
    remove_temp();
    return base::Fail(SysErr("listen unix", path, err));
  }
  // Bound through the private directory's descriptor, so the name it gets
  // cannot be redirected by anything at a path.
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // sun_path holds about a hundred bytes; this text stays below 30 however long `path` is, so the
  // copy fits.
  auto bind_path = fmt::format("/proc/self/fd/{}/s", tdir.Get());
  std::memcpy(sa.sun_path, bind_path.c_str(), bind_path.size() + 1);
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int err = errno;
    remove_temp();
    return base::Fail(fmt::format("listen unix {}: bind: {}", path, std::strerror(err)));
  }
  // Mode and owner are set while the socket is still inside the 0700 directory. The mode goes
  // first, since chmod may be refused once the file belongs to another user.
  if (opts.mode && ::fchmodat(tdir.Get(), "s", *opts.mode, 0) != 0) {
    int err = errno;
    remove_temp();
    return base::Fail(base::Error::Typed(SysErr("chmod", path, err).Message(), ModeNotSet{}));
  }
  if ((opts.uid || opts.gid) &&
      ::fchownat(tdir.Get(), "s", opts.uid ? *opts.uid : uid_t(-1), opts.gid ? *opts.gid : gid_t(-1),
                 AT_SYMLINK_NOFOLLOW) != 0) {
    int err = errno;
    remove_temp();
    return base::Fail(fmt::format("chown {}: {}", path, std::strerror(err)));
  }
  // Listening starts before the rename, so a client that finds the new socket at the path is not
  // refused for want of a listener.
  if (::listen(fd.Get(), opts.backlog) != 0) {
    int err = errno;
    remove_temp();
    return base::Fail(fmt::format("listen unix {}: listen: {}", path, std::strerror(err)));
  }
  // The rename keeps the inode the socket is bound to, so clients reach it under the final name.
  if (::renameat(tdir.Get(), "s", parent.Get(), name.c_str()) != 0) {
    int err = errno;
    remove_temp();
    return base::Fail(fmt::format("rename {}: {}", path, std::strerror(err)));
  }
  ::unlinkat(parent.Get(), temp.c_str(), AT_REMOVEDIR);
  return fd;
}

base::Result<bool> RelistenIfMissing(const std::string& path, const Options& opts, int listener_fd) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT) return false;
  auto fd = ListenAtomic(path, opts);
  if (!fd) return std::unexpected(fd.error());
  // dup3 closes the old listener and reuses its number in one step. The flag is passed again
  // because a duplicate does not inherit close-on-exec; non-blocking mode comes with the socket.
  if (::dup3(fd->Get(), listener_fd, O_CLOEXEC) < 0) return base::Fail(base::Errorf("dup3: {}", base::ErrnoError(errno)));
  return true;
}

SocketFileWatch::SocketFileWatch(std::string path) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
  std::filesystem::path p(std::move(path));
  dir_ = p.parent_path().empty() ? "." : p.parent_path().string();
  name_ = p.filename().string();
  Rearm();  // stale until armed
}

void SocketFileWatch::Rearm() {
  std::lock_guard lk(mu_);
  if (!fd_.Valid() || (wd_ >= 0 && !stale_)) return;
  // A watch follows its directory even when that is moved elsewhere, so the old one is dropped
  // before the path is looked up again.
  if (wd_ >= 0) ::inotify_rm_watch(fd_.Get(), wd_);
  // Whatever directory is at the path by now.
  wd_ = ::inotify_add_watch(fd_.Get(), dir_.c_str(),
                            IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW);
  // When adding failed, wd_ is -1: Armed stays false and the next Rearm tries again.
  stale_ = false;
}

bool SocketFileWatch::Take(const base::Context& ctx) {
  if (!TakePending()) return false;
  // What arrives during this wait is read without using the result, as the caller is told to look
  // anyway; a lost watch is still remembered in stale_.
  ctx.WaitFor(std::chrono::milliseconds(200));
  (void)TakePending();
  return true;
}

bool SocketFileWatch::TakePending() {
  std::lock_guard lk(mu_);
  if (!fd_.Valid()) return false;
  alignas(inotify_event) char buf[4096];
  bool look = false;
  for (;;) {
    ssize_t n = ::read(fd_.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // The descriptor is non-blocking, so an emptied queue ends the loop instead of waiting with
    // the lock held.
    if (n <= 0) break;
    for (ssize_t off = 0; off < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + off);
      off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      // An overflow event belongs to no watch and carries wd -1, so it must be tested before the
      // comparison with wd_, which would skip it.
      if (e->mask & IN_Q_OVERFLOW) {
        look = stale_ = true;
      } else if (e->wd != wd_) {
        // Of a watch given up already.
      } else if (e->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
        // The directory went or moved: what is at the path is not watched.
        look = stale_ = true;
      } else if (e->len > 0 && name_ == e->name) {
        look = true;
      }
    }
  }
  return look;
}

// The kernel recorded these ids when the connection was made; later changes in the peer do not
// show.
base::Result<PeerCred> GetPeerCred(int fd) {
  ucred c{};
  socklen_t len = sizeof c;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &c, &len) != 0)
    return base::Fail(fmt::format("getsockopt SO_PEERCRED: {}", std::strerror(errno)));
  return PeerCred{c.pid, c.uid, c.gid};
}

std::vector<gid_t> SupplementaryGroups(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  std::vector<gid_t> out;
  while (std::getline(in, line)) {
    if (!line.starts_with("Groups:")) continue;
    // Seven characters are the label itself: "Groups:", a tab and "4 24 27" give 4, 24 and 27.
    std::istringstream ss(line.substr(7));
    unsigned long g;
    while (ss >> g) out.push_back(static_cast<gid_t>(g));
    break;
  }
  return out;
}

}  // namespace tarrowind::common::unixsock
