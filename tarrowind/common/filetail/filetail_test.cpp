#include "tarrowind/common/filetail/filetail.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <set>
#include <thread>

#include <filesystem>
#include <fstream>
#include <functional>

#include "base/testing/testutil.h"

namespace tarrowind::common::filetail {
namespace {

namespace fs = std::filesystem;
using qtel::testing::ReadFile;
using qtel::testing::TempDir;
using qtel::testing::WaitUntil;
using qtel::testing::WriteFile;

void Append(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::app | std::ios::binary);
  f << text;
}

// Whether the followers of the running test hand over the lines of a read
// together (set by the FileTailModes tests).
bool per_read_mode = false;

// One follower and what it delivered so far, line by line whichever way the
// follower hands them over.
class Tail {
 public:
  explicit Tail(const std::string& path, TailOptions opts = {}) : max_(opts.maxLineBytes) {
    opts.linesPerRead = opts.linesPerRead || per_read_mode;
    auto t = TailFile(base::Context::Background(), path, opts);
    EXPECT_TRUE(t.has_value());
    t_ = *t;
  }
  ~Tail() {
    if (t_) t_->Cleanup();
  }
  // The next line or error, or null after 15 s or at the channel's end.
  LineRef Next() {
    if (pending_.empty()) {
      auto item = t_->Lines().RecvUntil(base::Clock::now() + std::chrono::seconds(15)).value_or(nullptr);
      if (!item) return nullptr;
      ++items_;
      if (item->Err || item->Ends.empty()) return item;
      // An item holds no more than one longest line with its line feed and
      // end, and one of several lines no more than one of the default length.
      const size_t most = item->Ends.size() > 1 ? std::min(max_, kMaxLineSize) : max_;
      EXPECT_LE(item->Text.size() + item->Ends.capacity() * sizeof(uint32_t), most + 1 + sizeof(uint32_t));
      if (item->Dropped) {
        EXPECT_EQ(item->Ends.size(), 1u);
      }
      item->ForEachLine([&](std::string_view text, uint64_t seq) {
        auto l = std::make_shared<Line>();
        l->Text = text;
        l->Seq = seq;
        l->Dropped = item->Dropped;
        pending_.push_back(std::move(l));
      });
    }
    auto l = std::move(pending_.front());
    pending_.pop_front();
    return l;
  }
  // Items taken from the channel so far.
  size_t Items() const { return items_; }
  std::vector<std::string> Texts(size_t n) {
    std::vector<std::string> out;
    while (out.size() < n) {
      auto l = Next();
      if (!l) break;
      out.push_back(l->Err ? "ERR " + l->Err->Message()
                           : l->Dropped ? l->Text + " (+" + std::to_string(l->Dropped) + ")"
                                        : l->Text);
    }
    return out;
  }
  // Nothing more arrives within a short while.
  bool Quiet(std::chrono::milliseconds d = std::chrono::milliseconds(1500)) {
    return pending_.empty() && !t_->Lines().RecvUntil(base::Clock::now() + d).has_value();
  }
  FileTailer& operator*() { return *t_; }
  FileTailer* operator->() { return t_.get(); }

 private:
  const size_t max_;
  std::shared_ptr<FileTailer> t_;
  std::deque<LineRef> pending_;
  size_t items_ = 0;
};

// The tests of what reaches the user run with one line an item and with the
// lines of a read together.
class FileTailModes : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { per_read_mode = GetParam(); }
  void TearDown() override { per_read_mode = false; }
};

using Lines = std::vector<std::string>;

TEST_P(FileTailModes, LinesAsWrittenPartialAndLineEnds) {
  TempDir d;
  const auto log = d / "a.log";
  WriteFile(log, "first\r\n\nsecond\n");
  Tail t(log);
  EXPECT_EQ(t.Texts(3), (Lines{"first", "", "second"}));

  Append(log, "half");
  EXPECT_TRUE(t.Quiet());
  Append(log, " and rest\nnext\n");
  EXPECT_EQ(t.Texts(2), (Lines{"half and rest", "next"}));
  EXPECT_TRUE(WaitUntil([&] { return SavedOffset(log) == int64_t(fs::file_size(log)); }));
  EXPECT_EQ(t->StatePath(), log + ".filetail.state");
}

