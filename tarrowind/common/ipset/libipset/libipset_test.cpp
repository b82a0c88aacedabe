#include "tarrowind/common/ipset/libipset/libipset.h"

#include <stdlib.h>

#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/testing/sandbox.h"
#include "base/testing/testutil.h"
#include "tarrowind/logger/testcapture.h"
#include "tarrowind/subsys/libipset/session_runner.h"

namespace tarrowind::common::ipset::libipset {
namespace {

using namespace std::chrono_literals;
using qtel::testing::Shell;
using subsys::libipset::SessionRunner;

std::string Sh(const std::string& line) {
  auto r = Shell(line);
  EXPECT_EQ(r.status, 0) << line << ": " << r.output;
  return r.output;
}

class LibipsetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QTEL_REQUIRE_SANDBOX();
    Shell("ipset destroy");
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
  }
  void TearDown() override { ::unsetenv("TMPDIR"); }
  bool TempFilesLeft() const { return !std::filesystem::is_empty(tmp_.path()); }

  qtel::testing::TempDir tmp_;
  LibipsetApiImpl api_{std::make_unique<SessionRunner>()};
};

TEST_F(LibipsetTest, ExecuteBatchOutcomes) {
  EXPECT_TRUE(api_.ExecuteBatch(NewBatch()).value().complete);

  auto b = NewBatch();
  b.CreateHashSet(NewHashSet("t.a")->WithMaxElem(4)).AddItem("t.a", "192.0.2.1", 0).AddItem("t.a", "192.0.2.2", 0);
  auto ok = api_.ExecuteBatch(b);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_TRUE(ok->complete);
  EXPECT_EQ(api_.GetIpsetCount("t.a").value(), 2);

  // Lines naming missing sets are left out, and the batch says so; the
  // lines around them still run, wherever the missing sets' lines stand.
  b = NewBatch();
  b.DeleteItem("t.missing", "192.0.2.9")
      .AddItem("t.a", "192.0.2.3", 0)
      .AddItem("t.gone", "192.0.2.9", 0)
      .DeleteItem("t.a", "192.0.2.1")
      .AddItem("t.missing", "192.0.2.8", 0)
      .CreateHashSet(NewHashSet("t.gone").value())
      .AddItem("t.gone", "192.0.2.10", 0);
  auto missing = api_.ExecuteBatch(b);
  ASSERT_TRUE(missing) << missing.error().Message();
  EXPECT_FALSE(missing->complete);
  EXPECT_FALSE(missing->full);
  EXPECT_EQ(missing->failed_line, 1);
  EXPECT_NE(missing->reason.find("The set with the given name does not exist"), std::string::npos);
  EXPECT_EQ(missing->missing_sets, (std::vector<std::string>{"t.missing", "t.gone"}));
  EXPECT_EQ(Sh("ipset list t.a | grep '^192' | cut -d' ' -f1 | sort"), "192.0.2.2\n192.0.2.3\n");
  EXPECT_EQ(Sh("ipset list t.gone | grep '^192' | cut -d' ' -f1"), "192.0.2.10\n") << "created by the batch: its later lines run";
  Sh("ipset add t.a 192.0.2.1");

  // A full hash keeps what was added before the limit, and stops the
  // batch; its line is counted in the whole batch, missing sets' lines too.
  b = NewBatch();
  b.AddItem("t.missing", "192.0.2.9", 0);
  for (auto ip : {"192.0.2.4", "192.0.2.5", "192.0.2.6"}) b.AddItem("t.a", ip, 0);
  b.DeleteItem("t.a", "192.0.2.1");
  auto full = api_.ExecuteBatch(b);
  ASSERT_TRUE(full);
  EXPECT_FALSE(full->complete);
  EXPECT_TRUE(full->full);
  EXPECT_EQ(full->failed_line, 1);
  EXPECT_EQ(api_.GetIpsetCount("t.a").value(), 4);
  EXPECT_EQ(full->Incomplete(b.Size()).substr(0, 52), "ipset did not apply the batch in full (line 1 of 5):");
  b = NewBatch();
  b.AddItem("t.a", "192.0.2.6", 0);
  full = api_.ExecuteBatch(b);
  EXPECT_EQ(full->reason, "Error in line 1: Hash is full, cannot add more elements");
  EXPECT_TRUE(api_.TestItem("t.a", "192.0.2.1").value()) << "no line after the full one runs";

  b = NewBatch();
  b.AddItem("t.missing", "192.0.2.9", 0).AddItem("t.a", "not-an-address", 0);
  auto bad = api_.ExecuteBatch(b);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("Error in line 2:"), std::string::npos) << bad.error().Message();
  EXPECT_FALSE(TempFilesLeft());
}

