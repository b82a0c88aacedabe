// The audit-log path on one core: the log follower reading a native serial
// audit log made of the real ModSecurity 2 and 3 samples repeated, and the
// serial parser turning each record into incidents, framed by the audit-log
// sensor's own start and end tests. Only records that parsed are counted.
// Reports records per second and the process's peak memory
// above what it held before the run, for two file sizes: the peak must not
// grow with the file.
//
// BM_SensorOverAnUploadOfRecords runs the sensor itself over one upload
// whose body holds records (a client can send that), between two attacks:
// the time until the attack after it is reported and the process's peak
// memory above what it held before (the sensor and its follower).
//
// Samples: QTEL_SAMPLES_DIR, else testdata/samples of the checkout. The
// logs are written to a temporary directory (about 4.4 KiB per record).
#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/testing/testutil.h"
#include "tarrowind/common/filetail/filetail.h"
#include "tarrowind/logger/logger.h"
#include "tarrowind/plugins/sensor/disabled_rules.h"
#include "tarrowind/plugins/sensor/modsec/modsec.h"
#include "tarrowind/plugins/sensor/modsec/parsers/native/serial/serial.h"

namespace {

namespace serial = tarrowind::plugins::sensor::modsec::parsers::serial;
namespace filetail = tarrowind::common::filetail;
namespace modsec = tarrowind::plugins::sensor::modsec;

std::vector<std::string> SampleRecords() {
  std::vector<std::string> out;
  for (const char* f : {"/waf/modsec2-serial/modsec_audit.log", "/waf/modsec3-serial/modsec_audit.log"}) {
    std::ifstream in(qtel::testing::SamplesDir() + f, std::ios::binary);
    std::string line, cur;
    while (std::getline(in, line)) {
      auto id = serial::GetSectionID(line);
      if (id.Ok && id.Letter == 'A') cur.clear();
      cur += line + "\n";
      if (id.Ok && id.Letter == 'Z') out.push_back(cur);
    }
  }
  return out;
}

struct Log {
  std::string path;
  int64_t records = 0;
  int64_t bytes = 0;
};

// One log per size, written once per run of the program.
const Log& LogOf(int64_t records) {
  static std::map<int64_t, Log> logs;
  // The logs are hundreds of MiB: they go when the program ends.
  struct TempDir {
    std::string path;
    TempDir() : path(std::filesystem::temp_directory_path() / "qtel-bench-modsecXXXXXX") {
      if (!mkdtemp(path.data())) std::abort();
    }
    ~TempDir() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  };
  static const TempDir temp;
  const std::string& dir = temp.path;
  auto it = logs.find(records);
  if (it != logs.end()) return it->second;
  const auto samples = SampleRecords();
  Log log;
  log.path = dir + "/audit-" + std::to_string(records) + ".log";
  std::ofstream out(log.path, std::ios::binary | std::ios::trunc);
  for (int64_t i = 0; !samples.empty() && i < records; ++i) {
    const auto& r = samples[size_t(i) % samples.size()];
    out << r;
    log.bytes += int64_t(r.size());
  }
  log.records = samples.empty() ? 0 : records;
  return logs.emplace(records, log).first->second;
}

long StatusKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(key)) return std::atol(line.c_str() + std::strlen(key));
  return 0;
}
// Resets the process's peak resident size to its current size.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// CPU seconds of the whole process (every thread) so far.
double ProcessCPUSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void OneCore() {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(sched_getcpu() < 0 ? 0 : sched_getcpu(), &set);
  sched_setaffinity(0, sizeof set, &set);
}

