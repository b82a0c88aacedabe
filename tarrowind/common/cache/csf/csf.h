#pragma once
// The addresses CSF allows (csf.allow) or tells its login-failure daemon to
// ignore (csf.ignore), read with their Include chains and kept in memory so
// that an attacker's address can be checked without touching the files. A
// refresh re-reads everything when any of the files changed and tells which
// entries are new, so that addresses newly allowed in CSF can be unblocked.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tarrowind/common/ip/ip.h"

namespace tarrowind::common::cache::csf {

inline constexpr const char* kAllowFile = "/etc/csf/csf.allow";
inline constexpr const char* kIgnoreFile = "/etc/csf/csf.ignore";

class API {
 public:
  virtual ~API() = default;
  // True for a stored single address written exactly as `ip`, or an address
  // inside a stored network. A network text is never contained.
  virtual bool Contains(std::string_view ip) const = 0;
};

class Lifecycle {
 public:
  virtual ~Lifecycle() = default;
  // Forgets contents and change records: the next WarmUp reads everything
  // and reports every entry as new.
  virtual void Drop() = 0;
  // Re-reads the files when one changed and returns the entries that were
  // not allowed before. Failures are logged; the error is always empty.
  virtual base::Result<std::vector<ip::IPNetwork>> WarmUp() = 0;
};

class APIWithLifecycle : public API, public Lifecycle {};

// Contains nothing, refreshes nothing.
class NoOpAPIWithLifecycle final : public APIWithLifecycle {
 public:
  bool Contains(std::string_view) const override { return false; }
  void Drop() override {}
  base::Result<std::vector<ip::IPNetwork>> WarmUp() override { return std::vector<ip::IPNetwork>{}; }
};

// A cache of its own over `files` (read in that order), empty until its
// first WarmUp.
std::shared_ptr<APIWithLifecycle> New(const std::vector<std::string>& files);

// Installs the process-wide cache over `files` on the first call; later
// calls do nothing. Until then the process-wide cache is the no-op one.
void InitCSFCache(const std::vector<std::string>& files);
// The process-wide cache as it is at the moment of the call.
std::shared_ptr<API> CacheAPI();
std::shared_ptr<Lifecycle> CacheLifecycle();

}  // namespace tarrowind::common::cache::csf
