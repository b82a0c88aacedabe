#include "tarrowind/logger/logger.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <initializer_list>
#include <mutex>
#include <new>
#include <utility>

#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "base/children.h"
#include "base/textfmt.h"
#include "base/jsonlimit/jsonlimit.h"
#include "base/oserror.h"
#include "base/sentry/sentry.h"

namespace tarrowind::logger {

namespace {

using SinkPtr = std::shared_ptr<spdlog::sinks::sink>;
using SysClock = std::chrono::system_clock;

// Lines arrive fully encoded; sinks write them as they are.
class RawFormatter : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    dest.append(msg.payload.begin(), msg.payload.end());
  }
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<RawFormatter>(); }
};

// A log file written with one plain write per line, its pieces gathered
// from where they lie: the line is in the file when the call returns, so a
// crash right after it loses nothing, and no buffer of the sink's own copies
// the line first (for the whole envelopes the manager logs, hundreds of
// kilobytes under attack) to flush it right after. Opened for appending, so
// that a copy-and-truncate from outside leaves no hole.
class RawFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit RawFileSink(const std::string& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd_ < 0) spdlog::throw_spdlog_ex("Failed opening file " + path + " for writing", errno);
  }
  ~RawFileSink() override { ::close(fd_); }
  RawFileSink(const RawFileSink&) = delete;
  RawFileSink& operator=(const RawFileSink&) = delete;

  // One line given in pieces, written as one under the sink's lock.
  void LogPieces(std::string_view head, std::string_view message, std::string_view tail) {
    std::lock_guard lk(mutex_);
    Put({head, message, tail});
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    Put({std::string_view(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}

 private:
  void Put(std::initializer_list<std::string_view> pieces) {
    iovec iov[3];
    int n = 0;
    for (auto p : pieces) {
      if (p.empty()) continue;
      iov[n].iov_base = const_cast<char*>(p.data());
      iov[n].iov_len = p.size();
      ++n;
    }
    for (iovec* at = iov; n > 0;) {
      const ssize_t w = ::writev(fd_, at, n);
      if (w < 0 && errno == EINTR) continue;
      // A write that takes nothing would be tried for ever.
      if (w <= 0) spdlog::throw_spdlog_ex("Failed writing to file " + path_, w < 0 ? errno : EIO);
      // A short write (a full disk, a signal) leaves the rest of the pieces.
      size_t done = static_cast<size_t>(w);
      for (; n > 0 && done >= at->iov_len; ++at, --n) done -= at->iov_len;
      if (n > 0) {
        at->iov_base = static_cast<char*>(at->iov_base) + done;
        at->iov_len -= done;
      }
    }
  }

  std::string path_;
  int fd_ = -1;
};

void WriteRaw(const SinkPtr& s, std::string_view line, bool flush = true) {
  spdlog::details::log_msg msg(spdlog::source_loc{}, "", spdlog::level::info,
                               spdlog::string_view_t(line.data(), line.size()));
  s->log(msg);
  if (flush) s->flush();
}

// The file and line of a caller as "dir/file.cpp:120".
std::string TrimCaller(const std::source_location& loc) {
  std::string_view f = loc.file_name();
  auto last = f.rfind('/');
  if (last != std::string_view::npos && last > 0) {
    auto prev = f.rfind('/', last - 1);
    if (prev != std::string_view::npos) f = f.substr(prev + 1);
  }
  return fmt::format("{}:{}", f, loc.line());
}

void AppendJsonString(std::string& out, std::string_view s) {
  out += nlohmann::ordered_json(std::string(s)).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
    case Level::DPanic: return "DPANIC";
    case Level::Panic: return "PANIC";
    case Level::Fatal: return "FATAL";
  }
  return "INFO";
}

namespace {
// Whole seconds and milliseconds, the milliseconds never negative.
std::pair<int64_t, int> SecondsAndMillis(SysClock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  int64_t secs = ms / 1000;
  int frac = static_cast<int>(ms % 1000);
  if (frac < 0) {
    frac += 1000;
    --secs;
  }
  return {secs, frac};
}
}  // namespace

std::string FormatTime(SysClock::time_point t) {
  const auto [whole, frac] = SecondsAndMillis(t);
  const time_t secs = static_cast<time_t>(whole);
  struct tm tm {};
  localtime_r(&secs, &tm);
  std::string zone = "Z";
  if (tm.tm_gmtoff != 0) {
    long off = tm.tm_gmtoff;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    zone = fmt::format("{}{:02}{:02}", sign, off / 3600, (off % 3600) / 60);
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}{}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, frac, zone);
}

