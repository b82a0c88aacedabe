/*
 * Checks the host questions, the PID file and the file system layer against real files, processes
 * and locks. Most tests work in a temporary directory of their own; the IPv6 one mounts over a
 * kernel directory and therefore asks for the sandbox first. Where a second process matters, a
 * forked child or the flock command plays it. Several tests change a file after the first read, to
 * tell a kept answer from a fresh one.
 */
#include "tarrowind/common/os.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/testing/sandbox.h"
#include "base/testing/testutil.h"
#include "tarrowind/common/abfs.h"
#include "tarrowind/common/pid.h"

namespace tarrowind::common {
namespace {

using qtel::testing::ReadFile;
using qtel::testing::TempDir;
using qtel::testing::WriteFile;

TEST(OSTest, IsExists) {
  TempDir dir;
  WriteFile(dir / "file", "");
  // The link's target is never created, so this passes only if the link itself is examined.
  symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str());
  EXPECT_TRUE(IsExists(dir / "file"));
  EXPECT_TRUE(IsExists(dir / "dangling"));
  EXPECT_FALSE(IsExists(dir / "missing"));
  EXPECT_FALSE(IsExists(dir / "missing/deeper"));
  EXPECT_TRUE(IsExists(dir / "file/x"));  // "not a directory" is no proof of absence

  // A path inside a directory the process may not search counts as existing.
  std::filesystem::create_directory(dir / "locked");
  chmod((dir / "locked").c_str(), 0700);
  // The child must be able to pass through the temporary directory, so that "locked" is the
  // directory that stops it.
  chmod(dir.path().c_str(), 0755);
  pid_t child = fork();
  if (child == 0) {
    // The group goes first: once the user is changed, the process may no longer change its group.
    // Exit code 2 keeps a failed switch apart from a wrong answer, which is 1.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    _exit(IsExists(dir / "locked/anything") ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  // Without root the child cannot change its identity and exits with 2, so its status says nothing
  // about IsExists.
  if (geteuid() == 0) {
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

TEST(OSTest, DistributionFromOSRelease) {
  TempDir dir;
  struct Case {
    const char* content;  // null: no file
    bool want;
  };
  const Case cases[] = {
      {"ID=\"ubuntu\"\n", true},
      {"ID=debian\n", true},
      {"ID=raspbian-debian\n", true},
      {"ID=Debian\n", false},
      {"ID=opensuse-leap\n", false},
      {nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content ? c.content : "(no file)");
    std::string path = dir / "os-release";
    // Clears what the previous round wrote; otherwise the case without a file would find one.
    std::filesystem::remove(path);
    if (c.content) WriteFile(path, c.content);
    // A new cache for each case, since one that has answered would not look at the next file.
    DistributionCache cache(path);
    auto r = cache.IsDebianLike();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.want);
    // Kept: a changed or removed file is not read again.
    WriteFile(path, c.want ? "ID=centos\n" : "ID=debian\n");
    EXPECT_EQ(cache.IsDebianLike().value(), c.want);
  }

  // Without ID the error comes back and the next call reads again.
  std::string path = dir / "noid";
  WriteFile(path, "NAME=Something\n");
  DistributionCache cache(path);
  auto r = cache.IsDebianLike();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "cannot get os-release ID");
  WriteFile(path, "ID=ubuntu\n");
  EXPECT_EQ(cache.IsDebianLike().value(), true);

  EXPECT_TRUE(IsDebianLike().has_value());  // this host's answer
}

TEST(OSTest, UserAndGroupIds) {
  ::testing::internal::CaptureStderr();
  auto uids = GetUIDs({"root", "", "qtel-no-such-user"});
  auto gids = GetGIDs({"root", "qtel-no-such-group", ""});
  std::string log = ::testing::internal::GetCapturedStderr();
  // Results line up with the input: each name that fails holds its place with -1 instead of being
  // dropped.
  EXPECT_EQ(uids, (std::vector<int>{0, -1, -1}));
  EXPECT_EQ(gids, (std::vector<int>{0, -1, -1}));
  EXPECT_NE(log.find("Failed to resolve UID for user \"qtel-no-such-user\": "), std::string::npos) << log;
  EXPECT_NE(log.find("Failed to resolve GID for group \"qtel-no-such-group\": "), std::string::npos) << log;
  // An empty name is skipped without a warning, unlike an unknown one.
  EXPECT_EQ(log.find("for user \"\""), std::string::npos);
  EXPECT_TRUE(GetUIDs({}).empty());
}

TEST(PIDFileTest, WriteReplaceLockAndCleanup) {
  TempDir dir;
  std::string path = dir / "agent.pid";
  std::string mine = std::to_string(getpid()) + "\n";

  EXPECT_EQ(WritePIDFile("").value(), getpid());
  EXPECT_TRUE(CleanupPIDFile("").has_value());

  // The old content is longer than the new, so the exact comparison below also shows that no tail
  // of it is left.
  WriteFile(path, "999999999\nleftover from an earlier run\n");
  auto pid = WritePIDFile(path);
  ASSERT_TRUE(pid) << pid.error().Message();
  EXPECT_EQ(*pid, getpid());
  EXPECT_EQ(ReadFile(path), mine);
  struct stat st {};
  stat(path.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // Another process cannot take the file while this one runs.
  EXPECT_NE(qtel::testing::RunCommand({"flock", "-n", path, "true"}).status, 0);
  EXPECT_EQ(WritePIDFile(path).value(), getpid());  // the holder may write again

  ASSERT_TRUE(CleanupPIDFile(path).has_value());
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(CleanupPIDFile(path).has_value());  // already gone

  // A file that another running instance holds: refused, content untouched.
  WriteFile(path, "4242\n");
  // The other instance holds the lock until told to let go, however slow
  // this machine is.
  const std::string held = dir / "held", release = dir / "release";
  auto holder = std::thread([&] {
    qtel::testing::RunCommand({"flock", "-x", path, "sh", "-c",
                               "touch \"$1\"; while [ ! -e \"$2\" ]; do sleep 0.01; done", "sh", held, release});
  });
  // Waits for the marker that the holder creates after it has the lock; trying earlier could find
  // the file still free.
  bool is_held = qtel::testing::WaitUntil([&] { return std::filesystem::exists(held); });
  auto refused = is_held ? WritePIDFile(path) : base::Result<pid_t>(getpid());
  // The holder is released and joined before any assertion: a failed ASSERT returns from the test,
  // and destroying a thread that is still joinable ends the process.
  WriteFile(release, "");
  holder.join();
  ASSERT_TRUE(is_held);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), path + " is locked by another running instance (PID 4242)");
  EXPECT_EQ(ReadFile(path), "4242\n");
  // With the lock gone, the same call takes over the file that was refused before.
  EXPECT_EQ(WritePIDFile(path).value(), getpid());
  EXPECT_EQ(ReadFile(path), mine);
  ASSERT_TRUE(CleanupPIDFile(path).has_value());

