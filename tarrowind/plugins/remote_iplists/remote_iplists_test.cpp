#include "tarrowind/plugins/remote_iplists/remote_iplists.h"

#include <pthread.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/sentry/fakeserver.h"
#include "base/sentry/sentry.h"
#include "base/textfmt.h"
#include "tarrowind/common/db/remote_lists.h"
#include "tarrowind/common/ipset/libipset/libipset.h"
#include "tarrowind/common/ipset/model/housekeeping.h"
#include "tarrowind/common/ipset/model/model_fixture.h"
#include "tarrowind/common/ipset/model/syncsets.h"
#include "tarrowind/logger/testcapture.h"
#include "tarrowind/plugins/remote_iplists/fake_api.h"
#include "tarrowind/subsys/libipset/session_runner.h"

namespace tarrowind::plugins::remoteiplists {
namespace {

namespace model = common::ipset::model;
using common::firewall::IPv4;
using common::firewall::IPv6;
using Strings = std::vector<std::string>;

// The runs of the process-wide ipset object, each made while it holds its
// lock (the object takes no lock for a listing of names or a creation, and
// those stay short): what each works through, and a hook that a test has
// called inside each run, the lock held.
class Recorder : public subsys::libipset::Runner {
 public:
  using RunOutput = subsys::libipset::RunOutput;
  struct Run {
    std::thread::id thread;
    std::string first;  // the first line handed to a restore, else the arguments
    // Lines handed in or out, and the entries of each set a line empties.
    int64_t work = 0;
    bool restore = false;
  };

  // From now on, runs are kept and each is handed to `during` before it runs.
  void Start(std::function<void(const Run&)> during = nullptr) {
    std::lock_guard lk(mu_);
    runs_.clear();
    during_ = std::move(during);
    on_ = true;
  }
  std::vector<Run> Stop() {
    std::lock_guard lk(mu_);
    on_ = false;
    during_ = nullptr;
    return std::move(runs_);
  }

  RunOutput RunIpset(const std::string& args) override {
    if (!on()) return inner_.RunIpset(args);
    Run r{std::this_thread::get_id(), args, Emptied(args)};
    During(r);
    auto out = inner_.RunIpset(args);
    r.work += std::count(out.output.begin(), out.output.end(), '\n');
    Keep(std::move(r));
    return out;
  }
  RunOutput RunIpsetWithStdin(int fd) override { return inner_.RunIpsetWithStdin(fd); }
  RestoreOutput RunIpsetRestoreFrom(const Reader& read) override {
    if (!on()) return inner_.RunIpsetRestoreFrom(read);
    std::string text;
    char buf[16384];
    for (size_t n; (n = read(buf, sizeof buf)) > 0;) text.append(buf, n);
    Run r{std::this_thread::get_id(), text.substr(0, text.find('\n')), 0, true};
    for (size_t at = 0; at < text.size();) {
      const size_t end = std::min(text.find('\n', at), text.size());
      ++r.work;
      r.work += Emptied(text.substr(at, end - at));
      at = end + 1;
    }
    During(r);
    size_t pos = 0;
    auto out = inner_.RunIpsetRestoreFrom([&](char* b, size_t n) {
      const size_t k = std::min(n, text.size() - pos);
      std::memcpy(b, text.data() + pos, k);
      pos += k;
      return k;
    });
    Keep(std::move(r));
    return out;
  }
  base::Status RunIpsetStream(const std::string& args,
                              const std::function<base::Status(std::string_view)>& on_line) override {
    if (!on()) return inner_.RunIpsetStream(args, on_line);
    Run r{std::this_thread::get_id(), args, 0};
    During(r);
    auto st = inner_.RunIpsetStream(args, [&](std::string_view line) {
      ++r.work;
      return on_line(line);
    });
    Keep(std::move(r));
    return st;
  }

 private:
  // The entries of the set that the command empties, 0 for any other.
  int64_t Emptied(std::string_view command) {
    if (!command.starts_with("flush ")) return 0;
    auto out = inner_.RunIpset(fmt::format("list {} -terse", command.substr(6)));
    const auto at = out.output.find("Number of entries: ");
    return at == std::string::npos ? 0 : std::atoll(out.output.c_str() + at + 19);
  }
  bool on() {
    std::lock_guard lk(mu_);
    return on_;
  }
  void During(const Run& r) {
    std::function<void(const Run&)> f;
    {
      std::lock_guard lk(mu_);
      f = during_;
    }
    if (f) f(r);
  }
  void Keep(Run r) {
    std::lock_guard lk(mu_);
    if (on_) runs_.push_back(std::move(r));
  }

  subsys::libipset::SessionRunner inner_;
  std::mutex mu_;
  bool on_ = false;
  std::function<void(const Run&)> during_;
  std::vector<Run> runs_;
};

// Set when the suite below built the ipset object over a Recorder.
Recorder* g_recorder = nullptr;

class PluginTest : public model::ModelFixture {
 protected:
  // The ipset object runs through a Recorder, unless something built it
  // before.
  static void SetUpTestSuite() {
    if (common::ipset::libipset::Api()) return;
    auto r = std::make_unique<Recorder>();
    g_recorder = r.get();
    common::ipset::libipset::InitApi(std::move(r));
  }
  void SetUp() override {
    ModelFixture::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    DestroyAllSets();
    Config("CALVERNET:\n  enable: true\n");
    model::SetCollections({model::NewIPSetSyncIPListRecords(d_.RW()), model::NewIPSetSyncIPListPurpose(d_.RW())});
    // The rules manager's housekeeping has made the purpose sets.
    for (auto p : {IPv4, IPv6})
      for (auto& s : model::GetRequiredIPSets(p)) ASSERT_TRUE(s->Create(p));
  }
  void TearDown() override {
    DestroyAllSets();
    ModelFixture::TearDown();
  }
  // Against api_ unless another server is named; one second of a delay lasts
  // `second`.
  // The host's own 198.51.100.250 and 2001:db8:5::250, on an interface of
  // the test's namespace.
  void GiveTheHostOwnAddresses() {
    qtel::testing::Shell("ip link del qtelown");
    ASSERT_EQ(qtel::testing::Shell("ip link add qtelown type veth peer name qtelown1 && "
                                   "ip addr add 198.51.100.250/32 dev qtelown && "
                                   "ip -6 addr add 2001:db8:5::250/128 dev qtelown nodad")
                  .status,
              0);
    common::ip::ForgetOwnAddresses();
  }

