#pragma once
// Plugin "GenericSensorPlugin": the agent's local command endpoint. Local
// programs of the product (gustmoor among them) connect to its Unix socket
// and write JSON objects, one per line; each becomes envelopes on the bus,
// database and firewall changes or a request to the companion agent, and
// four methods are answered on the same connection. Connections are only
// read and queued; one dispatcher handles the messages one at a time, in
// the order they were queued, except that alerts are looked up side by side
// and each goes out once looked up, after the earlier alerts of its own
// connection.
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/fdio.h"
#include "base/textfmt.h"
#include "base/sync.h"
#include "base/taskgroup.h"
#include "tarrowind/common/db/models/iplist.h"
#include "tarrowind/common/db/models/ports.h"
#include "tarrowind/common/ipset/portapi/portapi.h"
#include "tarrowind/common/rpc/rpc.h"
#include "tarrowind/common/unixsock/slots.h"
#include "tarrowind/common/unixsock/unixsock.h"
#include "tarrowind/logger/logger.h"
#include "tarrowind/plugins/plugin.h"
#include "tarrowind/plugins/sensor/generic/schema/schema.h"
#include "tarrowind/subsys/alertblocks/alertblocks.h"
#include "tarrowind/subsys/conntrack/conntrack.h"

namespace tarrowind::common::whitelist {
class AttackersIPChecker;
class PendingCheck;
}

