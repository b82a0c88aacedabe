#include "tarrowind/protos/frame.h"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>
#include <google/protobuf/message.h>

#include "base/oserror.h"

namespace tarrowind::protos {

const base::Error& ErrEOF() {
  static const base::Error e("EOF");
  return e;
}

const base::Error& ErrFrameTooLarge() {
  static const base::Error e("frame too large");
  return e;
}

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

base::Result<std::string> EncodeFrame(const google::protobuf::Message& msg) {
  if (!msg.IsInitialized())
    return base::Fail(fmt::format("proto: required field not set: {}", msg.InitializationErrorString()));
  std::string body;
  if (!msg.SerializePartialToString(&body))
    return base::Fail(fmt::format("proto: cannot encode {}", msg.GetTypeName()));
  return Frame(body);
}

base::Status Decode(std::string_view body, google::protobuf::Message& out) {
  // The partial parse keeps the library from printing to standard error; the
  // required fields are checked here instead.
  if (!out.ParsePartialFromArray(body.data(), static_cast<int>(body.size())))
    return base::Fail(fmt::format("proto: cannot parse invalid wire-format data as {}", out.GetTypeName()));
  if (!out.IsInitialized())
    return base::Fail(fmt::format("proto: required field not set: {}.{}", out.GetTypeName(),
                                  out.InitializationErrorString()));
  return {};
}

std::optional<std::string> FrameSplitter::Next() {
  size_t avail = buf_.size() - off_;
  if (avail < 2) return std::nullopt;
  size_t n = (static_cast<size_t>(static_cast<unsigned char>(buf_[off_])) << 8) |
             static_cast<unsigned char>(buf_[off_ + 1]);
  if (avail < 2 + n) return std::nullopt;
  std::string body = buf_.substr(off_ + 2, n);
  off_ += 2 + n;
  if (off_ == buf_.size()) {
    buf_.clear();
    off_ = 0;
  } else if (off_ > 4 * kReadChunk && off_ > buf_.size() / 2) {
    buf_.erase(0, off_);
    off_ = 0;
  }
  return body;
}

base::Status WriteFrame(int fd, const google::protobuf::Message& msg) {
  auto frame = EncodeFrame(msg);
  if (!frame) return std::unexpected(frame.error());
  std::string_view rest = *frame;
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
    if (auto body = splitter.Next()) return std::move(*body);
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      // A receive time-out set on the socket ends the read this way.
      if (err == EAGAIN || err == EWOULDBLOCK)
        return base::Fail(base::Errorf("read: {}", base::Error::Typed("i/o timeout", base::Errno{err})));
      return base::Fail(base::Errorf("read: {}", base::ErrnoError(err)));
    }
    if (n == 0) return base::Fail(ErrEOF());
    splitter.Append(std::string_view(chunk, static_cast<size_t>(n)));
  }
}

}  // namespace tarrowind::protos
