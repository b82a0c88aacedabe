#pragma once
// Where the web shield takes traffic: whether it is fit to, the fixed map
// from service ports to its own ports, and which ports go to it on this
// host. Nothing is cached: each call looks at the files again.
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tarrowind/common/panel.h"
#include "tarrowind/subsys/calvernet_mode/calvernet_mode.h"

namespace tarrowind::common::config_reader {
class ConfigReader;
}

namespace tarrowind::subsys::calvernet {

// Present while the web shield is broken and must get no traffic.
inline constexpr std::string_view kBrokenMarker = "/var/quorvantel/calvernet_broken";

// Keeps the merged-configuration reader and the integration file's path for
// RedirectedToCalvernetPorts. Start-up calls it before the rule set is built.
void Init(std::shared_ptr<common::config_reader::ConfigReader> reader, std::string integration_config_path);

// True unless the broken marker exists.
bool ExpectsTraffic();

// Service port to the web-shield port that serves it; a new copy each call.
std::map<common::Port, common::Port> PortRedirectMap();

// The TCP ports whose traffic goes to the web shield, each once, ascending:
// 80 and 443 unless something else filters the web server's requests, then
// section WEB_SERVICES's ports, then the control panel's own.
std::vector<common::Port> RedirectedToCalvernetPorts(calvernet_mode::Mode mode);

}  // namespace tarrowind::subsys::calvernet
