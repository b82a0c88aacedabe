/*
 * Turns an os-release file into a map from names to values. ReadOSRelease takes the file line by
 * line and hands each line to parseLine, which matches the assignment, trims, removes the quotes
 * and then resolves the escapes. Lines that do not match are skipped, while a read error discards
 * what was gathered so far.
 */
#include "tarrowind/subsys/osrelease/osrelease.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/linereader.h"
#include "base/oserror.h"

namespace tarrowind::subsys::osrelease {
namespace {

std::string_view Trim(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

std::optional<std::pair<std::string, std::string>> parseLine(std::string_view line) {
  static const RE2 pattern("^([A-Z][A-Z_0-9]+)=(.*)$");
  re2::StringPiece name_match, value_match;
  if (!RE2::FullMatch(re2::StringPiece(line.data(), line.size()), pattern, &name_match, &value_match))
    return std::nullopt;
  std::string_view name = Trim(std::string_view(name_match.data(), name_match.size()));
  std::string_view value = Trim(std::string_view(value_match.data(), value_match.size()));
  // Trimming comes first, or a trailing blank would hide the closing quote. A bare pair of quotes
  // has size 2 and is kept as it stands.
  if (value.size() > 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) {
      char n = value[i + 1];
      // Before any other character the backslash is kept: \$ becomes $, but \n stays two
      // characters.
      if (n == '"' || n == '$' || n == '\\' || n == '`') {
        out += n;
        ++i;
        continue;
      }
    }
    out += value[i];
  }
  return std::pair{std::string(name), std::move(out)};
}

base::Result<OSRelease> ReadOSRelease(const std::string& path) {
  auto opened = base::OpenRegularFile(path);
  if (!opened) return base::Fail(opened.error());
  const int fd = *opened;
  // Closes the descriptor on every return below, including the read error.
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  auto reader = base::LineReader::FromFd(fd);
  OSRelease vars;
  for (;;) {
    auto line = reader.Next();
    if (!line) return base::Fail(line.error());
    if (!*line) break;
    // Assignment, not insertion, so the last of several lines with one name wins.
    if (auto kv = parseLine(**line)) vars[kv->first] = std::move(kv->second);
  }
  return vars;
}

}  // namespace tarrowind::subsys::osrelease
