/*
 * Pins down the contracts that rule producers and their callers rely on: the defaults of a new
 * rule, copies that leave the source alone, the conversion to the backend's record, stable
 * sorting, and sequences that build when run and stop when told.
 */
#include "tarrowind/common/firewall/rules/rules.h"

#include <gtest/gtest.h>

namespace tarrowind::common::firewall::rules {
namespace {

TEST(FirewallRule, DefaultsAndCopies) {
  const FirewallRule r = NewFirewallRule({"-j", "RETURN"});
  EXPECT_EQ(r.Table, "filter");
  EXPECT_EQ(r.Chain, "INPUT_quorvantel");
  EXPECT_EQ(r.Priority, 20);
  EXPECT_EQ(r.InsertPosition, 0u);

  const FirewallRule c = r.WithPriority(10).WithTable("nat").WithChain("PREROUTING");
  EXPECT_EQ(r, NewFirewallRule({"-j", "RETURN"}));  // the original is untouched
  EXPECT_EQ(c.Priority, 10);
  EXPECT_EQ(c.Table, "nat");
  EXPECT_EQ(c.Chain, "PREROUTING");
  EXPECT_EQ(c.Rule, r.Rule);
}

TEST(FirewallRule, ToBackendKeepsPlaceAndWords) {
  FirewallRule r{.Rule = {"-j", "INPUT_quorvantel"}, .Table = "nat", .Chain = "PREROUTING", .Priority = 1,
                 .InsertPosition = 1};
  // The expected record has no priority: by this point only table, chain, words and insert
  // position count.
  EXPECT_EQ(r.ToBackend(), (backend::Rule{.Table = "nat", .Chain = "PREROUTING",
                                          .Spec = RuleDef{"-j", "INPUT_quorvantel"}, .InsertPosition = 1}));
}

TEST(RulesByPriority, StableAscending) {
  // Production order 20, -1, 8, 20, 0: the two 20s keep theirs.
  std::vector<FirewallRule> list;
  const int64_t prios[] = {20, -1, 8, 20, 0};
  // The production index goes in as the last word of each rule, so the two rules of priority 20
  // can be told apart after sorting: index 0 must come before index 3.
  for (size_t i = 0; i < std::size(prios); ++i)
    list.push_back(NewFirewallRule({"-m", "comment", "--comment", std::to_string(i)}).WithPriority(prios[i]));
  SortByPriority(list);
  std::vector<std::pair<int64_t, std::string>> got;
  for (const auto& r : list) got.emplace_back(r.Priority, r.Rule.Args().back());
  EXPECT_EQ(got, (std::vector<std::pair<int64_t, std::string>>{{-1, "1"}, {0, "4"}, {8, "2"}, {20, "0"}, {20, "3"}}));
}

TEST(Sequence, LazyAndHonoursStop) {
  int calls = 0;
  // The comma expression counts the call and then answers true.
  Empty()([&](const FirewallRule&) { return ++calls, true; });
  EXPECT_EQ(calls, 0);
  Single(NewFirewallRule({"-j", "DROP"}))([&](const FirewallRule&) { return ++calls, false; });
  EXPECT_EQ(calls, 1);

  // A producer that reads its input when run, not when made.
  int builds = 0;
  // The counter is captured by reference, so it shows when the body runs: 0 after making the
  // sequence, 2 after two Collect calls.
  Sequence seq = [&builds](const Consumer& yield) {
    ++builds;
    for (int i = 0; i < 3; ++i)
      if (!yield(NewFirewallRule({"--dport", std::to_string(i)}))) return;
  };
  EXPECT_EQ(builds, 0);
  EXPECT_EQ(Collect(seq).size(), 3u);
  EXPECT_EQ(Collect(seq).size(), 3u);
  EXPECT_EQ(builds, 2);

  std::vector<std::string> seen;
  seq([&](const FirewallRule& r) {
    seen.push_back(r.Rule.Args().back());
    // Answers true after rule 0 (size 1) and false after rule 1 (size 2), so rule 2 is never
    // built.
    return seen.size() < 2;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"0", "1"}));
}

}  // namespace
}  // namespace tarrowind::common::firewall::rules
