#pragma once
// For the tests of the plugins that send block and unblock lists: the real
// rules manager on the real plugin manager, over the agent's firewall layer
// in the test sandbox's private network namespace, and what the kernel sets
// hold compared with the list rows of the database.
#include <chrono>
#include <ctime>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "base/testing/sandbox.h"
#include "base/testing/testutil.h"
#include "tarrowind/common/config_reader/config_reader.h"
#include "tarrowind/common/db/db.h"
#include "tarrowind/common/db/schema.h"
#include "tarrowind/common/firewall/firewall.h"
#include "tarrowind/common/ipset/model/model.h"
#include "tarrowind/common/strategy/strategy.h"
#include "tarrowind/logger/testcapture.h"
#include "tarrowind/plugins/protector/config.h"
#include "tarrowind/plugins/protector/external_state.h"
#include "tarrowind/plugins/protector/rules_manager.h"
#include "tarrowind/plugins/testing/bus.h"
#include "tarrowind/subsys/calvernet/calvernet.h"
#include "tarrowind/subsys/csf/csf.h"
#include "tarrowind/subsys/smtp_blocking/smtp_blocking.h"

namespace tarrowind::plugins::protector::testing {

// With the web shield and its splash screen on, every list set is wanted.
inline constexpr const char* kMergedConfig = "CALVERNET:\n  enable: true\n  splash_screen: true\n";

// The agent's start-up steps the rules manager relies on, once per test
// program: the process-wide database (opened here unless a test opened it
// already), the merged configuration above, the set model, the firewall
// layer, SMTP blocking and the ipset object. Returns the configuration's
// reader.
inline const std::string& MergedConfigPath() {
  static qtel::testing::TempDir dir;
  static const std::string path = dir / "merged.config";
  return path;
}

inline std::shared_ptr<common::config_reader::ConfigReader> StartFirewallLayer() {
  static const std::shared_ptr<common::config_reader::ConfigReader> reader = [] {
    logger::testing::Capture::Install();
    static qtel::testing::TempDir dir;
    if (!common::db::Instance().RW()) {
      EXPECT_TRUE(common::db::CreateSchema(dir.path()));
      EXPECT_TRUE(common::db::Init(dir.path(), "quorvantel-resident.db", "quorvantel.db", "quorvantel-ipsetlists.db"));
    }
    qtel::testing::WriteFile(MergedConfigPath(), kMergedConfig);
    auto r = common::config_reader::NewConfigReader(MergedConfigPath());
    auto strategy = common::strategy::New(common::config::StrategyConfig{dir / "csf_coop", dir / "primary_ids", {}, {}});
    subsys::calvernet::Init(r, "");
    common::ipset::model::Init(r, strategy);
    common::ipset::model::InitEntities("");
    common::firewall::Init(r, "", "");
    subsys::smtp_blocking::Init(r, subsys::csf::New());
    common::ipset::libipset::InitApi();
    return r;
  }();
  return reader;
}

// Replaces the merged configuration that every part of the firewall layer
// reads; its readers see the new one at once (kMergedConfig by default).
inline void UseMergedConfig(const std::string& yaml) {
  StartFirewallLayer();
  const auto before = std::filesystem::last_write_time(MergedConfigPath());
  qtel::testing::WriteFile(MergedConfigPath(), yaml);
  // A later time as well, so the change shows whatever the clock's ticks.
  std::filesystem::last_write_time(MergedConfigPath(), before + std::chrono::seconds(1));
}

// Between tests: no list rows, no sets of the agent (a set that a rule still
// uses is emptied instead) and no remembered state of the rules-checker.
inline void FreshListsAndSets() {
  StartFirewallLayer();
  EXPECT_TRUE(common::db::Instance().RW()->Exec("DELETE FROM iplist"));
  auto sets = qtel::testing::RunCommand({"ipset", "list", "-n"});
  std::istringstream names(sets.output);
  for (std::string name; names >> name;)
    if (name.starts_with("qtel.") && qtel::testing::RunCommand({"ipset", "destroy", name}).status != 0)
      (void)qtel::testing::RunCommand({"ipset", "flush", name});
  std::filesystem::remove(kExternalStatePath);
  EXPECT_TRUE(State().Load());
}

// The given plugins on a real plugin manager behind the real rules manager,
// which has finished its first set sync once this is built.
class WithRulesManager {
 public:
  static constexpr const char* kSynced = "IP sets verification and initialization completed";
  // The sync's handler has ended, with the rule update that may follow it.
  static constexpr const char* kSyncHandled = "IpsetSync(<nil>) processed";

  explicit WithRulesManager(std::vector<std::shared_ptr<Plugin>> others) : bus_(std::make_shared<BusHandle>()) {
    auto reader = StartFirewallLayer();
    auto& cap = logger::testing::Capture::Install();
    const size_t synced = cap.Count(logger::Level::Info, kSynced);
    const size_t handled = cap.Count(logger::Level::Info, kSyncHandled);
    common::config::ProtectorConfig cfg;
    cfg.CheckInterval = std::chrono::seconds(60);
    cfg.IpsetConsistencyCheckInterval = std::chrono::hours(24);
    cfg.ScriptExecuteTimeout = std::chrono::seconds(90);
    rm_ = NewRulesManager(&common::ipset::model::IpsetApi(), true, std::chrono::seconds(20), reader, cfg);
    others.insert(others.begin(), rm_);
    others.push_back(bus_);
    run_ = std::make_unique<plugins::testing::Running>(std::move(others));
    ready_ = run_->Started() && qtel::testing::WaitUntil(
                                    [&] {
                                      return cap.Count(logger::Level::Info, kSynced) > synced &&
                                             cap.Count(logger::Level::Info, kSyncHandled) > handled;
                                    },
                                    std::chrono::seconds(90));
  }
  bool Ready() const { return ready_; }

