#include "tarrowind/common/filetail/filetail.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>

#include "base/oserror.h"
#include "base/timer.h"
#include "tarrowind/logger/logger.h"

namespace tarrowind::common::filetail {
namespace {

namespace fs = std::filesystem;
namespace fsn = base::fsnotify;

template <typename T>
bool ParseDecimal(std::string_view t, T& v) {
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v, 10);
  return !t.empty() && ec == std::errc() && end == t.data() + t.size();
}

constexpr auto kTick = std::chrono::seconds(1);
// A file renamed away is read on while a process holds it open for
// writing, and otherwise until it has not grown for a while: a web server's
// old children write the records of slow requests there up to their request
// timeout after the rotation. Whether anybody still writes it is looked at
// once per quiet period; where that cannot be told, the longest such timeout
// is waited for.
constexpr auto kDrainQuiet = std::chrono::seconds(5);
constexpr auto kDrainQuietUnknownWriters = std::chrono::seconds(300);

// Whether a process has the file open for writing: its descriptors in /proc
// are examined, those of `hint` first (the holder found last time), which
// is updated. None when the processes cannot be examined.
std::optional<bool> HeldOpenForWriting(dev_t dev, ino_t ino, pid_t& hint) {
  auto holds = [&](pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid);
    DIR* fds = ::opendir((dir + "/fd").c_str());
    if (!fds) return false;
    bool found = false;
    while (const dirent* e = ::readdir(fds)) {
      if (e->d_name[0] == '.') continue;
      struct stat st{};
      if (::stat((dir + "/fd/" + e->d_name).c_str(), &st) != 0 || st.st_dev != dev || st.st_ino != ino) continue;
      // Its flags say how it was opened; our own descriptors are read-only.
      auto info = base::ReadWholeFile(dir + "/fdinfo/" + e->d_name, 512);
      if (!info) continue;
      const size_t flags = info->find("flags:");
      if (flags == std::string::npos) continue;
      const unsigned long mode = std::strtoul(info->c_str() + flags + 6, nullptr, 8);
      if ((mode & O_ACCMODE) != O_RDONLY) {
        found = true;
        break;
      }
    }
    ::closedir(fds);
    return found;
  };
  if (hint > 0 && holds(hint)) return true;
  DIR* proc = ::opendir("/proc");
  if (!proc) return std::nullopt;
  bool any_process = false;
  std::optional<bool> out = false;
  while (const dirent* e = ::readdir(proc)) {
    pid_t pid = 0;
    if (!ParseDecimal(e->d_name, pid) || pid <= 0) continue;
    any_process = true;
    if (pid != hint && holds(pid)) {
      hint = pid;
      out = true;
      break;
    }
  }
  ::closedir(proc);
  if (!any_process) return std::nullopt;
  return out;
}

// Whether an item of lines per read takes one more line of `len` bytes: it
// holds at most what the usual buffer does (`buffer` bytes), its list of line
// ends counted in, so that a channel of such items holds no more than one of
// single lines of the default longest length.
bool RoomInItem(const Line& item, size_t len, size_t buffer) {
  const size_t cap = item.Ends.capacity();
  const size_t ends = (item.Ends.size() < cap ? cap : std::max<size_t>(1, 2 * cap)) * sizeof(uint32_t);
  return item.Text.size() + len + ends <= buffer + sizeof(uint32_t);
}

// As the file-change watcher names paths.
std::string Clean(const std::string& path) {
  if (path.empty()) return path;
  std::string p = fs::path(path).lexically_normal().string();
  while (p.size() > 1 && p.ends_with('/')) p.pop_back();
  return p;
}

std::string Dir(const std::string& path) {
  std::string d = fs::path(path).parent_path().string();
  return d.empty() ? "." : d;
}

std::string Absolute(const std::string& path) {
  std::error_code ec;
  if (path.empty()) {
    auto cwd = fs::current_path(ec);
    return ec ? std::string("/") : Clean(cwd.string()) + "/";
  }
  auto abs = fs::absolute(path, ec);
  return ec ? path : Clean(abs.string());
}

std::string Trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// The state file lies in the log's directory, which others may write (an
// OSSEC alerts directory belongs to OSSEC's user): it is opened without
// following a link and used only when it is a regular file of this process's
// user with no other name, so that nobody can make the agent read, truncate
// or write another file through it.
base::Result<int> OpenState(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return base::Fail(base::PathError("open", path, errno));
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return base::Fail(base::PathError("stat", path, err));
  }
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) {
    ::close(fd);
    return base::Fail(base::Errorf("{}: not a regular file of the agent's user", path));
  }
  return fd;
}

base::Status WriteState(const std::string& path, const SavedPosition& state) {
  auto fd = OpenState(path, O_WRONLY | O_CREAT);
  if (!fd) return base::Fail(fd.error());
  std::string text = std::to_string(state.Offset);
  if (state.File) text += " " + std::to_string(state.File->first) + " " + std::to_string(state.File->second);
  // Truncated only once it is known to be ours.
  if (::ftruncate(*fd, 0) != 0) {
    int err = errno;
    ::close(*fd);
    return base::Fail(base::PathError("truncate", path, err));
  }
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(*fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(*fd);
      return base::Fail(base::PathError("write", path, err));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::close(*fd) != 0) return base::Fail(base::PathError("close", path, errno));
  return {};
}

