/*
 * Handles a pushed group list message by changing the iplist rows first and then sending one
 * envelope per changed entry on the bus. DoProcess walks the message in a fixed order, drop, add,
 * delete, and gives each network to a Push that lives only for that call. Push remembers the
 * unblocks it sent, so that a later block of the same network can wait for them. Start must have
 * stored the bus before a message is processed, because DoProcess dereferences it. The line
 * limiters belong to the plugin and so keep counting from one push to the next.
 */
#include "tarrowind/plugins/group_ip_sync/group_ip_sync.h"

#include <future>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "tarrowind/common/db/iplist.h"
#include "tarrowind/logger/logger.h"

namespace tarrowind::plugins::groupipsync {

using common::db::models::IpListModelPtr;
using common::ip::IPNetwork;
using messages::IpListType;
using messages::MessageType;

// The envelopes of one push. The bus may hand them to the rules manager's
// handlers at the same time, so an unblock sent before a block of the same
// network could be applied after it and undo it; the block therefore waits
// until the rules manager has called the unblock's finalizer.
class GroupIPSyncPlugin::Push {
 public:
  Push(Writer& bus, std::string txid, base::Duration wait, std::shared_ptr<logger::LineLimiter> lines)
      : bus_(bus), txid_(std::move(txid)), wait_(wait), lines_(std::move(lines)) {}

  // The future is stored before the envelope is sent, so a later Block of this network in the same
  // push finds it.
  void Unblock(const IPNetwork& n, const IpListType& list) {
    auto applied = std::make_shared<std::promise<void>>();
    // A second set_value on a promise throws, so the flag, shared by all copies of the finalizer,
    // lets repeated calls pass harmlessly.
    auto once = std::make_shared<std::once_flag>();
    pending_[Key(n)].push_back(applied->get_future().share());
    messages::BlockUnblockListMessage msg;
    msg.UnblockList.push_back({n, list});
    auto env = NewEnvelope(std::move(msg));
    // The status is ignored: a failed unblock releases the waiting block too. If the finalizer is
    // destroyed uncalled, the broken promise also makes the future ready, and nothing calls get(),
    // so no exception comes out.
    env->Finalizer = [applied, once](base::Status) { std::call_once(*once, [&] { applied->set_value(); }); };
    bus_.Send(std::move(env));
  }

  void Block(const IPNetwork& n, const IpListType& list, int64_t expiration, bool full_access) {
    if (auto it = pending_.find(Key(n)); it != pending_.end()) {
      // One deadline covers all the unblocks of the network: with a wait of 45 seconds, two of
      // them hold the block for 45 seconds at most, not 90.
      const auto deadline = std::chrono::steady_clock::now() + wait_;
      for (auto& f : it->second) {
        if (f.wait_until(deadline) != std::future_status::ready) {
          logger::S()->Warnf("GROUP_SYNC: the unblock of {} was not applied within {}, sending its replacement",
                             n.ToString(), base::FormatDuration(wait_));
          break;
        }
      }
      // These unblocks have been waited for once, in time or not; a further block of the network
      // waits only for unblocks sent after this.
      pending_.erase(it);
    }
    messages::BlockUnblockListMessage msg;
    msg.BlockList.push_back({expiration, list, n, full_access});
    bus_.Send(NewEnvelope(std::move(msg)));
  }

 private:
  // The version in front keeps an IPv4 and an IPv6 network apart even if their packed strings are
  // equal.
  static std::string Key(const IPNetwork& n) { return std::to_string(n.Version) + " " + n.PackedNetworkString(); }
  std::shared_ptr<messages::Envelope> NewEnvelope(messages::BlockUnblockListMessage msg) const {
    auto env = std::make_shared<messages::Envelope>();
    env->Type = MessageType::BlockUnblockList;
    env->Content = std::move(msg);
    env->TxID = txid_;
    env->LineLimit = lines_;
    return env;
  }

