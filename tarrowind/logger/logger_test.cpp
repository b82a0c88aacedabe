#include "tarrowind/logger/logger.h"
#include "tarrowind/logger/limit.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/basic_file_sink.h>

#include "base/sentry/fakeserver.h"
#include "base/sentry/sentry.h"
#include "base/testing/testutil.h"

namespace tarrowind::logger {
namespace {

using namespace std::chrono_literals;
using qtel::testing::ReadFile;
using qtel::testing::TempDir;
using qtel::testing::WriteFile;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// The line with its time column checked and cut off.
std::string WithoutTime(const std::string& line) {
  static const RE2 time_re(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d{4})\t)");
  re2::StringPiece in(line);
  EXPECT_TRUE(RE2::Consume(&in, time_re)) << line;
  return std::string(in);
}

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
    tzset();
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
    tzset();
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(LoggerTest, TimeColumn) {
  // 2025-03-07T12:05:09.123 UTC
  auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1741349109123));
  struct Case {
    const char* tz;
    const char* want;
  } cases[] = {
      {"UTC0", "2025-03-07T12:05:09.123Z"},
      {"EET-2", "2025-03-07T14:05:09.123+0200"},
      {"<-0330>3:30", "2025-03-07T08:35:09.123-0330"},
  };
  for (const auto& c : cases) {
    ScopedEnv tz("TZ", c.tz);
    EXPECT_EQ(FormatTime(t), c.want) << c.tz;
    // A line's time column is the same text, across a second's edge, back
    // and again in the same second under other zone rules.
    for (int ms : {0, 876, 877, 1876, -124, 0}) {
      Entry e{};
      e.time = t + std::chrono::milliseconds(ms);
      e.level = Level::Info;
      e.message = "m";
      EXPECT_EQ(EncodeLine(e), FormatTime(e.time) + "\tINFO\tm\n") << c.tz << " " << ms;
    }
  }
}

TEST(LoggerTest, LinesByDebugMode) {
  struct Case {
    const char* debug;
    bool debug_mode;
  } cases[] = {{nullptr, false}, {"true", true}, {"TRUE", true}, {"yes", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.debug ? c.debug : "unset");
    ScopedEnv env("DEBUG", c.debug);
    TempDir dir;
    Settings s;
    s.log_file_paths = {dir / "console.log"};
    ASSERT_TRUE(Configure(s).has_value());
    auto log = Named("Manager");
    // clang-format off
    log->Debugf("debug {}", 1); const int debug_line = __LINE__;
    log->Infow("started", {F("count", 3), Dur("wait", 1500ms), Dur("limit", 2s), Err(base::Error("disk \"full\"")), F("k", "v\t\x01")}); const int info_line = __LINE__;
    S()->Warn("careful"); const int warn_line = __LINE__;
    // clang-format on
    ASSERT_TRUE(Sync().has_value());
    auto lines = Lines(ReadFile(dir / "console.log"));
    std::string fields = R"({"count":3,"wait":1.5,"limit":2,"error":"disk \"full\"","k":"v\t\u0001"})";
    if (!c.debug_mode) {
      ASSERT_EQ(lines.size(), 2u);
      EXPECT_EQ(WithoutTime(lines[0]), "INFO\tManager\tstarted\t" + fields);
      EXPECT_EQ(WithoutTime(lines[1]), "WARN\tcareful");
      continue;
    }
    ASSERT_GT(lines.size(), 4u);
    EXPECT_EQ(WithoutTime(lines[0]), fmt::format("DEBUG\tManager\tlogger/logger_test.cpp:{}\tdebug 1", debug_line));
    EXPECT_EQ(WithoutTime(lines[1]),
              fmt::format("INFO\tManager\tlogger/logger_test.cpp:{}\tstarted\t{}", info_line, fields));
    EXPECT_EQ(WithoutTime(lines[2]), fmt::format("WARN\tlogger/logger_test.cpp:{}\tcareful", warn_line));
    // The stack of the logging thread follows a warning: a function per
    // frame, its place on the next line. Which frame comes first depends on
    // what the optimiser inlined, so only the stack's outer frames are named.
    EXPECT_FALSE(lines[3].empty());
    EXPECT_FALSE(lines[3].starts_with("\t")) << lines[3];
    EXPECT_TRUE(lines[4].starts_with("\t")) << lines[4];
    EXPECT_NE(ReadFile(dir / "console.log").find("\ntesting::Test::Run()\n"), std::string::npos);
    // The program is the one these tests were linked into, whatever its name.
    EXPECT_NE(ReadFile(dir / "console.log").find(fmt::format("\nmain\n\t{}+0x", program_invocation_short_name)),
              std::string::npos);
  }
}

