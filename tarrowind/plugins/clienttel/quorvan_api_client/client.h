#pragma once
// Plugin "APIClient": the agent's single road to the maker's HTTP API. Bus
// envelopes of seven types become rows of a durable outbound queue that one
// task sends in order; messages of the gateways (file queues, broker) are
// sent at once and go to the queue's table only when their attempts fail or
// the agent stops.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/textfmt.h"
#include "base/sync.h"
#include "tarrowind/common/db/db.h"
#include "tarrowind/common/error_stats/error_stats.h"
#include "tarrowind/common/natsbus/server.h"
#include "tarrowind/common/persistent_message_queue/queue.h"
#include "tarrowind/common/token/token.h"
#include "tarrowind/logger/logger.h"
#include "tarrowind/plugins/clienttel/quorvan_api_client/broker_gateway.h"
#include "tarrowind/plugins/clienttel/quorvan_api_client/gateway.h"
#include "tarrowind/plugins/clienttel/quorvan_api_client/msg_status.h"
#include "tarrowind/plugins/clienttel/quorvan_api_client/sender.h"
#include "tarrowind/plugins/clienttel/quorvan_api_client/stats.h"
#include "tarrowind/plugins/clienttel/schema/schema.h"
#include "tarrowind/plugins/plugin.h"

namespace tarrowind::plugins::clienttel::quorvanapiclient {

inline constexpr const char* kName = "APIClient";
inline constexpr int kGWAttempts = 5;
inline constexpr base::Duration kRefillPeriod = std::chrono::seconds(3);
// How often a gateway message that waits for older stored ones of its
// gateway looks again.
inline constexpr base::Duration kQueueCheckPeriod = std::chrono::milliseconds(100);

using IdentityFn = std::function<schema::Identity()>;

// The service-token manager as the sender's token source.
class TokenManagerSource : public TokenSource {
 public:
  explicit TokenManagerSource(common::token::TokenManager* m) : m_(m) {}
  std::string GetToken() const override { return m_ ? m_->GetToken() : std::string(); }
  base::Status RefreshToken() override {
    if (!m_) return base::Fail("agent communicator is not available");
    return m_->RefreshToken();
  }

 private:
  common::token::TokenManager* m_;
};

struct Options {
  std::string api_url;
  base::Duration http_timeout = std::chrono::seconds(60);
  base::Duration token_check_interval = std::chrono::seconds(30);
  base::Duration stats_flush_interval = std::chrono::minutes(10);
  int queue_buffer_limit = 50;
  base::Duration gw_stat_period = std::chrono::hours(3);
  std::string proxy_url = "http://127.0.0.1:11234";
  std::shared_ptr<TokenSource> tokens;
  IdentityFn identity;
  common::error_stats::GroupedErrorRecorder* errors = nullptr;
  // The process-wide database when none is given.
  common::db::Database* database = nullptr;
  // Pauses sleep through this when given.
  SleepFn sleep;
  std::string kxid_path = "/var/quorvantel/kxid";
  base::Duration refill_period = kRefillPeriod;
};

class APIClient : public Plugin, public WithMemoryGiveBack {
 public:
  APIClient(Options o, std::function<std::shared_ptr<GWMonitor>(APISender&)> make_gateway);
  ~APIClient() override;

  std::string Name() const override { return kName; }
  base::Status Start(std::shared_ptr<Writer> bus) override;
  void Stop() override;
  std::vector<MessageSubscriber> Subscribers() override;
  void Wait() override;
  void GiveBackMemory() override;

  // A gateway message: sent at once with up to five attempts, else stored.
  // One of a gateway that keeps order first waits until the queue has sent
  // what it holds, stored gateway messages among it.
  void GWProcessMessage(const std::string& method, std::string_view data, const GWOrigin& origin = {});
  // One queued row: whether it is finished and, when not, its new bytes.
  std::pair<bool, std::vector<uint8_t>> ProcessMessage(const common::db::models::MessageToSend& row);

  // Consumes the broker's stream over `nc` from now on, in place of the
  // connection it had (if any). Only for a client made with NewWithNATS.
  void AttachBroker(common::natsbus::Connection nc);

  APISender& Sender() { return *sender_; }
  APISenderClientStats& SenderStats() { return *senderStats_; }
  common::persistent_message_queue::PersistentMessagesQueue& Queue() { return *messageQueue_; }

 private:
  void IncidentReportLoop();
  // Waits until a gateway message may be sent: no pause runs and, when its
  // gateway keeps order, nothing older waits in the queue; or until its
  // gateway is replaced.
  void WaitTurn(const GWOrigin& origin);
  void JoinDrain();
  // Stored with the id its attempts went out under.
  void PersistGWMessage(const std::string& method, std::string_view data, const std::string& message_id,
                        bool in_order);
  void PersistMetrics(std::vector<messages::GeneralMetricsPayload> metrics);
  void CountDropped(const std::vector<common::db::models::MessageToSend>& rows, bool storage_fail);
  schema::Identity CurrentIdentity() const;

  Options opts_;
  std::shared_ptr<logger::Logger> log_;
  std::shared_ptr<APISender> sender_;
  std::shared_ptr<common::persistent_message_queue::PersistentMessagesQueue> messageQueue_;
  std::shared_ptr<GWMonitor> gwMonitor_;
  std::shared_ptr<GWBrokerSlot> brokerSlot_;  // with the broker gateway only
  std::shared_ptr<APISenderClientStats> senderStats_;
  std::shared_ptr<MsgStatusPublisher> msgStatus_;
  Gen gwReporterGen_;
  base::StopSignal done_;
  base::WithCancelResult stopCtx_;
  std::shared_ptr<Writer> bus_;
  std::mutex joinMu_;
  std::thread drain_;
  std::once_flag stopOnce_;

  friend base::Result<std::shared_ptr<APIClient>> NewWithNATS(Options o, common::natsbus::Connection nc,
                                                              ServerStatsFn stats);
};

// The plugin with the file-queue gateway alone. An error comes only from
// setting up the file-queue reader.
base::Result<std::shared_ptr<APIClient>> New(Options o);
// The broker gateway over `nc` for the client whose sender is `sender`: it
// consumes while the sender is ready and sleeps through its pauses.
std::shared_ptr<GWNatsMonitor> NewBrokerGateway(common::natsbus::Connection nc, APISender& sender,
                                                ServerStatsFn stats, base::Duration stat_period);
// The plugin with the file-queue gateway and the broker's outbound stream,
// consumed over `nc` (none: the broker is not there yet) and over each
// connection AttachBroker hands it later.
base::Result<std::shared_ptr<APIClient>> NewWithNATS(Options o, common::natsbus::Connection nc, ServerStatsFn stats);

}  // namespace tarrowind::plugins::clienttel::quorvanapiclient
