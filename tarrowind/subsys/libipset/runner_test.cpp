#include "tarrowind/subsys/libipset/runner.h"

#include <stdlib.h>

#include <filesystem>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/testing/sandbox.h"
#include "base/testing/testutil.h"
#include "tarrowind/subsys/libipset/session_runner.h"

namespace tarrowind::subsys::libipset {
namespace {

using namespace std::chrono_literals;
using qtel::testing::Shell;
using qtel::testing::TempDir;

// The program and the in-process session must read alike to the code above them.
class BothRunners : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    QTEL_REQUIRE_SANDBOX();
    Shell("ipset destroy");
  }
  std::unique_ptr<Runner> Make() const {
    if (GetParam()) return std::make_unique<SessionRunner>();
    return std::make_unique<DefaultRunner>();
  }
};

TEST_P(BothRunners, ArgumentsOutputAndFailureText) {
  ASSERT_EQ(Shell("ipset create rt.a hash:net && ipset create rt.b hash:net timeout 0 && ipset add rt.a 192.0.2.0/24").status, 0);
  auto r = Make();
  auto listed = r->RunIpset("list -n -t");
  ASSERT_TRUE(listed.ok()) << listed.error->Message();
  EXPECT_EQ(listed.output, "rt.a\nrt.b\n");
  auto terse = r->RunIpset("list -t rt.a");
  ASSERT_TRUE(terse.ok());
  EXPECT_NE(terse.output.find("\nNumber of entries: 1\n"), std::string::npos) << terse.output;

  auto missing = r->RunIpset("list rt.missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error->Message().find("The set with the given name does not exist\n"), std::string::npos);
  auto absent = r->RunIpset("test rt.a 198.51.100.1");
  ASSERT_FALSE(absent.ok());
  EXPECT_NE(absent.error->Message().find("198.51.100.1 is NOT in set rt.a."), std::string::npos);
  EXPECT_TRUE(r->RunIpset("test rt.a 192.0.2.7").ok());
  auto swap = r->RunIpset("swap rt.a rt.none");
  ASSERT_FALSE(swap.ok());
  EXPECT_NE(swap.error->Message().find("the second set does not exist"), std::string::npos);
  auto unknown = r->RunIpset("frobnicate rt.a");
  ASSERT_FALSE(unknown.ok());
  EXPECT_NE(unknown.error->Message().find("unknown argument frobnicate"), std::string::npos);
  // A failed command changes nothing; a later one works on the same runner.
  ASSERT_TRUE(r->RunIpset("add rt.b 203.0.113.0/24 timeout 0 -exist").ok());
  EXPECT_NE(Shell("ipset list rt.b").output.find("203.0.113.0/24 timeout 0"), std::string::npos);

  // One handler call per line, and a failing handler ends the run with its own error.
  std::vector<std::string> lines;
  ASSERT_TRUE(r->RunIpsetStream("save rt.a", [&](std::string_view l) {
    lines.emplace_back(l);
    return base::Status{};
  }));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "add rt.a 192.0.2.0/24");
  int calls = 0;
  auto st = r->RunIpsetStream("save", [&](std::string_view) -> base::Status {
    ++calls;
    return base::Fail("stop here");
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "stop here");
  EXPECT_EQ(calls, 1);
  auto bad = r->RunIpsetStream("save rt.missing", [](std::string_view) { return base::Status{}; });
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("does not exist"), std::string::npos);
}

TEST_P(BothRunners, RestoreFromFileAndFromLines) {
  TempDir dir;
  qtel::testing::WriteFile(dir / "in", "create rt.r hash:net timeout 0 -exist\nadd rt.r 198.51.100.0/24 -exist\n");
  int fd = ::open((dir / "in").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto r = Make();
  auto out = r->RunIpsetWithStdin(fd);
  ::close(fd);
  ASSERT_TRUE(out.ok()) << out.error->Message();
  EXPECT_NE(Shell("ipset list rt.r").output.find("198.51.100.0/24"), std::string::npos);

  TempDir tmp;
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  auto ok = r->RunIpsetRestore("add rt.r 198.51.100.1 timeout 0 -exist\ndel rt.r 198.51.100.0/24 -exist\n");
  EXPECT_FALSE(ok.file_error);
  EXPECT_TRUE(ok.run.ok()) << ok.run.error->Message();
  EXPECT_EQ(Shell("ipset save rt.r | grep -c '^add'").output, "1\n");

  // The failing line is named, and nothing after it runs.
  auto failed = r->RunIpsetRestore("add rt.r 192.0.2.2 -exist\nadd rt.missing 192.0.2.3 -exist\n"
                                   "add rt.r 192.0.2.4 -exist\n");
  ASSERT_FALSE(failed.run.ok());
  EXPECT_NE(failed.run.error->Message().find("Error in line 2: The set with the given name does not exist"),
            std::string::npos)
      << failed.run.error->Message();
  EXPECT_EQ(Shell("ipset test rt.r 192.0.2.4").status, 1);
  // The program also loses the line it still held for the set before; the
  // session keeps it.
  if (GetParam()) { EXPECT_EQ(Shell("ipset test rt.r 192.0.2.2").status, 0); }
  // Also when far more input follows than is read ahead at once.
  std::string longer = "add rt.missing 192.0.2.3 -exist\n";
  for (int i = 0; i < 4000; ++i) longer += "add rt.r 10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250) + " -exist\n";
  auto stopped = r->RunIpsetRestore(longer);
  ASSERT_FALSE(stopped.run.ok());
  EXPECT_EQ(Shell("ipset save rt.r | grep -c '^add rt.r 10.0.'").output, "0\n");
  auto full = r->RunIpsetRestore("create rt.f hash:net maxelem 2\nadd rt.f 192.0.2.1\nadd rt.f 192.0.2.2\n"
                                 "add rt.f 192.0.2.3\nadd rt.r 192.0.2.9\n");
  ASSERT_FALSE(full.run.ok());
  EXPECT_NE(full.run.error->Message().find("Error in line 4: Hash is full, cannot add more elements"),
            std::string::npos);
  EXPECT_EQ(Shell("ipset save rt.f | grep -c '^add'").output, "2\n");
  EXPECT_EQ(Shell("ipset test rt.r 192.0.2.9").status, 1);
  auto syntax = r->RunIpsetRestore("add rt.r not-an-address\n");
  ASSERT_FALSE(syntax.run.ok());
  EXPECT_NE(syntax.run.error->Message().find("Error in line 1: Syntax error"), std::string::npos);
  ::unsetenv("TMPDIR");
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

INSTANTIATE_TEST_SUITE_P(Runners, BothRunners, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Session" : "Program"; });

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
