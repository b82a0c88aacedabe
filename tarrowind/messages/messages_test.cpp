/*
 * Pins down what the message records look like from outside: the log text of an envelope, the JSON
 * that records are written to and read from, the IP set names, the list name conversion, and the
 * check of content against message type. Most tests are tables: a row's record becomes a Content,
 * an Envelope carries it, and String() is compared whole or searched for parts. Addresses pass
 * through the helper Net, which is declared before its first use and defined after it. What
 * AllowContent declares outlives the call, so the test that declares a record of its own does so
 * for RecreateRules, a type that no other test here checks.
 */
#include "tarrowind/messages/messages.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/textfmt.h"

namespace tarrowind::messages {
namespace {

TEST(MessageTypeTest, Names) {
  // 0 is the type of an envelope that was never given one, and 21 is the first value past the
  // unbroken run 1 to 20; 9000 stands apart from that run and needs its own check.
  EXPECT_EQ(ToString(static_cast<MessageType>(0)), "Unknown");
  EXPECT_EQ(ToString(static_cast<MessageType>(21)), "Unknown");
  EXPECT_EQ(ToString(MessageType::GenericQTELMessage), "GenericQTELMessage");
  EXPECT_EQ(ToString(MessageType::SensorIncidentLocalUnreportableList), "SensorIncidentLocalUnreportableList");
  EXPECT_EQ(ToString(MessageType::GeneralMetrics), "GeneralMetrics");
}

TEST(EnvelopeTest, TextForms) {
  Bytes big(300, 'a');
  // The repeating alphabet makes a cut at the wrong place visible: byte 99, the last one shown, is
  // 'v' (99 % 26 = 21), where a run of equal letters would hide a shift.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>('a' + i % 26);
  const std::string first100(big.begin(), big.begin() + 100);
  Incident inc;
  inc.Rule = "942100";
  inc.AttackersIP = "1.2.3.4";

  struct Case {
    const char* name;
    MessageType type;
    std::string method;
    messages::Content content;
    std::string want;
  };
  // The message type picks the form, not the content alone. SensorIncidentList prints only a
  // count, GeneralMetrics prints [] although it holds a metric, and type 9000 prints the method
  // where the others print the type's name. Content of an unexpected type gives a marker in the
  // text instead of an error. "CSF_COOP" is stored as std::string, because Content has a
  // constructor that converts literals.
  const std::vector<Case> cases = {
      {"list of incidents", MessageType::SensorIncidentList, "", std::vector<Incident>{inc, inc},
       "SensorIncidentList(<2 item(s)>)"},
      {"list type with other content", MessageType::SensorIncidentList, "", std::string("x"),
       "SensorIncidentList(<invalid content>)"},
      {"no content", MessageType::UpdateCustomList, "", {}, "UpdateCustomList(<nil>)"},
      {"text content", MessageType::UpdateRules, "", std::string("rules reply"), "UpdateRules(rules reply)"},
      {"strategy", MessageType::StrategyChange, "", "CSF_COOP", "StrategyChange(CSF_COOP)"},
      {"files updated", MessageType::FilesUpdated, "", MessageFilesUpdated{"geo"}, "FilesUpdated({FilesType:geo})"},
      {"unblock request", MessageType::ClientUnblock, "", MessageClientUnblockRequest{"1.2.3.4", {2, 100}},
       "ClientUnblock({AttackersIP:1.2.3.4 Properties:{Deep:2 Expiration:100}})"},
      {"password reset", MessageType::EnduserPasswordReset, "",
       MessageEnduserPasswordReset{std::vector<std::string>{"bob", "ann"}},
       "EnduserPasswordReset({Usernames:[bob ann]})"},
      // The server's names, each escaped and clipped.
      {"password reset of server-made names", MessageType::EnduserPasswordReset, "",
       MessageEnduserPasswordReset{std::vector<std::string>{"bob\nforged", std::string(1 << 20, 'x'), "ann"}},
       "EnduserPasswordReset({Usernames:[bob\\nforged " + std::string(256, 'x') + "... ann]})"},
      // And as many as it likes: ten are shown, and the count of the rest.
      {"password reset of 55,000 names", MessageType::EnduserPasswordReset, "",
       MessageEnduserPasswordReset{[] {
         std::vector<std::string> names;
         // Only the first name carries a line break, so one row shows both the escaping of an item
         // and the cut: 55,000 names less the 10 shown leaves 54,990.
         for (int i = 0; i < 55000; ++i) names.push_back("u" + std::to_string(i) + (i == 0 ? "\n" : ""));
         return names;
       }()},
       "EnduserPasswordReset({Usernames:[u0\\n u1 u2 u3 u4 u5 u6 u7 u8 u9 ...and 54990 more]})"},
      {"bytes, 300 of them", MessageType::GenericQTELMessage, "SOME_METHOD", big,
       "SOME_METHOD(" + first100 + "... with size 300)"},
      {"bytes, few", MessageType::GenericQTELMessage, "M", Bytes{'h', 'i'}, "M(hi... with size 2)"},
      {"9000 without bytes", MessageType::GenericQTELMessage, "M", std::string("hi"), "M(<invalid content>)"},
      {"metrics print as empty list", MessageType::GeneralMetrics, "GENERAL_METRICS",
       std::vector<GeneralMetricsPayload>{{"a", 1}}, "GeneralMetrics([])"},
      {"generic with bytes", MessageType::Generic, "", Bytes{'o', 'k'}, "Generic(ok)"},
      {"unknown type", static_cast<MessageType>(77), "", {}, "Unknown([])"},
  };
  for (const auto& c : cases) {
    Envelope e;
    e.Type = c.type;
    e.Method = c.method;
    e.Content = c.content;
    EXPECT_EQ(e.String(), c.want) << c.name;
  }
}

// The text forms of incidents and alerts, which the log writes for every
// envelope handled, field by field as the product has always written them.
TEST(EnvelopeTest, IncidentAndAlertTextForms) {
  // Left at its defaults to show how absence prints: no tags and no headers give [], null data
  // gives <nil>, and empty texts leave nothing after the colon.
  Incident bare;
  Incident full;
  full.Rule = "33301";
  full.Retries = 2;
  full.Severity = -1;
  full.Name = "WordPress login";
  // Braces must come through as plain text; fmt would read them as replacement fields if a
  // record's text were ever used as a format string.
  full.Message = "msg with {braces} and [brackets]";
  full.AttackersIP = "198.51.100.7";
  full.Domain = "shop.example.test";
  full.PluginID = "modsec";
  full.TransactionID = "ax_1";
  full.AccessDenied = true;
  // Items are not quoted in a list's text form, so these two tags print as [a b c]. The form is
  // for reading and cannot be split back into items.
  full.Tag = std::vector<std::string>{"a", "b c"};
  full.ModsecVersion = "2.9.7";
  full.StatusCode = 403;
  full.EngineMode = "ENABLED";
  full.Timestamp = "1700000000.5";
  full.Advanced.Headers = HeadersData{{"Host", "shop"}, {"Cookie", "x=1"}};
  full.Advanced.Uri = "/wp-login.php";
  full.Advanced.HttpMethod = "POST";
  full.IpWhitelisted = true;
  full.Maturity = "9";
  full.File = "f";
  // "z" stands before "a" on purpose: ordered_json keeps the order of insertion, while plain
  // nlohmann::json would sort the keys and change the printed text.
  full.Data = nlohmann::ordered_json::parse(R"({"z":1,"a":"t"})");
  full.Accuracy = "8";
  MessageSensorAlert alert;
  // Assigns only the Incident part of the alert; Properties is untouched and is filled by the next
  // line in the order Expiration, Deep, TTL.
  static_cast<Incident&>(alert) = full;
  alert.Properties = {1700000600, 3, 600};
  Envelope e;
  e.Type = MessageType::SensorIncident;
  e.Content = std::vector<Incident>{bare, full};
  EXPECT_EQ(e.String(),
            "SensorIncident([{Rule: Retries:0 Severity:0 Name: Message: AttackersIP: Domain: PluginID: TransactionID: "
            "AccessDenied:false Tag:[] ModsecVersion: StatusCode:0 EngineMode: Timestamp: Advanced:{Headers:[] Uri: "
            "HttpMethod:} IpWhitelisted:false Maturity: File: Data:<nil> Accuracy:} "
            "{Rule:33301 Retries:2 Severity:-1 Name:WordPress login Message:msg with {braces} and [brackets] "
            "AttackersIP:198.51.100.7 Domain:shop.example.test PluginID:modsec TransactionID:ax_1 AccessDenied:true "
            "Tag:[a b c] ModsecVersion:2.9.7 StatusCode:403 EngineMode:ENABLED Timestamp:1700000000.5 "
            "Advanced:{Headers:[[\"Host\",\"shop\"] [\"Cookie\",\"x=1\"]] Uri:/wp-login.php HttpMethod:POST} IpWhitelisted:true "
            "Maturity:9 File:f Data:{\"z\":1,\"a\":\"t\"} Accuracy:8}])");
  e.Type = MessageType::SensorAlert;
  e.Content = std::vector<MessageSensorAlert>{alert};
  EXPECT_EQ(e.String(),
            "SensorAlert([{Incident:{Rule:33301 Retries:2 Severity:-1 Name:WordPress login Message:msg with {braces} "
            "and [brackets] AttackersIP:198.51.100.7 Domain:shop.example.test PluginID:modsec TransactionID:ax_1 "
            "AccessDenied:true Tag:[a b c] ModsecVersion:2.9.7 StatusCode:403 EngineMode:ENABLED "
            "Timestamp:1700000000.5 Advanced:{Headers:[[\"Host\",\"shop\"] [\"Cookie\",\"x=1\"]] Uri:/wp-login.php HttpMethod:POST} "
            "IpWhitelisted:true Maturity:9 File:f Data:{\"z\":1,\"a\":\"t\"} Accuracy:8} "
            "Properties:{Expiration:1700000600 Deep:3 TTL:600}}])");
  // A single alert, not a list of them, is printed without the surrounding brackets. The 38
  // characters compared reach just into the first fields, enough to tell the two forms apart.
  e.Content = alert;
  EXPECT_EQ(e.String().substr(0, 38), "SensorAlert({Incident:{Rule:33301 Retr");
}

// A header pair prints as its JSON array whatever its characters hold, with
// what JSON leaves unescaped that does not print escaped as in log lines.
TEST(EnvelopeTest, HeaderPairsPrintAsTheirJSON) {
  // The values cover what JSON escapes itself (quote, backslash, tab, \x01), what it passes
  // through (valid UTF-8, DEL), and empty or spaced names, which must not change the shape of the
  // pair.
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"Host", "shop"},         {"X-Q", "say \"hi\""},  {"X-B", "a\\b"},       {"X-T", "a\tb\x01"},
      {"X-U", "caf\xc3\xa9"}, {"X-D", "del\x7f"},     {"", ""},                {"Na me", "v"},
  };
  for (const auto& [name, value] : pairs) {
    Incident inc;
    inc.Advanced.Headers = HeadersData{{name, value}};
    // The expected text is taken from the JSON library, which writes a pair as a two-element
    // array, so the printed form is held to the library's own escaping rather than to a copy of
    // its rules.
    std::string want = nlohmann::ordered_json(std::pair<std::string, std::string>{name, value}).dump();
    base::EscapeInPlace(want);  // JSON leaves DEL as it is; the log line does not
    EXPECT_NE(PlusV(inc).find("Advanced:{Headers:[" + want + "] Uri:"), std::string::npos) << name << ": " << want;
  }
}

