/*
 * Turns the SMTP settings into iptables rules for IPv4 and IPv6 and keeps the firewall in step
 * with them. CheckSMTPStateAndReset reads the settings, compares them with what the enabled
 * families last applied, probes for the owner match, then syncs, or resets when something else
 * controls SMTP. Operations are queued on a builder and run by Apply, whose status also answers
 * the presence questions. mu_ guards an instance's settings and flags, g_init_mu the shared reader
 * and CSF handle. A sync takes the ipset API's exclusive access before the rule set's build lock.
 */
#include "tarrowind/subsys/smtp_blocking/smtp_blocking.h"

#include <algorithm>
#include <atomic>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "tarrowind/common/firewall/backend/backend.h"
#include "tarrowind/common/firewall/firewall.h"
#include "tarrowind/common/firewall/ruleset/ops.h"
#include "tarrowind/common/ipset/libipset/libipset.h"
#include "tarrowind/common/os.h"
#include "tarrowind/common/panel.h"
#include "tarrowind/logger/logger.h"

namespace tarrowind::subsys::smtp_blocking {
namespace {

namespace fw = common::firewall;

// One spec serves the check, the insert and the delete, so they agree argument by argument;
// FilterJumpPresent compares exactly these arguments.
const RuleDef& Jump() {
  static const RuleDef jump{"-j", kChain};
  return jump;
}

// The probe's answer, once learnt.
enum Support : int { kNotProbed = 0, kUnsupported = 1, kSupported = 2 };
std::atomic<int> g_support{kNotProbed};

// Guards the three variables below. ReadSMTPSettings and ConflictsExist copy a pointer under it
// and work on the copy unlocked, so an Init in between cannot free an object still in use.
std::mutex g_init_mu;
std::shared_ptr<common::config_reader::ConfigReader> g_reader;
std::shared_ptr<csf::API> g_csf;
BuilderFactory g_probe_factory;  // null: the default tools

// The matches of each rule: the ports in configured order, at most
// kMaxPortsPerRule per rule.
std::vector<RuleDef> PortMatches(const std::vector<int>& ports) {
  std::vector<RuleDef> out;
  // With 17 ports, i takes the values 0 and 15 and gives matches of 15 and 2 ports. No ports give
  // no match, and so no rule from the callers that loop over the matches.
  for (size_t i = 0; i < ports.size(); i += kMaxPortsPerRule) {
    std::vector<std::string> chunk;
    for (size_t j = i; j < std::min(ports.size(), i + kMaxPortsPerRule); ++j) chunk.push_back(std::to_string(ports[j]));
    out.push_back({"-p", "tcp", "-m", "multiport", "--dports", fmt::format("{}", fmt::join(chunk, ","))});
  }
  return out;
}

std::string GoList(const std::vector<std::string>& v) { return fmt::format("[{}]", fmt::join(v, " ")); }

// Works one way: from {daemon, bin} against {daemon} gives {bin}, while an entry found just in the
// second list is not reported.
std::vector<std::string> Missing(const std::vector<std::string>& from, const std::vector<std::string>& in) {
  std::vector<std::string> out;
  for (const auto& x : from)
    if (std::find(in.begin(), in.end(), x) == in.end()) out.push_back(x);
  return out;
}

// Releases the ipset API's exclusive access when it goes.
struct ExclusiveAccess {
  // Stays null until Acquire has succeeded, so a failed attempt releases nothing.
  common::ipset::libipset::LibipsetApi* api = nullptr;
  ~ExclusiveAccess() {
    if (api) api->ReleaseExclusive();
  }
};

base::Status Acquire(const base::Context& ctx, ExclusiveAccess& hold) {
  auto* api = common::ipset::libipset::Api();
  if (!api) return base::Fail("the ipset command object is not initialised");
  if (auto st = api->AcquireExclusive(ctx); !st) return st;
  hold.api = api;
  return {};
}

base::Result<IPTablesBuilder> ProbeBuilder() {
  // The factory runs with g_init_mu held, so it must not call Init, ReadSMTPSettings or
  // ConflictsExist, which lock the same non-recursive mutex. The probe asks with IPv4 alone, and
  // its answer stands for both families.
  std::lock_guard lk(g_init_mu);
  if (g_probe_factory) return g_probe_factory(fw::IPv4);
  return fw::NewBuilderForVariant(fw::IPv4, fw::kVariantDefault);
}

bool JumpsIntact() {
  for (Protocol p : fw::GetEnabledVersions()) {
    SMTPBlocking* inst = GetInstance(p);
    auto active = inst->ActiveSettings();
    // A family without active settings, or with disabled ones, has no jump to miss and counts as
    // intact.
    if (active && active->Enable && !inst->FilterJumpPresent()) return false;
  }
  return true;
}

}  // namespace

bool Equals(const std::optional<SMTPSettings>& a, const std::optional<SMTPSettings>& b) {
  if (!a || !b) return !a && !b;
  return *a == *b;
}

base::Result<IPTablesBuilder> DefaultIPTablesBuilderFactory(Protocol p) {
  return fw::NewBuilderForVariant(p, fw::kVariantDefault);
}

// The panel's users are read once, when the instance is made, and are const afterwards; OwnerRules
// can therefore read them without mu_.
SMTPBlocking::SMTPBlocking(Protocol p) : version_(p), panel_allow_users_(common::GetSMPTAllowUsers()) {}

std::optional<SMTPSettings> SMTPBlocking::ActiveSettings() const {
  std::lock_guard lk(mu_);
  return active_;
}

void SMTPBlocking::SetActiveSettings(std::optional<SMTPSettings> s) {
  std::lock_guard lk(mu_);
  active_ = std::move(s);
}

bool SMTPBlocking::RulesWereReset() const {
  std::lock_guard lk(mu_);
  return rules_were_reset_;
}

base::Result<IPTablesBuilder> SMTPBlocking::Builder() const {
  BuilderFactory f;
  {
    std::lock_guard lk(mu_);
    // Copied so that mu_ is free while the factory runs.
    f = factory_;
  }
  return f(version_);
}

bool SMTPBlocking::FilterJumpPresent() const {
  // The jump as the save tool prints it, in the state the rules check keeps:
  // while nothing has committed to nftables since that state was known, an
  // unchanged firewall costs no process at all. A jump not found so is asked
  // of the restore tool, whose check is the word.
  auto tools = fw::backend::NewIptablesBackend();
  if (auto live = fw::ruleset::LiveState(version_, tools))
    for (const auto& r : (*live)->Rules)
      if (r.Table == "filter" && r.Chain == "OUTPUT" && r.Spec.Args() == Jump().Args()) return true;
  auto b = Builder();
  // Without a builder the jump counts as missing. The state check then goes on to a sync, which
  // needs a builder too and returns its error.
  if (!b) return false;
  b->HasRule("filter", "OUTPUT", Jump());
  return b->Apply().has_value();
}

void SMTPBlocking::ResetForTests(BuilderFactory f) {
  std::lock_guard lk(mu_);
  factory_ = f ? std::move(f) : BuilderFactory(DefaultIPTablesBuilderFactory);
  candidate_.reset();
  active_.reset();
  rules_were_reset_ = false;
}

bool SMTPBlocking::NatHandled() const {
  // A family missing from the map counts as not handled: its nat table is left alone, and
  // FilterRules keeps the REJECT even when a redirect is configured.
  auto it = fw::NatTableSupported.find(version_);
  return it != fw::NatTableSupported.end() && it->second;
}

// One rule per port chunk for uid 0, each resolved user and each resolved
// group, all ending in `target`.
std::vector<RuleDef> SMTPBlocking::OwnerRules(const SMTPSettings& s, const std::string& target, bool warn) const {
  std::vector<RuleDef> out;
  const auto matches = PortMatches(s.Ports);
  auto each = [&](const std::vector<std::string>& tail) {
    for (const auto& m : matches) out.push_back(m.Append(tail));
  };
  // Root comes first and does not depend on the settings, so it keeps access even with empty user
  // and group lists.
  each({"-m", "owner", "--uid-owner", "0", "-j", target});
  std::vector<std::string> users = s.AllowUsers;
  users.insert(users.end(), panel_allow_users_.begin(), panel_allow_users_.end());
  size_t resolved = 0;
  for (int uid : common::GetUIDs(users)) {
    // A negative id gets no rule and is not counted, so {daemon, nosuchuser} logs "resolved 1 of
    // 2". FilterRules asks for the warning and NatRules does not, which keeps one sync from
    // logging the same names for both tables.
    if (uid < 0) continue;
    ++resolved;
    each({"-m", "owner", "--uid-owner", std::to_string(uid), "-j", target});
  }
  if (warn && resolved < users.size())
    logger::S()->Warnf("SMTP blocking: resolved {} of {} allowed users to ACCEPT rules (users: {})", resolved,
                       users.size(), GoList(users));
  resolved = 0;
  for (int gid : common::GetGIDs(s.AllowGroups)) {
    if (gid < 0) continue;
    ++resolved;
    each({"-m", "owner", "--gid-owner", std::to_string(gid), "-j", target});
  }
  if (warn && resolved < s.AllowGroups.size())
    logger::S()->Warnf("SMTP blocking: resolved {} of {} allowed groups to ACCEPT rules (groups: {})", resolved,
                       s.AllowGroups.size(), GoList(s.AllowGroups));
  return out;
}

std::vector<RuleDef> SMTPBlocking::FilterRules(const SMTPSettings& s) const {
  std::vector<RuleDef> out;
  // The order built below matters, because the first ACCEPT or REJECT that matches decides.
  // Allowed traffic leaves before the NFLOG rule, so what gets logged is what is about to be
  // blocked; NFLOG itself lets the packet go on to the next rule.
  if (s.Ports.empty()) return out;
  const auto matches = PortMatches(s.Ports);
  auto each = [&](const std::vector<std::string>& tail) {
    for (const auto& m : matches) out.push_back(m.Append(tail));
  };
  if (s.AllowLocal) each({"-o", "lo", "-j", "ACCEPT"});
  auto owners = OwnerRules(s, "ACCEPT", true);
  out.insert(out.end(), owners.begin(), owners.end());
  if (fw::FirewallLoggingEnabled && fw::RuleLoggingEnabled(kLogPrefix)) {
    if (std::string group = fw::NFLogGroup(version_); !group.empty()) each(fw::NFLogAction(group, kLogPrefix).Args());
  }
  // With the redirect active in nat, a REJECT here could still catch the redirected packets, since
  // REDIRECT without a port option keeps the port. The three conditions match those for nat rules:
  // Redirect without AllowLocal gives no nat rule, so the REJECT stays.
  if (!(s.Redirect && s.AllowLocal && NatHandled()))
    each({"-j", "REJECT", "--reject-with", version_ == fw::IPv6 ? "icmp6-port-unreachable" : "icmp-port-unreachable"});
  return out;
}

std::vector<RuleDef> SMTPBlocking::NatRules(const SMTPSettings& s) const {
  std::vector<RuleDef> out;
  if (s.Ports.empty() || !s.AllowLocal || !s.Redirect) return out;
  const auto matches = PortMatches(s.Ports);
  // RETURN leaves the chain with the destination unchanged, so these rules must stand before the
  // final REDIRECT. Ports {25, 587} without users give three rules: loopback RETURN, uid 0 RETURN,
  // REDIRECT.
  for (const auto& m : matches) out.push_back(m.Append({"-o", "lo", "-j", "RETURN"}));
  auto owners = OwnerRules(s, "RETURN", false);
  out.insert(out.end(), owners.begin(), owners.end());
  for (const auto& m : matches) out.push_back(m.Append({"-j", "REDIRECT"}));
  return out;
}

base::Status SMTPBlocking::SyncTable(IPTablesBuilder& b, const std::string& table, const SMTPSettings& cand,
                                     const std::optional<SMTPSettings>& active) {
  // The question runs as a batch of its own, because its outcome decides what is queued next; a
  // failed Apply is read as "no such chain". The builder is used again for every later batch.
  b.HasChain(table, kChain);
  const bool chain_exists = b.Apply().has_value();
  // Without the chain there is nothing to remove: iptables keeps no jump to a chain that does not
  // exist.
  if (!cand.Enable) {
    if (chain_exists) return ResetTable(b, table);
    return {};
  }
  b.HasRule(table, "OUTPUT", Jump());
  const bool jump_present = b.Apply().has_value();
  const auto rules = table == "nat" ? NatRules(cand) : FilterRules(cand);
  bool rules_present = true;
  if (!rules.empty()) {
    // One batch for all rules, so a single missing rule fails it and leads to a rebuild. Surplus
    // rules go unnoticed here.
    for (const auto& r : rules) b.HasRule(table, kChain, r);
    rules_present = b.Apply().has_value();
  }
  // The comparisons with the active settings find what the presence check cannot: rules that must
  // go. If users shrink from {daemon, bin} to {daemon}, every wanted rule is still there, yet
  // bin's ACCEPT would stay; Missing returns {bin} and forces the rebuild. Added users or changed
  // ports already show up as missing rules. Without active settings the chain's content is
  // unknown, so it is rebuilt.
  const bool rebuild = !active || !chain_exists || !rules_present || (active->AllowLocal && !cand.AllowLocal) ||
                       active->Redirect != cand.Redirect || !Missing(active->AllowUsers, cand.AllowUsers).empty() ||
                       !Missing(active->AllowGroups, cand.AllowGroups).empty();
  // The chain is queued before the jump that refers to it and the rules that fill it, and all of
  // it goes out in one Apply.
  if (!chain_exists) b.CreateChain(table, kChain);
  if (!jump_present) b.InsertRule(table, "OUTPUT", Jump(), 1);
  if (rebuild) {
    b.FlushChain(table, kChain);
    for (const auto& r : rules) b.AppendRule(table, kChain, r);
  } else if (cand.Ports.empty()) {
    // No ports means no rules, so rules_present stayed true; the flush removes what earlier ports
    // left behind.
    b.FlushChain(table, kChain);
  }
  if (auto st = b.Apply(); !st) return st;
  logger::S()->Infof("SMTP settings have been synced with the rules in table '{}'", table);
  return {};
}

base::Status SMTPBlocking::ResetTable(IPTablesBuilder& b, const std::string& table) {
  // Every copy of the jump goes; one left behind would keep the chain.
  for (int i = 0; i < 100; ++i) {
    // Each pass removes one copy. With two copies, passes 0 and 1 succeed and pass 2 is refused,
    // which ends the loop. An error that is not a batch refusal says nothing about the jump and is
    // returned.
    b.DeleteRule(table, "OUTPUT", Jump());
    auto st = b.Apply();
    if (st) continue;
    if (!fw::IsIptablesBatchError(st.error())) return st;
    break;
  }
  // iptables deletes a chain only when it is empty and nothing refers to it, hence the flush first
  // and the jumps before both.
  b.FlushChain(table, kChain);
  b.DeleteChain(table, kChain);
  if (auto st = b.Apply(); !st) {
    if (!fw::IsIptablesBatchError(st.error())) return st;
    // A refusal can mean that the chain was never there, which is fine, or that something still
    // refers to it; asking for the chain tells the two apart.
    b.HasChain(table, kChain);
    if (b.Apply())
      return base::Fail(fmt::format("{} chain {} of table {} is still referenced and was left in place",
                                    version_.String(), kChain, table));
  }
  logger::S()->Infof("SMTP Rules in table '{}' have been reset", table);
  return {};
}

base::Status SMTPBlocking::SyncRules(const SMTPSettings& s) {
  std::optional<SMTPSettings> active;
  {
    std::lock_guard lk(mu_);
    candidate_ = s;
    active = active_;
  }
  auto b = Builder();
  if (!b) return base::Fail(b.error());
  if (auto st = SyncTable(*b, "filter", s, active); !st) return st;
  if (NatHandled())
    if (auto st = SyncTable(*b, "nat", s, active); !st) return st;
  // Reached after the handled tables have succeeded. A failure before this point keeps the old
  // active settings, so new settings still count as changed at the next check. mu_ is not held
  // while the tools run.
  std::lock_guard lk(mu_);
  active_ = s;
  rules_were_reset_ = false;
  return {};
}

base::Status SMTPBlocking::ResetRules(std::optional<base::Clock::time_point> end) {
  auto b = Builder();
  if (!b) return base::Fail(b.error());
  if (end) b->EndBy(*end);
  if (auto st = ResetTable(*b, "filter"); !st) return st;
  if (NatHandled())
    if (auto st = ResetTable(*b, "nat"); !st) return st;
  // The active settings stay as they were. If they are enabled, the next check finds the jump gone
  // and goes on; while a conflict lasts it comes back to a reset, which this flag turns into a
  // no-op.
  std::lock_guard lk(mu_);
  rules_were_reset_ = true;
  return {};
}

SMTPBlocking* GetInstance(Protocol p) {
  // Never deleted, so the pointers handed out stay valid until the process ends.
  static SMTPBlocking* v4 = new SMTPBlocking(fw::IPv4);
  static SMTPBlocking* v6 = new SMTPBlocking(fw::IPv6);
  if (p == fw::IPv4) return v4;
  if (p == fw::IPv6) return v6;
  return nullptr;
}

void Init(std::shared_ptr<common::config_reader::ConfigReader> reader, std::shared_ptr<csf::API> csf) {
  std::lock_guard lk(g_init_mu);
  g_reader = std::move(reader);
  g_csf = std::move(csf);
}

SMTPSettings ReadSMTPSettings() {
  std::shared_ptr<common::config_reader::ConfigReader> reader;
  {
    std::lock_guard lk(g_init_mu);
    reader = g_reader;
  }
  // Callers cannot tell a failed read from disabled settings, so a state check treats it as a
  // change to disabled.
  if (!reader) {
    logger::S()->Error("Failed to read SMTP settings: no merged-configuration reader");
    return {};
  }
  // Said once for each state of the file, not at every check.
  auto s = reader->GetSection<SMTPSettings>(kSection);
  if (!s) {
    if (reader->NewFailure("SMTP settings", s.error())) logger::S()->Errorf("Failed to read SMTP settings: {}", s.error());
    return {};
  }
  reader->ForgetFailure("SMTP settings");
  return *s;
}

bool ConflictsExist() {
  if (common::GetSMPTConflictStatus()) return true;
  std::shared_ptr<csf::API> c;
  {
    std::lock_guard lk(g_init_mu);
    c = g_csf;
  }
  return c && c->IsSMTPBlockEnabled();
}

base::Result<bool> IsSMTPBlockingSupported(const base::Context& ctx) {
  if (int s = g_support.load(); s != kNotProbed) return s == kSupported;
  ExclusiveAccess hold;
  if (auto st = Acquire(ctx, hold); !st) return base::Fail(st.error());
  // Asked again because another caller may have finished the probe while this one waited for the
  // exclusive access.
  if (int s = g_support.load(); s != kNotProbed) return s == kSupported;
  auto retry_later = [](const base::Error& e) -> base::Result<bool> {
    logger::S()->Warnf("SMTP blocking support probe failed, it is asked again at the next check: {}", e);
    return base::Fail(e);
  };
  auto b = ProbeBuilder();
  if (!b) return retry_later(base::Errorf("failed to create iptables builder: {}", b.error()));
  b->InsertRule("filter", "OUTPUT", fw::SMTPTestRule(), 1);
  if (auto st = b->Apply(); !st) {
    // The tool refused the rule itself: the kernel has no owner match.
    if (fw::IsIptablesBatchError(st.error())) {
      g_support.store(kUnsupported);
      return false;
    }
    return retry_later(st.error());
  }
  // The insert has already proved the match works, so a failed removal is logged and the answer is
  // still yes.
  b->DeleteRule("filter", "OUTPUT", fw::SMTPTestRule());
  if (auto st = b->Apply(); !st)
    logger::S()->Warnf("Something went wrong during the removal of the SMTP test rule: {}", st.error());
  g_support.store(kSupported);
  return true;
}

base::Status SyncRulesForAllVersions(const base::Context& ctx, const SMTPSettings& s) {
  // Declared before the build lock and therefore released after it. The first family that fails
  // ends the pass, and families already synced keep their new rules.
  ExclusiveAccess hold;
  if (auto st = Acquire(ctx, hold); !st) return st;
  fw::ruleset::RulesBuildLock build;
  for (Protocol p : fw::GetEnabledVersions())
    if (auto st = GetInstance(p)->SyncRules(s); !st)
      return base::Fail(base::Errorf("failed to sync rules for IP version {}: {}", p.String(), st.error()));
  return {};
}

base::Status ResetRulesForAllVersions(std::optional<base::Clock::time_point> end) {
  // Takes both families, enabled or not, and skips those already reset. The flag starts false, so
  // the first reset in a process runs even if nothing was synced.
  std::vector<SMTPBlocking*> todo;
  for (Protocol p : {fw::IPv4, fw::IPv6})
    if (!GetInstance(p)->RulesWereReset()) todo.push_back(GetInstance(p));
  if (todo.empty()) return {};
  fw::ruleset::RulesBuildLock build(end);
  if (!build.Held())
    return base::Fail("another pass held the agent's rules until the reset's time ran out; nothing was removed");
  for (SMTPBlocking* inst : todo)
    if (auto st = inst->ResetRules(end); !st)
      return base::Fail(
          base::Errorf("failed to reset rules for IP version {}: {}", inst->IPVersion().String(), st.error()));
  return {};
}

std::vector<std::optional<SMTPSettings>> GetActiveSettingsList() {
  std::vector<std::optional<SMTPSettings>> out;
  for (Protocol p : fw::GetEnabledVersions()) out.push_back(GetInstance(p)->ActiveSettings());
  return out;
}

bool IsSMTPSettingsChanged(const SMTPSettings& s) {
  // A family that has never synced has no active settings and differs from any record, so the
  // first check after start-up goes past this test.
  for (const auto& a : GetActiveSettingsList())
    if (!Equals(a, s)) return true;
  return false;
}

base::Status CheckSMTPStateAndReset(const base::Context& ctx) {
  const SMTPSettings s = ReadSMTPSettings();
  if (!IsSMTPSettingsChanged(s)) {
    if (!s.Enable || JumpsIntact()) return {};
    logger::S()->Warn("SMTP settings unchanged but iptables rules are missing, forcing re-sync");
  }
  auto supported = IsSMTPBlockingSupported(ctx);
  if (!supported) return base::Fail(supported.error());
  // No owner match is a success with nothing done: no chain is made and the active settings stay
  // unset or old.
  if (!*supported) return {};
  if (ConflictsExist()) return ResetRulesForAllVersions();
  return SyncRulesForAllVersions(ctx, s);
}

void ResetForTests(BuilderFactory f) {
  g_support.store(kNotProbed);
  {
    std::lock_guard lk(g_init_mu);
    g_probe_factory = f;
  }
  for (Protocol p : {fw::IPv4, fw::IPv6}) {
    GetInstance(p)->ResetForTests(f);
  }
}

}  // namespace tarrowind::subsys::smtp_blocking
