#pragma once
// The few merged-configuration settings that decide the shape of the agent's
// rules and port sets, kept so that a configuration change that does not
// touch them costs no rebuild. One snapshot per process; its mutex keeps a
// configuration update and a periodic check from overlapping.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "tarrowind/common/config_reader/config_reader.h"

namespace tarrowind::plugins::protector {

struct PortBlockingDenyModeValues {
  std::vector<std::string> TCPInIPv4, TCPOutIPv4, UDPInIPv4, UDPOutIPv4;
  std::vector<std::string> TCPInIPv6, TCPOutIPv6, UDPInIPv6, UDPOutIPv6;
  bool operator==(const PortBlockingDenyModeValues&) const = default;
  static PortBlockingDenyModeValues FromFirewall(const common::config_reader::Firewall& f);
  // "{TCPInIPv4: [a b], TCPOutIPv4: [], ...}"
  std::string Format() const;
};

struct CalvernetStatus {
  bool Enable = false;
  bool WantsRedirect = false;
  bool SplashScreen = false;
  bool PanelProtection = false;
  bool operator==(const CalvernetStatus&) const = default;
  // "{Enable:true WantsRedirect:false SplashScreen:false PanelProtection:false}"
  std::string String() const;
};

// Two absent values are equal; an absent and a present one are not.
bool Equal(const std::optional<PortBlockingDenyModeValues>& a, const std::optional<PortBlockingDenyModeValues>& b);
bool Equal(const std::optional<CalvernetStatus>& a, const std::optional<CalvernetStatus>& b);
bool Equal(const std::optional<common::config_reader::NetworkInterface>& a,
           const std::optional<common::config_reader::NetworkInterface>& b);

class Config {
 public:
  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }

  // Fills every field; called once before any comparison.
  base::Status Preload(common::config_reader::ConfigReader& reader);
  // Whether the web-shield status, the port-blocking mode, the effective DoS
  // protection or the interfaces moved; each difference is stored at once.
  base::Result<bool> ConfigIsChanged(common::config_reader::ConfigReader& reader);
  // Whether the eight port lists moved; stored at once.
  base::Result<bool> NeedToRefillBlockedPorts(common::config_reader::ConfigReader& reader);

  std::string PortBlockingMode() const { return portBlockingMode_; }

 private:
  struct Read {
    common::config_reader::Firewall firewall;
    bool dosEnabled = false;
    CalvernetStatus calvernet;
    common::config_reader::NetworkInterface iface;
  };
  // A file cut short or unreadable while the agent runs reads as the
  // settings that read last (the reader's rule), so the snapshot keeps them.
  base::Result<Read> ReadAll(common::config_reader::ConfigReader& reader);

  std::mutex mu_;
  std::string portBlockingMode_;
  bool dosEnabled_ = false;
  std::optional<PortBlockingDenyModeValues> ports_;
  std::optional<CalvernetStatus> calvernet_;
  std::optional<common::config_reader::NetworkInterface> iface_;
};

// The process's snapshot, empty until preloaded.
Config& GetConfig();

// Holds the snapshot's mutex for a scope.
class ConfigLock {
 public:
  explicit ConfigLock(Config& c) : c_(c) { c_.Lock(); }
  ~ConfigLock() { c_.Unlock(); }
  ConfigLock(const ConfigLock&) = delete;
  ConfigLock& operator=(const ConfigLock&) = delete;

 private:
  Config& c_;
};

}  // namespace tarrowind::plugins::protector