namespace tarrowind::plugins::sensor::generic {

inline constexpr const char* kName = "GenericSensorPlugin";
// Longest line, its newline included.
inline constexpr size_t kMaxLine = 65536;
// Lines read and not yet dispatched. Room for a burst of connections lets
// the accepting tasks queue what they read instead of handing each
// connection on to a slot's thread to wait.
inline constexpr size_t kQueueSize = 64;
// Tasks that accept connections and read what they have already delivered.
inline constexpr int kAcceptTasks = 2;
// WAF daemon look-ups under way at once, by default: 64 descriptors and a
// few kilobytes, for 3,200 alerts a second with a daemon that answers in
// 20 ms.
inline constexpr int kAlertLookups = 64;
// Messages held between the dispatcher and the bus (looked up or waiting
// behind a look-up of their connection), per look-up of the window: room
// for gustmoor's alert-and-incident pairs and for peers that write a few
// more lines behind an alert, while a peer that writes endless incidents
// behind one slow look-up still meets back-pressure.
inline constexpr size_t kHeldPerLookup = 4;
// While a flood's lines keep coming, the dispatcher takes them this many at
// once, or after kDispatchGathering at the latest (see Options).
inline constexpr size_t kGatherLines = 32;
// How long the dispatcher gathers lines, by default: at 1,000 attackers a
// second about ten of gustmoor's alert-and-incident pairs per wake-up, for
// at most 10 ms more on the way to the set.
inline constexpr base::Duration kDispatchGathering = std::chrono::milliseconds(10);
// How long the accept tasks gather connections at most, by default: while a
// flood keeps coming, a task looks at the backlog this often, and takes
// what came meanwhile in one wake-up instead of one each; at 1,000
// attackers a second about five connections per look of each task.
inline constexpr base::Duration kAcceptGathering = std::chrono::milliseconds(10);
// While a flood brings more connections than this to each look, an accept
// task gathers for half as long as before; fewer than half as many, twice
// as long (up to Options::acceptGathering).
inline constexpr size_t kGatherConnections = 16;
// The dispatcher thread's name (at most 15 characters).
inline constexpr const char* kDispatcherThread = "generic-disp";
// The accept tasks' threads' name.
inline constexpr const char* kAcceptThread = "generic-accept";
// The success reply of the list and port methods.
inline constexpr std::string_view kStatusOK = R"({"status": "ok"})";

using common::db::models::IpListModelPtr;
using common::db::models::PortProtoPair;

// Database and allow-list access of the methods.
class Repo {
 public:
  virtual ~Repo() = default;
  // All rows in one transaction: all are written or none.
  virtual base::Result<std::vector<IpListModelPtr>> UpsertInIpList(const std::vector<IpListModelPtr>& rows) = 0;
  virtual base::Result<std::vector<IpListModelPtr>> DeleteFromIpList(const std::vector<IpListModelPtr>& rows) = 0;
  virtual base::Result<std::vector<IpListModelPtr>> GetFromIpListsManual(
      const IpListModelPtr& row, const std::vector<messages::IpListType>& lists) = 0;
  virtual base::Result<std::vector<IpListModelPtr>> SelectFromIpListGroupSync(
      const std::vector<IpListModelPtr>& rows) = 0;
  virtual base::Result<bool> IsAttackersIPWhitelisted(std::string_view address) = 0;
  // IsAttackersIPWhitelisted begun without waiting for the WAF daemon;
  // none when it cannot be, and IsAttackersIPWhitelisted answers.
  virtual std::unique_ptr<common::whitelist::PendingCheck> BeginAllowedCheck(std::string_view address);
};
// Over the process-wide database; every allow-list check asks the WAF daemon
// afresh. With `checker`, the fresh answers are kept in that checker's cache
// for its other holders (the incident plugins ask about the same attacker
// right after); without it each check has a checker of its own.
std::shared_ptr<Repo> NewRepo(std::shared_ptr<common::whitelist::AttackersIPChecker> checker = nullptr);

// The port-blocking API the port methods hand their work to.
using PortApi = common::ipset::portapi::Api;

struct Options {
  std::shared_ptr<subsys::alertblocks::Blocks> blocks;
  std::shared_ptr<common::rpc::AgentCommunicator> agent;
  std::shared_ptr<PortApi> ports;  // none: the port methods fail
  base::Duration listsResponseTimeout = std::chrono::seconds(45);
  std::string socketPath = "/run/rovovazerarurod/generic_sensor.sock.2";
  int maxConcurrentConnections = 128;
  base::Duration connectionReadTimeout = std::chrono::seconds(600);
  std::shared_ptr<Repo> repo;                               // none: NewRepo(checker)
  std::shared_ptr<common::whitelist::AttackersIPChecker> checker;
  std::shared_ptr<subsys::conntrack::Wrapper> conntrack;    // none: the conntrack program
  // WAF daemon look-ups under way at once, each with a connection of its
  // own. An alert goes out as soon as it is looked up, unless an earlier
  // alert of the same connection is still being looked up; what waits
  // behind such an alert (an incident, or an alert already looked up) takes
  // no look-up and does not count here, only against kHeldPerLookup times
  // as many messages held in all. A message of another method waits for
  // every alert before it. 1 looks each alert up in the dispatcher before it
  // takes the next message. The default keeps a daemon that answers in tens
  // of milliseconds from setting the pace of a flood's alerts: about
  // alertLookups / the look-up's time per second.
  int alertLookups = kAlertLookups;
  // Once the dispatcher has taken lines, the next ones are taken when
  // kGatherLines wait or this long after it took those, whichever comes
  // first: a flood's lines are handed over a few at a time instead of one
  // wake-up of the dispatcher each, and their look-ups run side by side. A
  // line that comes later than this after the last ones (no flood) is taken
  // at once; so is everything at the end of the intake. 0: every line is
  // taken at once.
  base::Duration dispatchGathering = kDispatchGathering;
  // Once an accept task has taken connections that came within this long of
  // the ones it took before (a flood), it looks at the backlog again this
  // long after (less while looks find more than kGatherConnections), not
  // when the next one comes; when a look finds nothing the flood has
  // passed, and the next connection is taken as soon as it comes. 0: every
  // connection is taken as soon as it comes.
  base::Duration acceptGathering = kAcceptGathering;
  // Connections held while their peers write nothing (beyond it the one
  // idle longest is closed); 0: a quarter of the descriptor limit.
  size_t maxIdleConnections = 0;
  // A socket file that was removed (or its directory) is made again. The
  // kernel says when; where its directory cannot be watched, the file is
  // looked for this often.
  base::Duration socketCheckInterval = std::chrono::seconds(10);
};

class Conn;
class ServedConn;
struct PendingAlert;

class GenericSensorPlugin : public Plugin, public WithIntake, public std::enable_shared_from_this<GenericSensorPlugin> {
 public:
  // The socket is listening when this returns; connections made before
  // Start wait in its backlog.
  static base::Result<std::shared_ptr<GenericSensorPlugin>> New(Options opts);
  ~GenericSensorPlugin() override;

  std::string Name() const override { return kName; }
  base::Status Start(std::shared_ptr<Writer> bus) override;
  void Stop() override;
  // Accepts and reads no more; lines already read go to the bus. A peer
  // whose bytes were not all read sees its connection reset, not ended.
  void StopIntake() override;
  std::vector<MessageSubscriber> Subscribers() override { return {}; }
  void Wait() override;

