#include "tarrowind/plugins/sensor/dos_detector/dos_detector.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/fdio.h"
#include "base/oserror.h"
#include "base/taskgroup.h"
#include "base/timer.h"
#include "tarrowind/common/strategy_type.h"
#include "tarrowind/logger/logger.h"

namespace tarrowind::plugins::sensor::dosdetector {
namespace {

// "2026-01-02 15:04:05.123456789 +0100 CET", the local time as the
// incident's message starts.
std::string NowText() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count() % 1000000000;
  std::tm tm{};
  localtime_r(&t, &tm);
  char date[64], zone[32];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
  std::strftime(zone, sizeof zone, "%z %Z", &tm);
  return fmt::format("{}.{:09d} {}", date, ns, zone);
}

// An address of `n` bytes (4 or 16) in network order as text.
std::string AddressBytesText(const uint8_t* bytes, size_t n) {
  char buf[INET6_ADDRSTRLEN] = {};
  // A dual-stack listener's IPv4 clients are in the IPv6 table as
  // ::ffff:a.b.c.d; they are IPv4 clients and are named so.
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (n == 16 && std::memcmp(bytes, kMapped, sizeof kMapped) == 0) {
    inet_ntop(AF_INET, bytes + 12, buf, sizeof buf);
    return buf;
  }
  inet_ntop(n == 4 ? AF_INET : AF_INET6, bytes, buf, sizeof buf);
  return buf;
}

// One address of /proc/net/tcp or tcp6: the kernel writes each 32-bit word
// in the host's byte order.
std::string AddressText(std::string_view hex) {
  uint8_t bytes[16] = {};
  size_t n = hex.size() / 2;
  if (n != 4 && n != 16) return "";
  for (size_t w = 0; w < n / 4; ++w) {
    uint32_t word = static_cast<uint32_t>(std::stoul(std::string(hex.substr(w * 8, 8)), nullptr, 16));
    std::memcpy(bytes + w * 4, &word, 4);
  }
  return AddressBytesText(bytes, n);
}

const char* StateName(int st) {
  static const char* names[] = {"",          "ESTABLISHED", "SYN_SENT", "SYN_RECV", "FIN_WAIT1", "FIN_WAIT2",
                                "TIME_WAIT", "CLOSE",       "CLOSE_WAIT", "LAST_ACK", "LISTEN",   "CLOSING"};
  return st >= 1 && st <= 11 ? names[st] : "";
}

base::Status ReadTable(const std::string& path, std::vector<Connection>& out) {
  std::ifstream in(path);
  if (!in) return base::Fail(base::PathError("open", path, errno));
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream ss(line);
    std::string sl, local, remote, state;
    if (!(ss >> sl >> local >> remote >> state)) continue;
    auto lc = local.find(':'), rc = remote.find(':');
    if (lc == std::string::npos || rc == std::string::npos) continue;
    Connection c;
    c.remote = AddressText(std::string_view(remote).substr(0, rc));
    c.localPort = static_cast<int>(std::stoul(local.substr(lc + 1), nullptr, 16));
    c.status = StateName(static_cast<int>(std::stoul(state, nullptr, 16)));
    out.push_back(std::move(c));
  }
  return {};
}

// The established TCP sockets of both families from the kernel's socket
// diagnostics. The older form of the request (TCPDIAG_GETSOCK) asks for
// every family at once: the kernel walks its table of connections once,
// where /proc/net/tcp and tcp6 walk all of it once per family. On a host
// with much memory that table has hundreds of thousands of buckets, and the
// walk, about a millisecond even when the table is empty, was most of what
// an idle agent spent.
base::Status DiagEstablished(std::vector<Connection>& out) {
  base::UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd.Valid()) return base::Fail(base::Errorf("socket diagnostics: {}", base::ErrnoError(errno)));
  struct {
    nlmsghdr h;
    inet_diag_req r;
  } req{};
  req.h.nlmsg_len = sizeof req;
  req.h.nlmsg_type = TCPDIAG_GETSOCK;
  req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.h.nlmsg_seq = 1;
  req.r.idiag_family = AF_INET;  // this form of the request answers for both families
  req.r.idiag_states = 1u << TCP_ESTABLISHED;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.Get(), &req, sizeof req, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return base::Fail(base::Errorf("socket diagnostics: {}", base::ErrnoError(errno)));
  // The kernel never sends a dump's part larger than this.
  alignas(nlmsghdr) char buf[32 * 1024];
  for (;;) {
    sockaddr_nl from{};
    socklen_t from_len = sizeof from;
    const ssize_t got =
        ::recvfrom(fd.Get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (got < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::Errorf("socket diagnostics: {}", base::ErrnoError(errno)));
    }
    if (got == 0) return base::Fail(base::Error("socket diagnostics: the kernel ended the answer early"));
    // Another local program may send to this socket too: only the kernel's
    // answer to this request counts, or it could make up connections.
    if (from.nl_pid != 0) continue;
    int len = static_cast<int>(got);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_seq != req.h.nlmsg_seq) continue;
      if (h->nlmsg_type == NLMSG_DONE) return {};
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        const int err = h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) ? -e->error : EIO;
        return base::Fail(base::Errorf("socket diagnostics: {}", base::ErrnoError(err)));
      }
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      if (m->idiag_family != AF_INET && m->idiag_family != AF_INET6) continue;
      Connection c;
      c.remote = AddressBytesText(reinterpret_cast<const uint8_t*>(m->id.idiag_dst),
                                  m->idiag_family == AF_INET ? 4 : 16);
      c.localPort = ntohs(m->id.idiag_sport);
      c.status = StateName(m->idiag_state);
      out.push_back(std::move(c));
    }
  }
}

}  // namespace

