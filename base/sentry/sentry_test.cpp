#include "base/sentry/sentry.h"

#include <time.h>

#include <functional>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "base/sentry/fakeserver.h"

namespace base::sentry {
namespace {

using namespace std::chrono_literals;

ClientOptions Opts(std::string dsn) {
  ClientOptions o;
  o.dsn = std::move(dsn);
  return o;
}

TEST(DsnTest, Parse) {
  struct Case {
    std::string text;
    bool ok;
    std::string url;
    std::string key;
  };
  std::vector<Case> cases = {
      {"https://abc@o1.ingest.example.com/42", true, "https://o1.ingest.example.com/api/42/envelope/", "abc"},
      {"http://abc:sec@127.0.0.1:9000/sub/path/7/", true, "http://127.0.0.1:9000/sub/path/api/7/envelope/", "abc"},
      {"https://abc@[::1]:8443/3", true, "https://[::1]:8443/api/3/envelope/", "abc"},
      {"", false, "", ""},
      {"ftp://abc@host/1", false, "", ""},
      {"https://host/1", false, "", ""},
      {"https://@host/1", false, "", ""},
      {"https://abc@host", false, "", ""},
      {"https://abc@host/", false, "", ""},
      {"https://abc@host:99999/1", false, "", ""},
      {"https://abc@:80/1", false, "", ""},
  };
  for (const auto& c : cases) {
    auto d = Dsn::Parse(c.text);
    ASSERT_EQ(d.has_value(), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_EQ(d.error().Message().find(c.text.empty() ? "\x01" : c.text), std::string::npos) << "DSN leaked";
      continue;
    }
    EXPECT_EQ(d->EnvelopeUrl(), c.url);
    EXPECT_EQ(d->public_key, c.key);
  }
  auto d = Dsn::Parse("http://k:s@h/1");
  EXPECT_EQ(d->AuthHeader("c/1"), "Sentry sentry_version=7, sentry_client=c/1, sentry_key=k, sentry_secret=s");
}

TEST(ClientTest, SendsEventWithScopeAndHooks) {
  testing::FakeServer srv;
  ClientOptions o;
  o.dsn = srv.Dsn();
  o.release = "1.2.3";
  o.environment = "prod";
  o.server_name = "host1";
  o.attach_stacktrace = true;
  o.before_send = [](Event ev) -> std::optional<Event> {
    if (ev.message == "drop me") return std::nullopt;
    ev.tags["server_id"] = "srv-1";
    ev.user.id = "srv-1";
    return ev;
  };
  auto c = Client::New(o);
  ASSERT_TRUE(c.has_value());
  Scope scope(2);
  scope.SetTag("component", "system");
  for (const char* m : {"first", "second", "third"}) {
    Breadcrumb b;
    b.message = m;
    scope.AddBreadcrumb(b);
  }

  EXPECT_EQ((*c)->CaptureMessage("drop me", Level::Error, &scope), "");
  auto id = (*c)->CaptureMessage("it broke", Level::Error, &scope);
  EXPECT_EQ(id.size(), 32u);
  Error cause("disk full");
  (*c)->CaptureException(Error::Wrap(cause, "write state"), &scope);
  ASSERT_TRUE((*c)->Flush(5s));
  ASSERT_TRUE(srv.WaitForItems(2));

  auto items = srv.Items();
  EXPECT_EQ(items[0].path, "/api/42/envelope/");
  EXPECT_NE(items[0].auth.find("sentry_key=0123456789abcdef0123456789abcdef"), std::string::npos);
  auto ev = srv.Events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0]["event_id"], id);
  EXPECT_EQ(ev[0]["message"]["formatted"], "it broke");
  EXPECT_EQ(ev[0]["level"], "error");
  EXPECT_EQ(ev[0]["release"], "1.2.3");
  EXPECT_EQ(ev[0]["environment"], "prod");
  EXPECT_EQ(ev[0]["server_name"], "host1");
  EXPECT_EQ(ev[0]["tags"], (nlohmann::json{{"component", "system"}, {"server_id", "srv-1"}}));
  EXPECT_EQ(ev[0]["user"]["id"], "srv-1");
  ASSERT_EQ(ev[0]["breadcrumbs"]["values"].size(), 2u);  // the oldest went
  EXPECT_EQ(ev[0]["breadcrumbs"]["values"][0]["message"], "second");
  EXPECT_FALSE(ev[0]["threads"]["values"][0]["stacktrace"]["frames"].empty());
  // The exception chain, innermost cause first; no thread stack beside it.
  auto ex = ev[1]["exception"]["values"];
  ASSERT_EQ(ex.size(), 2u);
  EXPECT_EQ(ex[0]["value"], "disk full");
  EXPECT_EQ(ex[1]["value"], "write state: disk full");
  EXPECT_FALSE(ev[1].contains("threads"));
}

TEST(ClientTest, FlushGivesUpAtDeadlineAndCloseDoesNotHang) {
  testing::FakeServer srv;
  srv.Stall(true);
  auto o = Opts(srv.Dsn());
  o.queue_size = 2;
  auto c = Client::New(o);
  ASSERT_TRUE(c.has_value());
  for (int i = 0; i < 5; i++) (*c)->CaptureMessage("x", Level::Error);
  auto start = Clock::now();
  EXPECT_FALSE((*c)->Flush(300ms));
  auto took = Clock::now() - start;
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 2s);
  // One in flight, two queued, the rest dropped by the bounded queue.
  EXPECT_GE((*c)->Dropped(), 2u);
  start = Clock::now();
  c->reset();
  EXPECT_LT(Clock::now() - start, 3s);
  srv.Stall(false);
}