  // Handles one queued message.
  void ProcessGenericMessage(const messages::Envelope& env);

  // Handlers with a result, for the dispatcher and tests.
  base::Status HandleIpListUpdate(const schema::GenericMessage& m);
  base::Status HandleCaptchaDosAlert(const schema::GenericMessage& m);
  base::Status HandleBlockedPortUpdate(const schema::GenericMessage& m);
  base::Status HandleBlockedPortIpUpdate(const schema::GenericMessage& m);
  base::Status SendBlockUnblockWithTimeout(std::vector<messages::ToBlock> blocks,
                                           std::vector<messages::ToUnblock> unblocks);

  static std::string BuildErrorResponse(const base::Error& err);

 private:
  explicit GenericSensorPlugin(Options opts);

  void ServeForever();
  // A queued message and the connection it came on.
  struct Received {
    std::shared_ptr<messages::Envelope> env;
    uint64_t conn = 0;
  };
  friend class ServedConn;
  // The message of a line in `out`; nothing (logged) when the line is
  // refused. False when the connection is to end with it.
  bool DecodeLine(const std::shared_ptr<Conn>& conn, std::string_view line, std::optional<Received>& out);
  bool PeerAllowed(int fd);
  void Dispatch();
  void DispatchOne(const Received& got);
  void Send(messages::MessageType type, messages::Content content);

  base::Status HandleAlert(const schema::GenericMessage& m);
  // An alert in steps: its block parameters; the WAF daemon's answer, which
  // may be asked beside those of other alerts; then the result (log lines
  // and envelope), in the alerts' order.
  void BlockParamsOf(PendingAlert& a);
  // False once the bus refuses what is sent: no alert is worth a look-up.
  bool HandsOn() const;
  void CheckAllowed(PendingAlert& a);
  base::Status FinishAlert(PendingAlert& a);
  // Starts the look-up of an alert the dispatcher took from connection
  // `conn`.
  void StartAlert(const schema::GenericMessage& m, uint64_t conn);
  // Queues an incident of connection `conn` behind the alerts it wrote
  // before it.
  void QueueIncident(const schema::GenericMessage& m, uint64_t conn);
  // Marks an alert looked up and finishes every looked-up alert that no
  // unfinished alert of its connection precedes.
  void AlertReady(const std::shared_ptr<PendingAlert>& a);
  // Waits until every alert taken so far is finished.
  void DrainAlerts();
  // Waits until the dispatcher may take one more message to hold; with
  // `lookup`, one more whose look-up begins.
  void AwaitRoom(bool lookup);
  static constexpr base::Clock::time_point kNoLimit = base::Clock::time_point::max();
  // The dispatcher's one wait: reads the WAF daemon's answers of the
  // look-ups under way until `ready` holds. Sleeping, it wakes by `until`
  // at the latest; `ready` may move it, and each sleep reads it anew.
  template <class Ready>
  void Await(Ready ready, const base::Clock::time_point& until = kNoLimit);
  // Reads what the look-ups under way have been sent, waiting up to
  // `timeoutMs` (-1: the earliest deadline, or `until` when earlier) for any
  // of them, a line or a finished look-up of the pool.
  void ServeLookups(int timeoutMs, base::Clock::time_point until = kNoLimit);
  void AdvanceLookup(int fd);
  // The daemon's answer is in: the look-up ends and its alert is ready.
  void LookupAnswered(const std::shared_ptr<PendingAlert>& a, const base::Result<bool>& answer);
  // Reads the answers of the look-ups begun since the dispatcher last
  // looked: an answer that is in finishes its alert, and only the others
  // join the poll set.
  void PollFresh();
  // The look-up of an alert on a thread of the pool, which waits for the
  // daemon's answer.
  void LookUpInPool(const std::shared_ptr<PendingAlert>& a);
  void WakeDispatcher();
  // After lines were queued: wakes the dispatcher when it waits for as many
  // as the queue now holds.
  void LinesQueued();
  base::Status HandleIncident(const schema::GenericMessage& m);
  void HandleHealth(const messages::Envelope& env);
  void Forward(const schema::GenericMessage& m);
  void HandleUnblock(const schema::GenericMessage& m);
  void HandleFilesUpdate(const schema::GenericMessage& m);

