#include "tarrowind/plugins/clienttel/correlation_client/correlation_client.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "base/testing/testutil.h"
#include "tarrowind/common/bus/bus.h"
#include "tarrowind/common/rpc/fake_agent.h"
#include "tarrowind/logger/testcapture.h"
#include "tarrowind/plugins/clienttel/correlation_client/testing/fake_server.h"

namespace tarrowind::plugins::clienttel::correlationclient {
namespace {

using common::rpc::testing::FakeAgent;
using common::rpc::testing::FakeReply;
using logger::Level;
using logger::testing::Capture;
using messages::MessageType;
using qtel::testing::TempDir;
using qtel::testing::WaitUntil;
using testing::FakeServer;
using testing::Peer;

// The plugin over a real connector to the fake server, the real RPC link to a
// stand-in companion agent, and the agent's bus.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The capture is shared by the tests of the process, so lines from an earlier test would upset
    // the exact counts.
    Capture::Install().Clear();
    bus_ = std::make_shared<common::bus::MessageBus<EnvelopeRef>>(100);
    // Has the bus check each envelope's content with messages::CheckContent, as set before it
    // starts.
    bus_->SetCheck([](const EnvelopeRef& e) { return messages::CheckContent(*e); });
    ASSERT_TRUE(bus_->Start());
  }

  // The socket need not exist: a test can pass a path on which no agent listens. On return the
  // connection is up and its opening PING has been read, so the next line a test reads from the
  // peer is a later one.
  void StartPlugin(const std::string& rpc_socket) {
    persistentconnector::Options o;
    o.host = "127.0.0.1";
    o.port = server_.Port();
    o.use_ssl = false;
    o.identity = [] { return schema::Identity{"credential", "server-1"}; };
    plugin_ = New(o, common::rpc::NewAgentCommunicator(rpc_socket));
    ASSERT_TRUE(plugin_->Start(bus_));
    peer_ = server_.Accept();
    ASSERT_TRUE(peer_);
    ASSERT_TRUE(peer_->ReadLine());  // PING
  }

  void TearDown() override {
    // Tests that stop the plugin themselves also reset the pointer, so nothing is stopped twice
    // here. Waiting matters because the plugin's threads use the server and the bus.
    if (plugin_) {
      plugin_->Stop();
      plugin_->Wait();
    }
  }

  // Takes what is there and does not wait, so call it only once the commands in question are known
  // to be handled.
  std::vector<EnvelopeRef> Envelopes() {
    std::vector<EnvelopeRef> out;
    while (auto e = bus_->Listen().TryRecv()) out.push_back(*e);
    return out;
  }

  TempDir dir_;
  FakeServer server_;
  std::shared_ptr<common::bus::MessageBus<EnvelopeRef>> bus_;
  std::shared_ptr<CorrelationClient> plugin_;
  std::shared_ptr<Peer> peer_;
};

