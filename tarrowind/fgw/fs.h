#pragma once
// The file system as the queue reader reaches it: a small interface, so that
// the reader can be given another one; the agent passes the operating
// system's.
#include <fcntl.h>

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"

namespace tarrowind::fgw {

struct FileInfo {
  int64_t size = 0;
  bool is_dir = false;
  uint64_t dev = 0;
  uint64_t ino = 0;
};

class File {
 public:
  virtual ~File() = default;
  // The path it was opened with.
  virtual const std::string& Name() const = 0;
  // Up to `n` bytes; 0 at the end of the file.
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
  virtual base::Result<size_t> Write(const char* buf, size_t n) = 0;
  // The new offset.
  virtual base::Result<int64_t> Seek(int64_t offset, int whence) = 0;
  virtual base::Result<FileInfo> Stat() = 0;
  // Closing again does nothing.
  virtual base::Status Close() = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  virtual base::Result<std::unique_ptr<File>> Open(const std::string& path) = 0;
  virtual base::Result<std::unique_ptr<File>> OpenFile(const std::string& path, int flags, unsigned mode) = 0;
  virtual base::Status MkdirAll(const std::string& path, unsigned mode) = 0;
  virtual base::Status Remove(const std::string& path) = 0;
  virtual base::Result<FileInfo> Stat(const std::string& path) = 0;
};

// The operating system's file system. Failures read "open /path: no such
// file or directory" and carry the errno.
std::shared_ptr<FileSystem> OsFS();

// Sentinels of reading: the data ended before anything was read, or in the
// middle of what had to be read.
const base::Error& ErrEOF();
const base::Error& ErrUnexpectedEOF();

// Reads exactly `n` bytes: ErrEOF when the file ended before the first one,
// ErrUnexpectedEOF when it ended later, else the read's own error. `got`
// receives the bytes read either way.
base::Status ReadFull(File& f, char* buf, size_t n, size_t& got);

}  // namespace tarrowind::fgw
