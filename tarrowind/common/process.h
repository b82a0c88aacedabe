#pragma once
// The one place the agent starts an outside program and waits for it: no
// shell, standard input from /dev/null, a descriptor or a text, output
// collected combined, apart or line by line, and the run ended by a deadline
// or a Context. The command runner and the firewall tools are built on it.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tarrowind::common {

struct ProcessSpec {
  std::string path;                // the program file, already resolved
  std::vector<std::string> args;   // after argument zero (which is `path`)
  std::optional<std::vector<std::string>> env;  // none: the agent's own
  std::string dir;                 // empty: the agent's own
  bool new_process_group = false;
  // Standard input: a descriptor (not owned, read from its current offset),
  // else this text; with neither the child reads /dev/null.
  int stdin_fd = -1;
  std::optional<std::string> stdin_text;
  // Standard error into the same buffer as standard output, in arrival order.
  bool combine_output = true;
  // Called with each line of standard output (without "\n" and a "\r"
  // before it) instead of collecting it. An error kills the child.
  std::function<base::Status(std::string_view)> on_line;
  // Past it the child is killed and the run is timed out.
  std::optional<base::Clock::time_point> deadline;
  // When it ends the child is killed and the run is cancelled.
  base::Context ctx = base::Context::Background();
};

struct ProcessResult {
  std::optional<base::Error> start_error;  // nothing ran ("pipe: ...", or the spawn's errno)
  int start_errno = 0;
  bool timed_out = false;                  // the deadline passed; the child was killed
  std::optional<base::Error> cancelled;    // the Context's error when it ended the run
  std::optional<int> status;               // the wait status; none when the wait failed
  std::optional<base::Error> wait_error;   // "wait: <reason>": the end is unknown
  std::optional<base::Error> line_error;   // the line handler's error, or a read error
  std::string out;                         // standard output (with standard error when combined)
  std::string err;                         // standard error when not combined

  bool Exited() const;
  // The exit code when the child exited, else -1.
  int ExitCode() const;
  // "exit status 2", "signal: killed", the start or wait error.
  std::string Describe() const;
};

ProcessResult RunProcess(const ProcessSpec& spec);

}  // namespace tarrowind::common