common::ip::IPNetwork Net(const char* text) ;

// Whole UTF-8 without a control byte: a log line that holds it stays one
// line, and the console shows it as written.
bool Printable(const std::string& text) {
  // Where char is signed, bytes of a multi-byte character are negative. Without the c >= 0 test
  // they would count as below 0x20, and a valid "é" (c3 a9) would be refused.
  return base::IsValidUTF8(text) &&
         std::none_of(text.begin(), text.end(), [](char c) { return (c >= 0 && c < 0x20) || c == 0x7f; });
}

// Any request can carry any bytes: every text form of a record holding
// them is whole UTF-8 without control bytes and never throws, and what was
// valid stays as it was.
TEST(EnvelopeTest, TextFormsOfHostileBytes) {
  // Two entries depend on how they are spelled. "\x80" and "b" are separate literals because b is
  // a hex digit and would be read as part of the escape. The NUL entry passes its length, 5,
  // because a string built from the literal alone would end at the NUL.
  const std::vector<std::string> hostile = {
      "\xff\xfe",             // not UTF-8 at all
      "a\x80" "b",            // lone continuation byte
      "cut \xe2\x82",         // sequence cut short
      "\xc0\xaf",             // over-long form
      "ctl \x01\x1b[31m\x7f", // control bytes
      std::string("nul\0x", 5),
      // A request line's path, decoded: a forged log line in red.
      "/attack\n2026-01-01T00:00:00.000Z\tINFO\tforged\x1b[31m",
      "c1 \xc2\x85 and a line separator \xe2\x80\xa8",
  };
  for (const auto& h : hostile) {
    Incident inc;
    inc.Rule = inc.Name = inc.Message = inc.AttackersIP = inc.Domain = inc.PluginID = h;
    // Timestamp and Maturity are numbers kept as text, so they can hold anything until JSON is
    // written; the text form has to cope with them like any other string.
    inc.TransactionID = inc.ModsecVersion = inc.EngineMode = inc.Timestamp = inc.File = inc.Maturity = h;
    inc.Tag = std::vector<std::string>{h, "ok"};
    // A valid pair sits beside the hostile one, so a broken header is printed in a list that also
    // holds good ones.
    inc.Advanced.Headers = HeadersData{{"X-Ok", "caf\xc3\xa9"}, {h, h}};
    inc.Advanced.Uri = inc.Advanced.HttpMethod = h;
    // Data becomes a JSON string that may not be valid UTF-8. With its default error handler
    // nlohmann's dump() throws on such a string, which is why the checks below insist that nothing
    // is thrown.
    inc.Data = h;
    MessageSensorAlert alert;
    static_cast<Incident&>(alert) = inc;
    GroupIpSyncItem item{h, h, h, 1, false};
    Bytes bytes(h.begin(), h.end());
    // With the three bytes added next the total is 102: index 99 holds c3 and index 100 holds a9,
    // so the first 100 bytes end in half a character, which has to come out escaped.
    Bytes long_bytes(99, 'a');
    long_bytes.insert(long_bytes.end(), {0xc3, 0xa9, 0xff});  // the 100-byte cut splits "é"

    struct Case {
      MessageType type;
      messages::Content content;
    };
    const std::vector<Case> cases = {
        {MessageType::SensorIncident, std::vector<Incident>{inc}},
        {MessageType::SensorAlert, alert},
        {MessageType::SensorAlert, std::vector<MessageSensorAlert>{alert, alert}},
        {MessageType::ClientUnblock, MessageClientUnblockRequest{h, {1, 2}}},
        {MessageType::UpdateRules, h},
        {MessageType::GroupIPSyncPush, MessageGroupIpSyncIn{true, std::vector<GroupIpSyncItem>{item}, std::nullopt}},
        {MessageType::EnduserPasswordReset, MessageEnduserPasswordReset{std::vector<std::string>{h}}},
        {MessageType::FilesUpdated, MessageFilesUpdated{h}},
        {MessageType::BlockUnblockList,
         BlockUnblockListMessage{{{1, IpListType(h), Net("1.2.3.4"), false}}, {{Net("1.2.3.4"), IpListType(h)}}}},
        {MessageType::CaptchaDosAlert, CaptchaDosAlertMessage{Net("1.2.3.4"), 1, 2, 3, h}},
        {MessageType::GenericQTELMessage, bytes},
        {MessageType::GenericQTELMessage, long_bytes},
        {MessageType::Generic, bytes},
    };
    for (const auto& c : cases) {
      Envelope e;
      e.Type = c.type;
      // For type 9000 the method is itself part of the text, so the hostile bytes reach the line
      // through the envelope as well as through the content.
      e.Method = h;
      e.Content = c.content;
      std::string text;
      ASSERT_NO_THROW(text = e.String()) << base::Quote(h) << " " << ToString(c.type);
      EXPECT_TRUE(Printable(text)) << base::Quote(text);
    }
    std::string text;
    // The records are also printed directly, without an envelope, which shows that their own text
    // forms escape and do not rely on Envelope::String to do it.
    ASSERT_NO_THROW(text = PlusV(inc));
    EXPECT_TRUE(Printable(text)) << base::Quote(text);
    ASSERT_NO_THROW(text = PlusV(alert));
    EXPECT_TRUE(Printable(text)) << base::Quote(text);
    ASSERT_NO_THROW(text = PlusV(item));
    EXPECT_TRUE(Printable(text)) << base::Quote(text);
  }

  // The header that stopped the agent: its pair prints with U+FFFD in place
  // of each broken byte.
  Incident inc;
  inc.Advanced.Headers = HeadersData{{"X-Bad", "\xff\xfe"}};
  EXPECT_NE(PlusV(inc).find("Headers:[[\"X-Bad\",\"\uFFFD\uFFFD\"]]"), std::string::npos) << PlusV(inc);
  // Other texts show the bytes they hold, escaped as log lines escape them.
  inc.Advanced.Uri = "/attack\n\x1b[31m\xff caf\xc3\xa9";
  // The length is given because the text holds a NUL: 4 + 1 + 3 = 8 bytes. The expected text shows
  // that printing goes on past it, as full\x00log.
  inc.Message = std::string("full\0log", 8);
  EXPECT_NE(PlusV(inc).find("Message:full\\x00log "), std::string::npos) << PlusV(inc);
  EXPECT_NE(PlusV(inc).find("Uri:/attack\\n\\x1b[31m\\xff caf\xc3\xa9 HttpMethod:"), std::string::npos) << PlusV(inc);
}

