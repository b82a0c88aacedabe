#include "tarrowind/plugins/clienttel/correlation_client/persistent_connector/persistent_connector.h"

#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "base/testing/sandbox.h"
#include "base/testing/testutil.h"
#include "tarrowind/logger/testcapture.h"
#include "tarrowind/plugins/clienttel/correlation_client/testing/fake_server.h"
#include "tarrowind/plugins/health/health.h"

namespace tarrowind::plugins::clienttel::correlationclient::persistentconnector {
namespace {

using logger::Level;
using logger::testing::Capture;
using namespace testing;  // the fake server
using qtel::testing::TempDir;
using qtel::testing::WaitUntil;
using json = nlohmann::json;

// ExpectPing compares the raw text this value produces at the head of the PING, so a change here
// has to be made in that literal too.
const json kCredential = {{"key", "opaque-credential"}};

class ConnectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Many tests assert exact counts of log entries, which hold only if the capture is empty at
    // the start.
    Capture::Install().Clear();
    health::ResetForTest();
  }

  // The limits are short to keep the tests quick. Tests that need longer pauses or other limits
  // change the returned copy before they build the connector from it.
  Options Opts(const std::string& host, const std::string& port, bool tls, const std::string& ca_file = "") {
    Options o;
    o.host = host;
    o.port = port;
    o.use_ssl = tls;
    o.ca_file = ca_file;
    o.backoff_max_interval = std::chrono::seconds(1);
    o.connect_timeout = std::chrono::seconds(5);
    o.identity = [] { return schema::Identity{kCredential, "server-1"}; };
    return o;
  }

  // The next message the consumer gets, waiting at most 10 s.
  static std::optional<ServerMessageRef> Next(PersistentConnector& c) {
    // The deadline turns a message that never comes into an empty result, so the test fails
    // instead of hanging.
    auto t = base::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
    return c.Listen(t.ctx);
  }

  static size_t Logged(Level l, std::string_view part) { return Capture::Install().Count(l, part); }

  TempDir dir_;
};

// The greeting every connection starts with.
void ExpectPing(Peer& peer) {
  auto line = peer.ReadLine();
  // A failed ASSERT leaves only this helper, not the test that called it; it also needs the
  // function to return void.
  ASSERT_TRUE(line) << "no PING";
  // Keys in ascending byte order, the credential embedded as it is.
  EXPECT_EQ(line->rfind(R"({"license":{"key":"opaque-credential"},"message_id":")", 0), 0u) << *line;
  auto j = json::parse(*line);
  // The default nlohmann object iterates in key order whatever the order on the wire, so this list
  // proves only that no key is missing or extra. The raw prefix above is what checks the wire
  // order.
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"license", "message_id", "method", "name", "payload", "rpm_ver",
                                            "server_id", "ver"}));
  EXPECT_EQ(j["method"], "PING");
  EXPECT_EQ(j["server_id"], "server-1");
  EXPECT_EQ(j["ver"], "2.3");
  EXPECT_TRUE(j["name"].is_null());
  EXPECT_EQ(j["payload"]["_meta"]["per_seq"], 0);
  EXPECT_EQ(j["message_id"].get<std::string>().size(), 36u);
}

// The sequence number a client line acknowledges.
int64_t AckedSeq(const std::optional<std::string>& line) {
  // -1 marks a missing line, which keeps it apart from a genuine acknowledgement of sequence
  // number 0.
  if (!line) return -1;
  auto j = json::parse(*line);
  EXPECT_EQ(j["method"], "ACK") << *line;
  return j["payload"]["_meta"]["per_seq"].get<int64_t>();
}

// The parameter is true for TLS and false for plain TCP.
class ProtocolTest : public ConnectorTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ProtocolTest, DeliversAcknowledgesAndReconnects) {
  const bool tls = GetParam();
  std::optional<Certs> certs;
  // The certificate names only localhost and no address, so the TLS run has to dial by that name.
  if (tls) certs = MakeCerts(dir_.path(), "good", {"localhost"}, {});
  FakeServer server(certs);
  // TLS checks the name against the certificate; plain TCP goes by address.
  PersistentConnector c(Opts(tls ? "localhost" : "127.0.0.1", server.Port(), tls, certs ? certs->ca_file : ""));
  // With a start seven hours back, health has a complaint if nothing was sent:
  // AnAckNotWrittenIsAFailureAndNotDataSent uses the same start and expects "no data sent to
  // server". The "all is ok" below therefore depends on the ACKs having been written.
  health::Starting(std::chrono::system_clock::now() - std::chrono::hours(7));
  ASSERT_TRUE(c.Open());
  EXPECT_EQ(Logged(Level::Warn, "travel in the clear"), tls ? 0u : 1u);