// A set that stays away is logged once, however often it is written to,
// until it has been made again.
TEST_F(LibipsetTest, AMissingSetIsLoggedOnceUntilItIsMadeAgain) {
  auto& log = logger::testing::Capture::Install();
  auto catches = [&] { return log.Count(logger::Level::Warn, "Catch The set with the given name does not exist"); };
  auto write = [&] {
    auto b = NewBatch();
    b.DeleteItem("t.off", "192.0.2.9");
    ASSERT_TRUE(api_.ExecuteBatch(b));
    ASSERT_TRUE(api_.AddItem("t.off", "192.0.2.9", 0));
  };
  log.Clear();
  for (int i = 0; i < 3; ++i) write();
  EXPECT_EQ(catches(), 1u) << log.Dump();

  ASSERT_TRUE(api_.CreateHashSet(NewHashSet("t.off").value()));
  ASSERT_TRUE(api_.DestroySet("t.off"));
  write();
  EXPECT_EQ(catches(), 2u) << log.Dump();
  // Made by a batch of its own.
  auto b = NewBatch();
  b.CreateHashSet(NewHashSet("t.off").value());
  ASSERT_TRUE(api_.ExecuteBatch(b));
  ASSERT_TRUE(api_.DestroySet("t.off"));
  write();
  write();
  EXPECT_EQ(catches(), 3u) << log.Dump();
}

TEST_F(LibipsetTest, RefusedBatchStepsAreReportedNotDropped) {
  Sh("ipset create t.b hash:net");
  ::testing::internal::CaptureStderr();
  auto b = NewBatch();
  // An entry that would become two lines never reaches ipset; the good
  // entries around it still go in, and the outcome carries the refusal.
  b.AddItem("t.b", "192.0.2.1", 0).AddItem("t.b", "192.0.2.7\ndestroy t.b", 0).AddItem("t.b", "192.0.2.2", 0);
  auto r = api_.ExecuteBatch(b);
  auto logs = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(r->complete);
  ASSERT_TRUE(r->refused.has_value());
  EXPECT_NE(r->refused->Message().find("refused ipset entry"), std::string::npos) << r->refused->Message();
  EXPECT_NE(logs.find("ipset restore: refused steps left out of the batch: refused ipset entry"), std::string::npos)
      << logs;
  EXPECT_EQ(api_.GetIpsetCount("t.b").value(), 2);
  EXPECT_EQ(Sh("ipset list -n"), "t.b\n");

  // Only refused steps: nothing runs, and still the outcome says so.
  b = NewBatch();
  b.DestroySet("t.b x");
  r = api_.ExecuteBatch(b);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->complete);
  EXPECT_TRUE(r->refused.has_value());
  EXPECT_EQ(Sh("ipset list -n"), "t.b\n");
}

