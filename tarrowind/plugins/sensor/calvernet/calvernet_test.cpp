#include "tarrowind/plugins/sensor/calvernet/calvernet.h"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/testing/sandbox.h"
#include "base/testing/testutil.h"
#include "tarrowind/logger/testcapture.h"
#include "tarrowind/plugins/sensor/generic/testing.h"
#include "tarrowind/plugins/sensor/testing/bus.h"
#include "tarrowind/protos/frame.h"
#include "tarrowind/protos/message.pb.h"

namespace tarrowind::plugins::sensor::calvernet {
namespace {

using namespace std::chrono_literals;
using generic::testing::Dial;
using generic::testing::WriteAll;
using qtel::testing::TempDir;
using Captcha = qtelparcel::CalverNetData;
using Method = qtelparcel::SendInfo;

// A frame built with the protobuf library; required fields may be left out.
std::string FrameOf(Method::Method method, const std::string& ip, std::optional<Captcha::Captcha> captcha,
                    bool with_timestamp = true, bool with_data = true) {
  qtelparcel::SendInfo m;
  m.set_method(method);
  m.set_ip(ip);
  if (with_timestamp) m.set_timestamp(1700000000);
  if (with_data) {
    auto* d = m.mutable_calvn();
    d->set_user_id("u");
    if (captcha) d->set_captcha(*captcha);
  }
  auto f = protos::Frame(m.SerializePartialAsString());
  EXPECT_TRUE(f);
  return *f;
}

class CalverNet : public ::testing::Test {
 protected:
  void SetUp() override {
    QTEL_REQUIRE_SANDBOX();
    cap_.Clear();
    path_ = dir_ / "shield/protobuf.sock";
  }
  std::vector<std::string> Unblocked() {
    std::vector<std::string> out;
    for (auto& e : bus_->Envelopes())
      if (auto* u = e->Content.As<messages::MessageClientUnblockRequest>()) {
        EXPECT_EQ(e->Type, messages::MessageType::ClientUnblock);
        EXPECT_EQ(u->Properties.Deep, 0);
        EXPECT_EQ(u->Properties.Expiration, 0);
        out.push_back(u->AttackersIP);
      }
    return out;
  }