  auto bad = WritePIDFile(dir / "no/such/dir/agent.pid");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "open " + (dir / "no/such/dir/agent.pid") + ": no such file or directory");
}

TEST(ABFSTest, IPv6SwitchFromModuleParameter) {
  QTEL_REQUIRE_SANDBOX();
  const std::string params = "/sys/module/ipv6/parameters";
  if (!std::filesystem::exists(params)) GTEST_SKIP() << "no ipv6 module parameters on this host";
  // An empty tmpfs hides the real parameters, so the test can create and remove "disable" freely
  // while the kernel's own values stay untouched.
  ASSERT_EQ(mount("tmpfs", params.c_str(), "tmpfs", 0, "mode=0755"), 0) << std::strerror(errno);
  const AbstractFilesystem& fs = ABFS();
  struct Case {
    const char* content;  // null: no file
    bool enabled;
  };
  // The switch is inverted: "disable" at 0 means enabled. Spaces and newlines around the 0 are
  // accepted, a tab is not, and an empty or missing file counts as disabled.
  const Case cases[] = {{"1\n", false}, {"0\n", true}, {" 0 \n\n", true}, {"0\t\n", false}, {"", false},
                        {nullptr, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content ? c.content : "(no file)");
    std::filesystem::remove(params + "/disable");
    if (c.content) WriteFile(params + "/disable", c.content);
    EXPECT_EQ(fs.IsIPV6Enabled(), c.enabled);
  }
  WriteFile(params + "/disable", "1\n");
  EXPECT_EQ(fs.GetKernelModuleParameter("ipv6", "disable").value(), "1");
  EXPECT_FALSE(fs.GetKernelModuleParameter("ipv6", "nope").has_value());
  umount2(params.c_str(), MNT_DETACH);
}

TEST(ABFSTest, CacheOnReadKeepsCopies) {
  TempDir dir;
  WriteFile(dir / "f", "one");
  auto base = std::make_shared<OsFs>();
  auto mem = std::make_shared<MemMapFs>();
  // With an hour to live, the copy made by the first read outlasts the change to "two" below.
  CacheOnReadFs fresh(base, mem, std::chrono::hours(1));
  EXPECT_EQ(fresh.ReadFile(dir / "f").value(), "one");
  WriteFile(dir / "f", "two");
  EXPECT_EQ(fresh.ReadFile(dir / "f").value(), "one");
  EXPECT_EQ(mem->ReadFile(dir / "f").value(), "one");
  // Shares the same memory layer, which still holds "one"; a lifetime of zero makes that copy
  // stale, so the base file is read again.
  CacheOnReadFs expired(base, mem, std::chrono::seconds(0));
  EXPECT_EQ(expired.ReadFile(dir / "f").value(), "two");
  EXPECT_FALSE(fresh.ReadFile(dir / "missing").has_value());
}

}  // namespace
}  // namespace tarrowind::common
