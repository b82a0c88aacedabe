/*
 * Start-up lines go out through the base logger, and both ways of exiting meet in one function
 * that ends the children first.
 */
#include "tarrowind/stderrlog.h"

#include <cstdio>
#include <cstdlib>

#include "base/children.h"
#include "base/stdlog.h"

namespace tarrowind {

void StderrLine(std::string_view text) { base::StdLogLine(text); }

void StderrFatal(std::string_view text) {
  StderrLine(text);
  ExitProcess(1);
}

void ExitProcess(int status) {
  base::EndChildren();
  // _Exit writes out no stdio buffers, so pending output would be lost without this.
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace tarrowind