namespace {

// Text onto a std::string or an fmt buffer alike.
template <class Out>
void Put(Out& out, std::string_view s) {
  out.append(s.data(), s.data() + s.size());
}

// The time column as FormatTime writes it. Lines logged within one second
// share all of it but the milliseconds: the rest is formatted once per
// second and thread, not asked of the time zone rules at every line. Zone
// rules read anew (tzset) start it afresh.
template <class Out>
void AppendTime(Out& out, SysClock::time_point t) {
  struct Second {
    int64_t secs = INT64_MIN;
    long zone_west = 0;
    const char* zone_names[2] = {nullptr, nullptr};
    char date[24];  // 2025-03-07T14:05:09
    size_t date_len = 0;
    char zone[8];  // Z or +0200
    size_t zone_len = 0;
  };
  thread_local Second cached;
  const auto [secs, frac] = SecondsAndMillis(t);
  if (secs != cached.secs || cached.zone_west != ::timezone || cached.zone_names[0] != ::tzname[0] ||
      cached.zone_names[1] != ::tzname[1]) {
    const std::string full = FormatTime(SysClock::time_point(std::chrono::seconds(secs)));
    // "...T14:05:09.000" then the zone.
    const size_t dot = full.find('.');
    if (dot == std::string::npos || dot > sizeof cached.date || full.size() - dot - 4 > sizeof cached.zone) {
      Put(out, FormatTime(t));
      return;
    }
    cached.date_len = dot;
    full.copy(cached.date, dot);
    cached.zone_len = full.size() - dot - 4;
    full.copy(cached.zone, cached.zone_len, dot + 4);
    cached.secs = secs;
    // As the rules stand after the conversion, which reads them the first
    // time.
    cached.zone_west = ::timezone;
    cached.zone_names[0] = ::tzname[0];
    cached.zone_names[1] = ::tzname[1];
  }
  const char millis[4] = {'.', static_cast<char>('0' + frac / 100), static_cast<char>('0' + frac / 10 % 10),
                          static_cast<char>('0' + frac % 10)};
  Put(out, std::string_view(cached.date, cached.date_len));
  Put(out, std::string_view(millis, 4));
  Put(out, std::string_view(cached.zone, cached.zone_len));
}

// What goes before an entry's message: time, level, name and caller, each
// followed by a tab.
template <class Out>
void AppendHead(Out& out, const Entry& e) {
  AppendTime(out, e.time);
  out.push_back('\t');
  Put(out, LevelName(e.level));
  if (!e.logger_name.empty()) {
    out.push_back('\t');
    Put(out, e.logger_name);
  }
  if (!e.caller.empty()) {
    out.push_back('\t');
    Put(out, e.caller);
  }
  out.push_back('\t');
}

// What follows it: the fields, the stack and the line's end.
template <class Out>
void AppendTail(Out& out, const Entry& e) {
  if (!e.fields.empty()) {
    // Written by hand so that the given order (and any repeated key) stays.
    std::string json = "\t{";
    bool first = true;
    for (const auto& f : e.fields) {
      if (!first) json += ',';
      first = false;
      AppendJsonString(json, f.key);
      json += ':';
      json += f.value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    }
    json += '}';
    Put(out, json);
  }
  if (!e.stack.empty()) {
    out.push_back('\n');
    Put(out, e.stack);
  }
  out.push_back('\n');
}

}  // namespace

std::string EncodeLine(const Entry& e) {
  std::string line;
  AppendHead(line, e);
  line += e.message;
  AppendTail(line, e);
  return line;
}

// ---- outputs ----

