/*
 * Runs allow-list look-ups against a fake daemon on a Unix socket and checks the answer, the exact
 * error text and the log entries. A look-up is made either by a blocking call or by one begun at
 * once and read through poll, and the two must agree. Tests on the fixed socket path require the
 * sandbox; the others put a socket in a temporary directory and call the lower connection
 * functions themselves. The log capture is cleared before entries are counted, and the
 * process-wide look-up function is put back after a test has replaced it.
 */
#include "tarrowind/subsys/morl/morl.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/oserror.h"
#include "base/testing/sandbox.h"
#include "base/testing/testutil.h"
#include "tarrowind/logger/testcapture.h"
#include "tarrowind/protos/morl.pb.h"
#include "tarrowind/subsys/morl/fakedaemon.h"

namespace tarrowind::subsys::morl {
namespace {

using logger::Level;
using quorvantelmorl::SearchIPResponse;
using testing::FakeDaemon;
using testing::Reply;

logger::testing::Capture& Log() { return logger::testing::Capture::Install(); }

// The parse result is dereferenced unchecked, so the text must be a valid address.
common::ip::Addr A(const char* text) { return *common::ip::ParseAddr(text); }

// A look-up begun without waiting, then read as its answer arrives.
base::Result<bool> AskPending(const common::ip::Addr& a) {
  auto p = BeginProductionLookup(a);
  if (!p) return base::Fail("not begun");
  for (;;) {
    pollfd f{p->fd(), POLLIN, 0};
    ::poll(&f, 1, 1000);
    // Called after a poll time-out too, not just when data is there: Advance is what notices that
    // the deadline has passed, and so what ends this loop when the daemon stays silent.
    if (auto r = p->Advance()) return *r;
  }
}

constexpr int kBlack = quorvantelmorl::CATEGORY_BLACK, kWhite = quorvantelmorl::CATEGORY_WHITE,
              kGray = quorvantelmorl::CATEGORY_GRAY;

struct AnswerCase {
  const char* name;
  Reply reply;
  bool allowed;
  // Compared with the whole message, so the prefix added on the way up is part of the expectation.
  const char* error;      // empty: none
  const char* error_log;  // an error line expected, or empty
};

// The daemon listens at its fixed path inside the sandbox.
TEST(Morl, AnswersOfTheDaemon) {
  QTEL_REQUIRE_SANDBOX();
  auto& log = Log();
  FakeDaemon daemon(kSocketPath);
  std::string white = FakeDaemon::Frame(FakeDaemon::Answer({{"192.0.2.1", kWhite}}));
  // The first two bytes of a frame are its length, so this announces a body that never comes.
  std::string length_only = FakeDaemon::Frame(FakeDaemon::Answer({{"192.0.2.1", kWhite}})).substr(0, 2);
  const AnswerCase cases[] = {
      {"black then white", {{FakeDaemon::Frame(FakeDaemon::Answer({{"10.9.9.9", kBlack}, {"192.0.2.1", kWhite}}))}},
       true, "", ""},
      {"gray only", {{FakeDaemon::Frame(FakeDaemon::Answer({{"192.0.2.1", kGray}}))}}, false, "", ""},
      {"no entries", {{FakeDaemon::Frame(FakeDaemon::Answer({}))}}, false, "", ""},
      {"empty error text", {{FakeDaemon::Frame(FakeDaemon::Answer({{"192.0.2.1", kWhite}}, ""))}}, true, "", ""},
      {"daemon error", {{FakeDaemon::Frame(FakeDaemon::Answer({{"192.0.2.1", kWhite}}, "lists are loading"))}}, false,
       "failed to get IP lists from MORL: lists are loading", "morl respond with error: lists are loading"},
      {"split after the length", {{white.substr(0, 2), white.substr(2)}}, true, "", ""},
      {"split inside the body", {{white.substr(0, 5), white.substr(5, 3), white.substr(8)}}, true, "", ""},
      {"trailing bytes ignored", {{white + std::string("\x00\x07garbage", 9)}}, true, "", ""},
      {"length only, then closed", {{length_only}}, false, "failed to get IP lists from MORL: EOF",
       "failed to get message from /var/run/rovovazerarurod/iplist.sock socket: EOF"},
      {"closed without a word", {}, false, "failed to get IP lists from MORL: EOF", ""},
      {"entry without category", {{FakeDaemon::Frame(FakeDaemon::Answer({{"192.0.2.1", -1}}))}}, false,
       "failed to get IP lists from MORL: proto: required field not set: "
       "quorvantelmorl.SearchIPResponse.ips[0].category",
       "Buffer processing error: proto: required field not set"},
  };
  // Either way of asking gives the same answers and log entries.
  for (const auto& c : cases) {
    // The blocking call goes first, then the begun one, against the same reply.
    for (bool waiting : {true, false}) {
      SCOPED_TRACE(fmt::format("{}, {}", c.name, waiting ? "waiting" : "begun"));
      log.Clear();
      // The handler is replaced between look-ups while the daemon keeps running. It holds the case
      // by reference, which is enough because both look-ups finish within this pass of the loop.
      daemon.SetHandler([&](const quorvantelmorl::SearchIPRequest&) { return c.reply; });
      auto got = waiting ? ProductionIpInWhitelist(A("192.0.2.1")) : AskPending(A("192.0.2.1"));
      if (*c.error) {
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().Message(), c.error);
      } else {
        ASSERT_TRUE(got.has_value()) << got.error().Message();
        EXPECT_EQ(*got, c.allowed);
      }
      // A case with an empty error_log makes no claim about error lines here, even when the
      // look-up itself fails, as with "closed without a word".
      if (*c.error_log) {
        EXPECT_EQ(log.Count(Level::Error, c.error_log), 1u) << log.Dump();
      }
      // The end of the stream is no read error.
      EXPECT_EQ(log.Count(Level::Error, "Read error"), 0u) << log.Dump();
    }
  }

