#include "tarrowind/subsys/libipset/runner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/testing/sandbox.h"
#include "base/testing/testutil.h"

namespace tarrowind::subsys::libipset {
namespace {

using namespace std::chrono_literals;
using qtel::testing::Shell;
using qtel::testing::TempDir;

TEST(Runner, ArgumentsOutputAndFailureText) {
  QTEL_REQUIRE_SANDBOX();
  ASSERT_EQ(Shell("ipset create rt.a hash:net && ipset create rt.b hash:net && ipset add rt.a 192.0.2.0/24").status, 0);
  DefaultRunner r;
  auto listed = r.RunIpset("list -n -t");
  ASSERT_TRUE(listed.ok()) << listed.error->Message();
  EXPECT_EQ(listed.output, "rt.a\nrt.b\n");

  auto missing = r.RunIpset("list rt.missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error->Message(), missing.output);
  EXPECT_NE(missing.output.find("The set with the given name does not exist\n"), std::string::npos);

  // One handler call per line, and a failing handler ends the run with its own error.
  std::vector<std::string> lines;
  ASSERT_TRUE(r.RunIpsetStream("save rt.a", [&](std::string_view l) {
    lines.emplace_back(l);
    return base::Status{};
  }));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "add rt.a 192.0.2.0/24");
  int calls = 0;
  auto st = r.RunIpsetStream("save", [&](std::string_view) -> base::Status {
    ++calls;
    return base::Fail("stop here");
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "stop here");
  EXPECT_EQ(calls, 1);
  auto bad = r.RunIpsetStream("save rt.missing", [](std::string_view) { return base::Status{}; });
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("does not exist"), std::string::npos);
}

TEST(Runner, RestoreFromFile) {
  QTEL_REQUIRE_SANDBOX();
  TempDir dir;
  qtel::testing::WriteFile(dir / "in", "create rt.r hash:net -exist\nadd rt.r 198.51.100.0/24 -exist\n");
  int fd = ::open((dir / "in").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  DefaultRunner r;
  auto out = r.RunIpsetWithStdin(fd);
  ::close(fd);
  ASSERT_TRUE(out.ok()) << out.error->Message();
  EXPECT_NE(Shell("ipset list rt.r").output.find("198.51.100.0/24"), std::string::npos);
}

TEST(Runner, MissingProgramAndTimeouts) {
  DefaultRunner absent(kRunLimit, "/nonexistent/ipset");
  auto a = absent.RunIpset("list");
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error->Message(), "");
  EXPECT_EQ(absent.RunIpsetWithStdin(-1).error->Message(), "");
  auto s = absent.RunIpsetStream("list", [](std::string_view) { return base::Status{}; });
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Message(), "");

  TempDir dir;
  std::string hang = dir / "hang";
  qtel::testing::WriteFile(hang, "#!/bin/sh\necho partial\nexec sleep 30\n");
  ::chmod(hang.c_str(), 0755);
  DefaultRunner slow(300ms, hang);
  auto start = std::chrono::steady_clock::now();
  auto t = slow.RunIpset("list");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error->Message(), "ipset command timed out after 300ms");
  EXPECT_EQ(t.output, "partial\n");
  EXPECT_EQ(slow.RunIpsetWithStdin(-1).error->Message(), "ipset restore timed out after 300ms");
  auto ts = slow.RunIpsetStream("list", [](std::string_view) { return base::Status{}; });
  ASSERT_FALSE(ts);
  EXPECT_EQ(ts.error().Message(), "ipset command timed out after 300ms");
  EXPECT_EQ(base::FormatDuration(kRunLimit), "10m0s");
}

}  // namespace
}  // namespace tarrowind::subsys::libipset
