/*
 * Runs the reader on the real file system in temporary directories and checks what comes out.
 * Tests take settings with short delays, make a reader whose callbacks write into a Sink, then
 * create, extend, rename or remove queue files and wait with WaitUntil for the effect, since the
 * reader works on its own threads. The Sink is declared before the reader, so the reader's tasks
 * have ended before it goes away. Statistics resets the totals it returns, which tests that call
 * it repeatedly must allow for. The reporting tests share process-wide state and reset it around
 * themselves.
 */
#include "tarrowind/fgw/reader.h"

#include <sys/stat.h>

#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>

#include "base/sentry/fakeserver.h"
#include "base/testing/testutil.h"
#include "tarrowind/fgw/testwriter.h"

namespace tarrowind::fgw {
namespace {

using qtel::testing::ReadFile;
using qtel::testing::TempDir;
using qtel::testing::WriteFile;
using qtel::testing::WaitUntil;
using testing::Append;
using testing::LiveHeader;
using testing::Now;

// What the reader logged and handed over.
struct Sink {
  // Mutable so that the const methods can lock it; the callbacks fill the lists from the reader's
  // threads.
  mutable std::mutex mu;
  std::vector<std::string> debug, errors, infos, warnings;
  std::vector<std::pair<std::string, std::string>> records;

  // The callback refers to this Sink and to the chosen list, so the Sink must stay in place and
  // outlive the reader.
  LogFunc Into(std::vector<std::string>& lines) {
    return [this, &lines](std::string_view m) {
      std::lock_guard lk(mu);
      lines.emplace_back(m);
    };
  }
  LogFunc Debug() { return Into(debug); }
  LogFunc Error() { return Into(errors); }
  LogFunc Info() { return Into(infos); }
  LogFunc Warn() { return Into(warnings); }
  MessageHandleFunc Handler() {
    return [this](const std::string& method, std::string_view payload) {
      std::lock_guard lk(mu);
      records.emplace_back(method, std::string(payload));
    };
  }
  size_t Records() const {
    std::lock_guard lk(mu);
    return records.size();
  }
  std::vector<std::string> Payloads() const {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.second);
    return out;
  }
  int Count(const std::vector<std::string>& lines, std::string_view text) const {
    std::lock_guard lk(mu);
    int n = 0;
    // Counts lines that equal the text, not lines that contain it, so an expected message must be
    // spelled out in full.
    for (const auto& l : lines) n += l == text;
    return n;
  }
  int Debugs(std::string_view text) const { return Count(debug, text); }
  int Errors(std::string_view text) const { return Count(errors, text); }
  int Infos(std::string_view text) const { return Count(infos, text); }
};

// The scan period of 600000 ms, 10 minutes, keeps periodic scans out of the tests: unless a test
// sets another, files are found through events or by the scan made once the directory is watched.
std::map<std::string, std::string> FastSettings(const std::string& dir) {
  return {{"FGW_FS_BASE_DIR", dir},           {"FGW_FS_READ_DELAY_MS", "50"},      {"FGW_FS_FAST_RETRY_DELAY_MS", "20"},
          {"FGW_FS_BACKOFF_START_MS", "50"},  {"FGW_FS_BACKOFF_MAX_MS", "200"},    {"FGW_FS_MAX_CONCURRENT_QUEUES", "4"},
          {"FGW_SENTRY_DSN", ""},             {"FGW_FS_LOG_FILES_POLL_PERIOD_MS", "600000"}};
}

// The lookup has its own copy of env and does not consult the process environment; an unlisted key
// counts as unset. A reader that cannot be made throws, which fails the test.
std::shared_ptr<FsReader> NewReader(Sink& sink, std::map<std::string, std::string> env) {
  auto r = NewFsReader(
      kAgentReaderID, sink.Debug(), sink.Error(), OsFS(), [env](const std::string& k) -> std::optional<std::string> {
        auto it = env.find(k);
        if (it == env.end()) return std::nullopt;
        return it->second;
      });
  if (!r) throw std::runtime_error(r.error().Message());
  (*r)->SetInfoLog(sink.Info());
  (*r)->SetWarnLog(sink.Warn());
  return *r;
}

bool Exists(const std::string& p) { return std::filesystem::exists(p); }

TEST(FsReader, FollowsLiveQueueAndWakesOnWrite) {
  TempDir tmp;
  const std::string dir = tmp / "gw.dir";  // created by Start
  Sink sink;
  auto env = FastSettings(dir);
  // A quiet queue is looked at less and less often; writes wake it.
  env["FGW_FS_FAST_RETRY_LIMIT"] = "0";
  // Periods at the top of the settings' range mean "rarely", not overflow.
  env["FGW_FS_BACKOFF_MAX_MS"] = "9223372036854775807";
  // This is the largest int64_t; Millis cuts it to its kMax before it is added to the clock.
  env["FGW_FS_LOG_FILES_POLL_PERIOD_MS"] = "9223372036854775807";
  auto reader = NewReader(sink, env);
  ASSERT_TRUE(reader->Start(sink.Handler()));
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);

