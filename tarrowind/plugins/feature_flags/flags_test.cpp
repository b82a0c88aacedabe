/*
 * Pins the exact bytes and lookups that the flag code promises: the JSON text form, the names
 * counted as on, the checksum, file replacement and the process-wide reader. Most tests walk a
 * table of cases and print the input on failure. The reader test uses the real flags path, so it
 * runs only in the sandbox and drops the snapshot between cases.
 */
#include "tarrowind/plugins/feature_flags/flags.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/testing/sandbox.h"
#include "base/testing/testutil.h"
#include "tarrowind/common/feature_flag_names.h"

namespace tarrowind::plugins::featureflags {
namespace {

using qtel::testing::ReadFile;
using qtel::testing::TempDir;
using qtel::testing::WriteFile;

// Throws on malformed text, so it may only be given valid JSON.
nlohmann::json J(const char* text) { return nlohmann::json::parse(text); }

// Covers empty containers, nesting, escapes, the limits of plain number notation and key order. In
// byte order "Z" comes before "_" and "_" before "a", which a case-insensitive sort would not
// give.
TEST(EncodeJSON, TheProductsForm) {
  struct Case {
    const char* in;
    int indent;
    std::string want;
  } cases[] = {
      {R"({"b":[],"a":{},"c":null})", 2, "{\n  \"a\": {},\n  \"b\": [],\n  \"c\": null\n}"},
      {R"(["x",["y"]])", 2, "[\n  \"x\",\n  [\n    \"y\"\n  ]\n]"},
      {R"({"t":"<a&b>\u2028\u2029\"\\\n\t\u0001\b\f","u":"é"})", 0,
       R"({"t":"\u003ca\u0026b\u003e\u2028\u2029\"\\\n\t\u0001\b\f","u":"é"})"},
      {R"([1, 1.5, -0.25, 1e21, 1e-7, 0.000001, 123456789012345678901, 12345678901234567890, 100])", 0,
       "[1,1.5,-0.25,1e+21,1e-7,0.000001,123456789012345680000,12345678901234567000,100]"},
      {R"({"Z":1,"a":2,"_":3})", 0, R"({"Z":1,"_":3,"a":2})"},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeJSON(J(c.in), c.indent), c.want) << c.in;
}

