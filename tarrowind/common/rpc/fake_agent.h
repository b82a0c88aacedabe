#pragma once
// A stand-in for the companion agent in tests: listens on a Unix socket,
// records each request line and answers as the test says.
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/sync.h"

namespace tarrowind::common::rpc::testing {

struct FakeReply {
  std::vector<std::string> chunks;  // written one by one, a few ms apart
  bool hold_open = false;           // keep the connection open until the fake stops
};

class FakeAgent {
 public:
  using Handler = std::function<FakeReply(const std::string& request_line)>;
  // Starts listening at `path` at once.
  FakeAgent(std::string path, Handler handler);
  ~FakeAgent();
  FakeAgent(const FakeAgent&) = delete;
  FakeAgent& operator=(const FakeAgent&) = delete;

  // The request lines received so far, newlines removed.
  std::vector<std::string> Requests() const;
  size_t RequestCount() const;
  void SetHandler(Handler handler);

 private:
  void AcceptLoop();
  void Serve(int fd);

  std::string path_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  base::StopSignal stop_;
  mutable std::mutex mu_;
  Handler handler_;
  std::vector<std::string> requests_;
  std::vector<std::thread> conns_;
  std::thread accept_;
};

// A reply of one chunk, then close.
inline FakeReply Say(std::string text) { return FakeReply{{std::move(text)}, false}; }

}  // namespace tarrowind::common::rpc::testing
