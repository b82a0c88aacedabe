#pragma once
// Listening Unix sockets whose file appears in one step: the socket is made
// in a private directory beside its final place, given its mode and owner
// there, and renamed over whatever is at the path. Nothing is done through a
// path another user could swap, and no symbolic link is followed: not at the
// socket path, which the rename replaces, and not as the socket's directory,
// which is refused.
#include <sys/types.h>

#include <optional>
#include <string>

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
