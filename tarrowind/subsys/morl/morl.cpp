/*
 * Asks a daemon on a Unix socket about an address and turns its answer into a yes or no: yes when
 * an entry has the white category. The blocking path connects with retries, writes one framed
 * request and reads one framed answer under a single deadline. The other path connects and sends
 * without waiting, then collects the answer in PendingLookup::Advance; where it cannot start, it
 * gives null and leaves the question to the blocking path. Both share the request encoding, the
 * answer checks and the error texts. DefaultAPI chooses between them through one process-wide
 * look-up function that SetLookup can replace.
 */
#include "tarrowind/subsys/morl/morl.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/backoff.h"
#include "base/textfmt.h"
#include "base/oserror.h"
#include "tarrowind/logger/logger.h"
#include "tarrowind/protos/frame.h"
#include "tarrowind/protos/morl.pb.h"

namespace tarrowind::subsys::morl {
namespace {

using Clock = std::chrono::steady_clock;

std::shared_ptr<logger::Logger> Log() { return logger::Named("morl"); }

// The mutex covers only reading and replacing fn; callers copy it out and call the copy unlocked.
struct LookupState {
  std::mutex mu;
  LookupFn fn;
};

// Made on first use, which the language makes thread-safe for a local static, and never deleted,
// so a look-up during process exit still finds it.
LookupState& Lookup() {
  static LookupState* s = [] {
    auto* st = new LookupState;
    st->fn = ProductionIpInWhitelist;
    logger::S()->Debug("Production MORL IP whitelist implementation initialized");
    return st;
  }();
  return *s;
}

class DefaultAPI final : public MorlAPI {
 public:
  base::Result<bool> IpInWhitelist(const common::ip::Addr& addr) const override {
    LookupFn fn;
    {
      auto& st = Lookup();
      std::lock_guard lk(st.mu);
      // A look-up can last through several connects and pauses, so it runs on a copy: holding the
      // lock would stall SetLookup and the other look-ups.
      fn = st.fn;
    }
    // Empty when SetLookup was given an empty function.
    if (!fn) return base::Fail("MORL service implementation not initialized");
    return fn(addr);
  }
  std::unique_ptr<PendingLookup> BeginLookup(const common::ip::Addr& addr) const override {
    using Fn = base::Result<bool> (*)(const common::ip::Addr&);
    bool production = false;
    {
      auto& st = Lookup();
      std::lock_guard lk(st.mu);
      // target gives a pointer only if the stored callable is a plain function pointer of exactly
      // this type. A lambda, even one that calls ProductionIpInWhitelist, counts as a replacement
      // and gets null here, so that the pending path never bypasses it.
      const auto* f = st.fn.target<Fn>();
      production = f && *f == &ProductionIpInWhitelist;
    }
    return production ? BeginProductionLookup(addr) : nullptr;
  }
};

// For op "read" the text is "read: i/o timeout", with ETIMEDOUT attached to the inner error.
base::Error TimeoutError(std::string_view op) {
  return base::Errorf("{}: {}", op, base::Error::Typed("i/o timeout", base::Errno{ETIMEDOUT}));
}

// The time left until the deadline as a socket time-out; none when passed.
bool SetSocketTimeout(int fd, int opt, Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
  // A zero timeval would mean no time-out at all to the socket, so nothing left has to be a
  // failure. No system call has failed then, and errno is left as it was.
  if (left.count() <= 0) return false;
  // With 2,500,000 microseconds left this is 2 seconds and 500,000 microseconds.
  timeval tv{static_cast<time_t>(left.count() / 1000000), static_cast<suseconds_t>(left.count() % 1000000)};
  return setsockopt(fd, SOL_SOCKET, opt, &tv, sizeof tv) == 0;
}

// Sets the connection's read or write time-out to the time left, unless it
// was set so lately that it overshoots the deadline by at most that little:
// a look-up's exchange follows its connect within microseconds, and a
// system call per read and write is a good part of what a look-up costs.
bool ArmTimeout(Conn& conn, bool read) {
  constexpr auto kSlack = std::chrono::milliseconds(1);
  auto now = Clock::now();
  auto& armed = conn.armed(read);
  // Armed at 0 ms with 5000 ms left, a call at 0.8 ms keeps the setting and may block until 5000.8
  // ms; a call at 3 ms sets 4997 ms. Once the deadline has passed the shortcut is closed, and
  // SetSocketTimeout reports the failure.
  if (now - armed <= kSlack && now < conn.deadline()) return true;
  if (!SetSocketTimeout(conn.fd(), read ? SO_RCVTIMEO : SO_SNDTIMEO, conn.deadline())) return false;
  armed = now;
  return true;
}

// A send may take only part of the data. Each turn drops what was taken and arms the time left
// again, so many short sends together still keep to the one deadline.
base::Status WriteAll(Conn& conn, std::string_view data) {
  while (!data.empty()) {
    if (!ArmTimeout(conn, false)) return base::Fail(TimeoutError("write"));
    ssize_t n = ::send(conn.fd(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      // On this blocking socket EAGAIN means that the send time-out ran out.
      if (errno == EAGAIN || errno == EWOULDBLOCK) return base::Fail(TimeoutError("write"));
      return base::Fail(base::Errorf("write: {}", base::ErrnoError(errno)));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

Conn::~Conn() {
  if (fd_ >= 0) ::close(fd_);
}

// Calling Lookup here sets up the shared state, and logs it, before the first question comes.
std::shared_ptr<MorlAPI> NewDefaultAPI() {
  Lookup();
  return std::make_shared<DefaultAPI>();
}

// Takes effect for every DefaultAPI in the process, those already made included; a look-up under
// way finishes with its own copy.
void SetLookup(LookupFn fn) {
  auto& st = Lookup();
  std::lock_guard lk(st.mu);
  st.fn = std::move(fn);
}

base::Result<std::unique_ptr<Conn>> UnixConn(const std::string& path, int timeout_seconds, int deadline_seconds) {
  // Counted from before the connect, which uses up part of it: with 10 seconds, a connect of 2
  // leaves 8 for the exchange.
  auto deadline = Clock::now() + std::chrono::seconds(deadline_seconds);
  auto dial_error = [&](const base::Error& why) {
    return base::Fail(base::Errorf("UnixConn().Dial() terminated with an error: {}",
                                   base::Errorf("dial unix {}: {}", path, why)));
  };
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The path must leave one byte for the closing zero, which comes from the zeroed struct because
  // memcpy adds none.
  if (path.size() >= sizeof sa.sun_path) return dial_error(base::Errorf("connect: {}", base::ErrnoError(EINVAL)));
  std::memcpy(sa.sun_path, path.data(), path.size());

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return dial_error(base::Errorf("socket: {}", base::ErrnoError(errno)));
  // From here on conn owns the descriptor, so each early return below closes it.
  auto conn = std::make_unique<Conn>(fd, path, deadline);
  // A daemon whose backlog is full keeps connect waiting, for at most the
  // send time-out.
  if (!SetSocketTimeout(fd, SO_SNDTIMEO, Clock::now() + std::chrono::seconds(timeout_seconds)))
    return dial_error(base::Errorf("setsockopt: {}", base::ErrnoError(errno)));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int err = errno;
    // The backlog stayed full until the send time-out ran out.
    if (err == EAGAIN) return dial_error(base::Error::Typed("i/o timeout", base::Errno{ETIMEDOUT}));
    return dial_error(base::Errorf("connect: {}", base::ErrnoError(err)));
  }
  // Reads and writes are bounded by the one deadline.
  errno = 0;
  // If the deadline passed without a failing system call, errno is still 0 and the error is given
  // as ETIMEDOUT.
  if (!ArmTimeout(*conn, true) || !ArmTimeout(*conn, false))
    return base::Fail(base::Errorf("UnixConn().SetDeadline() terminated with an error: {}",
                                   base::ErrnoError(errno ? errno : ETIMEDOUT)));
  return conn;
}

// The retries come on top of the first attempt: with retries at 2, connect is called up to three
// times, and the last error says "attempt 2" because its count starts at zero. The backoff can end
// the loop sooner by giving no further wait. Each attempt gets the full time-outs again, and the
// pauses block the calling thread.
base::Result<std::unique_ptr<Conn>> TryConn(const std::string& path, int timeout_seconds, int deadline_seconds,
                                            int retries, const ConnectFn& connect) {
  auto start = Clock::now();
  int attempt = 0;
  // Made at the first failure: seeding its generator costs more than a
  // whole look-up with a daemon that answers.
  std::optional<base::ExponentialBackoff> backoff;
  for (;;) {
    ++attempt;
    auto conn = connect(path, timeout_seconds, deadline_seconds);
    if (conn) return conn;
    Log()->Debugf("tryConn(): {}, {}, attempt: {}\n", conn.error(), base::FormatDuration(Clock::now() - start),
                  attempt);
    auto err = base::Errorf("tryConn() = attempt {}, {}", attempt - 1, conn.error());
    if (attempt > retries) return base::Fail(err);
    if (!backoff) backoff.emplace();
    auto wait = backoff->Next();
    if (!wait) return base::Fail(err);
    std::this_thread::sleep_for(*wait);
  }
}

namespace {

base::Result<quorvantelmorl::SearchIPResponse> DecodeAnswer(const std::string& body) {
  quorvantelmorl::SearchIPResponse resp;
  if (auto st = protos::Decode(body, resp); !st) {
    Log()->Errorf("Buffer processing error: {}", st.error());
    return base::Fail(st.error());
  }
  return resp;
}

// Hands the error back so that logging fits into the expression that builds it. An end of file
// does not pass through here; AnswerStatus logs that one.
base::Error ReadFailed(const base::Error& err) {
  Log()->Errorf("Read error: {}", err);
  return err;
}

// How the exchange ended, however it ended: the failure (logged) of a read
// or of the daemon.
base::Status AnswerStatus(std::string_view path, const base::Result<quorvantelmorl::SearchIPResponse>& resp) {
  if (!resp) {
    Log()->Errorf("failed to get message from {} socket: {}", path, resp.error());
    return base::Fail(resp.error());
  }
  // An error text that is present but empty counts as success. A non-empty one fails the look-up
  // even if the answer also lists entries.
  if (resp->has_error() && !resp->error().empty()) {
    Log()->Errorf("morl respond with error: {}", resp->error());
    return base::Fail(resp->error());
  }
  return {};
}

// The lists of an answer as the exchange ends, however it ended.
base::Result<std::vector<quorvantelmorl::SearchIPResponse_FoundIP>> ListsOf(
    std::string_view path, const base::Result<quorvantelmorl::SearchIPResponse>& resp) {
  if (auto st = AnswerStatus(path, resp); !st) return base::Fail(st.error());
  // Copied, because the answer GetIPLists passes in is a temporary that ends with the call.
  return std::vector<quorvantelmorl::SearchIPResponse_FoundIP>(resp->ips().begin(), resp->ips().end());
}

// A template because it is given both a vector and the answer's own repeated field. It stops at
// the first white entry, so later ones are not logged; no entries gives false.
template <class Entries>
bool AnyWhite(const Entries& found) {
  for (const auto& f : found) {
    Log()->Debugf("MORL IP check: IP={}, Category={}", f.ip(), quorvantelmorl::IpCategory_Name(f.category()));
    if (f.category() == quorvantelmorl::CATEGORY_WHITE) return true;
  }
  return false;
}

base::Error ListsFailed(const base::Error& err) { return base::Errorf("failed to get IP lists from MORL: {}", err); }

base::Result<bool> VerdictOf(const base::Result<std::vector<quorvantelmorl::SearchIPResponse_FoundIP>>& found) {
  if (!found) return base::Fail(ListsFailed(found.error()));
  return AnyWhite(*found);
}

// The same verdict straight from the answer, its entries not copied.
base::Result<bool> VerdictOfAnswer(std::string_view path, const base::Result<quorvantelmorl::SearchIPResponse>& resp) {
  if (auto st = AnswerStatus(path, resp); !st) return base::Fail(ListsFailed(st.error()));
  return AnyWhite(resp->ips());
}

}  // namespace

base::Result<quorvantelmorl::SearchIPResponse> NextMessage(Conn& conn) {
  // Local to the call, so bytes read beyond the first frame are lost with it: a connection is good
  // for one answer.
  protos::FrameSplitter splitter;
  char chunk[protos::kReadChunk];
  std::optional<std::string> body;
  while (!(body = splitter.Next())) {
    base::Error err("");
    if (!ArmTimeout(conn, true)) {
      err = TimeoutError("read");
    } else {
      ssize_t n = ::read(conn.fd(), chunk, sizeof chunk);
      if (n > 0) {
        splitter.Append(std::string_view(chunk, static_cast<size_t>(n)));
        continue;
      }
      // The daemon closed before a whole frame had come, even if part of one did.
      if (n == 0) return base::Fail(protos::ErrEOF());
      if (errno == EINTR) continue;
      err = errno == EAGAIN || errno == EWOULDBLOCK ? TimeoutError("read")
                                                     : base::Errorf("read: {}", base::ErrnoError(errno));
    }
    return base::Fail(ReadFailed(err));
  }
  return DecodeAnswer(*body);
}

// The request in the one-line text form of protocol buffers; the addresses
// in it are address texts, which need no escaping.
namespace {
// Unset fields are left out, and single spaces stand only between fields.
std::string RequestShortText(const quorvantelmorl::SearchIPRequest& req) {
  std::string out;
  auto add = [&out](std::string_view field) {
    if (!out.empty()) out += ' ';
    out += field;
  };
  for (const auto& ip : req.ips()) add(fmt::format("ips: \"{}\"", ip));
  if (req.has_allowtousecache()) add(fmt::format("allowToUseCache: {}", req.allowtousecache()));
  if (req.has_requesttimeout()) add(fmt::format("requestTimeout: {}", req.requesttimeout()));
  return out;
}
}  // namespace

namespace {
// A failure is logged here with the request's text, so callers only pass it on.
base::Result<std::string> RequestFrame(const std::vector<common::ip::Addr>& addrs) {
  quorvantelmorl::SearchIPRequest req;
  for (const auto& a : addrs) req.add_ips(a.String());
  auto frame = protos::EncodeFrame(req);
  if (!frame) Log()->Errorf("Unable to marshal {}: {}", RequestShortText(req), frame.error());
  return frame;
}
}  // namespace

base::Result<std::vector<quorvantelmorl::SearchIPResponse_FoundIP>> GetIPLists(
    Conn& conn, const std::vector<common::ip::Addr>& addrs) {
  auto frame = RequestFrame(addrs);
  if (!frame) return base::Fail(frame.error());
  if (auto st = WriteAll(conn, *frame); !st) {
    Log()->Errorf("failed to write to the {} socket: {}", conn.path(), st.error());
    return base::Fail(st.error());
  }
  return ListsOf(conn.path(), NextMessage(conn));
}

// Each look-up has a connection of its own, closed when conn goes out of scope on return.
base::Result<bool> ProductionIpInWhitelist(const common::ip::Addr& addr) {
  auto conn = TryConn(kSocketPath, kConnTimeoutSeconds, kDeadlineSeconds, kRetries, UnixConn);
  if (!conn) return base::Fail(base::Errorf("failed to connect to MORL service: {}", conn.error()));
  return VerdictOf(GetIPLists(**conn, {addr}));
}

std::unique_ptr<PendingLookup> BeginProductionLookup(const common::ip::Addr& addr) {
  constexpr std::string_view path = kSocketPath;
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof sa.sun_path) return nullptr;
  std::memcpy(sa.sun_path, path.data(), path.size());
  // Non-blocking, so connect either succeeds at once or fails, and the later reads in Advance
  // return at once too. On each null return below, UniqueFd closes the socket.
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.Valid()) return nullptr;
  auto deadline = Clock::now() + std::chrono::seconds(kDeadlineSeconds);
  // A daemon whose backlog is full would keep connect waiting: that one is
  // asked the waiting way, with its time-outs and retries.
  if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return nullptr;
  auto frame = RequestFrame({addr});
  if (!frame) return nullptr;
  // A request of a few dozen bytes on a fresh connection goes in whole; a
  // socket that takes less is left to the waiting way too.
  ssize_t n = ::send(fd.Get(), frame->data(), frame->size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  // Covers a failed send as well as a short one. The blocking path then sends the whole request
  // again on a new connection.
  if (n != static_cast<ssize_t>(frame->size())) return nullptr;
  return std::make_unique<PendingLookup>(std::move(fd), path, deadline);
}

// Returns nothing while the answer is incomplete and the deadline has not passed. The caller has
// to call again when input arrives, and also after the deadline, since only a call notices that it
// has passed. Once a result is returned the descriptor is given up, so there must be no further
// call.
std::optional<base::Result<bool>> PendingLookup::Advance() {
  char chunk[protos::kReadChunk];
  std::optional<std::string> body;
  // splitter_ is a member, so half a frame read in one call is completed by the next.
  while (!(body = splitter_.Next())) {
    ssize_t n = ::read(fd_.Get(), chunk, sizeof chunk);
    if (n > 0) {
      splitter_.Append(std::string_view(chunk, static_cast<size_t>(n)));
      continue;
    }
    base::Error err("");
    if (n == 0) {
      err = protos::ErrEOF();
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // The clock is checked only when there is nothing to read, so an answer that has already
      // arrived counts even after the deadline.
      if (Clock::now() < deadline_) return std::nullopt;
      err = ReadFailed(TimeoutError("read"));
    } else {
      err = ReadFailed(base::Errorf("read: {}", base::ErrnoError(errno)));
    }
    fd_.Reset();
    // The failure goes through the same checks as an answer, which gives it the log line and the
    // error prefix of the blocking path.
    return VerdictOfAnswer(path_, base::Result<quorvantelmorl::SearchIPResponse>(base::Fail(err)));
  }
  fd_.Reset();
  return VerdictOfAnswer(path_, DecodeAnswer(*body));
}

}  // namespace tarrowind::subsys::morl
