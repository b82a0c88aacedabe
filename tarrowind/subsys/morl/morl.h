#pragma once
// Look-ups of one address in the WAF daemon's lists over its Unix socket:
// one connection, one framed SearchIPRequest and one framed SearchIPResponse
// per look-up.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "tarrowind/common/ip/addr.h"

namespace quorvantelmorl {
class SearchIPResponse;
class SearchIPResponse_FoundIP;
}  // namespace quorvantelmorl

namespace tarrowind::subsys::morl {

inline constexpr const char* kSocketPath = "/var/run/rovovazerarurod/iplist.sock";
inline constexpr int kConnTimeoutSeconds = 3;
inline constexpr int kDeadlineSeconds = 10;
inline constexpr int kRetries = 3;

class MorlAPI {
 public:
  virtual ~MorlAPI() = default;
  // Whether the daemon lists the address as allowed. Every failure gives
  // false with the error; the caller decides what a failure means.
  virtual base::Result<bool> IpInWhitelist(const common::ip::Addr& addr) const = 0;
};

// The process's client; it asks through the process-wide look-up function.
std::shared_ptr<MorlAPI> NewDefaultAPI();

using LookupFn = std::function<base::Result<bool>(const common::ip::Addr&)>;
// Replaces the process-wide look-up function (start-up only); an empty
// function makes every look-up fail with "MORL service implementation not
// initialized".
void SetLookup(LookupFn fn);

// One look-up over the daemon's socket.
base::Result<bool> ProductionIpInWhitelist(const common::ip::Addr& addr);

// An open connection to the daemon with one deadline for all its reads and
// writes.
class Conn {
 public:
  Conn(int fd, std::string path, std::chrono::steady_clock::time_point deadline)
      : fd_(fd), path_(std::move(path)), deadline_(deadline) {}
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  std::chrono::steady_clock::time_point deadline() const { return deadline_; }
  // When the read (SO_RCVTIMEO) or write (SO_SNDTIMEO) time-out was last set
  // to the time left until the deadline.
  std::chrono::steady_clock::time_point& armed(bool read) { return read ? read_armed_ : write_armed_; }

 private:
  int fd_;
  std::string path_;
  std::chrono::steady_clock::time_point deadline_;
  std::chrono::steady_clock::time_point read_armed_{}, write_armed_{};
};

using ConnectFn = std::function<base::Result<std::unique_ptr<Conn>>(const std::string& path, int timeout_seconds,
                                                                    int deadline_seconds)>;

// Connects with `connect`, retrying up to `retries` times under an
// exponential back-off.
base::Result<std::unique_ptr<Conn>> TryConn(const std::string& path, int timeout_seconds, int deadline_seconds,
                                            int retries, const ConnectFn& connect);
// One connection attempt; the deadline is counted from now.
base::Result<std::unique_ptr<Conn>> UnixConn(const std::string& path, int timeout_seconds, int deadline_seconds);

// One request-answer exchange for the addresses.
base::Result<std::vector<quorvantelmorl::SearchIPResponse_FoundIP>> GetIPLists(
    Conn& conn, const std::vector<common::ip::Addr>& addrs);
// Reads one framed answer.
base::Result<quorvantelmorl::SearchIPResponse> NextMessage(Conn& conn);

}  // namespace tarrowind::subsys::morl
