#include "base/fsnotify/fsnotify.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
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

}  // namespace
}  // namespace base::fsnotify
