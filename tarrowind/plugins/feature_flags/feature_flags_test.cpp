#include "tarrowind/plugins/feature_flags/feature_flags.h"

#include <httplib.h>
#include <sys/stat.h>

#include <deque>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/testing/sandbox.h"
#include "base/testing/testutil.h"
#include "tarrowind/common/feature_flag_names.h"

namespace tarrowind::plugins::featureflags {
namespace {

using qtel::testing::ReadFile;
using qtel::testing::TempDir;
using qtel::testing::WaitUntil;
using qtel::testing::WriteFile;

// The log lines of every logger, from the start of the test binary.
class Captured : public logger::Output {
 public:
  static Captured& Get() {
    static auto* c = [] {
      auto out = std::make_shared<Captured>();
      logger::AddOutput(out);
      return new std::shared_ptr<Captured>(out);
    }();
    return **c;
  }
  bool Enabled(logger::Level) const override { return true; }
  void Write(const logger::Entry& e) override {
    std::lock_guard lk(mu_);
    lines_.push_back(std::string(logger::LevelName(e.level)) + " " + e.message);
  }
  base::Status Sync() override { return {}; }
  int Count(const std::string& line) const {
    std::lock_guard lk(mu_);
    return static_cast<int>(std::count(lines_.begin(), lines_.end(), line));
  }
  void Clear() {
    std::lock_guard lk(mu_);
    lines_.clear();
  }
  std::string All() const {
    std::lock_guard lk(mu_);
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// The maker's sync endpoint: answers from a script, then "unchanged".
class FakeAPI {
 public:
  struct Request {
    std::string body, auth, content_type;
    base::Clock::time_point at;
  };
  FakeAPI() {
    srv_.Post(kSyncPath, [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lk(mu_);
      requests_.push_back({req.body, req.get_header_value("X-Auth"), req.get_header_value("Content-Type"),
                           base::Clock::now()});
      auto [status, body, location] =
          replies_.empty() ? Scripted{200, R"({"changed":false})", ""} : replies_.front();
      if (!replies_.empty()) replies_.pop_front();
      res.status = status;
      if (!location.empty()) res.set_header("Location", location);
      res.set_content(body, "application/json");
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    // A stop before the server runs would not end it.
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeAPI() {
    srv_.stop();
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void Reply(int status, std::string body, std::string location = "") {
    std::lock_guard lk(mu_);
    replies_.push_back({status, std::move(body), std::move(location)});
  }
  std::vector<Request> Requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }

 private:
  httplib::Server srv_;
  std::thread thread_;
  int port_ = 0;
  struct Scripted {
    int status;
    std::string body, location;
  };
  mutable std::mutex mu_;
  std::deque<Scripted> replies_;
  std::vector<Request> requests_;
};

// A `systemctl` of our own first on PATH: it notes its arguments and exits
// with the status in a file.
class StubSystemctl {
 public:
  StubSystemctl() : old_path_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    std::filesystem::create_directories(dir_ / "bin");
    WriteFile(dir_ / "bin/systemctl", "#!/bin/sh\necho \"$@\" >> " + calls() + "\nexit $(cat " + (dir_ / "status") +
                                          " 2>/dev/null || echo 0)\n");
    ::chmod((dir_ / "bin/systemctl").c_str(), 0755);
    ::setenv("PATH", (dir_ / "bin:" + old_path_).c_str(), 1);
  }
  ~StubSystemctl() { ::setenv("PATH", old_path_.c_str(), 1); }
  void ExitWith(int status) { WriteFile(dir_ / "status", std::to_string(status)); }
  std::string calls() const { return dir_ / "calls"; }
  std::string Calls() const { return std::filesystem::exists(calls()) ? ReadFile(calls()) : ""; }

 private:
  TempDir dir_;
  std::string old_path_;
};

class FeatureFlagsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!qtel::testing::SandboxActive()) GTEST_SKIP() << "needs the sandbox for the flag files";
    Captured::Get().Clear();
    std::filesystem::remove(kPlainFlagsPath);
    std::filesystem::remove(kJSONFlagsPath);
  }
  std::shared_ptr<FeatureFlags> Plugin(base::Duration init = std::chrono::hours(1),
                                       base::Duration unreg = std::chrono::hours(1),
                                       base::Duration interval = std::chrono::hours(1),
                                       base::Duration second = std::chrono::seconds(1)) {
    Options o;
    o.api_url = api_.URL();
    o.sync_interval = interval;
    o.init_delay = init;
    o.unreg_delay = unreg;
    o.token = [this] {
      std::lock_guard lk(mu_);
      ++token_asked_;
      return token_;
    };
    o.server_second = second;
    return std::make_shared<FeatureFlags>(std::move(o));
  }
  void SetToken(std::string t) {
    std::lock_guard lk(mu_);
    token_ = std::move(t);
  }
  static std::string Content(const char* path) { return std::filesystem::exists(path) ? ReadFile(path) : "<none>"; }

  FakeAPI api_;
  std::mutex mu_;
  std::string token_ = "tok-1";
  int token_asked_ = 0;
};

TEST_F(FeatureFlagsTest, ReplyShapesDriveTheFiles) {
  auto ff = Plugin();
  const std::string array_file =
      "{\n  \"flags\": [\n    \"a\",\n    \"b\",\n    \"b\"\n  ],\n  \"params\": {\n    \"x\": [\n      \"1\",\n"
      "      \"2\"\n    ]\n  }\n}";
  const std::string object_file = "{\n  \"a\": true,\n  \"b\": 0,\n  \"c\": \"\\u003cx\\u003e\",\n  \"d\": null\n}";
  struct Case {
    std::string name;
    int status;
    std::string body;
    int64_t delay;
    std::string plain, json;  // "<same>": untouched
    std::string log;
  } cases[] = {
      {"array with params", 200, R"({"flags":["b","a","b"],"params":{"x":["2","1"]},"delay":7})", 7, "a\nb\nb\n",
       array_file, "INFO feature flags synced: 3 flags active"},
      {"unchanged with a delay", 200, R"({"changed":false,"delay":600,"flags":["zzz"]})", 600, "<same>", "<same>",
       "DEBUG feature flags unchanged, skipping write"},
      {"object", 200, R"({"changed":true,"flags":{"a":true,"b":0,"c":"<x>","d":null}})", 0, "a\nc\n", object_file,
       "INFO feature flags synced: 2 flags active"},
      // In an object a key "flags" is a flag like any other, on by its value.
      {"object with a flags key", 200, R"({"flags":{"flags":["x"],"a":true,"b":false}})", 0, "a\nflags\n",
       "{\n  \"a\": true,\n  \"b\": false,\n  \"flags\": [\n    \"x\"\n  ]\n}",
       "INFO feature flags synced: 2 flags active"},
      {"null flags", 200, R"({"changed":true,"flags":null,"delay":5})", 5, "<same>", "<same>", ""},
      {"missing flags", 200, R"({"delay":-3})", -3, "<same>", "<same>", ""},
      {"scalar flags", 200, R"({"flags":5})", 0, "<same>", "<same>", "ERROR unexpected flags JSON: 5"},
      {"array of numbers", 200, R"({"flags":[1],"delay":9})", 9, "<same>", "<same>",
       "ERROR failed to parse flags array: json: cannot unmarshal number into a flag name"},
      {"not JSON", 200, "<html>", 0, "<same>", "<same>", ""},
      {"delay of the wrong type", 200, R"({"delay":"5","flags":["q"]})", 0, "<same>", "<same>", ""},
      {"404", 404, "no such page", 0, "<same>", "<same>",
       "WARN feature flags sync HTTP 404 on " + api_.URL() + kSyncPath + ": no such page"},
      {"503", 503, "busy", 0, "<same>", "<same>",
       "ERROR feature flags sync HTTP 503 on " + api_.URL() + kSyncPath + ": busy"},
      // A long body is cut in the log line.
      {"502 with a long body", 502, std::string(100000, 'x'), 0, "<same>", "<same>",
       "ERROR feature flags sync HTTP 502 on " + api_.URL() + kSyncPath + ": " + std::string(256, 'x') + "..."},
      {"empty list", 200, R"({"flags":[]})", 0, "", "{\n  \"flags\": [],\n  \"params\": {}\n}",
       "INFO feature flags synced: 0 flags active"},
  };
  std::string plain = "<none>", json = "<none>";
  size_t requests = 0;
  for (const auto& c : cases) {
    Captured::Get().Clear();
    std::string want_checksum = SyncChecksumHexFromDisk(kJSONFlagsPath);
    api_.Reply(c.status, c.body);
    EXPECT_EQ(ff->DoSync(), c.delay) << c.name;
    if (c.plain != "<same>") plain = c.plain;
    if (c.json != "<same>") json = c.json;
    EXPECT_EQ(Content(kPlainFlagsPath), plain) << c.name;
    EXPECT_EQ(Content(kJSONFlagsPath), json) << c.name;
    if (!c.log.empty()) {
      EXPECT_EQ(Captured::Get().Count(c.log), 1) << c.name << "\n" << Captured::Get().All();
    }
    auto reqs = api_.Requests();
    ASSERT_EQ(reqs.size(), ++requests) << c.name;
    EXPECT_EQ(reqs.back().body, "{\"checksum\":\"" + want_checksum + "\"}") << c.name;
    EXPECT_EQ(reqs.back().auth, "tok-1");
    EXPECT_EQ(reqs.back().content_type, "application/json");
    if (c.name == "object") {
      // Every reader of the JSON file sees the names that are on.
      auto root = nlohmann::json::parse(ReadFile(kJSONFlagsPath));
      EXPECT_EQ(common::FlagNamesOn(root), (std::vector<std::string>{"a", "c"}));
    }
  }
  // The first request had no file to describe; after the empty list the
  // checksum is that of "[]".
  EXPECT_EQ(api_.Requests().front().body, R"({"checksum":""})");
  api_.Reply(200, R"({"changed":false})");
  ff->DoSync();
  EXPECT_EQ(api_.Requests().back().body, R"({"checksum":"d751713988987e9331980363e24189ce"})");

  // A reply body beyond the bound is not read.
  api_.Reply(200, R"({"flags":[")" + std::string(kMaxReplyBytes, 'a') + R"("]})");
  Captured::Get().Clear();
  EXPECT_EQ(ff->DoSync(), 0);
  EXPECT_EQ(Captured::Get().Count("ERROR failed to read response: reply body exceeds 4194304 bytes"), 1);
  EXPECT_EQ(Content(kJSONFlagsPath), json);

  // Without a token nothing is asked.
  SetToken("");
  EXPECT_EQ(ff->DoSync(), 0);
  EXPECT_EQ(Captured::Get().Count("WARN no KXID token, skipping feature flags sync"), 1);
  EXPECT_EQ(api_.Requests().size(), requests + 2);
}

// Names are lines of the plain file: a name that would break its line, or
// make a line longer than the file's readers take, is refused, and the other
// flags are still applied. A name with a line feed once put a flag the server
// never sent into the plain file; a name of 64 KiB once made the file
// unreadable, so that no flip was ever acted on again. Values and parameters
// go only into the JSON file, which escapes them, and are kept as sent.
TEST_F(FeatureFlagsTest, NamesThatCannotBeLinesAreRefusedValuesAndParametersKept) {
  StubSystemctl systemctl;
  auto ff = Plugin();
  api_.Reply(200, R"({"flags":["a"]})");  // the first cycle notes every flag off
  ff->DoSync();
  const std::string huge(64 << 10, 'h'), long_name(kMaxFlagNameBytes + 1, 'l');
  struct Case {
    std::string name;
    nlohmann::json reply;
    std::string plain;
    nlohmann::json json;
    std::string warning;
    std::string calls;  // systemctl's, all so far
  } cases[] = {
      {"array",
       {{"flags", {"b\nforce_morvexa_stack", "c", "d\u2028", huge, "force_morvexa_stack"}},
        {"params", {{"p\nq", {"x"}}, {"ok", {"y\tz"}}, {"bad", {"1\r\n", "0"}}}}},
       "c\nforce_morvexa_stack\n",
       {{"flags", {"c", "force_morvexa_stack"}},
        {"params", {{"p\nq", {"x"}}, {"ok", {"y\tz"}}, {"bad", {"0", "1\r\n"}}}}},
       "WARN refused 3 feature flag(s) whose name holds a line break or other control character or is longer than "
       "1024 bytes, none of them written: b\\nforce_morvexa_stack, d\\u2028, " +
           std::string(64, 'h') + "...",
       "restart morvexa-resident\n"},
      {"object",
       {{"flags",
         {{"x\nforce_morvexa_stack", true},
          {"v", "a\u0000b\tc\n"},
          {"w", {{"k\u0085", "\t"}}},
          {"ok", true},
          {long_name, true},
          {"force_morvexa_stack", false}}}},
       "ok\nv\nw\n",
       {{"force_morvexa_stack", false}, {"ok", true}, {"v", "a\u0000b\tc\n"}, {"w", {{"k\u0085", "\t"}}}},
       "WARN refused 2 feature flag(s) whose name holds a line break or other control character or is longer than "
       "1024 bytes, none of them written: " +
           std::string(64, 'l') + "..., x\\nforce_morvexa_stack",
       "restart morvexa-resident\nrestart morvexa-resident\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Captured::Get().Clear();
    api_.Reply(200, c.reply.dump());
    ff->DoSync();
    EXPECT_EQ(Content(kPlainFlagsPath), c.plain);
    EXPECT_EQ(nlohmann::json::parse(Content(kJSONFlagsPath)), c.json);
    EXPECT_EQ(Captured::Get().Count(c.warning), 1) << Captured::Get().All().substr(0, 3000);
    // The flip of a flag beside the refused ones is acted on.
    EXPECT_EQ(systemctl.Calls(), c.calls) << Captured::Get().All().substr(0, 3000);
  }
  // What the file holds is what the server sent, so the checksum says so.
  api_.Reply(200, R"({"changed":false})");
  ff->DoSync();
  EXPECT_EQ(api_.Requests().back().body,
            R"({"checksum":")" + SyncChecksumHexFromDisk(kJSONFlagsPath) + R"("})");
}

// One reply carries at most kMaxFlags flags and kMaxParams parameters; more
// are refused whole, and the files keep what they held.
TEST_F(FeatureFlagsTest, RepliesWithTooManyFlagsAreRefused) {
  auto ff = Plugin();
  auto names = [](size_t n, bool object) {
    std::string out = object ? "{" : "[";
    for (size_t i = 0; i < n; ++i) {
      if (i) out += ',';
      out += fmt::format(R"("f{:06}")", i);
      if (object) out += ":true";
    }
    return out + (object ? "}" : "]");
  };
  api_.Reply(200, R"({"flags":)" + names(kMaxFlags, true) + "}");
  ff->DoSync();
  const std::string plain = Content(kPlainFlagsPath), json = Content(kJSONFlagsPath);
  EXPECT_EQ(std::count(plain.begin(), plain.end(), '\n'), static_cast<long>(kMaxFlags));
  for (bool object : {false, true}) {
    Captured::Get().Clear();
    api_.Reply(200, R"({"delay":60,"flags":)" + names(kMaxFlags + 1, object) + "}");
    EXPECT_EQ(ff->DoSync(), 60);
    EXPECT_EQ(Captured::Get().Count("ERROR refused feature flags reply: 10001 flags, more than the 10000 one reply "
                                    "may carry"),
              1)
        << Captured::Get().All().substr(0, 2000);
    EXPECT_EQ(Content(kPlainFlagsPath), plain);
    EXPECT_EQ(Content(kJSONFlagsPath), json);
  }
  // So are parameters: more than kMaxParams of them, or of their texts.
  auto params = [](size_t n, size_t texts) {
    nlohmann::json out = nlohmann::json::object();
    for (size_t i = 0; i < n; ++i) out[fmt::format("p{:06}", i)] = std::vector<std::string>(texts, "t");
    return out;
  };
  struct ParamCase {
    const char* name;
    nlohmann::json params;
    std::string error;
  } param_cases[] = {
      {"parameters", params(kMaxParams + 1, 1),
       "ERROR refused feature flags reply: 10001 parameters with 10001 texts, more than the 10000 one reply may carry"},
      {"texts", params(2, kMaxParams / 2 + 1),
       "ERROR refused feature flags reply: 2 parameters with 10002 texts, more than the 10000 one reply may carry"},
  };
  for (const auto& c : param_cases) {
    SCOPED_TRACE(c.name);
    Captured::Get().Clear();
    api_.Reply(200, nlohmann::json{{"delay", 3}, {"flags", {"a"}}, {"params", c.params}}.dump());
    EXPECT_EQ(ff->DoSync(), 3);
    EXPECT_EQ(Captured::Get().Count(c.error), 1) << Captured::Get().All().substr(0, 2000);
    EXPECT_EQ(Content(kPlainFlagsPath), plain);
    EXPECT_EQ(Content(kJSONFlagsPath), json);
  }
  // An object of flags ignores its parameters, however many.
  api_.Reply(200, nlohmann::json{{"flags", {{"b", true}}}, {"params", params(kMaxParams + 1, 1)}}.dump());
  ff->DoSync();
  EXPECT_EQ(Content(kPlainFlagsPath), "b\n");
  // As many as the bound allows are taken.
  api_.Reply(200, nlohmann::json{{"flags", {"a"}}, {"params", params(kMaxParams, 1)}}.dump());
  ff->DoSync();
  EXPECT_EQ(ParamsFromRoot(nlohmann::json::parse(Content(kJSONFlagsPath))).size(), kMaxParams);
}

TEST_F(FeatureFlagsTest, RedirectsAreNotFollowed) {
  // The service token never goes where a redirect points.
  FakeAPI elsewhere;
  elsewhere.Reply(200, R"({"flags":["evil"]})");
  auto ff = Plugin();
  api_.Reply(307, "", elsewhere.URL() + kSyncPath);
  EXPECT_EQ(ff->DoSync(), 0);
  EXPECT_TRUE(elsewhere.Requests().empty());
  EXPECT_EQ(Captured::Get().Count("WARN feature flags sync HTTP 307 on " + api_.URL() + kSyncPath + ": "), 1)
      << Captured::Get().All();
  EXPECT_EQ(Content(kPlainFlagsPath), "<none>");
}

TEST_F(FeatureFlagsTest, StopDoesNotWaitForANameServerThatNeverAnswers) {
  qtel::testing::SilentNameServer dns;
  ASSERT_TRUE(dns.Ready()) << dns.Why();
  Options o;
  o.api_url = "https://flags.example.test";
  o.init_delay = std::chrono::milliseconds(1);
  o.token = [] { return std::string("tok-1"); };
  auto ff = std::make_shared<FeatureFlags>(std::move(o));
  ASSERT_TRUE(ff->Start(nullptr));
  ASSERT_TRUE(qtel::testing::WaitUntil([&] { return dns.Queries() > 0; }));
  const auto t0 = base::Clock::now();
  ff->Stop();
  ff->Wait();
  EXPECT_LT(base::Clock::now() - t0, std::chrono::seconds(2));
}

TEST_F(FeatureFlagsTest, LoopWaitsForTokenAndFollowsServerDelay) {
  SetToken("");
  // Server seconds last 50 ms here; the interval is long enough that a
  // cycle timed by it would never come within the test.
  auto ff = Plugin(std::chrono::milliseconds(0), std::chrono::milliseconds(50), std::chrono::hours(1),
                   std::chrono::milliseconds(50));
  api_.Reply(200, R"({"changed":false,"delay":4})");
  api_.Reply(200, R"({"changed":false,"delay":0})");
  ASSERT_TRUE(ff->Start(nullptr));
  // Several no-token rounds pass without a request.
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lk(mu_);
    return token_asked_ >= 4;
  }));
  EXPECT_TRUE(api_.Requests().empty());
  SetToken("tok-2");
  ASSERT_TRUE(WaitUntil([&] { return api_.Requests().size() == 2; }));
  auto reqs = api_.Requests();
  EXPECT_GE(reqs[1].at - reqs[0].at, std::chrono::milliseconds(200));
  EXPECT_EQ(reqs[0].auth, "tok-2");
  // The second reply had no usable delay: the next cycle waits the interval.
  ff->Stop();
  ff->Wait();
  EXPECT_EQ(api_.Requests().size(), 2u);
}

TEST_F(FeatureFlagsTest, ServerDelayIgnoredWhenSwitchedOff) {
  Options o;
  o.api_url = api_.URL();
  o.sync_interval = std::chrono::milliseconds(100);
  o.init_delay = std::chrono::milliseconds(0);
  o.unreg_delay = std::chrono::hours(1);
  o.use_server_delay = false;
  o.token = [] { return "t"; };
  FeatureFlags ff(std::move(o));
  api_.Reply(200, R"({"changed":false,"delay":3600})");
  ASSERT_TRUE(ff.Start(nullptr));
  ASSERT_TRUE(WaitUntil([&] { return api_.Requests().size() >= 2; }));
  ff.Stop();
  ff.Wait();
}

TEST_F(FeatureFlagsTest, NextSyncDelay) {
  using std::chrono::seconds;
  struct Case {
    bool use_server;
    int64_t delay;
    base::Duration want;
  } cases[] = {
      {true, 600, seconds(600)},
      {true, 0, seconds(3600)},
      {true, -3, seconds(3600)},
      {false, 600, seconds(3600)},
      // Far beyond any clock: the longest pause, not an overflow that would
      // ask again at once.
      {true, INT64_MAX, seconds(kMaxServerDelaySeconds)},
  };
  for (const auto& c : cases) {
    Options o;
    o.sync_interval = seconds(3600);
    o.use_server_delay = c.use_server;
    FeatureFlags ff(std::move(o));
    EXPECT_EQ(ff.NextSyncDelay(c.delay), c.want) << c.delay;
  }
}

TEST_F(FeatureFlagsTest, FlagFlipsRestartServices) {
  StubSystemctl systemctl;
  // The plain file names the proactive flag when the plugin is made.
  WriteFile(kPlainFlagsPath, "proactive_db_scan\n");
  auto ff = Plugin();
  systemctl.ExitWith(1);
  api_.Reply(200, R"({"flags":["force_morvexa_stack"]})");
  ff->DoSync();
  // The proactive flag went off: restart tried, failed, and tried again at
  // every cycle until it succeeds. The first cycle only notes the other flag.
  EXPECT_EQ(systemctl.Calls(), "restart quorvantel-php-daemon\n");
  EXPECT_EQ(Captured::Get().Count("WARN proactive flag \"proactive_db_scan\" transitioned true -> false; restarting "
                                  "quorvantel-php-daemon"),
            1);
  EXPECT_EQ(Captured::Get().Count("ERROR failed to restart quorvantel-php-daemon after \"proactive_db_scan\" flipped; "
                                  "will retry on next sync: exit status 1"),
            1)
      << Captured::Get().All();
  ff->DoSync();  // unchanged reply
  EXPECT_EQ(systemctl.Calls(), "restart quorvantel-php-daemon\nrestart quorvantel-php-daemon\n");
  systemctl.ExitWith(0);
  ff->DoSync();
  ff->DoSync();
  EXPECT_EQ(systemctl.Calls(), "restart quorvantel-php-daemon\nrestart quorvantel-php-daemon\n"
                               "restart quorvantel-php-daemon\n");

  // The dedicated flag goes off: its service is restarted, with a warning
  // about drop-in files that may override it.
  std::filesystem::create_directories(std::string(kMorvexaResidentDropInDir) + "/sub.conf");
  WriteFile(std::string(kMorvexaResidentDropInDir) + "/b-override.conf", "");
  WriteFile(std::string(kMorvexaResidentDropInDir) + "/a.conf", "");
  WriteFile(std::string(kMorvexaResidentDropInDir) + "/notes.txt", "");
  Captured::Get().Clear();
  api_.Reply(200, R"({"flags":["force_morvexa_stack "]})");  // a trailing blank is another name
  ff->DoSync();
  EXPECT_EQ(systemctl.Calls(), "restart quorvantel-php-daemon\nrestart quorvantel-php-daemon\n"
                               "restart quorvantel-php-daemon\nrestart morvexa-resident\n");
  EXPECT_EQ(Captured::Get().Count("WARN force_morvexa_stack transitioned true -> false; restarting morvexa-resident"), 1);
  EXPECT_EQ(Captured::Get().Count(std::string("WARN ") + kMorvexaResidentDropInDir +
                                  " has systemd drop-in overrides; FF flip may be ineffective. Files: a.conf, "
                                  "b-override.conf"),
            1)
      << Captured::Get().All();

  // Once stopping, nothing is checked and nothing restarted.
  api_.Reply(200, R"({"flags":["force_morvexa_stack","proactive_db_scan"]})");
  ff->Stop();
  ff->DoSync();
  EXPECT_EQ(systemctl.Calls(), "restart quorvantel-php-daemon\nrestart quorvantel-php-daemon\n"
                               "restart quorvantel-php-daemon\nrestart morvexa-resident\n");
}

}  // namespace
}  // namespace tarrowind::plugins::featureflags
