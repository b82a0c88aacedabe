// gustmoor: how many new connections one core decodes and counts, and how
// many per second the whole daemon keeps up with when the kernel reports them.
#include <arpa/inet.h>
#include <fcntl.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_conntrack.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/testing/sandbox.h"
#include "base/testing/testutil.h"
#include "gustmoor/cmd/srv/counter.h"
#include "gustmoor/cmd/srv/log.h"
#include "gustmoor/internal/message/message.h"
#include "tests/gustmoor/fake_sensor.h"

namespace {

using namespace gustmoor;
using namespace std::chrono_literals;

// Builds a request that creates one tracked UDP connection, or the event
// payload the kernel sends for it (the same attributes).
size_t PutFlow(char* buf, uint32_t src, uint32_t dst, uint16_t sport, uint16_t dport, uint32_t seq) {
  // libmnl writes the header at buf and grows nlmsg_len with each piece added after it, so that
  // field is the message's size at the end. The put calls check no bounds: the caller must leave
  // room for 132 bytes, 20 of headers, 52 for each tuple and 8 for the timeout.
  auto* nlh = mnl_nlmsg_put_header(buf);
  nlh->nlmsg_type = (NFNL_SUBSYS_CTNETLINK << 8) | IPCTNL_MSG_CT_NEW;
  // With NLM_F_EXCL the kernel refuses a connection it already tracks, and a refused one raises no
  // new-connection event. NLM_F_ACK is not set, so a success gets no reply.
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_CREATE | NLM_F_EXCL;
  nlh->nlmsg_seq = seq;
  auto* nfg = static_cast<nfgenmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(nfgenmsg)));
  nfg->nfgen_family = AF_INET;
  nfg->version = NFNETLINK_V0;
  nfg->res_id = 0;
  auto tuple = [&](int type, uint32_t s, uint32_t d, uint16_t sp, uint16_t dp) {
    // Nests must close in reverse order, because each end call computes its attribute's length
    // from what was added since its start. Addresses and ports go in network byte order.
    auto* t = mnl_attr_nest_start(nlh, type);
    auto* ip = mnl_attr_nest_start(nlh, CTA_TUPLE_IP);
    mnl_attr_put_u32(nlh, CTA_IP_V4_SRC, htonl(s));
    mnl_attr_put_u32(nlh, CTA_IP_V4_DST, htonl(d));
    mnl_attr_nest_end(nlh, ip);
    auto* proto = mnl_attr_nest_start(nlh, CTA_TUPLE_PROTO);
    mnl_attr_put_u8(nlh, CTA_PROTO_NUM, IPPROTO_UDP);
    mnl_attr_put_u16(nlh, CTA_PROTO_SRC_PORT, htons(sp));
    mnl_attr_put_u16(nlh, CTA_PROTO_DST_PORT, htons(dp));
    mnl_attr_nest_end(nlh, proto);
    mnl_attr_nest_end(nlh, t);
  };
  tuple(CTA_TUPLE_ORIG, src, dst, sport, dport);
  // The reply direction is the original with its addresses and ports swapped, as for a connection
  // without address translation.
  tuple(CTA_TUPLE_REPLY, dst, src, dport, sport);
  mnl_attr_put_u32(nlh, CTA_TIMEOUT, htonl(30));
  return nlh->nlmsg_len;
}

