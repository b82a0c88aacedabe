// The agent's check and rebuild of its iptables rules for a rule set of 250
// country networks and 1,000 list rules on top of the common rules, against
// the bare tools: the check of an unchanged rule set against one
// "iptables-save" of the same tables, and the rebuild against one
// "iptables-restore" of the same batch (back to back, the rebuild works from
// the state the one before left; after a foreign change, from a read); and
// the removal of every hook and chain at a stop. Runs in a private network namespace
// with the default tools; needs root.
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/netns.h"

#include "tarrowind/common/firewall/exec.h"
#include "tarrowind/common/firewall/firewall.h"
#include "tarrowind/common/firewall/ruleset/ops.h"
#include "tarrowind/common/firewall/ruleset/ruleset.h"

namespace {

namespace fw = tarrowind::common::firewall;
namespace rs = tarrowind::common::firewall::ruleset;
using fw::rules::FirewallRule;

class FixedEntity : public rs::Entity {
 public:
  explicit FixedEntity(std::vector<FirewallRule> rules) : rules_(std::move(rules)) {}
  fw::rules::Sequence GenerateRules(fw::Protocol) const override {
    return [this](const fw::rules::Consumer& yield) {
      for (const auto& r : rules_)
        if (!yield(r)) return;
    };
  }
  ::base::Result<bool> IsEnabled() const override { return true; }

