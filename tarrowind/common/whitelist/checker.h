#pragma once
// Whether an attacker's address is allowed, so that it must not be treated
// as an attacker: a recent answer of the WAF daemon, else the daemon itself,
// then CSF's allow and ignore files. A daemon that cannot be asked leaves
// the answer to CSF alone; every such check is logged and counted, so that
// a missing daemon shows.
#include <array>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"
#include "tarrowind/common/cache/csf/csf.h"
#include "tarrowind/common/ip/addr.h"
#include "tarrowind/subsys/morl/morl.h"

namespace tarrowind::common::error_stats {
class LocalCounter;
}

namespace tarrowind::common::whitelist {

using CSFAPI = cache::csf::API;

// Failed daemon checks, counted for the metrics endpoint.
inline constexpr const char* kDaemonCheckFailuresMetric = "tarrowind_whitelist_waf_daemon_check_failures_total";
error_stats::LocalCounter& DaemonCheckFailures();

// An address or an address with a prefix length; the address part is
// returned as written, not masked.
base::Result<ip::Addr> NormalizeIP(std::string_view text);

// Answers of the WAF daemon per address, each valid for a while. Every
// answer lives equally long, so the order of storing is the order of
// expiry: entries are kept in that order and a store drops, in constant
// time, what has expired at the front and, when the cache is full, the
// oldest answer. No store walks the cache, so lookups never wait behind one.
class MorlCache {
 public:
  using Clock = std::chrono::steady_clock;
  // `max_size` <= 0: no limit.
  MorlCache(Clock::duration ttl, int64_t max_size) : ttl_(ttl), max_size_(max_size) {}

  // The answer while it is fresh.
  std::optional<bool> Get(const ip::Addr& a) const;
  // Stores the answer; a full cache makes room by dropping its oldest one.
  void Set(const ip::Addr& a, bool whitelisted);
  // Entries held, expired ones not yet dropped included.
  size_t Size() const;
  // Drops every expired answer and fits the index to what is left. Stores
  // drop expired answers only as they come, so those of a flood would stay
  // once no more come.
  void DropExpired();
  // Buckets of the index, for telling whether it was fitted.
  size_t BucketCount() const;

 private:
  struct Key {
    std::array<uint8_t, 16> bytes;
    bool v4;
    std::string zone;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const noexcept;
  };
  static Key KeyOf(const ip::Addr& a) { return {a.As16(), a.Is4(), a.Zone()}; }
  struct Entry {
    Key key;
    bool whitelisted;
    Clock::time_point expires_at;
  };
  using Order = std::list<Entry>;  // oldest first

  void DropFront();

  mutable std::shared_mutex mu_;
  Order order_;
  std::unordered_map<Key, Order::iterator, KeyHash> index_;
  const Clock::duration ttl_;
  const int64_t max_size_;
};

class WhitelistChecker;

// An afresh check whose WAF-daemon look-up is under way, with no thread
// waiting for it: whoever waits for many answers at once reads each as it
// arrives.
class PendingCheck {
 public:
  PendingCheck(WhitelistChecker* checker, std::string text, ip::Addr addr,
               std::unique_ptr<subsys::morl::PendingLookup> lookup)
      : checker_(checker), text_(std::move(text)), addr_(std::move(addr)), lookup_(std::move(lookup)) {}
  // Readable when more of the answer has arrived.
  int Fd() const { return lookup_->fd(); }
  std::chrono::steady_clock::time_point Deadline() const { return lookup_->deadline(); }
  // None while the answer is on its way; else the check's answer, as
  // IsAttackersIPWhitelistedAfresh gives it.
  std::optional<base::Result<bool>> Advance();

 private:
  WhitelistChecker* checker_;
  std::string text_;
  ip::Addr addr_;
  std::unique_ptr<subsys::morl::PendingLookup> lookup_;
};

// The one question the incident and alert plugins ask; they hold the
// process's checker through it.
class AttackersIPChecker {
 public:
  virtual ~AttackersIPChecker() = default;
  virtual base::Result<bool> IsAttackersIPWhitelisted(std::string_view ip) = 0;
  // The same question without any recent answer: the WAF daemon is asked
  // in every case.
  virtual base::Result<bool> IsAttackersIPWhitelistedAfresh(std::string_view ip) { return IsAttackersIPWhitelisted(ip); }
  // IsAttackersIPWhitelistedAfresh begun without waiting for the daemon;
  // none when it cannot be (IsAttackersIPWhitelistedAfresh then answers).
  // The checker outlives what it gives.
  virtual std::unique_ptr<PendingCheck> BeginAfresh(std::string_view ip) {
    (void)ip;
    return nullptr;
  }
};

class WhitelistChecker final : public AttackersIPChecker {
 public:
  static constexpr auto kTTL = std::chrono::seconds(60);
  static constexpr int64_t kMaxSize = 10000;

  WhitelistChecker(std::shared_ptr<subsys::morl::MorlAPI> morl, std::shared_ptr<CSFAPI> csf,
                   MorlCache::Clock::duration ttl = kTTL, int64_t max_size = kMaxSize);

  // True when the address is allowed. The error is set only for a text that
  // is no address; the answer is then false.
  base::Result<bool> IsAttackersIPWhitelisted(std::string_view ip) override;
  // The daemon's fresh answer is kept like any other, so the next check of
  // the address by any holder of this checker need not ask again.
  base::Result<bool> IsAttackersIPWhitelistedAfresh(std::string_view ip) override;

  std::unique_ptr<PendingCheck> BeginAfresh(std::string_view ip) override;

  const MorlCache& morl_cache() const { return morl_cache_; }
  // Gives back what the answers of a passed flood hold: see
  // MorlCache::DropExpired.
  void GiveBackMemory() { morl_cache_.DropExpired(); }

 private:
  friend class PendingCheck;
  base::Result<bool> Check(std::string_view text, bool use_cache);
  // The rest of a check once the daemon answered (or failed to).
  bool Settle(std::string_view text, const ip::Addr& addr, const base::Result<bool>& allowed);
  // The last word, once the daemon does not allow the address.
  bool InCsf(std::string_view text);

  std::shared_ptr<subsys::morl::MorlAPI> morl_;
  std::shared_ptr<CSFAPI> csf_;
  MorlCache morl_cache_;
};

// A checker over the process's WAF-daemon client and the process-wide CSF
// cache as it is now, with a cache of its own.
std::shared_ptr<WhitelistChecker> New();

}  // namespace tarrowind::common::whitelist
