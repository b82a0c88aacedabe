/*
 * Scans a text file line by line for one key and stops at the first match; a failed open, a failed
 * read and an absent key each come back as an error naming the path.
 */
#include "tarrowind/common/kw_config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/linereader.h"
#include "base/oserror.h"

namespace tarrowind::common {
namespace {

std::string_view Trim(std::string_view s, std::string_view chars = " \t\n\v\f\r") {
  // Without the npos check, a string made up only of `chars` would make substr throw.
  auto b = s.find_first_not_of(chars);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(chars) - b + 1);
}

}  // namespace

base::Result<std::string> ReadValueFromKWConfig(const std::string& path, std::string_view key,
                                                std::string_view sep) {
  // Panels and CSF write these files; a FIFO put there must not hang the reader.
  auto opened = base::OpenRegularFile(path);
  if (!opened) return base::Fail(base::Errorf("error opening file {}: {}", path, opened.error()));
  const int fd = *opened;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  auto lines = base::LineReader(
      [&](char* buf, size_t len) -> base::Result<size_t> {
        for (;;) {
          ssize_t n = ::read(fd, buf, len);
          if (n >= 0) return static_cast<size_t>(n);
          if (errno == EINTR) continue;
          return base::Fail(base::PathError("read", path, errno));
        }
      });
  while (true) {
    auto line = lines.Next();
    if (!line) return base::Fail(base::Errorf("error reading file {}: {}", path, line.error()));
    if (!*line) break;
    auto text = Trim(**line);
    if (text.empty() || text.starts_with("#") || text.starts_with("//")) continue;
    // An empty `sep` would be found at position 0, so it is treated as no match. Only the first
    // separator splits: with "=", "a=b=c" has key "a" and value "b=c".
    auto at = sep.empty() ? std::string_view::npos : text.find(sep);
    if (at == std::string_view::npos) continue;
    if (Trim(text.substr(0, at)) != key) continue;
    // Blanks go before quotes, so blanks inside quotes survive. Nothing after the separator gives
    // an empty string, not an error.
    return std::string(Trim(Trim(text.substr(at + sep.size())), "\"'"));
  }
  return base::Fail(fmt::format("key '{}' not found in file {}", key, path));
}

}  // namespace tarrowind::common