TEST_F(ClientTest, MapsEveryServerCommand) {
  // Answers every request with a default reply, so in this test errors come only from decoding or
  // from an unknown method.
  FakeAgent agent(dir_ / "rpc.sock", [](const std::string&) { return FakeReply{}; });
  StartPlugin(dir_ / "rpc.sock");

  struct Case {
    std::string line;
    std::string rpc;  // the request line the companion agent gets, if any
    std::string error;  // an error line, if any
  };
  // Envelopes are checked below; commands that fail send nothing.
  const Case cases[] = {
      {R"({"method":"UPDATE","payload":{"list_type":"WHITE"},"_meta":{"per_seq":1}})",
       R"({"command":["update"],"params":{"force":true,"subj":"WHITE"}})", ""},
      {R"({"method":"UPDATE","payload":{}})", R"({"command":["update"],"params":{"force":true,"subj":""}})", ""},
      {R"({"method":"CONFIG_SET","payload":{"data":{"b":[1,2.5],"a":"x"}}})",
       R"({"command":["config","update"],"params":{"data":"{\"a\":\"x\",\"b\":[1,2.5]}"}})", ""},
      {R"({"method":"CONFIG_SET","payload":{}})", R"({"command":["config","update"],"params":{"data":null}})", ""},
      {R"({"method":"SEND_DOCTOR","payload":"ignored"})", R"({"command":["doctor"],"params":{}})", ""},
      {R"({"method":"MALWARE_SEND_FILES","payload":{"reason":"scan","files":["/a","/b"]}})",
       R"({"command":["malware","send","files"],"params":{"files":["/a","/b"],"reason":"scan"}})", ""},
      {R"({"method":"MALWARE_RESCAN_FILES","payload":{"files":["/x"]}})",
       R"({"command":["malware","rescan"],"params":{"files":["/x"]}})", ""},
      {R"({"method":"GROUP_SYNC","payload":{"drop_ips":true,"add":[{"ip":"192.0.2.1","list":"WHITE","comment":"c","expiration":5,"full_access":true}]}})",
       "", ""},
      {R"({"method":"GROUP_SYNC","payload":{"add":"bad"}})", "", "Couldn't process message &{GROUP_SYNC"},
      {R"({"method":"ENDUSER_PASSWORD_RESET","payload":{"usernames":[]}})", "", ""},
      {R"({"method":"UPDATE"})", "", "Couldn't process message &{UPDATE  {<nil>}}+, "},
      {R"({"method":"MALWARE_RESCAN_FILES","payload":{"files":"/x"}})", "", "Couldn't process message &{MALWARE_RESCAN_FILES"},
      {R"({"method":"update","payload":{}})", "", "Got unprocessable message type update"},
  };
  // Filled from the same table as the script, so a new case needs no other change. A case without
  // a request adds nothing here and is covered by its error or by the envelope checks.
  std::vector<std::string> want_rpc;
  std::string script;
  for (const auto& c : cases) {
    script += c.line + "\n";
    if (!c.rpc.empty()) want_rpc.push_back(c.rpc);
  }
  // Commands run one at a time in order, so once the last request is in,
  // every line before it has been handled (the stand-in records requests
  // from concurrent connections, so not necessarily in order).
  script += R"({"method":"SEND_DOCTOR"})" "\n";
  want_rpc.push_back(R"({"command":["doctor"],"params":{}})");
  ASSERT_TRUE(peer_->Send(script));
  ASSERT_TRUE(WaitUntil([&] { return agent.RequestCount() >= want_rpc.size(); })) << Capture::Install().Dump();
  auto got_rpc = agent.Requests();
  // Both lists are sorted, which compares them as a whole with duplicates kept. The doctor request
  // is expected twice, once from the table and once from the closing line.
  std::sort(got_rpc.begin(), got_rpc.end());
  std::sort(want_rpc.begin(), want_rpc.end());
  EXPECT_EQ(got_rpc, want_rpc);
  for (const auto& c : cases) {
    if (!c.error.empty()) {
      // Exactly one line each can be asked for because the table holds four failing commands,
      // fewer than the limiter lets through in a minute.
      EXPECT_EQ(Capture::Install().Count(Level::Error, c.error), 1u) << c.error;
    }
  }

  auto envs = Envelopes();
  // One valid GROUP_SYNC and one password reset. The GROUP_SYNC whose "add" is a string fails to
  // decode and must leave no envelope.
  ASSERT_EQ(envs.size(), 2u);
  EXPECT_EQ(envs[0]->Type, MessageType::GroupIPSyncPush);
  EXPECT_TRUE(envs[0]->Method.empty());
  EXPECT_FALSE(envs[0]->Finalizer);
  const auto* sync = envs[0]->Content.As<messages::MessageGroupIpSyncIn>();
  ASSERT_TRUE(sync);
  EXPECT_TRUE(sync->DropIPs);
  ASSERT_TRUE(sync->Add && sync->Add->size() == 1);
  EXPECT_EQ((*sync->Add)[0].IP, "192.0.2.1");
  EXPECT_EQ((*sync->Add)[0].List, "WHITE");
  EXPECT_EQ((*sync->Add)[0].Expiration, 5);
  EXPECT_TRUE((*sync->Add)[0].FullAccess);
  // A list left out of the payload stays absent, whereas the empty "usernames" list below arrives
  // as present and empty. Receivers can tell the two apart.
  EXPECT_FALSE(sync->Del);
  EXPECT_EQ(envs[1]->Type, MessageType::EnduserPasswordReset);
  const auto* reset = envs[1]->Content.As<messages::MessageEnduserPasswordReset>();
  ASSERT_TRUE(reset && reset->Usernames);
  EXPECT_TRUE(reset->Usernames->empty());

  // The one sequence number is acknowledged once the command was taken.
  auto ack = peer_->ReadLine();
  ASSERT_TRUE(ack);
  // Only the first command carried a sequence number, so the acknowledgement names 1 although many
  // commands followed.
  EXPECT_EQ(nlohmann::json::parse(*ack)["payload"]["_meta"]["per_seq"], 1);
}

