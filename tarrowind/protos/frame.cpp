/*
 * Turns protobuf messages into length-prefixed frames and back, over a file descriptor or in
 * memory. WriteFrame encodes through EncodeFrame and Frame, then writes until the frame is out.
 * ReadFrame feeds what it reads to a FrameSplitter until that yields a body, which the caller
 * passes to Decode. The splitter keeps bytes beyond the current frame, so one stream needs the
 * same splitter for all its reads. Both encoding and decoding refuse a message that lacks a
 * required field and name the missing paths.
 */
#include "tarrowind/protos/frame.h"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>
#include <google/protobuf/message_lite.h>

#include "tarrowind/protos/message.pb.h"
#include "tarrowind/protos/morl.pb.h"

#include "base/oserror.h"

namespace tarrowind::protos {

const base::Error& ErrEOF() {
  static const base::Error& e = base::Error::Sentinel("EOF");
  return e;
}

const base::Error& ErrFrameTooLarge() {
  static const base::Error& e = base::Error::Sentinel("frame too large");
  return e;
}

// The length must fit two bytes, so a longer body is refused rather than cut. The high byte goes
// first: 300 bytes give 0x01 0x2c.
base::Result<std::string> Frame(std::string_view body) {
  if (body.size() > kMaxFrameBody)
    return base::Fail(base::Errorf("{}: {} bytes, at most {}", ErrFrameTooLarge(), body.size(), kMaxFrameBody));
  std::string out;
  out.reserve(2 + body.size());
  out.push_back(static_cast<char>(body.size() >> 8));
  out.push_back(static_cast<char>(body.size() & 0xff));
  out.append(body);
  return out;
}

namespace {

// The paths of the unset required fields of the socket schemas, in the
// order and form of the full runtime's initialization errors: a message's
// own fields first, then its set sub-messages by field number, each as
// "field.", "field[i]." in front of what it lacks. The schemas are compiled
// for the lite runtime, which carries no descriptors to find them by.
class Missing {
 public:
  void Of(const std::string& prefix, const qtelparcel::HeaderItem& m) {
    if (!m.has_name()) Add(prefix + "name");
  }
  void Of(const std::string& prefix, const qtelparcel::ModSecurityOption& m) {
    if (!m.has_name()) Add(prefix + "name");
  }
  // This type has no check of its own; only its headers can lack something. The index goes into
  // the path, as in "header[1].name".
  void Of(const std::string& prefix, const qtelparcel::RequestData& m) {
    for (int i = 0; i < m.header_size(); ++i) Of(fmt::format("{}header[{}].", prefix, i), m.header(i));
  }
  void Of(const std::string& prefix, const qtelparcel::ModSecurityData& m) {
    for (int i = 0; i < m.opt_size(); ++i) Of(fmt::format("{}opt[{}].", prefix, i), m.opt(i));
  }
  void Of(const std::string& prefix, const qtelparcel::CalverNetData& m) {
    // An unset sub-message is skipped: its getter would return the default instance, whose
    // required fields would then be reported as missing although the sub-message itself may be
    // absent.
    if (m.has_request_data()) Of(prefix + "request_data.", m.request_data());
    if (m.has_modsec_data()) Of(prefix + "modsec_data.", m.modsec_data());
  }
  void Of(const std::string& prefix, const qtelparcel::ProactiveQueue& m) {
    if (!m.has_version()) Add(prefix + "version");
    if (!m.has_recognizer_id()) Add(prefix + "recognizer_id");
  }
  void Of(const std::string& prefix, const qtelparcel::SendInfo& m) {
    if (!m.has_method()) Add(prefix + "method");
    if (!m.has_ip()) Add(prefix + "ip");
    if (!m.has_timestamp()) Add(prefix + "timestamp");
    if (m.has_calvn()) Of(prefix + "calvn.", m.calvn());
    if (m.has_proactive()) Of(prefix + "proactive.", m.proactive());
  }
  void Of(const std::string& prefix, const quorvantelmorl::SearchIPResponse_FoundIP& m) {
    if (!m.has_ip()) Add(prefix + "ip");
    if (!m.has_category()) Add(prefix + "category");
  }
  void Of(const std::string& prefix, const quorvantelmorl::SearchIPResponse& m) {
    for (int i = 0; i < m.ips_size(); ++i) Of(fmt::format("{}ips[{}].", prefix, i), m.ips(i));
  }
  // Any message: the known schemas by their type.
  void Of(const google::protobuf::MessageLite& m) {
    // The overloads are picked at compile time, so the real type has to be found first. A schema
    // with required fields needs its own branch here to have them named.
    if (auto* x = dynamic_cast<const qtelparcel::SendInfo*>(&m)) return Of("", *x);
    if (auto* x = dynamic_cast<const qtelparcel::CalverNetData*>(&m)) return Of("", *x);
    if (auto* x = dynamic_cast<const qtelparcel::RequestData*>(&m)) return Of("", *x);
    if (auto* x = dynamic_cast<const qtelparcel::HeaderItem*>(&m)) return Of("", *x);
    if (auto* x = dynamic_cast<const qtelparcel::ModSecurityData*>(&m)) return Of("", *x);
    if (auto* x = dynamic_cast<const qtelparcel::ModSecurityOption*>(&m)) return Of("", *x);
    if (auto* x = dynamic_cast<const qtelparcel::ProactiveQueue*>(&m)) return Of("", *x);
    if (auto* x = dynamic_cast<const quorvantelmorl::SearchIPResponse*>(&m)) return Of("", *x);
    if (auto* x = dynamic_cast<const quorvantelmorl::SearchIPResponse_FoundIP*>(&m)) return Of("", *x);
    // Any other type gets the library's own text, which for lite messages does not name the
    // fields.
    text_ = m.InitializationErrorString();
  }
  const std::string& Text() const { return text_; }