// Follower plus parser over the whole log, from the start.
void BM_FollowerAndSerialParser(benchmark::State& state) {
  const Log& log = LogOf(state.range(0));
  if (log.records == 0) return state.SkipWithError("no samples (set QTEL_SAMPLES_DIR)");
  OneCore();
  int64_t parsed = 0, incidents = 0, unparsed = 0;
  long peak_kib = 0;
  double cpu = 0;
  for (auto _ : state) {
    const double cpu_before = ProcessCPUSeconds();
    std::filesystem::remove(log.path + filetail::kStateSuffix);
    ResetPeak();
    const long before = StatusKiB("VmRSS:");
    auto ctx = base::WithCancel(base::Context::Background());
    auto tailer = filetail::TailFile(ctx.ctx, log.path);
    if (!tailer) return state.SkipWithError("follower did not start");
    // The sensor's own framing: its payload start test and the record's
    // sections up to its own Z.
    std::string payload;
    auto format = modsec::AuditLogFormat::Unknown;
    std::optional<serial::RecordTracker> record;
    int64_t framed = 0, got = 0;
    while (framed < log.records) {
      auto item = (*tailer)->Lines().Recv();
      if (!item) break;
      const std::string& line = (*item)->Text;
      if ((*item)->Err) continue;  // a read or watch error carries no line
      bool end = false;
      if (format == modsec::AuditLogFormat::Unknown) {
        format = modsec::DetectPayloadType(line);
        if (format != modsec::AuditLogFormat::NativeSerial) {
          format = modsec::AuditLogFormat::Unknown;
          continue;
        }
        record.emplace(serial::GetSectionID(line).Serial);
      } else {
        const auto step = record->Take(line);
        if (step == serial::RecordTracker::Step::Data && !record->Kept()) continue;
        end = step == serial::RecordTracker::Step::End;
      }
      payload += line;
      payload += '\n';
      if (end) {
        ++framed;
        // Only a record that parsed counts.
        if (auto r = serial::Feed(payload)) {
          incidents += int64_t(r->size());
          ++got;
        }
        payload.clear();
        format = modsec::AuditLogFormat::Unknown;
      }
    }
    (*tailer)->Cleanup();
    ctx.cancel();
    parsed += got;
    cpu += ProcessCPUSeconds() - cpu_before;
    peak_kib = std::max(peak_kib, StatusKiB("VmHWM:") - before);
    unparsed += framed - got;
    if (framed != log.records) return state.SkipWithError("records lost");
    if (got == 0) return state.SkipWithError("no record parsed");
  }
  state.counters["records"] = double(log.records);
  state.counters["unparsed"] = double(unparsed) / double(state.iterations());
  state.counters["file_MiB"] = double(log.bytes) / (1 << 20);
  state.counters["records_per_s"] = benchmark::Counter(double(parsed), benchmark::Counter::kIsRate);
  // Follower and parser share the one core; under a loaded machine this is
  // the rate the core itself delivers.
  state.counters["records_per_cpu_s"] = double(parsed) / cpu;
  state.counters["incidents"] = double(incidents) / double(state.iterations());
  state.counters["peak_rss_growth_MiB"] = double(peak_kib) / 1024;
}
BENCHMARK(BM_FollowerAndSerialParser)->Arg(20000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The parser alone over the same records in memory.
void BM_SerialParser(benchmark::State& state) {
  const auto samples = SampleRecords();
  if (samples.empty()) return state.SkipWithError("no samples (set QTEL_SAMPLES_DIR)");
  OneCore();
  int64_t n = 0;
  for (auto _ : state) {
    auto r = serial::Feed(samples[size_t(n) % samples.size()]);
    benchmark::DoNotOptimize(r);
    ++n;
  }
  state.counters["records_per_s"] = benchmark::Counter(double(n), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SerialParser);

// A record of the samples that gives an incident of the product's rules,
// with its client address replaced.
std::string OwnRuleRecord(const std::string& client) {
  for (const auto& r : SampleRecords()) {
    if (r.find("[id \"33301\"]") == std::string::npos || r.find("-C--") != std::string::npos) continue;
    const size_t line = r.find('\n') + 1;
    const std::string a = r.substr(line, r.find('\n', line) - line);
    size_t p = 0;
    for (int word = 0; word < 3; ++word) p = a.find(' ', p) + 1;
    return r.substr(0, line) + a.substr(0, p) + client + a.substr(a.find(' ', p)) + r.substr(line + a.size());
  }
  return {};
}

class CountingBus : public tarrowind::plugins::Writer {
 public:
  bool Send(tarrowind::plugins::EnvelopeRef env) override {
    if (auto* v = env->Content.As<std::vector<tarrowind::messages::Incident>>()) {
      for (const auto& inc : *v) {
        if (inc.AttackersIP == "198.51.100.202") after.store(true);
      }
    }
    return true;
  }
  std::atomic<bool> after{false};
};

// The sensor over an attack, one upload whose 20 MiB body is (0) tiny whole
// records, an A and a Z line each, or (1) one record that repeats its
// trailer section with 1 MiB of lines each time, or whose 100 MiB body is
// (2) empty lines, and another attack.
void BM_SensorOverAnUploadOfRecords(benchmark::State& state) {
  const std::string before = OwnRuleRecord("198.51.100.201"), after = OwnRuleRecord("198.51.100.202");
  if (before.empty()) return state.SkipWithError("no samples (set QTEL_SAMPLES_DIR)");
  std::string body;
  if (state.range(0) == 0) {
    while (body.size() < 20 << 20) body += "--1-A--\n--1-Z--\n";
  } else if (state.range(0) == 2) {
    body.assign(100 << 20, '\n');
  } else {
    body = "--0badf00d-A--\n[16/Dec/2026:10:00:00.000000 +0000] p 203.0.113.31 1 192.0.2.1 80\n";
    const std::string line = std::string(1023, 'h') + "\n";
    while (body.size() < 20 << 20) {
      body += "--0badf00d-H--\n";
      for (int i = 0; i < 1024; ++i) body += line;
    }
  }
  const std::string upload = "--5ca1ab1e-A--\n[16/Dec/2026:10:00:01.000000 +0000] u 198.51.100.9 1 192.0.2.1 80\n"
                             "--5ca1ab1e-B--\nPOST /upload HTTP/1.1\nHost: shop.example.test\nContent-Length: " +
                             std::to_string(body.size()) + "\n\n--5ca1ab1e-C--\n" + body + "--5ca1ab1e-H--\nMessage: [id \"1\"]\n--5ca1ab1e-Z--\n";
  qtel::testing::TempDir dir;
  const std::string log = dir / "modsec_audit.log";
  qtel::testing::WriteFile(log, before + upload + after);
  tarrowind::plugins::sensor::IsRuleDisabledByUser = [](auto&&...) { return false; };
  const auto tick = std::chrono::milliseconds(100);
  double seconds = 0;
  long peak_kib = 0;
  for (auto _ : state) {
    std::filesystem::remove(log + filetail::kStateSuffix);
    auto bus = std::make_shared<CountingBus>();
    modsec::AuditLogPlaces places{[&](const base::Context&) -> base::Result<std::string> { return log; },
                                  [](const base::Context&) -> base::Result<std::string> { return std::string(); }};
    auto sensor = modsec::New(places, nullptr, tick, nullptr);
    ResetPeak();
    const long rss = StatusKiB("VmRSS:");
    const auto t0 = std::chrono::steady_clock::now();
    (void)sensor->Start(bus);
    while (!bus->after.load() && std::chrono::steady_clock::now() - t0 < std::chrono::minutes(10)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    peak_kib = StatusKiB("VmHWM:") - rss;
    sensor->Stop();
    sensor->Wait();
    if (!bus->after.load()) return state.SkipWithError("the attack after the upload was not reported");
  }
  state.counters["body_MiB"] = double(body.size()) / (1 << 20);
  state.counters["s_to_the_attack_after"] = seconds;
  state.counters["peak_rss_growth_MiB"] = double(peak_kib) / 1024;
}
BENCHMARK(BM_SensorOverAnUploadOfRecords)->ArgName("body")->Arg(0)->Arg(1)->Arg(2)->Iterations(1)
    ->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The parsers warn about the records they cannot use; that is not measured.
  tarrowind::logger::Settings s;
  s.log_file_paths = {"/dev/null"};
  (void)tarrowind::logger::Configure(s);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