// A line over the maximum goes on as its head and the count of bytes cut
// off; the lines around it are untouched.
TEST_P(FileTailModes, LineLengthLimit) {
  TempDir d;
  const auto log = d / "a.log";
  const std::string fits(kMaxLineSize, 'x');
  const std::string over(kMaxLineSize + 1, 'y');
  WriteFile(log, fits + "\n" + over + "\nafter\n" + fits + "\r\r\n");
  Tail t(log);
  auto got = t.Texts(4);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], fits);
  EXPECT_EQ(got[1], over.substr(1) + " (+1)");
  EXPECT_EQ(got[2], "after");
  EXPECT_EQ(got[3], fits);  // its line end fills the buffer, the line does not

  // An over-long line still being written is not handed on until it ends.
  Append(log, std::string(kMaxLineSize + 10, 'z'));
  EXPECT_TRUE(t.Quiet());
  Append(log, "zz\r\nlast\n");
  EXPECT_EQ(t.Texts(2), (Lines{std::string(kMaxLineSize, 'z') + " (+12)", "last"}));
  EXPECT_TRUE(WaitUntil([&] { return SavedOffset(log) == int64_t(fs::file_size(log)); }));
}

// A follower's own maximum: short for a test, and reached by a line whose
// carriage returns straddle the reads that look for its end.
TEST_P(FileTailModes, OwnLineLengthLimit) {
  TempDir d;
  const auto log = d / "a.log";
  const std::string crs(20000, '\r');
  WriteFile(log, "0123456789\n0123456789A\n" + std::string(30000, 'b') + crs + "\nend\n");
  Tail t(log, {.maxLineBytes = 10});
  EXPECT_EQ(t.Texts(4), (Lines{"0123456789", "0123456789 (+1)", "bbbbbbbbbb (+29990)", "end"}));
}

// Rotations: every line written reaches the user exactly once and in order.
TEST_P(FileTailModes, RenameAndRecreateLosesNothing) {
  TempDir d;
  const auto log = d / "a.log";
  WriteFile(log, "one\n");
  Tail t(log);
  EXPECT_EQ(t.Texts(1), (Lines{"one"}));
  // The last lines of the old file and its rename arrive together.
  Append(log, "two\nthree\n");
  fs::rename(log, d / "a.log.1");
  // The writer goes on under the old file's new name until it reopens.
  Append(d / "a.log.1", "three and a half\n");
  EXPECT_EQ(t.Texts(3), (Lines{"two", "three", "three and a half"}));
  WriteFile(log, "four\n");
  EXPECT_EQ(t.Texts(1), (Lines{"four"}));
  Append(log, "five\n");
  EXPECT_EQ(t.Texts(1), (Lines{"five"}));
  EXPECT_TRUE(t.Quiet());
}

TEST_P(FileTailModes, CopyAndTruncate) {
  TempDir d;
  const auto log = d / "a.log";
  WriteFile(log, "old line one\nold line two\n");
  Tail t(log);
  EXPECT_EQ(t.Texts(2), (Lines{"old line one", "old line two"}));
  fs::copy_file(log, d / "a.log.1");
  fs::resize_file(log, 0);
  Append(log, "new\n");
  EXPECT_EQ(t.Texts(1), (Lines{"new"}));
  EXPECT_TRUE(t.Quiet());
}

TEST_P(FileTailModes, RemovedThenCreatedLate) {
  TempDir d;
  const auto log = d / "a.log";
  Tail t(log);  // missing at the start
  WriteFile(log, "born\n");
  EXPECT_EQ(t.Texts(1), (Lines{"born"}));
  fs::remove(log);
  WriteFile(log, "again\n");
  EXPECT_EQ(t.Texts(1), (Lines{"again"}));
  EXPECT_TRUE(t.Quiet());
}

