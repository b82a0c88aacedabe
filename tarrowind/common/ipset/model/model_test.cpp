/*
 * Checks entry validation, the swap refill and the housekeeping comparisons, the kernel parts
 * against real ipset sets in the fixture's sandbox. FixedSet stands in for a real set kind: a test
 * edits its entries, counts and error fields, and the shared single-set code turns them into
 * kernel sets. Two hooks let a test act inside a refill: during_read while the source is being
 * read, between after the fill and before the swap. Housekeeping functions walk the registered
 * collection list, so a test calls SetCollections before it asks for required, redundant or
 * outdated sets. Results are read back through the ipset command line, apart from the model's own
 * calls.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <optional>
#include <set>
#include <utility>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "tarrowind/common/firewall/firewall.h"
#include "tarrowind/common/ipset/model/housekeeping.h"
#include "tarrowind/common/ipset/libipset/libipset.h"
#include "tarrowind/common/ipset/model/model_fixture.h"
#include "tarrowind/common/ipset/model/sets.h"

namespace tarrowind::common::ipset::model {
namespace {

using qtel::testing::Shell;

// A kind whose source is a list the test sets; everything else is the
// common single-set shape against the real kernel.
class FixedSet : public SingleIPSet {
 public:
  FixedSet(std::string part, std::vector<std::string> entries, int64_t max_elem = 1024)
      : SingleIPSet(std::move(part), max_elem), entries_(std::move(entries)) {}
  // An error wins over a fixed count, and a fixed count over the size of the list. The size covers
  // both families, whereas a fill keeps the entries of one, so a test that compares counts needs a
  // list of a single family or an explicit count.
  base::Result<int64_t> Count(Protocol) const override {
    if (count_error) return base::Fail(*count_error);
    return count ? *count : static_cast<int64_t>(entries_.size());
  }
  // The error is looked at first, so a set with enabled_error counts as undecided whatever enabled
  // says.
  base::Result<bool> IsEnabled() const override {
    if (enabled_error) return base::Fail(*enabled_error);
    return enabled;
  }

  // Public so that a test can change the source between two calls on the same set, such as
  // emptying it before a second refill.
  std::vector<std::string> entries_;
  bool enabled = true;
  std::optional<std::string> enabled_error;
  std::optional<int64_t> count;
  std::optional<std::string> count_error;
  std::optional<std::string> source_error;
  // Runs after the first entry is read.
  std::function<void()> during_read;

 protected:
  // A source error returns before the first add, so a failing source contributes no entry at all.
  base::Status ForEachEntry(Protocol p, const Add& add) const override {
    if (source_error) return base::Fail(*source_error);
    for (const auto& e : entries_) {
      // Entries that CheckEntry refuses, those of the other family among them, are skipped without
      // an error. One mixed list can therefore feed both the IPv4 and the IPv6 set.
      if (auto c = CheckEntry(e, p)) add(*c);
      // Compares addresses, not texts, so a duplicate of the first entry does not run the hook
      // again. The hook runs even when the first entry was refused, and not at all for an empty
      // list. It must not change entries_, which is being iterated.
      if (during_read && &e == &entries_.front()) during_read();
    }
    return {};
  }
};

// Needs different sets per family.
class PerFamily : public IPSetCollection, public IPSetVersionFilterable {
 public:
  std::vector<IPSetRestorablePtr> GetAllIpsets() const override { return {v4, v6}; }
  // Empty on purpose for the comparison: this collection adds no lines to the outdated list,
  // whatever its two sets hold.
  IPSetCountList GetIpsetsCount(Protocol) const override { return {}; }
  // Gives one set per family although GetAllIpsets gives both; the required list must follow this
  // method, or only6 would turn up among the IPv4 sets.
  std::vector<IPSetRestorablePtr> GetRequiredIpsetsForVersion(Protocol p) const override {
    return {p == IPv4 ? v4 : v6};
  }
  IPSetRestorablePtr v4 = std::make_shared<FixedSet>("only4", std::vector<std::string>{});
  IPSetRestorablePtr v6 = std::make_shared<FixedSet>("only6", std::vector<std::string>{});
};

TEST(ModelTextTest, NamesAndCountTexts) {
  // Every temporary name is new, also for the same set, and of one shape.
  std::set<std::string> tmps;
  // Four calls with three distinct names: ignorelist for IPv4 comes twice, so four different
  // results show that the name alone does not decide the outcome.
  for (const char* name : {"qtel.ipv4.ignorelist", "qtel.ipv4.ignorelist", "qtel.ipv6.ignorelist",
                           "qtel.ipv4.whitelist.full_access"}) {
    const std::string tmp = GetTmpIPSetName(name);
    // The shape is 5 + 20 + 4 = 29 characters, which stays within the 31 that the kernel allows
    // for a set name.
    EXPECT_TRUE(RE2::FullMatch(tmp, R"(qtel\.[0-9a-f]{20}\.tmp)")) << tmp;
    tmps.insert(tmp);
  }
  EXPECT_EQ(tmps.size(), 4u);
  EXPECT_EQ(SetName(IPv6, "whitelist.full_access"), "qtel.ipv6.whitelist.full_access");
  // "qtel.ipv6." is 10 characters and the own part 21, together exactly the kernel's limit of 31.
  // One more character in the prefix would make this name unusable.
  EXPECT_EQ(SetName(IPv6, "whitelist.full_access").size(), 31u);
  EXPECT_THROW(SetName(Protocol(7), "x"), std::logic_error);

  IPSetCountList list;
  EXPECT_EQ(list.String(), "[]");
  list.push_back({"qtel.ipv4.blacklist", nullptr, 3, 2});
  // A negative expected count is printed as it is, so a source that cannot be counted stays
  // recognisable in the text.
  list.push_back({"qtel.ipv4.whitelist.host_ips", nullptr, -1, 4});
  EXPECT_EQ(list.String(), "[qtel.ipv4.blacklist(db: 3, actual: 2), qtel.ipv4.whitelist.host_ips(db: -1, actual: 4)]");
}

TEST(ModelTextTest, EntriesAreCheckedBeforeTheyReachABatch) {
  struct Case {
    std::string text;
    Protocol p;
    std::string want;  // empty: refused
  };
  const std::vector<Case> cases = {
      {"192.0.2.1", IPv4, "192.0.2.1"},
      {"192.0.2.0/24", IPv4, "192.0.2.0/24"},
      {"192.0.2.7/24", IPv4, "192.0.2.7/24"},
      {"2001:DB8::1", IPv6, "2001:db8::1"},
      {"2001:db8::/32", IPv6, "2001:db8::/32"},
      {"::ffff:192.0.2.1", IPv6, "::ffff:192.0.2.1"},
      {"192.0.2.9 ", IPv4, "192.0.2.9"},
      {"\t2001:DB8::/32\r\n", IPv6, "2001:db8::/32"},
      {" \t ", IPv4, ""},
      {"192.0.2.1", IPv6, ""},
      {"2001:db8::1", IPv4, ""},
      {"0.0.0.0/0", IPv4, ""},
      {"::/0", IPv6, ""},
      {"192.0.2.0/33", IPv4, ""},
      {"fe80::1%eth0", IPv6, ""},
      {"192.0.2.1 timeout 5", IPv4, ""},
      {"192.0.2.1\ndestroy x", IPv4, ""},
      {"010.0.0.1", IPv4, ""},
      {"", IPv4, ""},
      {"example.com", IPv4, ""},
  };
  for (const auto& c : cases) {
    auto r = CheckEntry(c.text, c.p);
    if (c.want.empty()) {
      EXPECT_FALSE(r) << c.text << " gave " << (r ? *r : "");
    } else {
      ASSERT_TRUE(r) << c.text << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want);
    }
  }
}

class ResetTest : public ModelFixture {};

TEST_F(ResetTest, MissingTargetEndsRenamedWithNoTemporaryLeft) {
  FixedSet s("ignorelist", {"192.0.2.1", "198.51.100.0/24", "2001:db8::1"});
  ASSERT_TRUE(Reset(s, IPv4));
  EXPECT_EQ(Members("qtel.ipv4.ignorelist"), (std::vector<std::string>{"192.0.2.1", "198.51.100.0/24"}));
  // The exact list matters: with no set to swap with, the temporary one must be renamed, not
  // copied, so its own name is gone too.
  EXPECT_EQ(SetNames(), std::vector<std::string>{"qtel.ipv4.ignorelist"});
  // The size was given when the temporary set was created, and the rename carries it over.
  EXPECT_NE(Header("qtel.ipv4.ignorelist").find("maxelem 1024"), std::string::npos);

  ASSERT_TRUE(Reset(s, IPv6));
  EXPECT_EQ(Members("qtel.ipv6.ignorelist"), std::vector<std::string>{"2001:db8::1"});
  EXPECT_EQ(SetNames(), (std::vector<std::string>{"qtel.ipv4.ignorelist", "qtel.ipv6.ignorelist"}));
}

TEST_F(ResetTest, RefillReplacesContentsAndALeftOverTemporaryGoesAtTheNextStart) {
  Sh("ipset create qtel.ipv4.ignorelist hash:net maxelem 1024 && ipset add qtel.ipv4.ignorelist 203.0.113.1");
  // Left behind by a refill that never finished: it is not the next
  // refill's, so neither its entry nor its other size reach the set. A
  // refill cannot tell it from that of another refill running now and
  // leaves it; the start removes it, and no set of another name.
  const std::string tmp = GetTmpIPSetName("qtel.ipv4.ignorelist");
  Sh("ipset create " + tmp + " hash:net maxelem 16 && ipset add " + tmp + " 203.0.113.99");
  // Near misses of the temporary pattern: upper-case digits, 19 digits instead of 20, and a longer
  // ending. The list has to stay in byte order, because it is compared with the sorted result of
  // SetNames.
  const std::vector<std::string> others = {"f2b-sshd", "qtel.0123456789ABCDEF0123.tmp", "qtel.0123456789abcdef012.tmp",
                                           "qtel.0123456789abcdef0123.tmpx", "qtel.ipv4.ignorelist"};
  for (const auto& n : others)
    if (n != "qtel.ipv4.ignorelist") Sh("ipset create " + n + " hash:net");

  FixedSet s("ignorelist", {"192.0.2.1", "192.0.2.2"});
  ASSERT_TRUE(Reset(s, IPv4));
  EXPECT_EQ(Members("qtel.ipv4.ignorelist"), (std::vector<std::string>{"192.0.2.1", "192.0.2.2"}));
  EXPECT_EQ(Members(tmp), std::vector<std::string>{"203.0.113.99"});
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(DestroyLeftOverTmpIPSets());
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(SetNames(), others);
  EXPECT_NE(log.find("Destroyed left-over temporary ipset " + tmp), std::string::npos) << log;
  for (const auto& n : others)
    if (n != "qtel.ipv4.ignorelist") Sh("ipset destroy " + n);

  // A refill to an empty source empties the set.
  s.entries_.clear();
  // An empty source is a valid state, not a failure: the swap still happens and leaves an existing
  // set with no members, so rules that match it keep working.
  ASSERT_TRUE(Reset(s, IPv4));
  EXPECT_TRUE(Exists("qtel.ipv4.ignorelist"));
  EXPECT_TRUE(Members("qtel.ipv4.ignorelist").empty());
}

// The rules manager's blocks and unblocks do not wait for a refill: one
// made while the refill reads its source must hold after the swap too.
TEST_F(ResetTest, SingleChangesMadeWhileTheSourceIsReadSurviveTheSwap) {
  const std::string set = "qtel.ipv4.blacklist";
  // Created with timeout support, since the kernel refuses an entry with a timeout, like the 300
  // seconds below, in a set made without it.
  Sh("ipset create " + set + " hash:net family inet maxelem 1024 timeout 0 && ipset add " + set + " 192.0.2.1");
  FixedSet s("blacklist", {"192.0.2.1", "192.0.2.2", "192.0.2.3"});
  s.during_read = [&] {
    EXPECT_TRUE(IpsetApi().AddItem(set, "203.0.113.5", 300));
    EXPECT_TRUE(IpsetApi().DeleteItem(set, "192.0.2.3"));
    auto b = libipset::NewBatch();
    // The batch first names another set, which does not exist here. The lines for the set being
    // refilled must still be picked out of such a mixed batch and applied again.
    b.DeleteItem("qtel.ipv4.graylist", "192.0.2.2").DeleteItem(set, "192.0.2.2").AddItem(set, "203.0.113.6", 0);
    EXPECT_TRUE(IpsetApi().ExecuteBatch(b));
  };
  ASSERT_TRUE(Reset(s, IPv4));
  EXPECT_EQ(Members(set), (std::vector<std::string>{"192.0.2.1", "203.0.113.5", "203.0.113.6"}));
  // The entry must come back with its timeout; applied again without one, a temporary block would
  // become permanent.
  EXPECT_NE(Sh("ipset list " + set).find("203.0.113.5 timeout "), std::string::npos);

  // Only changes made during a refill are applied again, and only once.
  s.during_read = nullptr;
  // The source still lists .2 and .3, so this refill brings them back and drops the two additions.
  // Had the earlier changes been kept, .2 and .3 would be missing again.
  ASSERT_TRUE(Reset(s, IPv4));
  EXPECT_EQ(Members(set), (std::vector<std::string>{"192.0.2.1", "192.0.2.2", "192.0.2.3"}));
  EXPECT_EQ(SetNames(), std::vector<std::string>{set});
}

// Runs `between` once, after its temporary set is filled and before the swap.
class PausingSet : public FixedSet {
 public:
  using FixedSet::FixedSet;
  base::Status CreateWithName(const std::string& name, Protocol p) override {
    auto st = FixedSet::CreateWithName(name, p);
    // The hook is cleared before it is called, so a refill of the same object started from inside
    // it would not run it a second time.
    if (auto f = std::exchange(between, nullptr)) f();
    return st;
  }
  std::function<void()> between;
};

// Two refills of one set that overlap each fill and swap a temporary set of
// their own: neither removes, fills or swaps in the other's.
TEST_F(ResetTest, OverlappingRefillsOfOneSetKeepToTheirOwnTemporarySets) {
  Sh("ipset create qtel.ipv4.ignorelist hash:net maxelem 1024 && ipset add qtel.ipv4.ignorelist 203.0.113.1");
  PausingSet first("ignorelist", {"192.0.2.1", "192.0.2.2"});
  FixedSet second("ignorelist", {"198.51.100.1"});
  // Nests a whole refill inside another: second swaps while first holds a filled temporary set.
  // The set shows second's entry in between, then first's two entries, because first swaps last.
  first.between = [&] {
    auto st = Reset(second, IPv4);
    EXPECT_TRUE(st) << st.error().Message();
    EXPECT_EQ(Members("qtel.ipv4.ignorelist"), std::vector<std::string>{"198.51.100.1"});
  };
  auto st = Reset(first, IPv4);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(Members("qtel.ipv4.ignorelist"), (std::vector<std::string>{"192.0.2.1", "192.0.2.2"}));
  EXPECT_EQ(SetNames(), std::vector<std::string>{"qtel.ipv4.ignorelist"});
}

TEST_F(ResetTest, FailedFillOrSwapLeavesTheSetAsItWas) {
  Sh("ipset create qtel.ipv4.x hash:net maxelem 4 && ipset add qtel.ipv4.x 203.0.113.1 && "
     "ipset add qtel.ipv4.x 203.0.113.2");
  const std::vector<std::string> before = {"203.0.113.1", "203.0.113.2"};

  FixedSet broken("x", {"192.0.2.1"}, 4);
  broken.source_error = "failed to load quorvantel BLACK: disk I/O error";
  auto st = Reset(broken, IPv4);
  ASSERT_FALSE(st);
  // Compared whole: the refill puts its own prefix before the source's message, so a log line
  // names both the step and the cause.
  EXPECT_EQ(st.error().Message(), "failed to create temporary ipset: failed to load quorvantel BLACK: disk I/O error");
  EXPECT_EQ(Members("qtel.ipv4.x"), before);
  EXPECT_EQ(SetNames(), std::vector<std::string>{"qtel.ipv4.x"});

  // A target of another type cannot be swapped with; the temporary set goes.
  Sh("ipset create qtel.ipv4.y hash:ip && ipset add qtel.ipv4.y 203.0.113.7");
  FixedSet other("y", {"192.0.2.1"});
  st = Reset(other, IPv4);
  ASSERT_FALSE(st);
  // The temporary name differs at each call, so only its shape can be matched, while the target's
  // name is fixed.
  EXPECT_TRUE(RE2::PartialMatch(st.error().Message(), R"(^failed to swap ipsets qtel\.[0-9a-f]{20}\.tmp with qtel\.ipv4\.y: )"))
      << st.error().Message();
  EXPECT_EQ(Members("qtel.ipv4.y"), std::vector<std::string>{"203.0.113.7"});
  EXPECT_EQ(SetNames(), (std::vector<std::string>{"qtel.ipv4.x", "qtel.ipv4.y"}));
}

// A source larger than the set: the refill fills the set to its limit, says
// what was left out, and swaps, so that entries gone from the source go from
// the set too; the expected count stops at the limit, so the set does not
// count as outdated for ever.
TEST_F(ResetTest, SourceLargerThanTheSetFillsItToItsLimit) {
  Sh("ipset create qtel.ipv4.x hash:net maxelem 4 && ipset add qtel.ipv4.x 203.0.113.1");
  // Six entries against a limit of 4: the first four go in, in source order, and .5 and .6 stay
  // out, which gives the "2 of 6" and the first left-out address in the log.
  auto full = std::make_shared<FixedSet>(
      "x", std::vector<std::string>{"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4", "192.0.2.5", "192.0.2.6"}, 4);
  ::testing::internal::CaptureStderr();
  auto st = Reset(*full, IPv4);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(Members("qtel.ipv4.x"), (std::vector<std::string>{"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4"}));
  EXPECT_EQ(SetNames(), std::vector<std::string>{"qtel.ipv4.x"});
  EXPECT_NE(log.find("ipset qtel.ipv4.x is full: 2 of 6 entries left out, the set holds at most 4 (first left out: "
                     "192.0.2.5)"),
            std::string::npos)
      << log;
  SetCollections({std::make_shared<IPSets>(std::vector<IPSetRestorablePtr>{full})});
  // Without the cap this would read 6 expected against 4 actual at each check; CountIPSet lowers 6
  // to the capacity of 4, so both sides agree.
  EXPECT_EQ(GetOutdatedIpsets(IPv4).String(), "[]");
}

TEST_F(ResetTest, ForEnabledVersionsFollowsTheKernel) {
  FixedSet s("ignorelist", {"192.0.2.1", "2001:db8::1"});
  ASSERT_TRUE(ResetForEnabledVersions(s));
  EXPECT_TRUE(Exists("qtel.ipv4.ignorelist"));
  // The IPv6 set may exist only where the kernel has IPv6 enabled, so the test holds on hosts with
  // and without it.
  EXPECT_EQ(Exists("qtel.ipv6.ignorelist"), firewall::GetEnabledVersions().size() == 2);

  s.source_error = "source down";
  auto st = ResetForEnabledVersions(s);
  ASSERT_FALSE(st);
  // IPv4 goes first, and its failure is the whole message even when IPv6 is enabled too.
  EXPECT_EQ(st.error().Message(), "failed to reset IPv4 ipset: failed to create temporary ipset: source down");
}

class HousekeepingTest : public ModelFixture {};

TEST_F(HousekeepingTest, ExistingMissingRedundantAndOutdatedSets) {
  // Each set plays one case: a is absent with entries, b exists and is rightly empty, host gives
  // -1, off is unwanted, uncountable fails to count, emptied exists without its two entries, and
  // undecided cannot tell whether it is wanted.
  auto a = std::make_shared<FixedSet>("a", std::vector<std::string>{"192.0.2.1", "192.0.2.2", "192.0.2.3"});
  auto b = std::make_shared<FixedSet>("b", std::vector<std::string>{});
  auto host = std::make_shared<FixedSet>("host", std::vector<std::string>{});
  host->count = -1;
  auto off = std::make_shared<FixedSet>("off", std::vector<std::string>{"192.0.2.9"});
  off->enabled = false;
  auto uncountable = std::make_shared<FixedSet>("uncountable", std::vector<std::string>{});
  uncountable->count_error = "count failed";
  auto emptied = std::make_shared<FixedSet>("emptied", std::vector<std::string>{"192.0.2.4", "192.0.2.5"});
  auto undecided = std::make_shared<FixedSet>("undecided", std::vector<std::string>{"192.0.2.6"});
  undecided->enabled_error = "reading CALVERNET config: cannot unmarshal";
  auto per_family = std::make_shared<PerFamily>();
  SetCollections({std::make_shared<IPSets>(
                      std::vector<IPSetRestorablePtr>{a, b, host, off, uncountable, emptied, undecided}),
                  per_family});

  // The IPv6 set and f2b-sshd must stay out of the IPv4 listing; so must the temporary set created
  // below, whose name has no family part.
  for (auto name : {"qtel.ipv4.b", "qtel.ipv4.host", "qtel.ipv4.uncountable", "qtel.ipv4.emptied",
                    "qtel.ipv6.a", "f2b-sshd"})
    Sh(fmt::format("ipset create {} hash:net family {} maxelem 1024 timeout 0", name,
                   std::string_view(name).starts_with("qtel.ipv6") ? "inet6" : "inet"));
  Sh("ipset create qtel.ipv4.old hash:net && ipset add qtel.ipv4.old 192.0.2.200");
  Sh("ipset create " + GetTmpIPSetName("qtel.ipv4.a") + " hash:net");

  auto existing = GetExistingIPSetCounts(IPv4);
  ASSERT_TRUE(existing) << existing.error().Message();
  EXPECT_EQ(*existing, (std::map<std::string, int64_t>{{"qtel.ipv4.b", 0},
                                                       {"qtel.ipv4.emptied", 0},
                                                       {"qtel.ipv4.host", 0},
                                                       {"qtel.ipv4.old", 1},
                                                       {"qtel.ipv4.uncountable", 0}}));

  auto required = GetRequiredIPSets(IPv4);
  // Follows the order of the collections and their members. The set whose enabled test fails is
  // left out here, yet it is not reported as redundant further down either, so it is neither
  // created nor removed on a guess.
  EXPECT_EQ(Names(required, IPv4), (std::vector<std::string>{"qtel.ipv4.a", "qtel.ipv4.b", "qtel.ipv4.host",
                                                             "qtel.ipv4.uncountable", "qtel.ipv4.emptied",
                                                             "qtel.ipv4.only4"}));
  EXPECT_EQ(Names(GetRequiredIPSets(IPv6), IPv6).back(), "qtel.ipv6.only6");

  ::testing::internal::CaptureStderr();
  // a and only4 are missing because they do not exist, even though only4 has no entries; emptied
  // because it holds 0 of 2. b is fine at 0 of 0, -1 is not a sign of entries, and a count that
  // fails skips the check with a log line.
  auto missing = GetMissingIPSets(required, IPv4, *existing);
  auto log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(Names(missing, IPv4),
            (std::vector<std::string>{"qtel.ipv4.a", "qtel.ipv4.emptied", "qtel.ipv4.only4"}));
  EXPECT_NE(log.find("Skipping emptiness check for qtel.ipv4.uncountable: count failed"), std::string::npos) << log;

  std::vector<std::string> names;
  for (const auto& [n, _] : *existing) names.push_back(n);
  EXPECT_EQ(GetRedundantIPSetNames(IPv4, names), std::vector<std::string>{"qtel.ipv4.old"});
  // Not wanted is redundant; cannot tell (the enabled test fails) is not.
  EXPECT_EQ(GetRedundantIPSetNames(IPv4, {"qtel.ipv4.off", "qtel.ipv4.undecided"}),
            std::vector<std::string>{"qtel.ipv4.off"});

  for (const auto& s : missing) {
    // emptied already exists, so Create must also succeed on an existing set and fill it.
    auto st = s->Create(IPv4);
    ASSERT_TRUE(st) << s->GetName(IPv4) << ": " << st.error().Message();
  }
  // The host-like set (count -1) is always outdated; the failing count
  // compares as 0 and is logged.
  ::testing::internal::CaptureStderr();
  auto outdated = GetOutdatedIpsets(IPv4);
  log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(outdated.String(), "[qtel.ipv4.host(db: -1, actual: 0)]");
  EXPECT_NE(log.find("count failed"), std::string::npos) << log;
  a->entries_.pop_back();
  EXPECT_EQ(GetOutdatedIpsets(IPv4).String(), "[qtel.ipv4.a(db: 2, actual: 3), qtel.ipv4.host(db: -1, actual: 0)]");

  // A set that a rule still uses cannot be destroyed, but can be flushed.
  Sh("iptables -A INPUT -m set --match-set qtel.ipv4.old src -j DROP");
  // An absent set is no failure, since the wanted end state is already reached; the one held by
  // the iptables rule is refused by the kernel and returned.
  EXPECT_EQ(TryDestroyIPSets({"qtel.ipv4.gone", "qtel.ipv4.b", "qtel.ipv4.old"}),
            std::vector<std::string>{"qtel.ipv4.old"});
  EXPECT_FALSE(Exists("qtel.ipv4.b"));
  EXPECT_TRUE(FlushIPSets({"qtel.ipv4.old", "qtel.ipv4.gone"}).empty());
  EXPECT_TRUE(Members("qtel.ipv4.old").empty());
  // Drops the reference to the set; while a rule holds it, the kernel would refuse to destroy it
  // in a later cleanup.
  Sh("iptables -D INPUT -m set --match-set qtel.ipv4.old src -j DROP");
}

TEST_F(HousekeepingTest, DenyModeSwitchAndWebShieldChecks) {
  struct Case {
    std::string mode;
    std::string strategy;
    bool want;
  };
  // The mode is compared exactly, so "deny" and " DENY" both count as off, and CSF_COOP turns deny
  // mode off even when the mode matches.
  for (const auto& c : std::vector<Case>{{"DENY", "UNKNOWN", true},
                                         {"DENY", "PRIMARY_IDS", true},
                                         {"DENY", "CSF_COOP", false},
                                         {"deny", "PRIMARY_IDS", false},
                                         {" DENY", "PRIMARY_IDS", false},
                                         {"ALLOW", "UNKNOWN", false}}) {
    ASSERT_TRUE(strategy_->Save(c.strategy));
    // The quotes keep the leading blank of " DENY", which plain YAML would strip and so turn the
    // case into a match.
    Config("FIREWALL:\n  port_blocking_mode: \"" + c.mode + "\"\n");
    EXPECT_EQ(IsPortBlockingDenyMode().value(), c.want) << c.mode << " " << c.strategy;
    EXPECT_EQ(IsCSFCoopStrategy(), c.strategy == "CSF_COOP");
  }
  Config("FIREWALL: [not, a, section]\n");
  auto unread = IsPortBlockingDenyMode();
  ASSERT_FALSE(unread);
  EXPECT_TRUE(unread.error().Message().starts_with("reading FIREWALL config: ")) << unread.error().Message();
  Init(nullptr, strategy_);
  // With no reader at all the answer is a plain no, unlike the unreadable section above, which is
  // an error.
  EXPECT_FALSE(IsPortBlockingDenyMode().value());

  struct Shield {
    std::string yaml;
    bool calvernet, proxies, splash;
  };
  // In the second row both sub-switches are on but the shield is off, so they must read as off
  // too.
  for (const auto& c : std::vector<Shield>{
           {"{}", false, false, false},
           {"CALVERNET:\n  enable: false\n  known_proxies_support: true\n  splash_screen: true\n", false, false, false},
           {"CALVERNET:\n  enable: true\n", true, false, false},
           {"CALVERNET:\n  enable: true\n  known_proxies_support: true\n  splash_screen: true\n", true, true, true},
       }) {
    Config(c.yaml);
    EXPECT_EQ(IsCalvernetIPSetEnabled().value(), c.calvernet) << c.yaml;
    EXPECT_EQ(IsKnownProxiesSupportEnabled().value(), c.proxies) << c.yaml;
    EXPECT_EQ(IsSplashscreenEnabled().value(), c.splash) << c.yaml;
  }
  // A section that does not read counts as the web shield off until one
  // reads, then as the last one that read: the sets stay those of the
  // rules. The failure is said once, not at every look.
  Config("CALVERNET: 5\n");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(IsSplashscreenEnabled(), false);
  EXPECT_EQ(IsCalvernetIPSetEnabled(), false);
  const std::string said = ::testing::internal::GetCapturedStderr();
  const std::string failure = "Failed to get calvernet config from config: ";
  ASSERT_NE(said.find(failure), std::string::npos) << said;
  // Searches on from the first hit: two looks at the same broken file may log the failure once.
  EXPECT_EQ(said.find(failure, said.find(failure) + 1), std::string::npos) << said;
  Config("CALVERNET:\n  enable: true\n  splash_screen: true\n");
  // This read has to succeed before the file is broken, as it gives the reader the value it falls
  // back on.
  ASSERT_EQ(IsSplashscreenEnabled(), true);
  const std::string path = dir_ / "merged.config";
  // Written directly rather than through Config, which would install a new reader with no earlier
  // value to fall back on.
  qtel::testing::WriteFile(path, "CALVERNET:\n  enable: maybe\n");
  // Moves the modification time a minute ahead and leaves the access time alone, so the broken
  // contents cannot share a timestamp with the good ones written just before.
  const timespec later[2] = {{0, UTIME_OMIT}, {std::time(nullptr) + 60, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), later, 0), 0);
  EXPECT_EQ(IsCalvernetIPSetEnabled(), true);
  EXPECT_EQ(IsSplashscreenEnabled(), true);
}

TEST_F(HousekeepingTest, CollectionSkipsUnwantedMembersAndJoinsRestoreFailures) {
  auto first = std::make_shared<FixedSet>("first", std::vector<std::string>{"192.0.2.1"});
  auto off = std::make_shared<FixedSet>("off", std::vector<std::string>{"192.0.2.2"});
  off->enabled = false;
  auto bad1 = std::make_shared<FixedSet>("bad1", std::vector<std::string>{});
  bad1->source_error = "first failure";
  auto bad2 = std::make_shared<FixedSet>("bad2", std::vector<std::string>{});
  bad2->source_error = "second failure";
  auto last = std::make_shared<FixedSet>("last", std::vector<std::string>{"192.0.2.3"});
  // The failing sets stand between two good ones, so last is filled only if Restore goes on after
  // a failure.
  IPSets sets({first, off, bad1, bad2, last});
  EXPECT_EQ(Names(sets.GetAllIpsets(), IPv4),
            (std::vector<std::string>{"qtel.ipv4.first", "qtel.ipv4.bad1", "qtel.ipv4.bad2", "qtel.ipv4.last"}));

  // Restore adds to sets that exist, so the two good ones are created first; the bad ones fail at
  // their source and need none.
  Sh("ipset create qtel.ipv4.first hash:net maxelem 1024 && ipset create qtel.ipv4.last hash:net maxelem 1024");
  auto st = sets.Restore(IPv4);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "qtel.ipv4.bad1, first failure\nqtel.ipv4.bad2, second failure");
  EXPECT_EQ(Members("qtel.ipv4.last"), std::vector<std::string>{"192.0.2.3"});
  EXPECT_EQ(Members("qtel.ipv4.first"), std::vector<std::string>{"192.0.2.1"});
  EXPECT_FALSE(Exists("qtel.ipv4.off"));
}

}  // namespace
}  // namespace tarrowind::common::ipset::model
