/*
 * Runs the plugin on a real manager and database, sends it one envelope of mixed incidents and
 * checks both results: the message the Recorder catches and the rows in iplist. Only two of the
 * six incidents should pass; the others have a wrong rule, a wrong sensor, a manual entry or no
 * valid address.
 */
#include "tarrowind/plugins/whitelist_panel_login/whitelist_panel_login.h"

#include <gtest/gtest.h>

#include "tarrowind/common/db/iplist.h"
#include "tarrowind/plugins/testing/bus.h"
#include "tarrowind/plugins/testing/fixture.h"

namespace tarrowind::plugins::whitelist_panel_login {
namespace {

using messages::Incident;
using messages::MessageType;

class PanelLoginTest : public testing::PolicyFixture {};

Incident Inc(std::string plugin, std::string rule, std::string ip) {
  Incident i;
  i.PluginID = std::move(plugin);
  i.Rule = std::move(rule);
  i.AttackersIP = std::move(ip);
  return i;
}

TEST_F(PanelLoginTest, PanelLoginsAreAllowedForAWhile) {
  // The manual entry is on the BLACK list, yet it still keeps the plugin from allowing the
  // address.
  auto manual = common::db::models::NewIpListModelFromStr("198.51.100.6", "BLACK").value();
  manual->WithManual()->WithExpiration(0);
  ASSERT_TRUE(common::db::UpsertInIpList(RW(), {manual}));
  auto rec = std::make_shared<testing::Recorder>(std::vector<MessageType>{MessageType::BlockUnblockList});
  testing::Running run({New(10800, d_), rec});
  ASSERT_TRUE(run.Started());
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  rec->Send(MessageType::SensorIncident,
            std::vector<Incident>{Inc("ossec", "11009", "198.51.100.4"), Inc("ossec", "11006", "198.51.100.5"),
                                  Inc("ossec", "5710", "198.51.100.9"), Inc("modsec", "11009", "198.51.100.9"),
                                  Inc("ossec", "11009", "198.51.100.6"),  // has a live manual entry
                                  Inc("ossec", "11006", "not an address")},
            "tx-p");
  ASSERT_TRUE(rec->WaitFor(MessageType::BlockUnblockList, 1));
  run.Stop();
  auto envs = rec->Envelopes();
  // One message for the whole envelope, not one for each accepted login.
  ASSERT_EQ(envs.size(), 1u);
  EXPECT_EQ(envs[0].TxID, "tx-p");
  const auto& msg = *envs[0].Content.As<messages::BlockUnblockListMessage>();
  EXPECT_TRUE(msg.UnblockList.empty());
  ASSERT_EQ(msg.BlockList.size(), 2u);
  EXPECT_EQ(msg.BlockList[0].AttakerIP.ToString(), "198.51.100.4");
  EXPECT_TRUE(msg.BlockList[0].FullAccess);
  EXPECT_EQ(msg.BlockList[1].AttakerIP.ToString(), "198.51.100.5");
  EXPECT_FALSE(msg.BlockList[1].FullAccess);
  for (const auto& b : msg.BlockList) {
    EXPECT_EQ(b.ListType, "WHITE");
    // The plugin reads the clock itself, after `now` was taken, hence the margin of 60 seconds.
    EXPECT_NEAR(b.Expiration, now + 10800, 60);
  }
  EXPECT_EQ(Count("SELECT count(*) FROM iplist WHERE listname = 'WHITE' AND comment = "
                  "'Whitelisted for 3 hours due to successful panel login'"),
            2);
  EXPECT_EQ(Count("SELECT count(*) FROM iplist WHERE ip = '198.51.100.4' AND full_access = 1"), 1);
  // NULL, not 0: for rule 11006 the plugin leaves full access unset instead of setting it to
  // false.
  EXPECT_EQ(Count("SELECT count(*) FROM iplist WHERE ip = '198.51.100.5' AND full_access IS NULL"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM iplist WHERE ip IN ('198.51.100.6', '198.51.100.9')"), 1);  // the manual one
}

}  // namespace
}  // namespace tarrowind::plugins::whitelist_panel_login