TEST_P(FileTailModes, SymlinkRetargeted) {
  TempDir d;
  fs::create_directories(d / "x");
  fs::create_directories(d / "y");
  WriteFile(d / "x/log", "from x\n");
  WriteFile(d / "y/log", "");
  fs::create_symlink(d / "x/log", d / "current");
  Tail t(d / "current");
  EXPECT_EQ(t.Texts(1), (Lines{"from x"}));
  Append(d / "y/log", "y before switch\n");
  fs::remove(d / "current");
  fs::create_symlink(d / "y/log", d / "current");
  EXPECT_EQ(t.Texts(1), (Lines{"y before switch"}));
  // The new target's directory is watched: a write there is seen at once.
  Append(d / "y/log", "y after\n");
  EXPECT_EQ(t.Texts(1), (Lines{"y after"}));
}

// The follower is stopped while the user has taken nothing and the channel
// is full; the lines in the channel are drained after the stop, as the
// sensors do. A second follower goes on exactly where the first ended.
// A user that must have every line the file held at one moment marks the
// file's end then: the mark is reached only once the follower read that far
// and handed over every line before it, however slowly the user takes them.
// A partial line at the end is read, not handed over.
TEST_P(FileTailModes, EndMarkIsReachedOnceItsLinesAreHandedOver) {
  TempDir d;
  const auto log = d / "a.log";
  std::string lines;
  const int n = 30000;  // more than the channel holds in either mode
  for (int i = 0; i < n; ++i) lines += "line " + std::to_string(i) + std::string(90, '.') + "\n";
  WriteFile(log, lines + "partial");
  Tail t(log);
  const auto mark = t->MarkEnd();
  ASSERT_TRUE(mark);
  EXPECT_EQ(mark->Size, int64_t(lines.size() + 7));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the channel fills up
  EXPECT_FALSE(t->Reached(*mark).has_value());
  ASSERT_EQ(t.Texts(n).size(), size_t(n));
  ASSERT_TRUE(WaitUntil([&] { return t->Reached(*mark).has_value(); }, std::chrono::seconds(15)));
  EXPECT_EQ(*t->Reached(*mark), uint64_t(n));
  // Lines written later belong to a later mark.
  Append(log, " ends\nmore\n");
  const auto later = t->MarkEnd();
  ASSERT_TRUE(later);
  EXPECT_EQ(t.Texts(2), (Lines{"partial ends", "more"}));
  ASSERT_TRUE(WaitUntil([&] { return t->Reached(*later).has_value(); }, std::chrono::seconds(15)));
  EXPECT_EQ(*t->Reached(*later), uint64_t(n + 2));
}

// Held-back positions are kept in runs: whatever went in comes out in
// order, across runs of consecutive lines, gaps, other files and a position
// put back in front.
TEST(FilePositions, QueueGivesBackWhatWentIn) {
  const std::pair<dev_t, ino_t> a{1, 2}, b{1, 3};
  std::vector<std::pair<uint64_t, SavedPosition>> in;
  int64_t offset = 0;
  for (uint64_t seq = 1; seq <= 10000; ++seq) in.emplace_back(seq, SavedPosition{offset += 9, a});
  in.emplace_back(10005, SavedPosition{offset += 9, a});       // items in between
  in.emplace_back(10006, SavedPosition{offset += 1LL << 33, a});  // too far for a step
  in.emplace_back(10007, SavedPosition{5, b});                  // another file
  in.emplace_back(10008, SavedPosition{9, std::nullopt});
  in.emplace_back(10009, SavedPosition{9 + 7, std::nullopt});
  PositionQueue q;
  for (const auto& [seq, pos] : in) q.PushBack(seq, pos);
  q.PushFront(0, SavedPosition{3, a});
  in.insert(in.begin(), {0, SavedPosition{3, a}});
  for (size_t i = 0; i < in.size(); ++i) {
    ASSERT_FALSE(q.Empty()) << i;
    EXPECT_EQ(q.FrontSeq(), in[i].first) << i;
    EXPECT_EQ(q.Front(), in[i].second) << i;
    EXPECT_EQ(q.SecondSeq(), i + 1 < in.size() ? std::optional<uint64_t>(in[i + 1].first) : std::nullopt) << i;
    q.PopFront();
  }
  EXPECT_TRUE(q.Empty());
}

