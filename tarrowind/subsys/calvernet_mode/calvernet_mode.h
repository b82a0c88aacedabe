#pragma once
// How the web shield is deployed on this host: its mode, written by its
// installation, and whether web traffic is to be redirected to it. Every
// call reads the files again.
#include <optional>
#include <set>
#include <string_view>

#include "base/error.h"
#include "tarrowind/common/panel.h"

namespace tarrowind::subsys::calvernet_mode {

enum class Mode { Nginx, Apache, Standalone };
// "nginx", "apache", "standalone".
std::string_view ModeName(Mode m);
// The mode of one of the three words, exactly.
std::optional<Mode> ParseMode(std::string_view word);

inline constexpr std::string_view kModeFile = "/usr/share/quorvantel-calvernet/modularity_mode";

// The mode file's word; "standalone" without the file. An unreadable file or
// another word is an error.
base::Result<Mode> Get();

// Standalone and apache modes always want redirection; another mode only on
// a verandafront host, with Coraza for cPanel's Apache, or on a hybrid host
// of the hosting platform.
bool WantsRedirect(Mode mode);

// The ports that the web server's module of the web shield serves.
std::set<common::Port> ModuleBasedPorts();

}  // namespace tarrowind::subsys::calvernet_mode
