/*
 * Checks the link to the companion agent over sockets in a temporary directory: the exact request
 * lines, how a reply is gathered, and the errors for a peer that stays silent, stops accepting or
 * does not exist. Error texts are compared whole, so a change of wording in the link fails here.
 */
#include "tarrowind/common/rpc/rpc.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>

#include <gtest/gtest.h>

#include "base/fdio.h"

#include "base/testing/testutil.h"
#include "tarrowind/common/rpc/fake_agent.h"

namespace tarrowind::common::rpc {
namespace {

using namespace std::chrono_literals;
using testing::FakeAgent;
using testing::FakeReply;
using testing::Say;

TEST(AgentCommunicator, RequestLine) {
  struct Case {
    AgentPayload payload;
    std::string line;
  } cases[] = {
      {{{"auth-cloud-refresh-token"}, nlohmann::json::object()}, R"({"command":["auth-cloud-refresh-token"],"params":{}})"},
      {{{"config", "update"}, {{"data", "{}"}}}, R"({"command":["config","update"],"params":{"data":"{}"}})"},
      {{{"wakeup"}, nullptr}, R"({"command":["wakeup"],"params":null})"},
      {{{"malware", "rescan"}, {{"files", {"/a b", "/c\"d"}}}}, R"({"command":["malware","rescan"],"params":{"files":["/a b","/c\"d"]}})"},
  };
  qtel::testing::TempDir dir;
  FakeAgent agent(dir / "rpc.sock", [](const std::string&) { return Say("{}\n"); });
  auto link = NewAgentCommunicator(dir / "rpc.sock");
  for (const auto& c : cases) {
    auto r = link->SendRequest(c.payload, false);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, "");
  }
  // Without waiting, SendRequest returns once the line is written, perhaps before the fake has
  // recorded it, so the count is polled.
  ASSERT_TRUE(qtel::testing::WaitUntil([&] { return agent.RequestCount() == std::size(cases); }));
  auto got = agent.Requests();
  // Each connection has its own thread in the fake, so lines may be recorded out of order; both
  // lists are sorted before the comparison.
  std::sort(got.begin(), got.end());
  std::vector<std::string> want;
  for (const auto& c : cases) want.push_back(c.line);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

TEST(AgentCommunicator, Replies) {
  // 3001 bytes, cut below into pieces of 1000, 1500 and 501. The link reads at most 1024 bytes at
  // a time, so one read cannot hold the middle piece, and just the last piece ends in a newline.
  std::string long_reply = std::string(3000, 'x') + "\n";
  struct Case {
    const char* name;
    FakeReply reply;
    std::string want;
  } cases[] = {
      {"line with newline", Say("{\"result\": \"success\"}\n"), "{\"result\": \"success\"}\n"},
      {"longer than one read, in pieces",
       FakeReply{{long_reply.substr(0, 1000), long_reply.substr(1000, 1500), long_reply.substr(2500)}}, long_reply},
      {"no newline, then close", Say("abc"), "abc"},
      {"close at once", FakeReply{}, ""},
      {"newline inside, more after", Say("a\nb"), "a\nb"},
  };
  qtel::testing::TempDir dir;
  FakeAgent agent(dir / "rpc.sock", nullptr);
  auto link = NewAgentCommunicator(dir / "rpc.sock");
  for (const auto& c : cases) {
    // The handler refers to an element of cases, which is declared before the agent and so
    // outlives its threads.
    agent.SetHandler([&](const std::string&) { return c.reply; });
    auto r = link->SendRequest({{"x"}, nlohmann::json::object()}, true);
    ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
    EXPECT_EQ(*r, c.want) << c.name;
  }
}

TEST(AgentCommunicator, SilentPeerHitsTheDeadline) {
  qtel::testing::TempDir dir;
  const std::string path = dir / "rpc.sock";
  // The piece has no newline and the connection stays open, so neither end of a reply occurs and
  // the deadline has to stop the read. The partial text is dropped and the error alone comes back.
  FakeAgent agent(path, [](const std::string&) { return FakeReply{{"partial"}, true}; });
  auto link = NewAgentCommunicator(path, 200ms);
  auto start = std::chrono::steady_clock::now();
  auto r = link->SendRequest({{"x"}, {}}, true);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "error reading response from rpc socket: read unix @->" + path + ": i/o timeout");
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 2s);

  // Not waiting is never delayed by the reply.
  start = std::chrono::steady_clock::now();
  ASSERT_TRUE(link->SendRequest({{"x"}, {}}, false));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 150ms);
}

TEST(AgentCommunicator, AgentThatStopsAcceptingFailsAtOnce) {
  qtel::testing::TempDir dir;
  const std::string path = dir / "rpc.sock";
  base::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  ASSERT_EQ(::bind(listener.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener.Get(), 0), 0);  // never accepts
  // The 20 s timeout is far above the 5 s bound checked at the end, so a pass shows that the full
  // queue, not the deadline, ended the loop.
  auto link = NewAgentCommunicator(path, 20s);
  auto start = std::chrono::steady_clock::now();
  std::optional<base::Error> refused;
  // The first requests can succeed, as the kernel queues a connection and takes its data before
  // anyone accepts it. Nothing empties the queue, so a later connect is refused.
  for (int i = 0; i < 64 && !refused; ++i) {
    auto r = link->SendRequest({{"x"}, {}}, false);
    if (!r) refused = r.error();
  }
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->Message(), "unable to connect to rpc socket on: " + path + ", error: dial unix " + path +
                                    ": connect: resource temporarily unavailable");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(AgentCommunicator, NoSocket) {
  qtel::testing::TempDir dir;
  const std::string path = dir / "missing.sock";
  // Making the communicator succeeds without a socket; the connect inside SendRequest is what
  // fails.
  auto r = NewAgentCommunicator(path)->SendRequest({{"x"}, {}}, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "unable to connect to rpc socket on: " + path + ", error: dial unix " + path +
                                     ": connect: no such file or directory");
}

}  // namespace
}  // namespace tarrowind::common::rpc
