#pragma once
// Follows one growing text file line by line and hands each complete line
// over a channel. It survives rotation by rename and re-creation, by copy
// and truncation, deletion, late creation and a symbolic link whose target
// changes, and resumes after a restart at the offset kept in a state file
// beside the log (the log's path with ".filetail.state" appended).
//
// The saved offset never passes a line that was not handed over (or, when
// the user confirms delivery, not delivered): a restart neither loses nor
// repeats a line. A file renamed away is read on after its successor
// appeared, as long as a process holds it open for writing and until it has
// been quiet for a while; one renamed while the follower was stopped is
// found beside the log by the device and inode numbers in the state file
// and its rest read before the successor. A removed file is read to its end
// and closed.
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <sys/types.h>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/fsnotify/fsnotify.h"
#include "base/sync.h"

namespace tarrowind::common::filetail {

// By default a line of up to this many bytes before its line feed is
// delivered whole; of a longer one the first this many bytes are.
inline constexpr size_t kMaxLineSize = 65536;
inline constexpr size_t kLinesCapacity = 100;
// Items of lines per read each hold up to a default longest line's bytes
// (only a longer line comes alone in an item of its own), and under
// a burst every one is full: this many keep what the follower reads ahead of
// its user (and the positions of those lines, kept until they are
// confirmed) to half a megabyte, where a hundred would be six and a burst's
// memory is fresh pages to fault in.
inline constexpr size_t kLinesPerReadCapacity = 8;
inline constexpr const char* kStateSuffix = ".filetail.state";

struct Line {
  std::string Text;  // without its trailing CR and LF bytes; empty with Err
  std::chrono::system_clock::time_point Time;
  std::optional<base::Error> Err;
  // A line longer than the follower's maximum: Text holds its first maximum
  // bytes and this many more were dropped before its line end. Such a line
  // is an item of its own.
  uint64_t Dropped = 0;
  // Numbers the lines and errors of one follower from 1, for Delivered: an
  // item that carries several lines numbers them from here on.
  uint64_t Seq = 0;
  // Only with TailOptions::linesPerRead, and then never empty: the item
  // carries several lines, Text holds them one after another without their
  // line ends, and line i ends at Ends[i] in Text.
  std::vector<uint32_t> Ends;

  // Calls f(text, seq) for each line the item carries (an error item
  // carries none).
  template <class F>
  void ForEachLine(F&& f) const {
    if (Err) return;
    if (Ends.empty()) {
      f(std::string_view(Text), Seq);
      return;
    }
    const std::string_view all(Text);
    uint32_t from = 0;
    for (size_t i = 0; i < Ends.size(); ++i) {
      f(all.substr(from, Ends[i] - from), Seq + i);
      from = Ends[i];
    }
  }
  // The number the item's last line or error has.
  uint64_t LastSeq() const { return Ends.empty() ? Seq : Seq + Ends.size() - 1; }
};
using LineRef = std::shared_ptr<Line>;
using LineChannel = base::Channel<LineRef>;

// What the state file holds: the offset and, when known, the device and
// inode numbers of the file it belongs to.
struct SavedPosition {
  int64_t Offset = 0;
  std::optional<std::pair<dev_t, ino_t>> File;
  bool operator==(const SavedPosition&) const = default;
};
// Reads a state file; only a regular file of this process's user with no
// other name is read, and no link is followed.
base::Result<SavedPosition> ReadSavedPosition(const std::string& state_path);
// A state file's text: the offset alone, or the offset and the device and
// inode numbers; none when it holds anything else.
std::optional<SavedPosition> ParseSavedPosition(std::string_view text);
// The offset saved for the log `log_path`, if its state file can be read.
std::optional<int64_t> SavedOffset(const std::string& log_path);

// The path record: what the user asked for and what is actually opened.
class FileHandler {
 public:
  explicit FileHandler(std::string path) : original_(path), target_(std::move(path)) {}
  std::string GetOriginalPath() const;
  // The resolved target, or the given path while there is none.
  std::string GetPathToOpen() const;
  // The path's directory, plus the link target's when that differs.
  std::vector<std::string> GetDirectoriesToWatch() const;
  bool ShouldHandleEvent(const std::string& name) const;
  bool IsSymlink() const;
  // Re-examines the path; true when the file to open changed.
  std::pair<bool, std::optional<base::Error>> Refresh();

