#include "tarrowind/common/filetail/filetail.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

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

// One follower and what it delivered so far.
class Tail {
 public:
  explicit Tail(const std::string& path) {
    auto t = TailFile(base::Context::Background(), path);
    EXPECT_TRUE(t.has_value());
    t_ = *t;
  }
  ~Tail() {
    if (t_) t_->Cleanup();
  }
  // The next item, or null after 15 s or at the channel's end.
  LineRef Next() { return t_->Lines().RecvUntil(base::Clock::now() + std::chrono::seconds(15)).value_or(nullptr); }
  std::vector<std::string> Texts(size_t n) {
    std::vector<std::string> out;
    while (out.size() < n) {
      auto l = Next();
      if (!l) break;
      out.push_back(l->Err ? "ERR " + l->Err->Message() : l->Text);
    }
    return out;
  }
  // Nothing more arrives within a short while.
  bool Quiet(std::chrono::milliseconds d = std::chrono::milliseconds(1500)) {
    return !t_->Lines().RecvUntil(base::Clock::now() + d).has_value();
  }
  FileTailer& operator*() { return *t_; }
  FileTailer* operator->() { return t_.get(); }

 private:
  std::shared_ptr<FileTailer> t_;
};

using Lines = std::vector<std::string>;

TEST(FileTail, LinesAsWrittenPartialAndLineEnds) {
  TempDir d;
  const auto log = d / "a.log";
  WriteFile(log, "first\r\n\nsecond\n");
  Tail t(log);
  EXPECT_EQ(t.Texts(3), (Lines{"first", "", "second"}));

  Append(log, "half");
  EXPECT_TRUE(t.Quiet());
  Append(log, " and rest\nnext\n");
  EXPECT_EQ(t.Texts(2), (Lines{"half and rest", "next"}));
  EXPECT_TRUE(WaitUntil([&] { return ReadFile(log + ".filetail.state") == std::to_string(fs::file_size(log)); }));
  EXPECT_EQ(t->StatePath(), log + ".filetail.state");
}

TEST(FileTail, LineLengthLimit) {
  TempDir d;
  const auto log = d / "a.log";
  const std::string fits(kMaxLineSize, 'x');
  const std::string over(kMaxLineSize + 1, 'y');
  WriteFile(log, fits + "\n" + over + "\nafter\n");
  Tail t(log);
  auto got = t.Texts(3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], fits);
  EXPECT_EQ(got[1], "ERR line exceeds MaxLineSize");
  EXPECT_EQ(got[2], "after");

  // An over-long line still being written is not reported until it ends.
  Append(log, std::string(kMaxLineSize + 10, 'z'));
  EXPECT_TRUE(t.Quiet());
  Append(log, "zz\nlast\n");
  EXPECT_EQ(t.Texts(2), (Lines{"ERR line exceeds MaxLineSize", "last"}));
}

// Rotations: every line written reaches the user exactly once and in order.
TEST(FileTail, RenameAndRecreateLosesNothing) {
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

TEST(FileTail, CopyAndTruncate) {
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

TEST(FileTail, RemovedThenCreatedLate) {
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

TEST(FileTail, SymlinkRetargeted) {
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

TEST(FileTail, StateFileValues) {
  struct Case {
    std::string state;  // empty: no state file
    Lines expect;
  } cases[] = {
      {"", {"a", "b"}},        // no state file: from the start
      {" 2\n", {"b"}},         // blanks around the number
      {"99999", {"a", "b"}},   // beyond the end: from 0
      {"garbage", {"a", "b"}}, // unreadable: from 0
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
    EXPECT_TRUE(WaitUntil([&] { return ReadFile(log + ".filetail.state") == "4"; }));
  }
}

TEST(FileTail, StartAtEndOfExistingFile) {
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
  EXPECT_TRUE(WaitUntil([&] { return ReadFile(log + ".filetail.state") == "6"; }));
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

TEST(FileTail, RelativeAndEmptyPathsHaveAbsoluteStateFiles) {
  TempDir d;
  auto old = fs::current_path();
  fs::current_path(d.path());
  {
    auto rel = TailFile(base::Context::Background(), "rel.log");
    ASSERT_TRUE(rel.has_value());
    EXPECT_EQ((*rel)->StatePath(), d / "rel.log.filetail.state");
    auto empty = TailFile(base::Context::Background(), "");
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ((*empty)->StatePath(), d / ".filetail.state");
    EXPECT_TRUE(fs::path((*empty)->StatePath()).is_absolute());
    (*rel)->Cleanup();
    (*empty)->Cleanup();
  }
  fs::current_path(old);
}

}  // namespace
}  // namespace tarrowind::common::filetail
