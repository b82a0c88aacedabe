/*
 * Asks the kernel over a netlink socket for the current nftables generation id. One request is
 * sent; the replies are then walked message by message, and the matching one attribute by
 * attribute, until the id turns up. An error reply, a reply without an id or a failed receive ends
 * the call with an error. The socket lives in a guard object, so each return path closes it.
 */
#include "tarrowind/common/firewall/backend/nftgen.h"

#include <arpa/inet.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace tarrowind::common::firewall::backend {
namespace {

// Copying is deleted because two owners would close the same descriptor number twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads errno, so it must be called before anything else can change it.
base::Error SysError(std::string_view what) {
  return base::Errorf("nftables generation: {}: {}", what, std::strerror(errno));
}

}  // namespace

base::Result<uint32_t> ReadNftGeneration() {
  // A socket per reading: it belongs to the network namespace of its
  // creation, and callers may have entered another since the last one.
  Fd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER));
  if (fd.get() < 0) return base::Fail(SysError("socket"));
  // Without this limit a reply that never comes would block the caller for good; after two seconds
  // recv fails instead.
  timeval tv{2, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  struct {
    nlmsghdr nh;
    nfgenmsg nfg;
  } req{};
  req.nh.nlmsg_len = sizeof req;
  // The subsystem goes in the high byte of the type and the message in the low one; the reply's
  // type is tested in the same form.
  req.nh.nlmsg_type = (NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_GETGEN;
  req.nh.nlmsg_flags = NLM_F_REQUEST;
  req.nh.nlmsg_seq = 1;
  req.nfg.nfgen_family = AF_UNSPEC;
  req.nfg.version = NFNETLINK_V0;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &req, sizeof req, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return base::Fail(SysError("send"));

  alignas(nlmsghdr) char buf[8192];
  for (;;) {
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(SysError("receive"));
    }
    size_t left = static_cast<size_t>(n);
    for (auto* nh = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(nh, left); nh = NLMSG_NEXT(nh, left)) {
      if (nh->nlmsg_seq != req.nh.nlmsg_seq) continue;
      if (nh->nlmsg_type == NLMSG_ERROR) {
        const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(nh));
        if (nh->nlmsg_len < NLMSG_LENGTH(sizeof *err)) return base::Fail(base::Errorf("nftables generation: short error"));
        // The kernel reports errors as negative numbers: -EPERM becomes EPERM here, ready for
        // SysError.
        errno = -err->error;
        return base::Fail(SysError("request"));
      }
      if (nh->nlmsg_type != ((NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_NEWGEN)) continue;
      const size_t header = NLMSG_LENGTH(NLMSG_ALIGN(sizeof(nfgenmsg)));
      if (nh->nlmsg_len < header) break;
      auto* attr = reinterpret_cast<nlattr*>(reinterpret_cast<char*>(nh) + header);
      size_t attrs_left = nh->nlmsg_len - header;
      // A length below the header size, such as 0, would keep the walk on the same spot for ever,
      // and one above attrs_left would lead past the message.
      while (attrs_left >= sizeof(nlattr) && attr->nla_len >= sizeof(nlattr) && attr->nla_len <= attrs_left) {
        if ((attr->nla_type & NLA_TYPE_MASK) == NFTA_GEN_ID && attr->nla_len >= NLA_HDRLEN + sizeof(uint32_t)) {
          uint32_t id;
          std::memcpy(&id, reinterpret_cast<char*>(attr) + NLA_HDRLEN, sizeof id);
          // The id is sent in network byte order.
          return ntohl(id);
        }
        // Attributes are padded to four bytes: one of length 6 is followed by the next at offset
        // 8.
        size_t step = NLA_ALIGN(attr->nla_len);
        if (step >= attrs_left) break;
        attrs_left -= step;
        attr = reinterpret_cast<nlattr*>(reinterpret_cast<char*>(attr) + step);
      }
      return base::Fail(base::Errorf("nftables generation: reply without an id"));
    }
  }
}

}  // namespace tarrowind::common::firewall::backend
