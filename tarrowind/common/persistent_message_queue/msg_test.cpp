#include "tarrowind/common/persistent_message_queue/msg.h"

#include <gtest/gtest.h>

#include "tarrowind/messages/messages.h"

namespace tarrowind::common::persistent_message_queue {
namespace {

// A stored message nested too deeply is refused, not read into a value that
// would overflow the stack when written out.
TEST(MsgTest, RefusesTextNestedTooDeeply) {
  auto text = [](size_t levels) {
    return R"({"content":)" + std::string(levels, '[') + std::string(levels, ']') + R"(,"method":"M","tries":0})";
  };
  auto fits = Msg::FromJSON(text(255));
  ASSERT_TRUE(fits) << fits.error().Message();
  auto again = fits->ToJSON();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, text(255));
  auto deep = Msg::FromJSON(text(100000));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().Message(), "json: exceeded max depth");
  auto deep_method = Msg::MethodOf(text(100000));
  ASSERT_FALSE(deep_method);
  EXPECT_EQ(deep_method.error().Message(), "json: exceeded max depth");
}

TEST(MsgTest, RawContentRoundTripsVerbatim) {
  Msg m;
  m.Method = "INCIDENT_LIST";
  m.RawContent = "{ \"b\" : [1, 2.50, 1e3],\n  \"a\": \"x y<&>\" }";
  m.ApiRetriesCount = 2;
  m.TransID = "not written";
  auto text = m.ToJSON();
  ASSERT_TRUE(text);
  // Key order and numbers as they stood; only white space goes.
  EXPECT_EQ(*text,
            R"({"content":{"b":[1,2.50,1e3],"a":"x y\u003c\u0026\u003e"},"method":"INCIDENT_LIST","raw":true,"tries":2})");
  auto back = Msg::FromJSON(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->RawContent, R"({"b":[1,2.50,1e3],"a":"x y\u003c\u0026\u003e"})");
  EXPECT_TRUE(back->Content.is_null());
  EXPECT_EQ(back->Method, "INCIDENT_LIST");
  EXPECT_EQ(back->ApiRetriesCount, 2);
  EXPECT_EQ(back->TransID, "");

  m.RawContent = "{not json";
  EXPECT_FALSE(m.ToJSON());
}

TEST(MsgTest, ContentRoundTripsWithNumbersAsDouble) {
  Msg m;
  m.Method = "ALERT";
  m.Content = {{"n", 5}, {"list", {1, "two"}}, {"nested", {{"k", nullptr}}}};
  auto text = m.ToJSON();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"content":{"list":[1,"two"],"n":5,"nested":{"k":null}},"method":"ALERT","tries":0})");
  auto back = Msg::FromJSON(*text);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->RawContent.empty());
  EXPECT_TRUE(back->Content["n"].is_number_float());
  EXPECT_EQ(back->Content["n"].get<double>(), 5.0);
  EXPECT_TRUE(back->Content["list"][0].is_number_float());

  Msg empty;
  EXPECT_EQ(empty.ToJSON().value(), R"({"content":null,"method":"","tries":0})");

  // Text from outside that is not valid UTF-8 is stored with replacement
  // characters instead of failing (or throwing).
  Msg bad;
  bad.Method = "M\xff";
  bad.Content = {{"ua", "curl\xc3"}};
  auto bad_text = bad.ToJSON();
  ASSERT_TRUE(bad_text);
  auto bad_back = Msg::FromJSON(*bad_text);
  ASSERT_TRUE(bad_back) << *bad_text;
  EXPECT_EQ(bad_back->Method, "M\xef\xbf\xbd");
  EXPECT_EQ(bad_back->Content["ua"], "curl\xef\xbf\xbd");
}

TEST(MsgTest, Reading) {
  struct Case {
    std::string text;
    bool ok;
    std::string method, trans, raw;
    int tries;
  } cases[] = {
      {R"({"method":"M","tries":3,"transaction_id":"t-1","extra":1})", true, "M", "t-1", "", 3},
      {R"({"method":"M","raw":true,"content": [ 1,  {"a":2} ] })", true, "M", "", R"([ 1,  {"a":2} ])", 0},
      {R"({"raw":true,"content":"s\"}"})", true, "", "", R"("s\"}")", 0},
      {R"({"method":"M","raw":false,"content":{"a":1}})", true, "M", "", "", 0},
      {R"({"method":5})", false, "", "", "", 0},
      {R"({"tries":"3"})", false, "", "", "", 0},
      {R"([1])", false, "", "", "", 0},
      {R"({"method":)", false, "", "", "", 0},
      // A member of the content named like a top-level one is content.
      {R"({"content":{"method":"inner","tries":"x"},"method":"M"})", true, "M", "", "", 0},
      // A repeated key counts with its last value.
      {R"({"method":"A","method":"B"})", true, "B", "", "", 0},
      {R"({"method":"A","method":null})", true, "", "", "", 0},
      {R"({"method":"A","method":[1]})", false, "", "", "", 0},
      {R"({"method":null,"tries":null,"raw":null,"transaction_id":null})", true, "", "", "", 0},
      {R"({"raw":"true","method":"M"})", false, "", "", "", 0},
      {R"({"transaction_id":7,"method":"M"})", false, "", "", "", 0},
      {R"({"tries":1.5,"method":"M"})", false, "", "", "", 0},
      {R"({"method":"M"} x)", false, "", "", "", 0},
      {"\"M\"", false, "", "", "", 0},
  };
  for (const auto& c : cases) {
    auto m = Msg::FromJSON(c.text);
    // Counting dropped rows reads only the method: it must refuse the same
    // rows, with the same words, and find the same method.
    auto method = Msg::MethodOf(c.text);
    ASSERT_EQ(method.has_value(), m.has_value()) << c.text;
    if (m) EXPECT_EQ(*method, m->Method) << c.text;
    else EXPECT_EQ(method.error().Message(), m.error().Message()) << c.text;
    ASSERT_EQ(m.has_value(), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(m->Method, c.method) << c.text;
    EXPECT_EQ(m->TransID, c.trans) << c.text;
    EXPECT_EQ(m->RawContent, c.raw) << c.text;
    EXPECT_EQ(m->ApiRetriesCount, c.tries) << c.text;
  }
}