base::Result<std::vector<Connection>> HostConnections() {
  std::vector<Connection> out;
  if (DiagEstablished(out)) return out;
  // A kernel without socket diagnostics for TCP still has the tables.
  return TableConnections();
}

base::Result<std::vector<Connection>> TableConnections() {
  std::vector<Connection> out;
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    // A host without IPv6 has no second table.
    if (std::string(path).ends_with("6") && ::access(path, F_OK) != 0) continue;
    if (auto st = ReadTable(path, out); !st) return std::unexpected(st.error());
  }
  return out;
}

base::Result<int64_t> TCPSocketsInUse() {
  int64_t total = 0;
  for (auto [path, label] : {std::pair{"/proc/net/sockstat", "TCP:"}, std::pair{"/proc/net/sockstat6", "TCP6:"}}) {
    std::ifstream in(path);
    if (!in) {
      // A host without IPv6 has no IPv6 sockets either.
      if (errno == ENOENT && std::string_view(path).ends_with("6")) continue;
      return base::Fail(base::PathError("open", path, errno));
    }
    std::string line;
    bool found = false;
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string head, key;
      int64_t n = 0;
      if (f >> head >> key >> n && head == label && key == "inuse") {
        total += n;
        found = true;
        break;
      }
    }
    if (!found) return base::Fail(base::Errorf("{}: no {} inuse count", path, label));
  }
  return total;
}

base::Result<std::vector<std::string>> LocalIPAddresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return base::Fail(base::Errorf("route ip+net: {}", base::ErrnoError(errno)));
  std::vector<std::string> out;
  for (auto* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, buf, sizeof buf);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, buf, sizeof buf);
    } else {
      continue;
    }
    out.emplace_back(buf);
  }
  ::freeifaddrs(list);
  return out;
}

std::shared_ptr<DosDetector> New(std::shared_ptr<common::config_reader::ConfigReader> config) {
  return std::make_shared<DosDetector>(std::move(config));
}

DosDetector::DosDetector(std::shared_ptr<common::config_reader::ConfigReader> config, base::Duration retry)
    : config_(std::move(config)), retry_(retry) {}

DosDetector::~DosDetector() {
  Stop();
  wg_.Wait();
}

base::Status DosDetector::Start(std::shared_ptr<Writer> bus) {
  std::lock_guard lk(mu_);
  if (active_) return {};
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  bus_ = std::move(bus);
  wg_.Add();
  auto self = shared_from_this();
  auto t = base::StartThread([self, ctx] {
    self->Work(ctx);
    self->wg_.Done();
  });
  if (!t) {
    wg_.Done();
    return std::unexpected(t.error());
  }
  t->detach();
  active_ = true;
  cancel_ = cancel;
  return {};
}

void DosDetector::Stop() {
  std::lock_guard lk(mu_);
  if (!active_) return;
  active_ = false;
  cancel_();
}

void DosDetector::Wait() { wg_.Wait(); }

std::vector<MessageSubscriber> DosDetector::Subscribers() {
  std::weak_ptr<DosDetector> weak = weak_from_this();
  return {{messages::MessageType::StrategyChange, [weak](messages::Envelope env) {
             if (auto self = weak.lock()) self->CheckStrategy(env);
           }}};
}

