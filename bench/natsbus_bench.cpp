// Publish-to-fetch through the embedded broker with the production stream
// settings: local publishers publish on quorvan.api.*, the API client fetches
// through the durable consumer and acknowledges.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tarrowind/common/natsbus/server.h"

namespace {

using namespace tarrowind::common::natsbus;
using namespace std::chrono_literals;

// One iteration publishes a whole batch, then fetches and acknowledges until the batch is drained,
// so the reported time is per batch, not per message.
void BM_PublishFetchAck(benchmark::State& state) {
  std::string dir = std::filesystem::temp_directory_path() / "qtel-bench-natsXXXXXX";
  // Replaces the X's in dir in place, so the paths below must be built after this call.
  if (!mkdtemp(dir.data())) return state.SkipWithError("mkdtemp");
  Config cfg;
  cfg.StoreDir = dir + "/store";
  cfg.TokenFilePath = dir + "/nats.token";
  cfg.AddrFilePath = dir + "/nats.addr";
  cfg.Port = 0;
  cfg.EnableBPFGuard = false;
  // The remainder keeps the port within 40000 to 59999, which fits 16 bits: pid 123456 gives
  // 43456.
  cfg.Port = static_cast<uint16_t>(40000 + getpid() % 20000);
  auto s = Server::New(tarrowind::logger::Named("bench"), cfg);
  if (!s || !(*s)->Start()) return state.SkipWithError("broker did not start");
  auto& server = **s;
  auto pub = Connect(server.ActualPort(), server.AuthToken(), 2s);
  auto sub = server.InternalConnect();
  jsCtx *pjs = nullptr, *cjs = nullptr;
  natsConnection_JetStream(&pjs, pub->get(), nullptr);
  natsConnection_JetStream(&cjs, sub->get(), nullptr);
  natsSubscription* ps = nullptr;
  jsErrCode jerr{};
  js_PullSubscribe(&ps, cjs, kStreamSubjects, kConsumerName, nullptr, nullptr, &jerr);
  const std::string payload(512, 'x');
  const int batch = static_cast<int>(state.range(0));
  // Only messages that were published, fetched and acknowledged count; a
  // batch with any failure spoils the run rather than its figure.
  int64_t delivered = 0, failedBatches = 0;
  for (auto _ : state) {
    bool failed = false;
    for (int i = 0; i < batch; ++i) {
      jsPubAck* pa = nullptr;
      if (js_Publish(&pa, pjs, "quorvan.api.INCIDENT_LIST", payload.data(), static_cast<int>(payload.size()), nullptr,
                     &jerr) != NATS_OK)
        failed = true;
      jsPubAck_Destroy(pa);
    }
    int got = 0;
    // A fetch may return fewer messages than asked for, so each round asks only for the rest:
    // after 60 of 100, the next asks for 40. An error or the 2000 ms timeout ends the loop with
    // got below batch.
    while (got < batch) {
      natsMsgList list{};
      if (natsSubscription_Fetch(&list, ps, batch - got, 2000, &jerr) != NATS_OK) break;
      for (int i = 0; i < list.Count; ++i)
        if (natsMsg_Ack(list.Msgs[i], nullptr) != NATS_OK) failed = true;
      got += list.Count;
      // Frees the messages along with the list, so they must be acknowledged first.
      natsMsgList_Destroy(&list);
    }
    if (got < batch) failed = true;
    delivered += got;
    // Counts a batch once, however many of its messages failed.
    failedBatches += failed ? 1 : 0;
  }
  state.SetItemsProcessed(delivered);
  state.counters["failed_batches"] = static_cast<double>(failedBatches);
  if (failedBatches > 0) state.SkipWithError("some batches failed to publish, fetch or acknowledge");
  if (auto st = server.Stats()) state.counters["broker_rss_MiB"] = static_cast<double>(st->MemBytes) / (1 << 20);
  // Teardown runs from the inside out: subscription, contexts, connections, broker, and last the
  // directory holding the broker's store.
  natsSubscription_Destroy(ps);
  jsCtx_Destroy(pjs);
  jsCtx_Destroy(cjs);
  pub->reset();
  sub->reset();
  server.Stop();
  std::filesystem::remove_all(dir);
}
// The argument is the batch size read through range(0). Real time is used because CPU time of the
// benchmark thread would miss the waits on the broker.
BENCHMARK(BM_PublishFetchAck)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