common::ip::IPNetwork Net(const char* text) {
  auto n = common::ip::NewPackedIPNetwork(text);
  EXPECT_TRUE(n.has_value()) << text;
  return n.value_or(common::ip::IPNetwork{});
}

TEST(EnvelopeTest, ListMessageTextForms) {
  BlockUnblockListMessage m;
  m.BlockList = {{100, "GRAY", Net("1.2.3.4"), false}, {0, "WHITE", Net("2001:db8::1"), true}};
  // The field order differs from the line above: ToUnblock starts with the network, while ToBlock
  // starts with the expiration and list type and has the network third.
  m.UnblockList = {{Net("10.0.0.0/8"), "BLACK"}};
  Envelope e;
  e.Type = MessageType::BlockUnblockList;
  e.Content = m;
  EXPECT_EQ(e.String(),
            R"(BlockUnblockList({BlockList:[{(IPv4("1.2.3.4/32"), "GRAY"): {Expiration: 100, FullAccess: false}}, )"
            R"({(IPv6("2001:db8::/64"), "WHITE"): {Expiration: 0, FullAccess: true}}], )"
            R"(UnblockList:[{(IPv4("10.0.0.0/8"), "BLACK")}]}))");
  // Empty lists still print both names, so a message that changes nothing can be told from one
  // with the wrong content, which prints the marker checked next.
  e.Content = BlockUnblockListMessage{};
  EXPECT_EQ(e.String(), "BlockUnblockList({BlockList:[], UnblockList:[]})");
  e.Content = std::string("x");
  EXPECT_EQ(e.String(), "BlockUnblockList(<invalid content>)");

  Envelope c;
  c.Type = MessageType::CaptchaDosAlert;
  c.Content = CaptchaDosAlertMessage{Net("1.2.3.4"), 10, 20, 30, "too \"many\""};
  EXPECT_EQ(c.String(),
            R"(CaptchaDosAlert({Attackers IP: IPv4("1.2.3.4/32"), Expiration: 10, Ttl: 20, Timestamp: 30, Message: "too \"many\""}))");
  // Unlike the text form, the JSON uses the struct's field names and spells the network out. The
  // packed address is the four octets as one number: 1 * 16777216 + 2 * 65536 + 3 * 256 + 4 =
  // 16909060. As() returns null for any other type; it can be dereferenced here because the
  // content was set just above.
  EXPECT_EQ(ToJSON(*c.Content.As<CaptchaDosAlertMessage>()).dump(),
            R"({"AttackersIp":{"Address":"1.2.3.4","Prefix":"1.2.3.4/32","Netmask":"255.255.255.255",)"
            R"("PackedAddress":16909060,"PackedNetmask":4294967295,"Version":4},"Expiration":10,"Ttl":20,)"
            R"("Timestamp":30,"Message":"too \"many\""})");
}

