#pragma once
// The one way the agent runs an outside program: no shell, the program
// resolved before anything starts, one buffer for both output streams in
// arrival order, and a deadline after which the child is killed.
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/textfmt.h"

namespace tarrowind::common {

// The program was not found along PATH.
const base::Error& ErrNotFound();

// Payload of a run that ended badly: "exit status 2", "signal: killed".
struct ExitError {
  int exit_code = -1;  // -1 when ended by a signal
  int signal = 0;
};

struct CommandOutput {
  std::string output;  // standard output and standard error, interleaved
  std::optional<base::Error> error;
  bool ok() const { return !error.has_value(); }
};

struct Command {
  std::string name;
  std::vector<std::string> args;
  std::optional<std::vector<std::string>> env;  // none: the agent's own
  std::string dir;                              // empty: the agent's own
  base::Duration deadline{};                    // <= 0: none
  bool newpgid = false;

  Command& WithName(std::string n) {
    name = std::move(n);
    return *this;
  }
  template <class... A>
  Command& WithArgs(A&&... a) {
    args = {std::string(std::forward<A>(a))...};
    return *this;
  }
  Command& WithArgs(std::vector<std::string> a) {
    args = std::move(a);
    return *this;
  }
  template <class... A>
  Command& WithEnv(A&&... e) {
    env = std::vector<std::string>{std::string(std::forward<A>(e))...};
    return *this;
  }
  Command& WithEnv(std::vector<std::string> e) {
    env = std::move(e);
    return *this;
  }
  Command& WithDir(std::string d) {
    dir = std::move(d);
    return *this;
  }
  Command& WithDeadline(base::Duration d) {
    deadline = d;
    return *this;
  }
  Command& WithNewProcessGroup() {
    newpgid = true;
    return *this;
  }

  // Runs the program to its end. After the deadline the result's error is
  // base::ErrDeadlineExceeded(), with the output collected so far.
  CommandOutput Execute(const base::Context& ctx) const;
};

inline Command NewCommand() { return {}; }

// The program file for `name`: a name with a slash as given, else the first
// executable regular file of that name along PATH.
base::Result<std::string> LookPath(const std::string& name);

}  // namespace tarrowind::common
