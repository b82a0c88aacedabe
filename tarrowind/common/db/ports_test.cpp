/*
 * Checks the port models and their storage functions against a fixture database. The tests write
 * through InTx, which commits, and then read through the RO() handle or count rows, so they see
 * committed state. Short helpers build ports and exceptions from text.
 */
#include "tarrowind/common/db/ports.h"

#include <gtest/gtest.h>

#include "tarrowind/common/db/db_fixture.h"

namespace tarrowind::common::db {
namespace {

using models::NetworkPort;
using models::NewBlockedPort;
using models::NewNetworkPort;

// The word goes through NewNetworkPort, so a protocol that it does not know would be stored as
// empty.
BlockedPortModelPtr Port(int port, const std::string& proto) {
  return NewBlockedPort()->WithPort(port)->WithNetworkPort(NewNetworkPort(proto));
}
// The parse result is dereferenced unchecked, so tests must pass text that is a valid address or
// network.
IgnoredByPortProtoModelPtr Allow(const std::string& ip) {
  return models::NewIgnoredByPortProtoModelFromPipnet(*ip::NewPackedIPNetwork(ip));
}

class PortsTest : public DatabaseFixture {
 protected:
  // Runs `f` in one transaction of the write handle and commits.
  base::Status InTx(const std::function<base::Status(Tx&)>& f) {
    // When `f` fails, the transaction is dropped without a commit and its changes are lost.
    auto tx = RW().Begin();
    if (!tx) return std::unexpected(tx.error());
    auto st = f(*tx);
    if (!st) return st;
    return tx->Commit();
  }
};

TEST(PortModelsTest, NetworkPortWords) {
  for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"all", "all"}, {"tcp", "tcp"}, {"udp", "udp"}, {"TCP", ""}, {"icmp", ""}, {"", ""}})
    EXPECT_EQ(NewNetworkPort(in).value, out) << in;
  // A bare IPv4 address becomes a network of one host, hence the /32.
  EXPECT_EQ(Allow("10.0.0.5")->Ip, "10.0.0.5/32");
  nlohmann::json j = PortProtoPair{22, NetworkPort{"tcp"}};
  EXPECT_EQ(j.dump(), R"({"port":22,"proto":"tcp"})");
  EXPECT_EQ(j.get<PortProtoPair>(), (PortProtoPair{22, NetworkPort{"tcp"}}));
}

TEST_F(PortsTest, UpsertKeepsIdAndExceptionsAndReplacesComment) {
  // The null entry shows that absent rows are skipped and do not fail the call.
  ASSERT_TRUE(InTx([](Tx& tx) { return UpsertInBlockedPort(tx, {Port(22, "tcp")->WithComment("ssh"), nullptr}); }));
  ASSERT_TRUE(InTx([](Tx& tx) {
    return CreateOrUpdateInIgnoredByPortProtoWithBlockedPortId(tx, Port(22, "tcp"), Allow("10.0.0.5")->WithComment("a"));
  }));
  // The id is taken before the second upsert so that the test can prove the row was updated and
  // not replaced; a replaced row would also have lost its exception.
  int64_t id = Count("SELECT id FROM blocked_port");
  ASSERT_TRUE(InTx([](Tx& tx) { return UpsertInBlockedPort(tx, {Port(22, "tcp")->WithComment("other")}); }));
  EXPECT_EQ(Count("SELECT id FROM blocked_port"), id);
  EXPECT_EQ(Count("SELECT count(*) FROM ignored_by_port_proto"), 1);
  std::optional<std::string> comment;
  ASSERT_TRUE(RO().QueryRow("SELECT comment FROM blocked_port").Scan(comment));
  EXPECT_EQ(comment, "other");
  // An unset comment stores NULL over the old one.
  ASSERT_TRUE(InTx([](Tx& tx) { return UpsertInBlockedPort(tx, {Port(22, "tcp")}); }));
  ASSERT_TRUE(RO().QueryRow("SELECT comment FROM blocked_port").Scan(comment));
  EXPECT_FALSE(comment);

  // The exception upsert updates its row in place.
  ASSERT_TRUE(InTx([](Tx& tx) {
    // The same port and address with a new comment must give one row holding "b", not a second row
    // beside "a".
    return CreateOrUpdateInIgnoredByPortProtoWithBlockedPortId(tx, Port(22, "tcp"), Allow("10.0.0.5")->WithComment("b"));
  }));
  EXPECT_EQ(Count("SELECT count(*) FROM ignored_by_port_proto WHERE comment = 'b'"), 1);
}

