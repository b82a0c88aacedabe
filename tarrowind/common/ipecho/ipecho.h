#pragma once
// The host's public address as the maker's API sees it, asked at most once
// per cache lifetime while the cached answer is of the wanted family.
#include <chrono>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/textfmt.h"
#include "tarrowind/common/ip/ip.h"

namespace tarrowind::common::ipecho {

// Ends every look-up of the public address in flight and every later one at
// once: the agent is stopping, and a set refill that asks for the address
// must not keep the stop waiting for the maker's API or a name server.
void StopAll();


// The endpoint's reply body.
struct IPResponse {
  std::string status;
  std::string ip;
};

// The endpoint's reply: its status code and (the first part of) its body.
base::Result<ip::IPRecord> DecodeReply(long status, std::string_view body);

class IPCache {
 public:
  explicit IPCache(base::Duration ttl) : ttl_(ttl) {}
  // The stored record and whether it is still fresh.
  std::pair<std::optional<ip::IPRecord>, bool> Get() const;
  void Set(ip::IPRecord record);

 private:
  const base::Duration ttl_;
  mutable std::shared_mutex mu_;
  std::optional<ip::IPRecord> record_;
  base::Clock::time_point stored_at_{};
};

class IPEchoAPI {
 public:
  static constexpr base::Duration kRequestTimeout = std::chrono::seconds(5);
  static constexpr base::Duration kCacheTTL = std::chrono::hours(3);

  explicit IPEchoAPI(std::string base_url, base::Duration request_timeout = kRequestTimeout,
                     base::Duration cache_ttl = kCacheTTL);

  // `wanted` is the family's text, "ipv4" or "ipv6". A reply of the other
  // family is cached and reported as "expected <wanted> but got <got>".
  base::Result<ip::IPRecord> GetIP(const base::Context& ctx, std::string_view wanted);

 private:
  base::Result<ip::IPRecord> Fetch(const base::Context& ctx) const;

  const std::string base_url_;
  const base::Duration timeout_;
  IPCache cache_;
};

// Asks nothing yet; the client waits at most 5 seconds per request and keeps
// an answer for 3 hours.
std::shared_ptr<IPEchoAPI> NewIPEchoAPI(std::string base_url);

}  // namespace tarrowind::common::ipecho