  // Puts the lists on the bus as a plugin would; true once the rules
  // manager has applied them without error.
  bool Apply(messages::BlockUnblockListMessage lists) {
    auto done = std::make_shared<std::promise<base::Status>>();
    auto once = std::make_shared<std::once_flag>();
    auto env = std::make_shared<messages::Envelope>();
    env->Type = messages::MessageType::BlockUnblockList;
    env->Content = std::move(lists);
    env->Finalizer = [done, once](base::Status st) { std::call_once(*once, [&] { done->set_value(st); }); };
    auto got = done->get_future();
    bus_->writer->Send(env);
    if (got.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return false;
    auto st = got.get();
    EXPECT_TRUE(st) << st.error().Message();
    return st.has_value();
  }
  // Lists are applied in the order they were put on the bus: once an empty
  // one is through, every list sent before it is applied.
  bool Settled() { return Apply({}); }

 private:
  // Keeps the bus writer for `Apply`.
  struct BusHandle : Plugin {
    std::string Name() const override { return "KernelSetsTestBus"; }
    base::Status Start(std::shared_ptr<Writer> bus) override {
      writer = std::move(bus);
      return {};
    }
    void Stop() override {}
    void Wait() override {}
    std::vector<MessageSubscriber> Subscribers() override { return {}; }
    std::shared_ptr<Writer> writer;
  };

  std::shared_ptr<BusHandle> bus_;
  std::shared_ptr<RulesManager> rm_;
  std::unique_ptr<plugins::testing::Running> run_;
  bool ready_ = false;
};

// `ipset test`: whether the set holds the address.
inline bool InSet(const std::string& set, const std::string& address) {
  return qtel::testing::RunCommand({"ipset", "test", set, address}).status == 0;
}

// Every set's entries, from one `ipset save`.
inline std::map<std::string, std::set<std::string>> AllSets() {
  std::map<std::string, std::set<std::string>> out;
  auto r = qtel::testing::RunCommand({"ipset", "save"});
  EXPECT_EQ(r.status, 0) << r.output;
  std::istringstream in(r.output);
  for (std::string line; std::getline(in, line);) {
    std::istringstream w(line);
    std::string verb, name, member;
    if (!(w >> verb >> name)) continue;
    if (verb == "create") out[name];
    if (verb == "add" && w >> member) out[name].insert(member);
  }
  return out;
}

inline const std::vector<std::string>& ListSetKinds() {
  static const std::vector<std::string> kinds = {"graylist", "graysplashlist", "blacklist", "whitelist",
                                                 "whitelist.full_access"};
  return kinds;
}

// The list sets holding `entry`, such as "qtel.ipv4.whitelist", in name order.
inline std::vector<std::string> SetsHolding(const std::string& entry) {
  std::vector<std::string> out;
  for (const auto& [set, members] : AllSets())
    if (members.contains(entry))
      for (const auto& kind : ListSetKinds())
        if (set == "qtel.ipv4." + kind || set == "qtel.ipv6." + kind) out.push_back(set);
  return out;
}

// How the list sets and the live list rows disagree, one line per entry
// found in one and not in the other; empty when they agree. The loopback
// entries that the full-access set always holds are left out.
inline std::string RowsVersusSets() {
  std::map<std::string, std::set<std::string>> want;
  auto rows = common::db::Instance().RO()->Query(
      "SELECT ip, listname, coalesce(full_access, 0), version FROM iplist "
      "WHERE expiration IS NULL OR expiration = 0 OR expiration > ?",
      static_cast<int64_t>(std::time(nullptr)));
  EXPECT_TRUE(rows);
  while (rows && rows->Next()) {
    std::string ip, list;
    int64_t full = 0, version = 0;
    EXPECT_TRUE(rows->Scan(ip, list, full, version));
    std::string kind = list == "GRAY"                ? "graylist"
                       : list == "GRAY_SPLASHSCREEN" ? "graysplashlist"
                       : list == "BLACK"             ? "blacklist"
                       : list == "WHITE"             ? (full ? "whitelist.full_access" : "whitelist")
                                                     : "";
    if (!kind.empty()) want[fmt::format("qtel.ipv{}.{}", version, kind)].insert(ip);
  }
  std::string out;
  auto all = AllSets();
  for (const char* family : {"ipv4", "ipv6"})
    for (const auto& kind : ListSetKinds()) {
      const std::string set = fmt::format("qtel.{}.{}", family, kind);
      auto got = all[set];
      got.erase("127.0.0.1");
      got.erase("::1");
      for (const auto& m : got)
        if (!want[set].contains(m)) out += set + " holds " + m + " without a row\n";
      for (const auto& m : want[set])
        if (!got.contains(m)) out += set + " lacks " + m + "\n";
    }
  return out;
}

}  // namespace tarrowind::plugins::protector::testing
