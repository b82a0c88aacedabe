/*
 * Runs one background loop while the strategy is CSF cooperation, and takes networks that CSF
 * newly allows off the agent's blocking lists. Each pass of SyncLists asks the cache for
 * additions, joins them with earlier failures and gives them to UnblockIPs, which looks up the
 * rows, has the kernel sets cleared through the bus, and then deletes the rows. Strategy messages
 * start and stop the loop through CheckStrategy. The mutex covers the bus and the task
 * bookkeeping, and is not held while waiting for a task or for an unblock to be applied.
 */
#include "tarrowind/plugins/ignore_csf_whitelisted/ignore_csf_whitelisted.h"

#include <array>
#include <condition_variable>
#include <optional>
#include <set>
#include <string_view>

#include "base/sync.h"
#include "base/taskgroup.h"
#include "tarrowind/common/db/iplist.h"
#include "tarrowind/common/db/sql.h"

namespace tarrowind::plugins::ignore_csf_whitelisted {

using common::ip::IPNetwork;
using messages::BlockUnblockListMessage;
using messages::MessageType;

namespace {

// The agent's own blocking lists that CSF's allow-listing overrides, in the
// order they are cleared.
constexpr std::array<std::string_view, 3> kLists = {messages::kGray, messages::kBlack, messages::kGraySplashscreen};

// Identity of a network for the duplicate checks below; the version keeps IPv4 and IPv6 apart.
std::string Key(const IPNetwork& n) { return std::to_string(n.Version) + " " + n.PackedNetworkString(); }

// The three list placeholders match the size of kLists; a list added there needs one here and one
// more bound value in ListsHolding.
const common::db::Statement kListsHolding(
    "SELECT DISTINCT listname FROM iplist WHERE network_address = ? AND netmask = ? AND version = ? "
    "AND listname IN (?, ?, ?)");

// The lists among kLists, in their order, that hold a row of the network.
base::Result<std::vector<std::string>> ListsHolding(common::db::DB& db, const IPNetwork& n) {
  auto rows = db.Query(kListsHolding, n.PackedAddress, n.PackedNetmask, n.Version, std::string(kLists[0]),
                       std::string(kLists[1]), std::string(kLists[2]));
  if (!rows) return base::Fail(rows.error());
  std::set<std::string, std::less<>> found;
  while (rows->Next()) {
    std::string list;
    if (auto st = rows->Scan(list); !st) return base::Fail(st.error());
    found.insert(std::move(list));
  }
  // A read that broke off must not pass for a short answer: a list missing here would keep its
  // block with no retry.
  if (auto st = rows->Err(); !st) return base::Fail(st.error());
  std::vector<std::string> out;
  for (auto list : kLists)
    if (found.contains(list)) out.emplace_back(list);
  return out;
}

}  // namespace

// Shared by tasks_ and the thread's own closure, so `finished` outlives whichever lets go first.
struct IgnoreCSFWhitelisted::Task {
  std::thread thread;
  base::StopSignal finished;
};

std::shared_ptr<IgnoreCSFWhitelisted> New(std::shared_ptr<common::strategy::Strategy> strategy,
                                          std::shared_ptr<common::db::DB> db,
                                          std::shared_ptr<common::cache::csf::Lifecycle> csf_cache,
                                          base::Duration sync_period, base::Duration unblock_wait) {
  return std::make_shared<IgnoreCSFWhitelisted>(std::move(strategy), std::move(db), std::move(csf_cache),
                                                sync_period, unblock_wait);
}

IgnoreCSFWhitelisted::IgnoreCSFWhitelisted(std::shared_ptr<common::strategy::Strategy> strategy,
                                           std::shared_ptr<common::db::DB> db,
                                           std::shared_ptr<common::cache::csf::Lifecycle> csf_cache,
                                           base::Duration sync_period, base::Duration unblock_wait)
    : current_strategy_(std::move(strategy)),
      db_(std::move(db)),
      csf_cache_(std::move(csf_cache)),
      sync_period_(sync_period),
      unblock_wait_(unblock_wait),
      logger_(logger::Named(kName)) {}

IgnoreCSFWhitelisted::~IgnoreCSFWhitelisted() {
  Stop();
  Wait();
}

std::vector<MessageSubscriber> IgnoreCSFWhitelisted::Subscribers() {
  // The handler holds a strong reference, so the plugin must be owned by a shared_ptr, as New()
  // makes it.
  return {{MessageType::StrategyChange, [self = shared_from_this()](messages::Envelope env) { self->CheckStrategy(env); }}};
}

base::Status IgnoreCSFWhitelisted::Start(std::shared_ptr<Writer> bus) {
  std::lock_guard lk(mu_);
  // Kept even when the strategy does not call for a task, because CheckStrategy later calls
  // Start(nullptr) and relies on this bus.
  if (bus) bus_ = std::move(bus);
  if (!current_strategy_->Equal(common::kStrategyCSFCoop) || active_) return {};
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto task = std::make_shared<Task>();
  // The thread uses a plain `this`; the destructor's Stop() and Wait() keep the object in place
  // until the loop has ended.
  auto t = base::StartThread([this, ctx, task] {
    SyncLists(ctx);
    task->finished.Close();
  });
  if (!t) {
    // active_ stays false, so the next cooperation message tries again; the caller still gets
    // success.
    logger_->Errorf("Failed to start the CSF allow-list sync: {}", t.error());
    return {};
  }
  task->thread = std::move(*t);
  // The thread is stored and the task listed under one hold of mu_, so Wait() cannot find a task
  // whose thread is not yet set.
  tasks_.push_back(std::move(task));
  stop_current_ = cancel;
  active_ = true;
  return {};
}

void IgnoreCSFWhitelisted::Stop() {
  std::lock_guard lk(mu_);
  if (!active_) return;
  active_ = false;
  // Merely signals the end; the loop may still be finishing a pass until Wait() returns.
  stop_current_();
}

void IgnoreCSFWhitelisted::Wait() {
  std::vector<std::shared_ptr<Task>> tasks;
  {
    std::lock_guard lk(mu_);
    tasks = tasks_;
  }
  // Waited for without mu_, since a running task takes that mutex in ApplyUnblocks and would
  // otherwise deadlock with this call.
  for (const auto& t : tasks) t->finished.Wait();
  // Ended tasks are joined by whichever caller takes them off the list.
  std::vector<std::shared_ptr<Task>> ended;
  {
    std::lock_guard lk(mu_);
    // A task started since the copy was taken is still running and stays on the list. Taking ended
    // ones off under the lock gives each thread a single joiner.
    std::erase_if(tasks_, [&](const std::shared_ptr<Task>& t) {
      if (!t->finished.Closed()) return false;
      ended.push_back(t);
      return true;
    });
  }
  for (const auto& t : ended)
    if (t->thread.joinable() && t->thread.get_id() != std::this_thread::get_id()) t->thread.join();
  csf_cache_->Drop();
}

void IgnoreCSFWhitelisted::CheckStrategy(const messages::Envelope&) {
  if (current_strategy_->Equal(common::kStrategyCSFCoop)) {
    (void)Start(nullptr);
    // Logged for a repeated cooperation message too, although Start() then leaves the running task
    // alone.
    logger_->Infof("Plugin {} activated", kName);
    return;
  }
  // Stop must come first: Wait() alone would block for as long as the loop runs.
  Stop();
  Wait();
  logger_->Infof("Plugin {} deactivated", kName);
}

void IgnoreCSFWhitelisted::SyncLists(const base::Context& done) {
  // Networks whose removal failed: the CSF cache reports a network as new
  // only once, so they are carried to the next pass here.
  std::vector<IPNetwork> retry;
  for (;;) {
    logger_->Debug("Check csf cache");
    std::vector<IPNetwork> networks;
    // A failed load yields no new networks, but those carried over are still tried in this pass.
    if (auto added = csf_cache_->WarmUp(); !added) {
      logger_->Errorf("Failed to load csf cache: {}", added.error());
    } else if (!added->empty()) {
      logger_->Info("CSF cache updated. Update lists");
      networks = std::move(*added);
    }
    std::set<std::string> seen;
    for (const auto& n : networks) seen.insert(Key(n));
    // A carried network that the cache has just reported again is added once.
    for (auto& n : retry)
      if (seen.insert(Key(n)).second) networks.push_back(std::move(n));
    retry = networks.empty() ? std::vector<IPNetwork>{} : UnblockIPs(networks, done);
    // The wait comes after the work, so activation makes its first pass at once; a stop cuts the
    // wait short.
    if (done.WaitFor(sync_period_)) break;
  }
  logger_->Debug("Left from syncLists loop");
}

std::vector<IPNetwork> IgnoreCSFWhitelisted::UnblockIPs(const std::vector<IPNetwork>& networks,
                                                        const base::Context& done) {
  std::vector<IPNetwork> retry;
  std::vector<base::Error> errs;

  // The rows as they stand; only these are unblocked and then deleted.
  BlockUnblockListMessage msg;
  std::vector<IPNetwork> listed;
  for (const auto& n : networks) {
    auto lists = ListsHolding(*db_, n);
    if (!lists) {
      errs.push_back(base::Errorf("failed to look up {}: {}", n.ToString(), lists.error()));
      retry.push_back(n);
      continue;
    }
    // On none of the lists, so there is nothing to undo and no reason to retry.
    if (lists->empty()) continue;
    listed.push_back(n);
    // One entry per list: a network on both BLACK and GRAY_SPLASHSCREEN gives two entries here but
    // one in `listed`.
    for (auto& list : *lists) msg.UnblockList.push_back({n, std::move(list)});
  }

  // Sets first, rows after: a failure in between leaves the rows, and so the
  // address's blocks, to be taken off at the next pass.
  if (!msg.UnblockList.empty()) {
    // Copied because the message is moved away, while the deletions below still need its entries.
    auto entries = msg.UnblockList;
    if (auto st = ApplyUnblocks(std::move(msg), done); !st) {
      errs.push_back(st.error());
      // The batch has a single outcome, so every network in it is retried. After a stop the list
      // is lost with the loop, but Wait() empties the cache and the next activation reports the
      // networks anew.
      retry.insert(retry.end(), listed.begin(), listed.end());
    } else {
      std::set<std::string> failed;
      for (const auto& e : entries) {
        auto del = common::db::DeleteRecordFromLists(*db_, e.AttakerIP, {e.ListType});
        if (del.error) {
          errs.push_back(*del.error);
          // A network whose deletion fails on two lists is carried once; the next lookup finds
          // whichever rows remain.
          if (failed.insert(Key(e.AttakerIP)).second) retry.push_back(e.AttakerIP);
          continue;
        }
        // A count of zero means the row had already gone, so no unblock is reported.
        if (del.count > 0) logger_->Infof("Following IP was unblocked {}", e.AttakerIP.ToString());
      }
    }
  }

  if (!errs.empty()) {
    base::Error err = errs.size() == 1 ? errs[0] : base::Error::Join(std::move(errs));
    logger_->Errorf("Error occured on ip unbocking, {}", err);
  }
  return retry;
}

base::Status IgnoreCSFWhitelisted::ApplyUnblocks(BlockUnblockListMessage msg, const base::Context& done) {
  struct Outcome {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<base::Status> status;
  };
  // Shared with the finaliser, which may be called after this function has timed out and returned.
  auto outcome = std::make_shared<Outcome>();
  auto env = std::make_shared<messages::Envelope>();
  env->Type = MessageType::BlockUnblockList;
  env->Content = std::move(msg);
  env->Finalizer = [outcome](base::Status st) {
    std::lock_guard lk(outcome->mu);
    // The first answer stands; later ones are ignored.
    if (!outcome->status) outcome->status = std::move(st);
    outcome->cv.notify_all();
  };
  std::shared_ptr<Writer> bus;
  {
    std::lock_guard lk(mu_);
    bus = bus_;
  }
  if (!bus || !bus->Send(std::move(env))) return base::Fail("the unblock request was not taken by the bus");

  // Taking the mutex before notifying keeps a stop from falling between the waiter's check and its
  // sleep, where it would go unnoticed until the timeout.
  auto wake = done.OnDone([outcome] {
    std::lock_guard lk(outcome->mu);
    outcome->cv.notify_all();
  });
  std::unique_lock lk(outcome->mu);
  const bool answered =
      outcome->cv.wait_for(lk, unblock_wait_, [&] { return outcome->status.has_value() || done.Done(); });
  // An answer that has arrived wins over a stop or a timeout. Without one, `answered` tells the
  // two apart: false is the timeout, true the stop.
  if (outcome->status) return *outcome->status;
  if (!answered) return base::Fail(fmt::format("the unblock was not applied within {}", base::FormatDuration(unblock_wait_)));
  return base::Fail("stopped before the unblock was applied");
}

}  // namespace tarrowind::plugins::ignore_csf_whitelisted
