/*
 * Checks which conntrack filters a connection reset runs, in which order, and what they do to the
 * kernel's tracking table inside a sandbox. The fixture puts a logging shell script in front of
 * the real program, so a test can compare the logged argument lists with the filters it expects,
 * and the table with the flows that should be gone. Addresses are passed as raw bytes that a
 * helper builds from text. The error test uses a path with no program, then a script that fails
 * for one filter, to pin how failures are collected.
 */
#include "tarrowind/subsys/conntrack/conntrack.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <array>

#include <gtest/gtest.h>

#include "base/testing/sandbox.h"
#include "base/testing/testutil.h"

namespace tarrowind::subsys::conntrack {
namespace {

using qtel::testing::ReadFile;
using qtel::testing::RunCommand;
using qtel::testing::TempDir;
using qtel::testing::WriteFile;

std::vector<uint8_t> Bytes(const char* text, bool mapped = false) {
  std::array<uint8_t, 16> b{};
  if (inet_pton(AF_INET, text, b.data()) == 1) {
    if (!mapped) return {b.begin(), b.begin() + 4};
    std::vector<uint8_t> m(16, 0);
    m[10] = m[11] = 0xff;
    std::copy(b.begin(), b.begin() + 4, m.begin() + 12);
    return m;
  }
  EXPECT_EQ(inet_pton(AF_INET6, text, b.data()), 1) << text;
  return {b.begin(), b.end()};
}

// Counts newlines, not messages: n messages joined by newlines, with none at the end, give n - 1.
size_t Lines(const std::string& s) { return std::count(s.begin(), s.end(), '\n'); }

class Conntrack : public ::testing::Test {
 protected:
  void SetUp() override {
    QTEL_REQUIRE_SANDBOX();
    // Flows left by an earlier test would otherwise be found by the filters here.
    RunCommand({"conntrack", "-F"});
    // Records every run, then hands it to the real program.
    wrapper_ = dir_ / "conntrack";
    // `exec` hands back the real program's output and exit status unchanged. The bare name is
    // looked up on PATH, which does not include this directory, so the script does not start
    // itself.
    WriteFile(wrapper_, "#!/bin/sh\necho \"$@\" >> " + (dir_ / "runs") + "\nexec conntrack \"$@\"\n");
    chmod(wrapper_.c_str(), 0755);
  }
  void Flow(const std::string& src, const std::string& dst) {
    auto r = RunCommand({"conntrack", "-I", "-s", src, "-d", dst, "-p", "tcp", "--sport", "4000", "--dport", "80",
                         "--state", "ESTABLISHED", "-t", "60"});
    ASSERT_EQ(r.status, 0) << r.output;
  }
  std::string Runs() { return ReadFile(dir_ / "runs"); }
  std::string Table() { return RunCommand({"conntrack", "-L"}).output; }

  TempDir dir_;
  std::string wrapper_;
};

TEST_F(Conntrack, DeletesTheFlowsOfAnAddressWithTheFirstFilterThatFindsThem) {
  Flow("198.51.100.7", "192.0.2.1");
  Flow("192.0.2.1", "198.51.100.9");
  Flow("2001:db8::7", "2001:db8::1");
  // Shows that the flow was there to begin with; otherwise the later check for its absence would
  // prove nothing.
  ASSERT_NE(Table().find("198.51.100.7"), std::string::npos);

  struct Case {
    std::vector<uint8_t> address;
    std::string runs;  // the filters run, in order
    const char* gone;  // no longer in the table
  } cases[] = {
      {Bytes("198.51.100.7"), "-D --orig-src 198.51.100.7\n", "198.51.100.7"},
      // tracked as the destination of its flow
      {Bytes("198.51.100.9", true), "-D --orig-src 198.51.100.9\n-D --orig-dst 198.51.100.9\n", "198.51.100.9"},
      {Bytes("2001:db8::7"), "-D --orig-src 2001:db8::7\n", "2001:db8::7"},
      {Bytes("203.0.113.1"),
       "-D --orig-src 203.0.113.1\n-D --orig-dst 203.0.113.1\n-D --reply-src 203.0.113.1\n"
       "-D --reply-dst 203.0.113.1\n-D --src-nat 203.0.113.1\n-D --dst-nat 203.0.113.1\n",
       nullptr},
      // never the NAT filters for IPv6
      {Bytes("2001:db8::99"),
       "-D --orig-src 2001:db8::99\n-D --orig-dst 2001:db8::99\n-D --reply-src 2001:db8::99\n"
       "-D --reply-dst 2001:db8::99\n",
       nullptr},
  };
  auto w = New(wrapper_);
  for (const auto& c : cases) {
    // The script only appends, so the log must go for it to hold this case's runs alone.
    std::remove((dir_ / "runs").c_str());
    auto st = w->ResetConnection(c.address);
    // Finding no flow is a success too: the cases without a `gone` address go through their whole
    // filter list and still expect no error.
    EXPECT_TRUE(st) << c.runs << (st ? "" : st.error().Message());
    EXPECT_EQ(Runs(), c.runs);
    if (c.gone) {
      EXPECT_EQ(Table().find(c.gone), std::string::npos) << Table();
    }
  }
}

TEST_F(Conntrack, FailedRunsAreJoinedAndDoNotStopTheNextFilter) {
  // Without the program every filter fails.
  auto st = New("/nonexistent/conntrack")->ResetConnection(Bytes("203.0.113.1"));
  ASSERT_FALSE(st);
  // Six IPv4 filters fail, so six messages are joined by five newlines; the four IPv6 filters
  // below give three.
  EXPECT_EQ(Lines(st.error().Message()), 5u) << st.error().Message();
  st = New("/nonexistent/conntrack")->ResetConnection(Bytes("2001:db8::1"));
  ASSERT_FALSE(st);
  EXPECT_EQ(Lines(st.error().Message()), 3u) << st.error().Message();
  EXPECT_NE(st.error().Message().find("conntrack -D --orig-src 2001:db8::1: "), std::string::npos);

  // A broken first run, then a deletion: the run stops there, and the first
  // run's error is still returned.
  WriteFile(wrapper_, "#!/bin/sh\necho \"$@\" >> " + (dir_ / "runs") +
                          "\n[ \"$2\" = --orig-src ] && { echo broken; exit 2; }\nexit 0\n");
  st = New(wrapper_)->ResetConnection(Bytes("198.51.100.7"));
  ASSERT_FALSE(st);
  // The trailing newline is the one `echo` printed: the program's output goes into the message
  // untrimmed.
  EXPECT_EQ(st.error().Message(), "conntrack -D --orig-src 198.51.100.7: exit status 2: broken\n");
  EXPECT_EQ(Runs(), "-D --orig-src 198.51.100.7\n-D --orig-dst 198.51.100.7\n");
}

}  // namespace
}  // namespace tarrowind::subsys::conntrack
