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

std::optional<bool> MorlCache::Get(const ip::Addr& a) const {
  std::shared_lock lk(mu_);
  auto it = entries_.find(KeyOf(a));
  if (it == entries_.end() || Clock::now() > it->second.expires_at) return std::nullopt;
  return it->second.whitelisted;
}

void MorlCache::Set(const ip::Addr& a, bool whitelisted) {
  std::unique_lock lk(mu_);
  auto now = Clock::now();
  if (max_size_ > 0 && static_cast<int64_t>(entries_.size()) >= max_size_) {
    std::erase_if(entries_, [&](const auto& kv) { return kv.second.expires_at < now; });
    if (static_cast<int64_t>(entries_.size()) >= max_size_) return;
  }
  entries_[KeyOf(a)] = Entry{whitelisted, now + ttl_};
}

size_t MorlCache::Size() const {
  std::shared_lock lk(mu_);
  return entries_.size();
}

WhitelistChecker::WhitelistChecker(std::shared_ptr<subsys::morl::MorlAPI> morl, std::shared_ptr<CSFAPI> csf,
                                   MorlCache::Clock::duration ttl, int64_t max_size,
                                   error_stats::GroupedErrorRecorder* errors)
    : morl_(std::move(morl)),
      csf_(std::move(csf)),
      morl_cache_(ttl, max_size),
      errors_(errors ? errors : &error_stats::GetInstance()) {}

base::Result<bool> WhitelistChecker::IsAttackersIPWhitelisted(std::string_view text) {
  auto addr = NormalizeIP(text);
  if (!addr) return base::Fail(base::Errorf("failed to parse attacker IP {}: {}", text, addr.error()));

  auto cached = morl_cache_.Get(*addr);
  if (cached && *cached) return true;
  if (!cached) {
    auto allowed = morl_->IpInWhitelist(*addr);
    if (!allowed) {
      // Failing open keeps the host serving while the daemon is away; the
      // price is weaker blocking, which must not go unnoticed.
      logger::S()->Errorw(fmt::format("MORL service check failed: {}", allowed.error()),
                          {logger::F("ip", std::string(text))});
      errors_->RecordGroupedError(kErrorStatsGroup, fmt::format("MORL service check failed: {}", allowed.error()));
      return true;
    }
    morl_cache_.Set(*addr, *allowed);
    if (*allowed) return true;
  }

  bool in_csf = csf_->Contains(text);
  if (in_csf) logger::S()->Debugw("IP is found in CSF cache", {logger::F("ip", std::string(text))});
  return in_csf;
}

std::shared_ptr<WhitelistChecker> New() {
  return std::make_shared<WhitelistChecker>(subsys::morl::NewDefaultAPI(), cache::csf::CacheAPI());
}

}  // namespace tarrowind::common::whitelist
