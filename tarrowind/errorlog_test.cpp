/*
 * Drives a size-limited log writer, first by itself and then behind the logger, and judges it by
 * what is left on disk: the live file plus numbered gzip backups, where number 1 is the newest.
 * The writer tests use small limits so that one more entry forces a rotation, and read the files
 * after each step. The logger tests call Configure before AddErrorLogWriterTo and compare the
 * console log with the error log. To make a rotation fail, a test replaces the live file with a
 * directory and captures descriptor 2 around the writes that follow.
 */
#include "tarrowind/errorlog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "base/testing/sandbox.h"
#include "base/testing/testutil.h"
#include "tarrowind/logger/logger.h"

namespace tarrowind {
namespace {

namespace fs = std::filesystem;
using qtel::testing::ReadFile;
using qtel::testing::RunCommand;
using qtel::testing::TempDir;

// Runs the integrity test before unpacking, so a cut or damaged backup fails the calling test with
// gzip's own message. EXPECT is used because ASSERT cannot return from a function with a result.
std::string Gunzip(const std::string& path) {
  auto t = RunCommand({"gzip", "-t", path});
  EXPECT_EQ(t.status, 0) << path << ": " << t.output;
  return RunCommand({"gzip", "-dc", path}).output;
}

// Gives exactly len bytes, newline included, so tests can do sums with the limit: Entry(1, 80) is
// the 8 characters "entry 1 ", 71 times x and the newline. len must be at least 1, and large
// enough to keep the number readable.
std::string Entry(int i, size_t len) {
  std::string s = "entry " + std::to_string(i) + " ";
  s.resize(len - 1, 'x');
  return s + "\n";
}

// Standard error of the block, for the rotation warnings.
class CaptureStderr {
 public:
  // Redirects descriptor 2 itself and not just the stdio stream, so direct writes to it are caught
  // too. The flush first sends older buffered text to the real stderr, which keeps it out of the
  // file.
  explicit CaptureStderr(const std::string& file) : file_(file) {
    fflush(stderr);
    saved_ = dup(2);
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    close(fd);
  }
  // Call it once: only here does the real stderr come back. The flush has to precede dup2, or text
  // still buffered would miss the file.
  std::string Done() {
    fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    return ReadFile(file_);
  }

