/*
 * Turns errno values into typed errors and builds file helpers on them. ReadWholeFile and
 * ReadRegularFile differ in how they open the file; both then hand the descriptor to ReadAll,
 * which closes it on success and on failure.
 */
#include "base/oserror.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cctype>
#include <cstring>

#include <fmt/format.h>

namespace base {

std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  // tolower is undefined for negative values, which a plain char may hold, hence the unsigned
  // cast.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error ErrnoError(int err) { return Error::Typed<Errno>(ErrnoText(err), Errno{err}); }

// Reads errno itself, so call it before anything else that may change errno.
Error WrapErrno(std::string_view what) { return Error::Wrap(ErrnoError(errno), what); }

Error PathError(std::string_view op, std::string_view path, int err) {
  return Error::Typed<Errno>(fmt::format("{} {}: {}", op, path, ErrnoText(err)), Errno{err});
}

bool IsErrno(const Error& e, int value) {
  auto* n = e.As<Errno>();
  return n != nullptr && n->value == value;
}

namespace {

Result<std::string> ReadAll(int fd, const std::string& path, size_t limit) {
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return Fail(PathError("read", path, err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    // Tested after the append, so with a limit of 100 a large file can yield up to 65536 bytes.
    if (data.size() > limit) break;
  }
  ::close(fd);
  return data;
}

}  // namespace

Result<std::string> ReadWholeFile(const std::string& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", path, errno));
  return ReadAll(fd, path, limit);
}

Result<int> OpenRegularFile(const std::string& path) {
  // Opening a FIFO without O_NONBLOCK waits for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return Fail(PathError("open", path, errno));
  // Checking the open descriptor, not the path, ensures that the file tested is the one read.
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(PathError("stat", path, err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    // This error carries no Errno, so IsErrno is false for it.
    return Fail(Error(fmt::format("read {}: not a regular file", path)));
  }
  // O_NONBLOCK was needed only for the open; readers get a blocking descriptor.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

Result<std::string> ReadRegularFile(const std::string& path, size_t limit) {
  auto fd = OpenRegularFile(path);
  if (!fd) return Fail(fd.error());
  return ReadAll(*fd, path, limit);
}

Status MkdirAll(const std::string& path, unsigned mode) {
  std::string cur;
  size_t pos = 0;
  while (pos < path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string::npos) slash = path.size();
    cur = path.substr(0, slash);
    pos = slash + 1;
    // Skips the root and doubled slashes: "/a//b" yields "", "/a", "/a/" and "/a//b", of which two
    // are created.
    if (cur.empty() || cur.back() == '/') continue;
    if (::mkdir(cur.c_str(), static_cast<mode_t>(mode)) == 0) continue;
    const int err = errno;
    struct stat st {};
    // stat follows links, so a link to a directory passes. Anything else in the way is reported as
    // ENOTDIR.
    if (err == EEXIST && ::stat(cur.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return Fail(PathError("mkdir", cur, err == EEXIST ? ENOTDIR : err));
  }
  return {};
}

}  // namespace base