  auto peer = server.Accept();
  ASSERT_TRUE(peer);
  ExpectPing(*peer);

  // Blank lines, a broken line and the server's own ACK are passed over;
  // only messages with a sequence number are acknowledged, 0 included.
  ASSERT_TRUE(peer->Send("\n   \n{broken\n"
                         R"({"method":"ACK","_meta":{"per_seq":1}})" "\n"
                         R"({"method":"UPDATE","payload":{"list_type":"A"}})" "\n"
                         R"({"method":"UPDATE","payload":{"list_type":"B"},"_meta":{"per_seq":5}})" "\n"
                         R"({"method":"CONFIG_SET","_meta":{"per_seq":0}})" "\n"));
  std::vector<std::string> got;
  // Of the seven lines sent, three are delivered. The payload is compared as raw text, and
  // CONFIG_SET, which has none, adds only its name.
  for (int i = 0; i < 3; ++i) {
    auto m = Next(c);
    ASSERT_TRUE(m) << Capture::Install().Dump();
    got.push_back((*m)->Method + ((*m)->Payload ? *(*m)->Payload : ""));
  }
  EXPECT_EQ(got, (std::vector<std::string>{R"(UPDATE{"list_type":"A"})", R"(UPDATE{"list_type":"B"})", "CONFIG_SET"}));
  // The first UPDATE has no sequence number, so the first ACK on the wire is already the one for
  // 5, followed by the one for 0.
  EXPECT_EQ(AckedSeq(peer->ReadLine()), 5);
  EXPECT_EQ(AckedSeq(peer->ReadLine()), 0);
  // Only the broken line counts as a decoding failure; the blank ones are skipped without an
  // error.
  EXPECT_EQ(Logged(Level::Error, "failed to decode message"), 1u);
  EXPECT_EQ(health::Status(std::chrono::system_clock::now()).Why, "all is ok");

  // A last line without its newline is still delivered when the server
  // closes; as the connection was short-lived, the next one follows a
  // back-off pause.
  ASSERT_TRUE(peer->Send(R"({"method":"SEND_DOCTOR"})"));
  peer->Close();
  auto last = Next(c);
  ASSERT_TRUE(last);
  EXPECT_EQ((*last)->Method, "SEND_DOCTOR");
  auto again = server.Accept();
  ASSERT_TRUE(again);
  ExpectPing(*again);
  // The count is cumulative: one pause after the first connection here, and a second one after the
  // ERROR below.
  EXPECT_EQ(Logged(Level::Debug, "before retrying"), 1u);

  // ERROR ends the connection; a new one with a new PING follows.
  ASSERT_TRUE(again->Send(R"({"method":"ERROR"})" "\n"));
  // The fake has not closed its side, so an end of stream here can only come from the connector.
  EXPECT_TRUE(again->ClosedByClient());
  auto third = server.Accept();
  ASSERT_TRUE(third);
  ExpectPing(*third);
  EXPECT_EQ(Logged(Level::Warn, "server responded with method ERROR"), 1u);
  EXPECT_EQ(Logged(Level::Debug, "before retrying"), 2u);
  EXPECT_EQ(server.FailedHandshakes(), 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, ProtocolTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "TLS" : "PlainTCP"; });

