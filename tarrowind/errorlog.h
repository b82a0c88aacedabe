#pragma once
// The error log: every warning and error of the agent in a file of its own,
// copied and truncated in place when it grows past its limit, with the older
// content kept in gzip-compressed backups.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarrowind {

inline constexpr const char* kErrorLogPath = "/var/log/quorvantel/error.log";
inline constexpr int64_t kErrorLogMaxSize = 62914560;  // 60 MiB
inline constexpr int kErrorLogMaxBackups = 5;

class RotatingWriter {
 public:
  // Compresses `src` into `dst` (gzip, default level, mode 0660).
  using CompressFunc = std::function<base::Status(const std::string& src, const std::string& dst)>;

  ~RotatingWriter();
  RotatingWriter(const RotatingWriter&) = delete;
  RotatingWriter& operator=(const RotatingWriter&) = delete;

  // Writes all of `data`, rotating first when it would take the file past
  // the limit. Returns the number of bytes written.
  base::Result<size_t> Write(std::string_view data);
  // Flushes the live file to disk; no file, no error.
  base::Status Sync();

  const std::string& path() const { return path_; }
  // For tests: the compression step.
  void SetCompressFunc(CompressFunc f);

 private:
  friend base::Result<std::unique_ptr<RotatingWriter>> NewRotatingWriter(std::string path, int64_t max_size,
                                                                         int max_backups);
  RotatingWriter(std::string path, int64_t max_size, int max_backups);
  base::Status Rotate();
  void ShiftBackups(bool fresh_copy);
  base::Status OpenLive();
  std::string Backup(int n, bool compressed) const;

  std::mutex mu_;
  int fd_ = -1;
  std::string path_;
  int64_t max_size_;
  int max_backups_;
  int64_t size_ = 0;
  CompressFunc compress_;
};

// Opens (creating with mode 0660) the live file for appending.
base::Result<std::unique_ptr<RotatingWriter>> NewRotatingWriter(std::string path, int64_t max_size,
                                                               int max_backups);

// Gzip at the default level; the destination is created or emptied with 0660.
base::Status GzipFile(const std::string& src, const std::string& dst);

// Adds the error log at `path` (warnings and above, unsampled) beside the
// outputs of the process-wide logger. The directory is made with 0700.
base::Status AddErrorLogWriterTo(const std::string& path, int64_t max_size = kErrorLogMaxSize,
                                 int max_backups = kErrorLogMaxBackups);

}  // namespace tarrowind
