/*
 * Keeps the administrator's custom allow and block sets in step with their list files. Start runs
 * Watch on a thread of its own; Watch creates and watches the two folders and hands matching file
 * events to a debouncer. The debouncer's callback and the bus subscription both end in
 * UpdateCustomLists, which refills both sets while it has the ipset executor to itself. Stop
 * cancels the context the watch loop waits on, and Wait joins the thread. With the firewall off no
 * thread starts, and a request is only logged.
 */
#include "tarrowind/plugins/protector/custom_lists.h"

#include <sys/stat.h>

#include <filesystem>

#include "base/fsnotify/fsnotify.h"
#include "base/taskgroup.h"
#include "tarrowind/common/dedup/dedup.h"
#include "tarrowind/common/ipset/model/filesets.h"
#include "tarrowind/common/ipset/model/housekeeping.h"
#include "tarrowind/logger/logger.h"

namespace tarrowind::plugins::protector {
namespace model = common::ipset::model;
namespace fsn = base::fsnotify;

CustomListsWatcher::CustomListsWatcher(common::ipset::libipset::LibipsetApi* api, bool firewallOn,
                                       base::Duration delay)
    : ipsetapi_(api), firewallOn_(firewallOn), delay_(delay) {}

CustomListsWatcher::~CustomListsWatcher() {
  done_.cancel();
  if (watcher_.joinable()) watcher_.join();
}

std::shared_ptr<CustomListsWatcher> NewCustomListsWatcher(common::ipset::libipset::LibipsetApi* api,
                                                          bool firewallOn) {
  return std::make_shared<CustomListsWatcher>(api, firewallOn);
}

base::Status CustomListsWatcher::Start(std::shared_ptr<Writer>) {
  if (!firewallOn_) {
    logger::S()->Debugf("Firewall disabled");
    return {};
  }
  // The thread shares ownership, so the object outlives Watch even when its other owners let go.
  // This needs an object already held by a shared_ptr, as NewCustomListsWatcher makes it.
  auto t = base::StartThread([self = shared_from_this()] { self->Watch(); });
  if (!t) return base::Fail(t.error());
  watcher_ = std::move(*t);
  return {};
}

// Only signals the loop; the thread is joined in Wait.
void CustomListsWatcher::Stop() { done_.cancel(); }

void CustomListsWatcher::Wait() {
  auto log = logger::S();
  log->Debugf("Waiting for CustomListsWatcher to finish");
  // Not joinable when the firewall is off or the thread could not be started; Wait then returns at
  // once.
  if (watcher_.joinable()) watcher_.join();
  log->Infof("Plugin CustomListsWatcher Finished");
}

std::vector<MessageSubscriber> CustomListsWatcher::Subscribers() {
  // A weak reference keeps the subscriber table from holding the plugin alive; an envelope that
  // comes after its end is ignored.
  std::weak_ptr<CustomListsWatcher> weak = weak_from_this();
  return {{messages::MessageType::UpdateCustomList, [weak](messages::Envelope env) {
             if (auto self = weak.lock()) self->UpdateCustomLists(env);
           }}};
}

void CustomListsWatcher::UpdateCustomLists(const messages::Envelope& env) {
  auto log = logger::S();
  if (!firewallOn_) {
    log->Infof("Got UpdateCustomLists but Firewall disabled");
    return;
  }
  // Without the exclusive hold neither set is touched, and this call does not try again.
  if (!ipsetapi_->AcquireExclusive(env.Context())) {
    log->Errorf("Got UpdateCustomLists but executor is busy");
    return;
  }
  common::ipset::libipset::ExclusiveHold hold(*ipsetapi_);
  model::IPSetCustomWhite white;
  // The two sets are refilled independently: a failure with the allow set is logged and the block
  // set still gets its turn.
  if (auto st = model::ResetForEnabledVersions(white); !st)
    log->Errorf("Unable to reset NewIPSetCustomWhite: {}.", st.error());
  model::IPSetCustomBlack black;
  if (auto st = model::ResetForEnabledVersions(black); !st)
    log->Errorf("Unable to reset IPSetCustomBlack: {}.", st.error());
  log->Infof("IPSet custom black and white lists are updated");
}

void CustomListsWatcher::Watch() {
  auto log = logger::S();
  log->Infof("CustomLists watcher started");
  // Logs the exit on every way out of Watch, the early returns included.
  struct Exit {
    std::shared_ptr<logger::Logger> log;
    ~Exit() { log->Infof("CustomLists watcher exited"); }
  } exit_line{log};

  // The folders have to exist before they can be watched, so they are created first.
  const std::string dirs[] = {model::CustomListDirectory("whitelist"), model::CustomListDirectory("blacklist")};
  for (const auto& d : dirs) {
    std::error_code ec;
    std::filesystem::create_directories(d, ec);
    // The mode of a new folder depends on the process's umask; this sets it explicitly, also on a
    // folder that was already there.
    if (!ec) ::chmod(d.c_str(), 0755);
    if (ec) {
      log->Errorf("CustomLists watcher failed to create folder {}: {}", base::Quote(d), ec.message());
      return;
    }
  }
  auto w = fsn::Watcher::New();
  if (!w) {
    log->Errorf("CustomLists watcher failed to create watcher: {}", w.error());
    return;
  }
  auto& watcher = **w;
  for (const auto& d : dirs) {
    if (auto st = watcher.Add(d); !st) {
      log->Errorf("CustomLists watcher failed to add {} to rules: {}", base::Quote(d), st.error());
      watcher.Close();
      return;
    }
  }
  std::weak_ptr<CustomListsWatcher> weak = weak_from_this();
  auto debouncer = common::dedup::NewDedupHandler(delay_, [weak](const std::string&) {
    if (auto self = weak.lock()) self->UpdateCustomLists(messages::Envelope{});
  });
  const auto& done = done_.ctx;
  while (!done.Done()) {
    auto n = watcher.Next(done);
    // An empty result ends the loop, either because Stop cancelled the context or because the
    // watcher itself ended; only the latter is logged.
    if (!n) {
      if (!done.Done()) log->Debugf("CustomLists watcher channel closed, exiting");
      break;
    }
    // An error from the watcher is logged and the watch goes on.
    if (auto* err = std::get_if<base::Error>(&*n)) {
      log->Errorf("CustomLists watcher path error: {}", *err);
      continue;
    }
    const auto& ev = std::get<fsn::Event>(*n);
    log->Debugf("CustomLists watcher received event: {}", ev.String());
    // Only the end of the name counts: "office.txt" passes, while an editor's "office.txt~" or
    // "office.txt.swp" does not cause a refill.
    if (!ev.name.ends_with(".txt")) {
      log->Debugf("CustomLists watcher skipped event {} by name", base::Quote(ev.name));
      continue;
    }
    // An event can carry several operations and passes if one of these three is among them; a mere
    // change of mode does not.
    if (!ev.Has(fsn::Create) && !ev.Has(fsn::Write) && !ev.Has(fsn::Remove)) {
      log->Debugf("CustomLists watcher skipped event {} by operation {}", base::Quote(ev.name), fsn::OpString(ev.op));
      continue;
    }
    log->Debugf("CustomLists watcher is passing {} for processing", base::Quote(ev.name));
    // The file name is the key, so each file has its own delay. With ten seconds, a file written
    // at 0 s and again at 4 s leads to one refill at about 14 s.
    debouncer->Handle(ev.name);
  }
  debouncer->Stop();
  watcher.Close();
}

}  // namespace tarrowind::plugins::protector
