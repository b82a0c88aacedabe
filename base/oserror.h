#pragma once
// Errors of system calls in the texts the product has always printed:
// "open /path: no such file or directory". The errno stays testable.
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// The errno of a failed system call, found with Error::As<Errno>().
struct Errno {
  int value = 0;
};

// strerror's text with a lower-case first letter ("connection refused").
std::string ErrnoText(int err);
// "<text>", typed with Errno.
Error ErrnoError(int err);
// "<what>: <text of the current errno>", typed with Errno.
Error WrapErrno(std::string_view what);
// "<op> <path>: <text>", typed with Errno.
Error PathError(std::string_view op, std::string_view path, int err);
// True when `e` carries the errno `value`.
bool IsErrno(const Error& e, int value);

// The whole file. Reading stops once more than `limit` bytes were read, so a
// caller with a size limit sees a result longer than the limit and can refuse
// it without reading on. Failures are PathErrors ("open"/"read").
Result<std::string> ReadWholeFile(const std::string& path, size_t limit = static_cast<size_t>(-1));

// As ReadWholeFile, for files that others write: anything but a regular file
// (symbolic links followed) is refused with "read <path>: not a regular
// file" before a byte is read, so that a FIFO cannot block the reader and a
// device cannot feed it for ever.
Result<std::string> ReadRegularFile(const std::string& path, size_t limit = static_cast<size_t>(-1));
// The open descriptor (the caller closes it) of a file ReadRegularFile would
// read, refused alike, for readers that take the file a line at a time.
Result<int> OpenRegularFile(const std::string& path);

// Creates the directory and every missing parent with `mode` (before the
// umask). Directories that exist keep their mode: a caller must not widen
// what an administrator narrowed. Fails with a PathError ("mkdir"), also
// when a component exists and is no directory.
Status MkdirAll(const std::string& path, unsigned mode);

}  // namespace base
