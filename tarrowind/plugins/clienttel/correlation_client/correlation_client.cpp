/*
 * Carries out the correlation server's commands on one consumer thread. The thread takes a message
 * from the connector, chooses a branch by the method name, decodes the payload where the command
 * needs one, and then either sends a request to the companion agent or puts an envelope on the
 * bus. A command that fails is logged through a line limiter and dropped, and the loop goes on.
 * Stop only makes the loop end; Wait joins the thread and then writes the counts of the lines left
 * out.
 */
#include "tarrowind/plugins/clienttel/correlation_client/correlation_client.h"

#include <fmt/format.h>

#include "base/jsonlimit/jsonlimit.h"
#include "base/taskgroup.h"
#include "tarrowind/messages/messages.h"

namespace tarrowind::plugins::clienttel::correlationclient {
namespace {

// The payload of a command that has one; a missing payload does not decode.
base::Result<nlohmann::json> ParsePayload(const schema::ServerMessage& m) {
  if (!m.Payload) return base::Fail("unexpected end of JSON input");
  // The depth is judged on the raw text, before any tree is built from it.
  if (base::jsonlimit::TextTooDeep(*m.Payload)) return base::Fail("payload nested too deeply");
  // The last argument turns exceptions off: a text that is not JSON gives a discarded value, which
  // the next line turns into an error.
  auto j = nlohmann::json::parse(*m.Payload, nullptr, false);
  if (j.is_discarded()) return base::Fail("invalid JSON payload");
  return j;
}

// For records that are filled from a JSON tree. It goes through ParsePayload, so the depth limit
// applies before the fields are read.
template <class T>
base::Result<T> DecodeRecord(const schema::ServerMessage& m) {
  auto j = ParsePayload(m);
  if (!j) return base::Fail(j.error());
  T out;
  if (auto st = messages::FromJSON(*j, out); !st) return base::Fail(st.error());
  return out;
}

// Hands the raw text to the type's own decoder, so a missing payload is the only thing checked
// here.
template <class T>
base::Result<T> DecodeSchema(const schema::ServerMessage& m) {
  if (!m.Payload) return base::Fail("unexpected end of JSON input");
  return T::Decode(*m.Payload);
}

}  // namespace

std::string PrintServerMessage(const schema::ServerMessage& m) {
  using persistentconnector::ClipServerText;
  // Doubled braces print as single ones. An UPDATE with neither payload nor sequence number gives
  // &{UPDATE  {<nil>}}, with two spaces around the empty payload. Method and payload are clipped
  // separately, so a huge one cannot push the other out of the line.
  return fmt::format("&{{{} {} {{{}}}}}", ClipServerText(m.Method), ClipServerText(m.Payload.value_or("")),
                     m.meta.PerSeq ? std::to_string(*m.meta.PerSeq) : "<nil>");
}

CorrelationClient::CorrelationClient(std::shared_ptr<Connector> connector,
                                     std::shared_ptr<common::rpc::AgentCommunicator> agent,
                                     std::shared_ptr<logger::Logger> log)
    : connector_(std::move(connector)),
      agent_(std::move(agent)),
      log_(std::move(log)),
      done_(base::WithCancel(base::Context::Background())) {}

// Destroying a thread that is still joinable ends the process, so it is joined here even if nobody
// called Wait. After an ordinary Stop and Wait this runs Stop a second time, which the connector's
// Close has to bear.
CorrelationClient::~CorrelationClient() {
  Stop();
  if (consumer_.joinable()) consumer_.join();
}

base::Status CorrelationClient::Start(std::shared_ptr<Writer> bus) {
  // Set before the thread starts, because ProcessMessage reads it there without a lock.
  bus_ = std::move(bus);
  // A failed open is only a warning and the consumer starts all the same. Start fails only if the
  // thread cannot be created.
  if (auto st = connector_->Open(); !st) log_->Warnf("failed to open the correlation connector: {}", st.error());
  auto t = base::StartThread([this] { HandleIncomingMessages(); });
  if (!t) return base::Fail(t.error());
  consumer_ = std::move(*t);
  return {};
}

// Does not wait. Cancelling the context and closing the connector both make Listen return empty,
// which ends the consumer's loop once the command in hand is done.
void CorrelationClient::Stop() {
  done_.cancel();
  connector_->Close();
}

void CorrelationClient::Wait() {
  // Joining comes before the flushes, so no later command can add to the failure count after it
  // has been written. The check covers a Start that failed or never ran.
  if (consumer_.joinable()) consumer_.join();
  connector_->WaitClosed();
  failures_.Flush();
  handled_->Flush();
  log_->Infof("Plugin {} has finished", kName);
}

// Handles each message to its end before taking the next, so a slow request to the agent holds up
// the commands behind it. The loop ends when Listen returns empty.
void CorrelationClient::HandleIncomingMessages() {
  log_->Info("start listening for incoming messages");
  while (auto m = connector_->Listen(done_.ctx)) ProcessMessage(**m);
  log_->Debug("handleIncomingMessages stopped");
}

base::Status CorrelationClient::Request(std::vector<std::string> command, nlohmann::json params) {
  // Without an agent each such command fails with an error line, while commands that become
  // envelopes still work.
  if (!agent_) return base::Fail("agent communicator is not available");
  auto r = agent_->SendRequest({std::move(command), std::move(params)}, false);
  // Only success or failure is passed on; the content of the agent's reply is dropped.
  if (!r) return base::Fail(r.error());
  return {};
}

void CorrelationClient::ProcessMessage(const schema::ServerMessage& m) {
  // Always returns void, so a branch can log and leave in one statement.
  auto failed = [&](const base::Error& e) {
    // A decoder's message may quote what the server wrote.
    if (failures_.Allow())
      log_->Errorf("Couldn't process message {}+, {}", PrintServerMessage(m),
                   persistentconnector::ClipServerText(e.Message()));
  };
  auto send = [&](messages::MessageType type, messages::Content content) {
    auto env = std::make_shared<messages::Envelope>();
    env->Type = type;
    env->Content = std::move(content);
    // All envelopes made here share one limiter, so a flood of commands is limited as a whole.
    env->LineLimit = handled_;
    if (bus_) bus_->Send(std::move(env));
  };
  const std::string& method = m.Method;

  // Names are compared exactly, case included: "update" falls through to the last branch and is
  // logged as unprocessable.
  if (method == "UPDATE") {
    auto p = DecodeSchema<schema::ServerUpdateMessagePayload>(m);
    if (!p) return failed(p.error());
    if (auto st = Request({"update"}, p->AgentParams.ToJSON()); !st) failed(st.error());
  } else if (method == "CONFIG_SET") {
    auto p = DecodeSchema<schema::ServerConfigSetMessagePayload>(m);
    if (!p) return failed(p.error());
    // A payload without data is still sent on, with an explicit null, so the agent sees the key
    // either way.
    nlohmann::json params = {{"data", p->Data ? nlohmann::json(*p->Data) : nlohmann::json(nullptr)}};
    if (auto st = Request({"config", "update"}, std::move(params)); !st) failed(st.error());
  } else if (method == "GROUP_SYNC") {
    auto p = DecodeRecord<messages::MessageGroupIpSyncIn>(m);
    if (!p) return failed(p.error());
    send(messages::MessageType::GroupIPSyncPush, std::move(*p));
  } else if (method == "SEND_DOCTOR") {
    // The payload is not looked at, so this command cannot fail to decode. Its error is logged
    // without the message text but counts towards the same limit.
    if (auto st = Request({"doctor"}, nlohmann::json::object()); !st && failures_.Allow())
      log_->Error(st.error().Message());
  } else if (method == "MALWARE_SEND_FILES") {
    auto p = DecodeSchema<schema::ServerMalwareSendFilesMessagePayload>(m);
    if (!p) return failed(p.error());
    nlohmann::json params = {{"reason", p->Reason}, {"files", p->Files}};
    if (auto st = Request({"malware", "send", "files"}, std::move(params)); !st) failed(st.error());
  } else if (method == "MALWARE_RESCAN_FILES") {
    auto p = DecodeSchema<schema::ServerMalwareRescanMessagePayload>(m);
    if (!p) return failed(p.error());
    if (auto st = Request({"malware", "rescan"}, nlohmann::json{{"files", p->Files}}); !st) failed(st.error());
  } else if (method == "ENDUSER_PASSWORD_RESET") {
    auto p = DecodeRecord<messages::MessageEnduserPasswordReset>(m);
    if (!p) return failed(p.error());
    send(messages::MessageType::EnduserPasswordReset, std::move(*p));
  } else if (failures_.Allow()) {
    log_->Errorf("Got unprocessable message type {}", persistentconnector::ClipServerText(method));
  }
}

std::shared_ptr<CorrelationClient> New(persistentconnector::Options o,
                                       std::shared_ptr<common::rpc::AgentCommunicator> agent) {
  auto log = logger::Named(kName);
  // Replaces any logger the caller put into the options, so connector and plugin log under one
  // name.
  o.logger = log;
  return std::make_shared<CorrelationClient>(persistentconnector::NewPersistentConnector(std::move(o)),
                                             std::move(agent), std::move(log));
}

std::shared_ptr<CorrelationClient> New(std::string host, std::string port, bool use_ssl,
                                       base::Duration backoff_max_interval, base::Duration backoff_max_elapsed_time,
                                       double backoff_multiplier, base::Duration connect_timeout,
                                       std::shared_ptr<common::rpc::AgentCommunicator> agent,
                                       persistentconnector::IdentityProvider identity) {
  // Options not set below keep their defaults.
  persistentconnector::Options o;
  o.host = std::move(host);
  o.port = std::move(port);
  o.use_ssl = use_ssl;
  o.backoff_max_interval = backoff_max_interval;
  o.backoff_max_elapsed_time = backoff_max_elapsed_time;
  o.backoff_multiplier = backoff_multiplier;
  o.connect_timeout = connect_timeout;
  o.identity = std::move(identity);
  return New(std::move(o), std::move(agent));
}

}  // namespace tarrowind::plugins::clienttel::correlationclient
