#pragma once
// For tests: a stand-in for the WAF daemon's look-up socket. It reads one
// framed SearchIPRequest per connection, records it and answers with the
// bytes its handler gives, written in separate pieces.
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tarrowind/protos/morl.pb.h"

namespace tarrowind::subsys::morl::testing {

struct Reply {
  // Written one after the other, with a short pause between, so that the
  // reader is likely to see them in separate reads.
  std::vector<std::string> pieces;
  // Keep the connection open without a word more until the client leaves.
  bool hang = false;
};

class FakeDaemon {
 public:
  using Handler = std::function<Reply(const quorvantelmorl::SearchIPRequest&)>;

  // Listens on `path`, creating its directory. `workers` connections are
  // served at once, as the real daemon does; one keeps the requests of a
  // test in the order they were made.
  explicit FakeDaemon(std::string path, Handler handler = {}, int workers = 1);
  ~FakeDaemon();
  FakeDaemon(const FakeDaemon&) = delete;
  FakeDaemon& operator=(const FakeDaemon&) = delete;

  void SetHandler(Handler h);
  // From now on each answer waits, its connection open, until
  // ReleaseAnswers (for good) or until the client leaves.
  void HoldAnswers() { holding_ = true; }
  void ReleaseAnswers();
  // Connections whose answers are held at this moment.
  size_t Held() const { return held_.load(); }
  // Every request read so far, in order.
  std::vector<quorvantelmorl::SearchIPRequest> Requests() const;
  size_t RequestCount() const;

  // The frame of an answer; encoded without checking required fields.
  static std::string Frame(const quorvantelmorl::SearchIPResponse& resp);
  // An answer listing (address, category) pairs, with an optional error.
  static quorvantelmorl::SearchIPResponse Answer(const std::vector<std::pair<std::string, int>>& ips,
                                                 std::optional<std::string> error = std::nullopt);
  // A handler that always sends `resp` in one piece.
  static Handler Always(const quorvantelmorl::SearchIPResponse& resp);

 private:
  void Serve();
  void HandleConn(int fd);

  std::string path_;
  int listen_fd_ = -1;
  int stop_fd_ = -1;
  int release_fd_ = -1;
  std::atomic<bool> holding_{false};
  std::atomic<size_t> held_{0};
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  Handler handler_;
  std::vector<quorvantelmorl::SearchIPRequest> requests_;
  std::vector<std::thread> threads_;
};

}  // namespace tarrowind::subsys::morl::testing