 private:
  mutable std::shared_mutex mu_;
  const std::string original_;
  std::string target_;
  bool is_symlink_ = false;
};

struct TailOptions {
  // The saved offset covers a line only once the user called Delivered for
  // it: lines taken but not passed on when the user stops are read again
  // at the next start.
  bool confirmDelivery = false;
  // Each item carries the complete lines of one read of the file rather
  // than one line: a busy log then costs one hand-over (and one wake-up of
  // the user) per read, not per line. An item holds no more bytes than one
  // line of the default longest length (or of maxLineBytes, when shorter)
  // may, or one longer line alone, so the channel holds no more than it does
  // with one line an item.
  bool linesPerRead = false;
  // The longest line delivered whole, line end not counted; an item never
  // holds more. The follower reads through a buffer of the default longest
  // line (or of this, when shorter), which grows towards this size only
  // while it reads a longer line.
  size_t maxLineBytes = kMaxLineSize;
};

// Positions reached in order, each with the number of the last item it
// covers. A user that confirms delivery may hold a long run of lines back
// (a record still open): a run of lines one after another in one file costs
// four bytes a line here rather than a whole position.
class PositionQueue {
 public:
  void PushBack(uint64_t seq, const SavedPosition& pos);
  void PushFront(uint64_t seq, const SavedPosition& pos);
  bool Empty() const { return runs_.empty(); }
  uint64_t FrontSeq() const { return runs_.front().seq; }
  const SavedPosition& Front() const { return runs_.front().pos; }
  // The number of the entry after the first, if there is one.
  std::optional<uint64_t> SecondSeq() const;
  void PopFront();
  // Drops the entries numbered from `first` to `last`; those before and
  // after stay as they are. Costs the entries before `first` and those
  // dropped, not those after.
  void Drop(uint64_t first, uint64_t last);
  size_t Size() const;

 private:
  struct Run;
  // Moves a run's first entry to its next one; false when it had none.
  static bool Advance(Run& r);
  struct Run {
    uint64_t seq;                 // the first entry's
    SavedPosition pos;            // the first entry's
    std::vector<uint32_t> steps;  // each later entry's offset after the one before; its number is one more
    size_t next = 0;              // steps already taken into `pos`
    uint64_t last_seq;
    int64_t last_offset;
  };
  std::deque<Run> runs_;
};

// The size the followed file had at one moment (FileTailer::MarkEnd).
struct EndMark {
  std::pair<dev_t, ino_t> File;
  int64_t Size = 0;
};

class FileTailer {
 public:
  ~FileTailer();
  FileTailer(const FileTailer&) = delete;
  FileTailer& operator=(const FileTailer&) = delete;

  // Items until the follower ends; then the channel is closed.
  LineChannel& Lines() { return *lines_; }
  std::shared_ptr<LineChannel> LinesRef() const { return lines_; }
  const std::string& StatePath() const { return state_path_; }

  // With confirmed delivery: the items up to `seq` are passed on (or had
  // nothing to pass on), so the saved offset may cover their lines.
  void Delivered(uint64_t seq);
  // With confirmed delivery: the user will confirm no delivery up to an item
  // from `first` to `last` (it holds them as one record whose start it
  // delivers up to), so their positions need not be kept. A record of any
  // number of lines then costs no memory per line. A later call replaces
  // the range.
  void Unneeded(uint64_t first, uint64_t last);
  // How many positions are kept for lines not yet delivered.
  size_t HeldPositions();

  // The file the path names now and its size: a test on the file itself, for
  // a user that must know when it has read what the file held then, however
  // slowly it reads. None while the path names no file.
  std::optional<EndMark> MarkEnd() const;
  // Once the follower read the marked file to the marked size or beyond (to
  // the file's end, with no file left behind by a rotation still to read)
  // and handed over every complete line before it: the last item it had
  // handed over then. The user has all those lines once it took that item.
  std::optional<uint64_t> Reached(const EndMark& mark) const;

  void Stop();
  void Wait();
  void Cleanup() {
    Stop();
    Wait();
  }

 private:
  friend base::Result<std::shared_ptr<FileTailer>> TailFile(const base::Context& ctx, const std::string& path,
                                                            TailOptions opts);
  FileTailer(const base::Context& parent, std::string path, TailOptions opts);

