#pragma once
// One HTTP POST through libcurl, with the proxy chosen from the environment
// the way the agent's other HTTP clients choose it, a bounded reply body and
// cancellation.
#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/gofmt.h"

namespace tarrowind::plugins::clienttel::quorvanapiclient {

using EnvLookup = std::function<std::optional<std::string>(const char*)>;
std::optional<std::string> GetEnv(const char* name);

// The proxy for a request to `url`: HTTPS_PROXY/https_proxy for https,
// HTTP_PROXY/http_proxy for http (a value without a scheme means http://),
// none for localhost and loopback addresses and for hosts that NO_PROXY or
// no_proxy names ("*", host names that also cover their subdomains, a
// leading "." for subdomains only, addresses and CIDR networks, each
// optionally with ":port").
std::optional<std::string> ProxyFromEnvironment(std::string_view url, const EnvLookup& env = GetEnv);

struct PostRequest {
  std::string url;
  std::string body;
  std::vector<std::string> headers;  // "Name: value"
  base::Duration timeout{};
  size_t max_reply_bytes = 1 << 20;
  // Ends the request early when it turns true.
  const std::atomic<bool>* cancel = nullptr;
};

struct PostReply {
  long status = 0;
  std::string body;
  bool body_too_large = false;  // the body was cut at max_reply_bytes
};

// A failure is the transport's, as "Post "<url>": <why>".
base::Result<PostReply> Post(const PostRequest& req, const EnvLookup& env = GetEnv);

}  // namespace tarrowind::plugins::clienttel::quorvanapiclient
