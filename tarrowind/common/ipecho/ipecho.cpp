#include "tarrowind/common/ipecho/ipecho.h"

#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/textfmt.h"
#include "base/httpclient/httpclient.h"

namespace tarrowind::common::ipecho {
namespace {

// A reply is read up to this size only; the address is in its first bytes,
// and a server that sends without end must not fill the agent's memory.
constexpr size_t kMaxReply = 64 * 1024;

// A field that is absent or null stays empty; any other non-text is a
// decoding failure.
std::string TextField(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return "";
  if (!it->is_string()) throw std::runtime_error(fmt::format("json: field {} is not a string", key));
  return it->get<std::string>();
}

}  // namespace

std::pair<std::optional<ip::IPRecord>, bool> IPCache::Get() const {
  std::shared_lock lk(mu_);
  bool fresh = record_.has_value() && base::Clock::now() - stored_at_ <= ttl_;
  return {record_, fresh};
}

void IPCache::Set(ip::IPRecord record) {
  std::unique_lock lk(mu_);
  record_ = std::move(record);
  stored_at_ = base::Clock::now();
}

IPEchoAPI::IPEchoAPI(std::string base_url, base::Duration request_timeout, base::Duration cache_ttl)
    : base_url_(std::move(base_url)), timeout_(request_timeout), cache_(cache_ttl) {}

std::shared_ptr<IPEchoAPI> NewIPEchoAPI(std::string base_url) {
  return std::make_shared<IPEchoAPI>(std::move(base_url));
}

base::Result<ip::IPRecord> IPEchoAPI::GetIP(const base::Context& ctx, std::string_view wanted) {
  if (auto [cached, fresh] = cache_.Get(); fresh && cached->IPVersion == wanted) return *cached;
  auto record = Fetch(ctx);
  if (!record) return record;
  cache_.Set(*record);
  if (record->IPVersion != wanted)
    return base::Fail(fmt::format("expected {} but got {}", wanted, record->IPVersion));
  return record;
}

namespace {
const base::WithCancelResult& Stopping() {
  static const auto* s = new base::WithCancelResult(base::WithCancel(base::Context::Background()));
  return *s;
}
}  // namespace

void StopAll() { Stopping().cancel(); }

base::Result<ip::IPRecord> IPEchoAPI::Fetch(const base::Context& caller) const {
  namespace hc = base::httpclient;
  // The caller's context, ended also by StopAll.
  auto both = base::WithCancel(caller);
  auto reg = Stopping().ctx.OnDone(both.cancel);
  const auto& ctx = both.ctx;
  hc::Request req;
  req.method = hc::Method::kGet;
  req.url = base_url_ + "/api/ip";
  req.timeout = timeout_;
  // No redirect is followed: the answer becomes an address that is never
  // blocked, so it comes from the API itself or not at all.
  req.ctx = &ctx;
  // What was read up to the limit is decoded.
  req.max_body = kMaxReply;
  auto reply = hc::Perform(req);
  if (reply.failure) {
    if (reply.failure->kind == hc::Failure::kSetup)
      return base::Fail(base::Errorf("failed to create request: {}", reply.failure->error));
    return base::Fail(base::Errorf("failed to send request: {}", hc::URLError(req, reply.failure->error)));
  }
  return DecodeReply(reply.status, reply.body);
}

base::Result<ip::IPRecord> DecodeReply(long status, std::string_view body) {
  if (status != 200) return base::Fail(fmt::format("server returned non-OK status: {}", status));

  IPResponse resp;
  try {
    // Only the first JSON value counts, as a streaming decoder reads it.
    std::istringstream in{std::string(body)};
    nlohmann::json j;
    in >> j;
    if (!j.is_object()) throw std::runtime_error("json: reply is not an object");
    resp.status = TextField(j, "status");
    resp.ip = TextField(j, "ip");
  } catch (const std::exception& e) {
    // The decoder's words quote what it read last.
    return base::Fail(
        fmt::format("failed to decode response: {}", base::ClipText(e.what(), base::httpclient::kBodyInErrorsBytes)));
  }
  // The server's texts are clipped like every other server text in an error.
  constexpr size_t kMax = base::httpclient::kBodyInErrorsBytes;
  if (resp.status != "ok")
    return base::Fail(fmt::format("unexpected API error: status={}", base::ClipText(resp.status, kMax)));
  if (resp.ip.empty()) return base::Fail("IP address not found in response");
  auto version = ip::DetermineIPVersion(resp.ip);
  if (!version)
    return base::Fail(
        fmt::format("failed to determine IP version: {}", base::ClipText(version.error().Message(), kMax)));
  return ip::IPRecord{resp.ip, *version};
}

}  // namespace tarrowind::common::ipecho
