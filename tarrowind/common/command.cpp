/*
 * Resolves a program name to a file, runs it through RunProcess and sorts the result into one
 * outcome. Execute calls LookPath first, so an unresolvable name fails before any process exists.
 * It then fills a ProcessSpec and reads the ProcessResult in a fixed order: start failure, wait
 * failure, success, deadline, bad exit. The first test that matches decides the outcome.
 */
#include "tarrowind/common/command.h"

#include <errno.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>

#include <fmt/format.h>

#include "base/oserror.h"
#include "tarrowind/common/process.h"

namespace tarrowind::common {
namespace {

// Empty when `path` is an executable file, else why not.
std::string CheckExecutable(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return fmt::format("stat {}: {}", path, base::ErrnoText(errno));
  if (S_ISDIR(st.st_mode)) return "is a directory";
  // One execute bit for owner, group or others is enough; mode 0644 gives "permission denied".
  if ((st.st_mode & 0111) == 0) return "permission denied";
  return "";
}

}  // namespace

const base::Error& ErrNotFound() {
  static const base::Error& e = base::Error::Sentinel("executable file not found in $PATH");
  return e;
}

base::Result<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    if (auto why = CheckExecutable(name); !why.empty())
      return base::Fail(fmt::format("exec: {}: {}", base::Quote(name), why));
    return name;
  }
  if (!name.empty()) {
    const char* path_env = std::getenv("PATH");
    // An unset PATH acts as an empty one: the loop runs once with an empty entry and finds
    // nothing.
    std::string_view rest = path_env ? path_env : "";
    while (true) {
      auto colon = rest.find(':');
      std::string_view dir = rest.substr(0, colon);
      // Relative entries would make the program depend on the working
      // directory; they are never searched.
      if (!dir.empty() && dir[0] == '/') {
        std::string candidate = fmt::format("{}/{}", dir, name);
        if (CheckExecutable(candidate).empty()) return candidate;
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return base::Fail(base::Error::WithCauses(
      fmt::format("exec: {}: {}", base::Quote(name), ErrNotFound().Message()), {ErrNotFound()}));
}

CommandOutput Command::Execute(const base::Context& ctx) const {
  auto path = LookPath(name);
  if (!path) return {"", path.error()};
  // Checked after the lookup, so a missing program is reported as such even when the context is
  // already cancelled.
  if (auto e = ctx.Err()) return {"", *e};

  ProcessSpec spec;
  spec.path = *path;
  spec.args = args;
  spec.env = env;
  spec.dir = dir;
  spec.new_process_group = newpgid;
  spec.combine_output = true;
  spec.ctx = ctx;
  if (deadline > base::Duration::zero()) spec.deadline = base::Clock::now() + deadline;
  ProcessResult r = RunProcess(spec);

  if (r.start_error) return {"", *r.start_error};
  if (r.wait_error) return {std::move(r.out), *r.wait_error};
  if (r.Exited() && r.ExitCode() == 0) return {std::move(r.out), std::nullopt};
  // A deadline on the caller's context gives the same error, but only if this command has a
  // deadline of its own; otherwise the kill shows as a signal in ExitError.
  if (deadline > base::Duration::zero() &&
      (r.timed_out || (r.cancelled && r.cancelled->Is(base::ErrDeadlineExceeded()))))
    return {std::move(r.out), base::ErrDeadlineExceeded()};
  ExitError ee;
  if (r.Exited())
    ee.exit_code = r.ExitCode();
  else
    ee.signal = WTERMSIG(*r.status);
  return {std::move(r.out), base::Error::Typed<ExitError>(r.Describe(), ee)};
}

}  // namespace tarrowind::common