  Writer& bus_;
  const std::string txid_;
  const base::Duration wait_;
  const std::shared_ptr<logger::LineLimiter> lines_;
  // Holds a list per network because an address can be unblocked from BLACK and WHITE in one push.
  // Finalizers touch only their promise, never this map, so it needs no lock. Only an equal key
  // matches: a block does not wait for an overlapping network.
  std::map<std::string, std::vector<std::shared_future<void>>> pending_;
};

GroupIPSyncPlugin::GroupIPSyncPlugin(common::db::Database& database, base::Duration apply_wait)
    : db_(database), applyWait_(apply_wait) {}

std::shared_ptr<GroupIPSyncPlugin> New(common::db::Database& database, base::Duration apply_wait) {
  return std::make_shared<GroupIPSyncPlugin>(database, apply_wait);
}

base::Status GroupIPSyncPlugin::Start(std::shared_ptr<Writer> bus) {
  bus_ = std::move(bus);
  return {};
}

std::vector<MessageSubscriber> GroupIPSyncPlugin::Subscribers() {
  // The handler captures a bare this, so the plugin must outlive the subscription.
  return {{MessageType::GroupIPSyncPush, [this](messages::Envelope env) { DoProcess(env); }}};
}

void GroupIPSyncPlugin::DoProcess(const messages::Envelope& env) {
  const auto* in = env.Content.As<messages::MessageGroupIpSyncIn>();
  if (!in) return;
  auto log = logger::S();
  auto& rw = *db_.RW();
  auto& ro = *db_.RO();
  Push push(*bus_, env.TxID, applyWait_, applied_);
  // The entries' texts are the server's: they reach the lines escaped and
  // cut, so that an address or a list name can neither forge a line nor
  // fill the log.
  const auto shown = [](const std::string& text) { return base::EscapeClip(text); };
  // A push that fails for a thousand entries is one failure to report: its
  // first error line raises the report, the others are written without one.
  bool reported = false;
  // The flag is set only when a line is really written, so a line held back by the limiter does
  // not use up the push's one report. The guard is declared outside the if because it must still
  // exist when Error runs.
  const auto error = [&]<class... A>(fmt::format_string<A...> f, A&&... a) {
    if (!entryErrors_.Allow()) return;
    std::optional<logger::AlreadyReported> once;
    if (reported) once.emplace();
    reported = true;
    log->Error(fmt::format(f, std::forward<A>(a)...));
  };
  const auto info = [&]<class... A>(fmt::format_string<A...> f, A&&... a) {
    if (entryLines_.Allow()) log->Info(fmt::format(f, std::forward<A>(a)...));
  };

  if (in->DropIPs) {
    log->Info("Received drop_ips=true in GROUP_SYNC");
    // The deleted rows are returned, and they are the only source for the unblocks below. If this
    // fails, the push's adds and deletes are skipped as well.
    auto rows = common::db::GetAndDeleteSubnetsScope(rw, messages::ListScope(messages::kScopeGroup));
    if (!rows) {
      error("Got error while trying to get iplist items to drop: {}", rows.error());
      return;
    }
    for (const auto& row : *rows) {
      auto n = common::ip::NewPackedIPNetwork(row->IpStr);
      if (!n) {
        error("Malformed ip network: {}", shown(row->IpStr));
        continue;
      }
      push.Unblock(*n, row->ListName);
      info("IP {} removed from {} list via GROUP_SYNC.drop_ips", shown(row->IpStr), shown(row->ListName));
    }
  }

  if (in->Add) {
    for (const auto& item : *in->Add) {
      auto built = common::db::models::NewIpListModelFromStr(item.IP, item.List);
      if (!built) {
        error("Malformed ip network: {}", shown(item.IP));
        continue;
      }
      IpListModelPtr row = *built;
      // Looks on both lists, whichever one the entry is for: an address with manual BLACK and
      // WHITE rows gives two unblocks, then one block.
      auto manual = common::db::GetFromIpListsManual(ro, row, {IpListType(messages::kBlack), IpListType(messages::kWhite)});
      if (!manual) {
        error("Unable to get manual IPs from database: {}", manual.error());
        return;
      }
      for (const auto& old : *manual) {
        auto n = common::ip::NewPackedIPNetwork(old->IpStr);
        if (!n) {
          error("Malformed ip network: {}", shown(old->IpStr));
          continue;
        }
        push.Unblock(*n, old->ListName);
        info("IP {} removed from {} list via GROUP_SYNC.add to be replaced", shown(old->IpStr), shown(old->ListName));
        if (auto d = common::db::DeleteFromIpList(rw, {old}); !d) error("Unable to remove manual IP from db: {}", d.error());
      }
      // The group scope is what lets a later drop_ips find this row.
      row->WithComment(item.Comment)->WithExpiration(item.Expiration)->WithScope(messages::ListScope(messages::kScopeGroup))->WithManual();
      if (item.FullAccess) row->WithFullAccess();
      if (auto r = common::db::UpsertInIpList(rw, {row}); !r) {
        error("Unable to insert model in database: {}", shown(messages::PlusV(item)));
        continue;
      }
      auto n = common::ip::NewPackedIPNetwork(item.IP);
      if (!n) {
        error("Malformed ip network: {}", shown(item.IP));
        continue;
      }
      // May hold up this handler for as long as the apply wait. An unblock from drop_ips above
      // counts too; with none pending, the block goes out at once.
      push.Block(*n, item.List, item.Expiration, item.FullAccess);
      info("IP {} added to {} list via GROUP_SYNC.add", shown(item.IP), shown(item.List));
    }
  }

  if (in->Del) {
    for (const auto& item : *in->Del) {
      auto row = common::db::models::NewIpListModelFromStr(item.IP, item.List);
      if (!row) {
        error("Malformed ip network: {}", shown(item.IP));
        continue;
      }
      // Deleting a row that does not exist is no error here, so the unblock is still sent.
      if (auto d = common::db::DeleteFromIpList(rw, {*row}); !d) {
        error("Unable to remove item from db: {}", shown(messages::PlusV(item)));
        continue;
      }
      auto n = common::ip::NewPackedIPNetwork(item.IP);
      if (!n) continue;
      push.Unblock(*n, item.List);
      info("IP {} removed from {} list via GROUP_SYNC.del", shown(item.IP), shown(item.List));
    }
  }
}

}  // namespace tarrowind::plugins::groupipsync
