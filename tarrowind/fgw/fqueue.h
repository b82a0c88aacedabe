#pragma once
// Queue files that other local programs of the product leave for the agent:
// their names, their header, their framed records and the ".pos" file that
// says where reading goes on.
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tarrowind/fgw/fs.h"

namespace tarrowind::fgw {

inline constexpr int32_t kMaxHeaderSize = 32;
inline constexpr uint32_t kMaxCount = 1000;
inline constexpr std::chrono::seconds kMaxTTL = std::chrono::hours(1);
inline constexpr uint32_t kMaxMessageSize = 10 * 1024 * 1024;
inline constexpr char kMarker = 0x7E;
inline constexpr size_t kPrefixSize = 6;
// Payloads up to this size share one buffer between reads.
inline constexpr size_t kPayloadBufferSize = 1024;

// "invalid message size", wrapped in the over-long record's error.
const base::Error& ErrInvalidMessageSize();

// Carried by every failure to read or check a queue's header.
struct HeaderError {};

// The header's fields as the reader uses them.
struct Header {
  int32_t version = 0;
  uint32_t max_count = 0;  // records after which the queue is full
  int64_t created_time = 0;
  int64_t outdate_time = 0;  // Unix seconds after which the queue is outdated
};

// A queue's parsed name: source.destination.method.free.<...>log
class FQueue {
 public:
  const std::string& Name() const { return name_; }
  const std::string& Method() const { return method_; }
  const std::string& Dest() const { return dest_; }
  const std::string& BaseDir() const { return basedir_; }
  std::string Path() const { return basedir_ + "/" + name_; }

  struct Opened {
    std::unique_ptr<File> file;  // positioned at the first record
    Header header;
  };
  // Opens the file and checks its header; on failure the file is closed.
  // `now` is the reader's clock (Unix seconds).
  base::Result<Opened> OpenRead(FileSystem& fs, int64_t now) const;

 private:
  friend base::Result<FQueue> OpenFQueue(std::string_view path);
  std::string basedir_, name_, method_, dest_;
};

// Parses an absolute queue path; "src, dst, method should not be empty or
// contain '.'" when it has not the shape of a queue name.
base::Result<FQueue> OpenFQueue(std::string_view path);

// Names in the queue directory that are not queues and are passed over
// silently: resume files, files still being written, the lock and meta files.
bool IsIgnoredName(std::string_view path);

// One record read from a queue.
struct RecordRead {
  std::string_view payload;  // valid until the next read with the same buffers
  int64_t consumed = 0;      // bytes taken from the file, also on failure
  std::optional<base::Error> err;
};
// Reads one framed record. A damaged prefix reads as ErrUnexpectedEOF, like a
// record still being written.
RecordRead ReadFqueueData(File& f, std::array<char, kPrefixSize>& prefix, std::vector<char>& payload);

// The resume point kept in "<queue>.pos".
struct Position {
  int64_t offset = 0;  // of the next unread record
  uint32_t count = 0;  // records consumed so far
};
// An empty file means the first record with a count of 0.
base::Result<Position> ReadPosFile(File& pos);
// Writes the resume point and closes both files, whatever happens.
base::Status CloseActiveLog(File& queue, File& pos, Position p);
// Closes both files, then removes the queue file and its resume file.
base::Status CleanFiles(FileSystem& fs, File& queue, File& pos);

// The bytes of a queue file's start and of a framed record, for writers.
std::string EncodeHeader(const Header& h);
std::string EncodeRecord(std::string_view payload);

}  // namespace tarrowind::fgw