 private:
  std::string file_;
  int saved_;
};

TEST(RotatingWriterTest, RotatesBeforeTheEntryThatWouldPassTheLimit) {
  TempDir dir;
  const std::string path = dir / "error.log";
  auto w = NewRotatingWriter(path, 2000, 5);
  ASSERT_TRUE(w.has_value());
  std::string old(1400, 'o');
  ASSERT_TRUE((*w)->Write(old).has_value());  // 600 bytes short of the limit
  std::string entry = Entry(1, 700);
  // 1400 + 700 = 2100 passes 2000, so the old content moves out first and the live file holds this
  // entry alone.
  ASSERT_EQ((*w)->Write(entry).value(), 700u);
  EXPECT_EQ(ReadFile(path), entry);
  EXPECT_EQ(Gunzip(path + ".1.gz"), old);
  // The uncompressed copy is an intermediate step and must be gone once the .gz exists.
  EXPECT_FALSE(fs::exists(path + ".1"));
  // An entry larger than the limit still goes into the live file whole.
  std::string big(3000, 'b');
  ASSERT_TRUE((*w)->Write(big).has_value());
  EXPECT_EQ(ReadFile(path), big);
  ASSERT_TRUE((*w)->Sync().has_value());
}

TEST(RotatingWriterTest, SixRotationsKeepFiveBackups) {
  TempDir dir;
  const std::string path = dir / "error.log";
  // With a cleared umask the mode check below sees the bits the writer asked for. The umask
  // belongs to the whole process, hence the restore after the writes.
  mode_t old_mask = umask(0);
  auto w = NewRotatingWriter(path, 100, 5);
  ASSERT_TRUE(w.has_value());
  for (int i = 1; i <= 7; i++) ASSERT_TRUE((*w)->Write(Entry(i, 80)).has_value());  // each write after the first rotates
  umask(old_mask);
  EXPECT_EQ(ReadFile(path), Entry(7, 80));
  // Backup n holds entry 7 - n: .1.gz has entry 6 and .5.gz has entry 2, while entry 1 was pushed
  // out by the sixth rotation.
  for (int n = 1; n <= 5; n++) EXPECT_EQ(Gunzip(fmt::format("{}.{}.gz", path, n)), Entry(7 - n, 80)) << n;
  EXPECT_FALSE(fs::exists(path + ".6.gz"));  // the first rotation's content is gone
  EXPECT_FALSE(fs::exists(path + ".1"));
  for (const auto& p : {path, path + ".1.gz", path + ".5.gz"}) {
    struct stat st {};
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u) << p;
  }
}

TEST(RotatingWriterTest, FailedCompressionKeepsTheCopy) {
  TempDir dir;
  const std::string path = dir / "error.log";
  auto w = NewRotatingWriter(path, 100, 3);
  ASSERT_TRUE(w.has_value());
  // The hook captures this by reference, so changing it later switches the installed hook from
  // failing to real compression.
  bool fail = true;
  (*w)->SetCompressFunc([&](const std::string& src, const std::string& dst) -> base::Status {
    if (fail) {
      // Leaves half-written output behind, so the check that .1.gz does not exist proves that the
      // writer removes it.
      qtel::testing::WriteFile(dst, "partial");
      return base::Fail("disk full");
    }
    return GzipFile(src, dst);
  });
  ASSERT_TRUE((*w)->Write(Entry(1, 80)).has_value());
  ASSERT_TRUE((*w)->Write(Entry(2, 80)).has_value());  // rotation; compression fails
  EXPECT_EQ(ReadFile(path + ".1"), Entry(1, 80));
  EXPECT_FALSE(fs::exists(path + ".1.gz"));
  fail = false;
  ASSERT_TRUE((*w)->Write(Entry(3, 80)).has_value());  // the kept copy moves along, not overwritten
  EXPECT_EQ(ReadFile(path + ".2"), Entry(1, 80));
  EXPECT_EQ(Gunzip(path + ".1.gz"), Entry(2, 80));
  ASSERT_TRUE((*w)->Write(Entry(4, 80)).has_value());
  ASSERT_TRUE((*w)->Write(Entry(5, 80)).has_value());  // with 3 backups it finally goes
  // By now entry 1 has gone from .1 to .2 to .3 as a plain file and dropped off the end, with
  // entry 2 following it as .1.gz, .2.gz and .3.gz. Plain and compressed backups share one
  // numbering.
  EXPECT_EQ(Gunzip(path + ".3.gz"), Entry(2, 80));
  EXPECT_FALSE(fs::exists(path + ".2"));
  EXPECT_FALSE(fs::exists(path + ".3"));
  EXPECT_FALSE(fs::exists(path + ".4"));
}

TEST(RotatingWriterTest, RotationFailuresAreReportedAndWritingResumes) {
  TempDir dir;
  const std::string path = dir / "error.log";
  auto w = NewRotatingWriter(path, 100, 5);
  ASSERT_TRUE(w.has_value());
  ASSERT_TRUE((*w)->Write(Entry(1, 80)).has_value());
  // The live file turns into something that can be neither copied nor opened.
  fs::remove(path);
  fs::create_directory(path);

  CaptureStderr err(dir / "stderr");
  // 80 + 80 passes 100, so this write tries to rotate and loses the file. The next one finds no
  // open file and only retries the open, which is why the two messages differ.
  auto r1 = (*w)->Write(Entry(2, 80));
  auto r2 = (*w)->Write(Entry(3, 80));
  std::string warned = err.Done();
  ASSERT_FALSE(r1.has_value());
  EXPECT_EQ(r1.error().Message(), "error log file unavailable after rotation failure");
  ASSERT_FALSE(r2.has_value());
  EXPECT_EQ(r2.error().Message(), "error log file unavailable: open " + path + ": is a directory");
  // FullMatch wants the whole captured text to be this one warning, so the second failed write
  // must print nothing to stderr.
  EXPECT_TRUE(RE2::FullMatch(warned, R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d WARNING: error.log rotation failed: )"
                                     R"(failed to reopen error log after rotation: open .*: is a directory\n)"))
      << warned;