namespace {

class LineOutput : public Output {
 public:
  LineOutput(std::vector<SinkPtr> sinks, Level min, std::vector<SinkPtr> error_sinks, bool flush_each_line)
      : sinks_(std::move(sinks)), min_(min), error_sinks_(std::move(error_sinks)), flush_each_line_(flush_each_line) {
    for (auto& s : sinks_) s->set_formatter(std::make_unique<RawFormatter>());
    for (auto& s : error_sinks_) s->set_formatter(std::make_unique<RawFormatter>());
    if (error_sinks_.empty()) error_sinks_ = sinks_;
  }
  bool Enabled(Level l) const override { return l >= min_; }
  void Write(const Entry& e) override {
    if (!flush_each_line_) return WriteToSinks(EncodeLine(e), false);
    // The manager logs whole envelopes, megabytes under attack, and each
    // copy of such a line is fresh memory to fault in and give back. Only
    // the short parts around the message are encoded, outside the lock.
    // Both are built on the stack: a line costs no allocation of its own.
    fmt::basic_memory_buffer<char, 128> headBuf;
    fmt::basic_memory_buffer<char, 64> tailBuf;
    AppendHead(headBuf, e);
    AppendTail(tailBuf, e);
    const std::string_view head(headBuf.data(), headBuf.size()), tail(tailBuf.data(), tailBuf.size());
    // Lines that threads log while another one writes are written by that
    // one, together, right after its own: every line still reaches the
    // file at once and in the order logged, but a busy agent pays one
    // write for many lines, and no thread waits for another's write to
    // queue its line.
    std::unique_lock lk(batch_mu_);
    if (writing_) {
      const size_t size = head.size() + e.message.size() + tail.size();
      // A stalled file must not make the agent's memory the log: past the
      // bound lines are counted instead, and the count is written after
      // what waits. One line always fits, however long.
      if (!pending_.empty() && pending_.size() + size > kMaxPendingLogBytes) {
        ++dropped_;
        return;
      }
      // One allocation for a long line rather than one per doubling.
      pending_.reserve(pending_.size() + size);
      pending_ += head;
      pending_ += e.message;
      pending_ += tail;
      return;
    }
    // Nobody writes, so nothing waits: this line goes out from where it
    // lies.
    writing_ = true;
    lk.unlock();
    WritePiecesToSinks(head, e.message, tail);
    lk.lock();
    while (!pending_.empty() || dropped_ != 0) {
      batch_.swap(pending_);
      const uint64_t dropped = std::exchange(dropped_, 0);
      lk.unlock();
      if (!batch_.empty()) WriteToSinks(batch_, true);
      batch_.clear();
      if (dropped != 0)
        WriteToSinks(fmt::format("{} dropped {} log lines while the output stalled\n", FormatTime(SysClock::now()),
                                 dropped),
                     true);
      lk.lock();
    }
    writing_ = false;
    // A burst leaves no large buffer behind.
    if (batch_.capacity() > kKeptBatchBytes) std::string().swap(batch_);
    lk.unlock();
    written_.notify_all();
  }
  // The two buffers keep what a burst made them between writes; once it
  // has passed they are let go. While a thread writes, it owns the batch
  // and the lines waiting are its to write.
  void GiveBackMemory() override {
    std::lock_guard lk(batch_mu_);
    if (writing_) return;
    if (pending_.empty()) std::string().swap(pending_);
    std::string().swap(batch_);
  }
  base::Status Sync() override {
    {
      // What another thread is still writing belongs to what is synced.
      std::unique_lock lk(batch_mu_);
      written_.wait(lk, [&] { return !writing_; });
    }
    std::optional<base::Error> first;
    for (const auto& s : sinks_) {
      try {
        s->flush();
      } catch (const std::exception& ex) {
        if (!first) first = base::Error(ex.what());
      }
    }
    if (first) return base::Fail(*first);
    return {};
  }

 private:
  // A failed write goes to the logger's error outputs; standard error when
  // those fail too.
  void ReportWriteError(std::string_view what) {
    std::string note = fmt::format("{} write error: {}\n", FormatTime(SysClock::now()), what);
    bool written = false;
    for (const auto& s : error_sinks_) {
      try {
        WriteRaw(s, note);
        written = true;
      } catch (const std::exception&) {
      }
    }
    if (!written) fwrite(note.data(), 1, note.size(), stderr);
  }

