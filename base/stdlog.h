#pragma once
// Plain lines on standard error with local date and time in front, as
// "2006/01/02 15:04:05 text": what programs say before, or beside, their
// levelled logging.
#include <string_view>

namespace base {

// Writes the line (a newline is added when missing) and flushes.
void StdLogLine(std::string_view text);

}  // namespace base