void DosDetector::CheckStrategy(const messages::Envelope& env) {
  const auto* s = env.Content.As<std::string>();
  if (s && *s == common::kStrategyPrimaryIDS) {
    std::shared_ptr<Writer> bus;
    {
      std::lock_guard lk(mu_);
      bus = bus_;
    }
    (void)Start(bus);
    logger::S()->Infof("Plugin {} activated", kName);
    return;
  }
  Stop();
  Wait();
  logger::S()->Infof("Plugin {} deactivated", kName);
}

void DosDetector::Work(base::Context ctx) {
  int interval = 0;
  // A host without the section waits for it for good: what is wrong is
  // said once for each state of the file, as by every reader of it.
  auto sayOnce = [&](const base::Error& what) {
    if (config_->NewFailure("DoS detector: interval", what)) logger::S()->Error(what.Message());
  };
  for (;;) {
    auto dos = config_->GetSection<common::config_reader::Dos>("DOS");
    if (!dos) {
      sayOnce(base::Errorf("Failed to get dos config: {}", dos.error()));
    } else if (dos->Interval <= 0) {
      sayOnce(base::Errorf("Invalid interval value: {}", dos->Interval));
    } else {
      config_->ForgetFailure("DoS detector: interval");
      interval = dos->Interval;
      break;
    }
    if (ctx.WaitUntil(base::TickAfter(retry_))) return;
  }
  // A flood that is on when the agent starts is looked at after one short
  // tick, not one whole interval (30 s and more) later.
  base::Duration wait = std::min<base::Duration>(retry_, std::chrono::seconds(interval));
  for (;;) {
    if (ctx.WaitUntil(base::TickAfter(wait))) return;
    CheckConnections(ctx);
    wait = std::chrono::seconds(interval);
  }
}

void DosDetector::CheckConnections(const base::Context& ctx) {
  auto dos = config_->GetSection<common::config_reader::Dos>("DOS");
  if (!dos) {
    if (config_->NewFailure("DoS detector: check", dos.error())) logger::S()->Errorf("Failed to get dos config: {}", dos.error());
    return;
  }
  config_->ForgetFailure("DoS detector: check");
  if (!dos->Enabled) return;
  auto locals = LocalIPAddresses();
  if (!locals) {
    logger::S()->Errorf("Failed to get local IPs: {}", locals.error());
    return;
  }
  // A pair passes its limit only with more connections than the lowest
  // limit, and there are no more connections than TCP sockets: a host with
  // fewer sockets than that has nothing to report, and its check is spared
  // the walk of the kernel's connection table (a millisecond where that
  // table is large, as on a busy server, for each check of an idle one).
  int lowest = dos->DefaultLimit;
  for (const auto& [port, limit] : dos->PortLimits) lowest = std::min(lowest, limit);
  if (auto sockets = TCPSocketsInUse(); sockets && *sockets <= lowest) return;
  const std::set<std::string> local(locals->begin(), locals->end());
  auto conns = HostConnections();
  if (!conns) {
    logger::S()->Errorf("Failed to get network connections: {}", conns.error());
    return;
  }
  std::map<std::pair<std::string, int>, int> counts;
  for (const auto& c : *conns)
    if (c.status == "ESTABLISHED" && !local.contains(c.remote)) ++counts[{c.remote, c.localPort}];
  std::shared_ptr<Writer> bus;
  {
    std::lock_guard lk(mu_);
    bus = bus_;
  }
  for (const auto& [key, count] : counts) {
    const auto& [ip, port] = key;
    int limit = dos->DefaultLimit;
    if (auto it = dos->PortLimits.find(std::to_string(port)); it != dos->PortLimits.end()) limit = it->second;
    if (count <= limit) continue;
    logger::S()->Debugf("DOS was discovered from ip {} on port {} with {} connections", ip, port, count);
    messages::Incident inc;
    inc.Name = "DOS detection";
    inc.PluginID = "sv_dos";
    inc.AttackersIP = ip;
    inc.Timestamp = std::to_string(std::time(nullptr));
    inc.Message = fmt::format("{} Denial of Service attack was discovered from {}, on port {}. Open connections: {}",
                              NowText(), ip, port, count);
    auto env = std::make_shared<messages::Envelope>();
    env->Type = messages::MessageType::SensorIncident;
    env->Content = std::vector<messages::Incident>{std::move(inc)};
    // A flood of attackers must wait here, at its source, like the sensors'
    // lines do, rather than pile up as envelopes nobody handles yet.
    if (bus && !bus->SendWhenRoom(std::move(env), ctx)) return;
  }
}

}  // namespace tarrowind::plugins::sensor::dosdetector
