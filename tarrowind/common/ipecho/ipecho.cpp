#include "tarrowind/common/ipecho/ipecho.h"

#include <mutex>
#include <sstream>

#include <curl/curl.h>

#include <algorithm>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tarrowind::common::ipecho {
namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A reply is read up to this size only; the address is in its first bytes,
// and a server that sends without end must not fill the agent's memory.
constexpr size_t kMaxReply = 64 * 1024;

size_t Collect(char* data, size_t size, size_t n, void* out) {
  auto* body = static_cast<std::string*>(out);
  const size_t room = kMaxReply - body->size();
  body->append(data, std::min(size * n, room));
  // Returning less than given ends the transfer; what was read is decoded.
  return size * n <= room ? size * n : 0;
}

int StopWhenDone(void* ctx, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const base::Context*>(ctx)->Done() ? 1 : 0;
}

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

base::Result<ip::IPRecord> IPEchoAPI::Fetch(const base::Context& ctx) const {
  GlobalInit();
  const std::string url = base_url_ + "/api/ip";
  CURL* curl = curl_easy_init();
  if (!curl) return base::Fail("failed to create request: cannot allocate an HTTP handle");
  struct Cleanup {
    CURL* c;
    ~Cleanup() { curl_easy_cleanup(c); }
  } cleanup{curl};

  std::string body;
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout_).count()));
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, StopWhenDone);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &ctx);

  if (ctx.Done()) return base::Fail(base::Errorf("failed to send request: Get {}: {}", base::Quote(url), *ctx.Err()));
  CURLcode rc = curl_easy_perform(curl);
  if (rc == CURLE_WRITE_ERROR && body.size() == kMaxReply) rc = CURLE_OK;  // read all we take
  if (rc != CURLE_OK) {
    if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.Err())
      return base::Fail(base::Errorf("failed to send request: Get {}: {}", base::Quote(url), *ctx.Err()));
    std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    return base::Fail(fmt::format("failed to send request: Get {}: {}", base::Quote(url), why));
  }
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) return base::Fail(fmt::format("server returned non-OK status: {}", status));

  IPResponse resp;
  try {
    // Only the first JSON value counts, as a streaming decoder reads it.
    std::istringstream in(body);
    nlohmann::json j;
    in >> j;
    if (!j.is_object()) throw std::runtime_error("json: reply is not an object");
    resp.status = TextField(j, "status");
    resp.ip = TextField(j, "ip");
  } catch (const std::exception& e) {
    return base::Fail(fmt::format("failed to decode response: {}", e.what()));
  }
  if (resp.status != "ok") return base::Fail(fmt::format("unexpected API error: status={}", resp.status));
  if (resp.ip.empty()) return base::Fail("IP address not found in response");
  auto version = ip::DetermineIPVersion(resp.ip);
  if (!version) return base::Fail(base::Errorf("failed to determine IP version: {}", version.error()));
  return ip::IPRecord{resp.ip, *version};
}

}  // namespace tarrowind::common::ipecho