  const std::string q = dir + "/waf.quorvantel_gw.INCIDENT_LIST.1.log";
  const std::string foreign = dir + "/waf.other_gw.INCIDENT_LIST.1.log";
  Append(foreign, EncodeHeader(LiveHeader()) + EncodeRecord("not ours"));
  // The second record has an empty payload, which still counts as a record and must reach the
  // handler.
  Append(q, EncodeHeader(LiveHeader()) + EncodeRecord("{\"n\":1}") + EncodeRecord(""));
  ASSERT_TRUE(WaitUntil([&] { return sink.Records() == 2; }));
  Append(q, EncodeRecord("{\"n\":3}"));
  ASSERT_TRUE(WaitUntil([&] { return sink.Records() == 3; }));
  EXPECT_GE(sink.Debugs("woke up processing queue on write event: " + q), 1);
  EXPECT_EQ(sink.Payloads(), (std::vector<std::string>{"{\"n\":1}", "", "{\"n\":3}"}));
  EXPECT_EQ(sink.records[0].first, "INCIDENT_LIST");
  EXPECT_FALSE(Exists(foreign + ".pos"));  // never opened

  auto stats = reader->Statistics();
  EXPECT_EQ(stats.size(), 10u);
  EXPECT_EQ(stats["total_messages_processed"], 3u);
  // A lower bound, because no worker registers a foreign file: each of its create and write events
  // can hand it off anew.
  EXPECT_GE(stats["total_foreign_queues"], 1u);
  EXPECT_EQ(stats["current_concurrent_queues"], 1u);  // the live queue is still followed
  EXPECT_EQ(stats["max_concurrent_queues"], 1u);
  EXPECT_EQ(stats["total_queues_failed"], 0u);
  // The first call reset the totals, so they are zero now, while the maximum restarted from the
  // one queue still followed.
  stats = reader->Statistics();
  for (const auto& [k, v] : stats) {
    if (k != "current_concurrent_queues" && k != "max_concurrent_queues") {
      EXPECT_EQ(v, 0u) << k;
    }
  }
  EXPECT_EQ(stats["max_concurrent_queues"], 1u);

  EXPECT_EQ(reader->Start(sink.Handler()).error().Message(), "reader already running");
  ASSERT_TRUE(reader->Stop());
  ASSERT_TRUE(reader->Stop());  // stopped already: nothing to do
  // The handler is checked before anything else, so this call does not start the stopped reader.
  EXPECT_EQ(reader->Start(nullptr).error().Message(), "handler is nil");
  EXPECT_TRUE(Exists(q));  // live: kept, with its resume point
  // Eight bytes of offset and four of count.
  EXPECT_EQ(ReadFile(q + ".pos").size(), 12u);
}

size_t ThreadsOfProcess() {
  size_t n = 0;
  // Linux shows one directory here for each thread of the process.
  for (auto& e : std::filesystem::directory_iterator("/proc/self/task")) n += e.is_directory();
  return n;
}