  // Each look-up asked for the one address and nothing else.
  auto reqs = daemon.Requests();
  // Eleven cases asked two ways make 22 requests. A failed answer counts as well, since the daemon
  // has read the request before it replies or closes; a hidden retry after a bad answer would
  // raise the number.
  ASSERT_EQ(reqs.size(), 2 * std::size(cases));
  for (const auto& r : reqs) {
    ASSERT_EQ(r.ips_size(), 1);
    EXPECT_EQ(r.ips(0), "192.0.2.1");
    EXPECT_FALSE(r.has_allowtousecache());
    EXPECT_FALSE(r.has_requesttimeout());
  }
}

// The daemon gives the same three entries whatever is asked, so one test can check both the
// address text sent and the walk over the entries: black is passed over, white ends the walk, and
// the gray entry behind it is not reached.
TEST(Morl, RequestCarriesTheAddressTextAndEntriesAreLogged) {
  QTEL_REQUIRE_SANDBOX();
  auto& log = Log();
  FakeDaemon daemon(kSocketPath,
                    FakeDaemon::Always(FakeDaemon::Answer({{"elsewhere", kBlack}, {"10.0.0.1", kWhite}, {"x", kGray}})));
  // Three spellings that could be altered on the way: an IPv4-mapped address keeps its prefix,
  // upper case and the spare zero group are normalised to "2001:db8::1", and a zone stays
  // attached.
  for (auto text : {"::ffff:10.0.0.1", "2001:DB8:0::1", "fe80::1%eth0"}) {
    log.Clear();
    auto got = ProductionIpInWhitelist(A(text));
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(*got) << "the entry's address is not compared with the asked one";
    EXPECT_EQ(log.Count(Level::Debug, "MORL IP check: IP=elsewhere, Category=CATEGORY_BLACK"), 1u) << log.Dump();
    EXPECT_EQ(log.Count(Level::Debug, "MORL IP check: IP=10.0.0.1, Category=CATEGORY_WHITE"), 1u);
    EXPECT_EQ(log.Count(Level::Debug, "MORL IP check: IP=x"), 0u) << "the walk stops at the first allowed entry";
  }
  auto reqs = daemon.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].ips(0), "::ffff:10.0.0.1");
  EXPECT_EQ(reqs[1].ips(0), "2001:db8::1");
  EXPECT_EQ(reqs[2].ips(0), "fe80::1%eth0");
}

// No daemon is started, so the socket file is missing and each connection attempt fails at once;
// the time measured is almost wholly back-off.
TEST(Morl, NoDaemonMeansFourAttempts) {
  QTEL_REQUIRE_SANDBOX();
  auto& log = Log();
  log.Clear();
  auto start = std::chrono::steady_clock::now();
  auto got = ProductionIpInWhitelist(A("192.0.2.1"));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got.has_value());
  // The error numbers attempts from 0 and the log from 1: with three retries the last attempt is 3
  // here and 4 in the log lines below.
  EXPECT_EQ(got.error().Message(),
            "failed to connect to MORL service: tryConn() = attempt 3, UnixConn().Dial() terminated with an error: "
            "dial unix /var/run/rovovazerarurod/iplist.sock: connect: no such file or directory");
  EXPECT_EQ(log.Count(Level::Debug, "tryConn(): "), 4u) << log.Dump();
  // The newline closes the number, so that a count for attempt 1 could not also match an attempt
  // 10.
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(log.Count(Level::Debug, fmt::format(", attempt: {}\n", i)), 1u);
  // Three randomised back-off waits: 0.25-0.75 s, 0.375-1.125 s, 0.56-1.69 s.
  EXPECT_GE(took, std::chrono::milliseconds(1180));
  // The errno must survive the wrapping, so callers can test for it without reading the text.
  EXPECT_TRUE(base::IsErrno(got.error(), ENOENT));
  // Nothing to begin: the waiting way, with its retries, has the say.
  EXPECT_EQ(BeginProductionLookup(A("192.0.2.1")), nullptr);
}

