/*
 * Cuts a byte stream into lines using one buffer. Next hands out lines from the unread part of
 * buf_, which begins at start_, and calls read_ only when that part holds no newline. Once a read
 * returns 0, eof_ stays set, and whatever is left becomes the last line before the empty result.
 */
#include "base/linereader.h"

#include "base/oserror.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace base {

const Error& ErrTokenTooLong() {
  static const Error& e = Error::Sentinel("line too long");
  return e;
}

Error LineTooLong(size_t max_line) {
  return Error::WithCauses(fmt::format("line longer than {} bytes", max_line), {ErrTokenTooLong()});
}

LineReader LineReader::FromFd(int fd, size_t max_token) {
  return LineReader(
      [fd](char* buf, size_t len) -> Result<size_t> {
        for (;;) {
          ssize_t n = ::read(fd, buf, len);
          if (n >= 0) return static_cast<size_t>(n);
          if (errno == EINTR) continue;
          return Fail(ErrnoError(errno));
        }
      },
      max_token);
}

Result<std::optional<std::string>> LineReader::Next() {
  for (;;) {
    std::string_view pending(buf_.data() + start_, buf_.size() - start_);
    size_t nl = pending.find('\n');
    if (nl != std::string_view::npos) {
      std::string line(pending.substr(0, nl));
      start_ += nl + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    if (eof_) {
      if (pending.empty()) return std::optional<std::string>();
      std::string line(pending);
      start_ = buf_.size();
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    // The whole buffer, line end included, may hold at most max_ bytes.
    if (pending.size() >= max_) return Fail(LineTooLong(max_ - 1));
    // pending points into buf_ and must not be used after this. Moving the unread bytes to the
    // front makes old equal their count, which is below max_, so want is at least 1.
    if (start_ > 0) {
      buf_.erase(0, start_);
      start_ = 0;
    }
    size_t old = buf_.size();
    size_t want = std::min<size_t>(max_ - old, 16 * 1024);
    buf_.resize(old + want);
    auto n = read_(buf_.data() + old, want);
    // Shrinking back drops the unfilled space, so a later call can read again without losing
    // buffered bytes.
    if (!n) {
      buf_.resize(old);
      return std::unexpected(n.error());
    }
    buf_.resize(old + *n);
    if (*n == 0) eof_ = true;
  }
}

}  // namespace base
