#pragma once
// The framing of the local protobuf sockets: a 2-byte big-endian length,
// then that many bytes of one encoded message. Decoding insists on every
// required field, anywhere in the message tree.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace google::protobuf {
class MessageLite;
}

namespace tarrowind::protos {

// The largest message body one frame can carry.
inline constexpr size_t kMaxFrameBody = 65535;
// How much one ReadFrame asks the socket for at a time.
inline constexpr size_t kReadChunk = 1024;

// The peer closed the stream ("EOF"), also in the middle of a frame.
const base::Error& ErrEOF();
// A body longer than kMaxFrameBody.
const base::Error& ErrFrameTooLarge();

// The frame of one body: its length in two bytes, then the body.
base::Result<std::string> Frame(std::string_view body);
// The frame of a message's standard binary encoding.
base::Result<std::string> EncodeFrame(const google::protobuf::MessageLite& msg);

// Fills `out` from an encoded body; fails when the bytes are not a valid
// encoding or a required field is missing.
base::Status Decode(std::string_view body, google::protobuf::MessageLite& out);

// Collects bytes as they arrive and hands out complete frame bodies in order.
// An incomplete frame stays until the rest of it arrives.
class FrameSplitter {
 public:
  void Append(std::string_view bytes) { buf_.append(bytes); }
  // The next complete body, taken off the front; none while incomplete.
  std::optional<std::string> Next();
  size_t Buffered() const { return buf_.size() - off_; }

 private:
  std::string buf_;
  size_t off_ = 0;
};

// Writes the message's frame in one piece (retrying short writes and
// interruptions).
base::Status WriteFrame(int fd, const google::protobuf::MessageLite& msg);
// Reads from `fd`, kReadChunk bytes at a time, until `splitter` holds a
// complete frame, and returns its body. End of stream gives ErrEOF(); a
// failed read gives the system's error (a receive time-out included).
base::Result<std::string> ReadFrame(int fd, FrameSplitter& splitter);

}  // namespace tarrowind::protos
