#pragma once
// Runs the netfilter tools (iptables-restore/-save, ipset) through the
// agent's process runner: standard input from a text or a file, output
// collected combined, apart or line by line, and an optional deadline after
// which the child is killed.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/linereader.h"

namespace tarrowind::common::firewall {

struct ExecRequest {
  std::string program;  // a path, or a bare name searched on PATH
  std::vector<std::string> args;
  // Standard input: a file descriptor (not owned, read from its current
  // offset), else this text; with neither the child reads /dev/null.
  int stdin_fd = -1;
  std::optional<std::string> stdin_text;
  // Standard error into the same buffer as standard output, in arrival order.
  bool combine_output = true;
  // Called with each line of standard output (without "\n" and a "\r" before
  // it) instead of collecting it. An error kills the child and is returned.
  std::function<base::Status(std::string_view)> on_line;
  std::optional<base::Clock::time_point> deadline;
};

struct ExecResult {
  bool not_found = false;     // no such program; nothing was started
  std::optional<base::Error> start_error;  // could not start (not_found included)
  bool timed_out = false;     // the deadline passed and the child was killed
  int exit_status = -1;       // -1 when a signal ended it or it never ran
  std::string out;            // standard output (with standard error when combined)
  std::string err;            // standard error when not combined
  std::optional<base::Error> line_error;  // the line handler's error, or a read error
  std::optional<base::Error> wait_error;  // the child's end could not be learnt

  bool Ok() const { return !start_error && !wait_error && !timed_out && !line_error && exit_status == 0; }
  // "exit status 2", "signal: killed", the start error: the run's own failure.
  std::string Describe() const;
};

ExecResult Exec(const ExecRequest& req);

}  // namespace tarrowind::common::firewall