// Each case gets its own server and connector, so the connect times of one case cannot mix with
// those of another.
TEST_F(ConnectorTest, ServersThatEndEveryConnectionSoonGetNoStorm) {
  // Each connection ends soon after the PING, whatever it brought: the dials
  // follow the back-off (0.5 s ±50 % and more), not one another at once.
  struct Case {
    const char* name;
    std::string answer;  // sent after the PING, then the server closes
  };
  const Case cases[] = {
      {"closes after the PING", ""},
      {"answers ERROR", R"({"method":"ERROR"})" "\n"},
      {"sends an ACK", R"({"method":"ACK"})" "\n"},
      {"sends a command that is acknowledged", R"({"method":"NEW_KIND","_meta":{"per_seq":1}})" "\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeServer server;
    PersistentConnector c(Opts("127.0.0.1", server.Port(), false));
    ASSERT_TRUE(c.Open());
    // Something has to take the messages, because the numbered command is acknowledged only once
    // it is taken. Listen has no deadline here; the loop ends when Close makes it return empty.
    std::jthread consumer([&] {
      while (c.Listen(base::Context::Background())) {
      }
    });
    // Declared after the consumer and so destroyed before it. If an ASSERT returns early, Close
    // runs first and ends Listen; otherwise the jthread's destructor would join a thread that
    // never finishes. On the normal path Close is called twice.
    struct Closer {
      PersistentConnector& c;
      ~Closer() { c.Close(); }
    } closer{c};
    for (int i = 0; i < 4; ++i) {
      auto peer = server.Accept();
      ASSERT_TRUE(peer) << Capture::Install().Dump();
      ASSERT_TRUE(peer->ReadLine());
      if (!tc.answer.empty()) {
        ASSERT_TRUE(peer->Send(tc.answer));
      }
      peer->Close();
    }
    c.Close();
    c.WaitClosed();
    auto t = server.ConnectTimes();
    // A fifth dial may slip in before Close, so only a minimum is required; the loop below looks
    // at the three gaps between the first four.
    ASSERT_GE(t.size(), 4u);
    for (size_t i = 0; i + 1 < 4; ++i)
      EXPECT_GE(std::chrono::duration<double>(t[i + 1] - t[i]).count(), 0.25) << "after connection " << i;
  }
}

TEST_F(ConnectorTest, AConnectionThatStayedUpStartsTheBackoffAgain) {
  // Pauses grow twentyfold: without a fresh series the pause after the
  // second connection would be 5 s or more.
  FakeServer server;
  auto o = Opts("127.0.0.1", server.Port(), false);
  // Within one series the pauses would be 0.5 s and then 10 s, each ±50 %. A connection that lasts
  // 300 ms or more is meant to end the series.
  o.backoff_multiplier = 20;
  o.backoff_max_interval = std::chrono::minutes(1);
  o.stable_connection = std::chrono::milliseconds(300);
  PersistentConnector c(o);
  ASSERT_TRUE(c.Open());

  auto first = server.Accept();  // short-lived: the first pause, 0.5 s ±50 %
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->ReadLine());
  first->Close();
  auto second = server.Accept();  // stays up, then ends in order
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->ReadLine());
  // 400 ms is past the 300 ms threshold, so this connection counts as stable.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  second->Close();
  auto third = server.Accept();  // at once; short-lived again
  ASSERT_TRUE(third);
  ASSERT_TRUE(third->ReadLine());
  third->Close();
  auto fourth = server.Accept(std::chrono::seconds(10));
  ASSERT_TRUE(fourth) << Capture::Install().Dump();
  c.Close();
  c.WaitClosed();

  auto t = server.ConnectTimes();
  // The fourth connection is never ended by the server, so there is no reason for a fifth dial.
  ASSERT_EQ(t.size(), 4u);
  auto gap = [&](size_t i) { return std::chrono::duration<double>(t[i + 1] - t[i]).count(); };
  EXPECT_LT(gap(1), 0.6);  // 0.4 s up, then no pause
  EXPECT_GE(gap(2), 0.25);
  EXPECT_LT(gap(2), 1.5);  // the first pause of a new series
  // Three reconnects but only two pauses: after the first and the third connection, none after the
  // stable second one.
  EXPECT_EQ(Logged(Level::Debug, "before retrying"), 2u);
}

