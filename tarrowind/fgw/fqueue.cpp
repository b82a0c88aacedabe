/*
 * Turns queue files and their resume files into values and back. A path is parsed into an FQueue,
 * OpenRead checks the length-prefixed protobuf header and leaves the file at the first record, and
 * ReadFqueueData then takes one framed record per call. Nothing here adds up the position: the
 * caller sums the consumed bytes and hands offset and count to CloseActiveLog, for ReadPosFile to
 * return later. Integers outside the protobuf body are big-endian.
 */
#include "tarrowind/fgw/fqueue.h"

#include <unistd.h>

#include <fmt/format.h>

#include "fgw.pb.h"

namespace tarrowind::fgw {
namespace {

// Reads through unsigned char because a plain char of 0x80 or more may be negative and would spoil
// the upper bits. Bytes 00 00 01 02 give 258.
uint32_t BigEndian32(const char* p) {
  auto b = reinterpret_cast<const unsigned char*>(p);
  return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | uint32_t(b[3]);
}
void PutBigEndian32(std::string& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out += static_cast<char>((v >> s) & 0xff);
}

// The size test comes first, since the subtraction would wrap for a string shorter than the
// suffix.
bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string_view BaseName(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Marks the error with HeaderError, so a caller can tell a bad header from a file that could not
// be opened.
base::Error HeaderFailure(std::string message, std::vector<base::Error> causes = {}) {
  return base::Error::Typed<HeaderError>(std::move(message), HeaderError{}, std::move(causes));
}

}  // namespace

const base::Error& ErrInvalidMessageSize() {
  static const base::Error& e = base::Error::Sentinel("invalid message size");
  return e;
}

base::Result<FQueue> OpenFQueue(std::string_view path) {
  static const base::Error& bad = base::Error::Sentinel("src, dst, method should not be empty or contain '.'");
  // Only the letters "log" are required at the end, so a name ending in ".binlog" passes as well.
  if (path.empty() || path.front() != '/' || !EndsWith(path, "log")) return base::Fail(bad);
  std::string_view name = BaseName(path);
  std::vector<std::string_view> parts;
  size_t start = 0;
  // Starts at 1 so that a leading dot stays in the source: ".src.gw.A.x.log" splits into ".src",
  // "gw", "A", "x" and "log". Two dots in a row give an empty part, which is accepted.
  for (size_t i = 1; i < name.size(); ++i) {
    if (name[i] != '.') continue;
    parts.push_back(name.substr(start, i - start));
    start = i + 1;
  }
  parts.push_back(name.substr(start));
  if (parts.size() != 5) return base::Fail(bad);
  FQueue q;
  auto slash = path.rfind('/');
  q.basedir_ = slash == 0 ? "/" : std::string(path.substr(0, slash));
  if (q.basedir_ == "/") q.basedir_.clear();  // Path() adds the slash
  q.name_ = std::string(name);
  q.dest_ = std::string(parts[1]);
  q.method_ = std::string(parts[2]);
  return q;
}

// Resume and temporary files are known by their ending, the lock and meta files by their whole
// base name, so "x.lock" is not ignored.
bool IsIgnoredName(std::string_view path) {
  auto base = BaseName(path);
  return EndsWith(path, ".pos") || EndsWith(path, "_tmp") || base == ".lock" || base == "meta.json";
}

// Checks run in a fixed order: size, body, parsing, lifetime, count. The first failure decides the
// message, so a header with both limits broken reports the ttl. Results of Close are dropped to
// keep that first error.
base::Result<FQueue::Opened> FQueue::OpenRead(FileSystem& fs, int64_t now) const {
  auto f = fs.Open(Path());
  if (!f) return base::Fail(f.error());
  File& file = **f;
  char size_buf[4];
  size_t got = 0;
  if (auto s = ReadFull(file, size_buf, 4, got); !s) {
    (void)file.Close();
    return base::Fail(
        HeaderFailure(fmt::format("failed to read header size from file '{}': {}", file.Name(), s.error()), {s.error()}));
  }
  int32_t size = static_cast<int32_t>(BigEndian32(size_buf));
  // Must come before the body is read, as it keeps size within hdr. The value is signed, so bytes
  // FF FF FF FB read as -5 and fail the lower bound.
  if (size < 1 || size > kMaxHeaderSize) {
    (void)file.Close();
    return base::Fail(HeaderFailure(fmt::format("invalid header size {}", size)));
  }
  char hdr[kMaxHeaderSize];
  if (auto s = ReadFull(file, hdr, static_cast<size_t>(size), got); !s) {
    (void)file.Close();
    return base::Fail(HeaderFailure(
        fmt::format("failed to read header ({}/{}) from file '{}': {}", got, size, file.Name(), s.error()), {s.error()}));
  }
  FQueueHeader pb;
  if (!pb.ParseFromArray(hdr, size)) {
    (void)file.Close();
    return base::Fail(HeaderFailure(fmt::format("failed to unmarshal header from file '{}': {}", file.Name(),
                                                "proto: cannot parse invalid wire-format data")));
  }
  Header h{pb.version(), pb.maxcount(), pb.createdtime(), pb.outdatetime()};
  // Limits only how far ahead the end may lie: with now = 1000, 4600 passes and 4601 does not. A
  // queue already outdated, or with 0 here, still opens, and the caller has to compare the time
  // itself.
  if (h.outdate_time > now + kMaxTTL.count()) {
    (void)file.Close();
    return base::Fail(HeaderFailure("invalid ttl"));
  }
  if (h.max_count > kMaxCount) {
    (void)file.Close();
    return base::Fail(HeaderFailure("invalid maxCount"));
  }
  return Opened{std::move(*f), h};
}

RecordRead ReadFqueueData(File& f, std::array<char, kPrefixSize>& prefix, std::vector<char>& payload) {
  RecordRead r;
  size_t got = 0;
  if (auto s = ReadFull(f, prefix.data(), kPrefixSize, got); !s) {
    r.consumed = static_cast<int64_t>(got);
    r.err = s.error();
    return r;
  }
  r.consumed = kPrefixSize;
  // The markers stand at bytes 0 and 5 around the length, and both are checked before the length
  // is used.
  if (prefix[0] != kMarker || prefix[5] != kMarker) {
    r.err = ErrUnexpectedEOF();
    return r;
  }
  uint32_t size = BigEndian32(prefix.data() + 1);
  // Tested before the resize, so a damaged length cannot ask for gigabytes of memory. The payload
  // is left unread and consumed stays at 6.
  if (size > kMaxMessageSize) {
    r.err = base::Errorf("size {} exceeds the limit {}: {}", size, kMaxMessageSize, ErrInvalidMessageSize());
    return r;
  }
  // The buffer grows but never shrinks here, so after a long record it may hold old bytes past
  // size; the returned view covers size bytes only. Growing may move the buffer, which ends
  // earlier views.
  if (payload.size() < size) payload.resize(size);
  if (auto s = ReadFull(f, payload.data(), size, got); !s) {
    r.consumed += static_cast<int64_t>(got);
    r.err = s.error();
    return r;
  }
  r.consumed += size;
  r.payload = std::string_view(payload.data(), size);
  return r;
}

base::Result<Position> ReadPosFile(File& pos) {
  auto st = pos.Stat();
  if (!st) return base::Fail(base::Errorf("failed to stat pos file: {}", st.error()));
  if (st->size == 0) return Position{};
  if (auto s = pos.Seek(0, SEEK_SET); !s) return base::Fail(base::Errorf("failed to read current offset: {}", s.error()));
  char buf[12];
  size_t got = 0;
  // Offset and count are read separately so that the error names the part that is short: a 10-byte
  // file gets past the offset and fails at the count.
  if (auto s = ReadFull(pos, buf, 8, got); !s)
    return base::Fail(base::Errorf("failed to read current offset: {}", s.error()));
  if (auto s = ReadFull(pos, buf + 8, 4, got); !s)
    return base::Fail(base::Errorf("failed to read processed events count: {}", s.error()));
  uint64_t off = (uint64_t(BigEndian32(buf)) << 32) | BigEndian32(buf + 4);
  // A larger value would turn negative in the signed offset.
  if (off > uint64_t(INT64_MAX)) return base::Fail("failed to read current offset: offset out of range");
  return Position{static_cast<int64_t>(off), BigEndian32(buf + 8)};
}

// Overwrites in place from the start. The record is always 12 bytes, 8 of offset and 4 of count,
// so it covers an earlier one completely without truncation.
base::Status CloseActiveLog(File& queue, File& pos, Position p) {
  base::Status result;
  if (auto s = pos.Seek(0, SEEK_SET); !s) {
    result = base::Fail(base::Errorf("failed to seek pos file to the beginning: {}", s.error()));
  } else {
    std::string buf;
    PutBigEndian32(buf, static_cast<uint32_t>(static_cast<uint64_t>(p.offset) >> 32));
    PutBigEndian32(buf, static_cast<uint32_t>(p.offset));
    PutBigEndian32(buf, p.count);
    if (auto w = pos.Write(buf.data(), buf.size()); !w)
      result = base::Fail(base::Errorf("failed to persist metadata to pos file: {}", w.error()));
  }
  (void)queue.Close();
  (void)pos.Close();
  return result;
}

base::Status CleanFiles(FileSystem& fs, File& queue, File& pos) {
  (void)queue.Close();
  (void)pos.Close();
  // The queue goes first: if that fails, the resume file is still there and the records already
  // consumed are not forgotten.
  if (auto s = fs.Remove(queue.Name()); !s) return base::Fail(base::Errorf("failed to remove log file: {}", s.error()));
  if (auto s = fs.Remove(pos.Name()); !s) return base::Fail(base::Errorf("failed to remove pos file: {}", s.error()));
  return {};
}

std::string EncodeHeader(const Header& h) {
  FQueueHeader pb;
  pb.set_version(h.version);
  pb.set_maxcount(h.max_count);
  pb.set_createdtime(h.created_time);
  pb.set_outdatetime(h.outdate_time);
  std::string body = pb.SerializeAsString();
  std::string out;
  PutBigEndian32(out, static_cast<uint32_t>(body.size()));
  return out + body;
}

// The payload "x" becomes 7E 00 00 00 01 7E 78. ReadFqueueData refuses payloads over
// kMaxMessageSize, so writers must stay within it.
std::string EncodeRecord(std::string_view payload) {
  std::string out;
  out += kMarker;
  PutBigEndian32(out, static_cast<uint32_t>(payload.size()));
  out += kMarker;
  out += payload;
  return out;
}

}  // namespace tarrowind::fgw
