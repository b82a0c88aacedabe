#pragma once
// The daemon's PID file. Besides holding the identifier, the file carries an
// advisory lock for the daemon's lifetime, so that a second agent on the same
// host fails here instead of fighting the first over its chains and sets.
#include <string>
#include <sys/types.h>

#include "base/error.h"

namespace tarrowind::common {

// Locks the file at `path` (created with mode 0644) and writes the process
// identifier and a newline into it. An empty path only gives the identifier.
// Fails when another process holds the lock.
base::Result<pid_t> WritePIDFile(const std::string& path);

// Removes the file and releases its lock; a missing file is no error, an
// empty path does nothing.
base::Status CleanupPIDFile(const std::string& path);

}  // namespace tarrowind::common
