#include "base/fsnotify/fsnotify.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <thread>

#include "base/textfmt.h"
#include "base/oserror.h"
#include "base/testing/testutil.h"

namespace base::fsnotify {
namespace {

using namespace std::chrono_literals;
using qtel::testing::TempDir;
using qtel::testing::WriteFile;

// Everything delivered until the queue stays quiet for a moment.
std::vector<std::string> Drain(Watcher& w) {
  std::vector<std::string> out;
  for (;;) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 200ms);
    auto n = w.Next(ctx);
    if (!n) return out;
    if (auto* e = std::get_if<Event>(&*n)) out.push_back(e->String());
    else out.push_back("error: " + std::get<Error>(*n).Message());
  }
}

TEST(Watcher, DirectoryEvents) {
  TempDir dir;
  auto w = Watcher::New();
  ASSERT_TRUE(w) << w.error().Message();
  ASSERT_TRUE((*w)->Add(dir.path() + "/"));
  const std::string f = dir / "f";
  WriteFile(f, "x");
  ::chmod(f.c_str(), 0600);
  std::filesystem::rename(f, dir / "g");
  std::filesystem::remove(dir / "g");
  auto got = Drain(**w);
  std::vector<std::string> want = {
      "CREATE        " + Quote(f),
      "WRITE         " + Quote(f),
      "CHMOD         " + Quote(f),
      "RENAME        " + Quote(f),
      "CREATE        " + Quote(dir / "g"),
      "REMOVE        " + Quote(dir / "g"),
  };
  EXPECT_EQ(got, want);
}

TEST(Watcher, ChosenOpsAndRenameOver) {
  TempDir dir;
  auto w = std::move(Watcher::New().value());
  ASSERT_TRUE(w->Add(dir.path(), Create | Remove | Rename | CloseWrite));
  WriteFile(dir / "tmp", "new");
  std::filesystem::rename(dir / "tmp", dir / "token");
  auto got = Drain(*w);
  std::vector<std::string> want = {
      "CREATE        " + Quote(dir / "tmp"),
      "CLOSE_WRITE   " + Quote(dir / "tmp"),
      "RENAME        " + Quote(dir / "tmp"),
      "CREATE        " + Quote(dir / "token"),
  };
  EXPECT_EQ(got, want);
}

TEST(Watcher, WatchedFileRemovedAndUnwatched) {
  TempDir dir;
  auto w = std::move(Watcher::New().value());
  WriteFile(dir / "f", "x");
  ASSERT_TRUE(w->Add(dir / "f"));
  EXPECT_TRUE(w->Watching(dir / "f"));
  std::filesystem::remove(dir / "f");
  auto got = Drain(*w);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), "REMOVE        " + Quote(dir / "f"));
  EXPECT_FALSE(w->Watching(dir / "f"));  // the kernel dropped it

  auto missing = w->Add(dir / "f");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "no such file or directory");
  EXPECT_TRUE(IsErrno(missing.error(), ENOENT));
  EXPECT_FALSE(w->Remove(dir / "f"));

  ASSERT_TRUE(w->Add(dir.path() + "//"));  // one watch, however the path is written
  ASSERT_TRUE(w->Remove(dir.path()));
  WriteFile(dir / "h", "x");
  EXPECT_TRUE(Drain(*w).empty());
}

TEST(Watcher, CloseEndsAWaitingReader) {
  TempDir dir;
  auto w = std::move(Watcher::New().value());
  ASSERT_TRUE(w->Add(dir.path()));
  std::optional<Notification> got = Event{};
  std::thread reader([&] { got = w->Next(); });
  std::this_thread::sleep_for(20ms);
  w->Close();
  reader.join();
  EXPECT_FALSE(got.has_value());
  EXPECT_FALSE(w->Add(dir.path()));
  w->Close();
}

// The next `n` notifications, each waited for as long as a loaded machine
// may need.
std::vector<std::string> Take(Watcher& w, size_t n) {
  std::vector<std::string> out;
  while (out.size() < n) {
    auto n = w.NextUntil(Clock::now() + 30s);
    if (!n) break;
    if (auto* e = std::get_if<Event>(&*n)) out.push_back(e->String());
    else out.push_back("error: " + std::get<Error>(*n).Message());
  }
  return out;
}

// One write at the end of the file, made if need be.
void Append(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

// `n` notifications and whatever follows until the watcher is quiet, with
// repeats in a row told once: a look that falls between the creation and
// the write of a file sees the two apart.
std::vector<std::string> Settle(Watcher& w, size_t n) {
  auto got = Take(w, n);
  for (auto& more : Drain(w)) got.push_back(std::move(more));
  got.erase(std::unique(got.begin(), got.end()), got.end());
  return got;
}

// Without an inotify instance the watcher looks every period: one change at
// a time, it reports what inotify would, a move as a move; the watch of a
// path that went ends, and the chosen operations are kept to.
TEST(Watcher, PollingReportsEachChangeAsInotifyWould) {
  TempDir dir;
  auto w = std::move(Watcher::NewPolling(10ms).value());
  ASSERT_TRUE(w->Polling());
  ASSERT_TRUE(w->Add(dir.path() + "/"));
  const std::string f = dir / "f", g = dir / "g";
  struct Step {
    const char* name;
    std::function<void()> act;
    std::vector<std::string> want;
  };
  const std::vector<Step> steps = {
      {"write a new file", [&] { Append(f, "x"); }, {"CREATE        " + Quote(f), "WRITE         " + Quote(f)}},
      {"append", [&] { Append(f, "y"); }, {"WRITE         " + Quote(f)}},
      {"chmod", [&] { ::chmod(f.c_str(), 0600); }, {"CHMOD         " + Quote(f)}},
      {"rename", [&] { std::filesystem::rename(f, g); }, {"RENAME        " + Quote(f), "CREATE        " + Quote(g)}},
      {"remove", [&] { std::filesystem::remove(g); }, {"REMOVE        " + Quote(g)}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    s.act();
    EXPECT_EQ(Settle(*w, s.want.size()), s.want);
  }

  const std::string h = dir / "h";
  Append(h, "x");
  EXPECT_EQ(Settle(*w, 2).size(), 2u);
  ASSERT_TRUE(w->Add(h, Remove));
  std::filesystem::remove(h);
  // Once by the directory's watch, once by the file's, which then ends.
  EXPECT_EQ(Take(*w, 2), std::vector<std::string>(2, "REMOVE        " + Quote(h)));
  EXPECT_FALSE(w->Watching(h));

  auto missing = w->Add(h);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsErrno(missing.error(), ENOENT));

  // Only what was asked for: a write is not reported to a watch of creations.
  ASSERT_TRUE(w->Add(dir.path(), Create));
  Append(dir / "k", "x");
  EXPECT_EQ(Settle(*w, 1), std::vector<std::string>{"CREATE        " + Quote(dir / "k")});
  Append(dir / "k", "yz");
  EXPECT_TRUE(Drain(*w).empty());
  w->Close();
}

}  // namespace
}  // namespace base::fsnotify
