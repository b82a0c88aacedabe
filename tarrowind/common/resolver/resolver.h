#pragma once
// Name look-ups through the system's resolver, each bounded by a fixed time
// limit.
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/textfmt.h"
#include "base/lookup.h"

namespace tarrowind::common::resolver {

// Kind of a failed look-up, found with Error::As<DNSError>().
using base::DNSError;

class ResolverAPI {
 public:
  virtual ~ResolverAPI() = default;
  // The names an address resolves back to, as absolute names ("host.example.").
  virtual base::Result<std::vector<std::string>> LookupAddr(const std::string& addr) = 0;
  // The IPv4 and IPv6 addresses of a host, as texts.
  virtual base::Result<std::vector<std::string>> LookupIP(const std::string& host) = 0;
};

// Reverse look-ups run on threads of their own (kept a while for the next
// one) that outlive a caller who gave up; at most this many run at once in
// the process, and a look-up past the bound fails at once ("lookup <addr>:
// too many look-ups in flight").
inline constexpr int kMaxReverseLookups = 8;

class Resolver : public ResolverAPI {
 public:
  explicit Resolver(base::Duration dns_resolver_timeout) : DNSResolverTimeout(dns_resolver_timeout) {}
  base::Result<std::vector<std::string>> LookupAddr(const std::string& addr) override;
  base::Result<std::vector<std::string>> LookupIP(const std::string& host) override;

  const base::Duration DNSResolverTimeout;
};

}  // namespace tarrowind::common::resolver
