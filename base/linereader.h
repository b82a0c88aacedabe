#pragma once
// Reads newline-terminated lines with a bounded line length, dropping a
// trailing carriage return, the way line-oriented peers are read everywhere.
#include <functional>
#include <optional>
#include <string>

#include "base/error.h"

namespace base {

// "line too long": a line did not fit its reader's limit. The errors the
// readers return wrap it, naming the limit (LineTooLong).
const Error& ErrTokenTooLong();
// "line longer than <max_line> bytes", wrapping ErrTokenTooLong.
Error LineTooLong(size_t max_line);

class LineReader {
 public:
  // Fills a buffer; returns the bytes read, 0 at end of input, or an error.
  using ReadFn = std::function<Result<size_t>(char* buf, size_t len)>;
  static constexpr size_t kMaxTokenSize = 64 * 1024;

  explicit LineReader(ReadFn read, size_t max_token = kMaxTokenSize)
      : read_(std::move(read)), max_(max_token) {}
  // Reads from a file descriptor (not owned), retrying interrupted reads.
  static LineReader FromFd(int fd, size_t max_token = kMaxTokenSize);

  // The next line without its end; empty at end of input. A final line
  // without a newline is still returned.
  Result<std::optional<std::string>> Next();

 private:
  ReadFn read_;
  size_t max_;
  std::string buf_;
  size_t start_ = 0;
  bool eof_ = false;
};

}  // namespace base
