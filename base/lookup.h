#pragma once
// Forward name look-ups through the system's resolver that a caller can stop
// waiting for: a name server that never answers holds up nobody who has
// somewhere else to be. The look-up itself runs on the C library's own
// threads and is left to finish alone when its caller gives up.
#include <atomic>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fdio.h"

namespace base {

// Kind of a failed look-up, found with Error::As<DNSError>().
struct DNSError {
  std::string name;
  bool is_timeout = false;
  bool is_not_found = false;
};

// "lookup <name>: <why>" for a getaddrinfo or getnameinfo failure code
// (`sys_err` is errno, for EAI_SYSTEM).
Error DNSLookupError(const std::string& name, int gai_err, int sys_err);
// "lookup <name>: i/o timeout", wrapping ErrDeadlineExceeded().
Error DNSTimeoutError(const std::string& name);

// The IPv4 and IPv6 addresses of `host` as texts, each once, in the
// resolver's order; an address text is its own answer. The wait ends when
// `ctx` ends ("lookup <host>: " and the context's error), when `deadline`
// passes (DNSTimeoutError) or when `*cancel` turns true (ErrCanceled()).
Result<std::vector<std::string>> LookupHost(const Context& ctx, const std::string& host, Deadline deadline = {},
                                            const std::atomic<bool>* cancel = nullptr);

}  // namespace base