TEST(LoggerTest, SamplingPerLevelAndMessage) {
  ScopedEnv env("DEBUG", nullptr);
  TempDir dir;
  auto l = CreateZapLogger(false, {dir / "a.log"}, 0);
  ASSERT_TRUE(l.has_value());
  auto log = *l;
  for (int i = 0; i < 30; i++) log->Info("same");
  for (int i = 0; i < 3; i++) log->Warn("same");  // other level: counted apart
  log->Info("other");
  std::string dyn = "rt {}";
  log->Infof(fmt::runtime(dyn), 1);
  auto count = [&](std::string_view what) {
    int n = 0;
    for (const auto& line : Lines(ReadFile(dir / "a.log")))
      if (line.ends_with(what)) n++;
    return n;
  };
  EXPECT_EQ(count("INFO\tsame"), 25);
  EXPECT_EQ(count("WARN\tsame"), 3);
  EXPECT_EQ(count("INFO\tother"), 1);
  EXPECT_EQ(count("INFO\trt 1"), 1);
  for (int i = 31; i <= 50; i++) log->Info("same");
  EXPECT_EQ(count("INFO\tsame"), 26);  // the 50th
  std::this_thread::sleep_for(1100ms);
  log->Info("same");
  EXPECT_EQ(count("INFO\tsame"), 27);  // a new second counts afresh

  // Debug mode does not sample.
  auto d = *CreateZapLogger(true, {dir / "d.log"}, 0);
  for (int i = 0; i < 30; i++) d->Info("same");
  EXPECT_EQ(Lines(ReadFile(dir / "d.log")).size(), 30u);
  // Configured counts replace the defaults; below 1 keeps them.
  auto c = *CreateZapLogger(false, {dir / "c.log"}, 0, 2, 3);
  for (int i = 0; i < 10; i++) c->Info("same");
  EXPECT_EQ(Lines(ReadFile(dir / "c.log")).size(), 4u);  // 1, 2, 5, 8
}

// Records what an output is asked and given.
class Recorder : public Output {
 public:
  bool Enabled(Level) const override { return true; }
  bool Check(Level, std::string_view message) override {
    checked.emplace_back(message);
    return true;
  }
  void Write(const Entry& e) override { written.push_back(e.message); }
  base::Status Sync() override { return {}; }
  std::vector<std::string> checked, written;
};

// Of a flood of lines a few go out, then one count of the others; a count
// whose period has ended goes out without waiting for another line. A
// task's scope lends its limiter to the code it calls; outside any scope
// every line goes out.
TEST(LineLimiterTest, FewLinesThenACount) {
  TempDir dir;
  auto rec = std::make_shared<Recorder>();
  auto log = (*CreateZapLogger(false, {dir / "a.log"}, 0))->With(rec);
  {
    LineLimiter limiter(log, "the peer", 2, std::chrono::hours(1));
    PeerLinesScope scope(limiter);
    int allowed = 0;
    for (int i = 0; i < 100; ++i) allowed += AllowPeerLine();
    EXPECT_EQ(allowed, 2);
    EXPECT_TRUE(limiter.FlushDue());  // its period still runs
    EXPECT_TRUE(rec->written.empty());
  }
  ASSERT_EQ(rec->written.size(), 1u);
  EXPECT_TRUE(rec->written[0].starts_with("98 more lines about the peer left out")) << rec->written[0];
  EXPECT_TRUE(AllowPeerLine());

  LineLimiter quick(log, "the peer", 1, 20ms);
  while (quick.Allow()) {
  }
  std::this_thread::sleep_for(40ms);
  EXPECT_FALSE(quick.FlushDue());
  ASSERT_EQ(rec->written.size(), 2u);
  EXPECT_TRUE(rec->written[1].starts_with("1 more lines about the peer left out")) << rec->written[1];
  EXPECT_FALSE(quick.FlushDue());
  EXPECT_TRUE(quick.Allow());  // a new period
}

