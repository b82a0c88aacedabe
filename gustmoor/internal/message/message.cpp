#include "gustmoor/internal/message/message.h"

#include <cstring>

#include <fmt/format.h>

namespace gustmoor::internal::message {
namespace {

constexpr uint16_t kNested = 0x8000;
constexpr uint16_t kNetByteOrder = 0x4000;
constexpr size_t kAttrHeader = 4;

constexpr uint8_t kSubsysConntrack = 1;
constexpr uint8_t kMsgNew = 0;
constexpr uint8_t kMsgDelete = 2;
constexpr uint16_t kFlagCreate = 0x400;
constexpr uint16_t kFlagExcl = 0x200;

// Top-level attributes of a tracked connection.
constexpr uint16_t kAttrTupleOrig = 1;
constexpr uint16_t kAttrStatus = 3;
constexpr uint16_t kAttrTimeout = 7;
constexpr uint16_t kAttrId = 12;
// Children of a tuple.
constexpr uint16_t kTupleIP = 1;
constexpr uint16_t kTupleProto = 2;
// Children of an IP tuple.
constexpr uint16_t kIPv4Src = 1, kIPv4Dst = 2, kIPv6Src = 3, kIPv6Dst = 4;
// Children of a protocol tuple.
constexpr uint16_t kProtoSrcPort = 2, kProtoDstPort = 3;

size_t Align4(size_t n) { return (n + 3) & ~size_t{3}; }

uint16_t Host16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

const char* const kStatusNames[] = {
    "EXPECTED",    "SEEN_REPLY",   "ASSURED", "CONFIRMED",     "SRC_NAT",
    "DST_NAT",     "SEQ_ADJUST",   "SRC_NAT_DONE", "DST_NAT_DONE", "DYING",
    "FIXED_TIMEOUT", "TEMPLATE",   "UNTRACKED", "HELPER",      "OFFLOAD",
};

base::Status UnpackIPTuple(std::span<const uint8_t> b, Flow& f) {
  auto ad = Flow::AttributeDecoder::New(b);
  if (!ad) return base::Fail(ad.error());
  if (ad->Len() != 2) return base::Fail("failed to unpack IP tuple: at least two children wanted");
  while (ad->Next()) {
    auto v = ad->Bytes();
    if (v.size() != 4 && v.size() != 16) return base::Fail("binary attribute data has incorrect size");
    switch (ad->Type()) {
      case kIPv4Src: f.SrcIpOrig = IP::V4(v.data()); break;
      case kIPv4Dst: f.DstIpOrig = IP::V4(v.data()); break;
      case kIPv6Src: f.SrcIpOrig = IP::Raw(v); break;
      case kIPv6Dst: f.DstIpOrig = IP::Raw(v); break;
      default: break;
    }
  }
  return {};
}

base::Status UnpackProtoTuple(std::span<const uint8_t> b, Flow& f) {
  auto ad = Flow::AttributeDecoder::New(b);
  if (!ad) return base::Fail(ad.error());
  if (ad->Len() < 1) return base::Fail("failed to unpack Proto tuple: at least 1 child wanted");
  while (ad->Next()) {
    if (ad->Type() != kProtoSrcPort && ad->Type() != kProtoDstPort) continue;
    auto port = ad->Uint16();
    if (!port) return base::Fail(port.error());
    (ad->Type() == kProtoSrcPort ? f.SrcPortOrig : f.DstPortOrig) = *port;
  }
  return {};
}

base::Status UnpackTuple(std::span<const uint8_t> b, Flow& f) {
  auto ad = Flow::AttributeDecoder::New(b);
  if (!ad) return base::Fail(ad.error());
  if (ad->Len() < 2) return base::Fail("failed to unpack tuple: at least two children wanted");
  while (ad->Next()) {
    base::Status st;
    if (ad->Type() == kTupleIP) st = UnpackIPTuple(ad->Bytes(), f);
    else if (ad->Type() == kTupleProto) st = UnpackProtoTuple(ad->Bytes(), f);
    if (!st) return st;
  }
  return {};
}

}  // namespace

IP IP::V4(const uint8_t* four) {
  IP ip;
  ip.len = 16;
  ip.bytes[10] = ip.bytes[11] = 0xff;
  std::memcpy(ip.bytes.data() + 12, four, 4);
  return ip;
}

IP IP::Raw(std::span<const uint8_t> b) {
  IP ip;
  ip.len = static_cast<uint8_t>(std::min<size_t>(b.size(), 16));
  if (ip.len) std::memcpy(ip.bytes.data(), b.data(), ip.len);
  return ip;
}

std::string IP::String() const {
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (len == 0) return "<nil>";
  if (len == 4) return fmt::format("{}.{}.{}.{}", bytes[0], bytes[1], bytes[2], bytes[3]);
  if (len != 16) {
    std::string s = "?";
    for (size_t i = 0; i < len; ++i) s += fmt::format("{:02x}", bytes[i]);
    return s;
  }
  if (std::memcmp(bytes.data(), kMapped, 12) == 0)
    return fmt::format("{}.{}.{}.{}", bytes[12], bytes[13], bytes[14], bytes[15]);
  // The longest run of at least two zero groups becomes "::"; the first wins a tie.
  int groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = bytes[2 * i] << 8 | bytes[2 * i + 1];
  int best = -1, bestLen = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > bestLen) best = i, bestLen = j - i;
    i = j == i ? i + 1 : j;
  }
  std::string s;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      s += "::";
      i += bestLen - 1;
      continue;
    }
    if (!s.empty() && s.back() != ':') s += ':';
    s += fmt::format("{:x}", groups[i]);
  }
  return s;
}