 private:
  void Add(const std::string& path) {
    if (!text_.empty()) text_ += ", ";
    text_ += path;
  }
  std::string text_;
};

std::string MissingFields(const google::protobuf::MessageLite& m) {
  Missing missing;
  missing.Of(m);
  return missing.Text();
}

}  // namespace

base::Result<std::string> EncodeFrame(const google::protobuf::MessageLite& msg) {
  // Checked up front, so the partial serialization below never writes an incomplete message.
  if (!msg.IsInitialized())
    return base::Fail(fmt::format("proto: required field not set: {}", MissingFields(msg)));
  std::string body;
  if (!msg.SerializePartialToString(&body))
    return base::Fail(fmt::format("proto: cannot encode {}", msg.GetTypeName()));
  return Frame(body);
}

base::Status Decode(std::string_view body, google::protobuf::MessageLite& out) {
  // The partial parse keeps the library from printing to standard error; the
  // required fields are checked here instead.
  if (!out.ParsePartialFromArray(body.data(), static_cast<int>(body.size())))
    return base::Fail(fmt::format("proto: cannot parse invalid wire-format data as {}", out.GetTypeName()));
  // The type name is put once, in front of the first path only: "qtelparcel.SendInfo.ip,
  // timestamp".
  if (!out.IsInitialized())
    return base::Fail(fmt::format("proto: required field not set: {}.{}", out.GetTypeName(), MissingFields(out)));
  return {};
}

std::optional<std::string> FrameSplitter::Next() {
  // Bytes before off_ were already handed out and only await removal.
  size_t avail = buf_.size() - off_;
  if (avail < 2) return std::nullopt;
  // The casts to unsigned char matter where char is signed: a length byte of 0x80 or more would
  // otherwise be extended as a negative number.
  size_t n = (static_cast<size_t>(static_cast<unsigned char>(buf_[off_])) << 8) |
             static_cast<unsigned char>(buf_[off_ + 1]);
  // Nothing is consumed yet, so the next call reads the same length again once more bytes are
  // there.
  if (avail < 2 + n) return std::nullopt;
  std::string body = buf_.substr(off_ + 2, n);
  off_ += 2 + n;
  // Dropping the consumed front for every frame would move the remainder each time. It is dropped
  // at no cost when nothing is left, and otherwise only once it exceeds 4096 bytes and half the
  // buffer: with 9000 bytes held, an offset of 5000 triggers it and 4400 does not.
  if (off_ == buf_.size()) {
    buf_.clear();
    off_ = 0;
  } else if (off_ > 4 * kReadChunk && off_ > buf_.size() / 2) {
    buf_.erase(0, off_);
    off_ = 0;
  }
  return body;
}

base::Status WriteFrame(int fd, const google::protobuf::MessageLite& msg) {
  auto frame = EncodeFrame(msg);
  if (!frame) return std::unexpected(frame.error());
  std::string_view rest = *frame;
  // A write may take only part of the frame, so the loop goes on with the remainder. After an
  // error some bytes may already be out, which leaves the stream in the middle of a frame.
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::Errorf("write: {}", base::ErrnoError(errno)));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

base::Result<std::string> ReadFrame(int fd, FrameSplitter& splitter) {
  char chunk[kReadChunk];
  while (true) {
    // The splitter is asked before the socket, since an earlier read may have brought this frame
    // along; reading first could block although a body is ready.
    if (auto body = splitter.Next()) return std::move(*body);
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved at once, because later calls may change errno.
      int err = errno;
      // A receive time-out set on the socket ends the read this way.
      if (err == EAGAIN || err == EWOULDBLOCK)
        return base::Fail(base::Errorf("read: {}", base::Error::Typed("i/o timeout", base::Errno{err})));
      return base::Fail(base::Errorf("read: {}", base::ErrnoError(err)));
    }
    // Bytes of an unfinished frame stay in the splitter, where Buffered() still counts them.
    if (n == 0) return base::Fail(ErrEOF());
    splitter.Append(std::string_view(chunk, static_cast<size_t>(n)));
  }
}

}  // namespace tarrowind::protos