// A list written incident by incident is the same stored text as the list
// held whole as Content: texts Compact escapes, tags, headers, free-form
// data with numbers and an empty list.
// Incident lists and alerts are written straight from their records; the
// bytes are those of the whole document written as a JSON value.
TEST(MsgTest, IncidentsAndAlertsWrittenFromRecordsAreTheDocumentsText) {
  messages::Incident plain;
  plain.Rule = "enhanced_dos";
  plain.Retries = 3;
  plain.Severity = -1;
  plain.Name = "Enhanced DoS detection";
  plain.Message = "from 10.0.0.1: <300> connections & more \xe2\x80\xa8 \"quoted\" \\ end";
  plain.AttackersIP = "10.0.0.1";
  plain.PluginID = "enhanced_dos";
  plain.Timestamp = "1700000000";
  messages::Incident full = plain;
  full.AttackersIP = "2001:db8::1";
  full.Tag = std::vector<std::string>{"noshow", "a<b"};
  full.Advanced.Headers = messages::HeadersData{{"Host", "example.org"}, {"Cookie", "x=1&y=2"}};
  full.Advanced.Uri = "/?q=<script>";
  full.Data = nlohmann::ordered_json::parse(R"({"z":1.5,"a":[1,{"y":null,"b":"\u2029"}],"n":-7})");
  full.Maturity = "9";
  full.Accuracy = "8";
  // Control characters, a line and a paragraph separator at the very end,
  // bytes that are no UTF-8 (written as replacement characters), other
  // scripts, a fractional and a huge number.
  messages::Incident odd = plain;
  odd.Name = std::string("tab\t nl\n cr\r bs\b ff\f nul") + '\0' + " \x01\x1f\x7f end\xe2\x80\xa9";
  odd.Domain = "bad \xff\xfe \xc3( \xe2\x80 \xed\xa0\x80 \xf4\x90\x80\x80 \xe2\x80\xa8";
  odd.Message = "\xd0\x9f\xd1\x80\xd0\xb8 \xe4\xb8\xad \xf0\x9f\x98\x80 \xe2\x80\xa8x";
  odd.Tag = std::vector<std::string>{};
  odd.Advanced.Headers = messages::HeadersData{};
  odd.Timestamp = "1700000000.25";
  odd.Maturity = "18446744073709551615";
  odd.Accuracy = "-1e3";

  const std::vector<std::vector<messages::Incident>> lists = {{}, {plain}, {plain, full, plain}, {odd, full}};
  for (const auto& list : lists) {
    nlohmann::ordered_json whole = nlohmann::ordered_json::array();
    for (const auto& inc : list) whole.push_back(messages::ToJSON(inc).value());
    Msg as_document;
    as_document.Method = "INCIDENT_LIST";
    as_document.Content = nlohmann::json(whole);
    auto by_item = IncidentListMessage("INCIDENT_LIST", list);
    ASSERT_TRUE(by_item) << by_item.error().Message();
    EXPECT_EQ(std::string(by_item->begin(), by_item->end()), as_document.ToJSON().value())
        << list.size() << " incident(s)";
  }
  for (const auto& inc : {plain, full, odd}) {
    messages::MessageSensorAlert alert;
    static_cast<messages::Incident&>(alert) = inc;
    alert.Properties = {1700000600, 3, 600};
    Msg as_document;
    as_document.Method = "ALERT";
    as_document.Content = nlohmann::json(messages::ToJSON(alert).value());
    auto direct = AlertMessage("ALERT", alert);
    ASSERT_TRUE(direct) << direct.error().Message();
    EXPECT_EQ(*direct, as_document.ToJSON().value());
  }

  messages::Incident bad = plain;
  bad.Timestamp = "not a number";
  auto refused = IncidentListMessage("INCIDENT_LIST", {plain, bad});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), messages::ToJSON(bad).error().Message());
  // The first bad number in the record's own order is the one named.
  messages::MessageSensorAlert worse;
  static_cast<messages::Incident&>(worse) = bad;
  worse.Accuracy = "x";
  auto named = AlertMessage("ALERT", worse);
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error().Message(), messages::ToJSON(worse).error().Message());
}

}  // namespace
}  // namespace tarrowind::common::persistent_message_queue
