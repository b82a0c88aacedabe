#include "tarrowind/plugins/graylist/graylist.h"

#include <chrono>
#include <optional>
#include <utility>

#include "base/textfmt.h"
#include "base/unixtime.h"
#include "tarrowind/common/db/iplist.h"
#include "tarrowind/logger/logger.h"

namespace tarrowind::plugins::graylist {

using messages::IpListType;
using messages::MessageType;


const base::Error& ErrAlertExpired() {
  static const base::Error& e = base::Error::Sentinel("alert expired");
  return e;
}
const base::Error& ErrInvalidAddress() {
  static const base::Error& e = base::Error::Sentinel("invalid address");
  return e;
}
const base::Error& ErrManuallyAdded() {
  static const base::Error& e = base::Error::Sentinel("manually added to DB");
  return e;
}
const base::Error& ErrAlreadyBlacklisted() {
  static const base::Error& e = base::Error::Sentinel("IP is already blacklisted");
  return e;
}
const base::Error& ErrOwnAddress() {
  static const base::Error& e = base::Error::Sentinel("address of this host");
  return e;
}

GrayList::GrayList(std::shared_ptr<common::config_reader::ConfigReader> reader, common::db::Database& database,
                   std::chrono::microseconds roundGather)
    : roundGather_(roundGather), cfgReader_(std::move(reader)), db_(database) {
  UnrecordedBlocks();  // on the metrics endpoint from the start, at 0
}

std::shared_ptr<GrayList> New(std::shared_ptr<common::config_reader::ConfigReader> reader,
                              common::db::Database& database, std::chrono::microseconds roundGather) {
  return std::make_shared<GrayList>(std::move(reader), database, roundGather);
}

void GrayList::EndGathering() {
  std::lock_guard lk(pendingMu_);
  stopping_ = true;
  if (gathering_) pendingCv_.notify_all();
}

common::error_stats::LocalCounter& UnrecordedBlocks() {
  static auto& counter = common::error_stats::GetLocalCounter(
      kUnrecordedBlocksMetric, "Blocks applied without their row in the database, until their expiry or the next sync.");
  return counter;
}

base::Status GrayList::Start(std::shared_ptr<Writer> bus) {
  messageBus_ = std::move(bus);
  return {};
}

std::vector<MessageSubscriber> GrayList::Subscribers() {
  auto cb = [this](messages::Envelope env, messages::HandlingDone done) { Consume(env, std::move(done)); };
  return {{MessageType::SensorAlert, nullptr, cb}, {MessageType::ClientUnblock, nullptr, cb}};
}

void GrayList::Consume(const messages::Envelope& env) { Consume(env, nullptr); }

void GrayList::Consume(const messages::Envelope& env, messages::HandlingDone done) {
  std::vector<Item> items;
  auto alert = [&](const messages::MessageSensorAlert& a) { items.push_back({env.Content, &a, nullptr, env.TxID}); };
  auto unblock = [&](const messages::MessageClientUnblockRequest& u) {
    items.push_back({env.Content, nullptr, &u, env.TxID});
  };
  if (auto* a = env.Content.As<messages::MessageSensorAlert>()) {
    alert(*a);
  } else if (auto* list = env.Content.As<std::vector<messages::MessageSensorAlert>>()) {
    for (const auto& x : *list) alert(x);
  } else if (auto* u = env.Content.As<messages::MessageClientUnblockRequest>()) {
    unblock(*u);
  } else if (auto* ulist = env.Content.As<std::vector<messages::MessageClientUnblockRequest>>()) {
    for (const auto& x : *ulist) unblock(x);
  }
  if (items.empty()) {
    if (done) done();
    return;
  }

  std::unique_lock lk(pendingMu_);
  queued_ += items.size();
  const uint64_t mine = queued_;
  for (auto& i : items) pending_.push_back(std::move(i));
  const bool wait = !done || pending_.size() > kMaxWaitingItems;
  if (done) ends_.push_back(std::move(done));
  if (gathering_ && pending_.size() >= kRoundGatherItems) pendingCv_.notify_all();
  // Whoever finds no handler at work takes everything that waits, ours
  // included. The others leave their items to it, or wait for it, each
  // only until its own items are handled.
  for (;;) {
    if (!handling_ && !pending_.empty()) RunRounds(lk);
    if (!wait || done_ >= mine) return;
    ++waiters_;
    pendingCv_.wait(lk, [&] { return done_ >= mine || (!handling_ && !pending_.empty()); });
    --waiters_;
  }
}

void GrayList::RunRounds(std::unique_lock<std::mutex>& lk) {
  while (!handling_ && !pending_.empty()) {
    handling_ = true;
    if (const auto now = std::chrono::steady_clock::now();
        !stopping_ && pending_.size() < kRoundGatherItems && lastRoundEnd_ && now - *lastRoundEnd_ < roundGather_) {
      gathering_ = true;
      pendingCv_.wait_until(lk, now + roundGather_,
                            [&] { return stopping_ || pending_.size() >= kRoundGatherItems; });
      gathering_ = false;
    }
    auto round = std::move(pending_);
    pending_.clear();
    auto ends = std::move(ends_);
    ends_.clear();
    const uint64_t upto = queued_;
    lk.unlock();
    HandleItems(std::move(round));
    lk.lock();
    lastRoundEnd_ = std::chrono::steady_clock::now();
    done_ = upto;
    handling_ = false;
    if (waiters_ > 0) pendingCv_.notify_all();
    if (ends.empty()) continue;
    // What each handler of these envelopes would have done once its items
    // were handled, in the order they came; another handler may start the
    // next round meanwhile.
    lk.unlock();
    for (auto& end : ends) end();
    lk.lock();
  }
}

void GrayList::HandleItems(std::vector<Item> items) {
  std::lock_guard events(eventsLock_);
  // The blocks of consecutive alerts of one transaction go out together;
  // an unblock request goes out after them, in its own list, so that the
  // rules manager applies both in the order they came.
  // The rows of those alerts are written in one transaction (one commit
  // and one hold of the single writing connection for the lot); when it
  // fails, every row of it is lost and its blocks go out all the same, as
  // for an alert whose row cannot be written.
  messages::BlockUnblockListMessage msg;
  std::string txid;
  Settings settings;
  std::optional<common::db::Tx> tx;
  std::vector<std::string> recorded;  // in `tx`
  Written written;                    // in `tx`
  // The statement of `tx` that failed, logged with its cause where it
  // failed; the transaction is rolled back without saying so again.
  std::optional<base::Error> txFault;
  auto flush = [&] {
    if (tx && !txFault && !written.pending.empty()) {
      if (auto r = common::db::UpsertInIpList(*tx, written.pending); !r) {
        logger::S()->Errorf("Failed to store/update record in \"iplist\" table, for {} list: {}",
                            base::Quote(messages::kGray), r.error());
        txFault = r.error();
      }
    }
    written.clear();
    if (tx) {
      base::Status st = txFault ? base::Status(base::Fail(*txFault)) : tx->Commit();
      if (!st) {
        (void)tx->Rollback();
        if (!txFault)
          logger::S()->Errorf("Failed to store/update record in \"iplist\" table, for {} list: {}",
                              base::Quote(messages::kGray), st.error());
        for (const auto& address : recorded) CountUnrecorded(address, st.error());
      }
      tx.reset();
      recorded.clear();
      txFault.reset();
    }
    if (!msg.BlockList.empty() || !msg.UnblockList.empty()) Send(std::exchange(msg, {}), txid);
  };
  for (auto& i : items) {
    if (i.txid != txid) {
      flush();
      txid = i.txid;
    }
    // The outcomes are for callers that handle one item; here each item has
    // logged what went wrong.
    if (i.alert) {
      const auto& a = *i.alert;
      // Without a transaction (the database cannot be reached), each alert
      // goes its own way and says so.
      if (!tx)
        if (auto t = db_.RW()->Begin()) tx.emplace(std::move(*t));
      auto st = AlertInto(a.PluginID, a.AttackersIP, a.Properties.Expiration, a.Properties.Deep, msg,
                          tx ? &*tx : nullptr, &written, &settings);
      if (tx && st) recorded.push_back(a.AttackersIP);
      // Refusals are no faults of the transaction.
      if (tx && !st && !txFault && !st.error().Is(ErrAlertExpired()) && !st.error().Is(ErrInvalidAddress()) &&
          !st.error().Is(ErrManuallyAdded()) && !st.error().Is(ErrAlreadyBlacklisted()) &&
          !st.error().Is(ErrOwnAddress()))
        txFault = st.error();
    } else {
      flush();
      (void)ProcessUnblock(i.unblock->AttackersIP, i.txid);
    }
  }
  flush();
}

bool GrayList::UseBlacklistForEnhancedDos() const {
  if (!cfgReader_) return false;
  auto s = cfgReader_->GetSection<common::config_reader::EnhancedDos>("ENHANCED_DOS");
  return s && s->Enabled && s->Action == "blacklist";
}

bool GrayList::IsCalvernetEnabled() const {
  if (!cfgReader_) return false;
  auto s = cfgReader_->GetSection<common::config_reader::CalverNet>("CALVERNET");
  return s && s->Enable;
}

void GrayList::Send(messages::BlockUnblockListMessage msg, const std::string& txid) {
  auto env = std::make_shared<messages::Envelope>();
  env->Type = MessageType::BlockUnblockList;
  env->Content = std::move(msg);
  env->TxID = txid;
  messageBus_->Send(std::move(env));
}

base::Status GrayList::ProcessAlert(const std::string& plugin_id, const std::string& address, int64_t expiration,
                                    int64_t depth, const std::string& txid) {
  messages::BlockUnblockListMessage msg;
  auto st = AlertInto(plugin_id, address, expiration, depth, msg, nullptr);
  if (!msg.BlockList.empty() || !msg.UnblockList.empty()) Send(std::move(msg), txid);
  return st;
}

base::Status GrayList::AlertInto(const std::string& plugin_id, const std::string& alerted, int64_t expiration,
                                 int64_t depth, messages::BlockUnblockListMessage& out, common::db::Tx* tx,
                                 Written* written, Settings* settings) {
  auto log = logger::S();
  // Logs write IPv4 clients of a dual-stack socket as ::ffff:a.b.c.d; as
  // IPv6 the address would be a /64 that no IPv4 packet matches.
  const std::string address = common::ip::UnmapText(alerted);
  auto setting = [settings](std::optional<bool> Settings::*kept, auto read) {
    if (!settings) return read();
    auto& v = settings->*kept;
    if (!v) v = read();
    return *v;
  };
  IpListType list(messages::kGray);
  if (plugin_id == "enhanced_dos" &&
      setting(&Settings::blacklistDos, [this] { return UseBlacklistForEnhancedDos(); })) {
    list = IpListType(messages::kBlack);
    expiration = 0;  // never expires
  } else if (plugin_id == "lfd" && !setting(&Settings::calvernet, [this] { return IsCalvernetEnabled(); })) {
    list = IpListType(messages::kBlack);
  }
  log->Infof("Processing alert for: plugin={}, ip={} expiration={} deep={} list={}", base::EscapeClip(plugin_id),
             base::EscapeClip(address), expiration, depth, list);
  if (expiration != 0 && expiration < base::UnixNow()) {
    log->Warn("Alert expired, skipping");
    return base::Fail(ErrAlertExpired());
  }

  // The host never blocks itself: OSSEC's web rules name 127.0.0.1 for
  // every client behind a local proxy. The network is the one the block
  // would take, an IPv6 address's /64.
  auto network = common::ip::NewPackedIPNetwork(address);
  if (network) {
    if (auto own = common::ip::OwnAddressIn(network->Prefix)) {
      log->Warnf("Rejected: {} holds {}, an address of this host, which an alert never blocks", address,
                 own->String());
      return base::Fail(ErrOwnAddress());
    }
  }

  std::lock_guard lk(dbLock_);
  // Inside a transaction everything runs on its connection, which also sees
  // the rows written before in it.
  common::db::Querier& rw = tx ? static_cast<common::db::Querier&>(*tx) : *db_.RW();
  common::db::Querier& ro = tx ? static_cast<common::db::Querier&>(*tx) : *db_.RO();
  // Why the address's row could not be written. The block goes out all the
  // same, bounded by its expiry: a host under attack must not stay open
  // because its disk is full or read-only. The next sync of the sets with
  // the rows takes it out again.
  std::optional<base::Error> fault;
  if (!tx) {
    if (auto st = db_.RW()->Ping(); !st) {
      log->Errorf("Failed to connect to DB: {}", st.error());
      fault = st.error();
    }
  }
  // The stored form of every network left reads back: the only ones whose
  // form does not (IPv6 networks with zero leading 64 bits, or of length 0)
  // hold ::1 and were refused above.
  if (!network) return base::Fail(ErrInvalidAddress());
  const bool gray = list == messages::kGray;
  // Writes the alert's row, replacing the network's row of that list.
  auto newRow = [&] {
    auto row = common::db::models::NewIpListModelFromPipnet(*network, list);
    row->WithExpiration(expiration)->WithDeep(depth)->WithComment(kComment)->WithImportedFrom(kImportedFrom);
    return row;
  };
  auto upsert = [&](common::db::Querier& q) -> base::Result<common::db::models::IpListModelPtr> {
    auto row = newRow();
    if (auto r = common::db::UpsertInIpList(q, {row}); !r) {
      log->Errorf("Failed to store/update record in \"iplist\" table, for {} list: {}", base::Quote(list), r.error());
      return std::unexpected(r.error());
    }
    return row;
  };
  std::string key;
  if (tx && written) {
    key = network->ToString();
    // The same list again within the transaction: nothing the checks read
    // can have changed since they passed (the transaction holds the only
    // write), and the splash-screen row is already gone. The row still takes
    // this alert's values, and its block still goes out.
    if (auto it = written->taken.find(key); it != written->taken.end() && it->second.list == list) {
      if (const auto& row = it->second.pending) {
        row->Ctime = base::UnixNow();
        row->WithExpiration(expiration)->WithDeep(depth);
        out.BlockList.push_back({expiration, list, *network, false});
        return {};
      }
      auto r = upsert(*tx);
      if (!r) CountUnrecorded(address, r.error());
      out.BlockList.push_back({expiration, list, *network, false});
      if (!r) return std::unexpected(r.error());
      return {};
    }
  }
  auto readFailed = [&](const base::Error& e) {
    log->Errorf("Failed to read \"iplist\" table: {}", e);
    fault = e;
  };

  // Inside a transaction the network's rows cannot change under the
  // questions: they are asked in one read, which also says whether there is
  // a splash-screen row to delete at all. Outside one, each is asked only
  // when the answer before it lets the alert go on, and the splash-screen
  // row is looked for by its delete.
  auto readRows = [&]() -> base::Result<common::db::NetworkRows> {
    if (tx)
      return common::db::ReadNetworkRows(*tx, *network, IpListType(messages::kBlack),
                                         IpListType(messages::kGraySplashscreen));
    common::db::NetworkRows rows;
    rows.any_in = true;
    auto manual = common::db::IsIPInListsManual(ro, *network, 1);
    if (!manual) return std::unexpected(manual.error());
    rows.manual = *manual;
    if (rows.manual || !gray) return rows;
    auto black = common::db::IsIPInList(ro, *network, IpListType(messages::kBlack));
    if (!black) return std::unexpected(black.error());
    rows.live_in = *black;
    return rows;
  };
  bool splashRow = true;
  if (!fault) {
    if (auto rows = readRows(); !rows) {
      readFailed(rows.error());
    } else if (rows->manual) {
      log->Infof("IP {} is already manually added to DB", address);
      return base::Fail(ErrManuallyAdded());
    } else if (gray && rows->live_in) {
      log->Infof("IP {} is already blacklisted, skipping graylist addition", address);
      return base::Fail(ErrAlreadyBlacklisted());
    } else {
      splashRow = rows->any_in;
    }
  }

  messages::BlockUnblockListMessage msg;
  if (!fault && splashRow) {
    const std::vector<IpListType> lists{IpListType(messages::kGraySplashscreen)};
    auto splash = tx ? common::db::DeleteRecordFromLists(*tx, *network, lists)
                     : common::db::DeleteRecordFromLists(*db_.RW(), *network, lists);
    if (splash.error) {
      log->Errorf("Failed to delete record from \"iplist\" table, for {} list: {}",
                  base::Quote(messages::kGraySplashscreen), *splash.error);
      fault = *splash.error;
    } else if (splash.count > 0) {
      msg.UnblockList.push_back({*network, IpListType(messages::kGraySplashscreen)});
    }
  }
  bool deferred = false;
  if (!fault && gray && tx && written) {
    // Written when the transaction ends; inside it no BLACK row can appear
    // after the check above.
    auto row = newRow();
    written->taken[key] = {list, row};
    deferred = true;
    written->pending.push_back(std::move(row));
  } else if (!fault) {
    auto written_row = upsert(rw);
    if (!written_row) {
      fault = written_row.error();
    } else if (gray) {
      const auto& row = *written_row;
      // A BLACK row may have appeared while the alert was handled.
      auto black = common::db::IsIPInList(ro, *network, IpListType(messages::kBlack));
      if (!black) return std::unexpected(black.error());
      if (*black) {
        if (tx)
          (void)common::db::DeleteFromIpList(*tx, {row});
        else
          (void)common::db::DeleteFromIpList(*db_.RW(), {row});
        log->Infof("IP {} was blacklisted during graylist processing, rolling back", address);
        return base::Fail(ErrAlreadyBlacklisted());
      }
    }
  }
  if (fault) CountUnrecorded(address, *fault);
  if (!fault && tx && written && !deferred) written->taken[key] = Taken{list, nullptr};
  msg.BlockList.push_back({expiration, list, *network, false});
  for (auto& u : msg.UnblockList) out.UnblockList.push_back(std::move(u));
  out.BlockList.push_back(std::move(msg.BlockList.front()));
  if (fault) return std::unexpected(*fault);
  return {};
}

void GrayList::CountUnrecorded(const std::string& address, const base::Error& err) {
  logger::S()->Warnf("IP {} is blocked without its row in the database, until its expiry or the next sync: {}", address,
                     err);
  UnrecordedBlocks().Increment();
}

base::Status GrayList::ProcessUnblock(const std::string& requested, const std::string& txid) {
  auto log = logger::S();
  const std::string address = common::ip::UnmapText(requested);
  log->Infof("Processing client unblock request for: {}", base::EscapeClip(address));
  std::lock_guard lk(dbLock_);
  auto& rw = *db_.RW();
  // The unblock reaches the kernel sets also when the rows cannot be
  // deleted now.
  if (auto st = rw.Ping(); !st) log->Errorf("Failed to connect to DB: {}", st.error());
  auto network = common::ip::NewPackedIPNetwork(address);
  if (!network || network->ToString().empty()) return base::Fail(ErrInvalidAddress());

  // What leaves the database leaves the kernel sets too: the GRAY entry is
  // always taken out, the BLACK one when its row was deleted.
  messages::BlockUnblockListMessage msg;
  msg.UnblockList.push_back({*network, IpListType(messages::kGray)});
  auto gray = common::db::models::NewIpListModelFromPipnet(*network, IpListType(messages::kGray));
  auto black = common::db::models::NewIpListModelFromPipnet(*network, IpListType(messages::kBlack));
  if (auto deleted = common::db::DeleteFromIpList(rw, {gray, black}); !deleted) {
    log->Errorf("Failed to remove record from \"iplist\" table: {}", deleted.error());
  } else {
    log->Infof("Removed {} record(s) from \"iplist\" table", deleted->size());
    for (const auto& r : *deleted)
      if (r == black) msg.UnblockList.push_back({*network, IpListType(messages::kBlack)});
  }
  Send(std::move(msg), txid);
  return {};
}

}  // namespace tarrowind::plugins::graylist