TEST_F(ConnectorTest, TrustedCertificatesAreLoadedOnceForAllConnections) {
  auto certs = MakeCerts(dir_.path(), "c", {"localhost"}, {});
  FakeServer server(certs);
  PersistentConnector c(Opts("localhost", server.Port(), true, certs.ca_file));
  ASSERT_TRUE(c.Open());
  auto peer = server.Accept();
  ASSERT_TRUE(peer);
  ExpectPing(*peer);
  // Were the trust store read again for the next dial, it would fail now.
  ASSERT_EQ(::unlink(certs.ca_file.c_str()), 0);
  peer->Close();
  auto again = server.Accept();
  ASSERT_TRUE(again) << Capture::Install().Dump();
  ExpectPing(*again);
  EXPECT_EQ(Logged(Level::Warn, "failed to connect"), 0u);
}

TEST_F(ConnectorTest, RefusesServersItCannotTrust) {
  struct Case {
    const char* name;
    std::vector<std::string> dns, ips;
    std::string host;
    // Makes the connector trust the stranger's authority instead of the one that signed the
    // server's certificate.
    bool trust_other_authority;
  };
  const Case cases[] = {
      {"wrong host name", {"other.test"}, {}, "localhost", false},
      {"address not in the certificate", {"localhost"}, {}, "127.0.0.1", false},
      {"untrusted authority", {"localhost"}, {"127.0.0.1"}, "localhost", true},
  };
  // It carries the same DNS name as the server's certificate in the last case, so that only the
  // authority is wrong there.
  const auto stranger = MakeCerts(dir_.path(), "stranger", {"localhost"}, {});
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The count of exactly one below is per case, so entries of the previous case have to go.
    Capture::Install().Clear();
    auto certs = MakeCerts(dir_.path(), "c", tc.dns, tc.ips);
    FakeServer server(certs);
    PersistentConnector c(Opts(tc.host, server.Port(), true, tc.trust_other_authority ? stranger.ca_file : certs.ca_file));
    ASSERT_TRUE(c.Open());
    EXPECT_TRUE(WaitUntil([&] { return Logged(Level::Warn, "certificate verify failed") >= 1; })) << Capture::Install().Dump();
    // Still one entry at this point, since the next attempt comes only after a pause of at least
    // 0.25 s.
    EXPECT_EQ(Logged(Level::Warn, "failed to connect: failed to dial " + tc.host + ":" + server.Port() + ": tls handshake"), 1u)
        << Capture::Install().Dump();
    // Accept hands out only connections whose handshake passed, so an empty result means the
    // server never got a usable one.
    EXPECT_FALSE(server.Accept(std::chrono::milliseconds(100)));
    c.Close();
    c.WaitClosed();
  }
  // A certificate that names the address is accepted for it.
  auto certs = MakeCerts(dir_.path(), "ip", {}, {"127.0.0.1"});
  FakeServer server(certs);
  PersistentConnector c(Opts("127.0.0.1", server.Port(), true, certs.ca_file));
  ASSERT_TRUE(c.Open());
  auto peer = server.Accept();
  ASSERT_TRUE(peer);
  ExpectPing(*peer);
}

TEST_F(ConnectorTest, ReconnectsFollowTheBackoff) {
  // Every attempt fails in the handshake. Pauses start at 0.5 s (±50 %),
  // grow fourfold and stop growing at 2 s (±50 %).
  auto certs = MakeCerts(dir_.path(), "c", {"localhost"}, {});
  const auto stranger = MakeCerts(dir_.path(), "stranger", {"localhost"}, {});
  FakeServer server(certs);
  // Trusting the wrong authority makes every handshake fail, so no connection can last and reset
  // the series.
  auto o = Opts("localhost", server.Port(), true, stranger.ca_file);
  o.backoff_multiplier = 4;
  o.backoff_max_interval = std::chrono::seconds(2);
  PersistentConnector c(o);
  ASSERT_TRUE(c.Open());
  // Connect times are recorded before the handshake, so they grow although Accept would return
  // nothing. At their longest the three pauses add up to 0.75 + 3 + 3 = 6.75 s, well inside the 30
  // s.
  ASSERT_TRUE(WaitUntil([&] { return server.ConnectTimes().size() >= 4; }, std::chrono::seconds(30)));
  c.Close();
  c.WaitClosed();
  auto t = server.ConnectTimes();
  auto gap = [&](size_t i) { return std::chrono::duration<double>(t[i + 1] - t[i]).count(); };
  EXPECT_GE(gap(0), 0.25);
  // The second pause is 0.5 s × 4 = 2 s, at least 1 s after the spread; the third would be 8 s but
  // is held at 2 s.
  EXPECT_GE(gap(1), 1.0);
  EXPECT_GE(gap(2), 1.0);
  // Uncapped, the third pause would be at least 4 s.
  EXPECT_LT(gap(2), 4.0);
}

