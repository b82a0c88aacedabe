/*
 * Finds out the state of an installed CSF and takes addresses off its lists by running its
 * command. Whether it runs is decided in stages: its files on disk, then the exit status, then the
 * text of the status output. The SMTP query needs a positive answer from there before it reads the
 * configuration.
 */
#include "tarrowind/subsys/csf/csf.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "tarrowind/common/command.h"
#include "tarrowind/common/kw_config.h"

namespace tarrowind::subsys::csf {
namespace {

// Applies to each removal command separately, so an unblock of two commands may take about 30
// seconds.
constexpr auto kUnblockLimit = std::chrono::seconds(15);

// Only ENOENT counts as missing. With another error, such as EACCES, the caller goes on and runs
// the command.
bool Missing(const char* path) {
  struct stat st {};
  return ::stat(path, &st) != 0 && errno == ENOENT;
}

// One CSF command with the address as a single argument.
base::Status RunUnblockStep(std::string_view flag, std::string_view ip, std::string_view what) {
  auto out = common::NewCommand()
                 .WithName(kCommandName)
                 .WithArgs(std::vector<std::string>{std::string(flag), std::string(ip)})
                 .WithDeadline(kUnblockLimit)
                 .Execute(base::Context::Background());
  if (out.ok()) return {};
  return base::Fail(base::Errorf("failed to remove IP from {}: {}, output: {}", what, *out.error, out.output));
}

class Wrapper final : public API {
 public:
  base::Result<bool> IsRunning() const override {
    if (Missing(kProgram)) return false;
    if (Missing(kConfigFile)) return false;
    auto out = common::NewCommand().WithName(kProgram).WithArgs("--status").Execute(base::Context::Background());
    if (!out.ok()) {
      // Exit status 1 is how CSF says it is stopped.
      if (auto* ee = out.error->As<common::ExitError>(); ee && ee->exit_code == 1) return false;
      return base::Fail(*out.error);
    }
    // Exit status 0 alone does not prove that CSF is active, so these texts overrule it.
    if (out.output.find("have been disabled") != std::string::npos ||
        out.output.find("You have an unresolved error when starting csf:") != std::string::npos)
      return false;
    return true;
  }

  bool IsSMTPBlockEnabled() const override;

  base::Status Unblock(std::string_view ip) const override {
    if (auto st = RunUnblockStep("--denyrm", ip, "deny list"); !st)
      return base::Fail(base::Errorf("failed to remove IP from deny list during unblock: {}", st.error()));
    // Reached only after the deny list removal succeeded.
    if (auto st = RunUnblockStep("--temprm", ip, "temporary list"); !st)
      return base::Fail(base::Errorf("failed to remove IP from temporary list during unblock: {}", st.error()));
    return {};
  }
};

bool Wrapper::IsSMTPBlockEnabled() const {
  auto running = IsRunning();
  // A failed status query counts as not running, because a bool cannot carry the error.
  if (!running || !*running) return false;
  auto value = common::ReadValueFromKWConfig(kConfigFile, "SMTP_BLOCK", " = ");
  return value && *value == "1";
}

}  // namespace

std::shared_ptr<API> New() { return std::make_shared<Wrapper>(); }

}  // namespace tarrowind::subsys::csf
