// Connection-tracking event datagrams as the kernel sends them over netlink.
#include <span>

#include "base/fuzz/fuzz.h"
#include "gustmoor/cmd/srv/server.h"
#include "gustmoor/internal/message/message.h"

namespace gustmoor::fuzz::datagram {
namespace {

using namespace ::qtel::fuzz;
namespace msg = internal::message;

void Run(std::string_view in) {
  auto msgs = cmd::srv::SplitDatagram(std::span(reinterpret_cast<const uint8_t*>(in.data()), in.size()));
  if (!msgs) return;
  for (const auto& m : *msgs) {
    QTEL_FUZZ_CHECK(m.Data.data() >= reinterpret_cast<const uint8_t*>(in.data()) &&
                        m.Data.data() + m.Data.size() <= reinterpret_cast<const uint8_t*>(in.data()) + in.size(),
                    "a message outside its datagram");
    msg::Event ev;
    if (!ev.Unmarshal(m)) continue;
    (void)ev.Type.String();
    (void)ev.Flow.Status.String();
    (void)ev.Flow.SrcIpOrig.String();
    (void)ev.Flow.DstIpOrig.String();
  }
}

// Little-endian netlink framing, big-endian attribute values.
void Put16(std::string& s, uint16_t v) { s.append(reinterpret_cast<const char*>(&v), 2); }
void Put32(std::string& s, uint32_t v) { s.append(reinterpret_cast<const char*>(&v), 4); }
std::string Attr(uint16_t type, const std::string& value) {
  std::string a;
  Put16(a, static_cast<uint16_t>(4 + value.size()));
  Put16(a, type);
  a += value;
  a.append((4 - a.size() % 4) % 4, '\0');
  return a;
}
std::string Be16(uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xff)}; }
std::string Be32(uint32_t v) { return Be16(static_cast<uint16_t>(v >> 16)) + Be16(static_cast<uint16_t>(v)); }
constexpr uint16_t kNested = 0x8000;

std::string Message(uint16_t type, const std::string& payload) {
  std::string m;
  Put32(m, static_cast<uint32_t>(16 + payload.size()));
  Put16(m, type);
  Put16(m, 0);
  Put32(m, 1);
  Put32(m, 0);
  return m + payload;
}

Seeds MakeSeeds(const std::string&) {
  // A new TCP connection 192.0.2.7:40000 -> 198.51.100.1:443 (IPCTNL_MSG_CT_NEW in NFNL_SUBSYS_CTNETLINK).
  const std::string ip = Attr(1 | kNested, Attr(1, std::string("\xc0\x00\x02\x07", 4)) + Attr(2, "\xc6\x33\x64\x01"));
  const std::string proto = Attr(2 | kNested, Attr(1, "\x06") + Attr(2, Be16(40000)) + Attr(3, Be16(443)));
  const std::string tuple = Attr(1 | kNested, ip + proto);
  const std::string v6ip = Attr(1 | kNested, Attr(3, std::string(15, '\0') + "\1") + Attr(4, "\x20\x01\x0d\xb8" + std::string(12, '\1')));
  const std::string v6 = Attr(1 | kNested, v6ip + Attr(2 | kNested, Attr(1, "\x11") + Attr(3, Be16(0))));
  const std::string genl = std::string("\x02\x00\x00\x00", 4);
  const std::string more = Attr(3, Be32(8)) + Attr(7, Be32(120)) + Attr(12, Be32(42));
  return {
      Message(0x100, genl + tuple + more),
      Message(0x100, genl + v6 + more) + Message(0x102, genl + tuple),
      Message(0x100, genl + tuple).substr(0, 30),
      Message(3, std::string(4, '\0')),
      Message(0x100, genl + Attr(1 | kNested, Attr(1 | kNested, Attr(1, std::string("\xc0\x00", 2)))) ),
  };
}

QTEL_FUZZ_TARGET("gustmoor_datagram", Run, MakeSeeds);

}  // namespace
}  // namespace gustmoor::fuzz::datagram