TEST_F(ConnectorTest, FindsAVanishedServerByKeepAlive) {
  // The test changes the machine's packet filter with iptables further down.
  QTEL_REQUIRE_SANDBOX();
  FakeServer server;
  auto o = Opts("127.0.0.1", server.Port(), false);
  o.keepalive = {std::chrono::seconds(1), std::chrono::seconds(1), 2, std::chrono::milliseconds(3000)};
  o.connect_timeout = std::chrono::seconds(2);
  PersistentConnector c(o);
  ASSERT_TRUE(c.Open());
  auto peer = server.Accept();
  ASSERT_TRUE(peer);
  ExpectPing(*peer);

  // A live server may be silent far longer than the probes take: answered
  // probes keep the connection.
  EXPECT_FALSE(peer->ReadLine(std::chrono::seconds(4)));
  EXPECT_TRUE(c.Connected());
  // No second connection is waiting either, so the first one was kept and not quietly replaced.
  EXPECT_FALSE(server.Accept(std::chrono::milliseconds(1)));

  // The server's packets stop arriving: a silent connection, never closed.
  const std::vector<std::string> rule = {"INPUT", "-p", "tcp", "--sport", server.Port(), "-j", "DROP"};
  // Insertion and deletion share one rule text because -D removes only an exact match; -w waits
  // for the lock that another iptables run may hold.
  auto iptables = [&](const char* op) {
    std::vector<std::string> argv = {"iptables", "-w", op};
    argv.insert(argv.end(), rule.begin(), rule.end());
    return qtel::testing::RunCommand(argv);
  };
  auto added = iptables("-I");
  ASSERT_EQ(added.status, 0) << added.output;
  // EXPECT and not ASSERT: the test has to go on to the -D below even when this fails, or the rule
  // would stay in place.
  EXPECT_TRUE(WaitUntil([&] { return Logged(Level::Warn, "failed to read message from server") >= 1; },
                        std::chrono::seconds(30)))
      << Capture::Install().Dump();
  EXPECT_FALSE(c.Connected());
  ASSERT_EQ(iptables("-D").status, 0);
  auto again = server.Accept(std::chrono::seconds(30));
  ASSERT_TRUE(again) << Capture::Install().Dump();
  ExpectPing(*again);
}

TEST_F(ConnectorTest, CloseEndsABackoffWaitAndDropsWhatWasNotTaken) {
  // Nothing listens: the second pause is 25 s or more.
  auto o = Opts("127.0.0.1", std::to_string(qtel::testing::FreePort()), false);
  // The first pause is about 0.5 s, the second 50 s ±50 %.
  o.backoff_multiplier = 100;
  o.backoff_max_interval = std::chrono::minutes(1);
  {
    PersistentConnector c(o);
    ASSERT_TRUE(c.Open());
    // Two failed dials mean the connector is now in the long second pause, which Close has to cut
    // short.
    ASSERT_TRUE(WaitUntil([&] { return Logged(Level::Warn, "failed to connect: failed to dial 127.0.0.1:") >= 2; }));
    const auto t0 = Clock::now();
    c.Close();
    c.WaitClosed();
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
  }

  // A message that nobody takes before Close is dropped, not acknowledged.
  FakeServer server;
  PersistentConnector c(Opts("127.0.0.1", server.Port(), false));
  ASSERT_TRUE(c.Open());
  auto peer = server.Accept();
  ASSERT_TRUE(peer);
  ExpectPing(*peer);
  ASSERT_TRUE(peer->Send(R"({"method":"UPDATE","payload":{},"_meta":{"per_seq":9}})" "\n"));
  // Waiting for this entry makes sure the message has been read from the socket; closing earlier
  // could lose it before it was ever queued.
  ASSERT_TRUE(WaitUntil([&] { return Logged(Level::Debug, "got UPDATE message from server") >= 1; }));
  c.Close();
  c.WaitClosed();
  EXPECT_EQ(Logged(Level::Warn, "Unread message: UPDATE"), 1u);
  EXPECT_FALSE(peer->ReadLine(std::chrono::seconds(2)));
  // After Close, Listen returns empty and does not hand out the dropped message.
  EXPECT_FALSE(Next(c));
}