// The positions of a record held back are dropped but for its start's and
// those after it: what stays comes out as it went in, whether the range
// begins at the front, inside a run or spans runs, and dropping costs no
// memory per entry.
TEST(FilePositions, DroppedRangeLeavesTheRest) {
  const std::pair<dev_t, ino_t> a{1, 2}, b{1, 3};
  struct Case {
    uint64_t first, last;
  } cases[] = {{1, 4000}, {2, 4000}, {10, 9990}, {5000, 10006}, {9999, 10012}, {20000, 30000}, {7, 6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + ".." + std::to_string(c.last));
    std::vector<std::pair<uint64_t, SavedPosition>> in;
    int64_t offset = 0;
    for (uint64_t seq = 1; seq <= 10000; ++seq) in.emplace_back(seq, SavedPosition{offset += 1 + seq % 7, a});
    in.emplace_back(10005, SavedPosition{offset += 9, a});
    in.emplace_back(10007, SavedPosition{5, b});
    in.emplace_back(10008, SavedPosition{9, b});
    PositionQueue q;
    for (const auto& [seq, pos] : in) q.PushBack(seq, pos);
    q.Drop(c.first, c.last);
    std::erase_if(in, [&](const auto& e) { return e.first >= c.first && e.first <= c.last; });
    EXPECT_EQ(q.Size(), in.size());
    for (size_t i = 0; i < in.size(); ++i) {
      ASSERT_FALSE(q.Empty()) << i;
      EXPECT_EQ(q.FrontSeq(), in[i].first) << i;
      EXPECT_EQ(q.Front(), in[i].second) << i;
      q.PopFront();
    }
    EXPECT_TRUE(q.Empty());
  }
}

// A user holding one record of many lines back, that marks the lines after
// its start unneeded as it takes them, keeps the follower's positions few;
// the start is still where a delivery up to it saves the offset.
TEST(FileTail, UnneededPositionsAreNotKept) {
  TempDir d;
  const auto log = d / "a.log";
  std::string content = "before\n";
  content += std::string(2 << 20, '\n');
  WriteFile(log, content);
  Tail t(log, {.confirmDelivery = true, .linesPerRead = true});
  uint64_t taken = 0, first = 0;
  size_t most = 0;
  while (taken < (2u << 20) + 1) {
    auto item = t.Next();
    ASSERT_TRUE(item);
    if (first == 0) first = item->Seq;
    taken = item->LastSeq();
    if (taken >= first + 2) t->Unneeded(first + 1, taken - 1);
    most = std::max(most, t->HeldPositions());
  }
  t->Delivered(first);
  ASSERT_TRUE(WaitUntil([&] { return SavedOffset(log) == 7; }));
  // What the follower reads ahead of its user, not the lines held.
  EXPECT_LT(most, size_t(1) << 20);
}

TEST(FileTail, RestartFromStateFileNothingLostOrRepeated) {
  TempDir d;
  const auto log = d / "a.log";
  std::string content;
  for (int i = 0; i < 250; ++i) content += "line " + std::to_string(i) + "\n";
  WriteFile(log, content);
  Lines seen;
  {
    Tail t(log);
    ASSERT_TRUE(WaitUntil([&] { return t->Lines().Size() == kLinesCapacity; }));
    t->Cleanup();
    while (auto l = t->Lines().TryRecv()) seen.push_back((*l)->Text);
  }
  ASSERT_EQ(seen.size(), kLinesCapacity);
  Append(log, "line 250\n");
  {
    Tail t(log);
    for (auto& s : t.Texts(151)) seen.push_back(s);
    EXPECT_TRUE(t.Quiet(std::chrono::milliseconds(500)));
  }
  ASSERT_EQ(seen.size(), 251u);
  for (int i = 0; i < 251; ++i) ASSERT_EQ(seen[i], "line " + std::to_string(i));
}

