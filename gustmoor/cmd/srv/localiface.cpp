/*
 * Collects the addresses of the host's interfaces and answers whether a given address is one of
 * them. realSys lists them as "address/prefix" text; localIface cuts the prefix, parses the rest
 * and stores 16-byte keys, which isLocal builds the same way for its lookup. The set is filled
 * once, so addresses added later need a new object.
 */
#include "gustmoor/cmd/srv/localiface.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <bit>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "gustmoor/cmd/srv/log.h"

namespace gustmoor::cmd::srv {
namespace {

// Shorter addresses are padded with zeros at the end, giving keys of one size.
std::array<uint8_t, 16> Key(const internal::message::IP& ip) {
  std::array<uint8_t, 16> k{};
  if (ip.len) std::memcpy(k.data(), ip.bytes.data(), ip.len);
  return k;
}

int PrefixLen(const sockaddr* mask) {
  if (!mask) return 0;
  int bits = 0;
  if (mask->sa_family == AF_INET) {
    bits = std::popcount(reinterpret_cast<const sockaddr_in*>(mask)->sin_addr.s_addr);
  } else if (mask->sa_family == AF_INET6) {
    for (uint8_t b : reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr.s6_addr) bits += std::popcount(b);
  }
  return bits;
}

class realSys : public sysWrapper {
 public:
  base::Result<std::vector<std::string>> InterfaceAddrs() override {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return base::Fail(fmt::format("route ip+net: {}", ErrnoText(errno)));
    std::vector<std::string> out;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
      // getifaddrs lists interfaces without an address too, with a null pointer here.
      if (!a->ifa_addr) continue;
      char text[INET6_ADDRSTRLEN] = {};
      if (a->ifa_addr->sa_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
      } else if (a->ifa_addr->sa_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, text, sizeof text);
      } else {
        continue;
      }
      out.push_back(fmt::format("{}/{}", text, PrefixLen(a->ifa_netmask)));
    }
    freeifaddrs(list);
    return out;
  }
};

}  // namespace

std::unique_ptr<sysWrapper> newSysWrapper() { return std::make_unique<realSys>(); }

localIface::localIface(const std::vector<std::string>& addrs) {
  for (const auto& text : addrs) {
    // Without a slash, find returns npos and the whole text is kept.
    std::string addr = text.substr(0, text.find('/'));
    uint8_t raw[16];
    if (inet_pton(AF_INET, addr.c_str(), raw) == 1) {
      keys_.insert(Key(internal::message::IP::V4(raw)));
    } else if (inet_pton(AF_INET6, addr.c_str(), raw) == 1) {
      keys_.insert(Key(internal::message::IP::Raw(raw)));
    }
  }
}

bool localIface::isLocal(const internal::message::IP& ip) const { return keys_.contains(Key(ip)); }

base::Result<std::shared_ptr<const localIface>> newLocalIface(sysWrapper& sys) {
  auto addrs = sys.InterfaceAddrs();
  if (!addrs) return base::Fail(addrs.error());
  return std::make_shared<const localIface>(*addrs);
}

}  // namespace gustmoor::cmd::srv
