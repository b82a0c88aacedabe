#pragma once
// One HTTP POST to the maker's API or the local proxy, with a bounded reply
// body and cancellation.
#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/textfmt.h"
#include "base/httpclient/httpclient.h"

namespace tarrowind::plugins::clienttel::quorvanapiclient {

using base::httpclient::EnvLookup;
using base::httpclient::GetEnv;
using base::httpclient::ProxyFromEnvironment;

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

// A failure is the transport's, as "POST "<url>": <why>".
base::Result<PostReply> Post(const PostRequest& req, const EnvLookup& env = GetEnv);

}  // namespace tarrowind::plugins::clienttel::quorvanapiclient