// A user that confirms delivery gets the lines it took but did not pass
// on again after a restart, and only those.
TEST_P(FileTailModes, LinesNotDeliveredAreReadAgainAfterARestart) {
  TempDir d;
  const auto log = d / "a.log";
  WriteFile(log, "one\ntwo\nthree\n");
  {
    Tail t(log, {.confirmDelivery = true});
    auto first = t.Next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->Text, "one");
    t->Delivered(first->Seq);
    // "two" is taken and never passed on; "three" stays in the channel.
    ASSERT_EQ(t.Texts(1), Lines{"two"});
    ASSERT_TRUE(WaitUntil([&] { return SavedOffset(log) == 4; }));
    t->Cleanup();
  }
  EXPECT_EQ(SavedOffset(log), 4);
  Append(log, "four\n");
  {
    Tail t(log, {.confirmDelivery = true});
    Lines got;
    LineRef last;
    for (int i = 0; i < 3 && (last = t.Next()); ++i) got.push_back(last->Text);
    EXPECT_EQ(got, (Lines{"two", "three", "four"}));
    ASSERT_TRUE(last);
    // What is delivered after the follower stopped is saved too.
    t->Cleanup();
    EXPECT_EQ(SavedOffset(log), 4);
    t->Delivered(last->Seq);
    EXPECT_EQ(SavedOffset(log), int64_t(fs::file_size(log)));
  }
}

TEST_P(FileTailModes, StateFileValues) {
  struct Case {
    std::string state;  // empty: no state file
    Lines expect;
  } cases[] = {
      {"", {"a", "b"}},        // no state file: from the start
      {" 2\n", {"b"}},         // blanks around the number
      {"99999", {"a", "b"}},   // beyond the end: from 0
      {"garbage", {"a", "b"}}, // unreadable: from 0
      {"-5", {"a", "b"}},      // before the start: from 0
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    TempDir d;
    const auto log = d / "a.log";
    WriteFile(log, "a\nb\n");
    if (!c.state.empty()) WriteFile(log + ".filetail.state", c.state);
    Tail t(log);
    EXPECT_EQ(t.Texts(c.expect.size()), c.expect);
    EXPECT_TRUE(t.Quiet(std::chrono::milliseconds(200)));
    EXPECT_TRUE(WaitUntil([&] { return SavedOffset(log) == 4; }));
  }
}

TEST_P(FileTailModes, StartAtEndOfExistingFile) {
  TempDir d;
  const auto log = d / "a.log";
  WriteFile(log, "a\nb\n");
  WriteFile(log + ".filetail.state", "-1");
  Tail t(log);
  // Once positioned the state file holds the end; it is written with the
  // first pass that moved the offset, so give the follower a line to read.
  EXPECT_TRUE(t.Quiet(std::chrono::milliseconds(300)));
  Append(log, "c\n");
  EXPECT_EQ(t.Texts(1), (Lines{"c"}));
  EXPECT_TRUE(WaitUntil([&] { return SavedOffset(log) == 6; }));
}

TEST(FileTail, MissingDirectoryGivesOneErrorThenEnds) {
  TempDir d;
  const auto log = d / "no/such/dir/a.log";
  auto t = TailFile(base::Context::Background(), log);
  ASSERT_TRUE(t.has_value());
  auto first = (*t)->Lines().Recv();
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE((*first)->Err.has_value());
  EXPECT_TRUE((*first)->Err->Message().starts_with("failed to watch directory " + d.path() + "/no/such/dir"));
  EXPECT_FALSE((*t)->Lines().Recv().has_value());
  (*t)->Wait();
}