// The file of the directory with the given device and inode numbers: where
// a rotation put the file a saved offset belongs to (NAME.1, NAME-20240101
// and the like). Names that begin with the log's own are tried first.
std::optional<std::string> FindRotated(const std::string& log_path, std::pair<dev_t, ino_t> ident) {
  const std::string dir = Dir(log_path);
  const std::string name = fs::path(log_path).filename().string();
  DIR* d = ::opendir(dir.c_str());
  if (!d) return std::nullopt;
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view n(e->d_name);
    if (n == "." || n == ".." || n == name || n.ends_with(kStateSuffix)) continue;
    names.emplace_back(n);
  }
  ::closedir(d);
  std::stable_partition(names.begin(), names.end(), [&](const std::string& n) { return n.starts_with(name); });
  for (const auto& n : names) {
    const std::string path = dir + "/" + n;
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == ident.first &&
        st.st_ino == ident.second)
      return path;
  }
  return std::nullopt;
}

}  // namespace

base::Result<SavedPosition> ReadSavedPosition(const std::string& state_path) {
  auto fd = OpenState(state_path, O_RDONLY);
  if (!fd) return base::Fail(fd.error());
  std::string text;
  char buf[512];
  for (;;) {
    ssize_t n = ::read(*fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(*fd);
      return base::Fail(base::PathError("read", state_path, err));
    }
    if (n == 0 || text.size() > 4096) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(*fd);
  // The content is not quoted in the error: whoever wrote the file does not
  // get it logged.
  auto out = ParseSavedPosition(text);
  if (!out) return base::Fail(base::Errorf("{}: not a saved position", state_path));
  return *out;
}

std::optional<SavedPosition> ParseSavedPosition(std::string_view text) {
  // The offset alone, as older versions wrote it, or the offset and the
  // device and inode numbers of the file it belongs to.
  std::vector<std::string_view> words;
  std::string t = Trim(text);
  for (size_t i = 0; i < t.size();) {
    size_t j = t.find(' ', i);
    if (j == std::string::npos) j = t.size();
    words.push_back(std::string_view(t).substr(i, j - i));
    i = j + 1;
  }
  SavedPosition out;
  bool ok = (words.size() == 1 || words.size() == 3) && ParseDecimal(words[0], out.Offset);
  // -1 stands for the end of the file; any other offset before the start
  // would make every read fail.
  ok = ok && out.Offset >= -1;
  if (ok && words.size() == 3) {
    std::pair<dev_t, ino_t> file{};
    ok = ParseDecimal(words[1], file.first) && ParseDecimal(words[2], file.second);
    out.File = file;
  }
  if (!ok) return std::nullopt;
  return out;
}

std::optional<int64_t> SavedOffset(const std::string& log_path) {
  auto p = ReadSavedPosition(log_path + kStateSuffix);
  if (!p) return std::nullopt;
  return p->Offset;
}

// ---- FileHandler ------------------------------------------------------------

std::string FileHandler::GetOriginalPath() const { return original_; }

std::string FileHandler::GetPathToOpen() const {
  std::shared_lock lk(mu_);
  return target_.empty() ? original_ : target_;
}

std::vector<std::string> FileHandler::GetDirectoriesToWatch() const {
  std::shared_lock lk(mu_);
  std::vector<std::string> dirs{Dir(original_)};
  if (is_symlink_ && !target_.empty()) {
    std::string td = Dir(target_);
    if (td != dirs[0]) dirs.push_back(td);
  }
  return dirs;
}

bool FileHandler::ShouldHandleEvent(const std::string& name) const {
  std::shared_lock lk(mu_);
  if (name == original_) return true;
  return is_symlink_ && !target_.empty() && name == target_;
}

bool FileHandler::IsSymlink() const {
  std::shared_lock lk(mu_);
  return is_symlink_;
}

std::pair<bool, std::optional<base::Error>> FileHandler::Refresh() {
  std::unique_lock lk(mu_);
  struct stat st{};
  if (::lstat(original_.c_str(), &st) != 0) {
    int err = errno;
    if (err == ENOENT || err == ENOTDIR) {
      bool changed = !target_.empty();
      is_symlink_ = false;
      target_.clear();
      return {changed, base::PathError("lstat", original_, err)};
    }
    return {false, base::Errorf("failed to lstat {}: {}", original_, base::PathError("lstat", original_, err))};
  }
  if (S_ISLNK(st.st_mode)) {
    is_symlink_ = true;
    std::error_code ec;
    auto resolved = fs::canonical(original_, ec);
    if (ec) {
      auto e = base::Error(fmt::format("{}: {}", original_, ec.message()));
      logger::S()->Warnf("broken symlink: {}: {}", original_, e);
      bool changed = !target_.empty();
      target_.clear();
      return {changed, e};
    }
    std::string t = Clean(resolved.string());
    if (t != target_) {
      logger::S()->Infof("symlink target changed: {} -> {} (was {})", original_, t, target_);
      target_ = t;
      return {true, std::nullopt};
    }
    return {false, std::nullopt};
  }
  is_symlink_ = false;
  bool changed = target_ != original_;
  target_ = original_;
  return {changed, std::nullopt};
}

// ---- FileTailer -------------------------------------------------------------

base::Result<std::shared_ptr<FileTailer>> TailFile(const base::Context& ctx, const std::string& path,
                                                   TailOptions opts) {
  std::shared_ptr<FileTailer> t(new FileTailer(ctx, path, opts));
  auto w = fsn::Watcher::New();
  if (!w) {
    t->ctx_.cancel();
    return base::Fail(base::Errorf("file-change watcher not created: {}", w.error()));
  }
  // The empty path names no file and is never looked at: nothing to say.
  if (const auto& why = (*w)->Polling(); why && !path.empty())
    logger::S()->Warnf("no file-change notification for {} ({}), it is looked at every second instead", path, *why);
  t->watcher_ = std::move(*w);
  t->task_ = std::thread([raw = t.get()] { raw->Run(); });
  return t;
}

FileTailer::FileTailer(const base::Context& parent, std::string path, TailOptions opts)
    : ctx_(base::WithCancel(parent)),
      lines_(std::make_shared<LineChannel>(opts.linesPerRead ? kLinesPerReadCapacity : kLinesCapacity)),
      handler_(path.empty() ? std::string() : Absolute(path)),
      // The empty path names no file, and so no state file beside it.
      state_path_(path.empty() ? std::string() : Absolute(path) + kStateSuffix),
      per_read_(opts.linesPerRead),
      max_line_(std::max<size_t>(1, opts.maxLineBytes)),
      unit_(std::min(max_line_, kMaxLineSize) + 1),
      confirm_(opts.confirmDelivery) {
  (void)handler_.Refresh();
  LoadPosition();
}

FileTailer::~FileTailer() {
  Stop();
  if (task_.joinable()) {
    if (task_.get_id() == std::this_thread::get_id()) {
      task_.detach();
    } else {
      task_.join();
    }
  }
}

void FileTailer::Stop() { ctx_.cancel(); }

void FileTailer::Wait() {
  if (!task_.joinable()) return;
  finished_.Wait();
}

void FileTailer::LoadPosition() {
  if (state_path_.empty()) return;
  auto log = logger::S();
  log->Debugf("loading previous position from state file: {}", state_path_);
  std::optional<base::Error> err;
  struct stat st{};
  if (::lstat(state_path_.c_str(), &st) != 0 && errno == ENOENT) {
    log->Debugf("state file does not exist, creating it: {}", state_path_);
    if (auto w = WriteState(state_path_, SavedPosition{}); !w) {
      err = base::Errorf("failed to create state file: {}", w.error());
    }
  }
  if (!err) {
    auto v = ReadSavedPosition(state_path_);
    if (v) {
      log->Debugf("loaded previous position from state file: {}", state_path_);
      current_pos_ = v->Offset;
      saved_file_ = v->File;
      last_noted_ = last_saved_ = *v;
      return;
    }
    err = v.error();
  }
  log->Warnf("failed to load position from state file {}, resetting to 0: {}", state_path_, *err);
  current_pos_ = 0;
  last_noted_ = last_saved_ = SavedPosition{};
}

void PositionQueue::PushBack(uint64_t seq, const SavedPosition& pos) {
  if (!runs_.empty()) {
    Run& r = runs_.back();
    const int64_t step = pos.Offset - r.last_offset;
    if (seq == r.last_seq + 1 && pos.File == r.pos.File && step > 0 && step <= int64_t(UINT32_MAX)) {
      r.steps.push_back(static_cast<uint32_t>(step));
      r.last_seq = seq;
      r.last_offset = pos.Offset;
      return;
    }
  }
  runs_.push_back(Run{seq, pos, {}, 0, seq, pos.Offset});
}

void PositionQueue::PushFront(uint64_t seq, const SavedPosition& pos) {
  runs_.push_front(Run{seq, pos, {}, 0, seq, pos.Offset});
}

std::optional<uint64_t> PositionQueue::SecondSeq() const {
  if (runs_.empty()) return std::nullopt;
  if (runs_.front().next < runs_.front().steps.size()) return runs_.front().seq + 1;
  if (runs_.size() >= 2) return runs_[1].seq;
  return std::nullopt;
}

bool PositionQueue::Advance(Run& r) {
  if (r.next == r.steps.size()) return false;
  r.pos.Offset += r.steps[r.next++];
  ++r.seq;
  // The steps taken go once they are half the run.
  if (r.next >= 4096 && 2 * r.next >= r.steps.size()) {
    r.steps.erase(r.steps.begin(), r.steps.begin() + static_cast<std::ptrdiff_t>(r.next));
    r.next = 0;
  }
  return true;
}

void PositionQueue::PopFront() {
  if (!Advance(runs_.front())) runs_.pop_front();
}

void PositionQueue::Drop(uint64_t first, uint64_t last) {
  if (first > last) return;
  std::deque<Run> before;
  while (!runs_.empty()) {
    Run& r = runs_.front();
    if (r.seq > last) break;
    if (r.seq < first) {
      // The entries before the range become a run of their own.
      Run head{r.seq, r.pos, {}, 0, r.seq, r.pos.Offset};
      bool more = true;
      while (more && r.seq + 1 < first) {
        const int64_t at = r.pos.Offset;
        if ((more = Advance(r))) {
          head.steps.push_back(static_cast<uint32_t>(r.pos.Offset - at));
          head.last_seq = r.seq;
          head.last_offset = r.pos.Offset;
        }
      }
      before.push_back(std::move(head));
      if (!more || !Advance(r)) {
        runs_.pop_front();
        continue;
      }
    }
    // r.seq lies in the range now.
    bool more = true;
    while (more && r.seq <= last) more = Advance(r);
    if (!more) {
      runs_.pop_front();
      continue;
    }
    break;
  }
  for (auto it = before.rbegin(); it != before.rend(); ++it) runs_.push_front(std::move(*it));
}

size_t PositionQueue::Size() const {
  size_t n = 0;
  for (const auto& r : runs_) n += 1 + r.steps.size() - r.next;
  return n;
}

void FileTailer::NoteMarksLocked() {
  for (auto& m : marks_) {
    if (m.second == last_noted_) continue;
    if (m.first >= unneeded_first_ && m.first <= unneeded_last_) continue;
    last_noted_ = m.second;
    unsaved_.PushBack(m.first, m.second);
  }
  marks_.clear();
  // Of the positions whose lines are delivered only the newest counts (the
  // next save writes it): a long pass keeps what is still with the user,
  // not a position per line read.
  for (auto second = unsaved_.SecondSeq(); second && *second <= delivered_; second = unsaved_.SecondSeq()) {
    unsaved_.PopFront();
  }
}

void FileTailer::SavePosition() {
  const SavedPosition now{current_pos_, ident_};
  std::lock_guard lk(save_mu_);
  if (!confirm_) delivered_ = handed_;
  NoteMarksLocked();
  if (now != last_noted_ && !(handed_ >= unneeded_first_ && handed_ <= unneeded_last_)) {
    unsaved_.PushBack(handed_, now);
    last_noted_ = now;
  }
  FlushLocked();
}

void FileTailer::FlushLocked() {
  std::optional<SavedPosition> reached;
  while (!unsaved_.Empty() && unsaved_.FrontSeq() <= delivered_) {
    reached = unsaved_.Front();
    unsaved_.PopFront();
  }
  if (!reached || *reached == last_saved_ || state_path_.empty()) return;
  if (auto st = WriteState(state_path_, *reached); !st) {
    logger::S()->Errorf("failed to save position to state file: {}, {}", state_path_, st.error());
    unsaved_.PushFront(delivered_, *reached);  // tried again at the next pass
    return;
  }
  last_saved_ = *reached;
}

void FileTailer::Unneeded(uint64_t first, uint64_t last) {
  std::lock_guard lk(save_mu_);
  unneeded_first_ = first;
  unneeded_last_ = last;
  unsaved_.Drop(first, last);
}

size_t FileTailer::HeldPositions() {
  std::lock_guard lk(save_mu_);
  return unsaved_.Size();
}

void FileTailer::Delivered(uint64_t seq) {
  std::lock_guard lk(save_mu_);
  if (seq <= delivered_) return;
  delivered_ = seq;
  // Once the follower is over nobody else writes what it reached.
  if (task_over_) FlushLocked();
}

bool FileTailer::Hand(LineRef item) {
  item->Time = std::chrono::system_clock::now();
  if (ctx_.ctx.Done()) return false;
  item->Seq = handed_ + 1;
  // Most hand-overs find room at once; only a full channel needs the wait
  // that the end of the context can interrupt.
  if (!lines_->TrySend(item) && !lines_->Send(std::move(item), ctx_.ctx)) return false;
  ++handed_;
  return true;
}

bool FileTailer::HandError(base::Error e) {
  auto item = std::make_shared<Line>();
  item->Err = std::move(e);
  return Hand(std::move(item));
}

base::Status FileTailer::AddWatches() {
  for (const auto& dir : handler_.GetDirectoriesToWatch()) {
    if (watcher_->Watching(dir)) continue;
    logger::S()->Debugf("watching directory: {} for file: {}", dir, handler_.GetOriginalPath());
    if (auto st = watcher_->Add(dir); !st) {
      return base::Fail(base::Errorf("failed to watch directory {}: {}", dir, st.error()));
    }
  }
  return {};
}

void FileTailer::Run() {
  auto log = logger::S();
  struct Exit {
    FileTailer* t;
    ~Exit() {
      t->watcher_->Close();
      t->CloseFile();
      if (t->drain_fd_ >= 0) ::close(t->drain_fd_);
      t->lines_->Close();
      {
        std::lock_guard lk(t->save_mu_);
        t->FlushLocked();
        t->task_over_ = true;
      }
      t->finished_.Close();
    }
  } exit{this};

  // The empty path names no file (a host without a control panel has no
  // audit log to follow): nothing is watched, read or written, and nothing
  // is looked for again, until the stop.
  if (handler_.GetOriginalPath().empty()) {
    ctx_.ctx.Wait();
    return;
  }
  if (auto st = AddWatches(); !st) {
    HandError(st.error());
    return;
  }
  ReadRotatedTail();
  if (auto st = OpenFile(); !st) {
    log->Warnf("failed to open file: {} {}, waiting for file to be created", handler_.GetOriginalPath(), st.error());
  } else {
    ReadLines();
  }
  auto next_tick = base::TickAfter(kTick);
  for (;;) {
    auto n = watcher_->NextUntil(next_tick, ctx_.ctx);
    if (ctx_.ctx.Done()) return;
    if (!n) {
      if (base::Clock::now() >= next_tick) {
        OnTick();
        next_tick = base::TickAfter(kTick);
        continue;
      }
      log->Debug("watcher closed, exiting");
      return;
    }
    if (auto* err = std::get_if<base::Error>(&*n)) {
      if (err->Message().find("overflow") != std::string::npos) {
        log->Warnf("file-change events lost for {} (queue overflow), the ticker will catch up",
                   handler_.GetOriginalPath());
        continue;
      }
      log->Errorf("watcher error: {}", *err);
      if (!HandError(*err)) return;
      continue;
    }
    OnEvent(std::get<fsn::Event>(*n));
    if (base::Clock::now() >= next_tick) {
      OnTick();
      next_tick = base::TickAfter(kTick);
    }
  }
}

void FileTailer::ReadRotatedTail() {
  if (!saved_file_ || current_pos_ < 0) return;
  const std::string path = handler_.GetPathToOpen();
  if (path.empty()) return;
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0 && std::pair{st.st_dev, st.st_ino} == *saved_file_) return;
  auto old = FindRotated(path, *saved_file_);
  if (!old) return;
  int fd = ::open(old->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  if (::fstat(fd, &st) != 0 || std::pair{st.st_dev, st.st_ino} != *saved_file_ || st.st_size < current_pos_) {
    ::close(fd);
    return;
  }
  logger::S()->Infof("{} was rotated to {} while stopped, reading its rest from {}", handler_.GetOriginalPath(),
                     *old, current_pos_);
  // Read as the followed file, so that the saved offset keeps naming it
  // until its rest is delivered; its writer may still be adding to it.
  fd_ = fd;
  ident_ = saved_file_;
  FinishAndReset();
}

void FileTailer::FinishAndReset() {
  if (fd_ < 0) return;
  struct stat st{};
  if (::fstat(fd_, &st) != 0 || st.st_size < current_pos_) {
    CloseFile();  // truncated: nothing of it is left to read
    return;
  }
  // Lines already written to the file we leave behind are still ours, and
  // so are those its writer adds until it reopens the successor: it is read
  // on until it has been quiet for a while.
  ReadLines();
  StopDraining();
  drain_fd_ = fd_;
  drain_pos_ = current_pos_;
  drain_size_ = st.st_size;
  drain_since_ = base::Clock::now();
  fd_ = -1;
  start_ = end_ = 0;
}

void FileTailer::Drain() {
  if (drain_fd_ < 0) return;
  struct stat st{};
  if (::fstat(drain_fd_, &st) != 0) {
    StopDraining();
    return;
  }
  if (st.st_size != drain_size_) {
    drain_size_ = st.st_size;
    drain_since_ = base::Clock::now();
    ReadLinesFrom(drain_fd_, drain_pos_, "");
  }
  const auto quiet = base::Clock::now() - drain_since_;
  if (quiet < kDrainQuiet) return;
  auto held = HeldOpenForWriting(st.st_dev, st.st_ino, drain_writer_);
  if (held && *held) {
    drain_since_ = base::Clock::now();  // asked again after the next quiet period
    return;
  }
  if (!held && quiet < kDrainQuietUnknownWriters) return;
  StopDraining();
}

void FileTailer::StopDraining() {
  if (drain_fd_ < 0) return;
  ReadLinesFrom(drain_fd_, drain_pos_, "");
  ::close(drain_fd_);
  drain_fd_ = -1;
}

void FileTailer::LeaveIfReplaced() {
  if (fd_ < 0 || OpenFileIsCurrent()) return;
  struct stat st{};
  bool successor = ::stat(handler_.GetPathToOpen().c_str(), &st) == 0;
  if (successor || OpenFileDeleted()) {
    FinishAndReset();
  } else {
    // Renamed away and no successor yet: its writer may still be writing
    // to it under the new name until it reopens.
    ReadLines();
  }
}

void FileTailer::OnTick() {
  auto log = logger::S();
  auto [changed, err] = handler_.Refresh();
  if (err) log->Debugf("ticker: file handler refresh: {}", *err);
  if (changed) {
    log->Debug("ticker: target changed, reset position to 0");
    if (auto st = AddWatches(); !st) log->Errorf("ticker: failed to update watches: {}", st.error());
  }
  // What the user delivered since the last pass.
  SavePosition();
  if (FileChangedUnderFd()) {
    log->Infof("ticker: rotation detected under open fd for {}, reopening", handler_.GetOriginalPath());
    FinishAndReset();
  } else if (OpenFileDeleted()) {
    FinishAndReset();  // holding it open would keep its space in use
  }
  if (fd_ >= 0) {
    ReadLines();
  } else if (OpenFile()) {
    ReadLines();
  }
  Drain();
}

void FileTailer::OnEvent(const fsn::Event& ev) {
  if (!handler_.ShouldHandleEvent(ev.name)) return;
  auto log = logger::S();
  auto [changed, err] = handler_.Refresh();
  if (err) log->Debugf("file handler refresh: {}", *err);
  if (changed) {
    log->Debug("target changed, reset position to 0");
    if (auto st = AddWatches(); !st) log->Errorf("failed to update watches: {}", st.error());
  }
  // Events may arrive late, after a tick already moved on: what is read
  // next is decided by which file the path names now, not by the event.
  LeaveIfReplaced();
  if (ev.Has(fsn::Create) || ev.Has(fsn::Write)) {
    if (ev.Has(fsn::Create)) {
      log->Debugf("file created: {}", ev.name);
    } else {
      log->Debugf("file written: {}", ev.name);
    }
    if (fd_ < 0) {
      if (auto st = OpenFile(); !st) {
        log->Errorf("failed to open file: {} {}", ev.name, st.error());
        return;
      }
    }
    ReadLines();
  } else if (ev.Has(fsn::Remove) || ev.Has(fsn::Rename)) {
    log->Debugf("file removed/renamed: {}, closing file", ev.name);
    if (fd_ >= 0) ReadLines();
  }
}

bool FileTailer::OpenFileIsCurrent() const {
  if (fd_ < 0) return false;
  struct stat a{}, b{};
  if (::fstat(fd_, &a) != 0) return false;
  if (::stat(handler_.GetPathToOpen().c_str(), &b) != 0) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool FileTailer::OpenFileDeleted() const {
  struct stat a{};
  return fd_ >= 0 && ::fstat(fd_, &a) == 0 && a.st_nlink == 0;
}

bool FileTailer::FileChangedUnderFd() {
  if (fd_ < 0) return false;
  struct stat a{}, b{};
  if (::fstat(fd_, &a) != 0) return false;
  if (::stat(handler_.GetPathToOpen().c_str(), &b) != 0) return false;
  if (a.st_dev != b.st_dev || a.st_ino != b.st_ino) return true;
  return a.st_size < current_pos_;
}

void FileTailer::CloseFile() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  start_ = end_ = 0;
}

base::Status FileTailer::OpenFile() {
  auto log = logger::S();
  CloseFile();
  const std::string path = handler_.GetPathToOpen();
  int fd = path.empty() ? (errno = ENOENT, -1) : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    initial_attempt_ = false;
    return base::Fail(base::PathError("open", path, err));
  }
  log->Debugf("opening file: {} (original: {}), currentPos: {}", path, handler_.GetOriginalPath(), current_pos_);
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    initial_attempt_ = false;
    return base::Fail(base::PathError("stat", path, err));
  }
  const std::pair<dev_t, ino_t> ident{st.st_dev, st.st_ino};
  // The offset belongs to one file: another file (a successor, a new link
  // target, a file that appeared only after the start) is read from 0,
  // while the same file opened again goes on where it was.
  bool other = ident_ ? *ident_ != ident : !initial_attempt_ || (saved_file_ && *saved_file_ != ident);
  if (other && current_pos_ != -1) {
    current_pos_ = 0;
    SavePosition();
  }
  ident_ = ident;
  if (current_pos_ == -1) {
    if (initial_attempt_) {
      current_pos_ = st.st_size;
      at_line_start_ = false;  // the end may be inside a line being written
      log->Debugf("positioned at end of file: {}", current_pos_);
    } else {
      log->Debugf("file created after starting FromEnd: {}, reading from beginning", path);
      current_pos_ = 0;
    }
  } else {
    if (st.st_size < current_pos_) {
      log->Debugf("file truncated: size: {} < currentPos: {}, resetting to 0", static_cast<int64_t>(st.st_size),
                  current_pos_);
      current_pos_ = 0;
    }
    log->Debugf("positioned at: {}", current_pos_);
  }
  fd_ = fd;
  initial_attempt_ = false;
  return {};
}

