#include "tarrowind/common/whitelist/checker.h"

#include <mutex>

#include "tarrowind/common/error_stats/error_stats.h"
#include "tarrowind/logger/logger.h"

namespace tarrowind::common::whitelist {

base::Result<ip::Addr> NormalizeIP(std::string_view text) {
  if (text.find('/') != std::string_view::npos) {
    auto p = ip::ParsePrefix(text);
    if (!p) return base::Fail(p.error());
    return p->addr();
  }
  return ip::ParseAddr(text);
}

size_t MorlCache::KeyHash::operator()(const Key& k) const noexcept {
  std::string_view bytes(reinterpret_cast<const char*>(k.bytes.data()), k.bytes.size());
  size_t h = std::hash<std::string_view>{}(bytes);
  if (!k.zone.empty()) h ^= std::hash<std::string>{}(k.zone) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h ^ static_cast<size_t>(k.v4);
}

std::optional<bool> MorlCache::Get(const ip::Addr& a) const {
  std::shared_lock lk(mu_);
  auto it = index_.find(KeyOf(a));
  if (it == index_.end() || Clock::now() > it->second->expires_at) return std::nullopt;
  return it->second->whitelisted;
}

void MorlCache::DropFront() {
  index_.erase(order_.front().key);
  order_.pop_front();
}

void MorlCache::Set(const ip::Addr& a, bool whitelisted) {
  Key key = KeyOf(a);
  std::unique_lock lk(mu_);
  auto now = Clock::now();
  auto it = index_.find(key);
  if (it != index_.end()) {
    order_.erase(it->second);
    index_.erase(it);
  }
  // Each store drops at most two expired entries, more than it adds, so
  // expired ones do not pile up and no store does more than a few steps.
  for (int i = 0; i < 2 && !order_.empty() && order_.front().expires_at < now; ++i) DropFront();
  if (max_size_ > 0 && static_cast<int64_t>(order_.size()) >= max_size_) DropFront();
  order_.push_back(Entry{std::move(key), whitelisted, now + ttl_});
  index_.emplace(order_.back().key, std::prev(order_.end()));
}

size_t MorlCache::Size() const {
  std::shared_lock lk(mu_);
  return order_.size();
}

void MorlCache::DropExpired() {
  std::unique_lock lk(mu_);
  const auto now = Clock::now();
  while (!order_.empty() && order_.front().expires_at < now) DropFront();
  // Erasing leaves the buckets as the fullest moment sized them.
  index_.rehash(0);
}

size_t MorlCache::BucketCount() const {
  std::shared_lock lk(mu_);
  return index_.bucket_count();
}

error_stats::LocalCounter& DaemonCheckFailures() {
  static auto& counter =
      error_stats::GetLocalCounter(kDaemonCheckFailuresMetric, "Checks of an address that the WAF daemon did not answer.");
  return counter;
}

WhitelistChecker::WhitelistChecker(std::shared_ptr<subsys::morl::MorlAPI> morl, std::shared_ptr<CSFAPI> csf,
                                   MorlCache::Clock::duration ttl, int64_t max_size)
    : morl_(std::move(morl)), csf_(std::move(csf)), morl_cache_(ttl, max_size) {
  DaemonCheckFailures();  // on the metrics endpoint from the start, at 0
}

base::Result<bool> WhitelistChecker::IsAttackersIPWhitelisted(std::string_view text) { return Check(text, true); }

base::Result<bool> WhitelistChecker::IsAttackersIPWhitelistedAfresh(std::string_view text) {
  return Check(text, false);
}

base::Result<bool> WhitelistChecker::Check(std::string_view text, bool use_cache) {
  auto addr = NormalizeIP(text);
  if (!addr) return base::Fail(base::Errorf("failed to parse attacker IP {}: {}", text, addr.error()));

  std::optional<bool> cached;
  if (use_cache) cached = morl_cache_.Get(*addr);
  if (cached && *cached) return true;
  if (!cached) return Settle(text, *addr, morl_->IpInWhitelist(*addr));
  return InCsf(text);
}

bool WhitelistChecker::Settle(std::string_view text, const ip::Addr& addr, const base::Result<bool>& allowed) {
  if (!allowed) {
    // A daemon that is away or hung must not switch blocking off: CSF's
    // files still have their say, and the kernel's allow sets are matched
    // before any block, so allow-listed hosts stay reachable anyway.
    logger::S()->Errorw(fmt::format("MORL service check failed: {}", allowed.error()),
                        {logger::F("ip", std::string(text))});
    DaemonCheckFailures().Increment();
    return InCsf(text);
  }
  morl_cache_.Set(addr, *allowed);
  if (*allowed) return true;
  return InCsf(text);
}

bool WhitelistChecker::InCsf(std::string_view text) {
  bool in_csf = csf_->Contains(text);
  if (in_csf) logger::S()->Debugw("IP is found in CSF cache", {logger::F("ip", std::string(text))});
  return in_csf;
}

std::unique_ptr<PendingCheck> WhitelistChecker::BeginAfresh(std::string_view text) {
  // A text that is no address gets its error from the waiting way.
  auto addr = NormalizeIP(text);
  if (!addr) return nullptr;
  auto lookup = morl_->BeginLookup(*addr);
  if (!lookup) return nullptr;
  return std::make_unique<PendingCheck>(this, std::string(text), *addr, std::move(lookup));
}

std::optional<base::Result<bool>> PendingCheck::Advance() {
  auto answer = lookup_->Advance();
  if (!answer) return std::nullopt;
  return checker_->Settle(text_, addr_, *answer);
}

std::shared_ptr<WhitelistChecker> New() {
  return std::make_shared<WhitelistChecker>(subsys::morl::NewDefaultAPI(), cache::csf::CacheAPI());
}

}  // namespace tarrowind::common::whitelist
