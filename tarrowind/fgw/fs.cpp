/*
 * Implements the File and FileSystem interfaces on POSIX calls and turns errno into path errors.
 * OsFS hands out one shared file system, whose opens return files that own their descriptor. Read
 * may return less than asked, so code that needs an exact number of bytes goes through ReadFull,
 * which also tells a clean end from a cut one.
 */
#include "tarrowind/fgw/fs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/oserror.h"

namespace tarrowind::fgw {
namespace {

FileInfo InfoOf(const struct stat& st) {
  return {static_cast<int64_t>(st.st_size), S_ISDIR(st.st_mode), static_cast<uint64_t>(st.st_dev),
          static_cast<uint64_t>(st.st_ino)};
}

// Owns fd_; -1 means closed, and reads, writes, seeks and stats then fail with EBADF without a
// system call. The name outlives Close, so a closed file can still be removed by it.
class OsFile : public File {
 public:
  OsFile(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ~OsFile() override { (void)Close(); }

  const std::string& Name() const override { return name_; }

  // A result of 0 for a nonzero n means end of file, not an error.
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (fd_ < 0) return base::Fail(base::PathError("read", name_, EBADF));
    ssize_t r;
    do r = ::read(fd_, buf, n);
    while (r < 0 && errno == EINTR);
    if (r < 0) return base::Fail(base::PathError("read", name_, errno));
    return static_cast<size_t>(r);
  }

  base::Result<size_t> Write(const char* buf, size_t n) override {
    if (fd_ < 0) return base::Fail(base::PathError("write", name_, EBADF));
    size_t done = 0;
    // The system may take only part of the data, so the loop goes on from there. On an error the
    // caller does not learn how much was already written.
    while (done < n) {
      ssize_t r = ::write(fd_, buf + done, n - done);
      if (r < 0) {
        if (errno == EINTR) continue;
        return base::Fail(base::PathError("write", name_, errno));
      }
      done += static_cast<size_t>(r);
    }
    return done;
  }

  base::Result<int64_t> Seek(int64_t offset, int whence) override {
    if (fd_ < 0) return base::Fail(base::PathError("seek", name_, EBADF));
    off_t r = ::lseek(fd_, offset, whence);
    if (r < 0) return base::Fail(base::PathError("seek", name_, errno));
    return static_cast<int64_t>(r);
  }

  base::Result<FileInfo> Stat() override {
    struct stat st {};
    // For a closed file fstat is never called and errno would be stale, so EBADF is given
    // directly.
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) return base::Fail(base::PathError("stat", name_, fd_ < 0 ? EBADF : errno));
    return InfoOf(st);
  }

  base::Status Close() override {
    if (fd_ < 0) return {};
    int r = ::close(fd_);
    // Cleared even when close fails: Linux has released the number by then, and a second close
    // could hit a file opened since. This also makes repeated calls harmless, the destructor's
    // included.
    fd_ = -1;
    if (r != 0 && errno != EINTR) return base::Fail(base::PathError("close", name_, errno));
    return {};
  }

 private:
  int fd_;
  std::string name_;
};

class OsFileSystem : public FileSystem {
 public:
  base::Result<std::unique_ptr<File>> Open(const std::string& path) override { return OpenFile(path, O_RDONLY, 0); }

  base::Result<std::unique_ptr<File>> OpenFile(const std::string& path, int flags, unsigned mode) override {
    int fd;
    do fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return base::Fail(base::PathError("open", path, errno));
    return std::unique_ptr<File>(new OsFile(fd, path));
  }

  // Works from the top down by recursion: for "/a/b/c" with only "/a" present it makes "/a/b",
  // then "/a/b/c".
  base::Status MkdirAll(const std::string& path, unsigned mode) override {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return {};
      return base::Fail(base::PathError("mkdir", path, ENOTDIR));
    }
    auto parent = std::filesystem::path(path).parent_path().string();
    // Ends the recursion: a plain relative name has an empty parent, and the root is its own
    // parent.
    if (!parent.empty() && parent != path)
      if (auto s = MkdirAll(parent, mode); !s) return s;
    // EEXIST is accepted because another process may create the directory after the stat above.
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return base::Fail(base::PathError("mkdir", path, errno));
    return {};
  }

  base::Status Remove(const std::string& path) override {
    if (::unlink(path.c_str()) == 0) return {};
    // Saved because rmdir would overwrite it; the error reported is the one from unlink. A
    // directory goes only if it is empty.
    int err = errno;
    if (err == EISDIR && ::rmdir(path.c_str()) == 0) return {};
    return base::Fail(base::PathError("remove", path, err));
  }

  base::Result<FileInfo> Stat(const std::string& path) override {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return base::Fail(base::PathError("stat", path, errno));
    return InfoOf(st);
  }
};

}  // namespace

std::shared_ptr<FileSystem> OsFS() {
  static auto fs = std::make_shared<OsFileSystem>();
  return fs;
}

const base::Error& ErrEOF() {
  static const base::Error& e = base::Error::Sentinel("EOF");
  return e;
}
const base::Error& ErrUnexpectedEOF() {
  static const base::Error& e = base::Error::Sentinel("unexpected EOF");
  return e;
}

// On failure got still holds the bytes taken: a file with 4 of 6 bytes gives got = 4 and
// ErrUnexpectedEOF, an exhausted one got = 0 and ErrEOF. With n = 0 it succeeds without reading.
base::Status ReadFull(File& f, char* buf, size_t n, size_t& got) {
  got = 0;
  while (got < n) {
    auto r = f.Read(buf + got, n - got);
    if (!r) return base::Fail(r.error());
    if (*r == 0) return base::Fail(got == 0 ? ErrEOF() : ErrUnexpectedEOF());
    got += *r;
  }
  return {};
}

}  // namespace tarrowind::fgw