// Times the decoding of one prebuilt message alone: no socket is read and the bytes are the same
// in each pass.
void BM_Decode(benchmark::State& state) {
  alignas(4) char buf[512];
  size_t len = PutFlow(buf, 0x0a000001, 0x0a000002, 1234, 80, 1);
  auto* nlh = reinterpret_cast<nlmsghdr*>(buf);
  internal::message::NetlinkMessage m;
  m.Header = {nlh->nlmsg_len, nlh->nlmsg_type, nlh->nlmsg_flags, 0, 0};
  // The decoder gets the payload without the 16-byte netlink header: 116 of the 132 bytes,
  // beginning at the nfgenmsg.
  m.Data = {reinterpret_cast<const uint8_t*>(buf) + MNL_NLMSG_HDRLEN, len - MNL_NLMSG_HDRLEN};
  for (auto _ : state) {
    // A new Event per pass keeps fields of the previous decode from carrying over; its
    // construction is part of the time.
    internal::message::Event ev;
    auto st = ev.Unmarshal(m);
    benchmark::DoNotOptimize(st);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Decode);

// Events through the counter, spread over `range(0)` sources, with the
// production clock; every pair stays under its limit, except with limit 0.
void BM_Counter(benchmark::State& state) {
  auto cfg = std::make_shared<cmd::srv::mainConfig>();
  cfg->enabled = true;
  cfg->timeFrame = 10;
  cfg->defaultLimit = state.range(1);
  cfg->blindTime = 10;
  // Declared before the cache, whose callback holds a reference to it, so it outlives the cache.
  int64_t alerts = 0;
  cmd::srv::ctCache cache(cfg, nullptr,
                          [&](const cmd::srv::Flow&, const std::string&, int64_t, int64_t) { ++alerts; },
                          base::Clock::now, false);
  const int sources = static_cast<int>(state.range(0));
  std::vector<internal::message::Event> events(sources);
  for (int i = 0; i < sources; ++i) {
    // The index fills the three low bytes, so sources stay distinct up to 2^24: i = 70000 gives
    // 10.1.17.112. All share one destination port, and the events are built ahead so that the loop
    // times update alone.
    uint8_t a[4] = {10, uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i)};
    events[i].Type.value = 1;
    events[i].Flow.SrcIpOrig = internal::message::IP::V4(a);
    events[i].Flow.DstPortOrig = 443;
  }
  size_t i = 0;
  for (auto _ : state) {
    cache.update(events[i]);
    // Going round the sources in turn puts the longest gap between two events of one source, so a
    // large source count also shows what memory access costs.
    if (++i == events.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["alerts"] = static_cast<double>(alerts);
}
// The pairs are sources and limit: three source counts with a limit out of reach, then 1000
// sources at limit 0 for the cost of the alerting path.
BENCHMARK(BM_Counter)->Args({1, 1000000000})->Args({1000, 1000000000})->Args({100000, 1000000000})->Args({1000, 0});

// Sources one after the other each open `per` connections at `rate` per
// second (0: as fast as the kernel takes them); with a limit of per-1 every
// source must be reported once, with all its earlier connections counted.
void BM_DaemonKeepsUp(benchmark::State& state) {
  // The run empties the connection tracking table, which must not happen in the host's own
  // namespace.
  if (!qtel::testing::SandboxActive()) {
    state.SkipWithError("needs root for a private network namespace");
    return;
  }
  const int64_t rate = state.range(0), per = 50, sources = 1000;
  qtel::testing::TempDir dir;
  // The 60 second window is longer than the slowest sending, 50,000 connections at 20,000 a second
  // or 2.5 s, so a source's connections are counted together. The limit is 49, which the 50th
  // connection passes.
  qtel::testing::WriteFile(dir / "merged.config",
                           fmt::format("ENHANCED_DOS:\n  enabled: true\n  timeframe: 60\n  default_limit: {}\n", per - 1));
  gustmoor::testing::FakeSensor sensor(dir / "sensor.sock");
  // The comma closes the number, so 49 does not match a count such as 490.
  const std::string exact = fmt::format("\"connections\":{},", per - 1);
  std::string log = dir / "gustmoor.log";
  std::vector<std::string> argv = {GUSTMOOR_BINARY, "-config", dir / "merged.config", "-socket", dir / "sensor.sock",
                                   "-log", log, "-blind", "1000"};
  // posix_spawn wants a null-terminated array of pointers; these point into argv's strings, which
  // must not change before the call.
  std::vector<char*> a;
  for (auto& s : argv) a.push_back(s.data());
  a.push_back(nullptr);
  pid_t pid = -1;
  posix_spawn(&pid, a[0], nullptr, nullptr, a.data(), environ);
  // Connections created before the daemon listens would be missing from its counts.
  qtel::testing::WaitUntil([&] { return qtel::testing::ReadFile(log).find("Daemon is ready.") != std::string::npos; });

  auto* nl = mnl_socket_open(NETLINK_NETFILTER);
  // Group 0 subscribes to no events: this socket only sends requests and gets their error replies.
  mnl_socket_bind(nl, 0, MNL_SOCKET_AUTOPID);
  int big = 64 << 20;
  setsockopt(mnl_socket_get_fd(nl), SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
  std::vector<char> batch(64 * 256);
  for (auto _ : state) {
    // Earlier runs use the same addresses and ports. Entries left from them would make the kernel
    // refuse the new ones, and the daemon would see no event.
    qtel::testing::RunCommand({"conntrack", "-F"});
    sensor.Clear();
    auto start = std::chrono::steady_clock::now();
    uint32_t seq = 0;
    size_t used = 0;
    int64_t total = per * sources, sent = 0;
    // One send carries many messages, which the kernel separates by their nlmsg_len. With nothing
    // gathered it only drains replies.
    auto flush = [&] {
      if (used) ::send(mnl_socket_get_fd(nl), batch.data(), used, 0);
      used = 0;
      // Replies (errors only) are not needed.
      char sink[65536];
      while (::recv(mnl_socket_get_fd(nl), sink, sizeof sink, MSG_DONTWAIT) > 0) {
      }
    };
    for (int64_t s = 0; s < sources; ++s) {
      uint32_t src = 0xc6120000 | static_cast<uint32_t>(s);  // 198.18.0.0/15
      for (int64_t k = 0; k < per; ++k) {
        // Source ports 10000 to 10049 make a source's 50 connections distinct.
        used += PutFlow(batch.data() + used, src, 0xc0000201, static_cast<uint16_t>(10000 + k), 80, ++seq);
        ++sent;
        // Checked after each message, so the next has 256 bytes free. Unpaced, a batch goes out
        // after 123 messages, 16,236 bytes.
        if (used + 256 > batch.size()) flush();
        if (rate > 0 && sent % 64 == 0) {
          // Due times count from the start, so one late wake-up does not slow the average rate. At
          // 20,000 a second, the first 64 are due at 3.2 ms.
          auto due = start + std::chrono::nanoseconds(sent * 1000000000 / rate);
          flush();
          std::this_thread::sleep_until(due);
        }
      }
    }
    // Sends the rest: 50,000 is not a multiple of 64, so a paced run still holds 16 messages here.
    flush();
    const double sending = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The run ends when the daemon has reported every source, not when the
    // sender is through: a daemon that falls behind shows in the time, and
    // one that loses sources or connections fails the run.
    sensor.WaitFor(static_cast<size_t>(sources), 10s);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    auto conns = sensor.Conns();
    auto counted = std::count_if(conns.begin(), conns.end(),
                                 [&](const std::string& c) { return c.find(exact) != std::string::npos; });
    state.SetIterationTime(elapsed);
    state.counters["offered_conns_per_s"] = static_cast<double>(total) / sending;
    state.counters["conns_per_s"] = static_cast<double>(total) / elapsed;
    state.counters["sources"] = static_cast<double>(sources);
    state.counters["reported"] = static_cast<double>(conns.size());
    state.counters["exact_counts"] = static_cast<double>(counted);
    // Both tests are needed: the size catches missing or repeated reports, the exact count catches
    // sources with lost connections.
    if (conns.size() != static_cast<size_t>(sources) || counted != sources) {
      state.SkipWithError(fmt::format("daemon fell behind: {} of {} sources reported, {} with every connection counted",
                                      conns.size(), sources, counted)
                              .c_str());
      // Leaves the loop rather than the function, so that the socket is closed and the daemon
      // stopped below.
      break;
    }
  }
  mnl_socket_close(nl);
  ::kill(pid, SIGTERM);
  int st = 0;
  ::waitpid(pid, &st, 0);
}
BENCHMARK(BM_DaemonKeepsUp)->Arg(20000)->Arg(50000)->Arg(100000)->Arg(200000)->Arg(0)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Namespaces first, before any thread starts.
  qtel::testing::EnterSandbox();
  // Quiets the counter code running in this process; the daemon is a separate process and keeps
  // its own level.
  gustmoor::cmd::srv::Log().SetLevel(gustmoor::cmd::srv::Level::Error);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
