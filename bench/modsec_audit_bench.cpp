// The audit-log path on one core: the log follower reading a native serial
// audit log made of the real ModSecurity 2 and 3 samples repeated, and the
// serial parser turning each record into incidents, framed by the audit-log
// sensor's own start and end tests. Only records that parsed are counted.
// Reports records per second and the process's peak memory
// above what it held before the run, for two file sizes: the peak must not
// grow with the file.
//
// Samples: QTEL_SAMPLES_DIR, else testdata/samples of the checkout. The
// logs are written to a temporary directory (about 4.4 KiB per record).
#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/testing/testutil.h"
#include "tarrowind/common/filetail/filetail.h"
#include "tarrowind/logger/logger.h"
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