TEST_F(PortsTest, ExceptionsOfPortsThatAreNotBlocked) {
  // Blocks 22 for udp only, so that 22 tcp differs from a blocked port in nothing but its
  // protocol.
  ASSERT_TRUE(InTx([](Tx& tx) { return UpsertInBlockedPort(tx, {Port(22, "udp")}); }));
  ASSERT_TRUE(InTx([](Tx& tx) {
    // Without a blocked port both calls succeed and write nothing; the count at the end confirms
    // it.
    EXPECT_TRUE(CreateOrUpdateInIgnoredByPortProtoWithBlockedPortId(tx, Port(22, "tcp"), Allow("10.0.0.5")));
    EXPECT_TRUE(DeleteFromIgnoredByPortProtoWithBlockedPortId(tx, Port(22, "tcp"), Allow("10.0.0.5")));
    EXPECT_TRUE(CreateOrUpdateInIgnoredByPortProtoWithBlockedPortId(tx, nullptr, Allow("10.0.0.5")));
    EXPECT_EQ(FindIdInBlockedPort(tx, nullptr).value(), 0);
    // A null port gives the value 0, whereas a port that is not stored gives the no-rows error.
    EXPECT_TRUE(FindIdInBlockedPort(tx, Port(22, "tcp")).error().Is(ErrNoRows()));
    // Absent from a blocked port: an error naming the network.
    auto st = DeleteFromIgnoredByPortProtoWithBlockedPortId(tx, Port(22, "udp"), Allow("10.0.0.5"));
    EXPECT_FALSE(st);
    if (!st) {
      EXPECT_EQ(st.error().Message(), "noop: unable to delete 10.0.0.5/32");
    }
    // The refused delete was expected and checked above, so the transaction still reports success
    // and commits.
    return base::Status{};
  }));
  EXPECT_EQ(Count("SELECT count(*) FROM ignored_by_port_proto"), 0);
}

// Stores a /24 and a single address inside it, then deletes the /24. One row must remain, which
// shows that a delete takes the equal network and not those it contains.
TEST_F(PortsTest, DeleteExceptionMatchesNetworkNotText) {
  ASSERT_TRUE(InTx([](Tx& tx) {
    EXPECT_TRUE(UpsertInBlockedPort(tx, {Port(80, "all")}));
    EXPECT_TRUE(CreateOrUpdateInIgnoredByPortProtoWithBlockedPortId(tx, Port(80, "all"), Allow("10.0.0.0/24")));
    EXPECT_TRUE(CreateOrUpdateInIgnoredByPortProtoWithBlockedPortId(tx, Port(80, "all"), Allow("10.0.0.9")));
    return DeleteFromIgnoredByPortProtoWithBlockedPortId(tx, Port(80, "all"), Allow("10.0.0.0/24"));
  }));
  EXPECT_EQ(Count("SELECT count(*) FROM ignored_by_port_proto"), 1);
}

TEST_F(PortsTest, Readers) {
  ASSERT_TRUE(InTx([](Tx& tx) {
    EXPECT_TRUE(UpsertInBlockedPort(tx, {Port(80, "all"), Port(22, "udp"), Port(22, "tcp")}));
    // Raw SQL is used because the helper could not store "TCP". The reader must still return port
    // 25, with an empty protocol.
    EXPECT_TRUE(tx.Exec("INSERT INTO blocked_port (port, proto) VALUES (25, 'TCP')"));
    EXPECT_TRUE(CreateOrUpdateInIgnoredByPortProtoWithBlockedPortId(tx, Port(22, "tcp"), Allow("10.0.0.1")));
    EXPECT_TRUE(CreateOrUpdateInIgnoredByPortProtoWithBlockedPortId(tx, Port(22, "tcp"), Allow("10.0.0.2")));
    EXPECT_TRUE(CreateOrUpdateInIgnoredByPortProtoWithBlockedPortId(tx, Port(80, "all"), Allow("2001:db8::1")));
    return base::Status{};
  }));
  auto all = FetchAllBlockedPortsDB(RO());
  ASSERT_TRUE(all);
  // Ordered by port and then protocol text, so 22 tcp precedes 22 udp although it was inserted
  // after it.
  std::vector<PortProtoPair> want = {
      {22, NetworkPort{"tcp"}}, {22, NetworkPort{"udp"}}, {25, NetworkPort{}}, {80, NetworkPort{"all"}}};
  EXPECT_EQ(*all, want);

  // Port 22 has two IPv4 exceptions but must be listed once; port 80 has only an IPv6 one and
  // appears only for family 6.
  EXPECT_EQ(Collect(FetchPortProtos(RO(), 4)), (std::vector<PortProtoPair>{{22, NetworkPort{"tcp"}}}));
  EXPECT_EQ(Collect(FetchPortProtos(RO(), 6)), (std::vector<PortProtoPair>{{80, NetworkPort{"all"}}}));
  auto ips = Collect(FetchIgnoredIPsForPortProto(RO(), 22, "tcp", 4));
  // The query sets no order, so the texts are sorted before they are compared.
  std::sort(ips.begin(), ips.end());
  EXPECT_EQ(ips, (std::vector<std::string>{"10.0.0.1/32", "10.0.0.2/32"}));
  EXPECT_TRUE(Collect(FetchIgnoredIPsForPortProto(RO(), 22, "tcp", 6)).empty());

  // Deleting the port takes its exceptions with it (the schema cascades).
  ASSERT_TRUE(InTx([](Tx& tx) { return DeleteFromBlockedPort(tx, {Port(22, "tcp")}); }));
  // Port 22 takes its two exceptions along; the one left belongs to port 80.
  EXPECT_EQ(Count("SELECT count(*) FROM ignored_by_port_proto"), 1);
}

}  // namespace
}  // namespace tarrowind::common::db
