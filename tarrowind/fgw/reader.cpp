/*
 * Follows the queue files of one directory and hands their records to a handler. Start makes and
 * watches the directory, then runs a watcher task for change events and a poller task for periodic
 * scans; both pass files to HandOff, which starts a worker or puts the file in a bounded channel.
 * A worker stays in HandleFile until its queue is full, outdated or broken, or the reader stops.
 * read_map_, keyed by file name, keeps two workers off one file and lets the watcher wake the one
 * that has it. Teardown ends watcher and poller before the workers, because HandOff can add
 * workers.
 */
#include "tarrowind/fgw/reader.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <set>

#include "base/oserror.h"
#include "base/taskgroup.h"
#include "base/timer.h"
#include "base/unixtime.h"

namespace tarrowind::fgw {
namespace {

// A setting in milliseconds as a duration, held far below the duration's
// limit (a few decades) so that neither the conversion nor doubling a
// back-off nor adding it to the clock can overflow.
base::Duration Millis(int64_t ms) {
  // An eighth of the range leaves room for the back-off, which computes d * 2 before it caps the
  // result.
  constexpr int64_t kMax = std::chrono::duration_cast<std::chrono::milliseconds>(base::Duration::max()).count() / 8;
  return std::chrono::milliseconds(std::min(ms, kMax));
}

// The end of what is there for now: the writer may still append.
bool EndOfAvailableData(const base::Error& e) {
  // ErrUnexpectedEOF means that a record is only partly there, so HandleFile seeks back and reads
  // it again later. The errno values are waited out in the same way; on any other error HandleFile
  // removes the queue.
  return e.Is(ErrEOF()) || e.Is(ErrUnexpectedEOF()) || base::IsErrno(e, ENOMEM) || base::IsErrno(e, EAGAIN) ||
         base::IsErrno(e, EINTR);
}

// Runs a function when the scope ends.
template <class F>
struct Defer {
  F f;
  // Several of these in one scope run in reverse order of declaration, after the return value has
  // been built.
  ~Defer() { f(); }
};
template <class F>
Defer(F) -> Defer<F>;

}  // namespace

const base::Error& ErrAlreadyProcessing() {
  static const base::Error& e = base::Error::Sentinel("already processing");
  return e;
}

base::Result<std::shared_ptr<FsReader>> NewFsReader(std::string id, LogFunc debug, LogFunc error,
                                                    std::shared_ptr<FileSystem> fs, const LookupFn& lookup) {
  auto cfg = LoadEnvConfig(lookup);
  if (!cfg) return base::Fail(base::Errorf("failed to load environment configuration: {}", cfg.error()));
  // Debug calls debug_ without a check, so a missing callback becomes one that does nothing.
  if (!debug) debug = [](std::string_view) {};
  auto wrapped = WrapErrorLogger(std::move(error), *cfg);
  return std::shared_ptr<FsReader>(
      new FsReader(std::move(id), std::move(debug), std::move(wrapped), std::move(fs), std::move(*cfg)));
}

// Members are initialised in the order the class declares them: cfg_ comes before dir_ and the
// durations, which read the member because the parameter has been moved from by then.
FsReader::FsReader(std::string id, LogFunc debug, LogFunc error, std::shared_ptr<FileSystem> fs, EnvConfig cfg)
    : id_(std::move(id)),
      cfg_(std::move(cfg)),
      dir_(cfg_.FsBaseDir),
      read_delay_(Millis(cfg_.FsReadDelayMs)),
      poll_period_(Millis(cfg_.FsLogFilesPollPeriodMs)),
      fast_retry_delay_(Millis(cfg_.FsFastRetryDelayMs)),
      backoff_start_(Millis(cfg_.FsBackoffStartMs)),
      backoff_max_(Millis(cfg_.FsBackoffMaxMs)),
      debug_(std::move(debug)),
      error_(std::move(error)),
      fs_(std::move(fs)) {}

// The tasks hold a bare this, so they must be joined before any member goes away.
FsReader::~FsReader() { (void)Stop(); }

base::Status FsReader::Start(MessageHandleFunc handler) {
  if (!handler) return base::Fail("handler is nil");
  // Held to the end, since the failure paths below call Teardown, which needs it, and so that a
  // Stop cannot cut into a half-done start.
  std::lock_guard life(life_mu_);
  base::Context stop = base::Context::Background();
  {
    std::lock_guard lk(stop_mu_);
    // A set stop_ marks the reader as running; Teardown clears it only after every task is joined.
    if (stop_) return base::Fail("reader already running");
    stop_ = base::WithCancel(base::Context::Background());
    auto w = base::fsnotify::Watcher::New();
    if (!w) {
      stop_.reset();
      return base::Fail(base::Errorf("failed to create a watcher: {}", w.error()));
    }
    if (const auto& why = (*w)->Polling())
      Warn("no file-change notification ({}), {} is looked at every second instead", *why, dir_);
    watcher_ = std::move(*w);
    stop = stop_->ctx;
  }
  // A directory that cannot be made yet (a first start on a disk that
  // cannot be written) ends nothing: the messages of the agent itself do
  // not go through it, and the other programs cannot leave queues where
  // there is no directory. It is made and watched once it can be.
  watching_ = false;
  said_dir_failure_.clear();
  if (auto s = WatchDir(); !s) {
    if (!s.error().Is(ErrDirNotMade())) {
      Teardown();
      return s;
    }
  }
  handler_ = std::move(handler);
  // A new channel for each run, as Teardown closed the last one. Workers read it and handler_
  // without a lock, so both are set before the first thread starts.
  work_ = std::make_shared<base::Channel<FQueue>>(static_cast<size_t>(cfg_.FsMaxConcurrentQueues));
  auto spawn = [&](std::thread& slot, std::function<void()> fn) -> base::Status {
    auto t = base::StartThread(std::move(fn));
    if (!t) {
      Teardown();
      return base::Fail(base::Errorf("failed to start a reader task: {}", t.error()));
    }
    slot = std::move(*t);
    return {};
  };
  {
    std::lock_guard lk(workers_mu_);
    // HandOff gives this context to the workers it starts, so it must be in place before the
    // watcher task or the scan below can call it.
    workers_stop_ = stop;
    idle_workers_ = 0;
  }
  if (auto s = spawn(watcher_task_, [this, stop] { WatcherTask(stop); }); !s) return s;
  // The watch is already set, so a file that arrives during this scan is not missed; if both find
  // it, HandleFile turns the second worker away. With no directory yet, the poller makes this scan
  // later.
  if (watching_) DrainAvailableLogs();
  if (auto s = spawn(poller_task_, [this, stop] { PollerTask(stop); }); !s) return s;
  return {};
}

base::Status FsReader::Stop() {
  std::lock_guard life(life_mu_);
  Teardown();
  return {};
}

void FsReader::Teardown() {
  {
    std::lock_guard lk(stop_mu_);
    if (!stop_) return;
    stop_->cancel();
  }
  // Once neither the watcher nor the poller can hand out queues, the work
  // channel closes and idle workers end; busy ones end at their next step.
  if (watcher_task_.joinable()) watcher_task_.join();
  if (poller_task_.joinable()) poller_task_.join();
  if (work_) work_->Close();
  // No hand-off runs any more: the workers list no longer changes.
  for (auto& t : workers_)
    if (t.joinable()) t.join();
  workers_.clear();
  // Workers that ended while waiting are still in this count.
  idle_workers_ = 0;
  std::lock_guard lk(stop_mu_);
  stop_.reset();
  // Closed only now: the watcher task was reading from it, and the poller could still call Add on
  // it.
  if (watcher_) watcher_->Close();
  watcher_.reset();
}

std::map<std::string, uint64_t> FsReader::Statistics() {
  auto& c = counters_;
  // Read once, so that the current value reported and the one the maximum restarts from agree. If
  // 3 queues were followed at the peak and 1 is now, this call reports a maximum of 3 and the
  // next, if nothing changes, 1.
  uint64_t current = c.current_concurrent.load();
  return {
      {"total_messages_processed", c.messages_processed.exchange(0)},
      {"total_queues_processed", c.queues_processed.exchange(0)},
      {"total_queues_cleaned", c.queues_cleaned.exchange(0)},
      {"total_queues_failed", c.queues_failed.exchange(0)},
      {"total_full_queues", c.full_queues.exchange(0)},
      {"total_expired_queues", c.expired_queues.exchange(0)},
      {"current_concurrent_queues", current},
      {"max_concurrent_queues", c.max_concurrent.exchange(current)},
      {"total_queues_processing_overflow", c.overflow.exchange(0)},
      {"total_foreign_queues", c.foreign.exchange(0)},
  };
}

// With a limit of 2 and workers that stay busy, queues 1 and 2 each start a worker, 3 and 4 wait
// in the channel, and 5 is dropped and counted as overflow. A dropped file stays on disk, so a
// later event or scan can hand it off again.
void FsReader::HandOff(FQueue q) {
  std::string name = q.Name();
  {
    std::lock_guard lk(workers_mu_);
    // The lock covers both the check and the push_back, so the watcher and the poller together
    // cannot exceed the limit. The worker gets a copy of q, so that the queue can still go to the
    // channel if the thread cannot be started.
    if (idle_workers_ == 0 && workers_.size() < static_cast<size_t>(cfg_.FsMaxConcurrentQueues)) {
      // A new worker starts with this queue in hand; the channel holds only
      // what waiting workers take and what waits for a free one.
      auto t = base::StartThread([this, stop = workers_stop_, first = q]() mutable { WorkerTask(stop, std::move(first)); });
      if (t) {
        workers_.push_back(std::move(*t));
        return;
      }
      ErrorInfo("failed to start a reader task: {}", t.error());
    }
  }
  if (!work_->TrySend(std::move(q))) {
    Debug("queue is full on file: {}", name);
    counters_.overflow++;
    return;
  }
  std::lock_guard lk(workers_mu_);
  // Zero here means that the queue waits for a busy worker; the check keeps the unsigned count
  // from wrapping.
  if (idle_workers_ > 0) --idle_workers_;  // a waiting worker takes it
}

void FsReader::WatcherTask(base::Context stop) {
  Debug("waiting for new fs events from {}", dir_);
  for (;;) {
    auto n = watcher_->Next(stop);
    if (!n || stop.Done()) return;
    if (auto* err = std::get_if<base::Error>(&*n)) {
      ErrorInfo("watcher error: {}", *err);
      continue;
    }
    const auto& ev = std::get<base::fsnotify::Event>(*n);
    Debug("new fs event: {}", ev.String());
    bool wanted = ev.Has(base::fsnotify::Create) || ev.Has(base::fsnotify::Rename) ||
                  (cfg_.FsEnableWriteRequeue && ev.Has(base::fsnotify::Write));
    if (!wanted || ev.name == dir_ || IsIgnoredName(ev.name)) continue;
    // A write to a file that a worker follows only wakes that worker; a write to a file nobody has
    // falls through and is handed off like a new one.
    if (ev.Has(base::fsnotify::Write)) {
      auto base = std::filesystem::path(ev.name).filename().string();
      std::shared_ptr<WakeChannel> wake;
      {
        std::lock_guard lk(read_mu_);
        // The shared copy keeps the channel alive if the worker finishes and unregisters after the
        // lock is released.
        if (auto it = read_map_.find(base); it != read_map_.end()) wake = it->second;
      }
      if (wake) {
        (void)wake->TrySend(1);
        // A refused send needs no handling: the channel holds one signal, so a wake-up is already
        // waiting in it.
        Debug("woke up processing queue on write event: {}", ev.name);
        continue;
      }
    }
    auto q = OpenFQueue(ev.name);
    if (!q) {
      ErrorInfo("unexpected file: {}", ev.name);
      continue;
    }
    HandOff(std::move(*q));
  }
}

const base::Error& ErrDirNotMade() {
  static const base::Error& e = base::Error::Sentinel("the base directory cannot be made yet");
  return e;
}

base::Status FsReader::WatchDir() {
  if (auto s = fs_->MkdirAll(dir_, 0750); !s) {
    const auto why = base::Errorf("failed to ensure base dir {}: {}", dir_, s.error());
    // Said once for each new reason, not at every try.
    if (why.Message() != said_dir_failure_) {
      said_dir_failure_ = why.Message();
      Warn("{}; the reader goes on and makes it once it can", why);
    }
    // Carries the sentinel so that callers can tell this case, which is waited out, from a failed
    // watch, which makes Start fail.
    return base::Fail(base::Errorf("{}: {}", ErrDirNotMade(), why));
  }
  using namespace base::fsnotify;
  if (auto s = watcher_->Add(dir_, Create | Write | Remove | Rename); !s)
    return base::Fail(base::Errorf("error adding watcher: {}", s.error()));
  if (!said_dir_failure_.empty()) Info("base dir {} is made and watched now", dir_);
  said_dir_failure_.clear();
  watching_ = true;
  return {};
}

void FsReader::PollerTask(base::Context stop) {
  auto next_drain = base::Clock::now() + poll_period_;
  for (;;) {
    const auto wake = watching_ ? next_drain : std::min(next_drain, base::Clock::now() + kDirRetryPeriod);
    if (stop.WaitUntil(wake)) return;
    if (!watching_) {
      if (auto s = WatchDir(); !s) {
        if (!s.error().Is(ErrDirNotMade())) ErrorInfo("{}", s.error());
        continue;
      }
      // What was left there before it was watched.
      DrainAvailableLogs();
      continue;
    }
    if (base::Clock::now() < next_drain) continue;
    next_drain = base::Clock::now() + poll_period_;
    Debug("draining log files");
    DrainAvailableLogs();
  }
}

void FsReader::DrainAvailableLogs() {
  namespace fs = std::filesystem;
  Debug("draining already available log files from '{}'", dir_);
  std::set<std::string> seen;
  std::optional<base::Error> walk_error;
  // Depth first, each directory's entries in name order; links are not
  // followed.
  std::function<bool(const std::string&)> walk = [&](const std::string& dir) {
    std::error_code ec;
    std::vector<std::pair<std::string, bool>> entries;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code sec;
      // symlink_status looks at the link itself, so a link to a directory does not count as one
      // and cannot lead the walk in circles.
      bool is_dir = it->symlink_status(sec).type() == fs::file_type::directory;
      entries.emplace_back(it->path().string(), is_dir);
    }
    if (ec) {
      walk_error = base::PathError("open", dir, ec.value());
      return false;
    }
    std::sort(entries.begin(), entries.end());
    for (const auto& [path, is_dir] : entries) {
      seen.insert(path);
      auto q = OpenFQueue(path);
      if (!q) {
        if (!is_dir && !IsIgnoredName(path)) ErrorInfo("unexpected file: {}", path);
      } else {
        Debug("queued draining task for {}", path);
        HandOff(std::move(*q));
      }
      if (is_dir && !walk(path)) return false;
    }
    return true;
  };
  walk(dir_);
  if (walk_error) {
    ErrorInfo("failure during logs drain: {}", *walk_error);
    // After a partial walk seen is incomplete; pruning with it would forget files that still exist
    // and report them again.
    return;
  }
  std::lock_guard lk(broken_mu_);
  std::erase_if(broken_, [&](const auto& kv) { return !seen.contains(kv.first); });
}

