// The list methods: IP-list updates, the captcha DoS alert, and the wait for
// the rules manager that both share; and the blocked-port methods.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "base/textfmt.h"
#include "tarrowind/common/ip/ip.h"
#include "tarrowind/plugins/sensor/generic/generic.h"

namespace tarrowind::plugins::sensor::generic {

using common::db::models::NewIpListModelFromPipnet;
using common::db::models::NewIpListModelFromStr;
using messages::MessageType;
using schema::GenericMessage;

namespace {

// Optional columns are flattened for the wire: a missing comment becomes "", a missing expiration
// 0, and FullAccess is true just for a stored nonzero value, so both an unset column and a stored
// 0 read as false.
messages::GroupIpSyncItem ItemOf(const IpListModelPtr& r) {
  return {.IP = r->IpStr,
          .List = r->ListName,
          .Comment = r->Comment.value_or(""),
          .Expiration = r->Expiration.value_or(0),
          .FullAccess = r->FullAccess.has_value() && *r->FullAccess != 0};
}

// The group-scoped entries a change touches, for the maker's server.
class GroupIpSyncBuilder {
 public:
  void WithAddIps(const std::vector<IpListModelPtr>& rows) {
    for (const auto& r : rows) out_.Add->push_back(ItemOf(r));
  }
  void WithDeleteIps(const std::vector<IpListModelPtr>& rows) {
    for (const auto& r : rows) out_.Del->push_back(ItemOf(r));
  }
  void Filter(const std::vector<IpListModelPtr>& rows) {
    // Matching goes by address text alone, not by list name: an entry survives if its address
    // appears in the given rows under any list. Entries added after the call are not filtered.
    auto keep = [&](const messages::GroupIpSyncItem& i) {
      for (const auto& r : rows)
        if (r->IpStr == i.IP) return true;
      return false;
    };
    std::erase_if(*out_.Add, [&](const auto& i) { return !keep(i); });
    std::erase_if(*out_.Del, [&](const auto& i) { return !keep(i); });
  }
  bool Empty() const { return out_.Add->empty() && out_.Del->empty(); }
  const messages::MessageGroupIpSyncOut& Message() const { return out_; }

