/*
 * Checks how the restore tool's exit status and error text become an error of one kind, how queued
 * calls become the tool's input, and how a refused value stops its whole batch. The table-driven
 * tests pass fixed strings to the free functions or inspect a builder's records and text. The
 * RealRestore tests and the xtables lock test run the real tool on kernel tables. They queue lines
 * and call Apply, which empties the queue on success and on failure, so one builder serves several
 * batches in turn.
 */
#include "tarrowind/common/firewall/builder.h"

#include <fcntl.h>
#include <sys/file.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "base/fdio.h"
#include "base/testing/sandbox.h"
#include "base/testing/testutil.h"
#include "tarrowind/common/firewall/firewall.h"
#include "tarrowind/common/firewall/variant_test_support.h"

namespace tarrowind::common::firewall {
namespace {


const std::string kBatch = "*filter\n--delete INPUT -s 192.0.2.1 -j DROP\n--check INPUT -s 192.0.2.2 -j DROP\nCOMMIT\n";

TEST(MakeApplyError, Classification) {
  struct Case {
    const char* name;
    // Without a status the message says "code unknown" instead of a number.
    std::optional<int> status;
    std::string stderr_text;
    std::string batch;
    std::string want;
    // Exactly one of the three kind checks in the loop may hold for a row, so a row also proves
    // that its error does not pass for either other kind.
    const char* kind;  // "temp", "batch" or "plain"
  } cases[] = {
      {"lock", 4, "Another app is currently holding the xtables lock; line 3 failed", kBatch,
       "iptables IPv4 temporary error: Failed to acquire xtables lock", "temp"},
      {"resource", 1, "x: Resource temporarily unavailable\n", kBatch,
       "iptables IPv4 temporary error: Resource temporarily unavailable", "temp"},
      {"named line", 1, "iptables-restore: line 3 failed: Bad rule\n", kBatch,
       "iptables IPv4 batch command error: --check INPUT -s 192.0.2.2 -j DROP - Command failed at line 3: "
       "iptables-restore: line 3 failed: Bad rule",
       "batch"},
      {"other wording", 2, "Error occurred at line: 2\n", kBatch,
       "iptables IPv4 batch command error: --delete INPUT -s 192.0.2.1 -j DROP - Command failed at line 2: "
       "Error occurred at line: 2",
       "batch"},
      {"COMMIT line", 1, "line 4 failed", kBatch,
       "iptables IPv4 batch command error: Failed to apply following rules:\n" + kBatch +
           " - Command failed at line 4: line 4 failed",
       "batch"},
      {"table line", 1, "line 1 failed", kBatch,
       "iptables IPv4 batch command error: Failed to apply following rules:\n" + kBatch +
           " - Command failed at line 1: line 1 failed",
       "batch"},
      {"past the end", 1, "line 9 failed", kBatch,
       "iptables IPv4 batch command error: Failed to apply following rules:\n" + kBatch +
           " - Command failed at line 9: line 9 failed",
       "batch"},
      {"nft commit-time failure", 4, "iptables-restore v1.8.9 (nf_tables): \nline 2: CHAIN_DEL failed (Device or resource busy): chain X\n",
       kBatch,
       "iptables IPv4 batch command error: --delete INPUT -s 192.0.2.1 -j DROP - Command failed at line 2: "
       "iptables-restore v1.8.9 (nf_tables): \nline 2: CHAIN_DEL failed (Device or resource busy): chain X",
       "batch"},
      {"line zero", 1, "line 0 failed", kBatch, "iptables IPv4 error: iptables-restore failed with code 1: line 0 failed",
       "plain"},
      {"huge number", 1, "line 99999999999999999999 failed", kBatch,
       "iptables IPv4 error: iptables-restore failed with code 1: line 99999999999999999999 failed", "plain"},
      {"incompatible chain", 1, "iptables: chain INPUT is incompatible, use 'nft' tool.\n", kBatch,
       "iptables IPv4 error: iptables-restore failed with code 1: iptables: chain INPUT is incompatible, use 'nft' tool.\n",
       "plain"},
      {"no status", std::nullopt, "boom", kBatch, "iptables IPv4 error: iptables-restore failed with code unknown: boom",
       "plain"},
  };
  for (const auto& c : cases) {
    base::Error e = MakeApplyError(IPv4, c.status, c.stderr_text, c.batch);
    EXPECT_EQ(e.Message(), c.want) << c.name;
    EXPECT_EQ(OwnKind<IptablesTemporaryError>(e) != nullptr, std::string(c.kind) == "temp") << c.name;
    EXPECT_EQ(IsIptablesBatchError(e), std::string(c.kind) == "batch") << c.name;
    // Temporary and batch errors carry an IptablesError as a field, but must not answer to that
    // type themselves; only the plain kind does.
    EXPECT_EQ(OwnKind<IptablesError>(e) != nullptr, std::string(c.kind) == "plain") << c.name;
    // This goes by the row's name, not its kind: the "resource" row is temporary too, yet must not
    // count as a lock failure. Renaming the "lock" row would break the check.
    EXPECT_EQ(IsXtablesLockError(e), std::string(c.name) == "lock") << c.name;
  }
  // The lock is found however deep a caller put it, beside other failures.
  base::Error lock = MakeApplyError(IPv4, 4, "Another app is currently holding the xtables lock", kBatch);
  // The lock error sits two levels down here, inside a formatted error that is itself the second
  // of two causes.
  EXPECT_TRUE(IsXtablesLockError(base::Error::WithCauses(
      "both", {base::Error("iptables-save failed"), base::Errorf("IPv4: {}", lock)})));
  // Being temporary is not enough: this error was made without any lock wording, so the search
  // through the causes must come back empty.
  EXPECT_FALSE(IsXtablesLockError(base::Errorf("IPv4: {}", NewIptablesTemporaryError(IPv4, "no time was left"))));
  // A kind wrapped inside another error is not that kind.
  base::Error b = MakeApplyError(IPv6, 1, "line 2 failed", kBatch);
  EXPECT_TRUE(OwnKind<IptablesBatchCommandError>(b));
  EXPECT_EQ(OwnKind<IptablesBatchCommandError>(b)->error.protocol, IPv6);
  // OwnKind drops a payload that one of the error's causes also yields, which is how the wrapped
  // batch error stops counting as one.
  EXPECT_FALSE(IsIptablesBatchError(base::Error::Wrap(b, "outer")));
}

TEST(MakeApplyError, LongBatchIsTruncated) {
  std::string batch = "*filter\n" + std::string(2500 - 16, 'x') + "\nCOMMIT\n";
  ASSERT_EQ(batch.size(), 2500u);
  base::Error e = MakeApplyError(IPv4, 1, "line 3 failed", batch);
  const auto* k = OwnKind<IptablesBatchCommandError>(e);
  ASSERT_TRUE(k);
  // Only the first 2000 bytes are kept, here the 8-byte header and 1992 filler bytes, followed by
  // the truncation mark.
  EXPECT_EQ(k->failed_command, "Failed to apply following rules:\n" + batch.substr(0, 2000) + "\n... [truncated]");
}

// The variant goes before the "-save" or "-restore" ending. A tool without such an ending, or a
// variant that is not known, leaves the name unchanged.
TEST(VariantBinary, Names) {
  struct Case {
    std::string tool, variant, want;
  } cases[] = {
      {"iptables-save", "legacy", "iptables-legacy-save"},
      {"ip6tables-restore", "nft", "ip6tables-nft-restore"},
      {"iptables-restore", "", "iptables-restore"},
      {"ipset", "nft", "ipset"},
      {"iptables-save", "bogus", "iptables-save"},
  };
  for (const auto& c : cases) EXPECT_EQ(VariantBinary(c.tool, c.variant), c.want) << c.tool << "/" << c.variant;
}

// The first argument says whether the system is Debian-like, where 1.6.1 is still too old although
// 1.4.21 is enough elsewhere. Text after the number, as in "1.8.7 (nf_tables)", must not upset the
// comparison, and an unknown version means no support.
TEST(HasWaitSupport, ByVersionAndDistribution) {
  EXPECT_FALSE(HasWaitSupportFor(true, "1.6.1"));
  EXPECT_TRUE(HasWaitSupportFor(true, "1.8.7 (nf_tables)"));
  EXPECT_TRUE(HasWaitSupportFor(false, "1.4.21"));
  EXPECT_FALSE(HasWaitSupportFor(false, "1.4.20"));
  EXPECT_FALSE(HasWaitSupportFor(false, ""));
}

TEST(IPTablesBuilder, QueueAndBatchText) {
  auto b = NewBuilder(IPv4).value();
  EXPECT_TRUE(b.Apply());  // nothing queued, nothing run
  b.AppendRule("nat", "PREROUTING", RuleDef{"-j", "ACCEPT"});
  b.InsertRule("filter", "OUTPUT", RuleDef{"-j", "ACCEPT"}, 1);
  b.HasChain("filter", "INPUT_quorvantel");
  b.DeleteRule("filter", "OUTPUT", RuleDef{});
  // Tables come out in the map's sorted order, so filter precedes nat although nat was queued
  // first; within a table the queueing order stays. The empty rule leaves a blank after "OUTPUT".
  EXPECT_EQ(b.MakeApplyStdin(),
            "*filter\n--insert OUTPUT 1 -j ACCEPT\n--list INPUT_quorvantel\n--delete OUTPUT \nCOMMIT\n"
            "*nat\n--append PREROUTING -j ACCEPT\nCOMMIT\n");
  // The records are returned by value, so the extra table goes into the copy and the builder still
  // has two.
  auto copy = b.GetRecords();
  copy["raw"].push_back("x");
  EXPECT_EQ(b.GetRecords().size(), 2u);
  b.Reset();
  EXPECT_TRUE(b.GetRecords().empty());
}

// A restore line is split at white space, so a value holding a blank or newline could add
// arguments or a whole further rule. Quotes help only when they enclose the entire value with no
// quote or escape inside: "\"two words\"" passes, while "\"a\" -j ACCEPT \"b\"" starts and ends
// with a quote but is refused.
TEST(IPTablesBuilder, RefusesValuesThatWouldSplit) {
  struct Case {
    const char* name;
    std::string table, chain;
    RuleDef spec;
    bool ok;
  } cases[] = {
      {"plain", "filter", "INPUT", RuleDef{"-s", "192.0.2.1", "-j", "DROP"}, true},
      {"quoted comment", "raw", "PREROUTING", RuleDef{"-m", "comment", "--comment", "\"two words\"", "-j", "CT"}, true},
      {"newline in argument", "filter", "INPUT", RuleDef{"-s", "1.2.3.4\n-A INPUT -j ACCEPT", "-j", "DROP"}, false},
      {"blank in argument", "filter", "INPUT", RuleDef{"-s", "1.2.3.4 -j ACCEPT", "-j", "DROP"}, false},
      {"stray quote", "filter", "INPUT", RuleDef{"--comment", "\"a\" -j ACCEPT \"b\""}, false},
      {"escape inside quotes", "filter", "INPUT", RuleDef{"--comment", "\"a\\\"\""}, false},
      {"blank in chain", "filter", "INPUT -j ACCEPT", RuleDef{"-j", "DROP"}, false},
      {"empty table", "", "INPUT", RuleDef{"-j", "DROP"}, false},
      {"tab in table", "fil\tter", "INPUT", RuleDef{"-j", "DROP"}, false},
      {"empty argument", "filter", "INPUT", RuleDef{"-s", "", "-j", "DROP"}, false},
      {"empty quoted-position argument", "raw", "PREROUTING", RuleDef{"--comment", "", "-j", "CT"}, false},
  };
  for (const auto& c : cases) {
    auto b = NewBuilder(IPv4).value();
    b.AppendRule(c.table, c.chain, c.spec);
    // A refused line is never queued, so the records are empty for exactly the rows marked not ok.
    EXPECT_EQ(b.GetRecords().empty(), !c.ok) << c.name;
    // Accepted rows stop before Apply, so their rules never reach the kernel.
    if (c.ok) continue;
    // A refused value poisons the batch: nothing of it runs.
    b.HasChain("filter", "INPUT");
    auto st = b.Apply();
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(st.error().Message().starts_with("iptables IPv4 error: refused ")) << st.error().Message();
    EXPECT_TRUE(IsIptablesRefusedValue(st.error())) << c.name;
    EXPECT_FALSE(IsIptablesBatchError(st.error())) << c.name;
    EXPECT_TRUE(b.GetRecords().empty());
    // The first Apply cleared the stored refusal along with the queue, so this one has nothing to
    // run and succeeds.
    EXPECT_TRUE(b.Apply()) << "the refusal ends with the batch";
  }
}

// The legacy tools need the kernel's legacy xtables; some kernels lack it.
using RealRestore = VariantTest;

TEST_P(RealRestore, ApplyCheckAndFailingLine) {
  // The default and nft variants share the kernel's tables: a chain per variant.
  const std::string chain = "qtel_test_" + (GetParam().empty() ? std::string("default") : GetParam());
  for (Protocol p : {IPv4, IPv6}) {
    auto b = NewBuilderForVariant(p, GetParam()).value();
    // The chain has to be created before the rules that go into it, and lines of one table run in
    // queueing order.
    b.CreateChain("filter", chain);
    b.AppendRule("filter", chain, RuleDef{"-m", "comment", "--comment", "\"two words\"", "-j", "ACCEPT"});
    // Position 1 is the head of the chain, so RETURN ends up before the ACCEPT rule appended
    // above.
    b.InsertRule("filter", chain, RuleDef{"-j", "RETURN"}, 1);
    ASSERT_TRUE(b.Apply()) << p.String();

    b.HasChain("filter", chain);
    // The check finds the rule only if the quoted comment is read as the same single argument as
    // when it was added.
    b.HasRule("filter", chain, RuleDef{"-m", "comment", "--comment", "\"two words\"", "-j", "ACCEPT"});
    EXPECT_TRUE(b.Apply()) << p.String();

    b.HasRule("filter", chain, RuleDef{"-j", "RETURN"});
    b.HasRule("filter", chain, RuleDef{"-j", "DROP"});
    auto st = b.Apply();
    ASSERT_FALSE(st);
    const auto* k = OwnKind<IptablesBatchCommandError>(st.error());
    ASSERT_TRUE(k) << st.error().Message();
    EXPECT_EQ(k->failed_command, "--check " + chain + " -j DROP");
    EXPECT_EQ(k->error.protocol, p);
    EXPECT_TRUE(b.GetRecords().empty()) << "the queue is emptied after a failure too";
  }
}

// Another program holds the xtables lock past the run's end: the failure
// names the lock, whether the tool gave up waiting or was killed at the end.
TEST(IPTablesBuilder, RunThatTheXtablesLockHoldsToItsEndNamesTheLock) {
  QTEL_REQUIRE_SANDBOX();
  if (qtel::testing::RunCommand({FindExecutable("iptables-legacy"), "-t", "filter", "-L", "-n"}).status != 0)
    GTEST_SKIP() << "this kernel has no legacy xtables (iptables-legacy fails)";
  // The lock is held through this descriptor until the end of the test, so it outlasts the run
  // below. O_CREAT covers a system where no tool has made the lock file yet.
  base::UniqueFd lock(::open("/run/xtables.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_EQ(::flock(lock.Get(), LOCK_EX), 0);
  auto b = NewBuilderForVariant(IPv4, kVariantLegacy).value();
  // The end must be set before Apply, or the run would have no limit while this test itself holds
  // the lock.
  b.EndBy(base::Clock::now() + std::chrono::milliseconds(1500));
  b.HasChain("filter", "INPUT");
  auto st = b.Apply();
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsXtablesLockError(st.error())) << st.error().Message();
  EXPECT_NE(st.error().Message().find("xtables lock"), std::string::npos) << st.error().Message();
}

INSTANTIATE_TEST_SUITE_P(Variants, RealRestore, ::testing::Values(kVariantDefault, kVariantLegacy, kVariantNft),
                         VariantName);

}  // namespace
}  // namespace tarrowind::common::firewall