void FsReader::WorkerTask(base::Context stop, std::optional<FQueue> q) {
  // The reset runs on continue as well, so each later round takes its queue from the channel.
  for (;; q.reset()) {
    if (!q) {
      {
        std::lock_guard lk(workers_mu_);
        // Counted before Recv blocks, so that HandOff sees a free worker and does not start
        // another thread.
        ++idle_workers_;
      }
      q = work_->Recv();
      if (!q) return;
    }
    Debug("got new queue event ({}), incrementing concurrent queues", q->Name());
    if (q->Dest() != id_) {
      Debug("reader mismatch ({} vs {})", q->Dest(), id_);
      counters_.foreign++;
      continue;
    }
    auto finish = StartFgwTrace("fgw.reader.handle_queue");
    auto st = HandleFile(*q, stop);
    finish(st ? nullptr : &st.error());
    if (!st) {
      if (st.error().Is(ErrAlreadyProcessing())) continue;
      ReportFailure(*q, st.error());
      counters_.queues_failed++;
    } else {
      // Also reached when a stop made the worker leave a live queue, so this counts finished
      // handlings, not removed queues.
      counters_.queues_processed++;
    }
    Debug("finished processing {}, decrementing concurrent counters", q->Name());
  }
}

void FsReader::ReportFailure(const FQueue& q, const base::Error& err) {
  const std::string path = q.Path();
  if (err.As<HeaderError>() != nullptr) {
    // A header that cannot be read stays so until its writer replaces the
    // file; every event and scan would report it again.
    auto st = fs_->Stat(path);
    // The inode tells a replaced file from the same one, and the message one fault from another; a
    // change in either brings a new report.
    std::pair<uint64_t, std::string> seen{st ? st->ino : 0, err.Message()};
    std::lock_guard lk(broken_mu_);
    auto it = broken_.find(path);
    if (it != broken_.end() && it->second == seen) {
      Debug("failure during {} processing (reported before) :{}", path, err);
      return;
    }
    broken_[path] = std::move(seen);
  }
  ErrorInfo("failure during {} processing :{}", path, err);
}

