#include "gustmoor/cmd/srv/server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/testing/testutil.h"
#include "gustmoor/cmd/srv/log.h"

namespace gustmoor::cmd::srv {
namespace {

using namespace std::chrono_literals;

// A connection that delivers the same new-connection message as fast as it is
// asked, or, when `idle`, waits in receive until it is closed.
class busyConn : public connWrapper {
 public:
  explicit busyConn(bool idle) : idle_(idle) {
    // Forward tuple 10.0.0.1 -> 10.0.0.2, ports 1 -> 80.
    payload_ = {2, 0, 0, 0, 36, 0, 1, 0x80, 20, 0, 1, 0x80, 8, 0, 1, 0, 10, 0, 0, 1, 8, 0, 2, 0, 10, 0, 0, 2,
                12, 0, 2, 0x80, 6, 0, 3, 0, 0, 80, 0, 0};
  }
  base::Status dial() override { return {}; }
  base::Status setOption(int, bool) override { return {}; }
  base::Status joinGroup(uint32_t) override { return {}; }
  base::Result<std::vector<internal::message::NetlinkMessage>> receive() override {
    std::unique_lock lk(mu_);
    if (idle_) cv_.wait(lk, [&] { return closed_; });
    if (closed_) return base::Fail(std::string("netlink receive: ") + std::string(kClosedText));
    ++delivered_;
    internal::message::NetlinkMessage m;
    m.Header.Type = 0x100;
    m.Header.Flags = 0x600;
    m.Data = payload_;
    return std::vector<internal::message::NetlinkMessage>{m};
  }
  base::Status close() override {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    return {};
  }
  int delivered() {
    std::lock_guard lk(mu_);
    return delivered_;
  }