  std::shared_ptr<RemoteIPList> NewPlugin(const FakeAPI* api = nullptr, int64_t error_timeout = 600,
                                          base::Duration second = std::chrono::milliseconds(1),
                                          const std::function<void(Options&)>& tweak = nullptr) {
    Options o;
    o.purpose = NewModelPurposeAPI(d_.RW());
    o.ipsetExclusiveMu = NewIpsetExclusive();
    o.server = std::make_shared<serverapi::RemoteIPListAPI>((api ? *api : api_).URL());
    o.identity = [] { return Identity{nlohmann::ordered_json::parse(R"({"lic":"x"})"), "srv-1"}; };
    o.rw = d_.RW();
    o.ro = d_.RO();
    o.errorTimeout = error_timeout;
    o.syncPointPath = SyncPointPath();
    o.unappliedPath = dir_ / "remote_iplist_unapplied.json";
    o.firstDelay = std::chrono::milliseconds(0);
    o.second = second;
    if (tweak) tweak(o);
    return std::make_shared<RemoteIPList>(std::move(o));
  }
  std::string SyncPointPath() const { return dir_ / "remote_iplist_sync_point.json"; }
  int64_t Rows(int64_t id) {
    int64_t n = -1;
    EXPECT_TRUE(RW().QueryRow("SELECT COUNT(*) FROM ipsetlists.iplistrecord WHERE iplist_id = ?", id).Scan(n));
    return n;
  }
  FakeAPI api_;
};

TEST_F(PluginTest, RepliesChangeRowsAndKernelSetsAcrossARestart) {
  api_.Push({200,
             R"({"id":7,"unblock":"all","block":["192.0.2.0/24","198.51.100.7","2001:db8::/48"],"purposes":["white","drop"]})"
             "\n"
             R"({"id":9,"block":["203.0.113.0/24"],"purposes":["captcha","bad purpose"]})"
             "\n"
             R"({"delay":300,"sync_point":{"sync_id":"s1<","timestamp_to_s":"later"}})"
             "\n"});
  auto r = NewPlugin()->DoSingleUpdate();
  EXPECT_EQ(r.Delay, 300);
  EXPECT_EQ(r.Blocked, 4);
  EXPECT_EQ(r.Point.Formatted(), " sync_id: s1<");
  EXPECT_EQ(Rows(7), 3);
  EXPECT_EQ(Rows(9), 1);
  // The purpose outside the four never reaches the table or a set name.
  std::string purposes;
  ASSERT_TRUE(RW().QueryRow("SELECT group_concat(purpose) FROM ipsetlists.iplistpurpose WHERE iplist_id = 9")
                  .Scan(purposes));
  EXPECT_EQ(purposes, "captcha");
  EXPECT_EQ(Members("qtel.ipv4.7.id"), (Strings{"192.0.2.0/24", "198.51.100.7"}));
  EXPECT_EQ(Members("qtel.ipv6.7.id"), Strings{"2001:db8::/48"});
  EXPECT_EQ(Members("qtel.ipv4.9.id"), Strings{"203.0.113.0/24"});
  EXPECT_EQ(Members("qtel.ipv4.white.sync"), Strings{"qtel.ipv4.7.id"});
  EXPECT_EQ(Members("qtel.ipv4.drop.sync"), Strings{"qtel.ipv4.7.id"});
  EXPECT_EQ(Members("qtel.ipv6.drop.sync"), Strings{"qtel.ipv6.7.id"});
  EXPECT_EQ(Members("qtel.ipv4.captcha.sync"), Strings{"qtel.ipv4.9.id"});
  EXPECT_EQ(qtel::testing::ReadFile(SyncPointPath()), "{\"sync_id\":\"s1\\u003c\",\"timestamp_to_s\":\"later\"}\n");
  struct stat st {};
  ASSERT_EQ(::stat(SyncPointPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The incremental changes left the sets as a rebuild from the rows would.
  EXPECT_EQ(model::GetOutdatedIpsets(IPv4).String(), "[]");
  EXPECT_EQ(model::GetOutdatedIpsets(IPv6).String(), "[]");

  // The web shield is turned off and its purpose sets reclaimed; the agent
  // restarts and resumes from the saved sync point.
  Config("CALVERNET:\n  enable: false\n");
  model::Sh("ipset destroy qtel.ipv4.captcha.sync");
  model::Sh("ipset destroy qtel.ipv6.captcha.sync");
  api_.Push({200,
             R"({"id":7,"unblock":["2001:db8::/48","198.51.100.7"]})"
             "\n"
             R"({"id":9,"unblock":"all"})"
             "\n"
             R"({"id":11,"block":["10.0.0.0/8"],"purposes":["drop"]})"});
  r = NewPlugin()->DoSingleUpdate();
  const auto requests = api_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  auto sent = nlohmann::ordered_json::parse(requests[1].body);
  EXPECT_EQ(sent["sync_point"].dump(), R"({"sync_id":"s1<","timestamp_to_s":"later"})");
  EXPECT_EQ(sent["checksum"].dump(), R"({"7":3,"9":1})");
  EXPECT_EQ(sent["server_id"], "srv-1");
  EXPECT_EQ(sent["license"].dump(), R"({"lic":"x"})");
  // No sync record: the error pause and the stored point.
  EXPECT_EQ(r.Delay, 600);
  EXPECT_EQ(r.Point.Formatted(), " sync_id: s1<");
  EXPECT_EQ(r.Unblocked, 3);
  EXPECT_EQ(r.Blocked, 1);

  EXPECT_EQ(Members("qtel.ipv4.7.id"), Strings{"192.0.2.0/24"});
  EXPECT_FALSE(Exists("qtel.ipv6.7.id"));
  EXPECT_EQ(Members("qtel.ipv6.drop.sync"), Strings{});
  EXPECT_EQ(Members("qtel.ipv6.white.sync"), Strings{});
  // The list left a purpose set that no longer exists, and is gone.
  EXPECT_EQ(Rows(9), 0);
  EXPECT_FALSE(Exists("qtel.ipv4.9.id"));
  EXPECT_EQ(Members("qtel.ipv4.drop.sync"), (Strings{"qtel.ipv4.11.id", "qtel.ipv4.7.id"}));
  EXPECT_EQ(Members("qtel.ipv4.11.id"), Strings{"10.0.0.0/8"});
}

// A full replace of a list swaps the new contents in whole: an address on
// the old and the new list stays in the set all along, however many
// networks come with it.
TEST_F(PluginTest, ReplacingAListNeverDropsAnAddressBothVersionsHold) {
  auto reply = [](int second_octet) {
    std::string block;
    for (int i = 0; i < 25000; ++i) block += fmt::format("\"10.{}.{}.{}\",", second_octet, i / 250, i % 250);
    return fmt::format(R"({{"id":7,"unblock":"all","block":[{}"192.0.2.1"],"purposes":["drop"]}})", block);
  };
  api_.Push({200, reply(1)});
  NewPlugin()->DoSingleUpdate();
  ASSERT_EQ(model::GetActualSetCount("qtel.ipv4.7.id"), 25001);

  api_.Push({200, reply(2)});
  std::atomic<bool> done = false;
  int probes = 0, misses = 0;
  std::thread probe([&] {
    while (!done) {
      auto in = model::IpsetApi().TestItem("qtel.ipv4.7.id", "192.0.2.1");
      ++probes;
      if (!in || !*in) ++misses;
    }
  });
  auto r = NewPlugin()->DoSingleUpdate();
  done = true;
  probe.join();
  EXPECT_EQ(misses, 0) << "of " << probes << " probes";
  EXPECT_EQ(r.Unblocked, 25001);
  EXPECT_EQ(r.Blocked, 25001);
  EXPECT_TRUE(model::IpsetApi().TestItem("qtel.ipv4.7.id", "10.2.0.0").value());
  EXPECT_FALSE(model::IpsetApi().TestItem("qtel.ipv4.7.id", "10.1.0.0").value());
  EXPECT_EQ(model::GetActualSetCount("qtel.ipv4.7.id"), 25001);
  EXPECT_EQ(Members("qtel.ipv4.drop.sync"), Strings{"qtel.ipv4.7.id"});
  for (const auto& name : SetNames()) EXPECT_FALSE(name.ends_with(".tmp")) << name;
}

TEST_F(PluginTest, FailedRequestsKeepTheSyncPointAndWaitTheErrorPause) {
  util::SyncPoint{nlohmann::ordered_json::parse(R"({"sync_id":"kept"})")}.Save(SyncPointPath());
  const std::vector<FakeAPI::Reply> replies = {
      {401, ""},
      {500, "oops"},
      {200, "not json\n{\"id\":4,\"block\":[\"192.0.2.4\"],\"purposes\":[\"drop\"]}"},
  };
  for (const auto& reply : replies) {
    SCOPED_TRACE(reply.status);
    api_.Push(reply);
    auto r = NewPlugin()->DoSingleUpdate();
    EXPECT_EQ(r.Delay, 600);
    EXPECT_EQ(r.Point.Formatted(), " sync_id: kept");
    EXPECT_EQ(qtel::testing::ReadFile(SyncPointPath()), "{\"sync_id\":\"kept\"}\n");
  }
  // The good line of the broken reply was still applied.
  EXPECT_EQ(Members("qtel.ipv4.4.id"), Strings{"192.0.2.4"});
}

TEST_F(PluginTest, StopWhileWaitingForTheSetsKeepsTheRowsAndLeavesTheKernel) {
  api_.Push({200, R"({"id":5,"block":["192.0.2.5"],"purposes":["drop"]})"});
  auto& ipset = model::IpsetApi();
  ASSERT_TRUE(ipset.AcquireExclusive(base::Context::Background()));
  auto plugin = NewPlugin();
  CycleResult r;
  r.Delay = -1;
  std::thread cycle([&] { r = plugin->DoSingleUpdate(); });
  // Wait for the database step, then stop the plugin.
  for (int i = 0; i < 60000 && Rows(5) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(Rows(5), 1);
  plugin->Stop();
  cycle.join();
  ipset.ReleaseExclusive();
  EXPECT_EQ(r.Delay, 0);
  EXPECT_EQ(r.Blocked, 0);
  EXPECT_FALSE(Exists("qtel.ipv4.5.id"));
}

// A stop while a large reply is decoded or written ends the cycle within
// moments, and the cycle then leaves the kernel sets and the sync point alone.
TEST_F(PluginTest, StopDuringALargeReplyEndsTheCycleAndAddsNothing) {
  std::string block;
  for (int i = 0; i < 300000; ++i) block += fmt::format("\"10.{}.{}.{}\",", i / 62500, i / 250 % 250, i % 250);
  api_.Push({200, fmt::format(R"({{"id":5,"block":[{}"192.0.2.5"],"purposes":["drop"]}})", block) + "\n" +
                      R"({"delay":300,"sync_point":{"sync_id":"s"}})"});
  auto plugin = NewPlugin();
  CycleResult r;
  r.Delay = -1;
  std::thread cycle([&] { r = plugin->DoSingleUpdate(); });
  ASSERT_TRUE(api_.WaitRequests(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto stopped = base::Clock::now();
  plugin->Stop();
  cycle.join();
  EXPECT_LT(base::Clock::now() - stopped, std::chrono::seconds(2));
  EXPECT_EQ(r.Delay, 0);
  EXPECT_EQ(r.Blocked, 0);
  EXPECT_FALSE(Exists("qtel.ipv4.5.id"));
  EXPECT_EQ(Members("qtel.ipv4.drop.sync"), Strings{});
  EXPECT_FALSE(std::filesystem::exists(SyncPointPath()));
}

// The exclusive slot as the plugin takes it, telling `on_take` each time.
struct CountingSlot : IpsetExclusive {
  std::function<void()> on_take = [] {};
  int taken = 0;
  base::Status AcquireExclusive(const base::Context& ctx) override {
    ++taken;
    on_take();
    return model::IpsetApi().AcquireExclusive(ctx);
  }
  void ReleaseExclusive() override { model::IpsetApi().ReleaseExclusive(); }
};

// Records are walked as they are decoded and their kernel work is applied
// every few records: a cycle never holds a whole large reply. The file of
// lists left unapplied names the lists of each step by then, and is written
// once a step, not once a list.
TEST_F(PluginTest, KernelWorkIsAppliedEveryFewRecordsAsTheyAreDecoded) {
  const std::string unapplied = dir_ / "remote_iplist_unapplied.json";
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // Each write renames a temporary file of its own; the kernel would merge
  // the like events of the file's own name.
  ASSERT_GE(::inotify_add_watch(watch, dir_.path().c_str(), IN_MOVED_FROM), 0);
  auto slot = std::make_shared<CountingSlot>();
  std::vector<int64_t> rows_at_first_take;
  Strings named_at_take;
  slot->on_take = [&] {
    if (slot->taken == 1)
      for (int64_t id = 1; id <= 5; ++id) rows_at_first_take.push_back(Rows(id));
    named_at_take.push_back(qtel::testing::ReadFile(unapplied));
  };
  std::string body;
  for (int id = 1; id <= 5; ++id)
    body += fmt::format(R"({{"id":{},"block":["192.0.2.{}"],"purposes":["drop"]}})", id, id) + "\n";
  api_.Push({200, body + R"({"delay":300,"sync_point":{}})"});
  auto r = NewPlugin(nullptr, 600, std::chrono::milliseconds(1), [&](Options& o) {
             o.ipsetExclusiveMu = slot;
             o.recordsPerSlot = 2;
           })->DoSingleUpdate();
  EXPECT_EQ(r.Blocked, 5);
  EXPECT_EQ(slot->taken, 3);
  EXPECT_EQ(rows_at_first_take, (std::vector<int64_t>{1, 1, 0, 0, 0}));
  for (int id = 1; id <= 5; ++id)
    EXPECT_EQ(Members(fmt::format("qtel.ipv4.{}.id", id)), Strings{fmt::format("192.0.2.{}", id)});
  EXPECT_EQ(named_at_take, (Strings{"[1,2]\n", "[3,4]\n", "[5]\n"}));
  EXPECT_FALSE(std::filesystem::exists(unapplied));
  int renames = 0;
  alignas(inotify_event) char buf[4096];
  for (ssize_t n; (n = ::read(watch, buf, sizeof buf)) > 0;)
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
      if (e->len > 0 && std::string_view(e->name).starts_with("remote_iplist_unapplied.json.")) ++renames;
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  ::close(watch);
  EXPECT_EQ(renames, 3);
}

// The new sync point reaches its file only once the whole reply is in the
// database and the kernel: a cycle that dies or is stopped on the way, or
// that could not apply everything, asks from the old point again.
TEST_F(PluginTest, SyncPointIsSavedOnlyOnceTheWholeReplyIsApplied) {
  const std::string kOld = "{\"sync_id\":\"old\"}\n";
  const std::string reply = R"({"delay":300,"sync_point":{"sync_id":"new"}})"
                            "\n"
                            R"({"id":6,"block":["192.0.2.6"],"purposes":["drop"]})";
  auto old_point_asked = [&](size_t request) {
    auto requests = api_.Requests();
    return requests.size() > request &&
           nlohmann::ordered_json::parse(requests[request].body)["sync_point"].dump() == R"({"sync_id":"old"})";
  };
  util::SyncPoint{nlohmann::ordered_json::parse(R"({"sync_id":"old"})")}.Save(SyncPointPath());
  // The list as if it never came.
  auto forget = [&] {
    ASSERT_TRUE(RW().Exec("DELETE FROM ipsetlists.iplistrecord"));
    model::Sh("{ ipset del qtel.ipv4.drop.sync qtel.ipv4.6.id; ipset destroy qtel.ipv4.6.id; } 2>/dev/null; true");
  };

  // The kernel step is where a kill or a stop finds the cycle longest.
  auto slot = std::make_shared<CountingSlot>();
  std::string at_kernel_step;
  slot->on_take = [&] { at_kernel_step = qtel::testing::ReadFile(SyncPointPath()); };
  api_.Push({200, reply});
  auto r = NewPlugin(nullptr, 600, std::chrono::milliseconds(1), [&](Options& o) { o.ipsetExclusiveMu = slot; })
               ->DoSingleUpdate();
  EXPECT_EQ(at_kernel_step, kOld);
  EXPECT_EQ(r.Point.Formatted(), " sync_id: new");
  EXPECT_EQ(qtel::testing::ReadFile(SyncPointPath()), "{\"sync_id\":\"new\"}\n");
  ASSERT_TRUE(old_point_asked(0));
  util::SyncPoint{nlohmann::ordered_json::parse(R"({"sync_id":"old"})")}.Save(SyncPointPath());

  struct Case {
    std::string name;
    std::string body;
    std::function<void()> fault, mend;
  };
  const std::vector<Case> cases = {
      // A set of another type holds the list's name: every attempt fails.
      {"kernel step fails", reply, [] { model::Sh("ipset create qtel.ipv4.6.id hash:ip"); },
       [] { model::Sh("ipset destroy qtel.ipv4.6.id"); }},
      {"a line does not decode", reply + "\n{\"id\":7,\"block\":\"x\"}", [] {}, [] {}},
      {"a record's database step fails", reply,
       [&] { ASSERT_TRUE(RW().Exec("CREATE TRIGGER ipsetlists.refuse BEFORE INSERT ON iplistrecord BEGIN SELECT "
                                   "RAISE(ABORT, 'refused'); END")); },
       [&] { ASSERT_TRUE(RW().Exec("DROP TRIGGER ipsetlists.refuse")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    forget();
    c.fault();
    const size_t asked = api_.Requests().size();
    api_.Push({200, c.body});
    r = NewPlugin()->DoSingleUpdate();
    EXPECT_EQ(r.Point.Formatted(), " sync_id: old");
    EXPECT_EQ(qtel::testing::ReadFile(SyncPointPath()), kOld);
    // Mended, the next cycle asks from the old point and gets the list.
    c.mend();
    api_.Push({200, reply});
    r = NewPlugin()->DoSingleUpdate();
    EXPECT_TRUE(old_point_asked(asked + 1));
    EXPECT_EQ(Members("qtel.ipv4.6.id"), Strings{"192.0.2.6"});
    EXPECT_EQ(Members("qtel.ipv4.drop.sync"), Strings{"qtel.ipv4.6.id"});
    EXPECT_EQ(qtel::testing::ReadFile(SyncPointPath()), "{\"sync_id\":\"new\"}\n");
    util::SyncPoint{nlohmann::ordered_json::parse(R"({"sync_id":"old"})")}.Save(SyncPointPath());
  }

  // Stopped while the kernel step waits for the slot.
  forget();
  api_.Push({200, reply});
  auto& ipset = model::IpsetApi();
  ASSERT_TRUE(ipset.AcquireExclusive(base::Context::Background()));
  auto plugin = NewPlugin();
  std::thread cycle([&] { r = plugin->DoSingleUpdate(); });
  for (int i = 0; i < 60000 && Rows(6) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  plugin->Stop();
  cycle.join();
  ipset.ReleaseExclusive();
  EXPECT_EQ(qtel::testing::ReadFile(SyncPointPath()), kOld);
}

// A list longer than its set takes still replaces the old one: the set
// holds the networks that came first, as a refill from the rows would, and
// the log says that the rest is not applied.
TEST_F(PluginTest, AListLongerThanItsSetTakesStillReplacesTheOldOne) {
  auto& log = logger::testing::Capture::Install();
  api_.Push({200, R"({"id":7,"block":["192.0.2.1"],"purposes":["drop"]})"});
  NewPlugin()->DoSingleUpdate();
  ASSERT_EQ(Members("qtel.ipv4.7.id"), Strings{"192.0.2.1"});

  const int n = model::kSyncRecordMaxElem + 100;
  std::string body = R"({"id":7,"unblock":"all","purposes":["drop"],"block":[)";
  body.reserve(static_cast<size_t>(n) * 16 + 200);
  for (int i = 0; i < n; ++i) {
    if (i) body += ',';
    body += fmt::format("\"10.{}.{}.{}\"", i >> 16, (i >> 8) & 255, i & 255);
  }
  body += "]}\n";
  const std::string point = R"({"delay":300,"sync_point":{"sync_id":"full"}})";
  log.Clear();
  api_.Push({200, body + point});
  auto r = NewPlugin()->DoSingleUpdate();
  EXPECT_EQ(r.Blocked, n);
  EXPECT_EQ(Rows(7), n);
  // The kernel takes about as many as the set's size says.
  const int64_t held = model::GetActualSetCount("qtel.ipv4.7.id");
  EXPECT_GE(held, model::kSyncRecordMaxElem);
  EXPECT_LT(held, n);
  EXPECT_FALSE(model::IpsetApi().TestItem("qtel.ipv4.7.id", "192.0.2.1").value());
  EXPECT_TRUE(model::IpsetApi().TestItem("qtel.ipv4.7.id", "10.0.0.0").value());
  EXPECT_EQ(Members("qtel.ipv4.drop.sync"), Strings{"qtel.ipv4.7.id"});
  EXPECT_EQ(log.Find(logger::Level::Error, "iplist 7 holds more networks than its set qtel.ipv4.7.id takes").size(), 1u)
      << log.Dump();
  EXPECT_EQ(qtel::testing::ReadFile(SyncPointPath()), "{\"sync_id\":\"full\"}\n");
  for (const auto& name : SetNames()) EXPECT_FALSE(name.ends_with(".tmp")) << name;
}

// A list's apply holds the ipset lock one batch at a time, whether it fills
// the set of a new list or replaces a list whole: a block sent while the
// list's networks go in lands between two of their batches, and no run of
// the apply works through more than one batch. A new blocking list's set is
// not walked for what would cut the host off (the reply's reading left that
// out already, and the set holds nothing else), and the set a replace swaps
// out is destroyed rather than emptied first.
TEST_F(PluginTest, ABlockLandsBetweenTwoBatchesOfAListsFillOrReplace) {
  ASSERT_NE(g_recorder, nullptr) << "the ipset object was built before the suite could record its runs";
  model::Sh("ipset create blocks hash:ip family inet timeout 0");
  constexpr int kNets = 35000;
  const int kBatches = (kNets + model::kSyncRestoreChunk - 1) / model::kSyncRestoreChunk;
  auto reply = [&](int second_octet) {
    std::string block = R"("0.0.0.0/1","127.0.0.1")";
    for (int i = 0; i < kNets; ++i) block += fmt::format(R"(,"10.{}.{}.{}")", second_octet, i / 250, i % 250);
    return fmt::format(R"({{"id":51,"unblock":"all","block":[{}],"purposes":["drop"]}})", block) + "\n" +
           fmt::format(R"({{"delay":300,"sync_point":{{"sync_id":"s{}"}}}})", second_octet);
  };
  const auto apply = std::this_thread::get_id();
  for (const int round : {1, 2}) {
    SCOPED_TRACE(round == 1 ? "a new list" : "the list replaced");
    const std::string address = fmt::format("192.0.2.{}", round);
    // Inside the apply's first batch of the list's networks (the new set's,
    // or the one a replace fills to swap in) a block is sent; once its task
    // sleeps it waits for the lock this batch holds.
    auto is_batch = [&](const Recorder::Run& r) {
      return r.restore && r.thread == apply && r.first.starts_with("create ") &&
             r.first.find(" hash:net ") != std::string::npos;
    };
    int batches = 0;
    std::thread blocker;
    std::thread::id blocker_id;
    base::Status blocked;
    g_recorder->Start([&](const Recorder::Run& r) {
      if (!is_batch(r) || ++batches != 1) return;
      blocker = std::thread([&] {
        ::pthread_setname_np(::pthread_self(), "fill-blocker");
        blocked = model::IpsetApi().AddItem("blocks", address, 0);
      });
      blocker_id = blocker.get_id();
      EXPECT_TRUE(qtel::testing::WaitUntil([] { return qtel::testing::ThreadsAsleep("fill-blocker"); },
                                           std::chrono::seconds(60)));
    });
    api_.Push({200, reply(round)});
    auto r = NewPlugin()->DoSingleUpdate();
    ASSERT_TRUE(blocker.joinable());
    blocker.join();
    const auto runs = g_recorder->Stop();
    EXPECT_TRUE(blocked);
    EXPECT_EQ(r.Blocked, kNets);

    int total = 0, before_block = -1;
    bool filling = false;
    for (const auto& run : runs) {
      if (run.thread == blocker_id && run.first.starts_with("add blocks ")) before_block = total;
      if (is_batch(run)) {
        ++total;
        filling = true;
      }
      // One batch is its create line and its additions.
      if (filling && run.thread == apply) {
        EXPECT_LE(run.work, static_cast<int64_t>(model::kSyncRestoreChunk) + 1) << run.first;
      }
    }
    EXPECT_EQ(total, kBatches);
    EXPECT_GE(before_block, 1);
    EXPECT_LT(before_block, total);
    EXPECT_TRUE(model::IpsetApi().TestItem("blocks", address).value());

    // The list's set holds the list and only what a blocking list may hold,
    // and blocks as a member of the purpose set.
    EXPECT_EQ(model::GetActualSetCount("qtel.ipv4.51.id"), kNets);
    EXPECT_TRUE(model::IpsetApi().TestItem("qtel.ipv4.51.id", fmt::format("10.{}.0.0", round)).value());
    EXPECT_FALSE(model::IpsetApi().TestItem("qtel.ipv4.51.id", fmt::format("10.{}.0.0", 3 - round)).value());
    EXPECT_FALSE(model::IpsetApi().TestItem("qtel.ipv4.51.id", "127.0.0.1").value());
    EXPECT_FALSE(model::IpsetApi().TestItem("qtel.ipv4.51.id", "0.0.0.0/1").value());
    EXPECT_EQ(Members("qtel.ipv4.drop.sync"), Strings{"qtel.ipv4.51.id"});
    for (const auto& name : SetNames()) EXPECT_FALSE(name.ends_with(".tmp")) << name;
  }
}

// Whatever the kernel step throws, the exclusive slot is given back.
TEST_F(PluginTest, AnExceptionInTheKernelStepGivesTheSlotBack) {
  struct Throwing : PurposeAPI {
    base::Status AddIDIPListToSync(std::string_view, int64_t, common::firewall::Protocol) const override {
      throw std::runtime_error("purpose set exploded");
    }
    base::Status DeleteIDIPListFromSync(std::string_view, int64_t, common::firewall::Protocol) const override {
      return {};
    }
  };
  api_.Push({200, R"({"id":8,"block":["192.0.2.8"],"purposes":["drop"]})"});
  auto plugin = NewPlugin(nullptr, 600, std::chrono::milliseconds(1),
                          [](Options& o) { o.purpose = std::make_shared<Throwing>(); });
  EXPECT_THROW(plugin->DoSingleUpdate(), std::runtime_error);
  auto limited = base::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
  ASSERT_TRUE(model::IpsetApi().AcquireExclusive(limited.ctx));
  model::IpsetApi().ReleaseExclusive();
}

// A list that blocks never takes a network that would cut the host off:
// one wider than /8 or /16, one holding a loopback or own address, or one
// overlapping IPv4's link-local network (a cloud's metadata service).
// Other lists, and the rest of the list, are applied as ever.
TEST_F(PluginTest, BlockingListsRefuseNetworksThatCutTheHostOff) {
  auto& log = logger::testing::Capture::Install();
  ASSERT_NO_FATAL_FAILURE(GiveTheHostOwnAddresses());
  log.Clear();
  api_.Push({200,
             R"({"id":21,"block":["0.0.0.0/1","128.0.0.0/1","8000::/1","127.0.0.0/8","127.0.0.1","10.0.0.0/7",)"
             R"("2001::/15","198.51.100.0/24","2001:db8:5::/48","169.254.169.254","169.254.0.0/16","169.0.0.0/8",)"
             R"("169.254.3.0/24","fe80::/10","10.0.0.0/8","2001:db8:7::/48","192.0.2.1"],)"
             R"("purposes":["drop"]})"
             "\n"
             R"({"id":22,"unblock":"all","block":["0.0.0.0/1","192.0.2.2"],"purposes":["captcha","drop"]})"
             "\n"
             R"({"id":23,"block":["0.0.0.0/1","127.0.0.1"],"purposes":["white"]})"
             "\n"
             R"({"delay":300,"sync_point":{}})"});
  auto r = NewPlugin()->DoSingleUpdate();
  EXPECT_EQ(r.Blocked, 3 + 1 + 2);
  EXPECT_EQ(Rows(21), 3);
  EXPECT_EQ(Members("qtel.ipv4.21.id"), (Strings{"10.0.0.0/8", "192.0.2.1"}));
  EXPECT_EQ(Members("qtel.ipv6.21.id"), Strings{"2001:db8:7::/48"});
  EXPECT_EQ(Members("qtel.ipv4.22.id"), Strings{"192.0.2.2"});
  EXPECT_EQ(Members("qtel.ipv4.23.id"), (Strings{"0.0.0.0/1", "127.0.0.1"}));
  EXPECT_EQ(log.Find(logger::Level::Warn, "Refusing 14 of 17 networks of blocking iplist 21").size(), 1u);
  EXPECT_EQ(log.Find(logger::Level::Warn, "Refusing 1 of 2 networks of blocking iplist 22").size(), 1u);
  EXPECT_TRUE(log.Find(logger::Level::Warn, "networks of blocking iplist 23").empty());
  qtel::testing::Shell("ip link del qtelown");
  common::ip::ForgetOwnAddresses();
}

// A stop while a full replace deletes the old rows ends the delete at its
// next commit. The next run leaves the list's sets, which still hold the old
// list, to the sync instead of letting a check refill them from the rows
// left, and the repeated reply replaces them whole, also where the stop came
// only once every old row was gone.
TEST_F(PluginTest, AStopInTheDeletePhaseLeavesTheOldSetUntilTheReplyIsRepeated) {
  const int64_t commit = static_cast<int64_t>(common::db::kSyncCommitRows);
  for (const int n : {25000, 500}) {
    SCOPED_TRACE(n);
    DestroyAllSets();
    for (auto p : {IPv4, IPv6})
      for (auto& s : model::GetRequiredIPSets(p)) ASSERT_TRUE(s->Create(p));
    ASSERT_TRUE(RW().Exec("DELETE FROM ipsetlists.iplistrecord"));
    ASSERT_TRUE(RW().Exec("DELETE FROM ipsetlists.iplistpurpose"));
    auto reply = [&](int second_octet) {
      std::string block;
      for (int i = 0; i < n; ++i) block += fmt::format("\"10.{}.{}.{}\",", second_octet, i / 250, i % 250);
      return fmt::format(R"({{"id":7,"unblock":"all","block":[{}"192.0.2.{}"],"purposes":["drop"]}})", block,
                         second_octet) +
             "\n" + R"({"delay":300,"sync_point":{"sync_id":"s"}})";
    };
    api_.Push({200, reply(1)});
    NewPlugin()->DoSingleUpdate();
    ASSERT_EQ(Rows(7), n + 1);
    ASSERT_EQ(model::GetActualSetCount("qtel.ipv4.7.id"), n + 1);

    // The test holds the only write connection, so the delete waits for it;
    // the plugin is stopped meanwhile.
    api_.Push({200, reply(2)});
    auto plugin = NewPlugin();
    auto held = RW().Begin();
    ASSERT_TRUE(held);
    const int64_t waits = RW().Stats().wait_count;
    CycleResult r;
    r.Delay = -1;
    std::thread cycle([&] { r = plugin->DoSingleUpdate(); });
    ASSERT_TRUE(qtel::testing::WaitUntil([&] { return RW().Stats().wait_count > waits; }, std::chrono::seconds(60)));
    plugin->Stop();
    ASSERT_TRUE(held->Commit());
    cycle.join();
    EXPECT_EQ(r.Delay, 0);
    // One commit's worth went before the stop was seen.
    EXPECT_EQ(Rows(7), std::max<int64_t>(0, n + 1 - commit));
    EXPECT_EQ(model::GetActualSetCount("qtel.ipv4.7.id"), n + 1);
    plugin.reset();

    // The next run: a check of the sets leaves the list's, and the purpose
    // sets, to the sync.
    plugin = NewPlugin();
    EXPECT_TRUE(model::IsSyncSetInFlight("qtel.ipv4.7.id"));
    EXPECT_TRUE(model::IsSyncSetInFlight("qtel.ipv4.drop.sync"));
    api_.Push({200, reply(2)});
    r = plugin->DoSingleUpdate();
    EXPECT_EQ(r.Blocked, n + 1);
    EXPECT_EQ(Rows(7), n + 1);
    EXPECT_EQ(model::GetActualSetCount("qtel.ipv4.7.id"), n + 1);
    EXPECT_TRUE(model::IpsetApi().TestItem("qtel.ipv4.7.id", "10.2.0.0").value());
    EXPECT_FALSE(model::IpsetApi().TestItem("qtel.ipv4.7.id", "10.1.0.0").value());
    EXPECT_EQ(Members("qtel.ipv4.drop.sync"), Strings{"qtel.ipv4.7.id"});
    EXPECT_FALSE(model::IsSyncSetInFlight("qtel.ipv4.7.id"));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "remote_iplist_unapplied.json"));
    plugin.reset();
    EXPECT_FALSE(model::IsSyncSetInFlight("qtel.ipv4.7.id"));
  }
}

// A run that starts with lists left unapplied, while the server cannot be
// reached: each set keeps what it holds and gets what its list's rows hold,
// also where it is missing (after a reboot) or was made empty by the rules
// manager's first check, and stays out of that check's refills.
TEST_F(PluginTest, ListsLeftUnappliedGetWhatTheirRowsHoldAtTheNextStart) {
  struct Case {
    std::string name;
    std::function<void()> cut;  // what the cut-off run and the reboot left
    bool housekeeping_after;    // the rules manager makes the missing sets after the plugin's start
    Strings held;
  };
  auto housekeeping = [] {
    for (auto p : {IPv4, IPv6})
      for (auto& s : model::GetRequiredIPSets(p)) ASSERT_TRUE(s->Create(p));
  };
  const Strings rows = {"192.0.2.1", "192.0.2.2", "192.0.2.3"};
  const std::vector<Case> cases = {
      // The kernel fill of a new list was stopped half way; the set still
      // holds a network of the old list.
      {"partly filled", [] { model::Sh("ipset del qtel.ipv4.7.id 192.0.2.2; ipset del qtel.ipv4.7.id 192.0.2.3; "
                                       "ipset add qtel.ipv4.7.id 203.0.113.9"); },
       false, {"192.0.2.1", "192.0.2.2", "192.0.2.3", "203.0.113.9"}},
      {"rebooted, sets made after the start", [] { DestroyAllSets(); }, true, rows},
      {"rebooted, sets made before the start", [&] { DestroyAllSets(); housekeeping(); }, false, rows},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DestroyAllSets();
    housekeeping();
    ASSERT_TRUE(RW().Exec("DELETE FROM ipsetlists.iplistrecord"));
    ASSERT_TRUE(RW().Exec("DELETE FROM ipsetlists.iplistpurpose"));
    api_.Push({200, R"({"id":7,"block":["192.0.2.1","192.0.2.2","192.0.2.3"],"purposes":["drop"]})"
                    "\n"
                    R"({"delay":300,"sync_point":{}})"});
    NewPlugin()->DoSingleUpdate();
    ASSERT_EQ(Members("qtel.ipv4.7.id"), rows);
    c.cut();
    qtel::testing::WriteFile(dir_ / "remote_iplist_unapplied.json", "[7]\n");

    FakeAPI down;
    down.Push({500, "down"});
    auto plugin = NewPlugin(&down);
    ASSERT_TRUE(plugin->Start(nullptr));
    // The sets are filled before the first request.
    ASSERT_TRUE(down.WaitRequests(1));
    plugin->Stop();
    plugin->Wait();
    if (c.housekeeping_after) housekeeping();
    EXPECT_EQ(Members("qtel.ipv4.7.id"), c.held);
    EXPECT_EQ(Members("qtel.ipv4.drop.sync"), Strings{"qtel.ipv4.7.id"});
    EXPECT_TRUE(model::IsSyncSetInFlight("qtel.ipv4.7.id"));
    plugin.reset();
  }
}

// A file of lists left unapplied that cannot be read may have named any
// list: every list counts as named, said once. The list that a cut-off
// full replace left with fewer rows than its set keeps its set.
TEST_F(PluginTest, AnUnreadableFileOfListsLeftUnappliedNamesEveryList) {
  auto& log = logger::testing::Capture::Install();
  const std::string path = dir_ / "remote_iplist_unapplied.json";
  api_.Push({200, R"({"id":7,"block":["192.0.2.1","192.0.2.2","192.0.2.3"],"purposes":["drop"]})"
                  "\n"
                  R"({"id":8,"block":["198.51.100.8"],"purposes":["white"]})"
                  "\n"
                  R"({"delay":300,"sync_point":{}})"});
  NewPlugin()->DoSingleUpdate();
  ASSERT_TRUE(RW().Exec("DELETE FROM ipsetlists.iplistrecord WHERE iplist_id = 7 AND rowid NOT IN "
                        "(SELECT MIN(rowid) FROM ipsetlists.iplistrecord WHERE iplist_id = 7)"));
  ASSERT_EQ(Rows(7), 1);
  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"truncated", [&] { qtel::testing::WriteFile(path, "[7,"); }},
      {"empty", [&] { qtel::testing::WriteFile(path, ""); }},
      {"random bytes", [&] { qtel::testing::WriteFile(path, std::string("\x9c\x01\xff[\0\x7f", 6)); }},
      {"not list ids", [&] { qtel::testing::WriteFile(path, R"([7,"x"])"); }},
      {"a directory", [&] { std::filesystem::create_directory(path); }},
      // Neither rows nor purposes: no run over these tables wrote it.
      {"a list that does not exist", [&] { qtel::testing::WriteFile(path, "[99999]\n"); }},
      {"a list and one that does not exist", [&] { qtel::testing::WriteFile(path, "[8,99999]\n"); }},
  };
  for (const auto& [name, damage] : cases) {
    SCOPED_TRACE(name);
    std::filesystem::remove_all(path);
    damage();
    log.Clear();
    FakeAPI down;
    down.Push({500, "down"});
    auto plugin = NewPlugin(&down);
    // The rules manager's first check refills the outdated sets that no
    // sync holds.
    for (const auto& set : model::GetOutdatedIpsets(IPv4))
      if (!model::IsSyncSetInFlight(set.Name)) {
        ASSERT_TRUE(model::Reset(*set.Instance, IPv4));
      }
    ASSERT_TRUE(plugin->Start(nullptr));
    ASSERT_TRUE(down.WaitRequests(1));
    plugin->Stop();
    plugin->Wait();
    EXPECT_EQ(Members("qtel.ipv4.7.id"), (Strings{"192.0.2.1", "192.0.2.2", "192.0.2.3"}));
    EXPECT_TRUE(model::IsSyncSetInFlight("qtel.ipv4.8.id"));
    EXPECT_EQ(log.Find(logger::Level::Warn, "The file of remote lists left unapplied cannot be read").size(), 1u)
        << log.Dump();
    EXPECT_EQ(log.Find(logger::Level::Warn, "every remote list (2) counts as left unapplied").size(), 1u)
        << log.Dump();
    plugin.reset();
  }
}

// A list sent for another purpose that comes to block loses, in its rows
// and its sets, every network that would cut the host off, before its sets
// join the blocking purpose.
TEST_F(PluginTest, AListThatComesToBlockLosesWhatCutsTheHostOff) {
  auto& log = logger::testing::Capture::Install();
  ASSERT_NO_FATAL_FAILURE(GiveTheHostOwnAddresses());
  api_.Push({200,
             R"({"id":31,"block":["0.0.0.0/1","128.0.0.0/1","8000::/1","198.51.100.250","2001:db8:5::/48",)"
             R"("169.254.169.254","192.0.2.1","2001:db8:7::/48"],"purposes":["white"]})"});
  NewPlugin()->DoSingleUpdate();
  ASSERT_EQ(Rows(31), 8);
  ASSERT_EQ(Members("qtel.ipv4.white.sync"), Strings{"qtel.ipv4.31.id"});
  log.Clear();
  api_.Push({200, R"({"id":31,"block":["192.0.2.2"],"purposes":["drop"]})"});
  NewPlugin()->DoSingleUpdate();
  EXPECT_EQ(Rows(31), 3);
  EXPECT_EQ(Members("qtel.ipv4.31.id"), (Strings{"192.0.2.1", "192.0.2.2"}));
  EXPECT_EQ(Members("qtel.ipv6.31.id"), Strings{"2001:db8:7::/48"});
  EXPECT_EQ(Members("qtel.ipv4.drop.sync"), Strings{"qtel.ipv4.31.id"});
  EXPECT_EQ(Members("qtel.ipv6.drop.sync"), Strings{"qtel.ipv6.31.id"});
  EXPECT_EQ(Members("qtel.ipv4.white.sync"), Strings{});
  EXPECT_EQ(Members("qtel.ipv6.white.sync"), Strings{});
  EXPECT_EQ(log.Find(logger::Level::Warn, "Refusing 6 networks that iplist 31 held: it blocks now").size(), 1u)
      << log.Dump();
  qtel::testing::Shell("ip link del qtelown");
  common::ip::ForgetOwnAddresses();
}

// Two lists swap "drop" and "white" in a reply whose kernel step a stop
// cuts off. Applied again, each list is in the purpose sets its rows name
// and no other, and the new blocking list's set has lost what would cut the
// host off though its rows had already lost it.
TEST_F(PluginTest, ARepeatedReplyLeavesThePurposeSetsTheRowsNoLongerName) {
  api_.Push({200,
             R"({"id":41,"block":["192.0.2.41","0.0.0.0/1"],"purposes":["white"]})"
             "\n"
             R"({"id":42,"block":["192.0.2.42"],"purposes":["drop"]})"});
  NewPlugin()->DoSingleUpdate();
  ASSERT_EQ(Members("qtel.ipv4.white.sync"), Strings{"qtel.ipv4.41.id"});
  ASSERT_EQ(Members("qtel.ipv4.drop.sync"), Strings{"qtel.ipv4.42.id"});

  const std::string swap = R"({"id":41,"block":[],"purposes":["drop"]})"
                           "\n"
                           R"({"id":42,"block":[],"purposes":["white"]})"
                           "\n"
                           R"({"delay":300,"sync_point":{"sync_id":"swap"}})";
  api_.Push({200, swap});
  auto& ipset = model::IpsetApi();
  ASSERT_TRUE(ipset.AcquireExclusive(base::Context::Background()));
  auto plugin = NewPlugin();
  std::thread cycle([&] { plugin->DoSingleUpdate(); });
  auto purposes = [&](int64_t id) {
    std::string p;
    EXPECT_TRUE(RW().QueryRow("SELECT group_concat(purpose) FROM ipsetlists.iplistpurpose WHERE iplist_id = ?", id)
                    .Scan(p));
    return p;
  };
  ASSERT_TRUE(qtel::testing::WaitUntil([&] { return purposes(42) == "white"; }, std::chrono::seconds(60)));
  plugin->Stop();
  cycle.join();
  ipset.ReleaseExclusive();
  ASSERT_EQ(Members("qtel.ipv4.white.sync"), Strings{"qtel.ipv4.41.id"});
  ASSERT_EQ(Rows(41), 1);

  api_.Push({200, swap});
  NewPlugin()->DoSingleUpdate();
  EXPECT_EQ(Members("qtel.ipv4.white.sync"), Strings{"qtel.ipv4.42.id"});
  EXPECT_EQ(Members("qtel.ipv4.drop.sync"), Strings{"qtel.ipv4.41.id"});
  EXPECT_EQ(Members("qtel.ipv4.41.id"), Strings{"192.0.2.41"});
  EXPECT_EQ(model::GetOutdatedIpsets(IPv4).String(), "[]");
}

// A reply of many records writes a line for each of the first few hundred
// only, and one for the rest.
TEST_F(PluginTest, ManyRecordsOfAReplyAreSummedUpInTheLog) {
  auto& log = logger::testing::Capture::Install();
  std::string body;
  const size_t n = kRecordLinesPerReply + 50;
  for (size_t id = 1; id <= n; ++id)
    body += fmt::format(R"({{"id":{},"unblock":"all\n{}"}})", id, "forged line") + "\n";
  log.Clear();
  api_.Push({200, body + R"({"delay":300,"sync_point":{}})"});
  NewPlugin()->DoSingleUpdate();
  const auto lines = log.Find(logger::Level::Info, "Processing response id=");
  EXPECT_EQ(lines.size(), kRecordLinesPerReply);
  for (const auto& e : lines) EXPECT_EQ(e.message.find('\n'), std::string::npos) << e.message;
  EXPECT_EQ(log.Find(logger::Level::Info, fmt::format("Processed 50 more list records of the reply without a line "
                                                      "each ({} in all)", n))
                .size(),
            1u);
}

// Error reports of the process-wide logger, to a stand-in for the reporting
// service. Attached once, as the agent's start-up does; the stand-in lives
// as long as the process, since the logger keeps reporting to it.
base::sentry::testing::FakeServer& RemoteListsReports() {
  static auto* reports = [] {
    auto* srv = new base::sentry::testing::FakeServer;
    base::sentry::ClientOptions o;
    o.dsn = srv->Dsn();
    static const auto client = base::sentry::Client::New(o).value();
    EXPECT_TRUE(logger::AddSentryHandler(client));
    return srv;
  }();
  return *reports;
}

// A reply of many lines that do not decode, with bytes that would end or
// forge a line, is one short log entry and one short error report that name
// the first few lines and count the rest; the good line is still applied.
TEST_F(PluginTest, ManyBrokenLinesOfAReplyAreOneShortEntryAndOneShortReport) {
  auto& log = logger::testing::Capture::Install();
  auto& reports = RemoteListsReports();
  const size_t broken = 2000;
  std::string body;
  for (size_t i = 0; i < broken; ++i) body += fmt::format("\xff\x1b[2J\r broken {}\n", i);
  body += R"({"id":4,"block":["192.0.2.4"],"purposes":["drop"]})";
  api_.Push({200, body});
  const size_t events_before = reports.Events().size();
  log.Clear();
  NewPlugin()->DoSingleUpdate();
  EXPECT_EQ(Members("qtel.ipv4.4.id"), Strings{"192.0.2.4"});
  const auto errors = log.Find(logger::Level::Error, "");
  ASSERT_EQ(errors.size(), 1u) << log.Dump().substr(0, 3000);
  const std::string& entry = errors[0].message;
  EXPECT_TRUE(entry.starts_with("Got error on sync request: failed to unmarshal chunk: ")) << entry.substr(0, 300);
  EXPECT_TRUE(entry.ends_with(fmt::format("; ...and {} more failed lines", broken - base::kLogListMax)))
      << entry.substr(0, 300);
  EXPECT_EQ(entry.find_first_of("\n\r\x1b\xff"), std::string::npos) << entry.substr(0, 300);
  EXPECT_LE(entry.size(), 4096u);

  ASSERT_TRUE(reports.WaitForItems(events_before + 1));
  size_t about_reply = 0;
  for (const auto& ev : reports.Events()) {
    if (ev["message"]["formatted"] != entry) continue;
    ++about_reply;
    EXPECT_LE(ev.dump().size(), 64u << 10);
  }
  EXPECT_EQ(about_reply, 1u);
}

TEST_F(PluginTest, TaskAsksAgainAfterTheServersDelay) {
  api_.Push({200, R"({"delay":50,"sync_point":{}})"});
  auto plugin = NewPlugin();
  ASSERT_TRUE(plugin->Start(nullptr));
  EXPECT_TRUE(api_.WaitRequests(2));
  plugin->Stop();
  plugin->Wait();
}

TEST_F(PluginTest, NoDelayOrAFailureIsNoReasonToAskAgainAtOnce) {
  // One second lasts 100 ms here: ten of them, less the cycle's own time,
  // pass between two requests.
  const std::vector<FakeAPI::Reply> cases = {
      {200, R"({"delay":0,"sync_point":{}})"},
      {200, R"({"delay":-3,"sync_point":{}})"},
      {500, "oops"},  // the error time-out below is 0
  };
  for (const auto& reply : cases) {
    SCOPED_TRACE(reply.body);
    FakeAPI api;
    for (int i = 0; i < 2; ++i) api.Push(reply);
    auto plugin = NewPlugin(&api, 0, std::chrono::milliseconds(100));
    ASSERT_TRUE(plugin->Start(nullptr));
    ASSERT_TRUE(api.WaitRequests(2));
    plugin->Stop();
    plugin->Wait();
    auto got = api.Requests();
    EXPECT_GE(got[1].at - got[0].at, std::chrono::milliseconds(500));
  }
}

}  // namespace
}  // namespace tarrowind::plugins::remoteiplists