 private:
  std::vector<FirewallRule> rules_;
};

std::shared_ptr<rs::RuleSet> BenchRuleSet() {
  rs::Config cfg;
  cfg.PortBlockingMode = "ALLOW";
  cfg.DOSEnabled = true;
  cfg.SkipDevices = {"lo"};
  std::vector<FirewallRule> lists, countries;
  for (int i = 0; i < 1000; ++i)
    lists.push_back(fw::rules::NewFirewallRule(
                        {"-s", fmt::format("10.{}.{}.0/24", i / 256, i % 256), "-j", fw::rules::kLogBlacklistChain})
                        .WithPriority(10));
  for (int i = 0; i < 250; ++i)
    countries.push_back(fw::rules::NewFirewallRule({"-s", fmt::format("172.16.{}.0/24", i), "-j", "DROP"})
                            .WithChain(fw::rules::kCountryBlacklistChain));
  countries.push_back(fw::rules::NewFirewallRule({"-j", fw::rules::kCountryBlacklistChain}).WithPriority(15));
  auto set = std::make_shared<rs::RuleSet>(std::make_shared<const rs::Config>(cfg));
  set->AddEntities({std::make_shared<FixedEntity>(lists), std::make_shared<FixedEntity>(countries)});
  return set;
}

struct Fixture {
  Fixture() : set(BenchRuleSet()) {
    fw::Init(nullptr, "", "");
    auto st = rs::RecreateTablesWithHook(fw::IPv4, *set, backend, nullptr);
    ok = st && st->OK;
  }
  std::shared_ptr<rs::RuleSet> set;
  fw::backend::IptablesBackend backend;
  bool ok = false;
};

Fixture& Fix() {
  static Fixture f;
  return f;
}

// The batch a rebuild of the built state sends, as the restore tool's input.
std::string RebuildBatch() {
  auto& f = Fix();
  auto b = f.backend.NewBatch(fw::IPv4).value();
  for (const auto& r : f.set->ExpectedClearRules(fw::IPv4)) b.DeleteRule(r.Table, r.Chain, r.Spec);
  for (const auto& c : f.set->ExpectedChains(fw::IPv4)) b.FlushChain(c.Table, c.Chain);
  const auto expected = f.set->ExpectedRules(fw::IPv4).value();
  for (const auto& r : expected) {
    if (r.InsertPosition) b.InsertRule(r.Table, r.Chain, r.Spec, r.InsertPosition);
    else b.AppendRule(r.Table, r.Chain, r.Spec);
  }
  return b.MakeApplyStdin();
}

void BM_CheckUnchanged(benchmark::State& state) {
  auto& f = Fix();
  if (!f.ok) return state.SkipWithError("setup failed");
  for (auto _ : state) {
    auto st = rs::RulesOK(fw::IPv4, *f.set, f.backend);
    if (!st || !st->OK) state.SkipWithError("check failed");
  }
}

void BM_CheckUnchangedFirstTime(benchmark::State& state) {
  auto& f = Fix();
  if (!f.ok) return state.SkipWithError("setup failed");
  for (auto _ : state) {
    rs::ForgetVerifiedStates();
    auto st = rs::RulesOK(fw::IPv4, *f.set, f.backend);
    if (!st || !st->OK) state.SkipWithError("check failed");
  }
}

void BM_RawSave(benchmark::State& state) {
  if (!Fix().ok) return state.SkipWithError("setup failed");
  for (auto _ : state) {
    fw::ExecRequest req;
    req.program = fw::FindExecutable("iptables-save");
    req.combine_output = false;
    auto r = fw::Exec(req);
    if (!r.Ok()) state.SkipWithError("iptables-save failed");
    benchmark::DoNotOptimize(r.out.size());
  }
}

void BM_Recreate(benchmark::State& state) {
  auto& f = Fix();
  if (!f.ok) return state.SkipWithError("setup failed");
  for (auto _ : state) {
    auto st = rs::RecreateTablesWithHook(fw::IPv4, *f.set, f.backend, nullptr);
    if (!st || !st->OK) state.SkipWithError("recreate failed");
  }
}

// The same without the state the last rebuild left, as after a change by
// another program: the rebuild reads the live state first.
void BM_RecreateFromRead(benchmark::State& state) {
  auto& f = Fix();
  if (!f.ok) return state.SkipWithError("setup failed");
  for (auto _ : state) {
    state.PauseTiming();
    rs::ForgetVerifiedStates();
    state.ResumeTiming();
    auto st = rs::RecreateTablesWithHook(fw::IPv4, *f.set, f.backend, nullptr);
    if (!st || !st->OK) state.SkipWithError("recreate failed");
  }
}

// A foreign rule above the agent's jump, then the check and the rebuild it
// leads to (the rebuild works from the state the check read).
void BM_EnsureAfterDrift(benchmark::State& state) {
  auto& f = Fix();
  if (!f.ok) return state.SkipWithError("setup failed");
  for (auto _ : state) {
    state.PauseTiming();
    fw::ExecRequest drift;
    drift.program = fw::FindExecutable("iptables");
    drift.args = {"-I", "INPUT", "1", "-s", "198.51.100.7", "-j", "ACCEPT"};
    if (!fw::Exec(drift).Ok()) state.SkipWithError("drift failed");
    state.ResumeTiming();
    auto st = rs::EnsureTablesWithHook(fw::IPv4, *f.set, f.backend, nullptr);
    if (!st || !st->OK) state.SkipWithError("ensure failed");
  }
}

// What a stop does with the agent's rules: every hook and chain removed, for
// both families (the IPv6 tables hold none of them here), from a built state.
void BM_ClearFirewall(benchmark::State& state) {
  auto& f = Fix();
  if (!f.ok) return state.SkipWithError("setup failed");
  for (auto _ : state) {
    state.PauseTiming();
    auto built = rs::RecreateTablesWithHook(fw::IPv4, *f.set, f.backend, nullptr);
    if (!built || !built->OK) return state.SkipWithError("recreate failed");
    state.ResumeTiming();
    if (auto st = rs::ClearFirewall(*f.set, f.backend); !st) return state.SkipWithError(st.error().Message().c_str());
  }
}

// The same tool with the same arguments as the agent's batches.
void BM_RawRestore(benchmark::State& state) {
  if (!Fix().ok) return state.SkipWithError("setup failed");
  const std::string batch = RebuildBatch();
  const auto builder = Fix().backend.NewBatch(fw::IPv4).value();
  for (auto _ : state) {
    fw::ExecRequest req;
    req.program = builder.cmd_name();
    req.args = builder.cmd_args();
    req.stdin_text = batch;
    auto r = fw::Exec(req);
    if (!r.Ok()) state.SkipWithError(("iptables-restore failed: " + r.out).c_str());
  }
}

BENCHMARK(BM_CheckUnchanged)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_CheckUnchangedFirstTime)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_RawSave)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_Recreate)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_RecreateFromRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_EnsureAfterDrift)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_ClearFirewall)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_RawRestore)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10)->Repetitions(3)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) { return qtel::bench::RunInOwnNetns(argc, argv); }