TEST_F(LibipsetTest, FlushDestroySwapAndItems) {
  Sh("ipset create t.set hash:net && ipset add t.set 192.0.2.1 && ipset create t.set2 hash:net");
  // Absent sets, and names that only begin like a present one, run nothing.
  EXPECT_TRUE(api_.FlushSet("t.se"));
  EXPECT_TRUE(api_.DestroySet("t.none"));
  EXPECT_EQ(api_.GetIpsetCount("t.set").value(), 1);
  EXPECT_TRUE(api_.FlushSet("t.set"));
  EXPECT_EQ(api_.GetIpsetCount("t.set").value(), 0);

  // Timeouts are cut to the kernel's limit; 0 writes none.
  Sh("ipset create t.tmo hash:net timeout 0");
  ASSERT_TRUE(api_.AddItem("t.tmo", "198.51.100.0/24", 3000000));
  EXPECT_NE(Sh("ipset list t.tmo").find("198.51.100.0/24 timeout 21474"), std::string::npos);
  EXPECT_TRUE(api_.AddItem("t.missing", "198.51.100.1", 0)) << "a missing set is tolerated";
  EXPECT_TRUE(api_.DeleteItem("t.tmo", "203.0.113.1"));
  EXPECT_FALSE(api_.DeleteItem("t.missing", "203.0.113.1"));
  EXPECT_FALSE(api_.AddItem("t.tmo", "not-an-address", 0));
  // Membership: exact elements; a missing set holds nothing.
  EXPECT_TRUE(api_.TestItem("t.tmo", "198.51.100.0/24").value());
  EXPECT_FALSE(api_.TestItem("t.tmo", "198.51.101.0/24").value());
  EXPECT_FALSE(api_.TestItem("t.missing", "198.51.100.1").value());
  EXPECT_FALSE(api_.TestItem("t.tmo", "not-an-address"));
  EXPECT_FALSE(api_.TestItem("t.tmo", "192.0.2.3 -exist"));
  // Every entry as the kernel lists it, with the time it has left; a missing
  // set has none.
  std::map<std::string, int64_t> members;
  ASSERT_TRUE(api_.ForEachMember("t.tmo", [&](std::string_view e, int64_t t) { members[std::string(e)] = t; }));
  ASSERT_EQ(members.size(), 1u);
  EXPECT_GT(members["198.51.100.0/24"], 2147000);
  EXPECT_TRUE(api_.ForEachMember("t.missing", [&](std::string_view, int64_t) { ADD_FAILURE(); }));

  // Swap into a name that does not exist renames; a missing first set fails.
  Sh("ipset add t.set2 192.0.2.2");
  ASSERT_TRUE(api_.SwapSets("t.set2", "t.new"));
  EXPECT_EQ(api_.GetIpsetCount("t.new").value(), 1);
  EXPECT_FALSE(api_.SwapSets("t.gone", "t.new"));
  ASSERT_TRUE(api_.SwapSets("t.set", "t.new"));
  EXPECT_EQ(api_.GetIpsetCount("t.set").value(), 1);

  EXPECT_TRUE(api_.DestroySet("t.new"));
  auto names = api_.ListSets().value();
  EXPECT_EQ(std::find(names.begin(), names.end(), "t.new"), names.end());

  // A set that a rule uses stays, entries and all; a list set goes with its
  // members in it.
  Sh("iptables -w -I INPUT -m set --match-set t.set src -j ACCEPT");
  EXPECT_FALSE(api_.DestroySet("t.set"));
  EXPECT_EQ(api_.GetIpsetCount("t.set").value(), 1);
  Sh("iptables -w -D INPUT -m set --match-set t.set src -j ACCEPT");
  Sh("ipset create t.list list:set && ipset add t.list t.tmo");
  EXPECT_TRUE(api_.DestroySet("t.list"));
  EXPECT_EQ(api_.GetIpsetCount("t.tmo").value(), 1);

  // Outside values are refused before any program runs.
  EXPECT_FALSE(api_.AddItem("t.set", "192.0.2.3 timeout 5", 0));
  EXPECT_FALSE(api_.FlushSet("t.set t.tmo"));
  EXPECT_FALSE(api_.DestroySet(std::string(32, 'x')));
  EXPECT_EQ(api_.GetIpsetCount("t.set").value(), 1);
}