  void WritePiecesToSinks(std::string_view head, std::string_view message, std::string_view tail) {
    for (const auto& s : sinks_) {
      try {
        if (auto* file = dynamic_cast<RawFileSink*>(s.get())) {
          file->LogPieces(head, message, tail);
        } else {
          std::string line;
          line.reserve(head.size() + message.size() + tail.size());
          (line += head) += message;
          line += tail;
          WriteRaw(s, line, true);
        }
      } catch (const std::exception& ex) {
        ReportWriteError(ex.what());
      }
    }
  }

  void WriteToSinks(std::string_view text, bool flush) {
    for (const auto& s : sinks_) {
      try {
        WriteRaw(s, text, flush);
      } catch (const std::exception& ex) {
        ReportWriteError(ex.what());
      }
    }
  }

  std::vector<SinkPtr> sinks_;
  Level min_;
  std::vector<SinkPtr> error_sinks_;
  bool flush_each_line_;
  // Enough for the line of a whole envelope of a flood, an audit log's burst
  // of a few thousand incidents included (each copy of such a line in a
  // fresh buffer is memory to fault in and give back); a longer burst
  // leaves no larger buffer behind.
  static constexpr size_t kKeptBatchBytes = 4 * 1024 * 1024;
  // The most that waits while another thread writes: a stalled file (a full
  // or hung disk) leaves the rest of the agent this much behind, not all it
  // logs meanwhile.
  static constexpr size_t kMaxPendingLogBytes = 16 * 1024 * 1024;
  std::mutex batch_mu_;
  std::condition_variable written_;
  std::string pending_;  // logged, waiting for the thread that writes
  std::string batch_;    // being written; only the writing thread touches it
  bool writing_ = false;
  uint64_t dropped_ = 0;  // lines past the bound since the last count written
};

// Per level and message: the first `first` entries of a period pass, then
// every `thereafter`th. Counters are shared by messages whose hashes meet,
// which keeps the check to a hash and two atomics. The table is a mapping
// of its own: its pages become resident as messages first need them (an
// agent logs a few dozen distinct messages), and a flood, whose lines carry
// each attacker's address, touches them all. Once the flood has passed the
// pages whose periods have all ended go back to the system and read as
// zeros, which is how a counter whose period ended behaves anyway.
class SampledOutput : public Output {
 public:
  static constexpr size_t kCountersPerLevel = 4096;
  static constexpr size_t kLevels = 7;

  SampledOutput(std::shared_ptr<Output> inner, base::Duration period, int first, int thereafter)
      : inner_(std::move(inner)),
        period_(period.count()),
        first_(static_cast<uint64_t>(first)),
        thereafter_(static_cast<uint64_t>(thereafter)) {
    void* m = ::mmap(nullptr, kTableBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) throw std::bad_alloc();
    counters_ = static_cast<Counter*>(m);
  }
  ~SampledOutput() override { ::munmap(counters_, kTableBytes); }
  SampledOutput(const SampledOutput&) = delete;
  SampledOutput& operator=(const SampledOutput&) = delete;

