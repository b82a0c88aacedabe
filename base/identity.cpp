/*
 * Reads a small file and returns its text without surrounding white space, or an error.
 */
#include "base/identity.h"

#include <fmt/format.h>

#include "base/oserror.h"

namespace base {

Result<std::string> ServerIdentity(const std::string& path) {
  // An identifier is short; anything larger is not one.
  constexpr size_t kLimit = 4096;
  auto content = ReadRegularFile(path, kLimit);
  if (!content) return Fail(content.error());
  if (content->size() > kLimit) return Fail(fmt::format("{} is too large", path));
  std::string id = *content;
  auto first = id.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return Fail(fmt::format("{} is empty", path));
  // A non-blank byte exists by now, so the backward search succeeds: " ab\n" has first 1, last 2,
  // length 2.
  return id.substr(first, id.find_last_not_of(" \t\r\n") - first + 1);
}

}  // namespace base