 private:
  // Both lists exist from the start, even with nothing in them, because the methods above
  // dereference them without checking.
  messages::MessageGroupIpSyncOut out_{std::vector<messages::GroupIpSyncItem>{},
                                       std::vector<messages::GroupIpSyncItem>{}};
};

}  // namespace

// --- IP-list updates --------------------------------------------------------------

base::Status GenericSensorPlugin::HandleIpListUpdate(const GenericMessage& m) {
  // Both branches decode the request, write the database, tell the group server and then wait for
  // the rules manager. The status of that wait is what the caller gets, so an error returned from
  // there arrives after the rows have changed.
  auto action = m.GetString("action");
  if (!action) return std::unexpected(action.error());
  // checkItems
  const auto* items = m.GetAny("items");
  if (!items) return base::Fail(fmt::format("missing key {}", base::Quote("items")));
  // Add, edit and move carry an object with its own "items" array, while delete carries the array
  // directly. This check looks inside the object form.
  if (items->is_object()) {
    if (auto inner = items->find("items"); inner != items->end() && inner->is_array())
      for (const auto& e : *inner)
        if (e.is_string() && e.get_ref<const std::string&>().empty())
          return base::Fail("items cannot have empty items");
  }

  // The three actions share one path: each is an upsert of the rows followed by a block request.
  if (*action == "add" || *action == "edit" || *action == "move") {
    auto rec = schema::NewIpListUpdateFromGenericMessage(m);
    if (!rec) return base::Fail(base::Errorf("{} error: {}", base::Quote(*action), rec.error()));
    // The decoder has already run Fill, so a blank Comment or Scope has its default by now. With
    // no flags set and an Expiration of 0, the comment reads "IP automatically added with no
    // expiration".
    const auto& it = rec->Items;
    std::vector<IpListModelPtr> rows;
    std::vector<messages::ToBlock> blocks;
    for (const auto& item : it.Items) {
      auto row = NewIpListModelFromStr(item, rec->Purpose);
      // Conversion errors return before the upsert below, so one bad item among ten leaves the
      // database untouched.
      if (!row) return base::Fail(base::Errorf("{} error, failed to convert to DB model: {}", base::Quote(*action), row.error()));
      (*row)->Expiration = it.Expiration;
      (*row)->Comment = it.Comment;
      (*row)->Scope = it.Scope;
      // Manual and FullAccess are assigned just when true; otherwise the row keeps what
      // NewIpListModelFromStr gave it.
      if (it.Manual) (*row)->Manual = 1;
      if (it.FullAccess) (*row)->FullAccess = 1;
      rows.push_back(*row);
      blocks.push_back({.Expiration = it.Expiration,
                        .ListType = rec->Purpose,
                        .AttakerIP = *common::ip::NewPackedIPNetwork(item),
                        .FullAccess = it.FullAccess});
    }
    // All rows or none: a request either takes effect or is refused whole.
    auto written = opts_.repo->UpsertInIpList(rows);
    if (!written) return base::Fail(base::Errorf("{} error, failed to upsert in DB: {}", base::Quote(*action), written.error()));

    GroupIpSyncBuilder sync;
    std::vector<base::Error> errs;
    // For the local scope, the group entries found for the requested rows go out as deletions, cut
    // down to addresses the upsert returned. Filter has to run before WithAddIps, or it would trim
    // the additions too.
    if (it.Scope == messages::kScopeLocal) {
      auto group = opts_.repo->SelectFromIpListGroupSync(rows);
      if (group) {
        sync.WithDeleteIps(*group);
      } else {
        errs.push_back(group.error());
      }
      sync.Filter(*written);
    }
    auto added = opts_.repo->SelectFromIpListGroupSync(*written);
    if (added) {
      sync.WithAddIps(*added);
    } else {
      errs.push_back(added.error());
    }
    // A failed lookup costs sync entries, not the request: the rows are already written and the
    // block must still be sent, so whatever was gathered goes out.
    if (!errs.empty()) logger::S()->Warnf("Couldn't form GroupIpSync entries: {}", base::Error::Join(errs));
    if (!sync.Empty()) Send(MessageType::GroupIPSync, sync.Message());
    return SendBlockUnblockWithTimeout(std::move(blocks), {});
  }

  if (*action == "delete") {
    auto rec = schema::NewIpListDeleteFromGenericMessage(m);
    if (!rec) return base::Fail(base::Errorf("{} {}: {}", "IP_LISTS_UPDATE", *action, rec.error()));
    std::vector<IpListModelPtr> rows, splash;
    std::vector<messages::ToUnblock> unblocks;
    for (const auto& item : rec->Items) {
      auto row = NewIpListModelFromStr(item, rec->Purpose);
      if (!row) return base::Fail(base::Errorf("{} error, failed to convert to DB model: {}", base::Quote(*action), row.error()));
      rows.push_back(*row);
      unblocks.push_back({.AttakerIP = *common::ip::NewPackedIPNetwork(item), .ListType = rec->Purpose});
      // A gray deletion also asks for the splash-screen row of the same address. Its kernel
      // unblock is not queued yet, because that depends on whether such a row turns out to exist.
      if (rec->Purpose == messages::kGray) {
        auto s = NewIpListModelFromStr(item, messages::IpListType(messages::kGraySplashscreen));
        if (!s) return base::Fail(base::Errorf("{} error, failed to convert to DB model: {}", base::Quote(*action), s.error()));
        splash.push_back(*s);
      }
    }
    rows.insert(rows.end(), splash.begin(), splash.end());

    GroupIpSyncBuilder sync;
    // The group entries are looked up while the rows are still in the database. Once the deletion
    // has run, Filter drops entries whose address it did not return: if A and B were requested and
    // just A came back, B's entry is not sent.
    if (auto group = opts_.repo->SelectFromIpListGroupSync(rows)) {
      sync.WithDeleteIps(*group);
    } else {
      logger::S()->Warnf("Couldn't form GroupIpSync entries: {}", group.error());
    }
    auto deleted = opts_.repo->DeleteFromIpList(rows);
    if (!deleted) return base::Fail(base::Errorf("{} error, failed to delete from DB: {}", base::Quote(*action), deleted.error()));
    sync.Filter(*deleted);
    if (!sync.Empty()) Send(MessageType::GroupIPSync, sync.Message());
    // A splash-screen row removed with its gray entry leaves its kernel set
    // as well, so that rows and sets agree.
    for (const auto& r : *deleted)
      if (r->ListName == messages::kGraySplashscreen && rec->Purpose == messages::kGray)
        if (auto n = common::ip::NewPackedIPNetwork(r->IpStr))
          unblocks.push_back({.AttakerIP = *n, .ListType = messages::IpListType(messages::kGraySplashscreen)});
    // The requested items are unblocked whether or not a row was deleted for them. One gray
    // address that also had a splash-screen row therefore gives two unblocks, one per list.
    return SendBlockUnblockWithTimeout({}, std::move(unblocks));
  }

  return base::Fail(fmt::format("action {} is unsupported", base::Quote(*action)));
}

// Turns the asynchronous handling of a block/unblock list into a blocking call: the envelope's
// finalizer puts the result in a shared slot, and this thread sleeps until it is there or the
// deadline passes. Callers can be held for up to listsResponseTimeout.
base::Status GenericSensorPlugin::SendBlockUnblockWithTimeout(std::vector<messages::ToBlock> blocks,
                                                              std::vector<messages::ToUnblock> unblocks) {
  if (blocks.empty() && unblocks.empty()) {
    log_->Debug("Empty block/unblock lists, nothing to send");
    return {};
  }
  // The one outcome the rules manager hands back; it never waits on it.
  struct Slot {
    // The mutex guards outcome. The deadline is set before the slot is shared and just read
    // afterwards.
    std::mutex mu;
    std::condition_variable cv;
    std::optional<base::Status> outcome;
    base::Clock::time_point deadline;
  };
  // Shared ownership lets a finalizer that runs after this method has returned still find the
  // slot. It captures a copy of the log pointer for the same reason and does not touch the plugin
  // itself.
  auto slot = std::make_shared<Slot>();
  slot->deadline = base::DeadlineAfter(opts_.listsResponseTimeout);
  auto log = log_;
  auto env = std::make_shared<messages::Envelope>();
  env->Type = MessageType::BlockUnblockList;
  env->Content = messages::BlockUnblockListMessage{std::move(blocks), std::move(unblocks)};
  env->Finalizer = [slot, log](base::Status st) {
    // The text is taken before the status is moved into the slot further down.
    auto text = st ? std::string("<nil>") : st.error().Message();
    std::unique_lock lk(slot->mu);
    // Past the deadline the waiter gives up, so a late result is logged rather than stored.
    if (base::Clock::now() > slot->deadline) {
      log->Warnf("Finalizer called after timeout: {}", text);
      return;
    }
    // The first result wins; a second call is logged and leaves the stored one as it is.
    if (slot->outcome) {
      log->Warnf("Finalizer: channel full, dropping error: {}", text);
      return;
    }
    slot->outcome = std::move(st);
    // Unlocking first keeps the woken waiter from running straight into a mutex that is still
    // held.
    lk.unlock();
    slot->cv.notify_all();
  };
  // A list the bus refused (it stops first at shutdown) is never handled:
  // nothing to wait for.
  if (bus_ && !bus_->Send(std::move(env))) {
    ++notHanded_;
    return base::Fail("failed to send block/unblock messages: the message bus refused them");
  }
  logger::S()->Debug("waiting until block/unblock message will be handled");

  // The predicate covers a finalizer that ran before the wait began, as well as spurious wakeups.
  std::unique_lock lk(slot->mu);
  slot->cv.wait_until(lk, slot->deadline, [&] { return slot->outcome.has_value(); });
  if (!slot->outcome)
    return base::Fail(fmt::format("failed to proccess block/unblock messages within {}",
                                  base::FormatDuration(opts_.listsResponseTimeout)));
  // There are two layers here: the optional says whether an answer came at all, and the status
  // inside it says whether the list was applied.
  if (!*slot->outcome) return base::Fail(base::Errorf("BlockUnblock list failed {}", slot->outcome->error()));
  logger::S()->Debug("BlockUnblock list handled successfully");
  return {};
}

// --- captcha DoS alert -------------------------------------------------------------

base::Status GenericSensorPlugin::HandleCaptchaDosAlert(const GenericMessage& m) {
  // Until the upsert, an error ends the handling and a rejection returns success with nothing
  // changed or forwarded. After it, failures are just logged, and the alert is sent on even if the
  // block or the connection reset failed.
  auto msg = schema::NewCaptchaDosAlertMessage(m);
  if (!msg) return std::unexpected(msg.error());
  const auto& net = msg->AttackersIp;
  auto row = NewIpListModelFromPipnet(net, messages::IpListType(messages::kBlack));
  row->Expiration = msg->Expiration;
  row->Comment = msg->Message;
  const std::string address = row->IpStr;
  auto log = logger::S();

  auto allowed = opts_.repo->IsAttackersIPWhitelisted(address);
  if (!allowed) return std::unexpected(allowed.error());
  if (*allowed) {
    log->Infof("Rejected: morl is disabled or IP in the whitelist: {}", address);
    return {};
  }
  // A manual blacklist entry takes precedence: returning here keeps its row from being upserted
  // with the alert's comment and expiration.
  auto manual = opts_.repo->GetFromIpListsManual(row, {messages::IpListType(messages::kBlack)});
  if (!manual) return std::unexpected(manual.error());
  if (!manual->empty()) {
    log->Infof("Rejected: IP already manually blacklisted: {}", address);
    return {};
  }
  if (auto w = opts_.repo->UpsertInIpList({row}); !w)
    return base::Fail(fmt::format("failed to update database for ip: {}", address));

  // The gray unblock is queued unconditionally, the splash-screen one just when a row was really
  // deleted, so the request carries one or two unblocks.
  std::vector<messages::ToUnblock> unblocks{{.AttakerIP = net, .ListType = messages::IpListType(messages::kGray)}};
  for (auto list : {messages::kGray, messages::kGraySplashscreen}) {
    auto r = opts_.repo->DeleteFromIpList({NewIpListModelFromPipnet(net, messages::IpListType(list))});
    if (!r) {
      log->Warnf("Failed to delete {} entry for {}: {}", list, address, r.error());
    } else if (list == messages::kGraySplashscreen && !r->empty()) {
      // The splash-screen row is gone, so is its kernel set entry.
      unblocks.push_back({.AttakerIP = net, .ListType = messages::IpListType(list)});
    }
  }
  auto st = SendBlockUnblockWithTimeout(
      {{.Expiration = msg->Expiration, .ListType = messages::IpListType(messages::kBlack), .AttakerIP = net,
        .FullAccess = false}},
      std::move(unblocks));
  if (!st) log->Warnf("failed to apply blacklist for {}: {}", address, st.error());

  // The reset follows the wait for the block, so when the block succeeded, a client that
  // reconnects meets the blacklist.
  auto bytes = common::ip::AddrToIP(net.Address);
  if (auto r = opts_.conntrack->ResetConnection(bytes); !r)
    log->Warnf("failed to reset connection for {}: {}", address, r.error());

  Send(MessageType::CaptchaDosAlert, *msg);
  return {};
}

// --- blocked ports ----------------------------------------------------------------

namespace {

// Addresses that do not parse are logged and left out, and the rest keep their order: three texts
// with one invalid give two networks. If none parse, the callers' loops do nothing and the request
// still succeeds.
std::vector<common::ip::IPNetwork> Networks(const std::vector<std::string>& ips) {
  std::vector<common::ip::IPNetwork> out;
  for (const auto& t : ips) {
    auto n = common::ip::NewPackedIPNetwork(t);
    if (!n) {
      // The text comes from the message and may be of any length, so it is clipped for the log.
      logger::S()->Errorf("invalid address {}", base::Quote(base::ClipText(t, base::kLogTextMax)));
      continue;
    }
    out.push_back(*n);
  }
  return out;
}

}  // namespace

// Decoding comes before the check for port blocking, so a malformed request is reported as such
// even where the feature is absent.
base::Status GenericSensorPlugin::HandleBlockedPortUpdate(const GenericMessage& m) {
  auto rec = schema::DecodeBlockedPortIP(m);
  if (!rec) return base::Fail(base::Errorf("failed to convert to DB model: {}", rec.error()));
  if (!opts_.ports) return base::Fail("port blocking is not available");
  auto& api = *opts_.ports;
  if (rec->Action == "add") {
    if (auto st = api.BlockPort(rec->Items, rec->Comment); !st)
      return base::Fail(base::Errorf("failed to add blocked port: {}", st.error()));
    // The port is already blocked when its exempt addresses are added one by one. If the second of
    // three fails, this handler returns the error and undoes neither the block nor the first
    // exemption.
    for (const auto& n : Networks(rec->IPs))
      if (auto st = api.IgnoreIP(rec->Items, rec->Comment, n); !st)
        return base::Fail(base::Errorf("failed to add ignored ip for blocked port: {}", st.error()));
    return {};
  }
  // An edit passes on the ports and the comment; any addresses in the message are not used.
  if (rec->Action == "edit") {
    if (auto st = api.EditPort(rec->Items, rec->Comment); !st)
      return base::Fail(base::Errorf("failed to Edit blocked port: {}", st.error()));
    return {};
  }
  if (rec->Action == "delete") {
    if (auto st = api.UnblockPort(rec->Items); !st)
      return base::Fail(base::Errorf("failed to delete blocked port: {}", st.error()));
    return {};
  }
  // A message without an action also ends here, since the decoder leaves a missing text field
  // empty.
  return base::Fail(fmt::format("action {} is unsupported", base::Quote(rec->Action)));
}

// Changes just the exempt addresses and takes the same message shape as the port update; the ports
// themselves are neither blocked nor unblocked here.
base::Status GenericSensorPlugin::HandleBlockedPortIpUpdate(const GenericMessage& m) {
  auto rec = schema::DecodeBlockedPortIP(m);
  if (!rec) return base::Fail(base::Errorf("failed to convert to DB model: {}", rec.error()));
  if (!opts_.ports) return base::Fail("port blocking is not available");
  auto& api = *opts_.ports;
  // Add and edit are the same operation: IgnoreIP is called again with the new comment.
  if (rec->Action == "add" || rec->Action == "edit") {
    for (const auto& n : Networks(rec->IPs))
      if (auto st = api.IgnoreIP(rec->Items, rec->Comment, n); !st)
        return base::Fail(base::Errorf("failed to add ignored ip for blocked port: {}", st.error()));
    return {};
  }
  // Removal needs just the ports and the address. It stops at the first failure, and addresses
  // handled before that stay removed.
  if (rec->Action == "delete") {
    for (const auto& n : Networks(rec->IPs))
      if (auto st = api.UnignoreIP(rec->Items, n); !st)
        return base::Fail(base::Errorf("failed to delete ignored ip for blocked port: {}", st.error()));
    return {};
  }
  return base::Fail(fmt::format("action {} is unsupported", base::Quote(rec->Action)));
}

}  // namespace tarrowind::plugins::sensor::generic
