#pragma once
// The plain line logger of the start-up: what must be said before the
// levelled logger exists goes to standard error with date and time in front.
#include <string_view>

namespace tarrowind {

// "2006/01/02 15:04:05 text" and a newline on standard error.
void StderrLine(std::string_view text);
// StderrLine, then exit with status 1 at once.
[[noreturn]] void StderrFatal(std::string_view text);

// Ends the process with `status` without running static destructors, so that
// no handler that is still running sees the world torn down under it.
[[noreturn]] void ExitProcess(int status);

}  // namespace tarrowind