void FileTailer::ReadLines() {
  if (fd_ < 0) return;
  struct Save {
    FileTailer* t;
    ~Save() { t->SavePosition(); }
  } save{this};
  const std::string path = handler_.GetPathToOpen();
  // A copy and truncation found only at the next tick could let the file
  // grow past the offset again first: the head would be skipped and a line
  // read from its middle. So every pass checks that the file still reaches
  // the offset and that the offset still follows a line feed.
  struct stat st{};
  bool truncated = ::fstat(fd_, &st) == 0 && st.st_size < current_pos_;
  if (!truncated && at_line_start_ && current_pos_ > 0) {
    char before = 0;
    truncated = ::pread(fd_, &before, 1, current_pos_ - 1) == 1 && before != '\n';
  }
  if (truncated) {
    logger::S()->Debugf("file truncated: size: {} < currentPos: {}, resetting to 0", static_cast<int64_t>(st.st_size),
                        current_pos_);
    current_pos_ = 0;
  }
  ReadLinesFrom(fd_, current_pos_, path);
}

void FileTailer::AtLineStart(const int64_t& pos) {
  // Only the followed file's own offset is saved; a drained predecessor's is not.
  if (&pos != &current_pos_) return;
  at_line_start_ = true;
  if (confirm_) marks_.emplace_back(handed_, SavedPosition{pos, ident_});
}