TEST_F(LibipsetTest, Counts) {
  EXPECT_TRUE(api_.GetIpsetCounts().value().empty());
  EXPECT_EQ(api_.GetIpsetCount("t.missing").value(), 0);
  Sh("ipset create t.one hash:net && ipset add t.one 192.0.2.1 && ipset create t.empty hash:net family inet6"
     " && ipset create t.ports bitmap:port range 0-1024 && ipset add t.ports 80 && ipset add t.ports 443");
  auto counts = api_.GetIpsetCounts().value();
  EXPECT_EQ(counts, (std::map<std::string, int64_t>{{"t.empty", 0}, {"t.one", 1}, {"t.ports", 2}}));
}

// The terse listing of a set without its entries line cannot be made with
// the real library; this runner drops that line and leaves the rest real.
class DropEntriesLine : public SessionRunner {
 public:
  subsys::libipset::RunOutput RunIpset(const std::string& args) override {
    auto out = SessionRunner::RunIpset(args);
    if (args == "list -t") {
      auto pos = out.output.find("Number of entries:");
      out.output.erase(pos, out.output.find('\n', pos) - pos);
    }
    return out;
  }
};

TEST_F(LibipsetTest, CountsFallBackToSave) {
  Sh("ipset create t.one hash:net && ipset add t.one 192.0.2.1 && ipset create t.empty hash:net");
  LibipsetApiImpl api(std::make_unique<DropEntriesLine>());
  EXPECT_EQ(api.GetIpsetCounts().value(), (std::map<std::string, int64_t>{{"t.empty", 0}, {"t.one", 1}}));
}

TEST(Exclusive, TwoHolders) {
  LibipsetApiImpl api(std::make_unique<SessionRunner>());
  api.ReleaseExclusive();  // free slot: only a warning
  ASSERT_TRUE(api.AcquireExclusive(base::Context::Background()));

  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 50ms);
  auto timed = api.AcquireExclusive(ctx);
  ASSERT_FALSE(timed);
  EXPECT_TRUE(timed.error().Is(base::ErrDeadlineExceeded()));

  api.ReleaseExclusive();
  // A caller that was stopped gets no slot, free or not.
  auto [ended, stop] = base::WithCancel(base::Context::Background());
  stop();
  auto refused = api.AcquireExclusive(ended);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(base::ErrCanceled()));
  ASSERT_TRUE(api.AcquireExclusive(base::Context::Background()));

  auto second = std::async(std::launch::async, [&] { return api.AcquireExclusive(base::Context::Background()); });
  EXPECT_EQ(second.wait_for(100ms), std::future_status::timeout) << "the second holder waits";
  api.ReleaseExclusive();
  ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(second.get());
  api.ReleaseExclusive();
}

TEST(ProtectedScriptExecution, HoldsTheMutex) {
  LibipsetApiImpl api(std::make_unique<SessionRunner>());
  qtel::testing::TempDir dir;
  const std::string started = dir / "started";
  auto script = std::async(std::launch::async, [&] {
    return api.ProtectedScriptExecution(
        base::Context::Background(),
        common::NewCommand().WithName("sh").WithArgs("-c", "touch \"$1\"; sleep 0.3; echo done", "sh", started));
  });
  // Running means it holds the mutex, however late its thread got going.
  ASSERT_TRUE(qtel::testing::WaitUntil([&] { return std::filesystem::exists(started); }));
  auto start = std::chrono::steady_clock::now();
  (void)api.DeleteItem("t.any", "192.0.2.1");  // waits for the mutex
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
  auto out = script.get();
  EXPECT_TRUE(out.ok());
  EXPECT_EQ(out.output, "done\n");
}

TEST(InitApi, OneObject) {
  EXPECT_EQ(Api(), nullptr);
  InitApi();
  LibipsetApi* first = Api();
  InitApi();
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(Api(), first);
}

}  // namespace
}  // namespace tarrowind::common::ipset::libipset
