#include "tarrowind/plugins/sensor/calvernet/calvernet.h"

#include <poll.h>
#include <pwd.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "base/textfmt.h"
#include "base/oserror.h"
#include "base/taskgroup.h"
#include "tarrowind/common/unixsock/unixsock.h"
#include "tarrowind/logger/logger.h"
#include "tarrowind/protos/frame.h"
#include "tarrowind/protos/message.pb.h"

namespace tarrowind::plugins::sensor::calvernet {
namespace {

struct Owner {
  uid_t uid;
  gid_t gid;
};

base::Result<Owner> LookupUser(const std::string& name) {
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  int rc = ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found);
  if (rc != 0) return base::Fail(base::Errorf("user: lookup username {}: {}", name, base::ErrnoError(rc)));
  if (!found) return base::Fail(fmt::format("user: unknown user {}", name));
  return Owner{pw.pw_uid, pw.pw_gid};
}

// The head of a frame in hexadecimal, clipped like other outside text in
// the log: a frame of 64 KiB would otherwise be a line of 131 KB.
std::string Hex(std::string_view b) {
  static constexpr char kHex[] = "0123456789abcdef";
  const size_t n = std::min(b.size(), base::kLogTextMax / 2);
  std::string out;
  out.reserve(n * 2 + 3);
  for (unsigned char c : b.substr(0, n)) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  if (n < b.size()) out += "...";
  return out;
}

}  // namespace

std::shared_ptr<CalverNetSensor> New(std::string socket_path, std::string user, Limits limits) {
  return std::make_shared<CalverNetSensor>(std::move(socket_path), std::move(user), limits);
}

CalverNetSensor::CalverNetSensor(std::string socket_path, std::string user, Limits limits)
    : socketPath_(std::move(socket_path)),
      user_(std::move(user)),
      checkInterval_(limits.socketCheckInterval),
      slots_({limits.maxConnections, limits.maxIdleConnections}) {}

CalverNetSensor::~CalverNetSensor() {
  stop_.cancel();
  slots_.Stop();
  wg_.Wait();
  slots_.Wait();
}

base::Status CalverNetSensor::Start(std::shared_ptr<Writer> bus) {
  std::lock_guard lk(mu_);
  if (started_) return base::Fail("listener already started");
  bus_ = std::move(bus);
  logger::S()->Infof("Starting CalverNet Sensor on {}", socketPath_);
  if (::unlink(socketPath_.c_str()) != 0 && errno != ENOENT)
    return base::Fail(base::PathError("remove", socketPath_, errno));
  auto owner = LookupUser(user_);
  if (!owner) return std::unexpected(owner.error());
  // Only the socket goes to the web shield's user: its directory holds the
  // agent's other sockets too.
  owner_ = owner->uid;
  group_ = owner->gid;
  auto fd = common::unixsock::ListenAtomic(socketPath_, SocketOptions());
  if (!fd) return std::unexpected(fd.error());
  listener_ = std::move(*fd);
  socketWatch_ = std::make_unique<common::unixsock::SocketFileWatch>(socketPath_);
  if (auto st = slots_.Start(); !st) return st;
  started_ = true;
  auto self = shared_from_this();
  wg_.Add();
  auto t = base::StartThread([self] {
    self->AcceptConnections();
    self->wg_.Done();
  });
  if (!t) {
    wg_.Done();
    return std::unexpected(t.error());
  }
  t->detach();
  return {};
}

common::unixsock::Options CalverNetSensor::SocketOptions() const {
  common::unixsock::Options o;
  o.uid = owner_;
  o.gid = group_;
  o.temp_prefix = ".calvernet-";
  return o;
}

bool CalverNetSensor::CheckSocketFile(bool event) {
  if (event && !socketWatch_->Take(stop_.ctx)) return false;
  std::lock_guard lk(mu_);
  if (stop_.ctx.Done()) return false;
  // Another file at the path is left alone; only a missing one keeps the
  // web shield from reaching the agent.
  auto made = common::unixsock::RelistenIfMissing(socketPath_, SocketOptions(), listener_.Get());
  socketWatch_->Rearm();
  if (!made) {
    logger::S()->Errorf("Socket file {} is gone and cannot be made again: {}", base::Quote(socketPath_), made.error());
    return false;
  }
  if (!*made) return false;
  logger::S()->Warnf("Socket file {} was gone: made it again", base::Quote(socketPath_));
  return true;
}

void CalverNetSensor::Stop() {
  std::lock_guard lk(mu_);
  if (!started_) return;
  stop_.cancel();
  slots_.Stop();
}