  void WriteBytesResponse(messages::ResponseWriter* w, std::string_view bytes);
  void WriteErrorResponse(messages::ResponseWriter* w, const base::Error& err);

  Options opts_;
  base::UniqueFd listener_;
  uid_t sockUid_ = 0;
  gid_t sockGid_ = 0;
  std::shared_ptr<Writer> bus_;
  base::Channel<Received> recvq_{kQueueSize};
  base::WithCancelResult done_ = base::WithCancel(base::Context::Background());
  // Ends with done_ or before it: no more is accepted or read.
  base::WithCancelResult intake_ = base::WithCancel(done_.ctx);
  base::WaitGroup wg_;
  base::WaitGroup acceptWg_;  // the accept tasks alone
  // StopIntake asks the dispatcher to say when everything queued is on the bus.
  std::atomic<bool> flushAsked_{false};
  base::StopSignal flushed_;
  std::shared_ptr<logger::Logger> log_;

  // Connections are read in slots only while they have bytes to read.
  common::unixsock::ConnSlots slots_;

  // Numbers the connections, so that alerts of one keep their order.
  std::atomic<uint64_t> connSeq_{0};
  // Messages read from peers that never reached the bus: it refused them
  // (it stops before the plugins at shutdown) or the stop came first.
  std::atomic<int64_t> notHanded_{0};
  // Connections still being written to at the end of the intake, closed
  // with what came after their last complete line unread.
  std::atomic<int64_t> cutOff_{0};
  std::atomic<int64_t> cutOffLines_{0};
  // Wakes the accept tasks at the end of the intake; the last one to end
  // closes the listener.
  base::UniqueFd acceptStop_;
  std::shared_ptr<base::Context::Registration> acceptStopReg_;
  std::atomic<int> acceptTasks_{0};
  // Makes the socket file again when it is gone: a new listener takes the
  // old one's descriptor number, and each accept task adds it to its poll
  // set again when the count moves. `event`: the watch has events, which
  // may not concern the file.
  void CheckSocketFile(bool event);
  // Says when to look; the timed look is only for when it cannot.
  std::unique_ptr<common::unixsock::SocketFileWatch> socketWatch_;
  std::mutex socketMu_;
  std::atomic<uint64_t> listenerGen_{0};
  std::unique_ptr<base::WorkerPool> lookupPool_;
  std::mutex alertsMu_;
  // Alerts (and incidents behind them) taken by the dispatcher and not yet
  // finished, by connection, in the order the peer wrote them.
  std::unordered_map<uint64_t, std::deque<std::shared_ptr<PendingAlert>>> held_;
  size_t heldCount_ = 0;
  // Those of held_ whose look-up is under way: the window's count.
  size_t lookingUp_ = 0;
  // Connections with a message that became ready, for the one finishing.
  std::vector<uint64_t> readyConns_;
  bool finishing_ = false;
  // The dispatcher sleeps in one poll set: its wake-up (lines queued,
  // alerts finished elsewhere, the stop) and the daemon connections of the
  // look-ups under way, so that no thread waits for each answer.
  base::UniqueFd dispEp_;
  base::UniqueFd dispWake_;
  std::atomic<bool> dispSleeping_{false};
  // Lines the dispatcher waits for: 1, or kGatherLines while it gathers.
  std::atomic<size_t> wakeAtLines_{1};
  std::shared_ptr<base::Context::Registration> dispStopReg_;
  std::unordered_map<int, std::shared_ptr<PendingAlert>> lookups_;  // by descriptor; the dispatcher's own
  // Look-ups begun and not yet in the poll set; the dispatcher's own. Their
  // answers are read once, as late as it can: before it sleeps, or when it
  // reads those of the poll set. Most are in by then, and such a look-up
  // costs no addition to the set, no removal at its close and no wake-up.
  std::vector<std::shared_ptr<PendingAlert>> fresh_;
  // Waits that found their condition at once since the look-ups' answers
  // were last read.
  static constexpr int kReadyPerPoll = 8;
  int readySincePoll_ = 0;
};

// What the agent's plugin list calls; errors read "failed to create generic
// plugin: ..." there.
base::Result<std::shared_ptr<GenericSensorPlugin>> New(Options opts);

}  // namespace tarrowind::plugins::sensor::generic
