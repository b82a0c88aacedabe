/*
 * Runs ipset as a child process through fw::Exec and turns its result into output, an error or a
 * status. DefaultRunner builds a fresh request for each run from the program path, the split
 * arguments and the limit. Finish then maps the result for the two calls that return whole output,
 * while the streaming call maps it itself. A restore given as text becomes a reader, the reader is
 * copied into a temporary file, and that descriptor goes to the virtual RunIpsetWithStdin, so a
 * derived runner can replace either step.
 */
#include "tarrowind/subsys/libipset/runner.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/oserror.h"

#include "tarrowind/common/firewall/exec.h"
#include "tarrowind/common/firewall/firewall.h"
#include "tarrowind/logger/logger.h"

namespace tarrowind::subsys::libipset {
namespace {

namespace fw = common::firewall;

// The deadline is fixed here, not when the program starts, so a request has to be built anew for
// every run.
fw::ExecRequest Request(std::string program, std::vector<std::string> args, base::Duration limit) {
  fw::ExecRequest req;
  req.program = std::move(program);
  req.args = std::move(args);
  req.deadline = base::DeadlineAfter(std::chrono::duration_cast<base::Clock::duration>(limit));
  return req;
}

// The output comes back even on failure. `what` only appears in the timeout text; other failures
// use the output as the message, so a program that printed nothing gives an error with an empty
// message.
RunOutput Finish(fw::ExecResult r, std::string_view what, base::Duration limit) {
  RunOutput out{std::move(r.out), std::nullopt};
  if (r.Ok()) return out;
  if (r.timed_out) {
    out.error = base::Error(fmt::format("{} timed out after {}", what, base::FormatDuration(limit)));
  } else {
    out.error = base::Error(out.output);
  }
  return out;
}

base::Error SysError(std::string_view context, std::string_view op, const std::string& path, int err) {
  return base::Error::Wrap(base::PathError(op, path, err), context);
}

}  // namespace

// Every run of white space (\s: blank, tab, newline, form feed, carriage
// return) ends one argument, as a regular-expression split does: leading or
// trailing white space gives an empty argument.
std::vector<std::string> SplitArgs(const std::string& text) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
  std::vector<std::string> out;
  size_t start = 0, i = 0;
  while (i < text.size()) {
    if (!ws(text[i])) {
      ++i;
      continue;
    }
    // For " list  rt.a " this pushes "", "list" and "rt.a", and the push after the loop adds the
    // last "".
    out.push_back(text.substr(start, i - start));
    while (i < text.size() && ws(text[i])) ++i;
    start = i;
  }
  // Pushed even when nothing is left, so an empty text gives one empty argument rather than none.
  out.push_back(text.substr(start));
  return out;
}

Runner::RestoreOutput Runner::RunIpsetRestore(std::string_view lines) {
  // The lambda keeps its place in `rest` between calls; once that is empty it returns 0, which
  // ends the input.
  return RunIpsetRestoreFrom([rest = lines](char* buf, size_t n) mutable {
    size_t k = std::min(n, rest.size());
    std::memcpy(buf, rest.data(), k);
    rest.remove_prefix(k);
    return k;
  });
}

Runner::RestoreOutput Runner::RunIpsetRestoreFrom(const Reader& read) {
  RestoreOutput out;
  const char* tmpdir = std::getenv("TMPDIR");
  std::string path = std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/ipset-restore-XXXXXX";
  // mkostemp writes the real name over the X's in `path`, which the clean-up and later error texts
  // use.
  int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) {
    out.file_error = SysError("failed to create temp file", "open", path, errno);
    return out;
  }
  // Runs on every return below, and only after the ipset run has ended, so the descriptor stays
  // open while it is read.
  struct Cleanup {
    int fd;
    std::string path;
    ~Cleanup() {
      ::close(fd);
      ::unlink(path.c_str());
    }
  } cleanup{fd, path};
  std::vector<char> buf(64 * 1024);
  for (size_t got; (got = read(buf.data(), buf.size())) > 0;) {
    std::string_view rest(buf.data(), got);
    while (!rest.empty()) {
      // A write may take only part of the data; the loop goes on with what is left.
      ssize_t w = ::write(fd, rest.data(), rest.size());
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        out.file_error = SysError("failed to write to temp file", "write", path, errno);
        return out;
      }
      rest.remove_prefix(w);
    }
  }
  // No fsync: ipset reads the batch through this very descriptor from the
  // page cache and the file is unlinked afterwards; a sync only made every
  // block wait for the disk.
  if (::lseek(fd, 0, SEEK_SET) != 0) {
    // The writes left the offset at the end, where ipset would read an empty batch.
    out.file_error = SysError("failed to seek temp file", "seek", path, errno);
    return out;
  }
  out.run = RunIpsetWithStdin(fd);
  return out;
}

std::string DefaultRunner::Program() const { return program_.empty() ? fw::FindExecutable("ipset") : program_; }

RunOutput DefaultRunner::RunIpset(const std::string& args) {
  auto req = Request(Program(), SplitArgs(args), limit_);
  logger::S()->Debugf("running ipset with args: {}", args);
  return Finish(fw::Exec(req), "ipset command", limit_);
}

RunOutput DefaultRunner::RunIpsetWithStdin(int stdin_fd) {
  auto req = Request(Program(), {"restore"}, limit_);
  req.stdin_fd = stdin_fd;
  return Finish(fw::Exec(req), "ipset restore", limit_);
}

base::Status DefaultRunner::RunIpsetStream(const std::string& args,
                                           const std::function<base::Status(std::string_view)>& on_line) {
  auto req = Request(Program(), SplitArgs(args), limit_);
  logger::S()->Debugf("running ipset (streaming) with args: {}", args);
  // Only standard output may reach on_line; the error text is kept apart in r.err for the failure
  // below.
  req.combine_output = false;
  req.on_line = on_line;
  fw::ExecResult r = fw::Exec(req);
  if (r.start_error) return base::Fail(*r.start_error);
  // Checked before the timeout and exit status, so the handler's own error is the one the caller
  // sees.
  if (r.line_error) return base::Fail(*r.line_error);
  if (r.timed_out)
    return base::Fail(fmt::format("ipset command timed out after {}", base::FormatDuration(limit_)));
  if (r.exit_status != 0) return base::Fail(r.err);
  return {};
}

}  // namespace tarrowind::subsys::libipset
