/*
 * Reads the deployment mode from its one-word file and decides whether web traffic is redirected.
 * ModeName is the only table of words: ParseMode compares against it, so reading and printing
 * cannot drift apart.
 */
#include "tarrowind/subsys/calvernet_mode/calvernet_mode.h"

#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "base/oserror.h"

namespace tarrowind::subsys::calvernet_mode {

std::string_view ModeName(Mode m) {
  switch (m) {
    case Mode::Nginx: return "nginx";
    case Mode::Apache: return "apache";
    case Mode::Standalone: return "standalone";
  }
  // Reached only by a value outside the enumerators.
  return "standalone";
}

std::optional<Mode> ParseMode(std::string_view word) {
  for (Mode m : {Mode::Nginx, Mode::Apache, Mode::Standalone})
    if (word == ModeName(m)) return m;
  return std::nullopt;
}

base::Result<Mode> Get() {
  // The file holds one word; anything much longer is no mode.
  auto text = base::ReadRegularFile(std::string(kModeFile), 4096);
  if (!text) {
    // Only a missing file means the default; other read errors are passed on, so an unreadable
    // mode is not taken for standalone.
    if (base::IsErrno(text.error(), ENOENT)) return Mode::Standalone;
    return base::Fail(base::Errorf("failed to read mode config: {}", text.error()));
  }
  std::string_view s = *text;
  auto b = s.find_first_not_of(" \t\n\v\f\r");
  // Trims both ends: in "  apache\n" the word starts at 2 and ends at 7, giving length 6. A blank
  // file becomes an empty word, which is an unknown mode.
  s = b == std::string_view::npos ? std::string_view() : s.substr(b, s.find_last_not_of(" \t\n\v\f\r") - b + 1);
  if (auto m = ParseMode(s)) return *m;
  return base::Fail(fmt::format("unknown mode: {}", s));
}

bool WantsRedirect(Mode mode) {
  if (mode == Mode::Standalone || mode == Mode::Apache) return true;
  return common::IsVerandaFrontEnabled() || common::UseCoraza4cPanel() ||
         common::IsTolvanhexHybrid(std::string(common::kIntegrationConfigPath));
}

std::set<common::Port> ModuleBasedPorts() { return {80, 443}; }

}  // namespace tarrowind::subsys::calvernet_mode
