#pragma once
// The netlink side of the daemon: a subscription to new connection-tracking
// entries, worker tasks that receive and decode them, and one dispatcher
// that feeds the counter.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "gustmoor/cmd/srv/config.h"
#include "gustmoor/cmd/srv/counter.h"
#include "gustmoor/internal/message/message.h"

struct mnl_socket;

namespace gustmoor::cmd::srv {

// Texts of a receive on a closed connection contain this.
inline constexpr std::string_view kClosedText = "use of closed file";

// Splits one received datagram into its netlink messages, which point into
// it. Trailing bytes too short for a message are passed over; a datagram
// with no whole message is an error.
base::Result<std::vector<internal::message::NetlinkMessage>> SplitDatagram(std::span<const uint8_t> datagram);

class connWrapper {
 public:
  virtual ~connWrapper() = default;
  virtual base::Status dial() = 0;
  virtual base::Status setOption(int option, bool on) = 0;
  virtual base::Status joinGroup(uint32_t group) = 0;
  // Waits for one datagram and splits it into messages, which stay valid
  // until the calling thread receives again. Fails with a text containing
  // kClosedText once close was called; close wakes waiting receivers.
  virtual base::Result<std::vector<internal::message::NetlinkMessage>> receive() = 0;
  virtual base::Status close() = 0;
  // Asks for a receive buffer of `bytes`, beyond the system's limit when the
  // process may.
  virtual base::Status setReceiveBuffer(int bytes) { return {}; }
  // Messages the kernel dropped for want of room in the receive buffer since
  // the connection was made.
  virtual base::Result<uint64_t> drops() { return uint64_t{0}; }
};

class netlinkConn : public connWrapper {
 public:
  netlinkConn();
  ~netlinkConn() override;
  base::Status dial() override;
  base::Status setOption(int option, bool on) override;
  base::Status joinGroup(uint32_t group) override;
  base::Result<std::vector<internal::message::NetlinkMessage>> receive() override;
  base::Status close() override;
  base::Status setReceiveBuffer(int bytes) override;
  base::Result<uint64_t> drops() override;
  int fd() const { return fd_; }

 private:
  mnl_socket* nl_ = nullptr;
  // One worker waits on the socket at a time, so that a datagram wakes one.
  std::mutex recvMu_;
  int fd_ = -1;
  int wake_ = -1;  // eventfd that close writes to
  std::mutex mu_;
  std::condition_variable idle_;
  int receivers_ = 0;
  bool closed_ = false;
};

std::unique_ptr<connWrapper> newConnWrapper();

class serverI {
 public:
  virtual ~serverI() = default;
  virtual base::Status init() = 0;
  virtual void start() = 0;
  virtual void stop() = 0;
};

// The receive buffer asked for: a flood of new connections must not overrun
// it while the workers are busy.
inline constexpr int kReceiveBuffer = 32 << 20;
// How often the kernel's drop count is looked at, and so how often at most
// drops are logged.
inline constexpr auto kDropsCheck = std::chrono::seconds(10);

class server : public serverI {
 public:
  server(std::shared_ptr<const mainConfig> cfg, std::shared_ptr<ctCacher> cache, std::unique_ptr<connWrapper> conn,
         base::Clock::duration dropsPeriod = kDropsCheck);
  ~server() override;
  base::Status init() override;
  void start() override;
  void stop() override;

 private:
  void work(int id);
  void dispatch();
  void watchDrops();

  std::shared_ptr<const mainConfig> cfg_;
  std::shared_ptr<ctCacher> cache_;
  std::unique_ptr<connWrapper> conn_;
  base::WithCancelResult stop_;  // the stop signal of workers and dispatcher
  const base::Context& ctx_;
  std::unique_ptr<base::Channel<internal::message::Event>> queue_;
  std::thread dispatcher_;
  std::thread dropsWatch_;
  std::vector<std::thread> workers_;
  bool stopped_ = false;
  base::Clock::duration dropsPeriod_;
};

// `period` of the drop watch; kDropsCheck unless a test says otherwise.
std::unique_ptr<serverI> newServerWith(std::shared_ptr<const mainConfig> cfg, std::shared_ptr<ctCacher> cache,
                                       std::unique_ptr<connWrapper> conn, base::Clock::duration period);
std::unique_ptr<serverI> newServer(std::shared_ptr<const mainConfig> cfg, std::shared_ptr<ctCacher> cache,
                                   std::unique_ptr<connWrapper> conn);

}  // namespace gustmoor::cmd::srv