  bool Enabled(Level l) const override { return inner_->Enabled(l); }
  bool Check(Level l, std::string_view message) override {
    if (!inner_->Check(l, message)) return false;
    size_t lvl = static_cast<size_t>(static_cast<int>(l) + 1);
    if (lvl >= kLevels) lvl = kLevels - 1;
    // A whole envelope's line is kilobytes long: the library's word-at-a-time
    // hash costs a fraction of a byte-at-a-time one.
    Counter& c = counters_[lvl * kCountersPerLevel + std::hash<std::string_view>{}(message) % kCountersPerLevel];
    uint64_t n = c.IncCheckReset(base::Clock::now().time_since_epoch().count(), period_);
    if (n <= first_) return true;
    return thereafter_ != 0 && (n - first_) % thereafter_ == 0;
  }
  void Write(const Entry& e) override { inner_->Write(e); }
  base::Status Sync() override { return inner_->Sync(); }
  // A page goes back only when every period in it has ended. A message
  // counted on it between that look and the release starts its period
  // again: at most `first` more of its lines pass in that period.
  void GiveBackMemory() override {
    const int64_t now = base::Clock::now().time_since_epoch().count();
    auto* base = reinterpret_cast<unsigned char*>(counters_);
    for (size_t page = 0; page < kTableBytes / kPageBytes; ++page) {
      unsigned char resident = 0;
      if (::mincore(base + page * kPageBytes, kPageBytes, &resident) == 0 && (resident & 1) == 0) continue;
      const Counter* first = reinterpret_cast<const Counter*>(base + page * kPageBytes);
      bool ended = true;
      for (size_t i = 0; i < kPageBytes / sizeof(Counter) && ended; ++i)
        ended = first[i].reset_at.load(std::memory_order_relaxed) <= now;
      if (ended) ::madvise(base + page * kPageBytes, kPageBytes, MADV_DONTNEED);
    }
    inner_->GiveBackMemory();
  }

 private:
  struct Counter {
    std::atomic<int64_t> reset_at{0};
    std::atomic<uint64_t> n{0};
    uint64_t IncCheckReset(int64_t now, int64_t period) {
      int64_t reset = reset_at.load(std::memory_order_relaxed);
      if (reset > now) return n.fetch_add(1, std::memory_order_relaxed) + 1;
      n.store(1, std::memory_order_relaxed);
      if (!reset_at.compare_exchange_strong(reset, now + period)) {
        // Another thread started the period at the same time and counted
        // itself as the first.
        return n.fetch_add(1, std::memory_order_relaxed) + 1;
      }
      return 1;
    }
  };
  // A zero-filled page is a page of counters whose periods have ended.
  static_assert(sizeof(Counter) == 16 && std::atomic<int64_t>::is_always_lock_free);
  static constexpr size_t kPageBytes = 4096;
  static constexpr size_t kTableBytes = kCountersPerLevel * kLevels * sizeof(Counter);
  static_assert(kTableBytes % kPageBytes == 0);

  std::shared_ptr<Output> inner_;
  int64_t period_;
  uint64_t first_;
  uint64_t thereafter_;
  Counter* counters_ = nullptr;
};

}  // namespace

std::shared_ptr<Output> NewLineOutput(std::vector<SinkPtr> sinks, Level min, std::vector<SinkPtr> error_sinks,
                                      bool flush_each_line) {
  return std::make_shared<LineOutput>(std::move(sinks), min, std::move(error_sinks), flush_each_line);
}

std::shared_ptr<Output> NewSampledOutput(std::shared_ptr<Output> inner, base::Duration period, int first,
                                         int thereafter) {
  return std::make_shared<SampledOutput>(std::move(inner), period, first, thereafter);
}

// ---- core and logger ----

class Core {
 public:
  bool debug = false;
  std::vector<std::shared_ptr<Output>> outputs;
  std::vector<SinkPtr> main_sinks;  // where failed writes of added outputs are reported
  Level min = Level::Fatal;

  void Recompute() {
    min = Level::Fatal;
    for (Level l : {Level::Debug, Level::Info, Level::Warn, Level::Error, Level::DPanic, Level::Panic}) {
      for (const auto& o : outputs) {
        if (o->Enabled(l) && l < min) min = l;
      }
    }
  }
};

Logger::Logger(std::shared_ptr<const Core> core, std::string name) : core_(std::move(core)), name_(std::move(name)) {}

std::shared_ptr<Logger> Logger::Named(std::string_view name) const {
  std::string full = name_.empty() ? std::string(name) : name_ + "." + std::string(name);
  return std::make_shared<Logger>(core_, std::move(full));
}

bool Logger::Enabled(Level l) const { return l >= core_->min; }