TEST(ListTypeTest, IPSetNames) {
  struct Case {
    std::string type;
    bool full;
    const char* net;
    std::string want;
  };
  // The network's family chooses ipv4 or ipv6. Full access changes the name for WHITE, but the
  // BLACK row shows the flag set and the plain name returned.
  const std::vector<Case> cases = {
      {"GRAY", false, "1.2.3.4", "qtel.ipv4.graylist"},
      {"BLACK", true, "2001:db8::1", "qtel.ipv6.blacklist"},
      {"WHITE", true, "2001:db8::1", "qtel.ipv6.whitelist.full_access"},
      {"WHITE", false, "1.2.3.4", "qtel.ipv4.whitelist"},
      {"IGNORE", false, "1.2.3.4", "qtel.ipv4.ignorelist"},
      {"GRAY_SPLASHSCREEN", false, "::1", "qtel.ipv6.graysplashlist"},
  };
  for (const auto& c : cases) {
    auto name = GetIPSetName(c.type, c.full, Net(c.net));
    ASSERT_TRUE(name.has_value()) << c.type;
    EXPECT_EQ(*name, c.want);
  }
  // Set names need the exact list type: "gray" is refused here, although ConvertListType accepts
  // other letter cases.
  auto bad = GetIPSetName("gray", false, Net("1.2.3.4"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "Unsupported list type: gray");
  // The refused type is quoted in the error, so its line break and tabs must appear there as \n
  // and \t; otherwise logging the error would begin a new line with text chosen by the sender.
  auto forged = GetIPSetName("WHITE\n2026-01-01T00:00:00.000Z\tERROR\tFORGED", false, Net("1.2.3.4"));
  ASSERT_FALSE(forged.has_value());
  EXPECT_EQ(forged.error().Message(), "Unsupported list type: WHITE\\n2026-01-01T00:00:00.000Z\\tERROR\\tFORGED");
}

// The text forms go into the manager's line about every envelope: a batch
// or a push of any length prints its first items and the count of the rest.
TEST(EnvelopeTest, LongListsPrintTheirFirstItemsAndACount) {
  Incident inc;
  inc.Rule = "r1";
  // Tags and headers are lists inside each incident and are cut on their own: 500 tags show 10 and
  // "490 more", 300 headers show 10 and "290 more", whatever happens to the outer list.
  inc.Tag = std::vector<std::string>(500, "tag");
  inc.Advanced.Headers = HeadersData(300, {"Host", "example.com"});
  GroupIpSyncItem item{"192.0.2.1", "WHITE", "", 0, false};
  BlockUnblockListMessage lists;
  lists.BlockList.assign(1000, {0, "BLACK", Net("192.0.2.1"), false});
  lists.UnblockList.assign(2000, {Net("192.0.2.2"), "GRAY"});
  struct Case {
    const char* name;
    MessageType type;
    Content content;
    std::vector<std::string> want;  // parts the text holds
  };
  // The group push tests both ends: 100,000 additions leave 99,990 uncounted items to report, and
  // 11 deletions are just past the limit and must say "1 more".
  const std::vector<Case> cases = {
      {"incidents", MessageType::SensorIncident, std::vector<Incident>(20000, inc),
       {"SensorIncident([{Rule:r1 ", " ...and 19990 more])", "Tag:[tag tag tag tag tag tag tag tag tag tag ...and 490 more]",
        R"(["Host","example.com"] ...and 290 more] Uri:)"}},
      {"alerts", MessageType::SensorAlert, std::vector<MessageSensorAlert>(3000, MessageSensorAlert{inc, {}}),
       {"SensorAlert([{Incident:{Rule:r1 ", " ...and 2990 more])"}},
      {"block lists", MessageType::BlockUnblockList, lists,
       {R"(FullAccess: false}}, ...and 990 more], UnblockList:[{(IPv4("192.0.2.2/32"), "GRAY")}, )",
        R"("GRAY")}, ...and 1990 more]})"}},
      {"group push", MessageType::GroupIPSyncPush,
       MessageGroupIpSyncIn{false, std::vector<GroupIpSyncItem>(100000, item), std::vector<GroupIpSyncItem>(11, item)},
       {"GroupIPSyncPush({DropIPs:false Add:[{IP:192.0.2.1 List:WHITE ", "...and 99990 more] Del:[",
        "FullAccess:false} ...and 1 more]})"}},
  };
  for (const auto& c : cases) {
    Envelope e;
    e.Type = c.type;
    e.Content = c.content;
    const std::string text = e.String();
    // Bounds the whole line whatever the input size. In the first case ten incidents are shown
    // with ten headers each, so a hundred pairs of 22 characters are printed instead of the 300
    // pairs in each of 20,000 incidents.
    EXPECT_LT(text.size(), 16u * 1024) << c.name;
    for (const auto& part : c.want)
      EXPECT_NE(text.find(part), std::string::npos) << c.name << ": " << part << "\n" << text.substr(0, 4000);
  }
  // Ten items are all shown.
  Envelope ten;
  ten.Type = MessageType::SensorIncident;
  ten.Content = std::vector<Incident>(10, Incident{});
  // The boundary below the 11-item case: exactly ten items leave no tail. Default incidents hold
  // no text of their own, so the word can only come from the count.
  EXPECT_EQ(ten.String().find("more"), std::string::npos);
}

TEST(EnvelopeTest, CopiesShareContentAndContextOnlyWhenPresent) {
  Envelope e;
  e.Content = std::vector<Incident>{Incident{}};
  Envelope copy = e;
  // Compares addresses, not values: equal pointers prove that both envelopes hold the same record,
  // where comparing contents would also pass for a deep copy.
  EXPECT_EQ(copy.Content.As<std::vector<Incident>>(), e.Content.As<std::vector<Incident>>());
  EXPECT_EQ(e.Content.As<std::string>(), nullptr);

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  e.SetContext(ctx);
  // Cancelled before the check, so that a wrongly stored context would show as done; Context() has
  // to fall back to the background context instead.
  cancel();
  EXPECT_FALSE(e.Context().Done()) << "an envelope made without a context stays without";

  auto [own, cancelOwn] = base::WithCancel(base::Context::Background());
  Envelope withCtx(own);
  auto [repl, cancelRepl] = base::WithCancel(base::Context::Background());
  withCtx.SetContext(repl);
  // Only the replacement is cancelled, so the envelope can report done only if SetContext really
  // swapped its original context.
  cancelRepl();
  EXPECT_TRUE(withCtx.Context().Done());
}

TEST(IncidentJSONTest, WritesEveryKeyInOrder) {
  Incident inc;
  inc.Rule = "1";
  inc.Timestamp = "";
  auto j = ToJSON(inc);
  ASSERT_TRUE(j.has_value());
  // The whole text is compared because key order counts, too. Empty number texts are written as 0,
  // while tags and headers that are absent are written as null.
  EXPECT_EQ(j->dump(),
            R"({"rule":"1","retries":0,"severity":0,"name":"","message":"","attackers_ip":"","domain":"",)"
            R"("plugin_id":"","transaction_id":"","access_denied":false,"tag":null,"modsec_version":"",)"
            R"("status_code":0,"engine_mode":"","timestamp":0,"advanced":{"headers":null,"uri":"","http_method":""},)"
            R"("ip_whitelisted":false,"maturity":0,"file":"","data":null,"accuracy":0})");

  inc.Timestamp = "1700000000";
  inc.Maturity = "9";
  inc.Accuracy = "0.5";
  // Present but empty is not the same as absent: this list is written as [], while the unset one
  // above gave null.
  inc.Tag = std::vector<std::string>{};
  inc.Advanced.Headers = HeadersData{{"Host", "example.com"}};
  inc.Data = nlohmann::ordered_json{{"k", 1}};
  j = ToJSON(inc);
  ASSERT_TRUE(j.has_value());
  // Dumping the value shows that it is a bare number; a JSON string would come out with quotes
  // around it.
  EXPECT_EQ((*j)["timestamp"].dump(), "1700000000");
  EXPECT_EQ((*j)["accuracy"].dump(), "0.5");
  EXPECT_EQ((*j)["tag"].dump(), "[]");
  EXPECT_EQ((*j)["advanced"]["headers"].dump(), R"([["Host","example.com"]])");
  EXPECT_EQ((*j)["data"].dump(), R"({"k":1})");

  // Not a number, or a number no double holds: an error, never an exception.
  for (const char* text : {"yesterday", "1e999", "-1e999"}) {
    // The other number fields were written without trouble above, so the timestamp alone causes
    // the failure. 1e999 is well-formed but beyond a double's range, which ends near 1.8e308.
    inc.Timestamp = text;
    EXPECT_FALSE(ToJSON(inc).has_value()) << text;
  }
}

TEST(IncidentJSONTest, ReadsNumbersAsNumberOrText) {
  auto j = nlohmann::json::parse(
      R"({"rule":"942100","retries":2,"timestamp":"1700000000","maturity":9,"accuracy":"","tag":["a","b"],)"
      R"("advanced":{"headers":[["X","y"]],"uri":"/x","http_method":"GET"},"unknown":1,"data":[1,2],"domain":null})");
  Incident inc;
  // Fields kept as number text take either form: "1700000000" stays as it is, 9 becomes "9", and
  // empty text stays empty. The null domain and the unknown key must not make the read fail.
  ASSERT_TRUE(FromJSON(j, inc).has_value());
  EXPECT_EQ(inc.Rule, "942100");
  EXPECT_EQ(inc.Retries, 2);
  EXPECT_EQ(inc.Timestamp, "1700000000");
  EXPECT_EQ(inc.Maturity, "9");
  EXPECT_EQ(inc.Accuracy, "");
  ASSERT_TRUE(inc.Tag.has_value());
  EXPECT_EQ(inc.Tag->size(), 2u);
  ASSERT_TRUE(inc.Advanced.Headers.has_value());
  EXPECT_EQ((*inc.Advanced.Headers)[0].second, "y");
  EXPECT_EQ(inc.Data.dump(), "[1,2]");

  // Each text breaks one rule. Retries is a plain integer, so "2" is refused there although a
  // timestamp may be text; a timestamp must still look like a number; 1 does not stand for true;
  // and the top level has to be an object.
  const char* bad[] = {
      R"({"retries":"2"})",
      R"({"timestamp":"soon"})",
      R"({"timestamp":true})",
      R"({"tag":"a"})",
      R"({"access_denied":1})",
      R"([1])",
  };
  for (const char* text : bad) {
    Incident out;
    EXPECT_FALSE(FromJSON(nlohmann::json::parse(text), out).has_value()) << text;
  }
}

// Free-form "data" from outside may nest only so deep: writing out or
// copying a deeper value would overflow the stack.
TEST(IncidentJSONTest, RefusesDataNestedTooDeeply) {
  // Builds arrays inside one another: nested(3) gives [[[]]]. With the enclosing object, 255
  // arrays make 256 levels, which must still be accepted, and they print as 2 * 255 = 510
  // characters.
  auto nested = [](size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  // The object itself is the first level.
  auto fits = nlohmann::json::parse(R"({"rule":"1","data":)" + nested(255) + "}");
  Incident ok;
  ASSERT_TRUE(FromJSON(fits, ok).has_value());
  EXPECT_EQ(ok.Data.dump().size(), 510u);

  // Parsing succeeds even at this depth, so the refusal has to come from FromJSON, before the
  // value is copied into the record.
  auto deep = nlohmann::json::parse(R"({"rule":"1","data":)" + nested(100000) + "}");
  for (int kind = 0; kind < 2; ++kind) {
    Incident inc;
    MessageSensorAlert alert;
    // Both overloads are tried because an alert carries the same free-form data as an incident and
    // has to refuse it with the same error.
    auto st = kind == 0 ? FromJSON(deep, inc) : FromJSON(deep, alert);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), "json: exceeded max depth");
  }
}

