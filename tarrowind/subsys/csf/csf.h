#pragma once
// The agent's only way of talking to CSF (ConfigServer Security & Firewall)
// installed beside it: whether it runs, whether its own SMTP blocking is on,
// and taking an address off its deny lists. CSF is always run without a
// shell, with the address as one argument of its own.
#include <memory>
#include <string_view>

#include "base/error.h"

namespace tarrowind::subsys::csf {

inline constexpr const char* kProgram = "/usr/sbin/csf";
inline constexpr const char* kCommandName = "csf";
inline constexpr const char* kConfigFile = "/etc/csf/csf.conf";

class API {
 public:
  virtual ~API() = default;
  // True when CSF is installed and its status command reports it active.
  // An installed CSF that is stopped is not running, not an error.
  virtual base::Result<bool> IsRunning() const = 0;
  // True when CSF runs and csf.conf sets SMTP_BLOCK to 1.
  virtual bool IsSMTPBlockEnabled() const = 0;
  // Removes the address (or network), as given, from CSF's deny list and
  // then from its temporary list.
  virtual base::Status Unblock(std::string_view ip) const = 0;
};

// Every wrapper behaves alike; it holds no state.
std::shared_ptr<API> New();

}  // namespace tarrowind::subsys::csf
