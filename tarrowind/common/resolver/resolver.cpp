#include "tarrowind/common/resolver/resolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <atomic>
#include <thread>

#include "base/taskgroup.h"

#include <fmt/format.h>

#include "base/context.h"

namespace tarrowind::common::resolver {
namespace {

base::Error LookupError(const std::string& name, int gai_err, int sys_err) {
  DNSError kind{name};
  std::string text;
  switch (gai_err) {
    case EAI_NONAME:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
      kind.is_not_found = true;
      text = "no such host";
      break;
    case EAI_SYSTEM:
      text = std::strerror(sys_err);
      break;
    default:
      text = gai_strerror(gai_err);
  }
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return base::Error::Typed<DNSError>(fmt::format("lookup {}: {}", name, text), kind);
}

base::Error TimeoutError(const std::string& name) {
  return base::Error::Typed<DNSError>(fmt::format("lookup {}: i/o timeout", name), DNSError{name, true, false},
                                      {base::ErrDeadlineExceeded()});
}

// One getaddrinfo_a request. glibc owns it until it completes, which may be
// after the caller gave up, so the completion callback holds a reference.
struct AddrRequest {
  std::string name;
  addrinfo hints{};
  gaicb cb{};
  ~AddrRequest() {
    if (cb.ar_result) freeaddrinfo(cb.ar_result);
  }
};

void ReleaseRequest(sigval sv) { delete static_cast<std::shared_ptr<AddrRequest>*>(sv.sival_ptr); }

// A reverse look-up has no asynchronous form in the C library, so it runs on
// a task of its own; a caller that gave up leaves it to finish alone.
struct NameRequest {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int gai_err = 0;
  int sys_err = 0;
  std::string host;
};

}  // namespace

base::Result<std::vector<std::string>> Resolver::LookupIP(const std::string& host) {
  auto req = std::make_shared<AddrRequest>();
  req->name = host;
  req->hints.ai_family = AF_UNSPEC;
  req->hints.ai_socktype = SOCK_STREAM;  // one entry per address
  req->cb.ar_name = req->name.c_str();
  req->cb.ar_request = &req->hints;
  auto* hold = new std::shared_ptr<AddrRequest>(req);
  sigevent sev{};
  sev.sigev_notify = SIGEV_THREAD;
  sev.sigev_notify_function = ReleaseRequest;
  sev.sigev_value.sival_ptr = hold;
  gaicb* list[1] = {&req->cb};
  if (int rc = getaddrinfo_a(GAI_NOWAIT, list, 1, &sev); rc != 0) {
    delete hold;
    return base::Fail(LookupError(host, rc, errno));
  }

  auto deadline = base::DeadlineAfter(DNSResolverTimeout);
  for (;;) {
    int st = gai_error(&req->cb);
    if (st != EAI_INPROGRESS) {
      if (st != 0) return base::Fail(LookupError(host, st, errno));
      break;
    }
    auto left = deadline - base::Clock::now();
    if (left <= base::Duration::zero()) {
      // Removed when still queued; otherwise the callback releases it.
      if (gai_cancel(&req->cb) == EAI_CANCELED) delete hold;
      return base::Fail(TimeoutError(host));
    }
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    const gaicb* wait[1] = {&req->cb};
    gai_suspend(wait, 1, &ts);
  }

  std::vector<std::string> out;
  for (addrinfo* ai = req->cb.ar_result; ai; ai = ai->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    const void* src = ai->ai_family == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr)
                                               : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr);
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    if (!inet_ntop(ai->ai_family, src, buf, sizeof buf)) continue;
    if (std::find(out.begin(), out.end(), buf) == out.end()) out.emplace_back(buf);
  }
  return out;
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
  auto t = base::StartThread([req, ss, len] {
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
  if (!t) {
    in_flight.fetch_sub(1);
    return base::Fail(base::Error::Typed<DNSError>(fmt::format("lookup {}: {}", addr, t.error().Message()),
                                                   DNSError{addr}, {t.error()}));
  }
  t->detach();

  std::unique_lock lk(req->mu);
  if (!req->cv.wait_for(lk, DNSResolverTimeout, [&] { return req->done; })) return base::Fail(TimeoutError(addr));
  if (req->gai_err != 0) return base::Fail(LookupError(addr, req->gai_err, req->sys_err));
  std::string name = req->host;
  if (!name.ends_with('.')) name += '.';
  return std::vector<std::string>{name};
}

}  // namespace tarrowind::common::resolver
