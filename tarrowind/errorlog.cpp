/*
 * Takes already encoded log lines from the process-wide logger through an spdlog sink and appends
 * them to a live file, keeping a running byte count to decide when to rotate. A rotation copies
 * the live file to backup 1, truncates the original in place, then compresses the copy. One mutex
 * covers writing, rotating and syncing, so the private helpers expect their caller to hold it. A
 * failed rotation or reopen does not end the writer: the next write tries again.
 */
#include "tarrowind/errorlog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>

#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>

#include "base/oserror.h"
#include "base/stdlog.h"
#include "tarrowind/logger/logger.h"

namespace tarrowind {

namespace {

// Uses lstat, so a dangling symlink under a backup name still counts as taken.
bool Exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

int64_t FileSize(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

// Writes all of `data`; `written` counts what went out, also on failure.
base::Status WriteAll(int fd, std::string_view data, const std::string& path, size_t* written = nullptr) {
  // A single write may accept only part of the data, so the loop resumes at `done`; a signal
  // interruption before any byte went out is simply retried.
  size_t done = 0;
  base::Status result;
  while (done < data.size()) {
    ssize_t w = ::write(fd, data.data() + done, data.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      result = base::Fail(base::PathError("write", path, errno));
      break;
    }
    done += static_cast<size_t>(w);
  }
  if (written != nullptr) *written = done;
  return result;
}

// Copies `src` into `dst` (created or emptied, mode 0660), compressed with
// gzip at the default level when `gzip` is set.
base::Status CopyInto(const std::string& src, const std::string& dst, bool gzip) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return base::Fail(base::PathError("open", src, errno));
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0660);
  if (out < 0) {
    // Saved because closing `in` may overwrite errno before the message is built.
    int e = errno;
    ::close(in);
    return base::Fail(base::PathError("open", dst, e));
  }
  gzFile gz = nullptr;
  // Once gzdopen succeeds, the gzFile owns `out` and gzclose closes it; only when it fails must
  // `out` be closed here.
  if (gzip && (gz = gzdopen(out, "wb")) == nullptr) {
    ::close(in);
    ::close(out);
    return base::Fail(fmt::format("gzip {}: cannot start compression", dst));
  }
  base::Status result;
  char buf[64 * 1024];
  for (;;) {
    ssize_t r = ::read(in, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      result = base::Fail(base::PathError("read", src, errno));
      break;
    }
    if (r == 0) break;
    if (gz != nullptr) {
      // gzwrite returns the number of uncompressed bytes taken, so success means exactly `r`,
      // whatever the compressed size.
      if (gzwrite(gz, buf, static_cast<unsigned>(r)) != r) {
        int zerr = 0;
        const char* msg = gzerror(gz, &zerr);
        result = base::Fail(fmt::format("gzip {}: {}", dst, zerr == Z_ERRNO ? base::ErrnoText(errno) : std::string(msg)));
        break;
      }
    } else if (auto st = WriteAll(out, std::string_view(buf, static_cast<size_t>(r)), dst); !st) {
      result = st;
      break;
    }
  }
  ::close(in);
  // Closing can still fail, since gzclose writes out the last compressed data. Such an error
  // counts only if nothing failed earlier, so the first cause is the one reported.
  if (gz != nullptr) {
    if (gzclose(gz) != Z_OK && result) result = base::Fail(fmt::format("gzip {}: close failed", dst));
  } else if (::close(out) != 0 && result) {
    result = base::Fail(base::PathError("close", dst, errno));
  }
  return result;
}

// The error log as a sink of the logger: lines arrive encoded.
class RotatingSink : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  // The sink base gets a null mutex because RotatingWriter does its own locking.
  explicit RotatingSink(std::unique_ptr<RotatingWriter> w) : w_(std::move(w)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    auto r = w_->Write(std::string_view(msg.payload.data(), msg.payload.size()));
    // spdlog sinks have no return value for failure, so errors leave as spdlog exceptions.
    if (!r) throw spdlog::spdlog_ex(r.error().Message());
  }
  void flush_() override {
    auto st = w_->Sync();
    if (!st) throw spdlog::spdlog_ex(st.error().Message());
  }

 private:
  std::unique_ptr<RotatingWriter> w_;
};

}  // namespace

base::Status GzipFile(const std::string& src, const std::string& dst) { return CopyInto(src, dst, true); }

RotatingWriter::RotatingWriter(std::string path, int64_t max_size, int max_backups)
    : path_(std::move(path)), max_size_(max_size), max_backups_(max_backups), compress_(GzipFile) {}

RotatingWriter::~RotatingWriter() {
  if (fd_ >= 0) ::close(fd_);
}

void RotatingWriter::SetCompressFunc(CompressFunc f) {
  std::lock_guard lk(mu_);
  compress_ = std::move(f);
}

base::Status RotatingWriter::OpenLive() {
  // O_APPEND puts each write at the current end of the file, also after a truncation.
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0660);
  if (fd < 0) return base::Fail(base::PathError("open", path_, errno));
  fd_ = fd;
  return {};
}

base::Result<std::unique_ptr<RotatingWriter>> NewRotatingWriter(std::string path, int64_t max_size,
                                                               int max_backups) {
  // The constructor is private and opens nothing, so the writer is built here through friendship.
  // On a later failure the unique_ptr's destructor closes the descriptor.
  std::unique_ptr<RotatingWriter> w(new RotatingWriter(std::move(path), max_size, max_backups));
  if (auto st = w->OpenLive(); !st) return base::Fail(st.error());
  struct stat st {};
  if (::fstat(w->fd_, &st) != 0) return base::Fail(base::PathError("stat", w->path_, errno));
  // Content from an earlier run counts towards the limit.
  w->size_ = st.st_size;
  return w;
}