long ResidentBytes() {
  long size = 0, resident = 0;
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return -1;
  if (std::fscanf(f, "%ld %ld", &size, &resident) != 2) resident = -1;
  std::fclose(f);
  return resident * sysconf(_SC_PAGESIZE);
}

// A flood of distinct lines (each with its attacker's address) fills the
// sampling table of every level; once their periods have ended the table
// goes back to the system, and a period still running keeps its count.
TEST(LoggerTest, SamplingTableGoesBackOnceItsPeriodsEnded) {
  auto flood = [](Output& out) {
    for (Level l : {Level::Debug, Level::Info, Level::Warn, Level::Error, Level::DPanic, Level::Panic, Level::Fatal})
      for (int i = 0; i < 40000; ++i) out.Check(l, fmt::format("attack from 10.{}.{}.1", i / 256, i % 256));
  };
  auto running = NewSampledOutput(std::make_shared<Recorder>(), 1h, 2, 0);
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(running->Check(Level::Info, "same"));
  flood(*running);
  running->GiveBackMemory();
  EXPECT_FALSE(running->Check(Level::Info, "same"));  // still the third of its hour

  auto ended = NewSampledOutput(std::make_shared<Recorder>(), 1ms, 2, 0);
  flood(*ended);
  std::this_thread::sleep_for(20ms);
  const long before = ResidentBytes();
  ended->GiveBackMemory();
  EXPECT_GT(before - ResidentBytes(), 300 * 1024);  // the table is 448 KiB
}

// A message the caller gives away (short, or a whole envelope's text) is the
// same text for every output: in the file, and for the sampling check and
// the entry of an output added after it.
TEST(LoggerTest, GivenAwayMessagesReachEveryOutputWhole) {
  ScopedEnv env("DEBUG", nullptr);
  TempDir dir;
  auto rec = std::make_shared<Recorder>();
  auto log = (*CreateZapLogger(false, {dir / "a.log"}, 0))->With(rec);
  const std::string big(300 * 1024, 'x');
  log->Log(Level::Info, std::string("short"));
  log->Log(Level::Info, std::string(big));
  log->Infof("{} processed", "env");
  ASSERT_TRUE(log->Sync().has_value());
  auto lines = Lines(ReadFile(dir / "a.log"));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(WithoutTime(lines[0]), "INFO\tshort");
  EXPECT_TRUE(WithoutTime(lines[1]) == "INFO\t" + big);
  EXPECT_EQ(WithoutTime(lines[2]), "INFO\tenv processed");
  const std::vector<std::string> want = {"short", big, "env processed"};
  EXPECT_TRUE(rec->checked == want);
  EXPECT_TRUE(rec->written == want);
}

