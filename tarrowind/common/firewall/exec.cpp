/*
 * Looks a program up, copies the request into a process spec, runs it and copies the outcome back.
 * A failed lookup or start returns early, leaving the exit status at -1 and the output empty.
 */
#include "tarrowind/common/firewall/exec.h"

#include <fmt/format.h>

#include "tarrowind/common/command.h"
#include "tarrowind/common/process.h"

namespace tarrowind::common::firewall {

std::string ExecResult::Describe() const {
  if (start_error) return start_error->Message();
  if (wait_error) return wait_error->Message();
  // A run killed at its deadline has status -1 and no recorded error, so it falls through to the
  // signal text.
  if (exit_status >= 0) return fmt::format("exit status {}", exit_status);
  return "signal: killed";
}

ExecResult Exec(const ExecRequest& req) {
  ExecResult res;
  auto found = common::LookPath(req.program);
  if (!found) {
    res.not_found = found.error().Is(common::ErrNotFound());
    res.start_error = found.error();
    return res;
  }
  ProcessSpec spec;
  spec.path = *found;
  spec.args = req.args;
  spec.stdin_fd = req.stdin_fd;
  spec.stdin_text = req.stdin_text;
  spec.combine_output = req.combine_output;
  spec.on_line = req.on_line;
  spec.deadline = req.deadline;
  ProcessResult r = RunProcess(spec);
  if (r.start_error) {
    // The file can vanish between lookup and start, so ENOENT here also counts as not found.
    res.not_found = r.start_errno == ENOENT;
    res.start_error = *r.start_error;
    return res;
  }
  res.timed_out = r.timed_out;
  res.exit_status = r.ExitCode();
  res.wait_error = std::move(r.wait_error);
  res.line_error = std::move(r.line_error);
  res.out = std::move(r.out);
  res.err = std::move(r.err);
  return res;
}

}  // namespace tarrowind::common::firewall