base::Status FsReader::HandleFile(const FQueue& q, const base::Context& stop) {
  const std::string name = q.Name();
  const std::string path = q.Path();
  auto wake = std::make_shared<WakeChannel>(1);
  {
    std::lock_guard lk(read_mu_);
    if (!read_map_.emplace(name, wake).second) return base::Fail(ErrAlreadyProcessing());
  }
  // Declared before the file objects, so it runs after they are destroyed: the name stays taken
  // until then.
  Defer unregister{[&] {
    std::lock_guard lk(read_mu_);
    read_map_.erase(name);
  }};
  uint64_t now_handling = ++counters_.current_concurrent;
  // Raises the maximum without a lock. A failed exchange reloads m: a worker that brings the count
  // to 2 stores 2, or gives up if another has stored 3 meanwhile.
  for (uint64_t m = counters_.max_concurrent.load(); m < now_handling;)
    if (counters_.max_concurrent.compare_exchange_weak(m, now_handling)) break;
  Defer lower{[&] { counters_.current_concurrent--; }};

  // The writer has this long after creating the file to complete its header.
  stop.WaitFor(read_delay_);
  Defer done{[&] { Debug("done processing {}", path); }};

  auto opened = q.OpenRead(*fs_, base::UnixNow());
  if (!opened) return base::Fail(base::Errorf("failed to open a file: {}", opened.error()));
  {
    std::lock_guard lk(broken_mu_);
    broken_.erase(path);
  }
  std::unique_ptr<File> file = std::move(opened->file);
  const Header header = opened->header;
  const std::string pos_path = path + ".pos";
  auto pos_file = fs_->OpenFile(pos_path, O_RDWR | O_CREAT, 0600);
  if (!pos_file) return base::Fail(base::Errorf("failed to open/create a posfile {}: {}", pos_path, pos_file.error()));
  std::unique_ptr<File> pos = std::move(*pos_file);

  Position p;
  if (auto r = ReadPosFile(*pos); !r) ErrorInfo("failed to read pos file {}: {}", pos_path, r.error());
  else p = *r;
  int64_t offset = p.offset;
  // Offset 0 means that no position was saved: reading goes on where OpenRead left the file, and
  // that absolute position becomes the offset.
  if (offset != 0) {
    if (auto s = file->Seek(offset, SEEK_SET); !s)
      return base::Fail(base::Errorf("failed to seek to offset {}: {}", offset, s.error()));
  } else {
    auto cur = file->Seek(0, SEEK_CUR);
    if (!cur) return base::Fail(base::Errorf("failed to seek to offset {}: {}", offset, cur.error()));
    offset = *cur;
  }
  // Carried over from earlier runs, because max_count applies to the whole file: 2 saved and 1
  // read now fill a queue of 3.
  uint32_t count = p.count;
  uint64_t delivered = 0;
  Defer processed{[&] { Debug("processed {} messages from {}", delivered, path); }};

  base::Duration period = read_delay_;
  auto next_tick = base::Clock::now() + period;
  // d is the current wait and r the number of fast retries used. With a read delay of 50 ms, 2
  // fast retries of 20 ms and a maximum of 200 ms, a quiet queue is looked at after 50, 20, 20,
  // 40, 80, 160 and then every 200 ms.
  base::Duration d = backoff_start_;
  int r = 0;
  auto reset_ticker = [&](base::Duration to) {
    period = to;
    next_tick = base::Clock::now() + period;
  };
  std::array<char, kPrefixSize> prefix{};
  std::vector<char> payload(kPayloadBufferSize);

  // A max_count of 0 is full from the start, yet the records in the file are still delivered,
  // since finished is asked only at the end of the data or on a stop.
  auto full = [&] { return count >= header.max_count; };
  auto outdated = [&] { return !full() && base::UnixNow() > header.outdate_time; };
  auto remove = [&]() -> base::Status {
    auto s = CleanFiles(*fs_, *file, *pos);
    if (s) counters_.queues_cleaned++;
    return s;
  };
  // Full or outdated: counted, logged and removed; false for a live queue.
  auto finished = [&](base::Status& out) {
    if (full()) {
      counters_.full_queues++;
      Debug("queue is full: {}", name);
    } else if (outdated()) {
      counters_.expired_queues++;
      Debug("queue is expired: {}", name);
    } else {
      return false;
    }
    out = remove();
    return true;
  };

  for (;;) {
    if (auto cur = file->Seek(0, SEEK_CUR); cur && *cur != offset)
      Debug("current offset is not equal to offset: {} != {}", *cur, offset);
    if (stop.Done()) {
      Debug("stop requested: closing queue: {}", name);
      base::Status out;
      // A queue that is done is removed even on a stop; a live one has its position saved for the
      // next run.
      if (finished(out)) return out;
      return CloseActiveLog(*file, *pos, {offset, count});
    }
    auto rec = ReadFqueueData(*file, prefix, payload);
    if (!rec.err) {
      handler_(q.Method(), rec.payload);
      // Moved on only after the handler has returned, and by whole records, so a saved position is
      // a record boundary.
      offset += rec.consumed;
      delivered++;
      counters_.messages_processed++;
      count++;
      if (d != backoff_start_ || r != 0) {
        d = backoff_start_;
        r = 0;
        reset_ticker(d);
      }
      continue;
    }
    const base::Error err = *rec.err;
    if (!EndOfAvailableData(err)) {
      ErrorInfo("irrecoverable error: {}", err);
      if (auto s = remove(); !s) ErrorInfo("failed to clean up {}: {}", path, s.error());
      return base::Fail(err);
    }
    if (base::Status out; finished(out)) return out;
    // Part of a record was read, so go back to its first byte. If 4 of 7 bytes were there, this
    // moves back 4, and offset, which was not advanced, matches again.
    if (rec.consumed > 0) {
      if (auto s = file->Seek(-rec.consumed, SEEK_CUR); !s) {
        if (auto c = remove(); !c) ErrorInfo("failed to clean up {}: {}", path, c.error());
        return base::Fail(base::Errorf("failed to seek back to the last message: {}", s.error()));
      }
    }
    // True on a write signal; otherwise next_tick has come or the reader stops, and a stop is
    // dealt with at the top of the loop.
    if (wake->RecvUntil(next_tick, stop)) {
      d = backoff_start_;
      r = 0;
      reset_ticker(d);
    } else if (!stop.Done()) {
      if (r < cfg_.FsFastRetryLimit) {
        r++;
        d = fast_retry_delay_;
      } else if (d < backoff_max_) {
        d = std::min(d * 2, backoff_max_);
      }
      reset_ticker(d);
    }
  }
}

}  // namespace tarrowind::fgw