// Outside bytes in a message reach the file as readable text: broken UTF-8
// becomes U+FFFD, whatever the sensor quoted.
TEST(LoggerTest, InvalidUTF8InMessagesIsReplaced) {
  ScopedEnv env("DEBUG", nullptr);
  TempDir dir;
  auto log = *CreateZapLogger(false, {dir / "a.log"}, 0);
  log->Infof("h={} processed", "\xff\xfe");
  log->Log(Level::Info, std::string("lone \x80, cut \xe2\x82, fine caf\xc3\xa9"));
  ASSERT_TRUE(log->Sync().has_value());
  auto lines = Lines(ReadFile(dir / "a.log"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(WithoutTime(lines[0]), "INFO\th=\uFFFD\uFFFD processed");
  EXPECT_EQ(WithoutTime(lines[1]), "INFO\tlone \uFFFD, cut \uFFFD\uFFFD, fine caf\u00e9");
}

// An output whose writes wait while it is held, as a file on a hung disk.
class StallingSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  void Hold() {
    std::lock_guard lk(hold_mu_);
    held_ = true;
  }
  void Release() {
    {
      std::lock_guard lk(hold_mu_);
      held_ = false;
    }
    cv_.notify_all();
  }
  // Once a write waits.
  void WaitStalled() {
    std::unique_lock lk(hold_mu_);
    cv_.wait(lk, [&] { return stalled_; });
  }
  std::string Text() {
    std::lock_guard lk(mutex_);
    return text_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    {
      std::unique_lock lk(hold_mu_);
      stalled_ = held_;
      cv_.notify_all();
      cv_.wait(lk, [&] { return !held_; });
    }
    text_.append(msg.payload.data(), msg.payload.size());
  }
  void flush_() override {}

 private:
  std::mutex hold_mu_;
  std::condition_variable cv_;
  bool held_ = false, stalled_ = false;
  std::string text_;
};

// While the output stalls, what other threads log waits in memory only up
// to a bound; the rest is dropped and its number is written once the output
// moves again, after every line that waited.
TEST(LoggerTest, LinesWaitingForAStalledOutputAreBounded) {
  auto sink = std::make_shared<StallingSink>();
  auto out = NewLineOutput({sink}, Level::Info);
  auto entry = [](std::string message) {
    Entry e{};
    e.time = std::chrono::system_clock::now();
    e.level = Level::Info;
    e.message = std::move(message);
    return e;
  };
  sink->Hold();
  std::thread writer([&] { out->Write(entry("first")); });
  sink->WaitStalled();
  constexpr int kLines = 40;  // 40 MiB logged behind the stalled one
  const std::string mib(1024 * 1024, 'x');
  for (int i = 0; i < kLines; ++i) out->Write(entry(fmt::format("{:02} {}", i, mib)));
  sink->Release();
  writer.join();

  auto lines = Lines(sink->Text());
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(WithoutTime(lines[0]), "INFO\tfirst");
  // Those that waited come in order, from the first one logged.
  const size_t waited = lines.size() - 2;
  for (size_t i = 0; i < waited; ++i)
    EXPECT_TRUE(WithoutTime(lines[1 + i]).starts_with(fmt::format("INFO\t{:02} x", i))) << i;
  EXPECT_LE(waited * mib.size(), 16u * 1024 * 1024);
  EXPECT_GE(waited, 8u);
  static const RE2 note_re(R"(\S+ dropped (\d+) log lines while the output stalled)");
  size_t dropped = 0;
  ASSERT_TRUE(RE2::FullMatch(lines.back(), note_re, &dropped)) << lines.back().substr(0, 200);
  EXPECT_EQ(waited + dropped, static_cast<size_t>(kLines));
}

TEST(LoggerTest, BaseLevel) {
  ScopedEnv env("DEBUG", nullptr);
  struct Case {
    unsigned level;
    std::vector<std::string> want;
  } cases[] = {
      {0, {"INFO", "WARN", "ERROR"}},
      {2, {"ERROR"}},
      {7, {"INFO", "WARN", "ERROR"}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto l = *CreateZapLogger(false, {dir / "x.log"}, c.level);
    l->Debug("d");
    l->Info("i");
    l->Warn("w");
    l->Error("e");
    std::vector<std::string> got;
    for (const auto& line : Lines(ReadFile(dir / "x.log"))) {
      auto rest = WithoutTime(line);
      got.push_back(rest.substr(0, rest.find('\t')));
    }
    EXPECT_EQ(got, c.want) << c.level;
  }
}

TEST(LoggerTest, OutputsAndTheirFailures) {
  ScopedEnv env("DEBUG", nullptr);
  TempDir dir;
  WriteFile(dir / "plain", "x");
  // stdout: lines go to standard output and no file is made.
  {
    fflush(stdout);
    int saved = dup(1);
    int fd = open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    auto l = *CreateZapLogger(false, {"stdout"}, 0);
    l->Info("to stdout");
    fflush(stdout);
    dup2(saved, 1);
    close(fd);
    close(saved);
    EXPECT_EQ(WithoutTime(ReadFile(dir / "out")), "INFO\tto stdout\n");
    EXPECT_FALSE(std::filesystem::exists("stdout"));
  }
  // A directory that cannot be made leaves that output out; the rest work.
  {
    ::testing::internal::CaptureStderr();
    auto l = CreateZapLogger(false, {dir / "plain/sub/x.log", dir / "ok/y.log"}, 0);
    EXPECT_TRUE(::testing::internal::GetCapturedStderr().starts_with(
        "Failed to ensure log directory existence (continuing without logfile): mkdir " + (dir / "plain")));
    ASSERT_TRUE(l.has_value());
    (*l)->Info("kept");
    EXPECT_EQ(WithoutTime(ReadFile(dir / "ok/y.log")), "INFO\tkept\n");
    EXPECT_EQ(std::filesystem::status(dir / "ok").permissions() & std::filesystem::perms::group_write,
              std::filesystem::perms::none);
  }
  // An output that cannot be opened (here a directory) fails the logger, and
  // Configure ends the process.
  EXPECT_FALSE(CreateZapLogger(false, {dir.path()}, 0).has_value());
  Settings s;
  s.log_file_paths = {dir.path()};
  EXPECT_EXIT(Configure(s), ::testing::ExitedWithCode(1), "");
}

TEST(LoggerTest, FatalWritesAndExits) {
  ScopedEnv env("DEBUG", nullptr);
  TempDir dir;
  Settings s;
  s.log_file_paths = {dir / "f.log"};
  EXPECT_EXIT(
      {
        Configure(s);
        S()->Fatalf("Unable to init rules configuration: {}", base::Error("bad"));
      },
      ::testing::ExitedWithCode(1), "");
  EXPECT_EQ(WithoutTime(ReadFile(dir / "f.log")), "FATAL\tUnable to init rules configuration: bad\n");
}

// A line is in the file once its call returns: a process killed right
// after it, with no chance to flush anything, has lost none of its lines.
TEST(LoggerTest, LinesOutliveAKilledProcess) {
  ScopedEnv env("DEBUG", nullptr);
  TempDir dir;
  const std::string path = dir / "k.log";
  const std::string big(100 * 1024, 'b');  // a whole envelope's text
  EXPECT_EXIT(
      {
        auto log = (*CreateZapLogger(false, {path}, 0))->Named("Manager");
        for (int i = 0; i < 3; ++i) log->Infof("line {}", i);
        log->Log(Level::Info, std::string(big));
        log->Infow("last", {F("n", 4)});
        ::kill(::getpid(), SIGKILL);
      },
      ::testing::KilledBySignal(SIGKILL), "");
  auto lines = Lines(ReadFile(path));
  ASSERT_EQ(lines.size(), 5u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(WithoutTime(lines[i]), fmt::format("INFO\tManager\tline {}", i));
  EXPECT_TRUE(WithoutTime(lines[3]) == "INFO\tManager\t" + big);
  EXPECT_EQ(WithoutTime(lines[4]), "INFO\tManager\tlast\t{\"n\":4}");
}

TEST(LoggerTest, ChildKeepsOutputsOfItsTime) {
  ScopedEnv env("DEBUG", nullptr);
  TempDir dir;
  Settings s;
  s.log_file_paths = {dir / "main.log"};
  ASSERT_TRUE(Configure(s).has_value());
  auto before = Named("Before");
  auto extra = std::make_shared<spdlog::sinks::basic_file_sink_mt>(dir / "extra.log");
  AddOutput(NewLineOutput({extra}, Level::Warn));
  auto after = Named("After");
  before->Warn("w1");
  after->Warn("w2");
  after->Info("i");
  EXPECT_EQ(Lines(ReadFile(dir / "main.log")).size(), 3u);
  auto got = Lines(ReadFile(dir / "extra.log"));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(WithoutTime(got[0]), "WARN\tAfter\tw2");
  EXPECT_EQ(Named("a")->Named("b")->Name(), "a.b");
}

class ReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = std::make_unique<ScopedEnv>("DEBUG", nullptr);
    WriteFile(dir_ / "tags", R"({"name":"srv","plan":"pro","count":3.0,"beta":null,"version":"9","list":[1,"a"]})");
    Settings s;
    s.log_file_paths = {dir_ / "console.log"};
    s.tags_file_path = dir_ / "tags";
    ASSERT_TRUE(Configure(s).has_value());
    base::sentry::ClientOptions o;
    o.dsn = srv_.Dsn();
    client_ = *base::sentry::Client::New(o);
    ASSERT_TRUE(AddSentryHandler(client_).has_value());
  }
  TempDir dir_;
  std::unique_ptr<ScopedEnv> env_;
  base::sentry::testing::FakeServer srv_;
  std::shared_ptr<base::sentry::Client> client_;
};

TEST_F(ReportTest, EventCarriesTagsBreadcrumbsAndErrorChain) {
  S()->Debug("not a breadcrumb");
  S()->Infow("config loaded", {F("path", "/etc/x")});
  L()->Error("structured logger does not report");
  auto cause = base::Error("locked");
  Named("DB")->Errorw("Unable to initialize the DB layer", {F("dir", "/var/q"), Err(base::Error::Wrap(cause, "open"))});
  S()->Error("no error field");
  ASSERT_TRUE(client_->Flush(5s));
  auto ev = srv_.Events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0]["message"]["formatted"], "Unable to initialize the DB layer");
  EXPECT_EQ(ev[0]["level"], "error");
  EXPECT_EQ(ev[0]["tags"], (nlohmann::json{{"plan", "pro"}, {"count", "3"}, {"beta", ""}, {"list", "[1 a]"},
                                           {"component", "system"}}));
  EXPECT_EQ(ev[0]["extra"], (nlohmann::json{{"dir", "/var/q"}}));
  auto ex = ev[0]["exception"]["values"];
  ASSERT_EQ(ex.size(), 2u);
  EXPECT_EQ(ex[0]["value"], "locked");
  EXPECT_EQ(ex[1]["value"], "open: locked");
  auto crumbs = ev[0]["breadcrumbs"]["values"];
  ASSERT_EQ(crumbs.size(), 2u);
  EXPECT_EQ(crumbs[0]["message"], "config loaded");
  EXPECT_EQ(crumbs[0]["level"], "info");
  EXPECT_EQ(crumbs[0]["data"]["path"], "/etc/x");
  EXPECT_FALSE(ev[1].contains("exception"));
  EXPECT_FALSE(ev[1]["threads"]["values"][0]["stacktrace"]["frames"].empty());
}