void Logger::Emit(Level l, std::string_view message, std::string* owned, std::vector<Field> fields,
                  const std::source_location& loc) const {
  const Core& core = *core_;
  if (l < core.min) return;
  std::optional<Entry> entry;
  for (const auto& out : core.outputs) {
    if (!out->Enabled(l)) continue;
    if (l != Level::Fatal && !out->Check(l, message)) continue;
    if (!entry) {
      entry.emplace();
      entry->time = SysClock::now();
      entry->level = l;
      entry->logger_name = name_;
      entry->message = owned ? std::move(*owned) : std::string(message);
      // Messages quote outside bytes; a log line stays readable text.
      base::RepairUTF8(entry->message, 0);
      // Later outputs' checks read the entry's text: a short given-away
      // message did not keep its bytes where it was.
      message = entry->message;
      entry->fields = std::move(fields);
      if (core.debug) {
        entry->caller = TrimCaller(loc);
        if (l >= Level::Warn) entry->stack = base::sentry::FormatStacktrace(base::sentry::CurrentStacktrace(1));
      }
    }
    out->Write(*entry);
  }
  // The outputs have copied what they keep.
  if (owned && entry) *owned = std::move(entry->message);
}

void Logger::LogFatal(std::string_view message, std::vector<Field> fields, const std::source_location& loc) const {
  Log(Level::Fatal, message, std::move(fields), loc);
  base::EndChildren();
  (void)Sync();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(1);
}

base::Status Logger::Sync() const {
  std::optional<base::Error> first;
  for (const auto& o : core_->outputs) {
    auto st = o->Sync();
    if (!st && !first) first = st.error();
  }
  if (first) return base::Fail(*first);
  return {};
}

void Logger::GiveBackMemory() const {
  for (const auto& o : core_->outputs) o->GiveBackMemory();
}

std::shared_ptr<Logger> Logger::With(std::shared_ptr<Output> out) const {
  auto core = std::make_shared<Core>(*core_);
  core->outputs.push_back(std::move(out));
  core->Recompute();
  return std::make_shared<Logger>(std::move(core), name_);
}

// ---- process-wide state ----

namespace {

struct State {
  std::mutex mu;
  std::shared_ptr<Logger> structured;
  std::shared_ptr<Logger> sugared;
  std::string tags_path;
  base::Duration report_period = std::chrono::minutes(10);
  int report_first = 100;
  int report_thereafter = 100;
  std::vector<std::string> file_outputs;
};

State& St() {
  static auto* s = [] {
    auto* st = new State();
    auto l = CreateZapLogger(DebugMode(), {"stderr"}, 0);
    st->structured = *l;
    st->sugared = *l;
    return st;
  }();
  return *s;
}

}  // namespace

base::Status MakeLogDir(const std::string& dir, unsigned mode) {
  std::error_code ec;
  std::filesystem::path p(dir);
  std::filesystem::path cur;
  for (const auto& part : p) {
    cur /= part;
    if (cur.string() == "/" || std::filesystem::is_directory(cur, ec)) continue;
    if (::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) {
      return base::Fail(base::PathError("mkdir", cur.string(), errno));
    }
  }
  return {};
}


bool DebugMode() {
  const char* v = std::getenv("DEBUG");
  return v != nullptr && strcasecmp(v, "true") == 0;
}

base::Result<std::shared_ptr<Logger>> CreateZapLogger(bool debug, const std::vector<std::string>& paths,
                                                       unsigned base_level, int sampling_first,
                                                       int sampling_thereafter) {
  Level level = debug ? Level::Debug : base_level <= 5 ? static_cast<Level>(base_level) : Level::Info;
  std::vector<SinkPtr> sinks;
  std::vector<std::string> files;
  for (const auto& p : paths) {
    if (p == "stderr") {
      sinks.push_back(std::make_shared<spdlog::sinks::stderr_sink_mt>());
    } else if (p == "stdout") {
      sinks.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
    } else {
      auto dir = std::filesystem::path(p).parent_path().string();
      if (!dir.empty()) {
        if (auto st = MakeLogDir(dir, 0755); !st) {
          std::fprintf(stderr, "Failed to ensure log directory existence (continuing without logfile): %s\n",
                       st.error().Message().c_str());
          continue;
        }
      }
      try {
        sinks.push_back(std::make_shared<RawFileSink>(p));
      } catch (const std::exception& ex) {
        return base::Fail(fmt::format("couldn't open sink {:?}: {}", p, ex.what()));
      }
      files.push_back(p);
    }
  }
  if (sinks.empty()) sinks.push_back(std::make_shared<spdlog::sinks::stderr_sink_mt>());
  std::shared_ptr<Output> out = NewLineOutput(sinks, level);
  if (!debug) {
    out = NewSampledOutput(std::move(out), std::chrono::seconds(1), sampling_first >= 1 ? sampling_first : 25,
                           sampling_thereafter >= 1 ? sampling_thereafter : 25);
  }
  auto core = std::make_shared<Core>();
  core->debug = debug;
  core->outputs.push_back(std::move(out));
  core->main_sinks = std::move(sinks);
  core->Recompute();
  return std::make_shared<Logger>(std::move(core), "");
}

