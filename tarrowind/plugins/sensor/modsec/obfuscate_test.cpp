/*
 * Checks the masking functions against tables of input and expected output, and PayloadForLog
 * against whole records. The table tests compare exact text, so a change in the mask format shows
 * up there. The payload test instead looks for known secrets that must be gone and for context
 * that must remain.
 */
#include "tarrowind/plugins/sensor/modsec/obfuscate.h"

#include <gtest/gtest.h>

namespace tarrowind::plugins::sensor::modsec {
namespace {

TEST(ObfuscateItem, Shapes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"abc123", "[chr]{3}[digit]{3}"},
      {"a1-b2", "[chr][digit]-[chr][digit]"},
      {"%20", "%[digit]{2}"},
      {"  ", "[space][space]"},
      {"x\r\n", "[chr][CR][LF]"},
      {"a\tb", "[chr][tab][chr]"},
      {std::string("a\0b", 3), "[chr][NULL][chr]"},
      {"\xC3\xA9", "[chr]"},                       // é
      {"caf\xC3\xA9", "[chr]{4}"},                 // letters of any script form one run
      {"\xD9\xA3\xD9\xA4", "[digit]{2}"},          // Arabic-Indic digits
      {"Basic dXNlcjpw==", "[chr]{5}[space][chr]{8}=="},
      {"\xFF", "\xEF\xBF\xBD"},                    // an invalid byte is a replacement character, kept as is
      {"a\xE2\x80\x94" "b", "[chr]\xE2\x80\x94[chr]"},  // an em dash is neither letter nor digit
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ObfuscateItem(in), want) << in;
  // Both calls write to the same string, which shows that writeRunRange appends and leaves out the
  // count for a run of one.
  std::string run;
  writeRunRange(run, "[chr]", 1);
  writeRunRange(run, "[digit]", 12);
  EXPECT_EQ(run, "[chr][digit]{12}");
}

// Bad pairs are skipped, and the fixed text comes only when no pair survives: in the sixth case
// the quoted name and the backslash in the value each rule out one pair.
TEST(ObfuscateCookie, Pairs) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"theme=dark; lang=en", "theme=[chr]{4}; lang=[chr]{2}"},
      {" a=1 ;; b = 2", "a=[digit]; b=[space][digit]"},
      {"sid=\"a b\"", "sid=[chr][space][chr]"},
      {"flag", "flag="},
      {"=value", "invalid cookie format"},
      {"\"q\"=x; bad=a\\b", "invalid cookie format"},
      {"", "invalid cookie format"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ObfuscateCookie(in), want) << in;
}

// Matching ignores case but needs the full name, and names keep their spelling in the result.
TEST(ObfuscateHeaders, OnlyAuthorizationAndCookie) {
  const messages::HeadersData in = {{"AUTHORIZATION", "Basic ab12"}, {"cookie", "s=x1"},
                                    {"Proxy-Authorization", "Basic ab12"}, {"Set-Cookie", "s=x1"},
                                    {"Host", "h.test"}};
  const messages::HeadersData want = {{"AUTHORIZATION", "[chr]{5}[space][chr]{2}[digit]{2}"}, {"cookie", "s=[chr][digit]"},
                                      {"Proxy-Authorization", "Basic ab12"}, {"Set-Cookie", "s=x1"},
                                      {"Host", "h.test"}};
  EXPECT_EQ(ObfuscateHeaders(in), want);
}

TEST(ObfuscateSensitiveDataAndValidate, HeadersAndMessage) {
  std::vector<messages::Incident> incidents(2);
  incidents[0].Advanced.Headers = messages::HeadersData{{"Cookie", "a=b"}};
  // A stray byte, a valid replacement character and a sequence that stops after two of its three
  // bytes: the first and last are dropped, the middle one is ordinary valid text and stays.
  incidents[0].Message = "bad \xFF byte, kept \xEF\xBF\xBD, cut \xE2\x82";
  incidents[0].Name = "name \xFF";
  incidents[1].Message = "plain";
  ObfuscateSensitiveDataAndValidate(incidents);
  EXPECT_EQ(incidents[0].Advanced.Headers, (messages::HeadersData{{"Cookie", "a=[chr]"}}));
  EXPECT_EQ(incidents[0].Message, "bad  byte, kept \xEF\xBF\xBD, cut ");
  EXPECT_EQ(incidents[0].Name, "name \xFF") << "the name is left alone";
  EXPECT_EQ(incidents[1].Message, "plain");
  // The second incident has no headers, and the call must not create an empty list for it.
  EXPECT_FALSE(incidents[1].Advanced.Headers.has_value());
}

// What a payload that failed to parse may show in the log.
TEST(PayloadForLog, NoHeaderValuesNoBodies) {
  const std::string native =
      "--ab12-A--\n[d] tx 198.51.100.7 1 192.0.2.1 80\n--ab12-B--\nPOST /login HTTP/1.1\nHost: shop.test\n"
      "Authorization: Basic c2VjcmV0LXBhc3M=\nCookie: session=9f2c1e7a\n\n--ab12-C--\nuser=alice&password=hunter2\n"
      "--ab12-F--\nHTTP/1.1 200 OK\nSet-Cookie: session=9f2c1e7a\n\n--ab12-H--\nMessage: Warning. [id \"33301\"]\n"
      "--ab12-Z--\n";
  // The headers hold a string, an array of strings and an array of pairs, so the scanner has to
  // mask at several nesting depths.
  const std::string json =
      R"({"transaction":{"client_ip":"198.51.100.7","request":{"method":"POST","uri":"/login",)"
      R"("headers":{"Authorization":"Basic c2VjcmV0LXBhc3M=","Cookie":["session=9f2c1e7a"],"X":[["a","b"]]},)"
      R"("body":"user=alice&password=hunter2"},"messages":[{"message":"SQL injection"}]}})";
  // The third payload ends inside the body string, after "hun", so the scanner meets a string that
  // never closes. There the user name is what shows whether the body was cut.
  for (const std::string& payload : {native, json, json.substr(0, json.find("hunter2") + 3)}) {
    const std::string out = PayloadForLog(payload);
    SCOPED_TRACE(out);
    for (const char* secret : {"c2VjcmV0", "9f2c1e7a", "hunter2", "alice"}) EXPECT_EQ(out.find(secret), std::string::npos);
    EXPECT_NE(out.find("/login"), std::string::npos);
    EXPECT_NE(out.find("Authorization"), std::string::npos) << "header names stay";
  }
  EXPECT_NE(PayloadForLog(native).find("Message: Warning. [id \"33301\"]"), std::string::npos);
  // The body line has 27 bytes, and its line feed makes 28.
  EXPECT_NE(PayloadForLog(native).find("[28 bytes cut]"), std::string::npos);
  EXPECT_NE(PayloadForLog(json).find(R"("message":"SQL injection")"), std::string::npos);

  // Text without a section boundary is kept by the native scanner, so here only the size limit
  // shortens it.
  const std::string big = PayloadForLog("shop.test " + std::string(100000, 'x'));
  // The 32 bytes leave room for the line feed and the note; "[83627 bytes cut]" takes 17.
  EXPECT_LE(big.size(), kMaxLoggedPayloadBytes + 32);
  EXPECT_NE(big.find("bytes cut]"), std::string::npos);
}

}  // namespace
}  // namespace tarrowind::plugins::sensor::modsec