TEST(Morl, DaemonThatNeverAnswersRunsIntoTheDeadline) {
  QTEL_REQUIRE_SANDBOX();
  auto& log = Log();
  // The reply has no pieces and keeps the connection open, so the client sees neither data nor an
  // end of stream.
  FakeDaemon daemon(kSocketPath, [](const quorvantelmorl::SearchIPRequest&) { return Reply{{}, true}; }, 2);
  log.Clear();
  auto start = std::chrono::steady_clock::now();
  // The same look-up begun without waiting runs into the same deadline.
  auto pending = BeginProductionLookup(A("192.0.2.1"));
  ASSERT_NE(pending, nullptr);
  // The request has been sent but nothing has come back, so this must return none at once instead
  // of waiting.
  EXPECT_FALSE(pending->Advance().has_value());
  auto got = ProductionIpInWhitelist(A("192.0.2.1"));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "failed to get IP lists from MORL: read: i/o timeout");
  // This look-up was begun before the blocking one, so its deadline has passed by the time that
  // one gives up, and a single call must yield the time-out.
  auto late = pending->Advance();
  ASSERT_TRUE(late.has_value());
  ASSERT_FALSE(late->has_value());
  EXPECT_EQ(late->error().Message(), "failed to get IP lists from MORL: read: i/o timeout");
  EXPECT_EQ(log.Count(Level::Error, "Read error: read: i/o timeout"), 2u) << log.Dump();
  EXPECT_EQ(log.Count(Level::Error, "failed to get message from /var/run/rovovazerarurod/iplist.sock socket: read: "
                                    "i/o timeout"),
            2u);
  // Slightly under the ten-second deadline to allow for timer rounding. The upper bound shows that
  // the two waits overlap and do not add up.
  EXPECT_GE(took, std::chrono::milliseconds(9900));
  EXPECT_LT(took, std::chrono::seconds(20));
}

// The deadline runs from the connection attempt, over every read: a daemon
// that trickles its answer does not get more time.
TEST(Morl, OneDeadlineForAllReads) {
  qtel::testing::TempDir dir;
  std::string white = FakeDaemon::Frame(
      FakeDaemon::Answer({{"192.0.2.1", kBlack}, {"192.0.2.2", kBlack}, {"192.0.2.3", kBlack}, {"192.0.2.4", kWhite}}));
  FakeDaemon daemon(dir / "iplist.sock", [&](const quorvantelmorl::SearchIPRequest&) {
    Reply r;
    for (char ch : white) r.pieces.emplace_back(1, ch);  // 50 ms apart
    // Holds the connection open after the last byte, so an end of stream cannot be the reason for
    // a failure.
    r.hang = true;
    return r;
  });
  // Connects directly to get a one-second deadline in place of the usual ten.
  auto conn = UnixConn(dir / "iplist.sock", 3, 1);
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  auto start = std::chrono::steady_clock::now();
  ASSERT_GT(white.size(), 40u);  // over 2 s of trickling
  auto got = GetIPLists(**conn, {A("192.0.2.1")});
  ASSERT_FALSE(got.has_value());
  // GetIPLists returns the bare read error; the "failed to get IP lists from MORL" prefix seen in
  // the other tests comes from its caller.
  EXPECT_EQ(got.error().Message(), "read: i/o timeout");
  // Lies between the one-second deadline and the more than two seconds the full answer needs. If
  // every read got a fresh second, the 50 ms gaps would never exhaust it and the look-up would
  // succeed.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
}

TEST(Morl, ConnectionRefusedAndMissingLookup) {
  qtel::testing::TempDir dir;
  {
    FakeDaemon gone(dir / "iplist.sock");
  }
  // A socket file nobody listens on.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::string path = dir / "stale.sock";
  // One byte less than the field, so the zeroed structure still ends the path with a null.
  std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  // Binding creates the socket file, and closing without listen leaves it behind. Connecting then
  // gives "connection refused", not "no such file or directory".
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ::close(fd);
  int attempts = 0;
  // Zero retries still means one attempt, which the counting wrapper confirms.
  auto got = TryConn(path, 3, 10, 0, [&](const std::string& p, int t, int d) {
    ++attempts;
    return UnixConn(p, t, d);
  });
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(attempts, 1);
  EXPECT_EQ(got.error().Message(),
            fmt::format("tryConn() = attempt 0, UnixConn().Dial() terminated with an error: dial unix {}: connect: "
                        "connection refused",
                        path));

  // Created before the function is replaced, so the calls below show that the client uses
  // whichever function is set at the time of the call.
  auto api = NewDefaultAPI();
  SetLookup(nullptr);
  auto none = api->IpInWhitelist(A("192.0.2.1"));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "MORL service implementation not initialized");
  SetLookup([](const common::ip::Addr& a) -> base::Result<bool> { return a.Is4(); });
  EXPECT_TRUE(*api->IpInWhitelist(A("192.0.2.1")));
  EXPECT_FALSE(*api->IpInWhitelist(A("2001:db8::1")));
  // A look-up of its own is never bypassed by one begun on the socket.
  EXPECT_EQ(api->BeginLookup(A("192.0.2.1")), nullptr);
  // Later tests in this process would otherwise keep the replacement.
  SetLookup(ProductionIpInWhitelist);
}

}  // namespace
}  // namespace tarrowind::subsys::morl
