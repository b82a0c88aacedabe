#pragma once
// Whether the Coraza firewall filters this host's web requests in place of
// the web shield: the integration file names the web server, and a probe of
// the host tells whether it runs on the Tolvanhex hosting platform. Nothing
// is cached: every call reads the file and probes the host again.
#include <string>
#include <string_view>

namespace tarrowind::common::cache::coraza {

// Host names of the platform's applications and of its staging hosts end so.
inline constexpr std::string_view kTolvanhexAppDomainSuffix = ".tolvanhex.cloud";
inline constexpr std::string_view kTolvanhexStagingDomainSuffix = ".staging.tolvanhex.cloud";
// The platform's information tool.
inline constexpr std::string_view kTolvanhexInfoTool = "/usr/local/sbin/tvctl";

// The path of an integration file (INI, section "web_server").
class IntConfig {
 public:
  explicit IntConfig(std::string path) : path_(std::move(path)) {}
  const std::string& Path() const { return path_; }
  // The web server is "nginx" and the host is on the platform.
  bool IsForceUseCoraza() const;
  // The web server is "apache" and the host is on the platform.
  bool IsTolvanhexApache() const;

 private:
  std::string path_;
};

inline IntConfig New(std::string path) { return IntConfig(std::move(path)); }
bool IsForceUseCoraza(const std::string& path);
bool IsTolvanhexApache(const std::string& path);

}  // namespace tarrowind::common::cache::coraza