void FileTailer::NoteEnd(int fd, const int64_t& pos, size_t held) {
  // A file left behind by a rotation may still hold lines not read: no end
  // counts until it is done with.
  if (fd != fd_ || &pos != &current_pos_ || drain_fd_ >= 0 || !ident_) return;
  std::lock_guard lk(end_mu_);
  found_end_ = FoundEnd{*ident_, pos + static_cast<int64_t>(held), handed_};
}

std::optional<EndMark> FileTailer::MarkEnd() const {
  struct stat st{};
  if (::stat(handler_.GetPathToOpen().c_str(), &st) != 0) return std::nullopt;
  return EndMark{{st.st_dev, st.st_ino}, static_cast<int64_t>(st.st_size)};
}

std::optional<uint64_t> FileTailer::Reached(const EndMark& mark) const {
  std::lock_guard lk(end_mu_);
  if (!found_end_ || found_end_->File != mark.File || found_end_->Offset < mark.Size) return std::nullopt;
  return found_end_->Seq;
}

bool FileTailer::HandBatch(int64_t& pos) {
  if (batch_.empty()) return true;
  const auto now = std::chrono::system_clock::now();
  for (size_t i = 0; i < batch_.size(); ++i) {
    batch_[i]->Time = now;
    batch_[i]->Seq = handed_ + 1 + i;
  }
  // Lines per read: the one item carries every line of the batch.
  const size_t per_item = per_read_ ? batch_lengths_.size() : 1;
  size_t sent = 0;
  while (sent < batch_.size() && !ctx_.ctx.Done()) {
    const size_t n = lines_->SendSome(batch_, sent, ctx_.ctx);
    if (n == 0) break;
    // The offset moves only once the line is handed over, so the saved
    // offset never covers a line the user did not get.
    for (size_t i = sent * per_item; i < (sent + n) * per_item; ++i) {
      ++handed_;
      pos += static_cast<int64_t>(batch_lengths_[i]);
      AtLineStart(pos);
    }
    sent += n;
  }
  if (!marks_.empty()) {
    std::lock_guard lk(save_mu_);
    NoteMarksLocked();
  }
  const bool all = sent == batch_.size();
  batch_.clear();
  batch_lengths_.clear();
  return all;
}

