// The API client's durable queue at its storage bound while the maker's API
// is away, as under an audit-log flood: the table holds its 1000 rows and
// every spill brings a few hundred to over a thousand ALERT rows of about
// 850 bytes each, one per record, so that as many old rows must go. The
// figure is the time per stored row; an iteration counts only when the
// table holds the bound afterwards and every row that made room reached the
// drop callback with its method.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/testing/testutil.h"
#include "tarrowind/common/db/db.h"
#include "tarrowind/common/db/schema.h"
#include "tarrowind/common/persistent_message_queue/queue.h"

namespace {

namespace db = tarrowind::common::db;
namespace pmq = tarrowind::common::persistent_message_queue;

// An ALERT row of the size the audit-log road writes.
std::vector<uint8_t> AlertRow(int i) {
  std::string s = fmt::format(
      R"({{"content":{{"plugin_id":"modsec","rule":"{}","attackers_ip":"198.51.100.{}","severity":2,)"
      R"("name":"Remote Command Execution","message":"Detected attack","domain":"example.com",)"
      R"("timestamp":"1700000000","properties":{{"expiration":1700003600,"deep":1}},"headers":")",
      77000000 + i % 1000, i % 50 + 1);
  s.append(850 - 40 - s.size(), 'h');
  s += R"("},"method":"ALERT","tries":0})";
  return {s.begin(), s.end()};
}

void BM_SpillAtTheBound(benchmark::State& state) {
  // A multiple of 51: a buffer of 50 sheds all it holds with every 51st.
  const int rows = static_cast<int>(state.range(0));
  qtel::testing::TempDir dir;
  db::Database d;
  if (!db::CreateSchema(dir.path()) ||
      !d.Init(dir.path(), "quorvantel-resident.db", "quorvantel.db", "quorvantel-ipsetlists.db"))
    return state.SkipWithError("no database");
  pmq::PersistentMessagesQueue q(50, d);
  int64_t dropped = 0;
  q.SetDropMsgCallback([&](const std::vector<pmq::MessageToSend>& msgs) {
    for (const auto& m : msgs) dropped += m.Method == "ALERT";
  });
  auto spill = [&] {
    std::vector<std::vector<uint8_t>> msgs;
    std::vector<std::string> methods;
    for (int i = 0; i < rows; ++i) {
      msgs.push_back(AlertRow(i));
      methods.emplace_back("ALERT");
    }
    q.PutMany(std::move(msgs), 0, std::move(methods));
    while (q.Listen().TryRecv()) {
    }
  };
  // At the bound with rows of this queue, as after the first spills.
  while (q.StorageSize() < pmq::PersistentMessagesQueue::kStorageLimit || dropped == 0) spill();
  int64_t stored = 0;
  std::chrono::steady_clock::duration spent{};
  for (auto _ : state) {
    const int64_t before = dropped;
    const auto t0 = std::chrono::steady_clock::now();
    spill();
    spent += std::chrono::steady_clock::now() - t0;
    const int64_t made_room = dropped - before;
    if (made_room != rows - rows % 51 || q.StorageSize() != pmq::PersistentMessagesQueue::kStorageLimit)
      return state.SkipWithError(fmt::format("{} rows made room for {}, {} stored", made_room, rows - rows % 51,
                                             q.StorageSize())
                                     .c_str());
    stored += made_room;
  }
  state.SetItemsProcessed(stored);
  if (stored > 0)
    state.counters["us_per_row"] = std::chrono::duration<double, std::micro>(spent).count() / static_cast<double>(stored);
}
BENCHMARK(BM_SpillAtTheBound)->ArgName("rows")->Arg(612)->Arg(1326)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