  void Run();
  void OnTick();
  void OnEvent(const base::fsnotify::Event& ev);
  base::Status AddWatches();
  base::Status OpenFile();
  void CloseFile();
  void ReadLines();
  // Reads the complete lines of `fd` from `pos` on and hands them over.
  void ReadLinesFrom(int fd, int64_t& pos, const std::string& path);
  // Reads what the file renamed away got since, and lets it go once quiet.
  void Drain();
  void StopDraining();
  bool FileChangedUnderFd();
  // Whether the open descriptor is the file the path names now.
  bool OpenFileIsCurrent() const;
  bool OpenFileDeleted() const;
  // Reads what is left of the open file and, unless it was truncated, keeps
  // reading it (draining) while its writer may still add to it.
  void FinishAndReset();
  // Reads the rest of the file the saved offset belongs to when a rotation
  // while stopped left it under another name beside the log.
  void ReadRotatedTail();
  // Finishes the open file once the path names another one.
  void LeaveIfReplaced();
  void LoadPosition();
  // Notes the position reached; it is written once the user has what it
  // covers.
  void SavePosition();
  // Moves the positions of the lines handed over to those waiting for
  // delivery.
  void NoteMarksLocked();
  void FlushLocked();
  bool Hand(LineRef item);
  bool HandError(base::Error e);
  // Hands over the lines read into `batch_`, moving `pos` past each one
  // taken; false when not all of them were.
  bool HandBatch(int64_t& pos);
  // Gives the buffer its usual size, keeping what it holds (no more than
  // that).
  void UsualBuffer();
  // `pos` reached the start of a line: for the followed file, the place a
  // restart may resume from once what was handed over is delivered.
  void AtLineStart(const int64_t& pos);

  base::WithCancelResult ctx_;
  std::shared_ptr<LineChannel> lines_;
  FileHandler handler_;
  const std::string state_path_;
  std::unique_ptr<base::fsnotify::Watcher> watcher_;

  // Everything below belongs to the follower's task alone.
  int fd_ = -1;
  int64_t current_pos_ = 0;  // next byte not yet handed over; -1: the end
  uint64_t handed_ = 0;      // items handed over
  // The file the loaded offset belongs to, when the state file names it.
  std::optional<std::pair<dev_t, ino_t>> saved_file_;
  bool initial_attempt_ = true;
  // The file current_pos_ belongs to; none until the first open.
  std::optional<std::pair<dev_t, ino_t>> ident_;
  // Whether current_pos_ was reached by this run's reading (it then follows a
  // line feed).
  bool at_line_start_ = false;
  // The file left behind at a rotation, read on until quiet.
  int drain_fd_ = -1;
  int64_t drain_pos_ = 0;
  off_t drain_size_ = 0;
  base::Clock::time_point drain_since_;
  pid_t drain_writer_ = 0;  // the process last found writing it
  std::vector<char> buf_;  // buf_[start_, end_) holds the bytes of one reading pass
  // Lines read from the buffer and not yet handed over, with their lengths
  // in the file. With lines per read the batch is one item carrying them all.
  std::vector<LineRef> batch_;
  std::vector<size_t> batch_lengths_;
  const bool per_read_;
  const size_t max_line_;
  // The buffer's size while no longer line is read, and the most an item of
  // several lines holds: reads stay this small under a large maximum.
  const size_t unit_;
  size_t start_ = 0, end_ = 0;

  // Positions reached and not yet written, each with the last item it
  // covers; shared with Delivered.
  const bool confirm_;
  std::mutex save_mu_;
  PositionQueue unsaved_;
  // With confirmed delivery, the position after each line read and not yet
  // noted in `unsaved_` (the follower's own until then).
  std::vector<std::pair<uint64_t, SavedPosition>> marks_;
  SavedPosition last_noted_;
  SavedPosition last_saved_;
  uint64_t delivered_ = 0;
  uint64_t unneeded_first_ = 1, unneeded_last_ = 0;  // none while first > last
  bool task_over_ = false;

  // Where the follower last found the end of the file it follows, with no
  // file left behind by a rotation still open: the file, the offset of that
  // end and the last item handed over before it.
  struct FoundEnd {
    std::pair<dev_t, ino_t> File;
    int64_t Offset = 0;
    uint64_t Seq = 0;
  };
  mutable std::mutex end_mu_;
  std::optional<FoundEnd> found_end_;
  // `pos`, with `held` bytes read after it, is the end of the file `fd`.
  void NoteEnd(int fd, const int64_t& pos, size_t held);

  std::once_flag stop_once_;
  std::thread task_;
  base::StopSignal finished_;
};

// Starts following `path`; fails only when the file-change watcher cannot
// be made. A relative path is taken from the working directory, so the
// state file always has an absolute path.
base::Result<std::shared_ptr<FileTailer>> TailFile(const base::Context& ctx, const std::string& path,
                                                   TailOptions opts = {});

}  // namespace tarrowind::common::filetail