// Workers start with the queues, never more than the limit at once: an idle
// reader holds no worker, and a queue beyond the limit waits for a free one.
TEST(FsReader, WorkersStartWithQueuesUpToTheLimit) {
  TempDir tmp;
  const std::string dir = tmp / "gw.dir";
  Sink sink;
  auto env = FastSettings(dir);
  env["FGW_FS_MAX_CONCURRENT_QUEUES"] = "2";
  auto reader = NewReader(sink, env);
  const size_t before = ThreadsOfProcess();
  ASSERT_TRUE(reader->Start(sink.Handler()));
  // The directory watch, its reader and the poller.
  EXPECT_LE(ThreadsOfProcess(), before + 3);

  // Live queues are followed until the reader stops, so each keeps its worker.
  for (int i = 1; i <= 3; ++i)
    Append(dir + "/waf.quorvantel_gw.INCIDENT_LIST." + std::to_string(i) + ".log",
           EncodeHeader(LiveHeader()) + EncodeRecord("{\"q\":" + std::to_string(i) + "}"));
  // The text after the check is built only if it fails, and then lists the debug and error lines.
  ASSERT_TRUE(WaitUntil([&] { return sink.Records() == 2; })) << [&] {
    std::lock_guard lk(sink.mu);
    std::string out;
    for (auto& d : sink.debug) out += "D " + d + "\n";
    for (auto& e : sink.errors) out += "E " + e + "\n";
    return out;
  }();
  auto stats = reader->Statistics();
  EXPECT_EQ(stats["current_concurrent_queues"], 2u);
  EXPECT_EQ(stats["max_concurrent_queues"], 2u);
  // The third queue must stay unread while both workers are taken, so this wait is expected to run
  // out.
  EXPECT_FALSE(WaitUntil([&] { return sink.Records() > 2; }, std::chrono::milliseconds(300)));
  EXPECT_LE(ThreadsOfProcess(), before + 3 + 2);
  ASSERT_TRUE(reader->Stop());
  // Stop joins every thread the reader started, workers included, so the count must be back where
  // it was.
  EXPECT_EQ(ThreadsOfProcess(), before);
}

TEST(FsReader, WriteEventsIgnoredWhenSwitchedOff) {
  TempDir tmp;
  Sink sink;
  auto env = FastSettings(tmp.path());
  env["FGW_FS_ENABLE_WRITE_REQUEUE"] = "false";
  auto reader = NewReader(sink, env);
  const std::string q = tmp / "waf.quorvantel_gw.ALERT.1.log";
  // Written before Start, so the first scan finds it and no event is needed.
  Append(q, EncodeHeader(LiveHeader()) + EncodeRecord("a"));
  ASSERT_TRUE(reader->Start(sink.Handler()));
  ASSERT_TRUE(WaitUntil([&] { return sink.Records() == 1; }));
  // The longest wait is set to 200 ms, so the worker soon comes back to the file without a
  // wake-up.
  Append(q, EncodeRecord("b"));
  // Read at the worker's next tick, not woken by the write.
  ASSERT_TRUE(WaitUntil([&] { return sink.Records() == 2; }));
  ASSERT_TRUE(reader->Stop());
  EXPECT_EQ(sink.Debugs("woke up processing queue on write event: " + q), 0);
}