 private:
  bool idle_;
  std::vector<uint8_t> payload_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  int delivered_ = 0;
};

// A counter that takes its first event and then holds the dispatcher until
// it is closed, so that the queue fills up behind it.
class stuckCache : public ctCacher {
 public:
  void update(const internal::message::Event&) override {
    std::unique_lock lk(mu_);
    ++updates_;
    cv_.wait(lk, [&] { return closed_; });
  }
  void close() override {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  int updates() {
    std::lock_guard lk(mu_);
    return updates_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  int updates_ = 0;
};

// Stopping returns while workers wait for room in a full queue or wait in a
// receive.
TEST(Server, StopNeverHangs) {
  constexpr int kWorkers = 3, kQueuePlaces = 4096;
  for (bool idle : {false, true}) {
    SCOPED_TRACE(idle ? "workers waiting in receive" : "workers waiting for room in the queue");
    auto cfg = std::make_shared<mainConfig>();
    cfg->workers = kWorkers;
    auto cache = std::make_shared<stuckCache>();
    auto conn = std::make_unique<busyConn>(idle);
    auto* c = conn.get();
    auto srv = newServer(cfg, cache, std::move(conn));
    ASSERT_TRUE(srv->init());
    srv->start();
    if (!idle) {
      // One event held by the counter, a full queue, and one more in each
      // worker's hand: every worker now waits for room.
      ASSERT_TRUE(qtel::testing::WaitUntil([&] { return c->delivered() >= 1 + kQueuePlaces + kWorkers; },
                                           std::chrono::seconds(120)));
      EXPECT_EQ(cache->updates(), 1);
    }
    // A stop that hangs leaves the server behind instead of waiting for it
    // forever, so that the test fails on its own.
    auto stopped = std::make_shared<std::promise<void>>();
    auto done = stopped->get_future();
    std::thread([s = srv.get(), stopped] {
      s->stop();
      stopped->set_value();
    }).detach();
    if (done.wait_for(60s) != std::future_status::ready) {
      (void)srv.release();
      FAIL() << "stop did not return";
    }
  }
}

// A connection whose kernel drop count the test sets.
class droppingConn : public busyConn {
 public:
  droppingConn() : busyConn(true) {}
  base::Result<uint64_t> drops() override {
    ++looks;
    return count.load();
  }
  std::atomic<uint64_t> count{0};
  std::atomic<int> looks{0};
};

// Drops the kernel counts are logged as errors, once per look and only
// when there are new ones.
TEST(Server, LogsKernelDrops) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> errors;
  Log().AddHook(std::make_shared<Logger::Hook>(Logger::Hook{{Level::Error}, [&](Level, const std::string& m) {
                                                              std::lock_guard lk(mu);
                                                              errors.push_back(m);
                                                              cv.notify_all();
                                                            }}));
  auto cfg = std::make_shared<mainConfig>();
  cfg->workers = 1;
  auto conn = std::make_unique<droppingConn>();
  auto* c = conn.get();
  c->count = 7;  // before the start: not this server's
  auto srv = newServerWith(cfg, std::make_shared<stuckCache>(), std::move(conn), 20ms);
  ASSERT_TRUE(srv->init());
  srv->start();
  while (c->looks < 4) std::this_thread::sleep_for(5ms);  // several looks with nothing new
  c->count = 12;
  {
    std::unique_lock lk(mu);
    EXPECT_TRUE(cv.wait_for(lk, 30s, [&] { return !errors.empty(); }));
  }
  for (int at = c->looks; c->looks < at + 3;) std::this_thread::sleep_for(5ms);
  c->count = 13;
  {
    std::unique_lock lk(mu);
    EXPECT_TRUE(cv.wait_for(lk, 30s, [&] { return errors.size() >= 2; }));
  }
  srv->stop();
  Log().ClearHooks();
  std::lock_guard lk(mu);
  EXPECT_EQ(errors, (std::vector<std::string>{
                        "netlink: 5 connection events were dropped by the kernel, the receive buffer overran",
                        "netlink: 1 connection events were dropped by the kernel, the receive buffer overran"}));
}

// The real socket gets the large buffer (as root, beyond the system's
// maximum) and reports its drop count.
TEST(Server, NetlinkBufferAndDrops) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  netlinkConn conn;
  ASSERT_TRUE(conn.dial());
  ASSERT_TRUE(conn.setReceiveBuffer(kReceiveBuffer));
  int size = 0;
  socklen_t len = sizeof size;
  ASSERT_EQ(getsockopt(conn.fd(), SOL_SOCKET, SO_RCVBUF, &size, &len), 0);
  EXPECT_GE(size, kReceiveBuffer);
  auto d = conn.drops();
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(*d, 0u);
  ASSERT_TRUE(conn.close());
  EXPECT_FALSE(conn.drops());
}

std::vector<uint8_t> Header(uint32_t len, uint16_t type) {
  std::vector<uint8_t> b(16, 0);
  std::memcpy(b.data(), &len, 4);
  std::memcpy(b.data() + 4, &type, 2);
  return b;
}

// A message length is trusted only as far as the datagram holds it.
TEST(Server, SplitDatagramChecksLengths) {
  auto cat = [](std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  std::vector<uint8_t> withPayload = Header(20, 0x100);
  withPayload.insert(withPayload.end(), {1, 2, 3, 4});
  const struct {
    const char* what;
    std::vector<uint8_t> datagram;
    int messages;  // -1: refused
  } cases[] = {
      {"length of 2^31", Header(0x80000000u, 0x100), -1},
      {"length of 2^32-1", Header(0xffffffffu, 0x100), -1},
      {"length past the datagram", Header(17, 0x100), -1},
      {"length below a header", Header(8, 0x100), -1},
      {"a header alone", Header(16, 0x100), 1},
      {"two messages", cat(withPayload, Header(16, 0x101)), 2},
      {"a good message, then one too long", cat(withPayload, Header(0x80000000u, 0x100)), 1},
      {"nothing", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto msgs = SplitDatagram(c.datagram);
    if (c.messages < 0) {
      EXPECT_FALSE(msgs);
      continue;
    }
    ASSERT_TRUE(msgs) << msgs.error().Message();
    ASSERT_EQ(static_cast<int>(msgs->size()), c.messages);
    if (c.messages == 2) {
      EXPECT_EQ(msgs->at(0).Data.size(), 4u);
      EXPECT_EQ(msgs->at(0).Data[3], 4);
      EXPECT_EQ(msgs->at(1).Header.Type, 0x101);
    }
  }
}

}  // namespace
}  // namespace gustmoor::cmd::srv