// In the object shape, null, false, 0 and "" count as off, while empty arrays and objects count as
// on. In the list shape the names come back sorted, duplicates stay and non-strings are dropped.
TEST(FlagNamesOn, BothShapes) {
  struct Case {
    const char* root;
    std::vector<std::string> want;
  } cases[] = {
      {R"({"flags":["b","a","b",1],"params":{}})", {"a", "b", "b"}},
      {R"({"a":true,"b":0,"c":"x","d":null,"e":false,"f":[],"g":{},"h":"","i":0.5})", {"a", "c", "f", "g", "i"}},
      {R"({"flags":{"x":true}})", {"flags"}},  // "flags" not an array: a flag of its own
      {R"(["z","y"])", {"y", "z"}},
      {"null", {}},
      {"42", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(common::FlagNamesOn(J(c.root)), c.want) << c.root;
}

// Each case gives a file's content and the text its checksum must be taken over. The first is its
// own canonical form because it has parameters; the ones without parameters shrink to a bare
// array.
TEST(Checksum, CanonicalForms) {
  TempDir dir;
  const std::string path = dir / "flags.json";
  // The file an array reply writes.
  const std::string file = SyncResponseFileJSONBytes({"b", "a", "b"}, {{"x", {"2", "1"}}});
  EXPECT_EQ(file,
            "{\n  \"flags\": [\n    \"a\",\n    \"b\",\n    \"b\"\n  ],\n  \"params\": {\n    \"x\": [\n      \"1\",\n"
            "      \"2\"\n    ]\n  }\n}");
  struct Case {
    std::string content;  // empty: no file
    std::string canonical;  // empty: empty checksum
  } cases[] = {
      {file, file},
      {SyncResponseFileJSONBytes({}, {}), "[]"},
      {SyncResponseFileJSONBytes({"b", "a"}, {}), "[\n  \"a\",\n  \"b\"\n]"},
      {"null", "[]"},
      {R"({"a":true,"b":0,"c":"x","d":null})", "[\n  \"a\",\n  \"c\"\n]"},
      // A parameter with no texts is no parameter.
      {R"({"flags":["a"],"params":{"n":[1,2],"m":[]}})", "[\n  \"a\"\n]"},
      {"", ""},
      {"{not json", ""},
  };
  for (const auto& c : cases) {
    // Removing the file first makes the case with empty content test a missing file.
    std::filesystem::remove(path);
    if (!c.content.empty()) WriteFile(path, c.content);
    std::string got = SyncChecksumHexFromDisk(path);
    // Must come before the canonical comparison, because J would throw on these contents.
    if (c.canonical.empty()) {
      EXPECT_EQ(got, "") << c.content;
      continue;
    }
    EXPECT_EQ(CanonicalJSONBytes(J(c.content.c_str())), c.canonical) << c.content;
    WriteFile(dir / "canon", c.canonical);
    // The md5sum tool gives an expected value that doesn't depend on the code under test; the
    // first 32 characters of its output are the digest.
    auto md5 = qtel::testing::RunCommand({"md5sum", dir / "canon"}).output.substr(0, 32);
    EXPECT_EQ(got, md5) << c.content;
  }
}

TEST(AtomicWriteFile, ReplacesWholeFileWithMode) {
  TempDir dir;
  const std::string path = dir / "f";
  WriteFile(path, "old content");
  ASSERT_TRUE(AtomicWriteFile(path, "new", 0644));
  EXPECT_EQ(ReadFile(path), "new");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // A directory that cannot be written keeps the old file; nothing is left
  // behind.
  auto failed = AtomicWriteFile(dir / "missing/f", "x", 0644);
  // The parent directory doesn't exist, so creating the temporary file already fails and there is
  // nothing to clean up.
  ASSERT_FALSE(failed);
  ASSERT_TRUE(WritePlainEnabledNamesFile(path, {"a", "b", "b"}));
  EXPECT_EQ(ReadFile(path), "a\nb\nb\n");
  ASSERT_TRUE(WritePlainEnabledNamesFile(path, {}));
  EXPECT_EQ(ReadFile(path), "");
  // Exactly one entry means that no temporary file outlived the writes above.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

// The two lists ask for the same flags with opposite defaults, which tells a value read from the
// file from a default passed through: "e" is false in both, while "b", stored as 0, follows the
// default.
TEST(IsEnabled, ReadsTheJSONFile) {
  QTEL_REQUIRE_SANDBOX();
  struct Case {
    std::string content;  // empty: no file
    std::vector<std::pair<std::string, bool>> with_default_false, with_default_true;
    std::set<std::string> mqtt;
  } cases[] = {
      {SyncResponseFileJSONBytes({"a"}, {{"mqtt_tracked_methods", {"ALERT", "INCIDENT_LIST"}}}),
       {{"a", true}, {"b", false}},
       {{"a", true}, {"b", true}},
       {"ALERT", "INCIDENT_LIST"}},
      {R"({"a":true,"b":0,"c":"x","d":null,"e":false})",
       {{"a", true}, {"b", false}, {"c", false}, {"e", false}},
       {{"b", true}, {"c", true}, {"d", true}, {"e", false}},
       {}},
      {R"(["a"])", {{"a", true}}, {{"z", true}}, {}},
      {"", {{"a", false}}, {{"a", true}}, {}},
      {"{broken", {{"a", false}}, {{"a", true}}, {}},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(kJSONFlagsPath);
    if (!c.content.empty()) WriteFile(kJSONFlagsPath, c.content);
    // Without this, the snapshot from the previous case would still answer, as it lasts 30
    // seconds.
    ForgetFlagsSnapshotForTests();
    for (const auto& [name, want] : c.with_default_false) EXPECT_EQ(IsEnabled(name, false), want) << c.content << name;
    for (const auto& [name, want] : c.with_default_true) EXPECT_EQ(IsEnabled(name, true), want) << c.content << name;
    EXPECT_EQ(MQTTTrackedMethods(), c.mqtt) << c.content;
  }
  // A snapshot serves for a while: a new file is not read at once.
  WriteFile(kJSONFlagsPath, R"({"a":false})");
  // The last case left a snapshot without data, so the default true comes back although the file
  // now says false. Once the snapshot is dropped, the stored false wins over the same default.
  EXPECT_TRUE(IsEnabled("a", true));
  ForgetFlagsSnapshotForTests();
  EXPECT_FALSE(IsEnabled("a", true));
}

}  // namespace
}  // namespace tarrowind::plugins::featureflags
