#pragma once
// Refills the administrator's custom allow and block sets from the "*.txt"
// files of "/etc/quorvantel/whitelist" and "/etc/quorvantel/blacklist" when
// such a file is created, written or removed (ten seconds after the last
// change of it), and when an UpdateCustomList envelope asks.
#include <memory>
#include <string>
#include <thread>

#include "base/context.h"
#include "tarrowind/common/ipset/libipset/libipset.h"
#include "tarrowind/plugins/plugin.h"

namespace tarrowind::plugins::protector {

inline constexpr base::Duration kCustomListsDelay = std::chrono::seconds(10);

class CustomListsWatcher : public Plugin, public WithPriority, public std::enable_shared_from_this<CustomListsWatcher> {
 public:
  CustomListsWatcher(common::ipset::libipset::LibipsetApi* api, bool firewallOn,
                     base::Duration delay = kCustomListsDelay);
  ~CustomListsWatcher() override;

  std::string Name() const override { return "CustomListsWatcher"; }
  int GetShutdownPriority() const override { return 200; }
  base::Status Start(std::shared_ptr<Writer> bus) override;
  void Stop() override;
  void Wait() override;
  std::vector<MessageSubscriber> Subscribers() override;

  void UpdateCustomLists(const messages::Envelope& env);

 private:
  void Watch();

  common::ipset::libipset::LibipsetApi* ipsetapi_;
  bool firewallOn_;
  base::Duration delay_;
  base::WithCancelResult done_ = base::WithCancel(base::Context::Background());
  std::thread watcher_;
};

std::shared_ptr<CustomListsWatcher> NewCustomListsWatcher(common::ipset::libipset::LibipsetApi* api, bool firewallOn);

}  // namespace tarrowind::plugins::protector