TEST_F(ConnectorTest, CloseDoesNotWaitForANameServerThatNeverAnswers) {
  QTEL_REQUIRE_SANDBOX();
  qtel::testing::SilentNameServer dns;
  ASSERT_TRUE(dns.Ready()) << dns.Why();
  auto o = Opts("correlation.example.test", "443", true);
  // Far longer than the 2 s allowed below, so a quick end cannot be the connect time-out at work.
  o.connect_timeout = std::chrono::seconds(60);
  PersistentConnector c(o);
  ASSERT_TRUE(c.Open());
  // A query seen by the name server proves that the lookup is under way when Close is called.
  ASSERT_TRUE(WaitUntil([&] { return dns.Queries() > 0; }));
  const auto t0 = Clock::now();
  c.Close();
  c.WaitClosed();
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(2));
}

TEST_F(ConnectorTest, AnAckThatCannotBeWrittenFailsAndEndsTheConnection) {
  FakeServer server;
  PersistentConnector c(Opts("127.0.0.1", server.Port(), false));
  health::Starting(std::chrono::system_clock::now() - std::chrono::hours(7));
  ASSERT_TRUE(c.Open());
  auto peer = server.Accept();
  ASSERT_TRUE(peer);
  ExpectPing(*peer);
  // The server is gone by the time the message has been taken.
  ASSERT_TRUE(peer->Send(R"({"method":"UPDATE","payload":{},"_meta":{"per_seq":4}})" "\n"));
  ASSERT_TRUE(WaitUntil([&] { return Logged(Level::Debug, "got UPDATE message from server") >= 1; }));
  // The order matters: the message is already on the client's side, so the reset cannot destroy
  // it, yet the ACK triggered by taking it finds a dead connection.
  peer->Reset();
  ASSERT_TRUE(Next(c));
  ASSERT_TRUE(WaitUntil([&] { return Logged(Level::Error, "ACK failed to send message: write: ") >= 1; }))
      << Capture::Install().Dump();
  // The PING did go out, so neither it nor the failed ACK counts as data sent.
  EXPECT_EQ(health::Status(std::chrono::system_clock::now()).Why, "no data sent to server");
  auto again = server.Accept();
  ASSERT_TRUE(again);
  ExpectPing(*again);
}

TEST_F(ConnectorTest, AnOverlongLineEndsTheConnection) {
  FakeServer server;
  auto o = Opts("127.0.0.1", server.Port(), false);
  o.max_line = 64;
  PersistentConnector c(o);
  ASSERT_TRUE(c.Open());
  auto peer = server.Accept();
  ASSERT_TRUE(peer);
  ExpectPing(*peer);
  // There is no newline at all, so the limit has to apply to an unfinished line; a reader that
  // checked only complete lines would go on buffering.
  ASSERT_TRUE(peer->Send(std::string(200, 'x')));
  EXPECT_TRUE(peer->ClosedByClient());
  EXPECT_EQ(Logged(Level::Warn, "failed to read message from server: line longer than 64 bytes"), 1u);
  auto again = server.Accept();
  ASSERT_TRUE(again);
  ExpectPing(*again);
}

TEST_F(ConnectorTest, AnAckNotWrittenIsAFailureAndNotDataSent) {
  // Open is never called, so the port is not dialled and SendAck finds no connection.
  PersistentConnector c(Opts("127.0.0.1", "1", false));
  const auto now = std::chrono::system_clock::now();
  health::Starting(now - std::chrono::hours(7));
  // With data received on record, the missing sending is what is left for health to report.
  health::ServerDataReceived(now);
  auto st = c.SendAck(3);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "not connected to the server");
  EXPECT_EQ(health::Status(now).Why, "no data sent to server");
}

}  // namespace
}  // namespace tarrowind::plugins::clienttel::correlationclient::persistentconnector
