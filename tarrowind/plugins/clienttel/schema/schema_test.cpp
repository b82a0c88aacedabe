/*
 * Pins the JSON records by their text, since key order, spacing and number form are part of what
 * is checked. Outbound messages are built by NewClientMessage and encoded by MarshalJSON; inbound
 * lines go through ServerMessage::Decode, whose raw payload text is then handed to a payload
 * decoder. The tables hold the edge cases, among them inputs that must be refused.
 */
#include "tarrowind/plugins/clienttel/schema/schema.h"

#include <gtest/gtest.h>

namespace tarrowind::plugins::clienttel::schema {
namespace {

Identity TestIdentity() { return Identity{nlohmann::json{{"key", "abc"}}, "srv-1"}; }

TEST(ClientMessage, FreshMessageHasSortedKeysNullNameAndZeroSeq) {
  auto m = NewClientMessage("PING", TestIdentity());
  auto text = m.MarshalJSON();
  ASSERT_TRUE(text.has_value()) << text.error().Message();
  // The outer keys are in byte order, but the payload keeps its build order: "version" stands
  // before "_meta" although '_' sorts before 'v'. The random identifier is taken from the message
  // itself.
  std::string want = R"({"license":{"key":"abc"},"message_id":")" + m.MessageID +
                     R"(","method":"PING","name":null,"payload":{"version":")" + AgentVersion() +
                     R"(","_meta":{"per_seq":0}},"rpm_ver":")" + AgentVersion() + R"(","server_id":"srv-1","ver":"2.3"})";
  EXPECT_EQ(*text, want);
  // Canonical lower-case version-4 UUID, new for every message.
  ASSERT_EQ(m.MessageID.size(), 36u);
  // In the 8-4-4-4-12 layout, index 14 (8+1+4+1) is the first digit of the third group, which
  // holds the UUID version.
  EXPECT_EQ(m.MessageID[14], '4');
  EXPECT_EQ(m.MessageID.find_first_of("ABCDEF"), std::string::npos);
  EXPECT_NE(NewClientMessage("PING", TestIdentity()).MessageID, m.MessageID);

  m.SetPerSeq(42);
  EXPECT_NE(m.MarshalJSON()->find(R"("_meta":{"per_seq":42})"), std::string::npos);
}

TEST(ClientMessage, RawPayloadForms) {
  struct Case {
    std::string raw;
    std::string payload;  // empty: encoding fails
  };
  const Case cases[] = {
      {R"({"a":1, "list" : [ 1, {"x":"y"} ], "b":2})", R"([ 1, {"x":"y"} ])"},
      {R"({"a":1,"b":{"list":3}})", R"({"a":1,"b":{"list":3}})"},
      {R"([{"list":1}])", R"([{"list":1}])"},
      {"null", "null"},
      {R"({"li\u0073t":"esc"})", R"("esc")"},
      {R"({"s":"}\"list\":1"})", R"({"s":"}\"list\":1"})"},
      {"", ""},
      {"{not json", ""},
      {std::string("{\"a\":1}\0\"junk", 13), ""},  // pasted as it is, so all of it must be JSON
  };
  for (const auto& c : cases) {
    auto m = NewClientMessage("ALERT", TestIdentity());
    m.RawPayload = c.raw;
    auto text = m.MarshalJSON();
    if (c.payload.empty()) {
      EXPECT_FALSE(text.has_value()) << c.raw;
      continue;
    }
    ASSERT_TRUE(text.has_value()) << c.raw;
    // Matching up to the next key, "rpm_ver", proves that the payload is the whole value and not
    // just its beginning.
    EXPECT_NE(text->find(R"("payload":)" + c.payload + R"(,"rpm_ver")"), std::string::npos) << c.raw << " -> " << *text;
  }
}

TEST(ServerMessage, PerSeqForms) {
  struct Case {
    std::string line;
    bool ok;
    KeepZeroInt seq;
  };
  // -9223372036854775808 is the lowest 64-bit value and passes; 9223372036854775808 is one above
  // the highest and must fail, not wrap.
  const Case cases[] = {
      {R"({"method":"X","payload":{"a":1},"_meta":{"per_seq":7}})", true, 7},
      {R"({"method":"X","_meta":{"per_seq":0}})", true, 0},
      {R"({"method":"X","_meta":{"per_seq":null}})", true, std::nullopt},
      {R"({"method":"X","_meta":null})", true, std::nullopt},
      {R"({"method":"X"})", true, std::nullopt},
      {R"({"method":"X","_meta":{"per_seq":-9223372036854775808}})", true, INT64_MIN},
      {R"({"method":"X","_meta":{"per_seq":9223372036854775808}})", false, std::nullopt},
      {R"({"method":"X","_meta":{"per_seq":1.5}})", false, std::nullopt},
      {R"({"method":"X","_meta":{"per_seq":"5"}})", false, std::nullopt},
      {R"({"method":7})", false, std::nullopt},
      {R"(not json)", false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto m = ServerMessage::Decode(c.line);
    ASSERT_EQ(m.has_value(), c.ok) << c.line;
    if (c.ok) {
      EXPECT_EQ(m->meta.PerSeq, c.seq) << c.line;
    }
  }
  // The blanks around the payload value are not part of its raw text.
  auto m = ServerMessage::Decode(R"({"method":"UPDATE","payload": {"list_type":"WHITE"} ,"extra":1})");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->Method, "UPDATE");
  EXPECT_EQ(m->Payload, R"({"list_type":"WHITE"})");
  auto u = ServerUpdateMessagePayload::Decode(*m->Payload);
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->AgentParams.Subj, "WHITE");
  EXPECT_TRUE(u->AgentParams.Force);
}

TEST(ServerPayloads, ConfigSetDataIsReencodedSorted) {
  // Keys are sorted at both levels while the array keeps its order; 1.50 becomes 1.5 and 0.0000001
  // becomes 1e-7.
  auto p = ServerConfigSetMessagePayload::Decode(R"({"data":{"z":1,"a":{"y":[1.50,2e21,0.0000001],"b":true},"m":null}})");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->Data, R"({"a":{"b":true,"y":[1.5,2e+21,1e-7]},"m":null,"z":1})");
  for (const char* text : {R"({})", R"({"data":null})"}) {
    auto q = ServerConfigSetMessagePayload::Decode(text);
    ASSERT_TRUE(q.has_value());
    EXPECT_FALSE(q->Data.has_value()) << text;
  }
  auto f = ServerMalwareSendFilesMessagePayload::Decode(R"({"reason":"r","files":["/a","/b"]})");
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->Files, (std::vector<std::string>{"/a", "/b"}));
  EXPECT_FALSE(ServerMalwareRescanMessagePayload::Decode(R"({"files":[1]})").has_value());
}

}  // namespace
}  // namespace tarrowind::plugins::clienttel::schema
