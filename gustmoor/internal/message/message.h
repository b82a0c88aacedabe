#pragma once
// Connection-tracking events as the kernel multicasts them over netfilter
// netlink, reduced to what the flood counter needs: the event kind and the
// forward direction of the connection.
#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"

namespace gustmoor::internal::message {

// The parsed netlink header of one message.
struct Header {
  uint32_t Length = 0;
  uint16_t Type = 0;  // high byte: netfilter subsystem, low byte: message kind
  uint16_t Flags = 0;
  uint32_t Sequence = 0;
  uint32_t PID = 0;
};

// One netlink message: its header and the payload after it.
struct NetlinkMessage {
  message::Header Header;
  std::span<const uint8_t> Data;
};

// An address as the kernel handed it: IPv4 in its 16-byte mapped form, IPv6
// as the attribute's bytes (4 or 16 long); empty when none was given.
struct IP {
  std::array<uint8_t, 16> bytes{};
  uint8_t len = 0;

  static IP V4(const uint8_t* four);
  static IP Raw(std::span<const uint8_t> b);  // at most 16 bytes are kept
  bool Empty() const { return len == 0; }
  std::span<const uint8_t> Bytes() const { return {bytes.data(), len}; }
  // Dotted quad for IPv4 (4-byte or mapped), RFC 5952 for IPv6, "<nil>" when
  // empty, "?" and hex digits for other lengths.
  std::string String() const;
  friend bool operator==(const IP& a, const IP& b) {
    return a.len == b.len && a.bytes == b.bytes;
  }
};

struct eventType {
  uint8_t value = 0;
  static constexpr uint8_t New = 1, Update = 2, Destroy = 3;
  std::string String() const;  // "[NEW]", "[UPDATE]", "[DESTROY]", "UNKNOWN"
  friend bool operator==(eventType a, eventType b) { return a.value == b.value; }
};

// The kernel's connection-status bits.
struct status {
  uint32_t value = 0;
  // Names of the set bits joined by "|", lowest first; unnamed bits are left out.
  std::string String() const;
};

struct Flow {
  uint32_t Id = 0;
  uint32_t Timeout = 0;
  status Status;
  IP SrcIpOrig;
  IP DstIpOrig;
  uint16_t SrcPortOrig = 0;
  uint16_t DstPortOrig = 0;

  class AttributeDecoder;
  // Fills the flow from the attributes after the netfilter generic header.
  base::Status Unmarshal(AttributeDecoder& ad);
};

struct Event {
  eventType Type;
  message::Flow Flow;

  // Fills the event from one received message; on failure the event is not
  // to be used.
  base::Status Unmarshal(const NetlinkMessage& m);
};

// "original destination port is missing": a connection without ports, which
// the daemon treats as routine.
const base::Error& ZeroDstPortErr();

// Walks netlink attributes in order. Construction checks every top-level
// attribute's framing; values are read as big-endian numbers.
class Flow::AttributeDecoder {
 public:
  static base::Result<AttributeDecoder> New(std::span<const uint8_t> b);

  bool Next();  // advances to the next attribute; false at the end
  uint16_t Type() const { return type_; }  // without the nested and byte-order bits
  bool Nested() const { return nested_; }
  std::span<const uint8_t> Bytes() const { return value_; }
  size_t Len() const { return count_; }
  base::Result<uint16_t> Uint16() const;
  base::Result<uint32_t> Uint32() const;

 private:
  explicit AttributeDecoder(std::span<const uint8_t> b, size_t count) : buf_(b), count_(count) {}
  std::span<const uint8_t> buf_;
  size_t count_ = 0;
  size_t off_ = 0;
  uint16_t type_ = 0;
  bool nested_ = false;
  std::span<const uint8_t> value_;
};

}  // namespace gustmoor::internal::message