// The state file lies in a directory that others may write: a link or a
// second name in its place makes the follower start from 0 without reading,
// truncating or writing the file behind it, and its content never reaches an
// error text.
TEST(FileTail, StateFileThatIsNotOursIsLeftAlone) {
  struct Case {
    std::string name;
    std::function<void(const std::string& state, const std::string& victim)> make;
  } cases[] = {
      {"symbolic link", [](const std::string& st, const std::string& v) { fs::create_symlink(v, st); }},
      {"hard link", [](const std::string& st, const std::string& v) { fs::create_hard_link(v, st); }},
      {"fifo", [](const std::string& st, const std::string&) { ASSERT_EQ(::mkfifo(st.c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    const auto log = d / "a.log";
    const auto victim = d / "victim";
    WriteFile(log, "a\nb\n");
    WriteFile(victim, "2");
    c.make(log + ".filetail.state", victim);
    {
      Tail t(log);
      EXPECT_EQ(t.Texts(2), (Lines{"a", "b"}));
      EXPECT_TRUE(t.Quiet(std::chrono::milliseconds(300)));
    }
    EXPECT_EQ(ReadFile(victim), "2");
  }
  if (::geteuid() == 0) {
    SCOPED_TRACE("another user's file");
    TempDir d;
    const auto log = d / "a.log";
    WriteFile(log, "a\nb\n");
    WriteFile(log + ".filetail.state", "2");
    ASSERT_EQ(::chown((log + ".filetail.state").c_str(), 65534, 65534), 0);
    {
      Tail t(log);
      EXPECT_EQ(t.Texts(2), (Lines{"a", "b"}));
    }
    EXPECT_EQ(ReadFile(log + ".filetail.state"), "2");
  }
  TempDir d;
  WriteFile(d / "s", "secret head of a file");
  auto bad = ReadSavedPosition(d / "s");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().find("secret"), std::string::npos) << bad.error().Message();
}

std::string Numbered(int i) { return "line " + std::to_string(i) + " " + std::string(40, 'x'); }

// Appends numbered lines to a log through a descriptor it holds open, as a
// daemon does; it reopens the path only when told.
class LogWriter {
 public:
  explicit LogWriter(std::string path) : path_(std::move(path)) { Reopen(); }
  ~LogWriter() { ::close(fd_); }
  void Write(int n) {
    for (int i = 0; i < n; ++i) {
      std::string l = Numbered(next_++) + "\n";
      ASSERT_EQ(::write(fd_, l.data(), l.size()), ssize_t(l.size()));
    }
  }
  void Reopen() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    ASSERT_GE(fd_, 0);
  }
  int Written() const { return next_; }

 private:
  std::string path_;
  int fd_ = -1;
  int next_ = 0;
};

// logrotate's "create" with a reload that comes later: the writer goes on
// writing to the renamed file after the new file appeared and was read.
TEST_P(FileTailModes, RenamedFileIsReadUntilItsWriterLeavesIt) {
  TempDir d;
  const auto log = d / "a.log";
  LogWriter w(log);
  w.Write(10);
  Tail t(log);
  std::vector<std::string> got = t.Texts(10);
  w.Write(5);
  fs::rename(log, log + ".1");
  WriteFile(log, "");
  // The follower has moved on to the new file once it read a line there.
  Append(log, "first of the new file\n");
  while (got.empty() || got.back() != "first of the new file") {
    auto l = t.Next();
    ASSERT_TRUE(l);
    got.push_back(l->Text);
  }
  w.Write(20);  // still through the old descriptor
  w.Reopen();   // the reload
  w.Write(5);
  got.pop_back();
  for (auto& l : t.Texts(w.Written() - got.size())) got.push_back(l);
  std::multiset<std::string> all(got.begin(), got.end());
  for (int i = 0; i < w.Written(); ++i) EXPECT_EQ(all.count(Numbered(i)), 1u) << i;
  EXPECT_TRUE(t.Quiet());
}

// A slow request's record arrives in the renamed file long after the new
// file took over, while the old writer still has it open.
TEST(FileTail, RenamedFileIsFollowedWhileHeldOpenForWriting) {
  TempDir d;
  const auto log = d / "a.log";
  LogWriter w(log);
  w.Write(2);
  Tail t(log);
  EXPECT_EQ(t.Texts(2), (Lines{Numbered(0), Numbered(1)}));
  fs::rename(log, log + ".1");
  WriteFile(log, "first of the new file\n");
  EXPECT_EQ(t.Texts(1), (Lines{"first of the new file"}));
  std::this_thread::sleep_for(std::chrono::seconds(7));  // longer than a quiet period
  w.Write(1);
  EXPECT_EQ(t.Texts(1), (Lines{Numbered(2)}));
}

// copytruncate: the file is copied, cut to 0 and written again, and may
// have grown past the old offset before the follower looks.
TEST_P(FileTailModes, TruncatedAndRegrownIsReadFromItsStart) {
  TempDir d;
  const auto log = d / "a.log";
  LogWriter w(log);
  w.Write(3);
  Tail t(log);
  EXPECT_EQ(t.Texts(3), (Lines{Numbered(0), Numbered(1), Numbered(2)}));
  const int64_t before = fs::file_size(log);
  ASSERT_EQ(::truncate(log.c_str(), 0), 0);
  // One write, longer than what was read, and no tick in between.
  Append(log, "after the copy, a longer first line: " + std::string(before, 'y') + "\nsecond\n");
  EXPECT_EQ(t.Texts(2), (Lines{"after the copy, a longer first line: " + std::string(before, 'y'), "second"}));
  EXPECT_TRUE(t.Quiet());
}

// Rotated while the follower was stopped: the new file is read from its
// start even when it is longer than the saved offset; a state file of the
// older form (the offset alone) still resumes.
TEST_P(FileTailModes, FileReplacedWhileStoppedIsReadFromItsStart) {
  for (const std::string rotated : {".1", "-20261216", ".old-copy"}) {
    TempDir d;
    const auto log = d / "a.log";
    WriteFile(log, "old one\nold two\n");
    WriteFile(log + ".2", "older, not ours\n");
    {
      Tail t(log);
      EXPECT_EQ(t.Texts(2), (Lines{"old one", "old two"}));
      EXPECT_TRUE(WaitUntil([&] { return SavedOffset(log) == 16; }));
    }
    // Rotated while stopped, with lines written to the old file after the
    // stop: they come first, then the new file from its start.
    const std::string old = rotated == ".old-copy" ? d / "renamed.log" : log + rotated;
    fs::rename(log, old);
    Append(old, "old three\n");
    WriteFile(log, "new file, first line\nsecond\n");
    {
      Tail t(log);
      EXPECT_EQ(t.Texts(3), (Lines{"old three", "new file, first line", "second"})) << rotated;
      EXPECT_TRUE(t.Quiet(std::chrono::milliseconds(300)));
    }
    WriteFile(log + ".filetail.state", "21");
    Tail t(log);
    EXPECT_EQ(t.Texts(1), (Lines{"second"}));
  }
}

// Stopped while the rest of the rotated file was being read: the next start
// goes on with it where the user's delivery left off.
TEST(FileTail, RotatedRestInterruptedGoesOnAfterARestart) {
  TempDir d;
  const auto log = d / "a.log";
  WriteFile(log, "one\n");
  {
    Tail t(log, {.confirmDelivery = true});
    auto l = t.Next();
    ASSERT_TRUE(l);
    t->Delivered(l->Seq);
    EXPECT_TRUE(WaitUntil([&] { return SavedOffset(log) == 4; }));
  }
  fs::rename(log, log + ".1");
  Append(log + ".1", "two\nthree\n");
  WriteFile(log, "new\n");
  {
    Tail t(log, {.confirmDelivery = true});
    auto l = t.Next();
    ASSERT_TRUE(l);
    EXPECT_EQ(l->Text, "two");
    t->Delivered(l->Seq);
    EXPECT_TRUE(WaitUntil([&] { return SavedOffset(log) == 8; }));
  }
  Tail t(log);
  EXPECT_EQ(t.Texts(2), (Lines{"three", "new"}));
}

// A large maximum (a JSON audit record is one line) is reached only by the
// lines that need it: a backlog of short lines around a long one still goes
// in items of the default size, and the long line arrives whole.
TEST_P(FileTailModes, LargeMaximumKeepsItemsOfShortLinesSmall) {
  TempDir d;
  const auto log = d / "a.log";
  std::string shorts;
  for (int i = 0; i < 20000; ++i) shorts += Numbered(i) + "\n";
  const std::string long_line(3 * kMaxLineSize + 5, 'l');
  WriteFile(log, shorts + long_line + "\r\n" + shorts);
  Tail t(log, {.maxLineBytes = 8 << 20});
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 20000; ++i) {
      auto l = t.Next();
      ASSERT_TRUE(l) << i;
      ASSERT_EQ(l->Text, Numbered(i)) << i;
    }
    if (round == 0) {
      auto l = t.Next();
      ASSERT_TRUE(l);
      EXPECT_EQ(l->Text, long_line);
      EXPECT_EQ(l->Dropped, 0u);
    }
  }
  EXPECT_TRUE(t.Quiet(std::chrono::milliseconds(300)));
}