  fs::remove(path);
  // The writer opens the path again on its own at the next write. Entries 2 and 3 are not
  // replayed, so entry 4 stands alone.
  ASSERT_TRUE((*w)->Write(Entry(4, 80)).has_value());
  EXPECT_EQ(ReadFile(path), Entry(4, 80));
}

TEST(ErrorLogTest, WarningsReachTheErrorLogWhateverTheMainLevel) {
  TempDir dir;
  logger::Settings s;
  s.log_file_paths = {dir / "console.log"};
  // At this level the console drops INFO and WARN but keeps ERROR, so a WARN in the error log
  // shows that its threshold is separate.
  s.base_level = 2;
  ASSERT_TRUE(logger::Configure(s).has_value());
  // Without a umask, owner-only access on the new directory can only come from the mode it was
  // created with.
  mode_t old_mask = umask(0);
  auto st = AddErrorLogWriterTo(dir / "q/error.log");
  umask(old_mask);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(fs::status(dir / "q").permissions(), fs::perms::owner_all);
  auto log = logger::Named("Manager");
  log->Info("info");
  for (int i = 0; i < 30; i++) log->Warn("flood");  // not sampled here
  log->Error("error");
  auto console = ReadFile(dir / "console.log");
  auto errors = ReadFile(dir / "q/error.log");
  EXPECT_EQ(console.find("INFO"), std::string::npos);
  EXPECT_EQ(console.find("WARN"), std::string::npos);
  EXPECT_NE(console.find("ERROR\tManager\terror\n"), std::string::npos);
  EXPECT_EQ(errors.find("INFO"), std::string::npos);
  size_t warns = 0;
  for (size_t p = errors.find("WARN\tManager\tflood\n"); p != std::string::npos;
       p = errors.find("WARN\tManager\tflood\n", p + 1))
    warns++;
  EXPECT_EQ(warns, 30u);
  EXPECT_NE(errors.find("ERROR\tManager\terror\n"), std::string::npos);
}

// Warnings from many threads while the error log rotates: each line is in
// the console log and in the error log (live file or a backup) exactly once
// and whole, however the writes of the threads met.
TEST(ErrorLogTest, LinesFromThreadsSurviveRotationsWhole) {
  TempDir dir;
  logger::Settings s;
  s.log_file_paths = {dir / "console.log"};
  s.log_sampling_first = 1 << 30;  // every line written
  ASSERT_TRUE(logger::Configure(s).has_value());
  const std::string path = dir / "error.log";
  // About 230 KB in all: three or four rotations, no backup dropped.
  ASSERT_TRUE(AddErrorLogWriterTo(path, 64 * 1024).has_value());
  constexpr int kThreads = 8, kLines = 250;
  {
    // Leaving this block joins the threads, so no write is still running when the logs are synced
    // and read.
    std::vector<std::jthread> ts;
    for (int t = 0; t < kThreads; ++t)
      ts.emplace_back([t] {
        auto log = logger::Named("Manager");
        for (int i = 0; i < kLines; ++i) log->Warnf("line {}.{} {}", t, i, std::string(64, 'x'));
      });
  }
  ASSERT_TRUE(logger::Sync().has_value());
  std::string errors;
  // Goes from the highest number down because that is the oldest backup; with the live file added
  // last, the text is in the order written.
  for (int n = 5; n >= 1; --n)
    if (const auto b = fmt::format("{}.{}.gz", path, n); fs::exists(b)) errors += Gunzip(b);
  // Guards the test itself: with fewer than three rotations the threads would hardly have met one.
  EXPECT_TRUE(fs::exists(path + ".3.gz"));
  errors += ReadFile(path);
  static const RE2 line_re(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(?:Z|[+-]\d{4})\tWARN\tManager\tline (\d+)\.(\d+) x{64})");
  for (const auto& [name, text] : {std::pair{"console", ReadFile(dir / "console.log")}, std::pair{"error", errors}}) {
    SCOPED_TRACE(name);
    std::vector<int> seen(kThreads * kLines);
    size_t lines = 0;
    for (size_t at = 0; at < text.size();) {
      const size_t nl = text.find('\n', at);
      ASSERT_NE(nl, std::string::npos) << "last line cut";
      int t = 0, i = 0;
      // Matches one line at a time from end to end, so two writes mixed into one line fail here.
      ASSERT_TRUE(RE2::FullMatch(std::string_view(text).substr(at, nl - at), line_re, &t, &i))
          << text.substr(at, nl - at);
      ASSERT_TRUE(t < kThreads && i < kLines);
      ++seen[t * kLines + i];
      ++lines;
      at = nl + 1;
    }
    EXPECT_EQ(lines, seen.size());
    // All 2000 counters must be exactly 1: a lost line leaves a 0 and a repeated one a 2.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), kThreads * kLines);
  }
}