TEST(RecordJSONTest, AlertKeepsIncidentKeysAtTopLevel) {
  MessageSensorAlert a;
  a.AttackersIP = "1.2.3.4";
  a.Properties = {100, 2, 60};
  auto j = ToJSON(a);
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ((*j)["attackers_ip"], "1.2.3.4");
  // back() is the last value of the object, so this also shows that the properties follow the
  // incident's keys instead of preceding or wrapping them.
  EXPECT_EQ(j->back().dump(), R"({"expiration":100,"deep":2,"ttl":60})");

  MessageSensorAlert back;
  // The text is parsed again because FromJSON takes nlohmann::json, while ToJSON returns the
  // ordered variant, which is a different type.
  ASSERT_TRUE(FromJSON(nlohmann::json::parse(j->dump()), back).has_value());
  EXPECT_EQ(back.AttackersIP, "1.2.3.4");
  EXPECT_EQ(back.Properties.TTL, 60);

  MessageGroupIpSyncIn in;
  ASSERT_TRUE(FromJSON(nlohmann::json::parse(
                           R"({"drop_ips":true,"add":[{"ip":"1.2.3.4","list":"WHITE","expiration":5,"full_access":true}]})"),
                       in)
                  .has_value());
  EXPECT_TRUE(in.DropIPs);
  ASSERT_TRUE(in.Add.has_value());
  EXPECT_TRUE((*in.Add)[0].FullAccess);
  EXPECT_FALSE(in.Del.has_value());
  // The input had no comment and no "del". Writing fills in every key: the missing text becomes an
  // empty string, and the list that was never sent becomes null, not [].
  EXPECT_EQ(ToJSON(in).dump(),
            R"({"drop_ips":true,"add":[{"ip":"1.2.3.4","list":"WHITE","comment":"","expiration":5,"full_access":true}],"del":null})");
  // Deep comes first in this record and expiration second, the reverse of an alert's properties,
  // so {1, 2} means depth 1 and expiration 2.
  EXPECT_EQ(ToJSON(MessageClientUnblockRequest{"::1", {1, 2}}).dump(),
            R"({"attackers_ip":"::1","properties":{"deep":1,"expiration":2}})");
  EXPECT_EQ(ToJSON(GeneralMetricsPayload{"cpu", 0.25}).dump(), R"({"name":"cpu","value":0.25})");
}

