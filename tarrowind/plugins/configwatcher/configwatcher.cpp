/*
 * Turns file changes under the settings directory into requests to the companion agent and
 * envelopes on the bus. The watch thread takes events from the watcher, drops those that Counts
 * refuses and passes the path to the debounce handler, which calls React. React and Stop share
 * stopped_ under mu_, while wg_ counts the watch loop and the running reactions. Start must come
 * first, as it sets the bus that React sends to, and Stop must come before Wait, or the loop has
 * no reason to end.
 */
#include "tarrowind/plugins/configwatcher/configwatcher.h"

#include <filesystem>

namespace tarrowind::plugins::configwatcher {
namespace {

namespace fsn = base::fsnotify;

// The two names joined and cleaned, as the settings paths are compared.
std::string CleanJoin(const std::string& dir, const std::string& name) {
  // Cleaning works on the text alone, without looking at the disk. It keeps a trailing slash, so
  // the loop strips it: "/etc/x/" and "d/" give "/etc/x/d". The size test leaves a bare "/" whole.
  std::string p = (std::filesystem::path(dir) / name).lexically_normal().string();
  while (p.size() > 1 && p.ends_with('/')) p.pop_back();
  return p.empty() ? "." : p;
}

}  // namespace

base::Result<std::shared_ptr<ConfigWatcher>> New(base::Duration delay, const std::string& app_conf_dir,
                                                 const std::string& system_conf_dir_name,
                                                 const std::string& local_conf_file_name,
                                                 std::shared_ptr<common::rpc::AgentCommunicator> agent_communicator) {
  auto w = fsn::Watcher::New();
  if (!w) return std::unexpected(w.error());
  if (const auto& why = (*w)->Polling())
    logger::S()->Warnf("ConfigWatcher: no file-change notification ({}), the configuration directories are looked "
                       "at every second instead", *why);
  // The constructor is private, which rules out make_shared here.
  return std::shared_ptr<ConfigWatcher>(new ConfigWatcher(delay, app_conf_dir, CleanJoin(app_conf_dir, system_conf_dir_name),
                                                          CleanJoin(app_conf_dir, local_conf_file_name),
                                                          std::move(agent_communicator), std::move(*w)));
}

ConfigWatcher::ConfigWatcher(base::Duration delay, std::string app_conf_dir, std::string system_conf_dir,
                             std::string local_conf_file, std::shared_ptr<common::rpc::AgentCommunicator> comm,
                             std::unique_ptr<fsn::Watcher> watcher)
    : watcher_(std::move(watcher)),
      app_conf_dir_(std::move(app_conf_dir)),
      system_conf_dir_(std::move(system_conf_dir)),
      local_conf_file_(std::move(local_conf_file)),
      agent_communicator_(std::move(comm)),
      logger_(logger::Named("configwatcher")),
      done_(base::WithCancel(base::Context::Background())),
      dedup_handler_(common::dedup::NewDedupHandler(delay, [this](const std::string& path) { React(path); })) {}

// Safe to run after the owner's own Stop and Wait: Stop returns at once when stopped_ is set, and
// Wait joins just a joinable thread.
ConfigWatcher::~ConfigWatcher() {
  Stop();
  Wait();
  dedup_handler_.reset();
}

// A directory that can't be added is logged and Start still succeeds, so a missing drop-in
// directory does not keep the settings file from being watched.
base::Status ConfigWatcher::Start(std::shared_ptr<Writer> bus) {
  if (auto st = watcher_->Add(app_conf_dir_); !st) {
    logger_->Errorf("failed to add {}: {}", app_conf_dir_, st.error());
  }
  if (auto st = watcher_->Add(system_conf_dir_); !st) {
    logger_->Errorf("failed to add: {}: {}", system_conf_dir_, st.error());
  }
  bus_ = std::move(bus);
  // Counted before the thread exists, so that a Wait right after Start can't find the counter at
  // zero.
  wg_.Add();
  watch_task_ = std::thread([this] {
    WatchLoop();
    wg_.Done();
  });
  logger_->Info("started watching");
  return {};
}

bool ConfigWatcher::Counts(const fsn::Event& ev) const {
  // The prefix test also takes in the drop-in directory's own path, so its creation, seen from the
  // parent directory, counts. Attribute changes and renames alone do not.
  bool ours = ev.name.starts_with(system_conf_dir_) || ev.name == local_conf_file_;
  return ours && (ev.Has(fsn::Create) || ev.Has(fsn::Write) || ev.Has(fsn::Remove));
}

void ConfigWatcher::WatchLoop() {
  for (;;) {
    auto n = watcher_->Next(done_.ctx);
    if (!n) {
      // Next gives nothing both on cancellation and on a closed watcher; the context tells which
      // it was.
      if (done_.ctx.Done()) {
        logger_->Info("received done signal, exiting watch loop");
      } else {
        logger_->Info("events channel closed");
      }
      return;
    }
    if (auto* err = std::get_if<base::Error>(&*n)) {
      logger_->Errorf("error watching dir: {}", *err);
      continue;
    }
    const auto& ev = std::get<fsn::Event>(*n);
    logger_->Debugf("received event: {}", ev.String());
    if (Counts(ev)) dedup_handler_->Handle(ev.name);
  }
}

void ConfigWatcher::React(const std::string& path) {
  {
    // The check and the Add share one lock with Stop's flag: a reaction is either counted before
    // stopped_ is set, and Wait covers it, or it sees the flag and leaves.
    std::lock_guard lk(mu_);
    if (stopped_) return;  // changes not reacted to by Stop are dropped
    wg_.Add();
  }
  // Lowers the counter on every way out, the failed request included.
  struct Done {
    base::WaitGroup& wg;
    ~Done() { wg.Done(); }
  } done{wg_};

  logger_->Infof("reacting to modification event: {}", path);
  // Runs without mu_ held, so a slow answer does not block Stop.
  auto reply = agent_communicator_->SendRequest({{"config", "update"}, {{"data", "{}"}}}, true);
  if (!reply) {
    logger_->Errorf("rpc failed: {}", reply.error());
    return;
  }
  auto env = std::make_shared<messages::Envelope>();
  env->Type = messages::MessageType::UpdateRules;
  env->Content = std::move(*reply);
  bus_->Send(std::move(env));
}

void ConfigWatcher::Stop() {
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  // Cancelled before the watcher is closed, so that the loop finds the context done and logs a
  // stop, not a closed channel.
  done_.cancel();
  watcher_->Close();
  dedup_handler_->Stop();
}

void ConfigWatcher::Wait() {
  wg_.Wait();
  // The loop's Done comes just before its thread ends, so the join is still needed. A plugin that
  // was not started has no joinable thread.
  if (watch_task_.joinable() && watch_task_.get_id() != std::this_thread::get_id()) watch_task_.join();
}

}  // namespace tarrowind::plugins::configwatcher
