// The plugin manager with one no-op subscriber and the "processed" info line
// of every envelope written to a log file, unsampled:
// - BM_ManagerThroughput/slots: envelopes per second, sent as fast as taken,
//   and the process's voluntary context switches per envelope;
// - BM_ManagerPacedPairs: two envelopes at once every millisecond, as a
//   sensor sends an attacker's alert and incident; the process's CPU per
//   envelope handled, which is mostly the hand-offs between threads;
// - BM_ManagerPacedRoad: an attacker every millisecond as the agent's road
//   has it: an alert and an incident sent at once, and the alert's handler
//   sending a block list from its worker; the process's CPU and voluntary
//   context switches per attacker.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

// Every line to a temporary file, which goes when the bench ends.
class LogToFile {
 public:
  LogToFile() {
    int fd = mkstemp(path_);
    close(fd);
    logger::Settings s;
    s.log_file_paths = {path_};
    // Every line is written: sampling would otherwise drop most of them.
    s.log_sampling_first = 1 << 30;
    s.log_sampling_thereafter = 1;
    (void)logger::Configure(s);
    // The logger writes to standard error until it is configured for files.
    saved_ = fdopen(dup(2), "w");
    (void)!freopen(path_, "a", stderr);
  }
  ~LogToFile() {
    dup2(fileno(saved_), 2);
    fclose(saved_);
    unlink(path_);
  }
  off_t Bytes() {
    (void)logger::Sync();
    fflush(stderr);
    struct stat st {};
    stat(path_, &st);
    return st.st_size;
  }

 private:
  char path_[32] = "/tmp/qtel-manager-bench-XXXXXX";
  FILE* saved_ = nullptr;
};

common::config::ManagerConfig Config(int slots) {
  common::config::ManagerConfig cfg;
  cfg.MessageLifetimeTimeout = std::chrono::minutes(6);
  cfg.MessageGraceTimeout = std::chrono::seconds(30);
  cfg.PluginShutdownTimeout = std::chrono::seconds(20);
  cfg.MaxConcurrentMessages = slots;
  return cfg;
}

std::shared_ptr<messages::Envelope> Envelope(int64_t n) {
  auto e = std::make_shared<messages::Envelope>();
  e->Type = messages::MessageType::UpdateRules;
  e->Content = fmt::format("rules {}", n);
  return e;
}

// The road's three kinds: the alert's handler sends the block list.
class Road : public plugins::Plugin {
 public:
  std::string Name() const override { return "Road"; }
  base::Status Start(std::shared_ptr<plugins::Writer> bus) override {
    bus_ = std::move(bus);
    return {};
  }
  void Stop() override {}
  std::vector<plugins::MessageSubscriber> Subscribers() override {
    return {{messages::MessageType::SensorAlert,
             [this](messages::Envelope) {
               auto e = std::make_shared<messages::Envelope>();
               e->Type = messages::MessageType::UpdateRules;
               e->Content = std::string("block list");
               bus_->Send(std::move(e));
               handled.fetch_add(1);
             }},
            {messages::MessageType::UpdateCustomList, [this](messages::Envelope) { handled.fetch_add(1); }},
            {messages::MessageType::UpdateRules, [this](messages::Envelope) { handled.fetch_add(1); }}};
  }
  void Wait() override {}
  std::shared_ptr<plugins::Writer> bus_;
  std::atomic<int64_t> handled{0};
};

double ProcessCPUSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

void BM_ManagerThroughput(benchmark::State& state) {
  LogToFile log;
  auto sink = std::make_shared<Sink>();
  plugins::Manager m({sink}, Config(static_cast<int>(state.range(0))));
  (void)m.Start();
  int64_t sent = 0;
  rusage ru0{};
  getrusage(RUSAGE_SELF, &ru0);
  for (auto _ : state) {
    sink->bus_->Send(Envelope(sent));
    ++sent;
  }
  while (sink->handled.load() < sent) std::this_thread::yield();
  rusage ru1{};
  getrusage(RUSAGE_SELF, &ru1);
  state.SetItemsProcessed(sent);
  m.Stop();
  // Workers that sleep and are woken again: the sender never waits.
  state.counters["vcsw_per_envelope"] =
      static_cast<double>(ru1.ru_nvcsw - ru0.ru_nvcsw) / static_cast<double>(std::max<int64_t>(sent, 1));
  state.counters["log_bytes_per_envelope"] = static_cast<double>(log.Bytes()) / static_cast<double>(sent);
}
BENCHMARK(BM_ManagerThroughput)->Arg(40)->Arg(1)->UseRealTime()->MinTime(2.0);

void BM_ManagerPacedPairs(benchmark::State& state) {
  LogToFile log;
  auto sink = std::make_shared<Sink>();
  plugins::Manager m({sink}, Config(40));
  (void)m.Start();
  int64_t sent = 0;
  const double cpu0 = ProcessCPUSeconds();
  auto next = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (int i = 0; i < 2; ++i) {
      if (sink->bus_->Send(Envelope(sent))) ++sent;
    }
    next += std::chrono::milliseconds(1);
    std::this_thread::sleep_until(next);
  }
  while (sink->handled.load() < sent) std::this_thread::yield();
  const double cpu = ProcessCPUSeconds() - cpu0;
  m.Stop();
  const auto handled = sink->handled.load();
  state.SetItemsProcessed(handled);
  state.counters["cpu_us_per_envelope"] = handled > 0 ? cpu * 1e6 / static_cast<double>(handled) : 0;
}
BENCHMARK(BM_ManagerPacedPairs)->Iterations(5000)->UseRealTime();

void BM_ManagerPacedRoad(benchmark::State& state) {
  LogToFile log;
  auto road = std::make_shared<Road>();
  plugins::Manager m({road}, Config(40));
  (void)m.Start();
  int64_t attackers = 0;
  rusage ru0{};
  getrusage(RUSAGE_SELF, &ru0);
  const double cpu0 = ProcessCPUSeconds();
  auto next = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto alert = std::make_shared<messages::Envelope>();
    alert->Type = messages::MessageType::SensorAlert;
    alert->Content = messages::MessageSensorAlert{};
    auto incident = std::make_shared<messages::Envelope>();
    incident->Type = messages::MessageType::UpdateCustomList;
    if (road->bus_->Send(std::move(alert)) && road->bus_->Send(std::move(incident))) ++attackers;
    next += std::chrono::milliseconds(1);
    std::this_thread::sleep_until(next);
  }
  // Each attacker ends with its three envelopes handled.
  while (road->handled.load() < 3 * attackers) std::this_thread::yield();
  const double cpu = ProcessCPUSeconds() - cpu0;
  rusage ru1{};
  getrusage(RUSAGE_SELF, &ru1);
  m.Stop();
  state.SetItemsProcessed(attackers);
  // The bench's own thread sleeps once per attacker: left out.
  const double switches = static_cast<double>(ru1.ru_nvcsw - ru0.ru_nvcsw) - static_cast<double>(attackers);
  state.counters["cpu_us_per_attacker"] = attackers > 0 ? cpu * 1e6 / static_cast<double>(attackers) : 0;
  state.counters["vcsw_per_attacker"] = attackers > 0 ? switches / static_cast<double>(attackers) : 0;
}
BENCHMARK(BM_ManagerPacedRoad)->Iterations(5000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