TEST(ListTypeTest, ConvertListType) {
  // Known names match in any of the letter cases tried here and come out as the constant's
  // spelling; an unknown name keeps its own case, as "Purple" does.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Drop", "BLACK"}, {"black", "BLACK"}, {"GRAY", "GRAY"},   {"captcha", "GRAY"},
      {"White", "WHITE"}, {"splashScreen", "GRAY_SPLASHSCREEN"}, {"Purple", "Purple"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ConvertListType(in), want) << in;
}

TEST(LookupTablesTest, FilesTypesAndSeverities) {
  EXPECT_TRUE(IsKnown("email-rules-v1"));
  EXPECT_TRUE(IsKnown("geo"));
  // Files types are matched exactly, so the upper-case form of a known type is unknown.
  EXPECT_FALSE(IsKnown("GEO"));
  EXPECT_FALSE(IsKnown(""));
  EXPECT_EQ(SeverityByName().at("EMERGENCY"), 0);
  EXPECT_EQ(SeverityByName().at("DEBUG"), 7);
  EXPECT_EQ(SeverityByName().size(), 8u);
}

TEST(EnvelopeTest, ContentCheckedAgainstItsType) {
  struct Case {
    MessageType type;
    Content content;
    bool ok;
  } cases[] = {
      {MessageType::SensorIncident, std::vector<Incident>{}, true},
      {MessageType::SensorIncidentList, std::string("x"), false},
      {MessageType::SensorIncidentList, Content(), false},
      {MessageType::BlockUnblockList, BlockUnblockListMessage{}, true},
      {MessageType::BlockUnblockList, std::vector<Incident>{}, false},
      {MessageType::UpdateCustomList, Content(), true},
      {MessageType::UpdateCustomList, std::string("x"), false},
      {MessageType::IpsetSync, Content(), true},
      {MessageType::UpdateRules, std::string("reply\n"), true},
      {MessageType::StrategyChange, std::string("CSF_COOP"), true},
      {MessageType::GenericQTELMessage, Bytes{1, 2}, true},
      {MessageType::GenericQTELMessage, std::string("x"), false},
      {MessageType::GeneralMetrics, std::vector<GeneralMetricsPayload>{}, true},
      {static_cast<MessageType>(4242), std::string("x"), true},  // nothing declared
  };
  for (const auto& c : cases) {
    Envelope e;
    // The type and content are set apart from each other and nothing is checked at that point; the
    // mismatch is found only when CheckContent is called.
    e.Type = c.type;
    e.Content = c.content;
    EXPECT_EQ(CheckContent(e).has_value(), c.ok) << ToString(c.type) << " " << c.content.Print();
  }
  // A record of another package, declared by it.
  struct Foreign {
    int n = 0;
  };
  Envelope e;
  e.Type = MessageType::RecreateRules;
  // Content accepts a record that has neither a PlusV nor an fmt formatter; its text would be
  // {...}.
  e.Content = Foreign{};
  EXPECT_TRUE(CheckContent(e));  // nothing declared yet
  // The first declaration turns checking on for the type: before it any content passes, and after
  // it only what was declared does, so the string below is refused.
  AllowContent<Foreign>(MessageType::RecreateRules);
  EXPECT_TRUE(CheckContent(e));
  e.Content = std::string("x");
  auto st = CheckContent(e);
  ASSERT_FALSE(st);
  // Only the start of the type's name is matched, because the full spelling of std::string differs
  // between standard libraries.
  EXPECT_NE(st.error().Message().find("message RecreateRules carries std::"), std::string::npos) << st.error().Message();
}

}  // namespace
}  // namespace tarrowind::messages
