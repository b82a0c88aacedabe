// Feature flags: the sync endpoint's reply, the files written from it, and
// a flags file as others may leave it (its checksum and names). The first
// byte picks the reader.
#include "base/fuzz/fuzz.h"
#include "base/jsonlimit/jsonlimit.h"
#include "tarrowind/common/feature_flag_names.h"
#include "tarrowind/fuzz/common.h"
#include "tarrowind/plugins/feature_flags/feature_flags.h"
#include "tarrowind/plugins/feature_flags/flags.h"

namespace tarrowind::fuzz::feature_flags {
namespace {

using namespace ::qtel::fuzz;
namespace ff = plugins::featureflags;

// Turns a sync reply into the text of a flags file, writes it and reads it back. The file's form
// follows the form of the flags: a list of names is written together with the params, an object is
// written by itself.
void Reply(std::string_view in) {
  auto r = ff::DecodeSyncResponse(in);
  if (!r || !r->flags) return;
  std::string file;
  if (r->flags->is_array()) {
    std::vector<std::string> names;
    // Entries that are not strings are skipped. A reply with "flags":[1] thus leaves no names, and
    // a file is still written and must be readable.
    for (const auto& e : *r->flags)
      if (e.is_string()) names.push_back(e.get<std::string>());
    file = ff::SyncResponseFileJSONBytes(names, r->params);
  } else if (r->flags->is_object()) {
    // Going through text gives a plain nlohmann::json value for the two calls that follow.
    const auto flags = nlohmann::json::parse(r->flags->dump());
    file = ff::EncodeJSON(flags, 2);
    (void)common::FlagNamesOnByValue(flags);
  } else {
    // Flags that are neither a list nor an object, null included, give no file to check.
    return;
  }
  // What the plugin writes, its readers read.
  const auto& scratch = Scratch::Get();
  scratch.Write("feature_flags.json", file);
  // An empty checksum is taken as the sign that the file could not be read.
  QTEL_FUZZ_CHECK(!ff::SyncChecksumHexFromDisk(scratch.Path("feature_flags.json")).empty(),
                  "the flags file written cannot be read back: " + file);
}

// Feeds arbitrary text to the flags file's readers. Nothing is asserted about their results,
// because unlike in Reply the file need not be one the plugin wrote.
void File(std::string_view in) {
  const auto& scratch = Scratch::Get();
  // The disk reader gets the text before the depth guard below has seen it, so it has to cope with
  // deep nesting by itself.
  scratch.Write("feature_flags.json", in);
  (void)ff::SyncChecksumHexFromDisk(scratch.Path("feature_flags.json"));
  // Protects the direct parse and the three readers that walk the parsed value.
  if (base::jsonlimit::TextTooDeep(in)) return;
  auto j = nlohmann::json::parse(in, nullptr, false);
  if (j.is_discarded()) return;
  (void)common::FlagNamesOn(j);
  (void)ff::ParamsFromRoot(j);
  (void)ff::CanonicalJSONBytes(j);
}

// Even selectors go to Reply, odd ones to File; an input without a selector byte is dropped.
void Run(std::string_view in) {
  const auto which = TakeByte(in);
  if (!which) return;
  if (*which % 2 == 0) Reply(in);
  else File(in);
}

Seeds MakeSeeds(const std::string&) {
  // The selector is put in front as a string of length one, since a 0 byte inside a C string would
  // end it.
  Seeds out;
  for (const char* reply : {
           R"({"flags":["b","a","b"],"params":{"x":["2","1"]},"delay":7})",
           R"({"changed":false,"delay":600,"flags":["zzz"]})",
           R"({"changed":true,"flags":{"a":true,"b":0,"c":"<x>","d":null,"e":[],"f":1e300}})",
           R"({"flags":{"flags":["x"],"a":true}})",
           R"({"flags":null,"delay":5})",
           R"({"flags":[1],"delay":9})",
           R"({"DELAY":9223372036854775808,"Params":{"p":[null,"\u2028"]},"checksum":5})",
           R"({"flags":["\u003c&\u003e"],"params":{"mqtt_tracked_methods":["ALERT","INCIDENT_LIST"]}})",
       })
    out.push_back(std::string(1, '\0') + reply);
  for (const char* file : {
           "{\n  \"flags\": [\n    \"a\",\n    \"b\"\n  ],\n  \"params\": {\n    \"x\": [\n      \"1\"\n    ]\n  }\n}",
           "{\"a\": true, \"b\": 0, \"c\": \"x\"}", "null", "[\"a\",1,\"b\"]", "{\"params\":{\"n\":[1,2]}}", "5",
       })
    out.push_back(std::string(1, '\1') + file);
  // One object around 300 arrays: 301 levels of nesting, to try the depth guard.
  out.push_back("\1{\"a\":" + std::string(300, '[') + std::string(300, ']') + "}");
  return out;
}

QTEL_FUZZ_TARGET("feature_flags", Run, MakeSeeds, QuietLogs);

}  // namespace
}  // namespace tarrowind::fuzz::feature_flags
