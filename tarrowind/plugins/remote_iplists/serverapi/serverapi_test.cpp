#include "tarrowind/plugins/remote_iplists/serverapi/serverapi.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "tarrowind/common/db/db_fixture.h"
#include "tarrowind/common/db/remote_lists.h"
#include "tarrowind/logger/testcapture.h"
#include "tarrowind/plugins/remote_iplists/fake_api.h"

namespace tarrowind::plugins::remoteiplists::serverapi {
namespace {

using Strings = std::vector<std::string>;

Strings Read(const std::optional<NetList>& l) {
  Strings out, chunk;
  if (!l) return out;
  NetList::Reader r(*l);
  for (;;) {
    EXPECT_TRUE(r.Next(2, chunk));
    if (chunk.empty()) break;
    out.insert(out.end(), chunk.begin(), chunk.end());
  }
  return out;
}

SyncReply Parse(const std::string& body) {
  auto b = Spool::Create().value();
  EXPECT_TRUE(b->Append(body));
  return ParseReply(*b, Spool::Create().value());
}

// What a reply holds is the server's: a reply of hundreds of thousands of
// networks that do not parse, of purposes that were not asked for or of
// lines without a record names a few in warnings and counts the rest, and
// the good networks beside them are still taken.
TEST(ServerAPITest, WhatAReplyHoldsThatIsNotTakenIsAFewLinesAndACount) {
  auto& log = logger::testing::Capture::Install();
  auto list = [](int64_t id, size_t invalid, size_t refused = 0) {
    std::string line = fmt::format(R"({{"id":{},"purposes":["drop")", id);
    // Long names, to show the lines stay short.
    for (size_t i = 0; i < refused; ++i) line += fmt::format(R"(,"{}-{}")", std::string(100, 'p'), i);
    line += R"(],"block":["192.0.2.1")";
    for (size_t i = 0; i < invalid; ++i) line += fmt::format(R"(,"bad-{}")", i);
    return line + "]}\n";
  };
  struct Case {
    const char* name;
    std::string body;
    size_t lists;
    const char* warning;
    size_t left_out;  // lines of the warning written or counted
  };
  std::string many_invalid, many_refused, no_record;
  for (int64_t id = 1; id <= 2000; ++id) many_invalid += list(id, 10);
  for (int64_t id = 1; id <= 2000; ++id) many_refused += list(id, 0, 63);
  for (int i = 0; i < 20000; ++i) no_record += "{}\n";
  const Case cases[] = {
      {"one list of 200,000 invalid networks", list(1, 200000), 1, "Skipping invalid network \"bad-", 200000},
      {"2,000 lists of 10 invalid networks", many_invalid, 2000, "Skipping invalid network \"bad-", 20000},
      {"2,000 lists of 63 refused purposes", many_refused, 2000, "Refusing purpose \"ppp", 126000},
      {"20,000 lines without a record", no_record, 0, "Skipping iplist reply line without a record", 20000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAPI api;
    api.Push({200, c.body});
    log.Clear();
    auto reply = RemoteIPListAPI(api.URL()).Sync(base::Context::Background(), SyncRequest{});
    ASSERT_FALSE(reply.Err) << reply.Err->Message();
    ASSERT_EQ(reply.Records.size(), c.lists);
    for (const auto& r : reply.Records) {
      const auto* items = std::get_if<SyncResponseItems>(&r.Get());
      ASSERT_TRUE(items);
      EXPECT_EQ(Read(items->Block), Strings{"192.0.2.1/32"});
      EXPECT_EQ(items->Purposes, Strings{"drop"});
    }
    const size_t written = log.Count(logger::Level::Warn, c.warning);
    size_t counted = 0;
    const auto counts = log.Find(logger::Level::Warn, "about what iplist replies hold that is not taken left out");
    for (const auto& e : counts) counted += std::stoul(e.message);
    // Ten lines a minute, and the count once the reply is read.
    EXPECT_LE(written, 10u);
    EXPECT_EQ(counts.size(), 1u);
    EXPECT_EQ(written + counted, c.left_out) << log.Dump().substr(0, 3000);
    size_t longest = 0;
    for (const auto& e : log.Entries()) longest = std::max(longest, e.message.size());
    EXPECT_LE(longest, 200u);
  }
}

TEST(ServerAPITest, ReplyLinesBecomeRecords) {
  FakeAPI api;
  api.Push({200,
            R"({"id":7,"unblock":"all","block":["192.0.2.0/24","2001:DB8::1/128","bogus","fe80::1%eth0","10.1.2.3/8","0.0.0.0/0"],"purposes":["drop","evil name"]})"
            "\n\n"
            R"({"id":9,"block":["198.51.100.1"],"unblock":["203.0.113.0/24"],"purposes":["white"]})"
            "\nthis is not json\n"
            R"({"delay":300,"id":5,"sync_point":{"sync_id":"a<b","n":{"x":[1,2.5,null]}}})"
            "\n"
            R"({"other":1})"
            "\n"
            R"({"id":11})"});
  SyncRequest req;
  req.ServerID = "srv-1";
  req.Purposes = Strings(kRequestPurposes.begin(), kRequestPurposes.end());
  req.Checksum = {{7, 1}, {10, 3}};
  req.License = nlohmann::ordered_json::parse(R"({"k":"v"})");
  RemoteIPListAPI client(api.URL());
  auto reply = client.Sync(base::Context::Background(), req);

  const auto requests = api.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& sent = requests[0];
  EXPECT_EQ(sent.body,
            R"({"sync_point":{},"server_id":"srv-1","purposes":["white","drop","captcha","splashscreen"],)"
            R"("checksum":{"10":3,"7":1},"license":{"k":"v"}})");
  EXPECT_EQ(sent.headers.find("Content-Type")->second, "application/json");
  EXPECT_EQ(sent.headers.count("Expect"), 0u);
  EXPECT_EQ(sent.headers.count("Accept"), 0u);

  // The broken line is reported; every other line still gives its record.
  ASSERT_TRUE(reply.Err);
  EXPECT_TRUE(reply.Err->Message().starts_with("failed to unmarshal chunk: failed to unmarshal raw message: "))
      << reply.Err->Message();
  EXPECT_EQ(RequestErrorStatus(*reply.Err), 0);
  ASSERT_EQ(reply.Records.size(), 4u);

  ASSERT_TRUE(reply.Records[0].IsAll());
  const auto& all = std::get<SyncResponseItemsAll>(reply.Records[0].Get());
  EXPECT_EQ(all.ID, 7);
  EXPECT_EQ(all.Unblock, "all");
  // Canonical texts as the database keeps them; no zone, no /0, no junk.
  EXPECT_EQ(Read(all.Block), (Strings{"192.0.2.0/24", "2001:db8::/64", "10.0.0.0/8"}));
  EXPECT_EQ(all.Purposes, Strings{"drop"});

  const auto& change = std::get<SyncResponseItems>(reply.Records[1].Get());
  EXPECT_EQ(change.ID, 9);
  EXPECT_EQ(Read(change.Block), Strings{"198.51.100.1/32"});
  EXPECT_EQ(Read(change.Unblock), Strings{"203.0.113.0/24"});

  ASSERT_TRUE(reply.Records[2].IsSyncResponse());
  EXPECT_EQ(reply.Records[2].GetDelay(), 300);
  EXPECT_EQ(reply.Records[2].GetSyncPoint().dump(), R"({"sync_id":"a<b","n":{"x":[1,2.5,null]}})");
  EXPECT_EQ(reply.Records[2].GetID(), 0);

  const auto& bare = std::get<SyncResponseItems>(reply.Records[3].Get());
  EXPECT_EQ(bare.ID, 11);
  EXPECT_FALSE(bare.Block);
  EXPECT_FALSE(bare.Unblock);
}

TEST(ServerAPITest, LineErrors) {
  struct Case {
    std::string line;
    std::string want;  // start of the error text
  };
  const std::vector<Case> cases = {
      {"[1,2]", "failed to unmarshal chunk: failed to unmarshal raw message: json: cannot unmarshal array"},
      {R"({"id":"7"})", "failed to unmarshal chunk: failed to unmarshal SyncResponseItems: json: cannot unmarshal string"},
      {R"({"id":7.5,"unblock":"x"})", "failed to unmarshal chunk: failed to unmarshal SyncResponseItemsAll: json: cannot unmarshal number 7.5"},
      {R"({"delay":"soon"})", "failed to unmarshal chunk: failed to unmarshal SyncResponseSync: json: cannot unmarshal string"},
      {R"({"id":7,"block":[1]})", "failed to unmarshal chunk: failed to unmarshal SyncResponseItems: json: cannot unmarshal number"},
      {R"({"id":7} trailing)", "failed to unmarshal chunk: failed to unmarshal raw message: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto r = Parse(c.line + "\n" + R"({"id":1})");
    ASSERT_TRUE(r.Err);
    EXPECT_TRUE(r.Err->Message().starts_with(c.want)) << r.Err->Message();
    EXPECT_EQ(r.Records.size(), 1u);
  }
  // null and an object without "delay" or "id" name no record and no error.
  auto r = Parse("null\n{\"x\":1}\n");
  EXPECT_FALSE(r.Err);
  EXPECT_TRUE(r.Records.empty());
}

TEST(ServerAPITest, FailedExchangesGiveNoRecords) {
  // Texts as plain pointers: GCC 12's optimiser takes the strings of a
  // table of cases for uninitialised when they are destroyed.
  struct Case {
    int reply_status;
    const char* reply_body;
    bool hold;
    std::chrono::milliseconds timeout;
    int status;
    bool transient;
    const char* want;
  };
  const Case cases[] = {
      {401, "{\"delay\":1}\n", false, std::chrono::seconds(60), 401, false, "server returned non-OK status: 401"},
      {500, "", false, std::chrono::seconds(60), 500, false, "server returned non-OK status: 500"},
      {200, "{\"delay\":1}\n", true, std::chrono::milliseconds(300), 0, true, "failed to send request: "},
  };
  for (const auto& c : cases) {
    FakeAPI api;
    api.Push(FakeAPI::Reply{c.reply_status, c.reply_body, c.hold});
    auto r = RemoteIPListAPI(api.URL(), c.timeout).Sync(base::Context::Background(), SyncRequest{});
    api.Release();
    ASSERT_TRUE(r.Err);
    EXPECT_TRUE(r.Err->Message().starts_with(c.want)) << r.Err->Message();
    EXPECT_EQ(RequestErrorStatus(*r.Err), c.status);
    EXPECT_EQ(IsTransientNetworkError(*r.Err), c.transient) << r.Err->Message();
    EXPECT_TRUE(r.Records.empty());
  }
  // A cancelled request is transient too.
  FakeAPI api;
  auto ctx = base::WithCancel(base::Context::Background());
  ctx.cancel();
  auto r = RemoteIPListAPI(api.URL()).Sync(ctx.ctx, SyncRequest{});
  ASSERT_TRUE(r.Err);
  EXPECT_TRUE(IsTransientNetworkError(*r.Err));
}

class RecordDBTest : public common::db::DatabaseFixture {
 protected:
  int64_t Records(int64_t id) {
    return Count(fmt::format("SELECT COUNT(*) FROM ipsetlists.iplistrecord WHERE iplist_id = {}", id));
  }
  Strings Purposes(int64_t id) {
    Strings out;
    auto rows = RO().Query("SELECT purpose FROM ipsetlists.iplistpurpose WHERE iplist_id = ? ORDER BY purpose", id);
    while (rows && rows->Next()) {
      std::string p;
      EXPECT_TRUE(rows->Scan(p));
      out.push_back(p);
    }
    return out;
  }
  // Applies one record line as the plugin does: removal, then addition.
  void Apply(const std::string& line, int64_t want_unblocked, int64_t want_blocked) {
    auto r = Parse(line);
    ASSERT_FALSE(r.Err) << r.Err->Message();
    ASSERT_EQ(r.Records.size(), 1u);
    auto u = r.Records[0].DoUnblock(RW());
    ASSERT_TRUE(u) << u.error().Message();
    EXPECT_EQ(u->Count, want_unblocked);
    auto b = r.Records[0].DoBlock(RW());
    ASSERT_TRUE(b) << b.error().Message();
    EXPECT_EQ(b->Count, want_blocked);
  }
};

TEST_F(RecordDBTest, RecordsChangeTheTables) {
  ASSERT_TRUE(common::db::SyncBlock(RW(), {"192.0.2.1", "192.0.2.2", "2001:db8::/48"}, 7, {"white", "drop"}));
  // Only "id": nothing changes.
  Apply(R"({"id":7})", 0, 0);
  EXPECT_EQ(Records(7), 3);
  // An empty removal list runs the removal and removes nothing.
  Apply(R"({"id":7,"unblock":[]})", 0, 0);
  EXPECT_EQ(Records(7), 3);
  Apply(R"({"id":7,"unblock":["192.0.2.1"],"block":["192.0.2.9"],"purposes":["white"]})", 1, 1);
  EXPECT_EQ(Records(7), 3);
  EXPECT_EQ(Purposes(7), Strings{"white"});
  // A full replace that also blocks keeps the list, with the new purposes.
  Apply(R"({"id":7,"unblock":"all","block":["203.0.113.0/24"],"purposes":["drop"]})", 3, 1);
  EXPECT_EQ(Records(7), 1);
  EXPECT_EQ(Purposes(7), Strings{"drop"});
  // An empty unblock text removes nothing.
  Apply(R"({"id":7,"unblock":"","purposes":["drop"]})", 0, 0);
  EXPECT_EQ(Records(7), 1);
  // A full replace without networks removes the list with its purposes.
  Apply(R"({"id":7,"unblock":"all","purposes":["drop"]})", 1, 0);
  EXPECT_EQ(Records(7), 0);
  EXPECT_EQ(Purposes(7), Strings{});
}

}  // namespace
}  // namespace tarrowind::plugins::remoteiplists::serverapi
