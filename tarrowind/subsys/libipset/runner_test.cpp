/*
 * Checks that the ipset program and the in-process session give the same output, the same error
 * texts and the same sets in the kernel. The parametrised tests hold each runner to fixed
 * expectations. The table tests rebuild the same starting sets for each runner, play the same
 * input and compare a reduced form of the results, with the program as the reference. Sets are
 * kernel state shared by all of these tests, so each starts from "ipset destroy", and what a
 * runner did is read back through a separate shell command. The last test needs no sets: it puts a
 * missing path and a hanging script in place of ipset.
 */
#include "tarrowind/subsys/libipset/runner.h"

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <sstream>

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
  // A set left by an earlier test would make the create commands fail and would show up in
  // listings that are compared whole.
  void SetUp() override {
    QTEL_REQUIRE_SANDBOX();
    Shell("ipset destroy");
  }
  // The parameter true means the session and false the program; the suite's name function at the
  // end relies on the same meaning.
  std::unique_ptr<Runner> Make() const {
    if (GetParam()) return std::make_unique<SessionRunner>();
    return std::make_unique<DefaultRunner>();
  }
};

TEST_P(BothRunners, ArgumentsOutputAndFailureText) {
  // rt.b is created with "timeout 0", which lets its entries carry timeouts while staying
  // permanent by default; the later add with a timeout needs that. rt.a has no timeout support.
  ASSERT_EQ(Shell("ipset create rt.a hash:net && ipset create rt.b hash:net timeout 0 && ipset add rt.a 192.0.2.0/24").status, 0);
  auto r = Make();
  auto listed = r->RunIpset("list -n -t");
  ASSERT_TRUE(listed.ok()) << listed.error->Message();
  // Compared whole, so any other set in the kernel would break this.
  EXPECT_EQ(listed.output, "rt.a\nrt.b\n");
  auto terse = r->RunIpset("list -t rt.a");
  ASSERT_TRUE(terse.ok());
  // The line feeds on both sides pin the whole line, so a count such as 10 or 11 cannot match.
  EXPECT_NE(terse.output.find("\nNumber of entries: 1\n"), std::string::npos) << terse.output;

  auto missing = r->RunIpset("list rt.missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error->Message().find("The set with the given name does not exist\n"), std::string::npos);
  // The command itself is well formed; a negative answer to "test" has to count as a failure in
  // both runners, with the answer as the message.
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
  // One line creates the set and one adds its only entry. The exact comparison of the second also
  // shows that the handler gets lines without their line feed.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "add rt.a 192.0.2.0/24");
  int calls = 0;
  // With two sets and their entries "save" has several lines to give, so a count of 1 proves that
  // the handler is not called again after it failed.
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
  // The descriptor stays the test's own: the runner reads it to the end and the test closes it
  // afterwards.
  auto out = r->RunIpsetWithStdin(fd);
  ::close(fd);
  ASSERT_TRUE(out.ok()) << out.error->Message();
  EXPECT_NE(Shell("ipset list rt.r").output.find("198.51.100.0/24"), std::string::npos);

  // An empty directory of its own for the temporary files, so that the check at the end can see
  // any that a restore left behind.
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
  // The first line of the batch fails, so not one of the 4000 addresses may have arrived,
  // including those already buffered.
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
  // Holds after failed restores as well as successful ones, since the temporary file is removed on
  // every path.
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

// The session sends the lines it can read itself (one address or network
// in a hash:net set) without ipset's parser; the program parses every line.
// Both must leave the same members with the same timeouts, and name the same
// failing line in the same words.
TEST(SessionRestore, LinesReadAsTheProgramReadsThem) {
  QTEL_REQUIRE_SANDBOX();
  // `ok` says whether the program accepts the whole batch. When it is false only the error texts
  // are compared, not the members.
  struct Case {
    std::string name, lines;
    bool ok;
  };
  // These are 1502 bytes and the parser takes at most 1023 at a time, so the numbers of later
  // lines are one higher than their place in the batch. The session has to report the same shifted
  // number.
  const std::string comment = "#" + std::string(1500, ' ') + "\n";  // the parser counts it as two lines
  // The cases mix lines the session can send itself with lines it must leave to the parser, such
  // as tabs, quotes, octal and hex numbers or a swap, because the change from one to the other
  // must not show. The timeout 2147484 is one above the longest that is accepted.
  const Case cases[] = {
      {"fast lines of both families",
       "add rt.v4 192.0.2.1 timeout 1000 -exist\nadd rt.v4 198.51.100.0/24 -exist\n"
       "add rt.v4 203.0.113.7/32 timeout 0 -exist\nadd rt.v6 2001:db8::1 timeout 5000 -exist\n"
       "add rt.v6 2001:DB8:1::/48 -exist\nadd  rt.v6  ::ffff:192.0.2.3  -exist\ndel rt.v4 192.0.2.99 -exist\n"
       "add rt.v4 10.0.0.1 timeout 3000 -exist\ndel rt.v6 2001:db8:ffff::/64 -exist\n"
       // The program stops after the warning that an element is in the set.
       "test rt.v4 192.0.2.1\n",
       true},
      {"refresh then delete", "add rt.v4 10.0.0.1 timeout 2000 -exist\ndel rt.v4 10.0.0.1 -exist\n", true},
      {"already added without -exist", "add rt.v4 10.0.0.1\nadd rt.v4 192.0.2.5 -exist\n", false},
      {"-exist holds for the lines after it", "add rt.v4 192.0.2.5 -exist\nadd rt.v4 10.0.0.1\n", true},
      {"missing set after fast lines", "add rt.v4 192.0.2.1 -exist\nadd rt.none 192.0.2.2 -exist\n", false},
      {"not in set", "add rt.v4 192.0.2.1 -exist\ntest rt.v4 192.0.2.250\n", false},
      {"kernel refuses line 3", "add rt.v4 192.0.2.1 -exist\nadd rt.v4 192.0.2.2 -exist\nadd rt.v4 192.0.2.0/0 -exist\n",
       false},
      {"IPv4 in an IPv6 set", "add rt.v6 2001:db8::5 -exist\nadd rt.v6 192.0.2.1 -exist\n", false},
      {"IPv6 in an IPv4 set", "add rt.v4 192.0.2.1 -exist\nadd rt.v4 2001:db8::1 -exist\n", false},
      {"octal and hex values", "add rt.v4 010.0.0.1 -exist\nadd rt.v4 192.0.2.0/024 -exist\nadd rt.v4 192.0.2.3 timeout 0x10 -exist\n",
       true},
      {"timeout out of range", "add rt.v4 192.0.2.4 timeout 2147484 -exist\n", false},
      {"timeout on a delete", "del rt.v4 10.0.0.1 timeout 5 -exist\n", false},
      {"tabs and quotes", "add\trt.v4\t192.0.2.6\t-exist\nadd rt.v4 \"192.0.2.7\" -exist\n", true},
      {"a set swapped in", "create rt.t hash:net timeout 0 -exist\nadd rt.t 192.0.2.9 timeout 700 -exist\nswap rt.t rt.v4\n"
       "destroy rt.t\nadd rt.v4 192.0.2.10 -exist\n", true},
      {"a set of another type by the same name", "add rt.n 192.0.2.1 -exist\ndestroy rt.n\n"
       "create rt.n hash:net,port timeout 0\nadd rt.n 192.0.2.2 -exist\n", false},
      {"numbers after a long line", comment + "add rt.v4 192.0.2.77 -exist\nadd rt.none 192.0.2.78 -exist\n", false},
  };
  // Timeouts tick away while the two runs follow each other; each set has
  // its own seed.
  auto state = [] {
    // Sorted, because the order in which a hash set lists its entries is no part of the
    // comparison.
    std::istringstream lines(Shell("ipset save | sort").output);
    std::string line, word, out;
    while (std::getline(lines, line)) {
      std::istringstream words(line);
      for (std::string before; words >> word; before = word) {
        // Leaves out the seed's value only; the word "initval" itself is already in the text, and
        // the loop still moves `before` on.
        if (before == "initval") continue;
        // Rounds up to the next hundred: 1000 and 998 both become ~1000, while 900 stays ~900. A
        // timeout of 0 stays 0, so a permanent entry is still told from one that expires.
        out += (before == "timeout" ? "~" + std::to_string((std::stoll(word) + 99) / 100 * 100) : word) + " ";
      }
      out += "\n";
    }
    return out;
  };
  auto run = [&](Runner& r, const Case& c) {
    Shell("ipset destroy");
    EXPECT_EQ(Shell("ipset create rt.v4 hash:net timeout 0 && ipset create rt.v6 hash:net family inet6 timeout 0 && "
                    "ipset create rt.n hash:net timeout 0 && ipset add rt.v4 10.0.0.1 timeout 100 && "
                    "ipset add rt.v6 2001:db8:ffff::/64")
                  .status,
              0);
    auto out = r.RunIpsetRestore(c.lines).run;
    std::string error = out.error ? out.error->Message() : "";
    // The program puts its name and version in front, and a hint after
    // its own complaints.
    if (error.starts_with("ipset v")) error.erase(0, error.find(": ") + 2);
    if (auto hint = error.find("Try `ipset help'"); hint != std::string::npos) error.erase(hint);
    // After a failure the members may rightly differ, as the program can lose lines it still held,
    // so the state is left empty for both runners.
    return std::pair{error, c.ok ? state() : ""};
  };
  // Both runners serve all the cases. The session may therefore carry over from one case to the
  // next although the shell has destroyed and remade the sets in between.
  DefaultRunner program;
  SessionRunner session;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto want = run(program, c);
    // Checks the table against the program first, so that a wrong `ok` is not mistaken for a
    // difference in the session.
    EXPECT_EQ(want.first.empty(), c.ok) << want.first;
    EXPECT_EQ(run(session, c), want);
  }
}

// One session serves restore after restore: nothing a restore leaves in it
// (an option, a failure, the types of the sets it used) may change what a
// later one does, and a set that changed in between is seen as it is now.
// Each case runs its steps on one program runner and on one session; every
// restore must end alike (the same text, unless `same_text` is false: a
// set made anew by another program with another family is refused by the
// kernel rather than by the parser), and leave the same members.
TEST(SessionRestore, RestoresAfterEachOtherReadAsTheProgramReadsThem) {
  QTEL_REQUIRE_SANDBOX();
  // kRestore is a batch through the runner under test, and only its outcome is recorded. kShell
  // changes sets behind the runner's back. kRunner changes them through RunIpset, which makes a
  // SessionRunner drop the session it kept.
  struct Step {
    enum Kind { kRestore, kShell, kRunner } kind;
    std::string text;
    bool same_text = true;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  using K = Step::Kind;
  // Most cases change a set between two restores. With another family, for example, the session
  // still takes rt.v4 for an IPv4 set, so the kernel refuses the address where the program's
  // parser would, and the text may differ. That failure drops the session, so the restore after it
  // must give the program's text again.
  const Case cases[] = {
      {"-exist of one restore does not hold for the next",
       {{K::kRestore, "add rt.v4 192.0.2.5 -exist\n"}, {K::kRestore, "add rt.v4 192.0.2.5\n"},
        {K::kRestore, "del rt.v4 198.51.100.9\n"}}},
      {"a failure does not reach the next restore",
       {{K::kRestore, "add rt.v4 192.0.2.5 -exist\n"}, {K::kRestore, "add rt.v4 10.0.0.1\nadd rt.v4 192.0.2.6 -exist\n"},
        {K::kRestore, "add rt.none 192.0.2.8 -exist\nadd rt.v4 192.0.2.7 timeout 60 -exist\n"},
        {K::kRestore, "add rt.v4 192.0.2.9 -exist\nadd rt.v4 192.0.2.10 timeout 9 -exist\n"}}},
      {"line numbers start again",
       {{K::kRestore, "add rt.v4 192.0.2.1 -exist\nadd rt.v4 192.0.2.2 -exist\n"},
        {K::kRestore, "del rt.v6 2001:db8::9 -exist\nadd rt.none 192.0.2.4 -exist\n"}}},
      {"destroyed by another program",
       {{K::kRestore, "add rt.v4 192.0.2.1 -exist\n"}, {K::kShell, "ipset destroy rt.v4"},
        {K::kRestore, "add rt.v4 192.0.2.2 -exist\n"},
        {K::kShell, "ipset create rt.v4 hash:net timeout 0"}, {K::kRestore, "add rt.v4 192.0.2.3 -exist\n"}}},
      {"made anew by another program with another family",
       {{K::kRestore, "add rt.v4 192.0.2.1 -exist\n"},
        {K::kShell, "ipset destroy rt.v4 && ipset create rt.v4 hash:net family inet6 timeout 0"},
        {K::kRestore, "add rt.v4 192.0.2.2 -exist\n", false}, {K::kRestore, "add rt.v4 192.0.2.2 -exist\n"},
        {K::kRestore, "add rt.v4 2001:db8::2 -exist\n"}}},
      {"made anew through the runner with another family",
       {{K::kRestore, "add rt.v4 192.0.2.1 -exist\n"}, {K::kRunner, "destroy rt.v4"},
        {K::kRunner, "create rt.v4 hash:net family inet6 timeout 0"}, {K::kRestore, "add rt.v4 192.0.2.2 -exist\n"},
        {K::kRestore, "add rt.v4 2001:db8::2 -exist\n"}}},
      {"made anew by another program without timeouts",
       {{K::kRestore, "add rt.v4 192.0.2.1 timeout 60 -exist\n"},
        {K::kShell, "ipset destroy rt.v4 && ipset create rt.v4 hash:net"},
        {K::kRestore, "add rt.v4 192.0.2.2 timeout 60 -exist\n"}, {K::kRestore, "add rt.v4 192.0.2.3 -exist\n"}}},
      {"made anew by another program as a set of addresses",
       {{K::kRestore, "add rt.v4 192.0.2.1 -exist\n"},
        {K::kShell, "ipset destroy rt.v4 && ipset create rt.v4 hash:ip timeout 0"},
        {K::kRestore, "add rt.v4 192.0.2.8/30 -exist\n"}}},
      {"swapped with a set without timeouts",
       {{K::kRestore, "add rt.v4 192.0.2.1 timeout 60 -exist\n"}, {K::kShell, "ipset create rt.nt hash:net"},
        {K::kRunner, "swap rt.v4 rt.nt"}, {K::kRestore, "add rt.v4 192.0.2.2 timeout 60 -exist\n"},
        {K::kRestore, "add rt.nt 192.0.2.3 timeout 60 -exist\n"}, {K::kShell, "ipset swap rt.v4 rt.nt"},
        {K::kRestore, "add rt.v4 192.0.2.4 timeout 60 -exist\n"},
        {K::kRestore, "add rt.nt 192.0.2.5 timeout 60 -exist\n"}}},
      {"renamed, and another set under the name",
       {{K::kRestore, "add rt.v4 192.0.2.1 -exist\n"}, {K::kRunner, "rename rt.v4 rt.old"},
        {K::kRestore, "add rt.v4 192.0.2.2 -exist\n"},
        {K::kRestore, "create rt.v4 hash:net family inet6 timeout 0\nadd rt.v4 2001:db8::3 -exist\n"},
        {K::kRestore, "add rt.v4 2001:db8::4 -exist\n"}}},
  };
  auto run = [&](Runner& r, const Case& c) {
    Shell("ipset destroy");
    EXPECT_EQ(Shell("ipset create rt.v4 hash:net timeout 0 && ipset create rt.v6 hash:net family inet6 timeout 0 && "
                    "ipset add rt.v4 10.0.0.1")
                  .status,
              0);
    // One entry for each restore, in order, and then the list of members, so a mismatch shows
    // which restore went differently.
    std::vector<std::string> outcomes;
    for (const auto& step : c.steps) {
      if (step.kind == K::kShell) {
        // Must succeed: if the change did not happen in either run, the outcomes would still agree
        // and the case would prove nothing.
        EXPECT_EQ(Shell(step.text).status, 0) << step.text;
        continue;
      }
      if (step.kind == K::kRunner) {
        auto out = r.RunIpset(step.text);
        EXPECT_TRUE(out.ok()) << step.text;
        continue;
      }
      auto out = r.RunIpsetRestore(step.text).run;
      std::string error = out.error ? out.error->Message() : "";
      if (error.starts_with("ipset v")) error.erase(0, error.find(": ") + 2);
      if (auto hint = error.find("Try `ipset help'"); hint != std::string::npos) error.erase(hint);
      // An empty string stands for success when texts are compared; otherwise only success or
      // failure is recorded.
      outcomes.push_back(step.same_text ? error : error.empty() ? "ok" : "failed");
    }
    // Members only: timeouts tick between the two runs.
    outcomes.push_back(Shell("ipset save | grep '^add' | cut -d' ' -f1-3 | sort").output);
    return outcomes;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // New runners for each case, so whatever a session carries over comes from the steps of that
    // same case.
    DefaultRunner program;
    SessionRunner session;
    EXPECT_EQ(run(session, c), run(program, c));
  }
}

// A session kept between restores must not live on in the programs the
// agent starts.
TEST(SessionRestore, KeptSessionIsClosedOnExec) {
  QTEL_REQUIRE_SANDBOX();
  Shell("ipset destroy");
  ASSERT_EQ(Shell("ipset create rt.v4 hash:net timeout 0").status, 0);
  // Netlink sockets the test process has already stay as they are.
  const std::string before = Shell("ls -l /proc/self/fd/ | grep -c socket").output;
  SessionRunner session;
  // A plain add that the session sends without the parser. Only after such a successful restore is
  // the session kept open, which the check below needs.
  ASSERT_TRUE(session.RunIpsetRestore("add rt.v4 192.0.2.1 -exist\n").run.ok());
  // The listing is made by a program started from here, so it shows the descriptors that got
  // through exec. `session` is still alive at this point, so a socket left inheritable would raise
  // the count.
  EXPECT_EQ(Shell("ls -l /proc/self/fd/ | grep -c socket").output, before) << Shell("ls -l /proc/self/fd/; cat /proc/net/netlink").output;
}

INSTANTIATE_TEST_SUITE_P(Runners, BothRunners, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Session" : "Program"; });

TEST(Runner, MissingProgramAndTimeouts) {
  DefaultRunner absent(kRunLimit, "/nonexistent/ipset");
  auto a = absent.RunIpset("list");
  ASSERT_FALSE(a.ok());
  // A program that cannot be started prints nothing, and the message is taken from the output. The
  // streaming call below returns the start error itself, so its message is not empty.
  EXPECT_EQ(a.error->Message(), "");
  EXPECT_EQ(absent.RunIpsetWithStdin(-1).error->Message(), "");
  auto s = absent.RunIpsetStream("list", [](std::string_view) { return base::Status{}; });
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Message(), "");

  TempDir dir;
  std::string hang = dir / "hang";
  // The first line is printed before the hang, to show that output from before the timeout is
  // kept. With exec the sleep takes the place of the shell, so ending the started process leaves
  // no child that holds its output open.
  qtel::testing::WriteFile(hang, "#!/bin/sh\necho partial\nexec sleep 30\n");
  ::chmod(hang.c_str(), 0755);
  DefaultRunner slow(300ms, hang);
  auto start = std::chrono::steady_clock::now();
  auto t = slow.RunIpset("list");
  // Well above the limit of 300ms and well below the 30 seconds of sleep, so it only passes if the
  // run was cut short.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error->Message(), "ipset command timed out after 300ms");
  EXPECT_EQ(t.output, "partial\n");
  EXPECT_EQ(slow.RunIpsetWithStdin(-1).error->Message(), "ipset restore timed out after 300ms");
  // The handler accepts the line it gets, so the error can only be the timeout and not one of the
  // handler's.
  auto ts = slow.RunIpsetStream("list", [](std::string_view) { return base::Status{}; });
  ASSERT_FALSE(ts);
  EXPECT_EQ(ts.error().Message(), "ipset command timed out after 300ms");
  // How the default limit of 600 seconds would read in a timeout message.
  EXPECT_EQ(base::FormatDuration(kRunLimit), "10m0s");
}

}  // namespace
}  // namespace tarrowind::subsys::libipset
