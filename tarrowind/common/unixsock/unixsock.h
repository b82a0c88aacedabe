#pragma once
// Listening Unix sockets whose file appears in one step: the socket is made
// in a private directory beside its final place, given its mode and owner
// there, and renamed over whatever is at the path. Nothing is done through a
// path another user could swap, and no symbolic link is followed: not at the
// socket path, which the rename replaces, and not as the socket's directory,
// which is refused.
#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/fdio.h"

namespace tarrowind::common::unixsock {

struct Options {
  std::optional<mode_t> mode;  // none: as the file-creation mask gives it
  std::optional<uid_t> uid;    // owner of the socket file; none: unchanged
  std::optional<gid_t> gid;
  std::string temp_prefix = ".sock-";  // name of the private directory, before a random suffix
  int backlog = 4096;
};

// Payload of the error of a mode that could not be set.
struct ModeNotSet {};

// Creates the socket's directory and its missing parents with mode 0755 when
// missing, then the socket (non-blocking, close-on-exec).
base::Result<base::UniqueFd> ListenAtomic(const std::string& path, const Options& opts);

// Makes the socket again when nothing is at `path` and puts it in place of
// `listener_fd`, so that whoever waits on that descriptor serves the new
// socket. False when something is at the path (another agent's socket is left
// alone) or it cannot be looked at; true when the socket was made again.
base::Result<bool> RelistenIfMissing(const std::string& path, const Options& opts, int listener_fd);

// Tells a listener when its socket file may be gone, so that it need not
// look for it on a clock: the kernel reports the file's removal or renaming
// in its directory, and the directory's own. Where the directory cannot be
// watched (it is gone, or no watch is left) Armed is false, and the owner
// looks now and then instead until Rearm succeeds.
class SocketFileWatch {
 public:
  explicit SocketFileWatch(std::string path);
  // Readable when events are pending; -1 without inotify.
  int Fd() const { return fd_.Get(); }
  bool Armed() const {
    std::lock_guard lk(mu_);
    return wd_ >= 0 && !stale_;
  }
  // Reads the pending events; true when the socket file may be gone (or the
  // watch was lost): look at it, then Rearm. Then it waits a moment, until
  // `ctx` ends at the latest, and takes what came meanwhile: whoever removes
  // the directory finishes first, as a socket made again in it at once would
  // keep it from going.
  bool Take(const base::Context& ctx);
  // After a look: watches the directory at the path again where the watch
  // was lost or moved away with its directory.
  void Rearm();

 private:
  bool TakePending();

  std::string dir_, name_;
  mutable std::mutex mu_;
  base::UniqueFd fd_;
  int wd_ = -1;
  bool stale_ = true;
};

// Who is at the other end of a connected Unix socket.
struct PeerCred {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};
base::Result<PeerCred> GetPeerCred(int fd);
// The peer's supplementary groups, read from /proc; empty when the peer has
// gone.
std::vector<gid_t> SupplementaryGroups(pid_t pid);

}  // namespace tarrowind::common::unixsock
