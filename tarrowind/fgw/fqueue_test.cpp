/*
 * Checks the queue format against real files in a temporary directory, mostly with tables of raw
 * bytes and the exact error text or position expected. Good input comes largely from the
 * production encoders. Broken input comes from small builders that let a length or marker disagree
 * with the bytes after it. The resume file is tested by a round trip and by its exact bytes.
 */
#include "tarrowind/fgw/fqueue.h"

#include <gtest/gtest.h>

#include "base/testing/testutil.h"
#include "fgw.pb.h"
#include "tarrowind/fgw/testwriter.h"

namespace tarrowind::fgw {
namespace {

using qtel::testing::TempDir;
using testing::Append;
using testing::Now;

TEST(OpenFQueue, Names) {
  struct Case {
    std::string path;
    bool ok;
    std::string dest = "", method = "";
  } cases[] = {
      {"/d/waf.quorvantel_gw.INCIDENT_LIST.1.log", true, "quorvantel_gw", "INCIDENT_LIST"},
      {"/d/waf.quorvantel_gw.ALERT.1700000000-7.binlog", true, "quorvantel_gw", "ALERT"},
      {"/d/.src.quorvantel_gw.ALERT.x.log", true, "quorvantel_gw", "ALERT"},  // leading dot stays in the source
      {"/d/src.quorvantel_gw.ALERT.log", false},                              // three dots
      {"/d/src.quorvantel_gw.ALERT.a.b.log", false},                          // five dots
      {"d/src.quorvantel_gw.ALERT.a.log", false},                             // relative
      {"/d/src.quorvantel_gw.ALERT.a.txt", false},                            // not ending in log
      {"/d/src..ALERT.a.log", true, "", "ALERT"},                             // empty parts pass the parser
  };
  for (const auto& c : cases) {
    auto q = OpenFQueue(c.path);
    ASSERT_EQ(q.has_value(), c.ok) << c.path;
    // A rejected name has no value to look at, so the case ends after its message is checked.
    if (!c.ok) {
      EXPECT_EQ(q.error().Message(), "src, dst, method should not be empty or contain '.'");
      continue;
    }
    EXPECT_EQ(q->Dest(), c.dest) << c.path;
    EXPECT_EQ(q->Method(), c.method) << c.path;
    EXPECT_EQ(q->Path(), c.path);
  }
  auto q = OpenFQueue("/d/.src.quorvantel_gw.ALERT.x.log");
  EXPECT_EQ(q->Name(), ".src.quorvantel_gw.ALERT.x.log");
  EXPECT_EQ(q->BaseDir(), "/d");
}

TEST(IsIgnoredName, NotQueues) {
  for (const char* p : {"/d/a.b.c.d.log.pos", "/d/a.b.c.d.log_tmp", "/d/.lock", "/d/meta.json"})
    EXPECT_TRUE(IsIgnoredName(p)) << p;
  // Near misses: a base name that only ends in ".lock", and one that only begins with "meta.json".
  for (const char* p : {"/d/a.b.c.d.log", "/d/x.lock", "/d/meta.json.log"}) EXPECT_FALSE(IsIgnoredName(p)) << p;
}

// Takes the size apart from the body so that the two can disagree: RawHeader(-5, good) writes FF
// FF FF FB before a valid body.
std::string RawHeader(int32_t size, const std::string& body) {
  std::string out;
  for (int s = 24; s >= 0; s -= 8) out += static_cast<char>((static_cast<uint32_t>(size) >> s) & 0xff);
  return out + body;
}

// Leaves the created time unset, which the reader must accept. Both limits are free, so values
// just past them can be built.
std::string Body(uint32_t max_count, int64_t outdate) {
  FQueueHeader pb;
  pb.set_version(1);
  pb.set_maxcount(max_count);
  pb.set_outdatetime(outdate);
  return pb.SerializeAsString();
}

// Covers both sides of each limit: count 1000 and 1001, a ttl of exactly one hour and one of 3700
// seconds, sizes 0 and 33. The case with both limits broken pins the order of the checks, ttl
// before count.
TEST(OpenRead, HeaderChecks) {
  TempDir dir;
  // Read once and passed to OpenRead as well, so "now + 3600" lies exactly on the limit however
  // long the test takes.
  const int64_t now = Now();
  const std::string good = Body(10, now + 60);
  struct Case {
    std::string name, bytes, error;  // error empty: accepted
  } cases[] = {
      {"good", EncodeHeader({1, 10, now, now + 60}) + EncodeRecord("x"), ""},
      {"max count 1000, ttl one hour", RawHeader(Body(1000, now + 3600).size(), Body(1000, now + 3600)), ""},
      {"no max count, no outdate", EncodeHeader({7, 0, 0, 0}), ""},
      {"size 0", RawHeader(0, ""), "invalid header size 0"},
      {"size 33", RawHeader(33, std::string(33, '\0')), "invalid header size 33"},
      {"negative size", RawHeader(-5, good), "invalid header size -5"},
      {"max count 1001", RawHeader(Body(1001, now + 60).size(), Body(1001, now + 60)), "invalid maxCount"},
      {"ttl too far", RawHeader(Body(10, now + 3700).size(), Body(10, now + 3700)), "invalid ttl"},
      {"both wrong", RawHeader(Body(5000, now + 3700).size(), Body(5000, now + 3700)), "invalid ttl"},
      {"empty file", "", "failed to read header size from file '{path}': EOF"},
      {"cut size", std::string("\0\0", 2), "failed to read header size from file '{path}': unexpected EOF"},
      {"cut header", RawHeader(good.size(), good.substr(0, 3)),
       "failed to read header (3/" + std::to_string(good.size()) + ") from file '{path}': unexpected EOF"},
      {"not protobuf", RawHeader(3, "\xff\xff\xff"),
       "failed to unmarshal header from file '{path}': proto: cannot parse invalid wire-format data"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The counter is the fourth part of the name, as in "s.quorvantel_gw.M.0.log". That keeps the
    // five parts OpenFQueue wants and gives each case its own file.
    std::string path = dir / ("s.quorvantel_gw.M." + std::to_string(n++) + ".log");
    Append(path, c.bytes);
    auto q = OpenFQueue(path);
    ASSERT_TRUE(q);
    auto r = q->OpenRead(*OsFS(), now);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
      // A seek by 0 from the current place reports the position, which must be the first record: 4
      // size bytes plus the body. For headers made by EncodeHeader, encoding the result again
      // gives that length. The one with count 1000 came from Body, without a created time, so its
      // length is taken from there.
      auto pos = r->file->Seek(0, SEEK_CUR);
      EXPECT_EQ(*pos, 4 + static_cast<int64_t>(r->header.max_count == 1000 ? Body(1000, now + 3600).size()
                                                                            : EncodeHeader(r->header).size() - 4))
          << c.name;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    std::string want = c.error;
    // The table cannot know the path, so it holds a marker of 6 characters that is replaced here.
    if (auto at = want.find("{path}"); at != std::string::npos) want.replace(at, 6, path);
    EXPECT_EQ(r.error().Message(), want) << c.name;
    EXPECT_NE(r.error().As<HeaderError>(), nullptr) << c.name;
  }
  auto missing = OpenFQueue(dir / "s.quorvantel_gw.M.missing.log");
  auto r = missing->OpenRead(*OsFS(), now);
  ASSERT_FALSE(r);
  // A file that cannot be opened is not a header failure, and callers can tell the two apart by
  // this type.
  EXPECT_EQ(r.error().As<HeaderError>(), nullptr);
}

// Builds only the 6 bytes before a payload, so the payload can be short or absent and either
// marker wrong. Prefix(5) is 7E 00 00 00 05 7E.
std::string Prefix(uint32_t len, char a = kMarker, char b = kMarker) {
  std::string p(1, a);
  for (int s = 24; s >= 0; s -= 8) p += static_cast<char>((len >> s) & 0xff);
  return p + b;
}

// The consumed count matters as much as the error, since callers move their offset by it: 6 + 7 =
// 13 for the small record, 6 + 2 = 8 when two of five payload bytes are there, and 6 when the
// length is refused before the payload is read.
TEST(ReadFqueueData, Records) {
  TempDir dir;
  struct Case {
    std::string name, bytes;
    std::string payload;  // when no error
    std::string error;
    int64_t consumed;
  } cases[] = {
      {"small", EncodeRecord("{\"a\":1}"), "{\"a\":1}", "", 13},
      {"empty payload", EncodeRecord(""), "", "", 6},
      {"end of file", "", "", "EOF", 0},
      {"cut in prefix", Prefix(5).substr(0, 4), "", "unexpected EOF", 4},
      {"cut in payload", Prefix(5) + "ab", "", "unexpected EOF", 8},
      {"damaged marker", Prefix(1, 'x') + "a", "", "unexpected EOF", 6},
      {"over the limit", Prefix(kMaxMessageSize + 1), "", "size 10485761 exceeds the limit 10485760: invalid message size",
       6},
      {"at the limit", EncodeRecord(std::string(kMaxMessageSize, 'z')), std::string(kMaxMessageSize, 'z'), "",
       6 + kMaxMessageSize},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string path = dir / std::to_string(n++);
    Append(path, c.bytes);
    auto f = OsFS()->Open(path);
    ASSERT_TRUE(f);
    std::array<char, kPrefixSize> prefix{};
    // Starts at the shared size of 1024 bytes, so the record at the limit also tests that the
    // buffer grows.
    std::vector<char> buf(kPayloadBufferSize);
    auto r = ReadFqueueData(**f, prefix, buf);
    EXPECT_EQ(r.consumed, c.consumed) << c.name;
    if (c.error.empty()) {
      ASSERT_FALSE(r.err) << c.name << ": " << r.err->Message();
      EXPECT_EQ(r.payload, c.payload) << c.name;
    } else {
      ASSERT_TRUE(r.err) << c.name;
      EXPECT_EQ(r.err->Message(), c.error) << c.name;
    }
  }
}

TEST(PosFile, RoundTripAndEmpty) {
  TempDir dir;
  auto fs = OsFS();
  Append(dir / "q", "queue");
  auto q = fs->Open(dir / "q");
  // O_CREAT leaves a new, empty file, which must read as offset 0 and count 0 and not as a short
  // read.
  auto pos = fs->OpenFile(dir / "q.pos", O_RDWR | O_CREAT, 0600);
  ASSERT_TRUE(q && pos);
  auto p = ReadPosFile(**pos);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->offset, 0);
  EXPECT_EQ(p->count, 0u);
  // The offset needs more than 32 bits, so a mix-up of its upper and lower halves would show.
  ASSERT_TRUE(CloseActiveLog(**q, **pos, {0x0102030405LL, 7}));
  // The length 12 is given because the literal contains zero bytes and would otherwise end at the
  // first. It reads as 00 00 00 01, 02 03 04 05 and the count 00 00 00 07.
  EXPECT_EQ(qtel::testing::ReadFile(dir / "q.pos"), std::string("\0\0\0\x01\x02\x03\x04\x05\0\0\0\x07", 12));
  // CloseActiveLog closed both files, so the resume file has to be opened again.
  pos = fs->OpenFile(dir / "q.pos", O_RDWR | O_CREAT, 0600);
  p = ReadPosFile(**pos);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->offset, 0x0102030405LL);
  EXPECT_EQ(p->count, 7u);
  // A short file is a failure, not a position.
  qtel::testing::WriteFile(dir / "short.pos", std::string(10, '\0'));
  auto s = fs->Open(dir / "short.pos");
  // Of the 10 bytes, 8 fill the offset and 2 are left for a count that needs 4.
  p = ReadPosFile(**s);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Message(), "failed to read processed events count: unexpected EOF");
}

}  // namespace
}  // namespace tarrowind::fgw