base::Status Configure(const Settings& s) {
  auto l = CreateZapLogger(DebugMode(), s.log_file_paths, s.base_level, s.log_sampling_first,
                           s.log_sampling_thereafter);
  if (!l) {
    std::fprintf(stderr, "%s\n", l.error().Message().c_str());
    std::fflush(stderr);
    std::_Exit(1);
  }
  State& st = St();
  std::lock_guard lk(st.mu);
  st.structured = *l;
  st.sugared = *l;
  st.tags_path = s.tags_file_path;
  if (s.report_sampling_period > base::Duration::zero()) st.report_period = s.report_sampling_period;
  if (s.report_sampling_first > 0) st.report_first = s.report_sampling_first;
  if (s.report_sampling_thereafter > 0) st.report_thereafter = s.report_sampling_thereafter;
  st.file_outputs.clear();
  for (const auto& p : s.log_file_paths) {
    if (p != "stderr" && p != "stdout" && std::filesystem::exists(p)) st.file_outputs.push_back(p);
  }
  return {};
}

std::shared_ptr<Logger> S() {
  State& st = St();
  std::lock_guard lk(st.mu);
  return st.sugared;
}

std::shared_ptr<Logger> L() {
  State& st = St();
  std::lock_guard lk(st.mu);
  return st.structured;
}

std::shared_ptr<Logger> Named(std::string_view name) { return S()->Named(name); }

void GiveBackMemory() {
  auto structured = L();
  auto sugared = S();
  structured->GiveBackMemory();
  // Most often the two share their outputs; each gives back once.
  if (sugared->core() != structured->core()) sugared->GiveBackMemory();
}

void AddOutput(std::shared_ptr<Output> out) {
  State& st = St();
  std::lock_guard lk(st.mu);
  st.structured = st.structured->With(out);
  st.sugared = st.sugared->With(out);
}

std::vector<SinkPtr> ErrorOutputs() { return L()->core()->main_sinks; }

base::Status Sync() {
  auto a = L()->Sync();
  auto b = S()->Sync();
  (void)a;
  return b;
}

// ---- error reports ----

namespace {

base::sentry::Level ReportLevel(Level l) {
  switch (l) {
    case Level::Debug: return base::sentry::Level::Debug;
    case Level::Info: return base::sentry::Level::Info;
    case Level::Warn: return base::sentry::Level::Warning;
    case Level::Error: return base::sentry::Level::Error;
    default: return base::sentry::Level::Fatal;
  }
}

thread_local int tl_already_reported = 0;

class ReportOutput : public Output {
 public:
  ReportOutput(std::shared_ptr<base::sentry::Client> client, std::map<std::string, std::string> tags)
      : client_(std::move(client)) {
    scope_.SetTags(tags);
  }
  bool Enabled(Level l) const override { return l >= Level::Info; }
  void Write(const Entry& e) override {
    nlohmann::json data = nlohmann::json::object();
    for (const auto& f : e.fields) data[f.key] = nlohmann::json(f.value);
    base::sentry::Breadcrumb b;
    b.timestamp = e.time;
    b.message = e.message;
    b.level = ReportLevel(e.level);
    b.data = data;
    scope_.AddBreadcrumb(std::move(b));
    if (e.level < Level::Error || AlreadyReported::Active()) return;

    base::sentry::Event ev;
    ev.timestamp = e.time;
    ev.level = ReportLevel(e.level);
    ev.message = e.message;
    ev.logger = e.logger_name;
    for (const auto& f : e.fields) {
      if (f.error) {
        auto chain = base::sentry::ExceptionsFromError(*f.error);
        ev.exceptions.insert(ev.exceptions.end(), chain.begin(), chain.end());
      } else {
        ev.extra[f.key] = data[f.key];
      }
    }
    if (ev.exceptions.empty()) ev.stacktrace = base::sentry::CurrentStacktrace(2);
    client_->CaptureEvent(std::move(ev), &scope_);
    if (e.level > Level::Error) client_->Flush(std::chrono::seconds(5));
  }
  base::Status Sync() override { return {}; }