void FileTailer::UsualBuffer() {
  if (buf_.size() == unit_) return;
  std::vector<char> usual(unit_);
  const size_t held = end_ - start_;
  if (held > 0) std::memcpy(usual.data(), buf_.data() + start_, held);
  buf_.swap(usual);
  start_ = 0;
  end_ = held;
}

void FileTailer::ReadLinesFrom(int fd, int64_t& pos, const std::string& path) {
  // A buffer grown for a long line still being written is not kept while
  // the follower waits for its end.
  struct Usual {
    FileTailer* t;
    ~Usual() {
      t->start_ = t->end_ = 0;
      t->UsualBuffer();
    }
  } usual{this};
  start_ = end_ = 0;
  UsualBuffer();
  // The complete lines of the buffer go over together: one hand-over (and
  // one wake-up of the user) per buffer instead of one per line. Lines left
  // in the batch by a stop were never handed over.
  batch_.clear();
  batch_lengths_.clear();
  for (;;) {
    if (ctx_.ctx.Done()) return;
    if (start_ < end_) {
      const char* b = buf_.data() + start_;
      const char* nl = static_cast<const char*>(std::memchr(b, '\n', end_ - start_));
      if (nl) {
        size_t n = static_cast<size_t>(nl - b) + 1;
        size_t len = n;
        while (len > 0 && (b[len - 1] == '\n' || b[len - 1] == '\r')) --len;
        if (per_read_) {
          if (!batch_.empty() && !RoomInItem(*batch_.front(), len, unit_) && !HandBatch(pos)) return;
          if (batch_.empty()) {
            batch_.push_back(std::make_shared<Line>());
            // The item holds no more than what is left of the buffer, and no
            // more than a usual buffer unless its line is longer (it then
            // holds that line alone).
            batch_.front()->Text.reserve(std::max(len, std::min(end_ - start_, unit_)));
          }
          Line& item = *batch_.front();
          item.Text.append(b, len);
          item.Ends.push_back(static_cast<uint32_t>(item.Text.size()));
          batch_lengths_.push_back(n);
          start_ += n;
          continue;
        }
        auto item = std::make_shared<Line>();
        item->Text.assign(b, len);
        batch_.push_back(std::move(item));
        batch_lengths_.push_back(n);
        start_ += n;
        if (batch_.size() < lines_->Capacity() || HandBatch(pos)) continue;
        return;
      }
    }
    // What follows reads on from the first byte not yet handed over.
    if (!HandBatch(pos)) return;
    if (end_ - start_ == buf_.size() && buf_.size() <= max_line_) {
      // A line longer than the usual: the buffer grows towards the longest
      // line delivered whole, and what follows is read into it.
      buf_.resize(std::min(max_line_ + 1, 2 * buf_.size()));
    } else if (end_ - start_ == buf_.size()) {
      // A longest line's buffer without a line feed: the line's head goes
      // on alone, with the count of what follows it up to its line end.
      char tmp[16384];
      int64_t scan = pos + static_cast<int64_t>(buf_.size());
      int64_t found = -1;
      // Carriage returns just before the line feed belong to its end; the
      // count starts with those at the end of the buffer.
      size_t crs = 0;
      while (crs < buf_.size() && buf_[buf_.size() - 1 - crs] == '\r') ++crs;
      std::optional<base::Error> err;
      while (!ctx_.ctx.Done()) {
        ssize_t r = ::pread(fd, tmp, sizeof tmp, scan);
        if (r < 0) {
          if (errno == EINTR) continue;
          err = base::PathError("read", path, errno);
          break;
        }
        if (r == 0) break;
        const auto* p = static_cast<const char*>(std::memchr(tmp, '\n', static_cast<size_t>(r)));
        const size_t upto = p ? static_cast<size_t>(p - tmp) : static_cast<size_t>(r);
        size_t tail = 0;
        while (tail < upto && tmp[upto - 1 - tail] == '\r') ++tail;
        crs = tail == upto ? crs + tail : tail;
        if (p) {
          found = scan + (p - tmp);
          break;
        }
        scan += r;
      }
      start_ = end_ = 0;
      if (found < 0) {
        // Unfinished: read again from its start once more has been written.
        if (err && !ctx_.ctx.Done()) HandError(*err);
        return;
      }
      const int64_t content = found - pos - static_cast<int64_t>(crs);  // the line without its end
      auto item = std::make_shared<Line>();
      item->Text.assign(buf_.data(), static_cast<size_t>(std::min<int64_t>(content, static_cast<int64_t>(max_line_))));
      item->Dropped = static_cast<uint64_t>(content) - item->Text.size();
      if (per_read_) item->Ends.push_back(static_cast<uint32_t>(item->Text.size()));
      batch_.push_back(std::move(item));
      batch_lengths_.push_back(static_cast<size_t>(found + 1 - pos));
      if (!HandBatch(pos)) return;
      continue;
    }
    if (buf_.size() > unit_ && end_ - start_ < unit_) {
      UsualBuffer();  // the long line is handed over
    } else if (start_ > 0) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    // A fresh read of the current file at a line start takes the byte before
    // the offset with it: a copy and truncation that lands between the
    // pass's first check and this read shows as that byte no longer being a
    // line feed, and the file is read from its start instead of its middle.
    const bool recheck = end_ == 0 && &pos == &current_pos_ && at_line_start_ && pos > 0;
    const int64_t from = pos + static_cast<int64_t>(end_) - (recheck ? 1 : 0);
    ssize_t r = ::pread(fd, buf_.data() + end_, buf_.size() - end_, from);
    if (recheck && r > 0) {
      if (buf_[0] != '\n') {
        logger::S()->Debugf("file truncated: no line ends before currentPos: {}, resetting to 0", pos);
        pos = 0;
        start_ = end_ = 0;
        continue;
      }
      if (r == 1) {  // nothing after the offset yet
        start_ = end_ = 0;
        NoteEnd(fd, pos, 0);
        return;
      }
      start_ = 1;
    }
    if (r < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      start_ = end_ = 0;
      HandError(base::PathError("read", path, err));
      return;
    }
    if (r == 0) {
      // A partial line is never delivered: it is read whole once its line
      // feed arrives.
      NoteEnd(fd, pos, end_ - start_);
      start_ = end_ = 0;
      return;
    }
    end_ += static_cast<size_t>(r);
  }
}

}  // namespace tarrowind::common::filetail
