/*
 * Checks the parser through its public functions. One test parses a single text that mixes the
 * accepted forms and compares the stored values; the other feeds broken texts and a missing file
 * and checks the error messages. A failed ASSERT leaves the test before a missing result or null
 * pointer would be used.
 */
#include "base/ini.h"

#include <gtest/gtest.h>

namespace base::ini {
namespace {

TEST(Ini, Values) {
  const char* text =
      "\xEF\xBB\xBF"
      "top = 1\n"
      "# comment = no\n"
      "; comment = no\n"
      "[web_server]\n"
      "  server_type = nginx\n"
      "modsec_audit_log=\"/var/log/a b.log\"\n"
      "single: 'x'\n"
      "inline = value # trailing\n"
      "semi = v;w\n"
      "empty =\n"
      "inner = a\"b\"c\n"
      "tick = `raw # kept`\n"
      "multi = \"\"\"one\n"
      "two\"\"\"\n"
      "cont = a \\\n"
      "  b\n"
      "\"quoted key\" = q\n"
      "dup = first\n"
      "dup = second\r\n"
      "[ Other ]\n"
      "server_type = apache\n"
      "[web_server]\n"
      "late = yes\n";
  auto f = Parse(text);
  ASSERT_TRUE(f) << f.error().Message();
  auto* ws = f->GetSection("web_server");
  ASSERT_NE(ws, nullptr);
  // "dup" also shows that the carriage return of a CRLF line is trimmed, and "late" that a second
  // [web_server] header continues the first section.
  const std::pair<const char*, const char*> want[] = {
      {"server_type", "nginx"}, {"modsec_audit_log", "/var/log/a b.log"},
      {"single", "x"},          {"inline", "value"},
      {"semi", "v"},            {"empty", ""},
      {"inner", "a\"b\"c"},     {"tick", "raw # kept"},
      {"multi", "one\ntwo"},    {"cont", "a b"},
      {"quoted key", "q"},      {"dup", "second"},
      {"late", "yes"},
  };
  for (auto [k, v] : want) {
    auto* got = ws->Key(k);
    ASSERT_NE(got, nullptr) << k;
    EXPECT_EQ(*got, v) << k;
  }
  // "top" stands before any header, so it must be found in "DEFAULT" and not here.
  EXPECT_EQ(ws->Key("top"), nullptr);
  EXPECT_EQ(*f->GetSection("DEFAULT")->Key("top"), "1");
  EXPECT_EQ(*f->GetSection("Other")->Key("server_type"), "apache");
  // Names are case-sensitive.
  EXPECT_EQ(f->GetSection("Web_Server"), nullptr);
  EXPECT_EQ(ws->Key("Server_Type"), nullptr);
}

TEST(Ini, Malformed) {
  const std::pair<const char*, const char*> cases[] = {
      {"[web_server\n", "unclosed section: [web_server"},
      {"[web_server]\njust words\n", "key-value delimiter not found: just words"},
      {"[web_server]\n = v\n", "empty key name"},
      {"[web_server]\nk = \"\"\"never closed\n", "missing closing key quote"},
  };
  for (auto [text, want] : cases) {
    auto f = Parse(text);
    ASSERT_FALSE(f) << text;
    // A substring is enough, so the cases need not spell out the whole message.
    EXPECT_NE(f.error().Message().find(want), std::string::npos) << f.error().Message();
  }
  // Reading fails before any parsing, and Load passes that error on unchanged, so the full text is
  // compared.
  auto missing = Load("/nonexistent/integration.conf");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "open /nonexistent/integration.conf: no such file or directory");
}

}  // namespace
}  // namespace base::ini