 private:
  std::shared_ptr<base::sentry::Client> client_;
  base::sentry::Scope scope_{100};
};

// A JSON value as plain text: texts unquoted, numbers in their shortest
// form, null as nothing, arrays and objects bracketed.
std::string PlainText(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "";
    case nlohmann::json::value_t::string: return v.get<std::string>();
    case nlohmann::json::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::number_integer: return std::to_string(v.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned: return std::to_string(v.get<uint64_t>());
    case nlohmann::json::value_t::number_float: {
      double d = v.get<double>();
      // The range is checked first: converting a larger value is undefined.
      if (std::abs(d) < 9e18 && d == static_cast<double>(static_cast<int64_t>(d))) {
        return std::to_string(static_cast<int64_t>(d));
      }
      return fmt::format("{}", d);
    }
    case nlohmann::json::value_t::array: {
      std::string out = "[";
      for (size_t i = 0; i < v.size(); ++i) {
        if (i > 0) out += ' ';
        out += PlainText(v[i]);
      }
      return out + "]";
    }
    case nlohmann::json::value_t::object: {
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, item] : v.items()) {
        if (!first) out += ' ';
        first = false;
        out += k + ":" + PlainText(item);
      }
      return out + "]";
    }
    default: return v.dump();
  }
}

}  // namespace

std::map<std::string, std::string> LoadSentryTags(const std::string& path) {
  std::map<std::string, std::string> tags;
  // Read while the error reports are set up at start-up: a FIFO put there
  // must not hold the agent.
  auto read = base::ReadRegularFile(path, static_cast<size_t>(-1));
  if (!read) {
    S()->Errorw("Failed to read sentry tags file", {F("path", path), Err(read.error())});
    return tags;
  }
  const std::string& text = *read;
  // The values are turned into text recursively: a file nested thousands
  // of levels deep would overflow the stack while error reports are set up.
  if (base::jsonlimit::TextTooDeep(text)) {
    S()->Errorw("Failed to parse sentry tags JSON", {F("path", path), F("error", "json: exceeded max depth")});
    return tags;
  }
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    S()->Errorw("Failed to parse sentry tags JSON",
                {F("path", path), F("error", j.is_discarded() ? "invalid JSON" : "not a JSON object")});
    return tags;
  }
  for (const auto& [k, v] : j.items()) {
    if (k == "name" || k == "version" || k == "firewall" || k == "strategy") continue;
    tags[k] = PlainText(v);
  }
  return tags;
}

AlreadyReported::AlreadyReported() { ++tl_already_reported; }
AlreadyReported::~AlreadyReported() { --tl_already_reported; }
bool AlreadyReported::Active() { return tl_already_reported > 0; }

base::Status AddSentryHandler(std::shared_ptr<base::sentry::Client> client) {
  if (!client) return {};
  std::string path;
  base::Duration period;
  int first, thereafter;
  {
    State& st = St();
    std::lock_guard lk(st.mu);
    path = st.tags_path;
    period = st.report_period;
    first = st.report_first;
    thereafter = st.report_thereafter;
  }
  auto tags = path.empty() ? std::map<std::string, std::string>{} : LoadSentryTags(path);
  tags["component"] = "system";
  auto out = NewSampledOutput(std::make_shared<ReportOutput>(std::move(client), std::move(tags)), period, first,
                              thereafter);
  State& st = St();
  std::lock_guard lk(st.mu);
  st.sugared = st.structured->With(std::move(out));
  return {};
}

}  // namespace tarrowind::logger
