#include "base/oserror.h"

#include <cctype>
#include <cstring>

#include <fmt/format.h>

namespace base {

std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error ErrnoError(int err) { return Error::Typed<Errno>(ErrnoText(err), Errno{err}); }

Error PathError(std::string_view op, std::string_view path, int err) {
  return Error::Typed<Errno>(fmt::format("{} {}: {}", op, path, ErrnoText(err)), Errno{err});
}

bool IsErrno(const Error& e, int value) {
  auto* n = e.As<Errno>();
  return n != nullptr && n->value == value;
}

}  // namespace base