TEST(FsReader, ResumesAfterStopWithSavedCount) {
  TempDir tmp;
  Sink sink;
  auto reader = NewReader(sink, FastSettings(tmp.path()));
  const std::string q = tmp / "waf.quorvantel_gw.ALERT.1.log";
  // Full at three records: two are read before the stop and one after it.
  const std::string header = EncodeHeader(LiveHeader(3));
  Append(q, header + EncodeRecord("a") + EncodeRecord("b"));
  ASSERT_TRUE(reader->Start(sink.Handler()));
  ASSERT_TRUE(WaitUntil([&] { return sink.Records() == 2; }));
  ASSERT_TRUE(reader->Stop());
  // A one-byte payload takes 7 bytes in the file, 6 of them framing, and the saved offset counts
  // from the start of the file, header included.
  const int64_t offset = header.size() + 2 * 7;
  std::string want_pos(12, '\0');
  // Both numbers are big-endian: bytes 0 to 7 hold the offset and 8 to 11 the count, so small
  // values show in bytes 7 and 11 alone.
  want_pos[7] = static_cast<char>(offset);
  want_pos[11] = 2;
  EXPECT_EQ(ReadFile(q + ".pos"), want_pos);
  struct stat st {};
  ASSERT_EQ(::stat((q + ".pos").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Written while the reader was stopped; the third record makes it full.
  Append(q, EncodeRecord("c"));
  ASSERT_TRUE(reader->Start(sink.Handler()));
  ASSERT_TRUE(WaitUntil([&] { return !Exists(q) && !Exists(q + ".pos"); }));
  // Each record once: the second run neither repeats a and b nor skips c.
  EXPECT_EQ(sink.Payloads(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(sink.Debugs("queue is full: waf.quorvantel_gw.ALERT.1.log"), 1);
  ASSERT_TRUE(reader->Stop());
  // The counters outlive Stop and Start, so these values cover both runs; the first left the queue
  // live and added nothing to these two.
  auto stats = reader->Statistics();
  EXPECT_EQ(stats["total_full_queues"], 1u);
  EXPECT_EQ(stats["total_queues_cleaned"], 1u);
}

TEST(FsReader, RemovesFullOutdatedAndOverlongQueues) {
  TempDir tmp;
  Sink sink;
  auto reader = NewReader(sink, FastSettings(tmp.path()));
  // Each case has to go for a different reason: count reached, time passed, no limits set, or a
  // record that is too long. In the last, the size bytes 00 a0 00 01 make 10485761, one more than
  // the limit; the record before it is still delivered. The string's length of 6 is given because
  // a C string would end at the first zero byte.
  struct Case {
    std::string name;
    std::string bytes;
    std::vector<std::string> delivered;
  } cases[] = {
      {"s.quorvantel_gw.M.full.log", EncodeHeader(LiveHeader(2)) + EncodeRecord("f1") + EncodeRecord("f2"), {"f1", "f2"}},
      {"s.quorvantel_gw.M.outdated.log", EncodeHeader({1, 100, Now() - 60, Now() - 1}) + EncodeRecord("o1"), {"o1"}},
      // No count and no outdate time: what is in the file is delivered.
      {"s.quorvantel_gw.M.bare.log", EncodeHeader({1, 0, 0, 0}) + EncodeRecord("z1") + EncodeRecord("z2"),
       {"z1", "z2"}},
      {"s.quorvantel_gw.M.overlong.log",
       EncodeHeader(LiveHeader()) + EncodeRecord("v1") + std::string("~\x00\xa0\x00\x01~", 6),
       {"v1"}},
  };
  for (const auto& c : cases) Append(tmp / c.name, c.bytes);
  ASSERT_TRUE(reader->Start(sink.Handler()));
  for (const auto& c : cases) {
    ASSERT_TRUE(WaitUntil([&] { return !Exists(tmp / c.name) && !Exists(tmp / (c.name + ".pos")); })) << c.name;
  }
  auto got = sink.Payloads();
  // Different workers handle the files, so the order between files is open; sorting makes the
  // comparison independent of it.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"f1", "f2", "o1", "v1", "z1", "z2"}));
  EXPECT_EQ(sink.Errors("irrecoverable error: size 10485761 exceeds the limit 10485760: invalid message size"), 1);
  ASSERT_TRUE(WaitUntil([&] { return reader->Statistics()["total_queues_failed"] == 0 && true; }));
  ASSERT_TRUE(reader->Stop());
  EXPECT_EQ(sink.Debugs("queue is expired: s.quorvantel_gw.M.outdated.log"), 1);
}

TEST(FsReader, TemporaryNameRenamedIntoPlace) {
  TempDir tmp;
  Sink sink;
  auto reader = NewReader(sink, FastSettings(tmp.path()));
  ASSERT_TRUE(reader->Start(sink.Handler()));
  const std::string q = tmp / "s.quorvantel_gw.M.r.log";
  // The temporary name is ignored, neither read nor reported as unexpected, so the reader first
  // takes up the queue when it is complete.
  Append(q + "_tmp", EncodeHeader(LiveHeader(1)) + EncodeRecord("r"));
  std::filesystem::rename(q + "_tmp", q);
  // A limit of one record makes the queue full after this one, hence the removal.
  ASSERT_TRUE(WaitUntil([&] { return sink.Records() == 1 && !Exists(q); }));
  ASSERT_TRUE(reader->Stop());
  std::lock_guard lk(sink.mu);
  EXPECT_TRUE(sink.errors.empty()) << sink.errors.front();
}

// A base directory that cannot be made at start (here a file stands where
// its parent should be) ends nothing: the reader warns once, makes the
// directory once it can, and reads what is put there from then on. That it
// is made is good news, said at info level; neither is an error (each of
// which is reported).
TEST(FsReader, BaseDirectoryThatCannotBeMadeYetIsMadeLater) {
  TempDir tmp;
  const std::string parent = tmp / "var", dir = parent + "/gw.dir";
  // A plain file where a directory is needed makes MkdirAll fail until it is removed below.
  WriteFile(parent, "not a directory");
  Sink sink;
  auto reader = NewReader(sink, FastSettings(dir));
  ASSERT_TRUE(reader->Start(sink.Handler()));
  EXPECT_FALSE(Exists(dir));
  {
    std::lock_guard lk(sink.mu);
    ASSERT_EQ(sink.warnings.size(), 1u);
    EXPECT_TRUE(sink.warnings[0].starts_with("failed to ensure base dir " + dir + ": ")) << sink.warnings[0];
  }
  std::filesystem::remove(parent);
  // The next try can be kDirRetryPeriod, 5 seconds, away, so the wait is generous.
  ASSERT_TRUE(WaitUntil([&] { return Exists(dir); }, std::chrono::seconds(60)));
  const std::string q = dir + "/s.quorvantel_gw.M.late.log";
  // The file may arrive after the directory is made but before it is watched; the scan that
  // follows the watch finds it then.
  Append(q, EncodeHeader(LiveHeader(1)) + EncodeRecord("late"));
  ASSERT_TRUE(WaitUntil([&] { return sink.Records() == 1; }, std::chrono::seconds(60)));
  EXPECT_EQ(sink.Payloads(), std::vector<std::string>{"late"});
  ASSERT_TRUE(reader->Stop());
  EXPECT_EQ(sink.Infos("base dir " + dir + " is made and watched now"), 1);
  std::lock_guard lk(sink.mu);
  // Still the one warning from Start: later tries that fail for the same reason do not repeat it.
  EXPECT_EQ(sink.warnings.size(), 1u) << sink.warnings.back();
  EXPECT_TRUE(sink.errors.empty()) << sink.errors.front();
}

class FsReaderReporting : public ::testing::Test {
 protected:
  // Reporting is set up for the whole process, so it is cleared on both sides of a test to keep
  // one test's endpoint out of the next.
  void SetUp() override { ResetReportingForTests(); }
  void TearDown() override { ResetReportingForTests(); }
};

TEST_F(FsReaderReporting, BrokenHeaderReportedOnce) {
  base::sentry::testing::FakeServer server;
  TempDir tmp;
  Sink sink;
  auto env = FastSettings(tmp.path());
  env["FGW_SENTRY_DSN"] = server.Dsn();
  // A rate of 1 samples every trace; with less, the transaction counts at the end would depend on
  // chance.
  env["FGW_SENTRY_TRACES_SAMPLE_RATE"] = "1";
  env["FGW_FS_LOG_FILES_POLL_PERIOD_MS"] = "100";  // scans again and again
  auto reader = NewReader(sink, env);
  const std::string q = tmp / "s.quorvantel_gw.M.broken.log";
  // Four zero bytes give a header size of 0.
  Append(q, std::string("\0\0\0\0", 4));
  ASSERT_TRUE(reader->Start(sink.Handler()));
  uint64_t failed = 0;
  ASSERT_TRUE(WaitUntil([&] {
    // Reading resets the counter, so the shares are added up here. Failures are counted even when
    // their report is held back.
    failed += reader->Statistics()["total_queues_failed"];
    return failed >= 3;
  }));
  Append(q, "more");  // a write event tries it again
  ASSERT_TRUE(WaitUntil([&] {
    failed += reader->Statistics()["total_queues_failed"];
    return failed >= 5;
  }));
  const std::string report = "failure during " + q + " processing :failed to open a file: invalid header size 0";
  // Appending changed neither the inode nor the message, so at least five failures still make one
  // report.
  EXPECT_EQ(sink.Errors(report), 1);

  // The writer replaces the file: a new file is reported anew, and a good
  // one is read.
  std::filesystem::remove(q);
  // 0x30 in the last of four big-endian bytes is a size of 48, so both the file and the message
  // differ from those reported before.
  Append(q + "_tmp", std::string("\0\0\0\x30", 4));
  std::filesystem::rename(q + "_tmp", q);
  ASSERT_TRUE(WaitUntil([&] { return sink.Errors("failure during " + q + " processing :failed to open a file: invalid header size 48") == 1; }));
  std::filesystem::remove(q);
  // With a limit of one record the queue is full once this is read, and its removal shows that it
  // was handled to the end.
  Append(q + "_tmp", EncodeHeader(LiveHeader(1)) + EncodeRecord("ok"));
  std::filesystem::rename(q + "_tmp", q);
  ASSERT_TRUE(WaitUntil([&] { return sink.Records() == 1 && !Exists(q); }));
  ASSERT_TRUE(reader->Stop());

  // The reports went to the reporting service, tagged as the reader's own,
  // once per broken file; handlings are traced with their outcome.
  auto count = [&](const std::string& type, const std::function<bool(const nlohmann::json&)>& pred) {
    int n = 0;
    for (const auto& item : server.Items()) n += item.item_type == type && pred(item.payload);
    return n;
  };
  auto header_report = [](const nlohmann::json& p) {
    return p["tags"]["component"] == "fgw" && p.dump().find("invalid header size") != std::string::npos;
  };
  auto result_is = [](const char* r) {
    return [r](const nlohmann::json& p) {
      return p["transaction"] == "fgw.reader.handle_queue" && p["contexts"]["trace"]["data"]["result"] == r &&
             p["tags"]["component"] == "fgw";
    };
  };
  EXPECT_TRUE(WaitUntil([&] {
    // Every handling leaves a transaction, so the five or more failures counted above all show
    // here, while only the two broken files were reported.
    return count("event", header_report) == 2 && count("transaction", result_is("ok")) >= 1 &&
           count("transaction", result_is("error")) >= 5;
  }));
  EXPECT_EQ(count("event", header_report), 2);
}

TEST_F(FsReaderReporting, BlankOrHostlessEndpointReportsNothing) {
  for (const char* dsn : {"   ", kDefaultSentryDsn}) {
    TempDir tmp;
    Sink sink;
    auto env = FastSettings(tmp.path());
    env["FGW_SENTRY_DSN"] = dsn;
    // Making the reader is enough and it is not started: whether reporting is on is settled by the
    // time NewFsReader returns.
    auto reader = NewReader(sink, env);
    EXPECT_FALSE(IsFgwSentryEnabled()) << dsn;
    EXPECT_FALSE(IsFgwTracingEnabled()) << dsn;
    std::lock_guard lk(sink.mu);
    EXPECT_TRUE(sink.errors.empty());
  }
}

}  // namespace
}  // namespace tarrowind::fgw
