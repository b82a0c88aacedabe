#include "tarrowind/common/resolver/resolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <atomic>
#include <chrono>
#include <thread>

#include "base/taskgroup.h"

#include <fmt/format.h>

#include "base/context.h"
#include "base/lookup.h"

namespace tarrowind::common::resolver {
namespace {

// A reverse look-up has no asynchronous form in the C library, so it runs on
// a thread of its own; a caller that gave up leaves it to finish alone.
struct NameRequest {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int gai_err = 0;
  int sys_err = 0;
  std::string host;
};

// The threads of the reverse look-ups are kept a while for the next one: an
// attack brings a look-up per incident, and starting a thread for each cost
// more than the look-up. The in-flight bound keeps every admitted look-up a
// thread of its own; an idle agent keeps none.
base::WorkerPool& ReverseLookupThreads() {
  // Never destroyed: a thread may still finish a look-up at exit.
  static auto* pool = new base::WorkerPool(kMaxReverseLookups, std::chrono::seconds(10));
  return *pool;
}

}  // namespace

base::Result<std::vector<std::string>> Resolver::LookupIP(const std::string& host) {
  return base::LookupHost(base::Context::Background(), host, base::DeadlineAfter(DNSResolverTimeout));
}

base::Result<std::vector<std::string>> Resolver::LookupAddr(const std::string& addr) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, addr.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    len = sizeof *v4;
  } else if (inet_pton(AF_INET6, addr.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    len = sizeof *v6;
  } else {
    return base::Fail(base::Error::Typed<DNSError>(fmt::format("lookup {}: unrecognized address", addr), DNSError{addr}));
  }

  static std::atomic<int> in_flight{0};
  if (in_flight.fetch_add(1) >= kMaxReverseLookups) {
    in_flight.fetch_sub(1);
    return base::Fail(
        base::Error::Typed<DNSError>(fmt::format("lookup {}: too many look-ups in flight", addr), DNSError{addr}));
  }
  auto req = std::make_shared<NameRequest>();
  auto started = ReverseLookupThreads().Post([req, ss, len] {
    char host[NI_MAXHOST] = {};
    int rc = getnameinfo(reinterpret_cast<const sockaddr*>(&ss), len, host, sizeof host, nullptr, 0, NI_NAMEREQD);
    int err = errno;
    {
      std::lock_guard lk(req->mu);
      req->gai_err = rc;
      req->sys_err = err;
      req->host = host;
      req->done = true;
      req->cv.notify_all();
    }
    in_flight.fetch_sub(1);
  });
  if (!started) {
    in_flight.fetch_sub(1);
    return base::Fail(base::Error::Typed<DNSError>(fmt::format("lookup {}: {}", addr, started.error().Message()),
                                                   DNSError{addr}, {started.error()}));
  }

  std::unique_lock lk(req->mu);
  if (!req->cv.wait_for(lk, DNSResolverTimeout, [&] { return req->done; })) return base::Fail(base::DNSTimeoutError(addr));
  if (req->gai_err != 0) return base::Fail(base::DNSLookupError(addr, req->gai_err, req->sys_err));
  std::string name = req->host;
  if (!name.ends_with('.')) name += '.';
  return std::vector<std::string>{name};
}

}  // namespace tarrowind::common::resolver