  logger::testing::Capture& cap_ = logger::testing::Capture::Install();
  TempDir dir_;
  std::string path_;
  std::shared_ptr<testing::RecordingBus> bus_ = std::make_shared<testing::RecordingBus>();
};

TEST_F(CalverNet, SolvedCaptchasBecomeUnblockRequests) {
  std::filesystem::create_directories(dir_ / "shield");
  qtel::testing::WriteFile(path_, "left by an earlier run");
  auto s = New(path_, "nobody");
  ASSERT_TRUE(s->Start(bus_));

  // The socket is the web shield's; its directory, shared, stays ours.
  struct stat st {};
  ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  ASSERT_EQ(::stat((dir_ / "shield").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);

  int fd = Dial(path_);
  ASSERT_GE(fd, 0);
  std::string two = FrameOf(Method::CALVERNET, "192.0.2.1", Captcha::PASSED) +
                    FrameOf(Method::CALVERNET, "192.0.2.2", Captcha::PASSED);
  ASSERT_TRUE(WriteAll(fd, two));
  // A frame whose length and body arrive apart, and one split inside its length.
  auto split = FrameOf(Method::CALVERNET, "192.0.2.3", Captcha::PASSED);
  ASSERT_TRUE(WriteAll(fd, split.substr(0, 2)));
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(WriteAll(fd, split.substr(2)));
  split = FrameOf(Method::CALVERNET, "2001:db8::4", Captcha::PASSED);
  ASSERT_TRUE(WriteAll(fd, split.substr(0, 1)));
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(WriteAll(fd, split.substr(1)));
  // Nothing for these.
  for (auto f : {FrameOf(Method::CALVERNET, "198.51.100.1", Captcha::FAILED),
                 FrameOf(Method::CALVERNET, "198.51.100.2", Captcha::REQUESTED),
                 FrameOf(Method::CALVERNET, "198.51.100.3", Captcha::NA),
                 FrameOf(Method::CALVERNET, "198.51.100.4", std::nullopt),
                 FrameOf(Method::CALVERNET, "198.51.100.5", std::nullopt, true, false),
                 FrameOf(Method::PROACTIVE, "198.51.100.6", Captcha::PASSED),
                 FrameOf(Method::PAM, "198.51.100.7", Captcha::PASSED)})
    ASSERT_TRUE(WriteAll(fd, f));
  // Not decodable, and the connection goes on.
  ASSERT_TRUE(WriteAll(fd, FrameOf(Method::CALVERNET, "198.51.100.8", Captcha::PASSED, false)));
  ASSERT_TRUE(WriteAll(fd, std::string("\0\0", 2)));
  // The largest frame, of bytes that do not decode, is logged by its head.
  ASSERT_TRUE(WriteAll(fd, std::string("\xff\xff", 2) + std::string(65535, '\xff')));
  ASSERT_TRUE(WriteAll(fd, FrameOf(Method::CALVERNET, "192.0.2.9", Captcha::PASSED)));
  ASSERT_TRUE(qtel::testing::WaitUntil([&] { return Unblocked().size() >= 5; }, 20s));
  EXPECT_EQ(Unblocked(), (std::vector<std::string>{"192.0.2.1", "192.0.2.2", "192.0.2.3", "2001:db8::4", "192.0.2.9"}));
  auto bad = cap_.Find(logger::Level::Error, "Error unmarshaling message: ");
  ASSERT_EQ(bad.size(), 3u) << cap_.Dump();
  EXPECT_LT(bad[2].message.size(), 1000u);
  EXPECT_NE(bad[2].message.find(", data: ffffffff"), std::string::npos) << bad[2].message;
  EXPECT_EQ(cap_.Count(logger::Level::Info, "Captcha passed, preparing to send unblock request."), 5u);
  ::close(fd);

  EXPECT_FALSE(s->Start(bus_));  // once only
  s->Stop();
  s->Wait();
  EXPECT_EQ(cap_.Count(logger::Level::Info, "Listener has been closed, stopping accept loop."), 1u);
}

// A socket file removed (or its directory) is made again for the web
// shield's user as soon as the kernel says so, with no look on a clock, and
// its captchas reach the agent through it.
TEST_F(CalverNet, ARemovedSocketFileIsMadeAgain) {
  Limits limits;
  limits.socketCheckInterval = 1h;
  auto s = New(path_, "nobody", limits);
  ASSERT_TRUE(s->Start(bus_));
  int n = 0;
  for (const std::string& gone : {path_, dir_ / "shield"}) {
    SCOPED_TRACE(gone);
    cap_.Clear();
    std::filesystem::remove_all(gone);
    ASSERT_TRUE(qtel::testing::WaitUntil([&] { return std::filesystem::exists(path_); }, 20s));
    struct stat st {};
    ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_uid, 65534u);
    int fd = Dial(path_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(WriteAll(fd, FrameOf(Method::CALVERNET, "192.0.2.7" + std::to_string(++n), Captcha::PASSED)));
    ASSERT_TRUE(qtel::testing::WaitUntil([&] { return Unblocked().size() >= static_cast<size_t>(n); }, 20s));
    ::close(fd);
    EXPECT_EQ(cap_.Count(logger::Level::Warn, "was gone: made it again"), 1u) << cap_.Dump();
  }
  s->Stop();
  s->Wait();
}

TEST_F(CalverNet, StartFailsWithoutTheUserAndNeverFollowsALink) {
  auto s = New(path_, "no-such-shield-user");
  auto st = s->Start(bus_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "user: unknown user no-such-shield-user");

  // A link at the socket path is replaced; its target is not touched.
  std::filesystem::create_directories(dir_ / "shield");
  qtel::testing::WriteFile(dir_ / "target", "keep");
  std::filesystem::create_symlink(dir_ / "target", path_);
  auto t = New(path_, "nobody");
  ASSERT_TRUE(t->Start(bus_));
  struct stat sb {};
  ASSERT_EQ(::lstat(path_.c_str(), &sb), 0);
  EXPECT_TRUE(S_ISSOCK(sb.st_mode));
  EXPECT_EQ(qtel::testing::ReadFile(dir_ / "target"), "keep");
  ASSERT_EQ(::stat((dir_ / "target").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_uid, 0u);
  t->Stop();
  t->Wait();
}

size_t ThreadsNow() {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Peers that only hold connections open neither pile up threads nor keep a
// real frame on a new connection out.
TEST_F(CalverNet, IdleConnectionsAreBoundedAndGiveWay) {
  constexpr int kSlots = 4;
  auto s = New(path_, "nobody", Limits{kSlots});
  ASSERT_TRUE(s->Start(bus_));
  const size_t base = ThreadsNow();
  std::atomic<bool> sampling{true};
  std::atomic<size_t> peak{0};
  std::thread sampler([&] {
    while (sampling) {
      peak = std::max(peak.load(), ThreadsNow());
      std::this_thread::sleep_for(2ms);
    }
  });

  std::vector<int> idle;
  for (int i = 0; i < 12 * kSlots; ++i) {
    int fd = Dial(path_);
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  int fd = Dial(path_);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(WriteAll(fd, FrameOf(Method::CALVERNET, "192.0.2.7", Captcha::PASSED)));
  EXPECT_TRUE(qtel::testing::WaitUntil([&] { return !Unblocked().empty(); }, 20s));
  EXPECT_EQ(Unblocked(), std::vector<std::string>{"192.0.2.7"});
  sampling = false;
  sampler.join();
  // The sampler is one of the threads counted; a served connection's thread
  // may still be ending when the next one starts.
  EXPECT_LE(peak.load(), base + 1 + 2 * kSlots) << "threads before: " << base;

  ::close(fd);
  for (int c : idle) ::close(c);
  s->Stop();
  s->Wait();
}

// A frame on a new connection is handled at once, however many idle
// connections came before it.
TEST_F(CalverNet, ThousandsOfIdleConnectionsDoNotDelayANewOne) {
  const int n = generic::testing::RoomForConnections(2000);
  ASSERT_GE(n, 1000);
  auto s = New(path_, "nobody");
  ASSERT_TRUE(s->Start(bus_));
  std::vector<int> idle;
  for (int i = 0; i < n; ++i) {
    idle.push_back(Dial(path_));
    ASSERT_GE(idle.back(), 0) << i;
  }
  int fd = Dial(path_);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(WriteAll(fd, FrameOf(Method::CALVERNET, "192.0.2.9", Captcha::PASSED)));
  EXPECT_TRUE(qtel::testing::WaitUntil([&] { return !Unblocked().empty(); }, 20s));
  ::close(fd);
  for (int c : idle) ::close(c);
  s->Stop();
  s->Wait();
}

}  // namespace
}  // namespace tarrowind::plugins::sensor::calvernet
