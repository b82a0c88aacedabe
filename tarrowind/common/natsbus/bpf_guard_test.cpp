/*
 * Tests the version and mount lookups on made-up text files, then runs the real guard against
 * listeners on loopback. The live test starts shells as different users inside a cgroup of its own
 * and judges each connect by the shell's exit status. It runs twice, with the kernel's own version
 * text and with one that forces direct attachment.
 */
#include "tarrowind/common/natsbus/bpf_guard.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/testing/sandbox.h"
#include "base/testing/testutil.h"

namespace tarrowind::common::natsbus {
namespace {

using qtel::testing::TempDir;
using qtel::testing::WriteFile;

TEST(BPFGuard, KernelVersionAndCgroupLookup) {
  TempDir dir;
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"Linux version 4.16.18 (x@y) #1", false}, {"Linux version 4.17.0 (x@y) #1", true},
      {"Linux version 5.0.0", true},             {"Linux version 3.99", false},
      {"FreeBSD 14", false},
  };
  // The cases sit around the limit: 4.16.18 shows that the patch level does not count, 5.0.0 that
  // a low minor under a higher major passes, and 3.99 that a high minor cannot make up for a lower
  // major.
  for (const auto& c : cases) {
    WriteFile(dir / "version", c.text);
    auto r = CheckKernelVersion(dir / "version");
    EXPECT_EQ(bool(r), c.ok) << c.text;
    if (!r) {
      EXPECT_EQ(r.error().Message(), "kernel < 4.17");
    }
  }
  EXPECT_FALSE(CheckKernelVersion(dir / "missing"));
  for (auto [text, links] : {std::pair{"Linux version 4.17.0", false}, {"Linux version 5.6.19", false},
                             {"Linux version 5.7.0", true}, {"Linux version 6.1.0", true}}) {
    WriteFile(dir / "version", text);
    EXPECT_EQ(HasBPFLinks(dir / "version"), links) << text;
  }

  GuardHost host;
  host.cgroup_root = dir.path();  // a plain directory, not cgroup2
  host.proc_mounts = dir / "mounts";
  // A "cgroup" mount is the older hierarchy and must not be taken for cgroup2.
  WriteFile(host.proc_mounts, "cgroup /sys/fs/cgroup/cpu cgroup rw 0 0\ntmpfs /x tmpfs rw 0 0\n");
  auto none = FindCgroup2(host);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "cgroup2 not mounted");
  WriteFile(host.proc_mounts, "cgroup /a cgroup rw 0 0\ncgroup2 /sys/fs/cgroup/unified cgroup2 rw 0 0\n");
  EXPECT_EQ(FindCgroup2(host).value_or(""), "/sys/fs/cgroup/unified");

  // The start fails as a whole with the reason; the guard is simply absent.
  host.proc_version = dir / "version";
  // The version is checked before anything is loaded, so this part needs neither eBPF nor root.
  WriteFile(host.proc_version, "Linux version 4.16.0");
  EXPECT_EQ(StartBPFGuard({0}, 1234, logger::Named("t"), host), nullptr);
  auto err = BPFGuard::Create({0}, 1234, logger::Named("t"), host);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message(), "kernel < 4.17");
}

constexpr int kNobody = 65534;
// A user that is not root and that the guard lets through.
constexpr uint32_t kAllowed = 4242;

// Runs `line` with bash inside `cgroup`, as root or as the user `uid`.
int RunInCgroup(const std::string& cgroup, int uid, const std::string& line) {
  // The shell joins the cgroup while it still has its first user's rights, and only then switches
  // user. exec keeps the process, so the membership carries over to the connecting bash. `line`
  // sits inside single quotes and must not contain any.
  std::string as = uid == 0 ? "" : fmt::format("setpriv --reuid={0} --regid={0} --clear-groups ", uid);
  std::string cmd = "echo $$ > " + cgroup + "/cgroup.procs && exec " + as + "bash -c '" + line + "'";
  return qtel::testing::Shell(cmd).status;
}