void CalverNetSensor::Wait() {
  wg_.Wait();
  slots_.Wait();
  logger::S()->Info("Plugin CalverNetSensor has finished");
}

// A connection of the web shield: the frames read so far.
class ShieldConn : public common::unixsock::ConnSlots::Conn {
 public:
  using Next = common::unixsock::ConnSlots::Next;
  ShieldConn(CalverNetSensor* s, base::UniqueFd fd) : s_(s), fd_(std::move(fd)) {}
  int Fd() const override { return fd_.Get(); }
  void Abandon() override { ::shutdown(fd_.Get(), SHUT_RDWR); }

  // Reads what has arrived; a peer that keeps writing gives up its slot
  // after a while, so that others get theirs.
  Next Serve() override {
    char buf[protos::kReadChunk];
    for (size_t budget = 64 * 1024; budget > 0;) {
      if (s_->stop_.ctx.Done()) return Next::kEnd;
      ssize_t n = ::read(fd_.Get(), buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return Next::kWait;
        logger::S()->Errorf("Read error: {}", base::Errorf("read: {}", base::ErrnoError(errno)));
        return Next::kEnd;
      }
      if (n == 0) return Next::kEnd;
      budget -= std::min(budget, static_cast<size_t>(n));
      frames_.Append(std::string_view(buf, static_cast<size_t>(n)));
      while (auto body = frames_.Next()) s_->ProcessMessage(*body);
    }
    return Next::kAgain;
  }

 private:
  CalverNetSensor* const s_;
  base::UniqueFd fd_;
  protos::FrameSplitter frames_;
};

void CalverNetSensor::AcceptConnections() {
  const auto& ctx = stop_.ctx;
  // The listener and the socket file's watch, waited on together.
  base::UniqueFd ep(::epoll_create1(EPOLL_CLOEXEC));
  auto watch = [&](int fd) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    if (ep.Valid() && fd >= 0 && ::epoll_ctl(ep.Get(), EPOLL_CTL_ADD, fd, &ev) != 0) ep.Reset();
  };
  watch(listener_.Get());
  watch(socketWatch_->Fd());
  // Connections wait for their frames parked, not in a thread; only while
  // that many wait for a thread do new ones wait in the listener's queue.
  while (slots_.WaitRoom(ctx)) {
    if (int c = ::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK); c >= 0) {
      slots_.Park(std::make_shared<ShieldConn>(this, base::UniqueFd(c)));
      continue;
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      logger::S()->Errorf("Error accepting connection: {}", base::Errorf("accept: {}", base::ErrnoError(errno)));
      ctx.WaitFor(std::chrono::milliseconds(50));
      continue;
    }
    const bool told = ep.Valid() && socketWatch_->Armed();
    auto st = base::WaitFd(ctx, ep.Valid() ? ep.Get() : listener_.Get(), POLLIN,
                           told ? base::Deadline() : base::Deadline(base::Clock::now() + checkInterval_));
    if (ctx.Done()) break;
    if (!st && !st.error().Is(base::ErrIOTimeout())) {
      logger::S()->Errorf("Error accepting connection: {}", st.error());
      ctx.WaitFor(std::chrono::milliseconds(50));
      continue;
    }
    // The new listener has the old one's number, but not its place in the
    // poll set.
    if (CheckSocketFile(/*event=*/st.has_value())) watch(listener_.Get());
  }
  listener_.Reset();
  logger::S()->Info("Listener has been closed, stopping accept loop.");
}

void CalverNetSensor::ProcessMessage(std::string_view body) {
  qtelparcel::SendInfo info;
  if (auto st = protos::Decode(body, info); !st) {
    logger::S()->Errorf("Error unmarshaling message: {}, data: {}", base::EscapeClip(st.error().Message()), Hex(body));
    return;
  }
  if (info.method() != qtelparcel::SendInfo::CALVERNET) return;
  if (!info.has_calvn() || !info.calvn().has_captcha() || info.calvn().captcha() != qtelparcel::CalverNetData::PASSED)
    return;
  logger::S()->Info("Captcha passed, preparing to send unblock request.");
  auto env = std::make_shared<messages::Envelope>();
  env->Type = messages::MessageType::ClientUnblock;
  env->Content = messages::MessageClientUnblockRequest{info.ip(), {0, 0}};
  if (bus_) bus_->SendWhenRoom(std::move(env), stop_.ctx);
}

}  // namespace tarrowind::plugins::sensor::calvernet