TEST_F(ReportTest, AlreadyReportedFailuresAreLoggedButNotReportedAgain) {
  {
    AlreadyReported once;
    S()->Error("reported by the caller");
  }
  S()->Error("reported by the logger");
  ASSERT_TRUE(client_->Flush(5s));
  auto ev = srv_.Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["message"]["formatted"], "reported by the logger");
  bool crumb = false;
  for (const auto& b : ev[0]["breadcrumbs"]["values"]) crumb = crumb || b["message"] == "reported by the caller";
  EXPECT_TRUE(crumb) << ev[0].dump();
  EXPECT_NE(ReadFile(dir_ / "console.log").find("reported by the caller"), std::string::npos);
}

TEST_F(ReportTest, SampledPerMessageInTenMinutes) {
  for (int i = 1; i <= 150; i++) S()->Errorf("same {}", "error");
  ASSERT_TRUE(client_->Flush(10s));
  EXPECT_EQ(srv_.Events().size(), 100u);
  for (int i = 151; i <= 200; i++) S()->Error("same error");
  ASSERT_TRUE(client_->Flush(10s));
  EXPECT_EQ(srv_.Events().size(), 101u);  // the 200th
}

TEST_F(ReportTest, FatalIsDeliveredBeforeExit) {
  // The exiting child is a fresh run of this test, not a fork of a process
  // whose server threads may hold locks at the fork; it reports to this
  // process's server, whose address it finds in the environment.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const bool parent = std::getenv("QTEL_TEST_REPORT_DSN") == nullptr;
  if (parent) setenv("QTEL_TEST_REPORT_DSN", srv_.Dsn().c_str(), 1);
  EXPECT_EXIT(
      {
        base::sentry::ClientOptions o;
        o.dsn = std::getenv("QTEL_TEST_REPORT_DSN");
        (void)AddSentryHandler(*base::sentry::Client::New(o));
        S()->Fatal("Fatal error config missing");
      },
      ::testing::ExitedWithCode(1), "");
  if (parent) unsetenv("QTEL_TEST_REPORT_DSN");
  ASSERT_TRUE(srv_.WaitForItems(1, 5s));
  auto ev = srv_.Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["level"], "fatal");
  EXPECT_EQ(ev[0]["message"]["formatted"], "Fatal error config missing");
}

