#pragma once
#include <string_view>

#include "base/error.h"

namespace quillgate {

// "<op> <path>: <reason>", the form in which file-system failures appear in
// this program's messages ("open /x: no such file or directory").
base::Error PathError(std::string_view op, std::string_view path, int err);

}  // namespace quillgate
