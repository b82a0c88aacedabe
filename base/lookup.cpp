#include "base/lookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>

#include <fmt/format.h>

namespace base {
namespace {

// The look-up's end (its completion callback) and the context's end wake a
// waiting caller. Nothing tells when a stop flag turns, so a caller with one
// looks at it this often; and should the C library fail to start the
// callback's thread, the look-up's own state is looked at again after a
// while.
constexpr auto kFlagSlice = std::chrono::milliseconds(20);
constexpr auto kRecheck = std::chrono::seconds(1);

// One getaddrinfo_a request. The C library owns it until it completes, which
// may be after the caller gave up, so the completion callback holds a
// reference.
struct AddrRequest {
  std::string name;
  addrinfo hints{};
  gaicb cb{};
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  ~AddrRequest() {
    if (cb.ar_result) freeaddrinfo(cb.ar_result);
  }
  void Wake() {
    { std::lock_guard lk(mu); }
    cv.notify_all();
  }
};

void ReleaseRequest(sigval sv) {
  auto* hold = static_cast<std::shared_ptr<AddrRequest>*>(sv.sival_ptr);
  {
    std::lock_guard lk((*hold)->mu);
    (*hold)->done = true;
  }
  (*hold)->cv.notify_all();
  delete hold;
}

std::optional<std::string> CanonicalIP(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  char text[INET6_ADDRSTRLEN] = {};
  for (int family : {AF_INET, AF_INET6})
    if (inet_pton(family, host.c_str(), buf) == 1 && inet_ntop(family, buf, text, sizeof text)) return text;
  return std::nullopt;
}

}  // namespace

Error DNSLookupError(const std::string& name, int gai_err, int sys_err) {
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
  return Error::Typed<DNSError>(fmt::format("lookup {}: {}", name, text), kind);
}

Error DNSTimeoutError(const std::string& name) {
  return Error::Typed<DNSError>(fmt::format("lookup {}: i/o timeout", name), DNSError{name, true, false},
                                {ErrDeadlineExceeded()});
}

Result<std::vector<std::string>> LookupHost(const Context& ctx, const std::string& host, Deadline deadline,
                                            const std::atomic<bool>* cancel) {
  if (auto ip = CanonicalIP(host)) return std::vector<std::string>{*ip};
  auto stopped = [&]() -> std::optional<Error> {
    if (auto e = ctx.Err()) return Error::Typed<DNSError>(fmt::format("lookup {}: {}", host, e->Message()),
                                                          DNSError{host}, {*e});
    if (cancel && cancel->load())
      return Error::Typed<DNSError>(fmt::format("lookup {}: {}", host, ErrCanceled().Message()), DNSError{host},
                                    {ErrCanceled()});
    return std::nullopt;
  };
  if (auto e = stopped()) return Fail(*e);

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
    return Fail(DNSLookupError(host, rc, errno));
  }
  // Leaves the request to the C library: removed when still queued,
  // otherwise released by its callback when it ends.
  auto abandon = [&] {
    if (gai_cancel(&req->cb) == EAI_CANCELED) delete hold;
  };

  // Registered before the request's lock is taken: a context that has
  // already ended runs it at once, on this thread.
  auto reg = ctx.OnDone([req] { req->Wake(); });
  for (;;) {
    int st = gai_error(&req->cb);
    if (st != EAI_INPROGRESS) {
      if (st != 0) return Fail(DNSLookupError(host, st, errno));
      break;
    }
    if (auto e = stopped()) {
      abandon();
      return Fail(*e);
    }
    Clock::time_point until = Clock::now() + kRecheck;
    if (deadline) {
      if (*deadline <= Clock::now()) {
        abandon();
        return Fail(DNSTimeoutError(host));
      }
      until = std::min(until, *deadline);
    }
    if (cancel) until = std::min(until, Clock::now() + kFlagSlice);
    std::unique_lock lk(req->mu);
    req->cv.wait_until(lk, until, [&] { return req->done || ctx.Done(); });
  }

  std::vector<std::string> out;
  for (addrinfo* ai = req->cb.ar_result; ai; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    const void* src = ai->ai_family == AF_INET
                          ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr)
                          : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr);
    if (!inet_ntop(ai->ai_family, src, buf, sizeof buf)) continue;
    if (std::find(out.begin(), out.end(), buf) == out.end()) out.emplace_back(buf);
  }
  if (out.empty()) return Fail(DNSLookupError(host, EAI_NONAME, 0));
  return out;
}

}  // namespace base