TEST(SentryTagsTest, UnreadableOrMalformed) {
  TempDir dir;
  Settings s;
  s.log_file_paths = {dir / "log"};
  ASSERT_TRUE(Configure(s).has_value());
  WriteFile(dir / "bad", "{not json");
  WriteFile(dir / "arr", "[1]");
  EXPECT_TRUE(LoadSentryTags(dir / "missing").empty());
  EXPECT_TRUE(LoadSentryTags(dir / "bad").empty());
  EXPECT_TRUE(LoadSentryTags(dir / "arr").empty());
  auto lines = Lines(ReadFile(dir / "log"));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(WithoutTime(lines[0]), "ERROR\tFailed to read sentry tags file\t{\"path\":\"" + (dir / "missing") +
                                       "\",\"error\":\"open " + (dir / "missing") +
                                       ": no such file or directory\"}");
  EXPECT_TRUE(WithoutTime(lines[1]).starts_with("ERROR\tFailed to parse sentry tags JSON\t{\"path\":"));

  // Nesting far beyond any tag: refused before the values are turned into text.
  WriteFile(dir / "deep", "{\"a\":" + std::string(20000, '[') + std::string(20000, ']') + "}");
  EXPECT_TRUE(LoadSentryTags(dir / "deep").empty());
  lines = Lines(ReadFile(dir / "log"));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(WithoutTime(lines[3]), "ERROR\tFailed to parse sentry tags JSON\t{\"path\":\"" + (dir / "deep") +
                                       "\",\"error\":\"json: exceeded max depth\"}");

  // Numbers beyond any integer type keep their exponent form.
  WriteFile(dir / "nums", R"({"big":1e20,"huge":1e300,"half":0.5,"neg":-2.0})");
  EXPECT_EQ(LoadSentryTags(dir / "nums"),
            (std::map<std::string, std::string>{{"big", "1e+20"}, {"huge", "1e+300"}, {"half", "0.5"}, {"neg", "-2"}}));

  // A FIFO in the tags file's place is refused, not waited on for a writer.
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto loaded = std::async(std::launch::async, [&] { return LoadSentryTags(fifo); });
  if (loaded.wait_for(30s) != std::future_status::ready) {
    // Let the blocked open go before failing, or the test would hang.
    ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
    FAIL() << "reading a FIFO as the tags file blocks";
  }
  EXPECT_TRUE(loaded.get().empty());
  lines = Lines(ReadFile(dir / "log"));
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(WithoutTime(lines[4]), "ERROR\tFailed to read sentry tags file\t{\"path\":\"" + fifo + "\",\"error\":\"read " +
                                       fifo + ": not a regular file\"}");
}

}  // namespace
}  // namespace tarrowind::logger
