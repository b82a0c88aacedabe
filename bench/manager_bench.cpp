// Envelopes per second through the plugin manager: one no-op subscriber, the
// "processed" info line of every envelope written to a log file, unsampled.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "tarrowind/logger/logger.h"
#include "tarrowind/plugins/manager.h"

namespace {

using namespace tarrowind;

class Sink : public plugins::Plugin {
 public:
  std::string Name() const override { return "Sink"; }
  base::Status Start(std::shared_ptr<plugins::Writer> bus) override {
    bus_ = std::move(bus);
    return {};
  }
  void Stop() override {}
  std::vector<plugins::MessageSubscriber> Subscribers() override {
    return {{messages::MessageType::UpdateRules, [this](messages::Envelope) { handled.fetch_add(1); }}};
  }
  void Wait() override {}
  std::shared_ptr<plugins::Writer> bus_;
  std::atomic<int64_t> handled{0};
};

void BM_ManagerThroughput(benchmark::State& state) {
  char path[] = "/tmp/qtel-manager-bench-XXXXXX";
  int fd = mkstemp(path);
  close(fd);
  logger::Settings s;
  s.log_file_paths = {path};
  // Every line is written: sampling would otherwise drop most of them.
  s.log_sampling_first = 1 << 30;
  s.log_sampling_thereafter = 1;
  (void)logger::Configure(s);
  // The logger writes to standard error until it is configured for files.
  FILE* saved = fdopen(dup(2), "w");
  (void)!freopen(path, "a", stderr);

  common::config::ManagerConfig cfg;
  cfg.MessageLifetimeTimeout = std::chrono::minutes(6);
  cfg.MessageGraceTimeout = std::chrono::seconds(30);
  cfg.PluginShutdownTimeout = std::chrono::seconds(20);
  cfg.MaxConcurrentMessages = static_cast<int>(state.range(0));
  auto sink = std::make_shared<Sink>();
  plugins::Manager m({sink}, cfg);
  (void)m.Start();
  int64_t sent = 0;
  for (auto _ : state) {
    auto e = std::make_shared<messages::Envelope>();
    e->Type = messages::MessageType::UpdateRules;
    e->Content = fmt::format("rules {}", sent);
    sink->bus_->Send(std::move(e));
    ++sent;
  }
  while (sink->handled.load() < sent) std::this_thread::yield();
  state.SetItemsProcessed(sent);
  m.Stop();
  (void)logger::Sync();
  fflush(stderr);
  struct stat st {};
  stat(path, &st);
  state.counters["log_bytes_per_envelope"] = static_cast<double>(st.st_size) / static_cast<double>(sent);
  dup2(fileno(saved), 2);
  fclose(saved);
  unlink(path);
}
BENCHMARK(BM_ManagerThroughput)->Arg(40)->Arg(1)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