TEST(ClientTest, ARateLimitedServiceGetsNothingUntilItsPauseHasPassed) {
  auto http_date = [](std::chrono::seconds ahead) {
    const time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + ahead);
    struct tm tm {};
    gmtime_r(&t, &tm);
    char buf[64];
    strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return std::string(buf);
  };
  using Headers = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    std::function<Headers()> headers;  // made when the case starts
    std::chrono::milliseconds pause;   // at most; zero: longer than the test waits
  };
  const Case cases[] = {
      {"seconds", [] { return Headers{{"Retry-After", "1"}}; }, 1200ms},
      {"HTTP date", [&] { return Headers{{"Retry-After", http_date(2s)}}; }, 2200ms},
      {"the service's own header first",
       [] { return Headers{{"X-Sentry-Rate-Limits", "1:error:organization, 0::key"}, {"Retry-After", "60"}}; }, 1200ms},
      {"no header: a minute", [] { return Headers{}; }, 0ms},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    testing::FakeServer srv;
    srv.Answer(429, tc.headers());
    auto c = Client::New(Opts(srv.Dsn()));
    ASSERT_TRUE(c.has_value());
    (*c)->CaptureMessage("first", Level::Error);
    ASSERT_TRUE((*c)->Flush(5s));
    ASSERT_EQ(srv.Requests(), 1u);
    // Refused: what comes meanwhile is dropped, and a flush does not wait for it.
    srv.Answer(200);
    for (int i = 0; i < 20; i++) EXPECT_EQ((*c)->CaptureMessage("meanwhile", Level::Error), "");
    EXPECT_TRUE((*c)->Flush(100ms));
    EXPECT_EQ(srv.Requests(), 1u);
    EXPECT_EQ((*c)->Dropped(), 20u);

    std::this_thread::sleep_for(tc.pause > 0ms ? tc.pause : 1500ms);
    (*c)->CaptureMessage("after", Level::Error);
    EXPECT_TRUE((*c)->Flush(5s));
    EXPECT_EQ(srv.Requests(), tc.pause > 0ms ? 2u : 1u);
  }
}

// However far off a refusal puts the next report, the client asks again
// within the hour: a date beyond what the clock can hold or a count of
// seconds with twenty digits neither ends the pause at once nor stops reports
// until the agent restarts.
TEST(ClientTest, RateLimitPauseLastsAtMostAnHour) {
  using Headers = std::map<std::string, std::string>;
  struct Case {
    Headers headers;
    Duration pause;
  };
  const Case cases[] = {
      {{{"Retry-After", "30"}}, std::chrono::seconds(30)},
      {{{"Retry-After", "7200"}}, std::chrono::hours(1)},
      {{{"Retry-After", "99999999999999999999"}}, std::chrono::hours(1)},
      {{{"Retry-After", "Fri, 01 Jan 2300 00:00:00 GMT"}}, std::chrono::hours(1)},
      {{{"Retry-After", "Sun, 06 Nov 1994 08:49:37 GMT"}}, Duration::zero()},
      {{{"X-Sentry-Rate-Limits", "99999999999999999999:error:organization"}}, std::chrono::hours(1)},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.headers.begin()->second);
    EXPECT_EQ(RateLimitPause(tc.headers), tc.pause);
  }
}

TEST(ClientTest, SampleRatesAndTransactions) {
  testing::FakeServer srv;
  auto o = Opts(srv.Dsn());
  o.sample_rate = 1.5;
  EXPECT_FALSE(Client::New(o).has_value());
  o = Opts(srv.Dsn());
  o.traces_sample_rate = -0.1;
  EXPECT_FALSE(Client::New(o).has_value());
  o = Opts(srv.Dsn());
  o.sample_rate = 0.0;
  auto none = Client::New(o);
  EXPECT_EQ((*none)->CaptureMessage("x", Level::Error), "");

  o = Opts(srv.Dsn());
  o.enable_tracing = true;
  o.traces_sample_rate = 1.0;
  auto c = Client::New(o);
  auto t = (*c)->StartTransaction("queue file", "fgw.read");
  EXPECT_TRUE(t.Sampled());
  t.Finish("ok");
  t.Finish("ok");
  o.enable_tracing = false;
  auto off = Client::New(o);
  EXPECT_FALSE((*off)->StartTransaction("x", "y").Sampled());
  ASSERT_TRUE((*c)->Flush(5s));
  ASSERT_TRUE(srv.WaitForItems(1));
  auto items = srv.Items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].item_type, "transaction");
  EXPECT_EQ(items[0].payload["transaction"], "queue file");
  EXPECT_EQ(items[0].payload["contexts"]["trace"]["op"], "fgw.read");
}

TEST(HubTest, NothingWithoutClient) {
  Hub& h = Hub::Current();
  EXPECT_EQ(h.CaptureMessage("x", Level::Error), "");
  EXPECT_TRUE(h.Flush(1ms));
  testing::FakeServer srv;
  auto c = Client::New(Opts(srv.Dsn()));
  h.BindClient(*c);
  h.GetScope().SetTag("component", "fgw");
  EXPECT_NE(h.CaptureException(Error("boom")), "");
  EXPECT_TRUE(h.Flush(5s));
  ASSERT_TRUE(srv.WaitForItems(1));
  EXPECT_EQ(srv.Events()[0]["tags"]["component"], "fgw");
  h.BindClient(nullptr);
}

}  // namespace
}  // namespace base::sentry