std::string RotatingWriter::Backup(int n, bool compressed) const {
  return compressed ? fmt::format("{}.{}.gz", path_, n) : fmt::format("{}.{}", path_, n);
}

// Moves every backup one place older; the oldest goes when it is replaced.
// A backup whose compression failed keeps its uncompressed name and moves
// along like the others; `fresh_copy` says that the uncompressed name of
// backup 1 is this rotation's own copy, which stays.
void RotatingWriter::ShiftBackups(bool fresh_copy) {
  // Goes from oldest to newest so that each target has already been vacated. With five backups, 4
  // replaces 5, then 3 becomes 4, down to 1 becoming 2. Both names of the target are removed
  // first, since the old occupant may be compressed or not.
  for (int n = max_backups_ - 1; n >= 1; --n) {
    for (bool gz : {true, false}) {
      if (n == 1 && !gz && fresh_copy) continue;
      if (!Exists(Backup(n, gz))) continue;
      ::unlink(Backup(n + 1, true).c_str());
      ::unlink(Backup(n + 1, false).c_str());
      ::rename(Backup(n, gz).c_str(), Backup(n + 1, gz).c_str());
    }
  }
}

base::Status RotatingWriter::Rotate() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  base::Status result;
  const std::string copy = path_ + ".1";
  // A copy left by a failed compression is the only record of that content:
  // make room for it among the backups instead of overwriting it.
  bool shifted = false;
  if (Exists(copy)) {
    ShiftBackups(false);
    shifted = true;
  }
  // Truncation happens only after a complete copy, so a failed copy leaves the live content where
  // it was.
  if (auto st = CopyInto(path_, copy, false); !st) {
    result = base::Fail(base::Errorf("failed to copy error log for rotation: {}", st.error()));
  } else {
    // Moves the previous `.1.gz` away before compression writes to that name. Waiting until the
    // copy succeeded means a failed copy costs no old backup in this case.
    if (!shifted) ShiftBackups(true);
    int rc;
    do {
      rc = ::truncate(path_.c_str(), 0);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      // On success the plain copy is dropped; otherwise the partial `.gz` is removed and the plain
      // copy stays as backup 1, to be shifted by the next rotation.
      result = base::Fail(base::Errorf("failed to truncate error log: {}", base::PathError("truncate", path_, errno)));
    } else if (compress_(copy, copy + ".gz")) {
      ::unlink(copy.c_str());
    } else {
      ::unlink((copy + ".gz").c_str());
    }
  }
  // Reopens whether or not the steps above worked, so that logging can continue.
  if (auto st = OpenLive(); !st) {
    size_ = 0;
    return base::Fail(base::Errorf("failed to reopen error log after rotation: {}", st.error()));
  }
  // Measured rather than set to zero: after a failed copy or truncation the file is still large,
  // and the next write that exceeds the limit rotates again.
  size_ = FileSize(fd_);
  return result;
}

base::Result<size_t> RotatingWriter::Write(std::string_view data) {
  std::lock_guard lk(mu_);
  if (fd_ < 0) {
    if (auto st = OpenLive(); !st) return base::Fail(base::Errorf("error log file unavailable: {}", st.error()));
    size_ = FileSize(fd_);
  }
  // Reaching the limit exactly does not rotate: with a limit of 100 and 90 bytes present, 10 more
  // fit but 11 rotate first. Data larger than the whole limit is still written in one piece after
  // the rotation.
  if (size_ + static_cast<int64_t>(data.size()) > max_size_) {
    // A failed rotation is only a warning, and the data is still written if the file reopened.
    // `mu_` is held here, so a warning sent through the logger that feeds this writer would come
    // back to Write and block.
    if (auto st = Rotate(); !st) base::StdLogLine(fmt::format("WARNING: error.log rotation failed: {}", st.error()));
  }
  if (fd_ < 0) return base::Fail("error log file unavailable after rotation failure");
  size_t written = 0;
  auto st = WriteAll(fd_, data, path_, &written);
  // Counts partial output even when the write failed, keeping `size_` in step with the file.
  size_ += static_cast<int64_t>(written);
  if (!st) return base::Fail(st.error());
  return written;
}

base::Status RotatingWriter::Sync() {
  std::lock_guard lk(mu_);
  if (fd_ < 0) return {};
  if (::fsync(fd_) != 0) return base::Fail(base::PathError("sync", path_, errno));
  return {};
}

base::Status AddErrorLogWriterTo(const std::string& path, int64_t max_size, int max_backups) {
  auto dir = std::filesystem::path(path).parent_path().string();
  // A bare file name has no parent part, so there is no directory to make.
  if (!dir.empty()) {
    if (auto st = logger::MakeLogDir(dir, 0700); !st) {
      return base::Fail(base::Errorf("failed to create error log directory: {}", st.error()));
    }
  }
  auto w = NewRotatingWriter(path, max_size, max_backups);
  if (!w) return base::Fail(base::Errorf("failed to open error log file: {}", w.error()));
  auto sink = std::make_shared<RotatingSink>(std::move(*w));
  // Reached only once the file is open, so a failure above leaves the logger's outputs unchanged.
  // The sink now owns the writer.
  logger::AddOutput(logger::NewLineOutput({sink}, logger::Level::Warn, logger::ErrorOutputs(), false));
  return {};
}

}  // namespace tarrowind
