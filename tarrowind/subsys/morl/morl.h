#pragma once
// Look-ups of one address in the WAF daemon's lists over its Unix socket:
// one connection, one framed SearchIPRequest and one framed SearchIPResponse
// per look-up.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/fdio.h"
#include "tarrowind/common/ip/addr.h"
#include "tarrowind/protos/frame.h"

namespace quorvantelmorl {
class SearchIPResponse;
class SearchIPResponse_FoundIP;
}  // namespace quorvantelmorl

namespace tarrowind::subsys::morl {

inline constexpr const char* kSocketPath = "/var/run/rovovazerarurod/iplist.sock";
inline constexpr int kConnTimeoutSeconds = 3;
inline constexpr int kDeadlineSeconds = 10;
inline constexpr int kRetries = 3;

class PendingLookup;

class MorlAPI {
 public:
  virtual ~MorlAPI() = default;
  // Whether the daemon lists the address as allowed. Every failure gives
  // false with the error; the caller decides what a failure means.
  virtual base::Result<bool> IpInWhitelist(const common::ip::Addr& addr) const = 0;
  // The same look-up with no thread waiting for the answer: the request is
  // written and the answer is read once it has arrived. None when the
  // daemon cannot be asked that way at once (the socket busy or away, a
  // look-up function of its own set): IpInWhitelist then asks, with its
  // retries.
  virtual std::unique_ptr<PendingLookup> BeginLookup(const common::ip::Addr& addr) const {
    (void)addr;
    return nullptr;
  }
};

// A look-up whose request the daemon has; its answer is read as it arrives.
class PendingLookup {
 public:
  // `path` names the socket in log lines; it outlives the look-up (the
  // socket path is a constant).
  PendingLookup(base::UniqueFd fd, std::string_view path, std::chrono::steady_clock::time_point deadline)
      : fd_(std::move(fd)), path_(path), deadline_(deadline) {}
  PendingLookup(const PendingLookup&) = delete;
  PendingLookup& operator=(const PendingLookup&) = delete;
  // Readable when there is more of the answer (or its end).
  int fd() const { return fd_.Get(); }
  std::chrono::steady_clock::time_point deadline() const { return deadline_; }
  // Reads what has arrived, never waiting: none while the answer is
  // incomplete and the deadline has not passed; else what IpInWhitelist
  // would have given, with the same log entries.
  std::optional<base::Result<bool>> Advance();

 private:
  base::UniqueFd fd_;
  std::string_view path_;
  std::chrono::steady_clock::time_point deadline_;
  protos::FrameSplitter splitter_;
};

// A look-up begun on the daemon's socket; none when the socket does not
// take the connection and the request at once.
std::unique_ptr<PendingLookup> BeginProductionLookup(const common::ip::Addr& addr);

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