std::string eventType::String() const {
  switch (value) {
    case New: return "[NEW]";
    case Update: return "[UPDATE]";
    case Destroy: return "[DESTROY]";
    default: return "UNKNOWN";
  }
}

std::string status::String() const {
  std::string s;
  for (size_t bit = 0; bit < std::size(kStatusNames); ++bit) {
    if (!(value & (uint32_t{1} << bit))) continue;
    if (!s.empty()) s += '|';
    s += kStatusNames[bit];
  }
  return s;
}

const base::Error& ZeroDstPortErr() {
  static const base::Error& e = base::Error::Sentinel("original destination port is missing");
  return e;
}

base::Result<Flow::AttributeDecoder> Flow::AttributeDecoder::New(std::span<const uint8_t> b) {
  size_t count = 0;
  for (size_t off = 0; off < b.size();) {
    if (b.size() - off < kAttrHeader) return base::Fail("invalid attribute; length too short or too large");
    uint16_t len = Host16(b.data() + off);
    if (len < kAttrHeader || len > b.size() - off)
      return base::Fail("invalid attribute; length too short or too large");
    ++count;
    off += std::min(Align4(len), b.size() - off);
  }
  return AttributeDecoder(b, count);
}

bool Flow::AttributeDecoder::Next() {
  if (off_ >= buf_.size()) return false;
  const uint8_t* p = buf_.data() + off_;
  uint16_t len = Host16(p);
  uint16_t type = Host16(p + 2);
  nested_ = (type & kNested) != 0;
  type_ = type & ~(kNested | kNetByteOrder);
  value_ = buf_.subspan(off_ + kAttrHeader, len - kAttrHeader);
  off_ += std::min(Align4(len), buf_.size() - off_);
  return true;
}

base::Result<uint16_t> Flow::AttributeDecoder::Uint16() const {
  if (value_.size() != 2)
    return base::Fail(fmt::format("netlink: attribute {} is not a uint16; length: {}", type_, value_.size()));
  return static_cast<uint16_t>(value_[0] << 8 | value_[1]);
}

base::Result<uint32_t> Flow::AttributeDecoder::Uint32() const {
  if (value_.size() != 4)
    return base::Fail(fmt::format("netlink: attribute {} is not a uint32; length: {}", type_, value_.size()));
  return uint32_t{value_[0]} << 24 | uint32_t{value_[1]} << 16 | uint32_t{value_[2]} << 8 | value_[3];
}

base::Status Flow::Unmarshal(AttributeDecoder& ad) {
  while (ad.Next()) {
    switch (ad.Type()) {
      case kAttrTupleOrig: {
        if (!ad.Nested()) return base::Fail("nested expected");
        if (auto st = UnpackTuple(ad.Bytes(), *this); !st) return st;
        break;
      }
      case kAttrStatus:
      case kAttrTimeout:
      case kAttrId: {
        auto v = ad.Uint32();
        if (!v) return base::Fail(v.error());
        (ad.Type() == kAttrStatus ? Status.value : ad.Type() == kAttrTimeout ? Timeout : Id) = *v;
        break;
      }
      default: break;
    }
  }
  if (SrcIpOrig.Empty()) return base::Fail("original source IP is missing");
  if (DstPortOrig == 0) return base::Fail(ZeroDstPortErr());
  return {};
}

base::Status Event::Unmarshal(const NetlinkMessage& m) {
  if (m.Data.size() < 4)
    return base::Fail(base::Errorf("failed to unmarshal header: {}",
                                   base::Error("expected message length is 4 bytes")));
  auto ad = Flow::AttributeDecoder::New(m.Data.subspan(4));
  if (!ad) return base::Fail(base::Errorf("failed to create attribute decoder: {}", ad.error()));

  uint8_t subsys = m.Header.Type >> 8, kind = m.Header.Type & 0xff;
  if (subsys != kSubsysConntrack)
    return base::Fail(base::Errorf("failed to unmarshal event type: {}",
                                   base::Error("unsupported conntrack subsystem")));
  if (kind == kMsgNew) {
    Type.value = (m.Header.Flags & (kFlagCreate | kFlagExcl)) ? eventType::New : eventType::Update;
  } else if (kind == kMsgDelete) {
    Type.value = eventType::Destroy;
  } else {
    return base::Fail(base::Errorf("failed to unmarshal event type: {}",
                                   base::Error(fmt::format("unsupported event type: {}", kind))));
  }

  Flow = message::Flow{};
  if (auto st = Flow.Unmarshal(*ad); !st)
    return base::Fail(base::Errorf("failed to unmarshal flow: {}", st.error()));
  return {};
}

}  // namespace gustmoor::internal::message
