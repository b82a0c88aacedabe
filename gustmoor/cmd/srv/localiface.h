#pragma once
// The host's own addresses, so that connections the host opens itself are
// not counted as floods.
#include <array>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "gustmoor/internal/message/message.h"

namespace gustmoor::cmd::srv {

// The host's interface addresses in text form, "address/prefix".
class sysWrapper {
 public:
  virtual ~sysWrapper() = default;
  virtual base::Result<std::vector<std::string>> InterfaceAddrs() = 0;
};
std::unique_ptr<sysWrapper> newSysWrapper();

class localIface {
 public:
  // Texts that do not parse as addresses (after cutting at "/") are skipped.
  explicit localIface(const std::vector<std::string>& addrs);
  bool isLocal(const internal::message::IP& ip) const;
  size_t Size() const { return keys_.size(); }

 private:
  std::set<std::array<uint8_t, 16>> keys_;
};

base::Result<std::shared_ptr<const localIface>> newLocalIface(sysWrapper& sys);

}  // namespace gustmoor::cmd::srv
