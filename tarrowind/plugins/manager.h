#pragma once
// Owns the agent's plugins and its message bus: starts the plugins in list
// order, hands every envelope to the callbacks subscribed to its type, bounds
// how many envelopes are handled at once and for how long, and stops the
// plugins in shutdown-priority order.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "tarrowind/common/bus/bus.h"
#include "tarrowind/common/config/config.h"
#include "tarrowind/plugins/plugin.h"

namespace tarrowind::plugins {

using MessageBus = common::bus::MessageBus<EnvelopeRef>;

inline constexpr size_t kBusCapacity = 100;
// Envelopes sent and not yet holding a slot, beyond which the sources of
// outside input wait before they send (and so stop reading their sockets
// and logs). Handlers' own sends never wait for this room: the envelopes
// they pass on are bounded by what they handle.
inline constexpr int64_t kMaxPendingEnvelopes = 1000;
// Abandoned handlers each keep their thread until they return; past this
// many, no replacement worker is made for the next one given up, so a
// plugin that hangs for good costs a bounded number of threads.
inline constexpr int kMaxAbandonedHandlers = 16;
// Workers made at start, before any load asks for them (fewer when the
// slots are fewer).
inline constexpr int kWarmWorkers = 40;

// A flood has passed, and the memory it took may go back, once at least
// kFloodHandlings envelopes were handled since the last time and then a
// whole kFloodQuietLook saw fewer than kFloodQuietHandlings end. Memory
// goes back at each of the first kFloodGiveBacks quiet looks from then on:
// work that a flood leaves behind (incidents aggregated over a minute, the
// queue of what goes out to the maker) ends after it.
inline constexpr uint64_t kFloodHandlings = 10000;
inline constexpr uint64_t kFloodQuietHandlings = 100;
inline constexpr base::Duration kFloodQuietLook = std::chrono::seconds(10);
inline constexpr int kFloodGiveBacks = 12;

class Manager {
 public:
  Manager(std::vector<std::shared_ptr<Plugin>> ps, const common::config::ManagerConfig& cfg);
  // Waits for the manager's own threads; handlers it abandoned keep running
  // on threads that hold what they need.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Starts every plugin in list order, then the handling of envelopes.
  // Called once.
  base::Status Start();
  // Has the sources of outside input stop reading and waits (up to the
  // plugins' shutdown time) until what they read is handled; then stops the
  // bus, waits for the handlers in flight, stops and waits for the plugins
  // in shutdown-priority order. Called once, after Start succeeded.
  void Stop();
  // The same, ending by `deadline` whatever hangs: each phase keeps its own
  // limit; the drain may take the time left but a few seconds, and each
  // later phase gets no more than a share of what the drain left.
  void Stop(base::Clock::time_point deadline);
  // After that: waits until `end` for the plugins with work to undo
  // (WithStopReserve) whose Wait had not returned by the stop's deadline
  // (they go on meanwhile); the names of those still running then.
  std::vector<std::string> WaitLate(base::Clock::time_point end);

  // Envelopes accepted by the bus and dropped because shutdown began before
  // they got a slot, those still on the bus included.
  int64_t DroppedOnShutdown() const;
  // Exceptions that plugins' subscribers, Start, Stop or Wait let escape,
  // caught and logged; the agent goes on without that piece of work.
  int64_t CaughtFailures() const;
  // Handlers given up after their grace period that have not returned yet.
  int AbandonedHandlers() const;
  // The manager's worker threads, those stuck in abandoned handlers included.
  int WorkerThreads() const;
  // The bus, as the plugins get it.
  std::shared_ptr<Writer> BusWriter() const;
  // Runs `f` on the manager's own thread at the quiet looks after each flood
  // (see kFloodHandlings). Set before Start.
  void OnFloodPassed(std::function<void()> f);

  struct State;

 private:
  std::shared_ptr<State> s_;
};

std::unique_ptr<Manager> NewManager(std::vector<std::shared_ptr<Plugin>> ps,
                                    const common::config::ManagerConfig& cfg);

}  // namespace tarrowind::plugins
