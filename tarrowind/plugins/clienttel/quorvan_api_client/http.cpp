#include "tarrowind/plugins/clienttel/quorvan_api_client/http.h"

namespace tarrowind::plugins::clienttel::quorvanapiclient {

base::Result<PostReply> Post(const PostRequest& req, const EnvLookup& env) {
  namespace hc = base::httpclient;
  hc::Request r;
  r.method = hc::Method::kPost;
  r.url = req.url;
  r.body = req.body;
  r.headers = req.headers;
  // No "Expect: 100-continue" round trip before larger bodies.
  r.headers.push_back("Expect:");
  r.timeout = req.timeout;
  // No redirect is followed: it would carry the service token and the
  // identity to wherever it points, and its reply is no delivery.
  r.cancel = req.cancel;
  // Connections to the API stay open between messages.
  r.keep_alive = true;
  r.max_body = req.max_reply_bytes;
  r.env = &env;
  auto reply = hc::Perform(r);
  if (reply.failure) return base::Fail(hc::URLError(r, reply.failure->error));
  return PostReply{reply.status, std::move(reply.body), reply.body_too_large};
}

}  // namespace tarrowind::plugins::clienttel::quorvanapiclient
