/*
 * Builds a path error from the system's text for an errno value.
 */
#include "quillgate/oserror.h"

#include <cctype>
#include <cstring>
#include <string>

#include <fmt/format.h>

namespace quillgate {

base::Error PathError(std::string_view op, std::string_view path, int err) {
  std::string reason = std::strerror(err);
  // The cast keeps tolower defined for bytes that are negative as char.
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return base::Error(fmt::format("{} {}: {}", op, path, reason));
}

}  // namespace quillgate