// With the lines of a read together, a burst costs a few hand-overs; an
// item of empty lines stays within the buffer's bytes too; and a delivery
// confirmed in the middle of an item saves the offset after that very line.
TEST(FileTail, LinesPerReadFewItemsBoundedAndConfirmedByLine) {
  TempDir d;
  const auto log = d / "a.log";
  std::string content;
  for (int i = 0; i < 2000; ++i) content += Numbered(i) + "\n";
  const size_t empties = 200000;
  content += std::string(empties, '\n');
  WriteFile(log, content);
  int64_t after_1000 = 0;
  for (int i = 0; i < 1000; ++i) after_1000 += int64_t(Numbered(i).size() + 1);
  {
    Tail t(log, {.confirmDelivery = true, .linesPerRead = true});
    // Untaken, the follower reads no further than its few items ahead.
    ASSERT_TRUE(WaitUntil([&] { return t->Lines().Size() == kLinesPerReadCapacity; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(t->Lines().Size(), kLinesPerReadCapacity);
    uint64_t seq_1000 = 0;
    for (size_t i = 0; i < 2000 + empties; ++i) {
      auto l = t.Next();
      ASSERT_TRUE(l) << i;
      ASSERT_EQ(l->Text, i < 2000 ? Numbered(int(i)) : "") << i;
      ASSERT_EQ(l->Seq, i + 1);
      if (i == 999) seq_1000 = l->Seq;
    }
    EXPECT_TRUE(t.Quiet(std::chrono::milliseconds(300)));
    // An item takes 16,384 empty lines at most (their ends alone fill the
    // buffer's bytes): 13 at least for the empty lines.
    EXPECT_GE(t.Items(), 13u);
    EXPECT_LE(t.Items(), 20u);
    t->Delivered(seq_1000);
    t->Cleanup();
  }
  EXPECT_EQ(SavedOffset(log), after_1000);
  Tail t(log, {.confirmDelivery = true, .linesPerRead = true});
  auto again = t.Next();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Text, Numbered(1000));
}

// A relative path's state file lies beside it, named absolutely; the empty
// path follows nothing and writes nothing, least of all a state file in the
// working directory.
TEST(FileTail, RelativePathHasAnAbsoluteStateFileAndTheEmptyPathNone) {
  TempDir d;
  auto old = fs::current_path();
  fs::current_path(d.path());
  {
    auto rel = TailFile(base::Context::Background(), "rel.log");
    ASSERT_TRUE(rel.has_value());
    EXPECT_EQ((*rel)->StatePath(), d / "rel.log.filetail.state");
    (*rel)->Cleanup();
    fs::remove(d / "rel.log.filetail.state");
    auto empty = TailFile(base::Context::Background(), "");
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ((*empty)->StatePath(), "");
    (*empty)->Delivered(1);
    (*empty)->Cleanup();
    EXPECT_TRUE((*empty)->Lines().Closed());
  }
  fs::current_path(old);
  EXPECT_TRUE(fs::is_empty(d.path())) << "the followers left files in their working directory";
}

// Nothing can ever be found under the empty path (a host without a control
// panel has no audit log to follow): its follower has nothing to retry and
// sleeps until it is stopped, where one of a missing file looks each second.
TEST(FileTail, EmptyPathFollowerSleeps) {
  TempDir d;
  auto old = fs::current_path();
  fs::current_path(d.path());
  {
    Tail empty("");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // past the start
    const int64_t before = qtel::testing::Wakeups();
    // At least three ticks of a follower that looks; this thread's own sleep is one.
    std::this_thread::sleep_for(std::chrono::seconds(6));
    EXPECT_LT(qtel::testing::Wakeups() - before, 3);
  }
  fs::current_path(old);
}

INSTANTIATE_TEST_SUITE_P(HandOver, FileTailModes, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "LinesPerRead" : "LinePerItem"; });

}  // namespace
}  // namespace tarrowind::common::filetail
