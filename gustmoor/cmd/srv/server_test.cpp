#include "gustmoor/cmd/srv/server.h"

#include <condition_variable>
#include <future>

#include <gtest/gtest.h>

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

 private:
  bool idle_;
  std::vector<uint8_t> payload_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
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
// receive; the test fails by timing out otherwise.
TEST(Server, StopNeverHangs) {
  for (bool idle : {false, true}) {
    SCOPED_TRACE(idle ? "workers waiting in receive" : "workers waiting for room in the queue");
    auto cfg = std::make_shared<mainConfig>();
    cfg->workers = 3;
    auto cache = std::make_shared<stuckCache>();
    auto srv = newServer(cfg, cache, std::make_unique<busyConn>(idle));
    ASSERT_TRUE(srv->init());
    srv->start();
    std::this_thread::sleep_for(200ms);  // long enough to fill 4096 places
    if (!idle) {
      EXPECT_EQ(cache->updates(), 1);
    }
    auto stopped = std::async(std::launch::async, [&] { srv->stop(); });
    ASSERT_EQ(stopped.wait_for(5s), std::future_status::ready);
  }
}

}  // namespace
}  // namespace gustmoor::cmd::srv