TEST_F(ClientTest, ServerTextsInErrorLinesAreEscapedAndClipped) {
  FakeAgent agent(dir_ / "rpc.sock", [](const std::string&) { return FakeReply{}; });
  StartPlugin(dir_ / "rpc.sock");
  // Far longer than the clip limit, so a text that slipped through unclipped would break the
  // length check below.
  const std::string pad(200000, 'x');
  struct Case {
    std::string line;
    std::string error;  // the line's start
    bool clipped;
  };
  // The first two cases test clipping, in the payload and in the method. The other two put line
  // feeds, tabs and a carriage return where the server's text is quoted and expect them as visible
  // escapes.
  const Case cases[] = {
      {R"({"method":"GROUP_SYNC","payload":{"add":"bad","pad":")" + pad + R"("}})",
       R"(Couldn't process message &{GROUP_SYNC {"add":"bad","pad":"xxx)", true},
      {R"({"method":"NEW_)" + pad + R"(","payload":{}})", "Got unprocessable message type NEW_xxx", true},
      // A line feed in what the server wrote does not end the log line.
      {R"({"method":"NEW\n2026-01-01T00:00:00.000Z\tERROR\tforged","payload":{}})",
       "Got unprocessable message type NEW\\n2026-01-01T00:00:00.000Z\\tERROR\\tforged", false},
      {"{\"method\":\"MALWARE_RESCAN_FILES\",\"payload\":{\"files\":\r\"/x\"}}",
       "Couldn't process message &{MALWARE_RESCAN_FILES {\"files\":\\r\"/x\"}", false},
  };
  std::string script;
  for (const auto& c : cases) script += c.line + "\n";
  script += R"({"method":"SEND_DOCTOR"})" "\n";  // handled after the others
  ASSERT_TRUE(peer_->Send(script));
  // None of the cases reaches the agent, so the first request can only be the closing SEND_DOCTOR.
  ASSERT_TRUE(WaitUntil([&] { return agent.RequestCount() >= 1; })) << Capture::Install().Dump();
  for (const auto& c : cases) {
    auto found = Capture::Install().Find(Level::Error, c.error);
    ASSERT_EQ(found.size(), 1u) << c.error.substr(0, 60) << "\n" << Capture::Install().Dump().substr(0, 3000);
    // The bound holds for the whole line, which may quote the method, the payload and the
    // decoder's own message, each clipped separately.
    EXPECT_LT(found[0].message.size(), 600u);
    EXPECT_EQ(found[0].message.find('\n'), std::string::npos) << found[0].message;
    EXPECT_EQ(found[0].message.find("...") != std::string::npos, c.clipped) << found[0].message.substr(0, 100);
  }
}