TEST(ErrorLogTest, UnwritableDirectory) {
  QTEL_REQUIRE_SANDBOX();
  TempDir dir;
  const std::string mnt = dir / "ro";
  fs::create_directory(mnt);
  // A read-only mount refuses writes even to root, which permission bits would not do. Mounting
  // needs privileges, hence the sandbox requirement.
  ASSERT_EQ(RunCommand({"mount", "-t", "tmpfs", "-o", "ro", "tmpfs", mnt}).status, 0);
  logger::Settings s;
  s.log_file_paths = {dir / "console.log"};
  ASSERT_TRUE(logger::Configure(s).has_value());
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {mnt + "/sub/error.log", "failed to create error log directory: mkdir " + mnt + "/sub: read-only file system"},
      {mnt + "/error.log", "failed to open error log file: open " + mnt + "/error.log: read-only file system"},
  };
  // The first path fails while making its directory; the second has its directory and fails at the
  // open. After either, the logger must still serve its main outputs.
  for (const auto& c : cases) {
    auto st = AddErrorLogWriterTo(c.path);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), c.want);
    logger::S()->Warnf("failed to add error log writer: {}", st.error());
  }
  logger::S()->Info("goes on");
  auto console = ReadFile(dir / "console.log");
  EXPECT_NE(console.find("WARN\tfailed to add error log writer: " + cases[0].want + "\n"), std::string::npos);
  EXPECT_NE(console.find("INFO\tgoes on\n"), std::string::npos);
  RunCommand({"umount", mnt});
}

}  // namespace
}  // namespace tarrowind

namespace tarrowind {
namespace {

TEST(ErrorLogTest, FailedWritesAreReportedOnTheMainOutputs) {
  TempDir dir;
  logger::Settings s;
  s.log_file_paths = {dir / "console.log"};
  ASSERT_TRUE(logger::Configure(s).has_value());
  const std::string path = dir / "error.log";
  ASSERT_TRUE(AddErrorLogWriterTo(path, 100).has_value());
  // 90 characters plus the time and level already pass the limit of 100, so the next warning has
  // to rotate.
  logger::S()->Warn(std::string(90, 'w'));
  fs::remove(path);
  fs::create_directory(path);
  CaptureStderr err(dir / "stderr");
  logger::S()->Warn("lost");
  err.Done();
  auto console = ReadFile(dir / "console.log");
  EXPECT_NE(console.find("WARN\tlost\n"), std::string::npos);
  // The logger reports the writer's error on the console as a line of its own, next to the warning
  // that the error log missed.
  EXPECT_TRUE(RE2::PartialMatch(console, R"(\n\S+ write error: error log file unavailable after rotation failure\n)"))
      << console;
}

}  // namespace
}  // namespace tarrowind
