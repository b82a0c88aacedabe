#include "tarrowind/common/ipset/model/housekeeping.h"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <random>
#include <set>

#include <fmt/format.h>

#include "tarrowind/common/abfs.h"
#include "tarrowind/common/config_reader/config_reader.h"
#include "tarrowind/common/ipset/libipset/libipset.h"
#include "tarrowind/logger/logger.h"

namespace tarrowind::common::ipset::model {
std::string GetTmpIPSetName(const std::string& name) {
  // Two refills of one set may overlap (a refill holds nothing across its
  // steps), and one must never destroy, fill or swap in the other's
  // temporary set; nor may a set that an earlier run of the agent left
  // behind be picked up again. So the name is the set's name made unique by
  // a per-process random value and a sequence number.
  static const uint64_t nonce = [] {
    std::random_device rd;
    return (uint64_t{rd()} << 32) ^ rd();
  }();
  static std::atomic<uint64_t> seq{0};
  const std::string input = fmt::format("{}\n{:016x}.{}", name, nonce, seq.fetch_add(1));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha1(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < 10 && i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
  return "qtel." + hex + ".tmp";
}

namespace {

bool IsTmpIPSetName(std::string_view name) {
  constexpr std::string_view prefix = "qtel.", suffix = ".tmp";
  constexpr size_t digits = 20;
  if (name.size() != prefix.size() + digits + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
    return false;
  const auto hex = name.substr(prefix.size(), digits);
  return std::all_of(hex.begin(), hex.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

base::Status DestroyLeftOverTmpIPSets() {
  auto names = IpsetApi().ListSets();
  if (!names) return base::Fail(base::Errorf("failed to list ipsets: {}", names.error()));
  for (const auto& name : *names) {
    if (!IsTmpIPSetName(name)) continue;
    if (auto st = DestroySetByName(name); !st) {
      logger::S()->Errorf("Failed to destroy left-over temporary ipset {}: {}", name, st.error());
      continue;
    }
    logger::S()->Infof("Destroyed left-over temporary ipset {}", name);
  }
  return {};
}

base::Status Reset(IPSet& set, Protocol p) {
  const std::string target = set.GetName(p);
  logger::S()->Infof("Resetting {} ipset", target);
  const std::string tmp = GetTmpIPSetName(target);
  // Blocks and unblocks do not wait for a refill: those made from here
  // until the swap reach the contents it takes out, and are applied again
  // to the contents it brings in.
  auto changes = IpsetApi().KeepChanges(target);

  if (auto st = set.CreateWithName(tmp, p); !st) {
    // A half-filled temporary set is of no use to anyone.
    if (auto d = DestroySetByName(tmp); !d)
      logger::S()->Errorf("Failed to destroy temporary ipset {} during cleanup: {}", tmp, d.error());
    return base::Fail(base::Errorf("failed to create temporary ipset: {}", st.error()));
  }

  auto swapped = IpsetApi().SwapSets(tmp, target, changes.get());
  // After a swap the temporary name holds the old contents, which go with
  // it; after a rename it is gone, which destroy takes as success. No flush
  // first: emptying a set of millions in one command holds the ipset lock,
  // and every block behind it, for as long as that takes, while the kernel
  // frees a destroyed set's entries after the command.
  if (auto st = DestroySetByName(tmp); !st)
    logger::S()->Errorf("Failed to destroy temporary ipset {} during cleanup: {}", tmp, st.error());
  if (!swapped) return base::Fail(base::Errorf("failed to swap ipsets {} with {}: {}", tmp, target, swapped.error()));
  return {};
}

base::Status ResetForEnabledVersions(IPSet& set) {
  if (auto st = Reset(set, firewall::IPv4); !st)
    return base::Fail(base::Errorf("failed to reset IPv4 ipset: {}", st.error()));
  auto disabled = ABFS().GetKernelModuleParameter("ipv6", "disable");
  if (!disabled || *disabled != "0") return {};
  if (auto st = Reset(set, firewall::IPv6); !st)
    return base::Fail(base::Errorf("failed to reset IPv6 ipset: {}", st.error()));
  return {};
}

std::vector<IPSetRestorablePtr> GetRequiredIPSets(Protocol p) {
  std::vector<IPSetRestorablePtr> out;
  for (const auto& c : Collections()) {
    if (auto* f = dynamic_cast<const IPSetVersionFilterable*>(c.get())) {
      auto sets = f->GetRequiredIpsetsForVersion(p);
      out.insert(out.end(), sets.begin(), sets.end());
      continue;
    }
    for (auto& s : c->GetAllIpsets()) {
      auto enabled = s->IsEnabled();
      if (enabled && *enabled) out.push_back(std::move(s));
    }
  }
  return out;
}

base::Result<std::map<std::string, int64_t>> GetExistingIPSetCounts(Protocol p) {
  auto all = IpsetApi().GetIpsetCounts();
  if (!all) return base::Fail(base::Errorf("failed to get ipset counts: {}", all.error()));
  const std::string prefix = fmt::format("qtel.{}.", p.AsIPSetNamePart());
  std::map<std::string, int64_t> out;
  for (auto& [name, n] : *all)
    if (name.starts_with(prefix)) out.emplace(name, n);
  return out;
}

std::vector<IPSetRestorablePtr> GetMissingIPSets(const std::vector<IPSetRestorablePtr>& required, Protocol p,
                                                 const std::map<std::string, int64_t>& existing) {
  std::vector<IPSetRestorablePtr> out;
  for (const auto& s : required) {
    const std::string name = s->GetName(p);
    auto it = existing.find(name);
    if (it == existing.end()) {
      out.push_back(s);
      continue;
    }
    if (it->second != 0) continue;
    // Present but empty: missing only when its source has entries.
    auto n = s->Count(p);
    // Said once for each state of the merged configuration, which most
    // counts read, not at every check.
    const std::string site = "emptiness check " + name;
    if (!n) {
      if (!ConfigReader() || ConfigReader()->NewFailure(site, n.error()))
        logger::S()->Warnf("Skipping emptiness check for {}: {}", name, n.error());
      continue;
    }
    if (ConfigReader()) ConfigReader()->ForgetFailure(site);
    if (*n > 0) out.push_back(s);
  }
  return out;
}

std::vector<std::string> GetRedundantIPSetNames(Protocol p, const std::vector<std::string>& existing) {
  std::set<std::string> required;
  for (const auto& s : GetRequiredIPSets(p)) required.insert(s->GetName(p));
  // A set whose enabled test fails (its configuration cannot be read) may
  // well be wanted: reclaiming it would take the firewall's rules down for
  // nothing, and its entries with it.
  for (const auto& c : Collections()) {
    if (dynamic_cast<const IPSetVersionFilterable*>(c.get())) continue;
    for (const auto& s : c->GetMemberIpsets())
      if (!s->IsEnabled()) required.insert(s->GetName(p));
  }
  std::vector<std::string> out;
  for (const auto& name : existing)
    if (!required.contains(name)) out.push_back(name);
  return out;
}

IPSetCountList GetOutdatedIpsets(Protocol p) {
  IPSetCountList out;
  for (const auto& c : Collections())
    for (auto& count : c->GetIpsetsCount(p))
      if (count.ExpectedCount != count.ActualCount) out.push_back(std::move(count));
  return out;
}

std::vector<std::string> TryDestroyIPSets(const std::vector<std::string>& names) {
  std::vector<std::string> failed;
  for (const auto& name : names)
    if (!DestroySetByName(name)) failed.push_back(name);
  return failed;
}

std::vector<std::string> FlushIPSets(const std::vector<std::string>& names) {
  std::vector<std::string> failed;
  for (const auto& name : names) {
    if (auto st = FlushSetByName(name); !st) {
      logger::S()->Warnf("Failed to flush set {}: {}", name, st.error());
      failed.push_back(name);
    }
  }
  return failed;
}

base::Result<bool> IsCalvernetIPSetEnabled() {
  auto cfg = CalverNetSection();
  if (!cfg) return base::Fail(cfg.error());
  return cfg->Enable;
}

base::Result<bool> IsKnownProxiesSupportEnabled() {
  auto on = IsCalvernetIPSetEnabled();
  if (!on || !*on) return on;
  auto cfg = CalverNetSection();
  if (!cfg) return base::Fail(cfg.error());
  return cfg->KnownProxiesSupport;
}

base::Result<bool> IsSplashscreenEnabled() {
  auto on = IsCalvernetIPSetEnabled();
  if (!on || !*on) return on;
  auto cfg = CalverNetSection();
  if (!cfg) return base::Fail(cfg.error());
  return cfg->SplashScreen;
}

}  // namespace tarrowind::common::ipset::model