// A server that floods the channel with failing commands and unreadable
// lines gets a few error lines and a count of the rest, not a line each.
TEST_F(ClientTest, FloodOfFailingLinesIsLoggedAsAFewLinesAndACount) {
  FakeAgent agent(dir_ / "rpc.sock", [](const std::string&) { return FakeReply{}; });
  StartPlugin(dir_ / "rpc.sock");
  constexpr size_t kEach = 5000;
  std::string script;
  // Each round sends one command that fails in the plugin and one line the connector cannot
  // decode. The two go through separate limiters, which are checked one after the other below.
  for (size_t i = 0; i < kEach; ++i) script += R"({"method":"UPDATE"})" "\n" "not json\n";
  script += R"({"method":"SEND_DOCTOR"})" "\n";  // handled after the others
  ASSERT_TRUE(peer_->Send(script));
  ASSERT_TRUE(WaitUntil([&] { return agent.RequestCount() >= 1; })) << Capture::Install().Dump();
  // The counts of left-out lines are complete only after the flush at the end, so the plugin has
  // to finish before the log is read.
  plugin_->Stop();
  plugin_->Wait();
  plugin_.reset();

  auto& logs = Capture::Install();
  struct Kind {
    const char* line;
    const char* source;  // as the count's line names it
  };
  const Kind kinds[] = {
      {"Couldn't process message &{UPDATE", "about the correlation server's commands left out"},
      {"failed to decode message", "about lines of the correlation server left out"},
  };
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.line);
    const size_t written = logs.Count(Level::Error, k.line);
    size_t counted = 0;
    auto counts = logs.Find(Level::Warn, k.source);
    // A count's line begins with its number, and stoul reads up to the first character that is no
    // digit.
    for (const auto& e : counts) counted += std::stoul(e.message);
    // Ten lines a minute, however slow the machine is.
    EXPECT_GE(written, 1u);
    // Each count line closes a period of at most ten written lines, and one more period may be
    // open. In a run shorter than a minute, 10 lines are written and one count says 4990: 10 is
    // within 10 * 2, and 10 + 4990 is 5000.
    EXPECT_LE(written, 10 * (counts.size() + 1));
    // Nothing may be lost: each failing line is either written or counted.
    EXPECT_EQ(written + counted, kEach);
  }
}

TEST_F(ClientTest, RequestsThatFailAreLoggedAndStopWaitsForBothTasks) {
  // No companion agent listens.
  StartPlugin(dir_ / "missing.sock");
  ASSERT_TRUE(peer_->Send(R"({"method":"UPDATE","payload":{"list_type":"X"}})" "\n"
                          R"({"method":"SEND_DOCTOR"})" "\n"));
  auto& logs = Capture::Install();
  // Waits for both failures, the one from UPDATE and the one from SEND_DOCTOR, since both contain
  // this text.
  ASSERT_TRUE(WaitUntil([&] { return logs.Count(Level::Error, "unable to connect to rpc socket on: ") >= 2; }))
      << logs.Dump();
  EXPECT_EQ(logs.Count(Level::Error, R"(Couldn't process message &{UPDATE {"list_type":"X"} {<nil>}}+, unable to connect to rpc socket on: )" +
                                         (dir_ / "missing.sock")),
            1u)
      << logs.Dump();
  // The doctor's failure is the error alone.
  EXPECT_EQ(logs.Find(Level::Error, "unable to connect to rpc socket on: ").back().message.rfind("unable to connect", 0), 0u);

  plugin_->Stop();
  plugin_->Wait();
  plugin_.reset();
  std::vector<std::string> order;
  for (const auto& e : logs.Entries())
    if (e.message == "handleIncomingMessages stopped" || e.message == "Message waiting loop exited" ||
        e.message == "Plugin CorrelationClient has finished")
      order.push_back(e.message);
  // The two loops may end in either order, so only the last place is fixed: Wait writes the
  // closing line after joining the consumer and waiting for the connector.
  ASSERT_EQ(order.size(), 3u) << logs.Dump();
  EXPECT_EQ(order.back(), "Plugin CorrelationClient has finished");
}

}  // namespace
}  // namespace tarrowind::plugins::clienttel::correlationclient
