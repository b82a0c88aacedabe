// The generic sensor's reader on one core: a line as peers write it made
// into its envelope and its method read, as each connection's reader does
// before it queues the line. Reports heap allocations per line beside the
// time, from a counting allocator over the whole program.
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "tarrowind/plugins/sensor/generic/schema/schema.h"

namespace {

std::atomic<uint64_t> g_allocs{0};

}  // namespace

// GCC takes the replaced operators below for a mismatched pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

namespace schema = tarrowind::plugins::sensor::generic::schema;

// gustmoor's alert and incident, as it writes them.
std::string GustmoorLine(const char* method) {
  return std::string(R"({"attackers_ip":"203.0.113.77","connections":250,"message":"Denial of Service (DoS) attack )"
                     R"(was discovered from 203.0.113.77: 250 connections per 30 seconds to 443 port.","method":")") +
         method +
         R"(","name":"Enhanced DoS detection","plugin_id":"enhanced_dos","port":"443","timestamp":1700000000123456,)"
         R"("rule":"enhanced_dos"})";
}

const std::vector<std::string>& Lines(int kind) {
  static const std::vector<std::vector<std::string>> all = {
      {GustmoorLine("ALERT"), GustmoorLine("INCIDENT")},
      {R"({"method": "HEALTH"})"},
      {R"({"method":"IP_LISTS_UPDATE","action":"add","purpose":"white","items":{"items":["198.51.100.1",)"
       R"("198.51.100.2/32","2001:db8::1"],"expiration":0,"comment":"from the panel","manual":true}})"},
  };
  return all[static_cast<size_t>(kind)];
}

void BM_DecodeLine(benchmark::State& state) {
  const auto& lines = Lines(static_cast<int>(state.range(0)));
  size_t i = 0;
  const uint64_t before = g_allocs.load();
  for (auto _ : state) {
    auto env = schema::ToEnvelope(lines[i++ % lines.size()]);
    if (!env) return state.SkipWithError(env.error().Message().c_str());
    const auto* m = (*env)->Content.As<schema::GenericMessage>();
    auto method = m->GetString("method");
    benchmark::DoNotOptimize(method);
  }
  state.counters["allocs_per_line"] =
      benchmark::Counter(static_cast<double>(g_allocs.load() - before) / static_cast<double>(state.iterations()));
  state.SetItemsProcessed(state.iterations());
}
// 0: gustmoor's alert and incident; 1: a health request; 2: a list update.
BENCHMARK(BM_DecodeLine)->ArgNames({"kind"})->Arg(0)->Arg(1)->Arg(2);

}  // namespace

BENCHMARK_MAIN();
