/*
 * Decides whether the host is on the Tolvanhex platform and runs a given web server. The
 * integration file is checked first, and the host is probed only if the server type matches. The
 * probe goes from the host name to the information tool, and a failure at any step answers false
 * instead of reaching the caller.
 */
#include "tarrowind/common/cache/coraza/coraza.h"

#include <vector>

#include "base/error.h"
#include "base/ini.h"
#include "tarrowind/common/command.h"
#include "tarrowind/common/os.h"
#include "tarrowind/logger/logger.h"

namespace tarrowind::common::cache::coraza {
namespace {

std::string_view TrimSpace(std::string_view s) {
  auto b = s.find_first_not_of(" \t\n\v\f\r");
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\n\v\f\r") - b + 1);
}

// Runs the program (no shell) and gives both output streams, trimmed.
base::Result<std::string> RunCommand(std::string name, std::vector<std::string> args) {
  auto out = Command{}.WithName(std::move(name)).WithArgs(std::move(args)).Execute(base::Context::Background());
  if (!out.ok()) return std::unexpected(*out.error);
  // The trimmed view points into the local output, so it is copied into a string before that goes
  // away.
  return std::string(TrimSpace(out.output));
}

// A missing file, section or key counts as no match, and the comparison is exact, so "Nginx" is
// not "nginx".
bool IsServerType(const std::string& path, std::string_view wanted) {
  auto file = base::ini::Load(path);
  if (!file) return false;
  auto* sec = file->GetSection("web_server");
  if (!sec) return false;
  auto* v = sec->Key("server_type");
  return v && *v == wanted;
}

bool IsTolvanhex() {
  auto host = RunCommand("hostname", {"-f"});
  if (!host) {
    logger::S()->Debugf("Unable to get output of 'hostname -f': {}", host.error());
    return false;
  }
  if (host->ends_with(kTolvanhexAppDomainSuffix) || host->ends_with(kTolvanhexStagingDomainSuffix)) return true;
  const std::string tool(kTolvanhexInfoTool);
  auto info = RunCommand(tool, {"info"});
  // The text searched holds both streams, so the name counts even when printed on standard error.
  if (info) return info->find("Tolvanhex") != std::string::npos;
  // Off the platform the tool is simply not installed.
  if (info.error().Is(ErrNotFound()) || !IsExists(tool)) return false;
  logger::S()->Debugf("Unable to get output of 'tvctl info': {}", info.error());
  return false;
}

}  // namespace

bool IntConfig::IsForceUseCoraza() const { return IsServerType(path_, "nginx") && IsTolvanhex(); }
bool IntConfig::IsTolvanhexApache() const { return IsServerType(path_, "apache") && IsTolvanhex(); }

bool IsForceUseCoraza(const std::string& path) { return IntConfig(path).IsForceUseCoraza(); }
bool IsTolvanhexApache(const std::string& path) { return IntConfig(path).IsTolvanhexApache(); }

}  // namespace tarrowind::common::cache::coraza