// The same guard through BPF links and, as kernels before 5.7 need it,
// through the older direct attachment.
class BPFGuardAttach : public ::testing::TestWithParam<const char*> {};

TEST_P(BPFGuardAttach, RefusesOtherUsersAtTheBrokerPortOnly) {
  QTEL_REQUIRE_SANDBOX();
  auto root = FindCgroup2({});
  if (!root) GTEST_SKIP() << "no cgroup2 here: " << root.error().Message();
  // With its own cgroup, the guard touches only the processes the test puts there; the process
  // number keeps parallel runs apart.
  std::string cg = *root + "/qtel-guard-test-" + std::to_string(getpid());
  ASSERT_EQ(mkdir(cg.c_str(), 0755), 0);

  // Binds to port 0 so that the kernel picks a free port, then reads it back with getsockname.
  // Nothing calls accept: a connect completes from the listen backlog.
  auto listener = [](uint16_t* port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd, 16);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
  };
  uint16_t port = 0, other = 0;
  int l1 = listener(&port), l2 = listener(&other);

  TempDir dir;
  GuardHost host;
  host.attach_cgroup = cg;
  // An empty parameter keeps the real /proc/version; the 5.4 text makes HasBPFLinks false, so the
  // direct path runs on newer kernels too.
  if (*GetParam()) {
    host.proc_version = dir / "version";
    WriteFile(host.proc_version, GetParam());
  }
  // Create is used instead of StartBPFGuard so that the skip message can give the reason.
  auto guard = BPFGuard::Create({0, kAllowed}, port, logger::Named("t"), host);
  if (!guard) {
    rmdir(cg.c_str());
    GTEST_SKIP() << "cannot load eBPF here: " << guard.error().Message();
  }
  auto connect = [&](const std::string& addr, uint16_t p) {
    // bash opens a TCP connection for /dev/tcp paths, and a failed exec redirection ends the shell
    // with a nonzero status.
    return "exec 3<>/dev/tcp/" + addr + "/" + std::to_string(p);
  };
  EXPECT_EQ(RunInCgroup(cg, 0, connect("127.0.0.1", port)), 0) << "root refused";
  EXPECT_EQ(RunInCgroup(cg, kAllowed, connect("127.0.0.1", port)), 0) << "an allowed user refused";
  EXPECT_EQ(RunInCgroup(cg, kAllowed, connect("::ffff:127.0.0.1", port)), 0) << "an allowed user refused over IPv6";
  EXPECT_NE(RunInCgroup(cg, kNobody, connect("127.0.0.1", port)), 0) << "nobody let through";
  EXPECT_NE(RunInCgroup(cg, kNobody, connect("::ffff:127.0.0.1", port)), 0) << "nobody let through over IPv6";
  // The second listener shows that the refusals above come from the port match and not from the
  // user alone.
  EXPECT_EQ(RunInCgroup(cg, kNobody, connect("127.0.0.1", other)), 0) << "other port affected";
  (*guard)->Stop();
  EXPECT_EQ(RunInCgroup(cg, kNobody, connect("127.0.0.1", port)), 0) << "still refused after Stop";
  // Directly attached programs would outlive the guard, so the cgroup itself is asked what is left
  // on it.
  EXPECT_EQ(qtel::testing::Shell("bpftool cgroup show " + cg).output, "") << "programs left on the cgroup";

  close(l1);
  close(l2);
  // A cgroup can be removed only once no process is left in it; the shells have exited by now.
  rmdir(cg.c_str());
}

// Test names allow no spaces or dots, so the version text is mapped to a plain word.
INSTANTIATE_TEST_SUITE_P(Kernels, BPFGuardAttach, ::testing::Values("", "Linux version 5.4.0 (x@y) #1"),
                         [](const auto& info) { return std::string(*info.param ? "Direct" : "ThisKernel"); });

}  // namespace
}  // namespace tarrowind::common::natsbus
