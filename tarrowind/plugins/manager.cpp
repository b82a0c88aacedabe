#include "tarrowind/plugins/manager.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/textfmt.h"
#include "base/sync.h"
#include "base/taskgroup.h"
#include "tarrowind/logger/limit.h"
#include "tarrowind/logger/logger.h"
#include "tarrowind/plugins/health/health.h"

namespace tarrowind::plugins {

using base::Clock;
using logger::Level;
using messages::MessageType;

// Named, not anonymous: Manager::State holds these, and a type with
// external linkage must not hold types of internal linkage.
namespace manager_internal {

struct CallbackEntry {
  std::string pluginName;
  messages::MessageCallback callback;
  messages::DeferrableCallback deferrable;  // instead of `callback`
};

// One envelope holding a slot.
struct Handling {
  EnvelopeRef env;
  Clock::time_point deadline;        // end of the lifetime
  std::optional<base::Context> ctx;  // only for envelopes that carry a context
  base::CancelFunc cancel;
  bool timedOut = false;     // lifetime ended before completion
  bool abandoned = false;    // grace period passed too; slot already freed
  Clock::time_point graceEnd;
  bool slotHeld = true;
  // Its last subscriber returned and ends the handling later: no thread is
  // in it and it holds no slot.
  bool detached = false;
  bool ended = false;  // the last subscriber said it is done
  // For the debug lines at the end of a handling that ends later.
  Clock::time_point start, lastStart;
  const CallbackEntry* last = nullptr;

  // Back to what a fresh one holds, for the next envelope.
  void Reset() {
    env.reset();
    deadline = {};
    ctx.reset();
    cancel = {};
    timedOut = abandoned = detached = ended = false;
    graceEnd = start = lastStart = {};
    slotHeld = true;
    last = nullptr;
  }
};

// Where one worker sleeps while it has nothing to do. Each worker has its
// own, so that a wake-up goes to the one that went to sleep last: its stack
// and data are still in the caches, and the others stay asleep. Kept by the
// manager for as long as it lives, so that a wake-up may be sent after the
// lock is let go.
struct Idler {
  std::condition_variable cv;
  bool listed = false;  // in the idle stack: no wake-up sent to it yet
  // Told to end while idle, after a flood: glibc gives a thread's cache of
  // freed blocks back to its arena only when the thread ends.
  bool retiring = false;
  // The worker's thread, until it leaves: detached by the worker itself, or
  // taken by the supervisor to join a retiring one.
  std::thread thread;
};

}  // namespace manager_internal
using namespace manager_internal;

namespace manager_internal {

// Buffers for the lines that end a handling. Under attack those hold whole
// envelopes of hundreds of kilobytes to a few megabytes (an audit log's
// burst), and each in a fresh buffer is memory to fault in and give back;
// a few are kept, together no larger than a few such lines.
class LineBuffers {
 public:
  // The largest kept, so that a long line finds room without growing.
  std::string Take() {
    std::lock_guard lk(mu_);
    if (free_.empty()) return {};
    auto largest = std::max_element(free_.begin(), free_.end(),
                                    [](const std::string& a, const std::string& b) { return a.capacity() < b.capacity(); });
    std::string b = std::move(*largest);
    free_.erase(largest);
    kept_bytes_ -= b.capacity();
    return b;
  }
  void Give(std::string b) {
    b.clear();
    std::lock_guard lk(mu_);
    if (free_.size() >= kKept || kept_bytes_ + b.capacity() > kKeptBytes) return;
    kept_bytes_ += b.capacity();
    free_.push_back(std::move(b));
  }

 private:
  static constexpr size_t kKept = 4;
  static constexpr size_t kKeptBytes = 4 * 1024 * 1024;
  std::mutex mu_;
  std::vector<std::string> free_;
  size_t kept_bytes_ = 0;
};

}  // namespace manager_internal

// Everything the manager's threads touch. Handlers that are abandoned keep
// running and keep this alive through their shared reference.
struct Manager::State : std::enable_shared_from_this<Manager::State> {
  std::vector<std::shared_ptr<Plugin>> ps;
  common::config::ManagerConfig cfg;
  std::shared_ptr<MessageBus> messageBus = std::make_shared<MessageBus>(kBusCapacity);
  std::unordered_map<int64_t, std::vector<CallbackEntry>> messageSubscribers;
  std::atomic<int64_t> droppedOnShutdown{0};
  // Exceptions caught from subscribers, plugins' Start, Stop and Wait, and
  // the manager's own lines about an envelope.
  std::atomic<int64_t> caughtFailures{0};
  std::shared_ptr<logger::Logger> log = logger::Named("Manager");
  LineBuffers lineBuffers;
  size_t maxSlots = 1;

  // Parent of every lifetime; cancelled when the manager stops taking envelopes.
  base::WithCancelResult parent = base::WithCancel(base::Context::Background());

  std::mutex mu;
  // Idle workers, the one that went to sleep last on top; each waits on
  // its own Idler for an envelope and a slot, or the end.
  std::vector<Idler*> idleStack;
  std::vector<std::unique_ptr<Idler>> idlers;  // every worker's, live or not
  std::vector<Idler*> freeIdlers;               // of workers that left
  // Handlings that ended, and list nodes for `holding`, kept for the next
  // envelopes: each would otherwise be a heap object made and freed per
  // envelope. No more are kept than were in use at once.
  std::vector<std::shared_ptr<Handling>> spareHandlings;
  std::list<std::shared_ptr<Handling>> spareNodes;
  std::condition_variable superCv;  // supervisor: a new deadline, or shutdown
  std::condition_variable idleCv;   // Stop and the destructor
  std::deque<EnvelopeRef> waiting;  // sent on the bus, waiting for a slot
  std::unordered_map<int64_t, uint64_t> busSeq;  // per type, in the order of `waiting`
  std::list<std::shared_ptr<Handling>> holding;
  size_t slotsUsed = 0;
  bool stopping = false;           // stop signal seen: no more slots are given
  bool threadsExit = false;        // workers and supervisor leave
  int workersAlive = 0;            // including those stuck in abandoned handlers
  int workersIdle = 0;             // waiting on their Idler; no wake-up is sent when none is
  // Idle workers told to look and not yet looking. While one is on its way
  // no sender wakes another: that one takes every envelope that waits, and
  // passes the wake on only when one still waits once it has taken its
  // own. A burst of sends costs a wake-up, not one each.
  int wakesOnTheWay = 0;
  // When the supervisor looks next; a lifetime ending earlier must wake it.
  Clock::time_point superWake = Clock::time_point::max();
  int abandonedRunning = 0;
  bool started = false, stopped = false;
  // Stop waits for what was taken from outside to be handled.
  bool draining = false;
  uint64_t handlingsEnded = 0;
  std::thread supervisor;
  // After a flood: see kFloodHandlings. `floodWatched` while the supervisor
  // looks for the quiet; `floodLookFrom` ended handlings when its look began.
  std::function<void()> floodPassed;
  uint64_t floodFrom = 0;
  bool floodWatched = false;
  uint64_t floodLookFrom = 0;
  Clock::time_point floodLookEnd{};
  int floodGiveBacksLeft = 0;  // of the quiet looks after the flood
  // Plugins with work to undo at their Wait (WithStopReserve) whose Wait had
  // not returned by the stop's deadline, with the signal of its end (none
  // when it could not be started).
  std::vector<std::pair<std::string, std::shared_ptr<base::StopSignal>>> lateWaits;

  // Runs on the sender's thread: the envelope joins the waiting ones, and a
  // worker is woken or made for it once the plugins have all started.
  void Take(EnvelopeRef env);
  // Drops what waits and everything sent from now on; ends the lifetimes.
  void StopTaking();
  // The sources of outside input stop reading; what they read is handled
  // before the bus stops, within the plugins' shutdown time.
  void DrainIntake(Clock::time_point end);
  // Picks an idle worker to wake for what waits (the caller wakes it once
  // the lock is let go), or makes one; null when none is to be woken.
  Idler* WorkerFor();
  // Every idle worker, to see the end; under the lock.
  void WakeAllLocked();
  // A handling joins `holding` / leaves it, on a kept list node.
  void Hold(std::shared_ptr<Handling> h);
  void Unhold(const Handling& h);
  void Work(Idler& me);
  // A worker that ends lets go of its thread and its Idler; under the lock.
  void Leave(Idler& me);
  // Idle workers end and fresh ones take their places; under the lock.
  // Their threads, for the caller to join once the lock is let go.
  std::vector<std::thread> RetireIdleWorkers();
  void Supervise();
  // True when the last subscriber ends the handling itself (Ended), now or
  // later.
  bool Dispatch(const std::shared_ptr<Handling>& h);
  // The end of a handling that its last subscriber finished after it
  // returned, or while it still runs.
  void Ended(const std::shared_ptr<Handling>& h);
  // Takes a handling that ends off the books; under the lock. True when the
  // caller must tell a waiting Stop.
  bool Release(Handling& h);
  void LogEnd(const Handling& h, bool timedOut);
  // The debug lines at the end of one subscriber's call and of a handling.
  void LogSubscriberDone(const std::string& plugin, const messages::Envelope& env, Clock::time_point since);
  void LogHandlingDone(const messages::Envelope& env, Clock::time_point since);
  // False when the bound is reached or no thread could be made.
  bool SpawnWorker();
  void DropWaiting(std::deque<EnvelopeRef> dropped);
  // Inside a catch block: logs what escaped and counts it. Nothing thrown
  // on the manager's threads may end the agent; the kind is the one part of
  // an envelope whose text cannot fail.
  void Caught(std::string_view where, MessageType type);
  // The envelope's text form, or its kind when the text cannot be made.
  std::string Text(const messages::Envelope& env);
  // Runs `f` on a thread of its own and gives the signal of its end; none
  // when no thread could be made. What `f` throws is caught there.
  template <class F>
  std::shared_ptr<base::StopSignal> RunApart(std::string what, F f);
};

namespace {

// Joins its threads when it goes, whatever path leaves the scope.
struct JoinedThreads {
  std::vector<std::thread> threads;
  ~JoinedThreads() {
    for (auto& t : threads)
      if (t.joinable()) t.join();
  }
};

bool LifetimeEnded(const Handling& h, const base::Context& parent) {
  if (h.ctx) return h.ctx->Done();
  return Clock::now() >= h.deadline || parent.Done();
}

}  // namespace

template <class F>
std::shared_ptr<base::StopSignal> Manager::State::RunApart(std::string what, F f) {
  auto finished = std::make_shared<base::StopSignal>();
  // The thread may outlive the manager when the call hangs.
  auto t = base::StartThread([self = shared_from_this(), finished, what = std::move(what), f = std::move(f)]() mutable {
    try {
      f();
    } catch (...) {
      self->caughtFailures.fetch_add(1);
      self->log->Errorf("{} failed: {}", what, base::CurrentExceptionText());
    }
    finished->Close();
  });
  if (!t) {
    log->Errorf("{}", t.error());
    return nullptr;
  }
  t->detach();
  return finished;
}

void Manager::State::Caught(std::string_view where, MessageType type) {
  caughtFailures.fetch_add(1);
  log->Errorf("{}: handling message {} failed: {}", where, messages::ToString(type), base::CurrentExceptionText());
}

std::string Manager::State::Text(const messages::Envelope& env) {
  try {
    return env.String();
  } catch (...) {
    Caught("Manager", env.Type);
    return std::string(messages::ToString(env.Type));
  }
}

bool Manager::State::SpawnWorker() {
  // Live workers never exceed the slots; the rest are stuck in abandoned
  // handlers, and those are bounded too.
  if (workersAlive >= static_cast<int>(maxSlots) + kMaxAbandonedHandlers) return false;
  Idler* me = nullptr;
  if (!freeIdlers.empty()) {
    me = freeIdlers.back();
    freeIdlers.pop_back();
  } else {
    me = idlers.emplace_back(std::make_unique<Idler>()).get();
  }
  auto t = base::StartThread([self = shared_from_this(), me] { self->Work(*me); });
  if (!t) {
    freeIdlers.push_back(me);
    // Logged here under the lock: the logger never takes it.
    log->Errorf("unable to start a message worker: {}", t.error());
    return false;
  }
  // Kept, not detached, so that a worker retired after a flood can be
  // joined: only then is its cache back in the arena.
  me->thread = std::move(*t);
  ++workersAlive;
  return true;
}

void Manager::State::Leave(Idler& me) {
  // The worker's own thread: a detach from within is allowed, and leaves
  // the Idler free for the next worker.
  if (me.thread.joinable()) me.thread.detach();
  freeIdlers.push_back(&me);
  --workersAlive;
}

std::vector<std::thread> Manager::State::RetireIdleWorkers() {
  std::vector<std::thread> retired;
  if (stopping || threadsExit) return retired;
  // Only workers no wake-up was sent to: one woken for an envelope is on
  // its way to it. Those retiring count neither as idle nor as alive from
  // now on, so no sender counts on them and their places can be filled.
  for (Idler* w : idleStack) {
    w->listed = false;
    w->retiring = true;
    retired.push_back(std::move(w->thread));
    --workersIdle;
    --workersAlive;
    w->cv.notify_one();
  }
  idleStack.clear();
  for (size_t i = 0; i < retired.size(); ++i)
    if (!SpawnWorker()) break;
  return retired;
}

void Manager::State::DropWaiting(std::deque<EnvelopeRef> dropped) {
  messageBus->Release(static_cast<int64_t>(dropped.size()));
  for (auto& env : dropped) {
    auto n = droppedOnShutdown.fetch_add(1) + 1;
    log->Warnf("message {} dropped during shutdown (dropped so far: {})", Text(*env), n);
  }
}

Idler* Manager::State::WorkerFor() {
  if (!started || stopping || waiting.empty() || slotsUsed >= maxSlots) return nullptr;
  if (!idleStack.empty()) {
    if (wakesOnTheWay > 0) return nullptr;
    ++wakesOnTheWay;
    Idler* w = idleStack.back();
    idleStack.pop_back();
    w->listed = false;
    return w;
  }
  if (workersIdle > 0) return nullptr;  // every idle one is on its way already
  // Workers are made as the load asks for them, one per slot at most, so
  // that a large slot count costs nothing until it is used.
  if (static_cast<size_t>(workersAlive - abandonedRunning) < maxSlots) SpawnWorker();
  return nullptr;
}

void Manager::State::WakeAllLocked() {
  for (Idler* w : idleStack) {
    w->listed = false;
    w->cv.notify_one();
  }
  idleStack.clear();
}

void Manager::State::Hold(std::shared_ptr<Handling> h) {
  if (spareNodes.empty()) {
    holding.push_back(std::move(h));
    return;
  }
  holding.splice(holding.end(), spareNodes, spareNodes.begin());
  holding.back() = std::move(h);
}

void Manager::State::Unhold(const Handling& h) {
  auto it = std::find_if(holding.begin(), holding.end(), [&](const auto& p) { return p.get() == &h; });
  if (it == holding.end()) return;
  // Never the last hold: the caller has its own.
  it->reset();
  spareNodes.splice(spareNodes.begin(), holding, it);
}

void Manager::State::Take(EnvelopeRef env) {
  if (log->Enabled(Level::Debug)) log->Debugf("handling {}", messages::ToString(env->Type));
  std::unique_lock lk(mu);
  if (stopping) {
    lk.unlock();
    DropWaiting({std::move(env)});
    return;
  }
  env->BusSeq = ++busSeq[static_cast<int64_t>(env->Type)];
  waiting.push_back(std::move(env));
  Idler* wake = WorkerFor();
  lk.unlock();
  if (wake) wake->cv.notify_one();
}

void Manager::State::StopTaking() {
  parent.cancel();
  std::deque<EnvelopeRef> dropped;
  {
    std::lock_guard lk(mu);
    if (stopping) return;
    stopping = true;
    dropped.swap(waiting);
    WakeAllLocked();
  }
  superCv.notify_all();
  DropWaiting(std::move(dropped));
  idleCv.notify_all();
}

void Manager::State::Work(Idler& me) {
  std::unique_lock lk(mu);
  for (;;) {
    auto ready = [&] { return threadsExit || stopping || (!waiting.empty() && slotsUsed < maxSlots); };
    // An idle worker sleeps until the queue wakes it: looking again and
    // again for the next envelope costs the host's sites more CPU under a
    // moderate attack than the wake-up it spares the sender.
    ++workersIdle;
    while (!ready()) {
      me.listed = true;
      idleStack.push_back(&me);
      me.cv.wait(lk);
      if (me.retiring) {
        // Off the books already; its thread is joined by the supervisor.
        me.retiring = false;
        freeIdlers.push_back(&me);
        return;
      }
      if (me.listed) {
        // Woken spuriously: it stays idle, and no wake-up is on its way.
        me.listed = false;
        idleStack.erase(std::find(idleStack.begin(), idleStack.end(), &me));
      } else if (wakesOnTheWay > 0) {
        // Woken by a sender or a worker passing the wake on: this one looks
        // now, and the next sender may wake another.
        --wakesOnTheWay;
      }
    }
    --workersIdle;
    if (threadsExit || stopping) break;
    std::shared_ptr<Handling> h;
    if (spareHandlings.empty()) {
      h = std::make_shared<Handling>();
    } else {
      h = std::move(spareHandlings.back());
      spareHandlings.pop_back();
    }
    h->env = std::move(waiting.front());
    waiting.pop_front();
    ++slotsUsed;
    messageBus->Release(1);
    h->deadline = base::DeadlineAfter(cfg.MessageLifetimeTimeout);
    if (h->env->HasContext()) {
      auto [ctx, cancel] = base::WithDeadline(parent.ctx, h->deadline);
      h->ctx = ctx;
      h->cancel = cancel;
      h->env->SetContext(ctx);
    }
    const bool wakeSupervisor = h->deadline < superWake;
    Hold(h);
    // Envelopes queued while no worker was idle must not wait for this
    // one's handler.
    Idler* more = WorkerFor();
    lk.unlock();
    if (more) more->cv.notify_one();
    if (wakeSupervisor) superCv.notify_one();

    const bool deferred = Dispatch(h);

    lk.lock();
    if (!deferred) h->cancel();
    if (h->abandoned) {
      --abandonedRunning;
      if (threadsExit || stopping || static_cast<size_t>(workersAlive - abandonedRunning) > maxSlots) {
        // A replacement took this thread's place when the handler was given up.
        Leave(me);
        lk.unlock();
        idleCv.notify_all();
        return;
      }
      // No replacement was made (the bound was reached): this thread takes
      // its place back.
      lk.unlock();
      idleCv.notify_all();
      h.reset();
      lk.lock();
      continue;
    }
    if (deferred) {
      // Not done yet: whoever finishes the work ends the handling; the slot
      // and this thread are free meanwhile.
      if (!h->ended) {
        h->detached = true;
        if (h->slotHeld) {
          h->slotHeld = false;
          --slotsUsed;
        }
        h.reset();  // the subscriber holds it until its done
        continue;
      }
      // Ended while the subscriber still ran: this may be the last hold.
      lk.unlock();
      h.reset();
      lk.lock();
      continue;
    }
    const bool timedOut = h->timedOut;
    // This thread looks for the next envelope itself; only a waiting Stop
    // needs to hear about the freed slot.
    const bool wakeStop = Release(*h);
    Unhold(*h);
    lk.unlock();
    LogEnd(*h, timedOut);
    // Nobody else holds it now that it left `holding`: the next envelope
    // gets it. The envelope goes here, outside the lock.
    const bool spare = h.use_count() == 1;
    if (spare)
      h->Reset();
    else
      h.reset();
    if (wakeStop) idleCv.notify_all();
    lk.lock();
    if (spare) spareHandlings.push_back(std::move(h));
  }
  Leave(me);
  lk.unlock();
  idleCv.notify_all();
}

bool Manager::State::Release(Handling& h) {
  if (h.slotHeld) {
    h.slotHeld = false;
    --slotsUsed;
  }
  ++handlingsEnded;
  if (floodPassed && !floodWatched && handlingsEnded - floodFrom >= kFloodHandlings) {
    // A flood: the supervisor looks for its end from now on. Once a flood,
    // so the wake-up under the lock costs nothing that counts.
    floodWatched = true;
    floodLookFrom = handlingsEnded;
    floodLookEnd = Clock::now() + kFloodQuietLook;
    superCv.notify_one();
  }
  return stopped || draining;
}

void Manager::State::DrainIntake(Clock::time_point end) {
  auto proc = logger::S();
  // The sources stop together: one that hangs costs the others nothing.
  std::vector<std::pair<std::string, std::shared_ptr<base::StopSignal>>> stopping;
  for (const auto& p : ps) {
    auto* source = dynamic_cast<WithIntake*>(p.get());
    if (!source) continue;
    // `p` keeps the plugin alive for a call that outlasts the limit.
    stopping.emplace_back(p->Name(), RunApart(p->Name() + ": stopping the intake", [p, source] { source->StopIntake(); }));
  }
  if (stopping.empty()) return;
  for (const auto& [name, finished] : stopping)
    if (!finished || !finished->WaitUntil(end)) proc->Warnf("Stopping the intake of {} is timed out", name);
  // Handlers pass work on (alerts become list entries, entries kernel set
  // members): the bus is quiet when nothing waits and nothing is handled.
  // A handler that makes no headway for a while is left to the stop.
  constexpr auto kStall = std::chrono::seconds(5);
  std::unique_lock lk(mu);
  draining = true;
  uint64_t seen = handlingsEnded;
  auto progress = Clock::now();
  while (!waiting.empty() || !holding.empty()) {
    const auto until = std::min(end, progress + kStall);
    idleCv.wait_until(lk, until);
    const auto now = Clock::now();
    if (handlingsEnded != seen) {
      seen = handlingsEnded;
      progress = now;
    } else if (now >= until) {
      break;
    }
    if (now >= end) break;
  }
  draining = false;
}

void Manager::State::LogEnd(const Handling& h, bool timedOut) {
  // Asked only for a line that is written: what is left out is counted.
  const auto limited = [&] { return h.env->LineLimit && !h.env->LineLimit->Allow(); };
  if (timedOut) {
    if (log->Enabled(Level::Debug) && !limited())
      log->Debugf("timed-out handler for {} eventually completed", Text(*h.env));
  } else if (log->Enabled(Level::Info) && !limited()) {
    // The whole envelope's text, written into a buffer that keeps its room
    // from one line to the next.
    std::string line = lineBuffers.Take();
    try {
      h.env->AppendString(line);
    } catch (...) {
      Caught("Manager", h.env->Type);
      line.assign(messages::ToString(h.env->Type));
    }
    line += " processed";
    log->LogReusing(Level::Info, line);
    lineBuffers.Give(std::move(line));
  }
}

bool Manager::State::Dispatch(const std::shared_ptr<Handling>& hp) {
  Handling& h = *hp;
  const auto& env = *h.env;
  const bool debug = log->Enabled(Level::Debug);
  const auto typeName = messages::ToString(env.Type);
  const auto start = Clock::now();
  if (debug) log->Debugf("handling message {} ID: {}, transaction ID: {}", typeName, env.MsgID, env.TxID);
  auto it = messageSubscribers.find(static_cast<int64_t>(env.Type));
  if (it != messageSubscribers.end()) {
    const auto& entries = it->second;
    for (size_t i = 0; i < entries.size(); ++i) {
      const auto& entry = entries[i];
      if (LifetimeEnded(h, parent.ctx)) {
        log->Warnf("message {} handling cancelled, skipping remaining subscribers", Text(env));
        return false;
      }
      const auto cbStart = Clock::now();
      if (debug)
        log->Debugf("{}: handling message {} ID: {}, transaction ID: {}", entry.pluginName, typeName, env.MsgID,
                    env.TxID);
      if (entry.deferrable && i + 1 == entries.size()) {
        // Nothing follows it: its done ends the handling, whenever that is.
        // Set before the call: done may come from another thread before it
        // returns, and the fields are read only then.
        h.start = start;
        h.lastStart = cbStart;
        h.last = &entry;
        try {
          entry.deferrable(env, [self = shared_from_this(), hp] { self->Ended(hp); });
        } catch (...) {
          Caught(entry.pluginName, env.Type);
          // Its done may never come; a later one finds the handling ended.
          Ended(hp);
        }
        return true;
      }
      // A subscriber that throws loses its own work on this envelope only:
      // the others are still called, and the next envelope is handled.
      try {
        if (entry.deferrable) {
          // The subscribers after it run in their order, after it is done.
          auto done = std::make_shared<base::StopSignal>();
          entry.deferrable(env, [done] { done->Close(); });
          done->Wait();
        } else {
          entry.callback(env);
        }
      } catch (...) {
        Caught(entry.pluginName, env.Type);
      }
      if (debug) LogSubscriberDone(entry.pluginName, env, cbStart);
    }
  }
  if (debug) LogHandlingDone(env, start);
  return false;
}

void Manager::State::LogSubscriberDone(const std::string& plugin, const messages::Envelope& env,
                                       Clock::time_point since) {
  log->Debugf("{}: handling message {} ID: {}, transaction ID: {} finished. took {}", plugin,
              messages::ToString(env.Type), env.MsgID, env.TxID, base::FormatDuration(Clock::now() - since));
}

void Manager::State::LogHandlingDone(const messages::Envelope& env, Clock::time_point since) {
  log->Debugf("handling message {} ID: {}, transaction ID: {} finished. took {}", messages::ToString(env.Type),
              env.MsgID, env.TxID, base::FormatDuration(Clock::now() - since));
}

void Manager::State::Ended(const std::shared_ptr<Handling>& h) {
  std::unique_lock lk(mu);
  if (h->ended) return;
  h->ended = true;
  h->cancel();
  // Given up already: the supervisor has said so, and the slot is free.
  if (h->abandoned) return;
  const bool held = h->slotHeld;
  const bool wakeStop = Release(*h);
  Unhold(*h);
  // Freed by a thread other than a worker's loop: a waiting envelope needs
  // a worker told.
  Idler* more = held ? WorkerFor() : nullptr;
  const bool timedOut = h->timedOut;
  lk.unlock();
  if (more) more->cv.notify_one();
  if (log->Enabled(Level::Debug)) {
    LogSubscriberDone(h->last->pluginName, *h->env, h->lastStart);
    LogHandlingDone(*h->env, h->start);
  }
  LogEnd(*h, timedOut);
  if (wakeStop) idleCv.notify_all();
}

void Manager::State::Supervise() {
  std::unique_lock lk(mu);
  while (!threadsExit) {
    const auto now = Clock::now();
    const bool shutdown = parent.ctx.Done();
    auto next = Clock::time_point::max();
    struct Line {
      Level level;
      std::string text;
    };
    std::vector<Line> out;
    for (auto it = holding.begin(); it != holding.end();) {
      Handling& h = **it;
      if (!h.timedOut) {
        if (shutdown || now >= h.deadline) {
          h.timedOut = true;
          h.graceEnd = now + cfg.MessageGraceTimeout;
          if (shutdown)
            out.push_back({Level::Warn, fmt::format("message {} interrupted by shutdown", Text(*h.env))});
          else
            out.push_back({Level::Error, fmt::format("handling message timed out. \n Message: {}", Text(*h.env))});
        } else {
          next = std::min(next, h.deadline);
          ++it;
          continue;
        }
      }
      if (now >= h.graceEnd) {
        h.abandoned = true;
        out.push_back({Level::Error, fmt::format("handler for {} still running after grace period, abandoning",
                                                 Text(*h.env))});
        // No thread is in a handling that ends later, and it holds no slot.
        const bool detached = h.detached;
        it = holding.erase(it);
        if (detached) continue;
        h.slotHeld = false;
        --slotsUsed;
        ++abandonedRunning;
        if (!stopping && !SpawnWorker() && abandonedRunning >= kMaxAbandonedHandlers)
          out.push_back({Level::Error, fmt::format("{} abandoned handlers still running; no worker replaces this one "
                                                   "until one of them returns",
                                                   abandonedRunning)});
        // The freed slot may let a waiting envelope go.
        if (Idler* w = WorkerFor()) w->cv.notify_one();
        idleCv.notify_all();
        continue;
      }
      next = std::min(next, h.graceEnd);
      ++it;
    }
    if (!out.empty()) {
      lk.unlock();
      for (auto& l : out) log->Log(l.level, std::move(l.text));
      lk.lock();
      continue;  // look again: time passed while writing
    }
    if (floodWatched && !stopping) {
      if (now >= floodLookEnd) {
        if (handlingsEnded - floodLookFrom < kFloodQuietHandlings) {
          if (floodGiveBacksLeft == 0) floodGiveBacksLeft = kFloodGiveBacks;  // the first quiet look
          if (--floodGiveBacksLeft == 0) {
            floodWatched = false;
            floodFrom = handlingsEnded;
          } else {
            floodLookFrom = handlingsEnded;
            floodLookEnd = now + kFloodQuietLook;
          }
          // Before the memory goes back: the caches of the workers idle now
          // go back to the arena as their threads end.
          {
            JoinedThreads retired{RetireIdleWorkers()};
            lk.unlock();
          }
          try {
            floodPassed();
          } catch (...) {
            caughtFailures.fetch_add(1);
            log->Errorf("giving back memory after a flood failed: {}", base::CurrentExceptionText());
          }
          lk.lock();
          continue;
        }
        floodLookFrom = handlingsEnded;
        floodLookEnd = now + kFloodQuietLook;
      }
      next = std::min(next, floodLookEnd);
    }
    superWake = next;
    if (next == Clock::time_point::max())
      superCv.wait(lk);
    else
      superCv.wait_until(lk, next);
    superWake = Clock::time_point::min();  // looking now: no wake-up needed
  }
}

Manager::Manager(std::vector<std::shared_ptr<Plugin>> ps, const common::config::ManagerConfig& cfg)
    : s_(std::make_shared<State>()) {
  s_->ps = std::move(ps);
  s_->cfg = cfg;
  s_->messageBus->SetCheck([](const EnvelopeRef& env) { return messages::CheckContent(*env); });
  // A plugin may hold the bus longer than the manager lives.
  s_->messageBus->DeliverTo([w = std::weak_ptr<State>(s_)](EnvelopeRef env) {
    if (auto s = w.lock()) s->Take(std::move(env));
  });
  // No slot at all would leave every envelope waiting forever.
  s_->maxSlots = cfg.MaxConcurrentMessages < 1 ? 1 : static_cast<size_t>(cfg.MaxConcurrentMessages);
  s_->messageBus->SetPendingLimit(kMaxPendingEnvelopes);
  for (const auto& p : s_->ps) {
    const std::string name = p->Name();
    for (auto& sub : p->Subscribers())
      s_->messageSubscribers[static_cast<int64_t>(sub.Type)].push_back(
          {name, std::move(sub.Callback), std::move(sub.Deferrable)});
  }
}

std::unique_ptr<Manager> NewManager(std::vector<std::shared_ptr<Plugin>> ps,
                                    const common::config::ManagerConfig& cfg) {
  return std::make_unique<Manager>(std::move(ps), cfg);
}

base::Status Manager::Start() {
  auto& s = *s_;
  health::Starting(std::chrono::system_clock::now());
  (void)s.messageBus->Start();
  for (const auto& p : s.ps) {
    base::Status st;
    try {
      st = p->Start(s.messageBus);
    } catch (...) {
      s.caughtFailures.fetch_add(1);
      st = base::Fail(base::CurrentExceptionText());
    }
    if (!st) return base::Fail(base::Errorf("failed to start plugin: {}. Error: {}", p->Name(), st.error()));
  }
  s.log->Infof("HookEvent.AgentStarted({{'started': {}, 'total': {}, 'resident': True}})", s.ps.size(), s.ps.size());
  {
    std::lock_guard lk(s.mu);
    s.started = true;
    // The first envelopes of an attack would otherwise wait for their
    // workers to be made one at a time.
    const size_t warm = std::min(s.maxSlots, static_cast<size_t>(kWarmWorkers));
    while (static_cast<size_t>(s.workersAlive) < warm && s.SpawnWorker()) {
    }
  }
  auto supervisor = base::StartThread([&s] { s.Supervise(); });
  if (!supervisor) return base::Fail(base::Errorf("failed to start the message supervisor: {}", supervisor.error()));
  s.supervisor = std::move(*supervisor);
  return {};
}

namespace {

// Kept from the drain for the handlers and the plugins' stops, besides the
// plugins' reserve for their Wait, unless that is more than half the time
// left before the reserve.
constexpr auto kStopReserve = std::chrono::seconds(3);

}  // namespace

void Manager::Stop() { Stop(Clock::time_point::max()); }

void Manager::Stop(Clock::time_point deadline) {
  auto& s = *s_;
  // What the plugins' Wait must have: no phase before it takes that time.
  base::Duration reserve{};
  for (const auto& p : s.ps)
    if (auto* r = dynamic_cast<const WithStopReserve*>(p.get())) reserve = std::max(reserve, r->StopReserve());
  const auto phasesEnd =
      deadline == Clock::time_point::max() ? deadline : deadline - std::chrono::duration_cast<Clock::duration>(reserve);
  // Each phase after the drain keeps its own limit and gets no more than
  // its share of the time left to its end (the deadline for the Wait, the
  // deadline less the reserve before it), so that a phase that hangs leaves
  // the later ones their turn.
  auto until = [&](base::Duration own, int shares, Clock::time_point by) {
    const auto now = Clock::now();
    const auto end = base::AddSaturating(now, own);
    if (by == Clock::time_point::max()) return end;
    return std::min(end, now + std::max(Clock::duration::zero(), by - now) / shares);
  };
  const auto limit = s.cfg.PluginShutdownTimeout;
  std::sort(s.ps.begin(), s.ps.end(),
            [](const auto& a, const auto& b) { return ShutdownPriority(*a) < ShutdownPriority(*b); });
  std::vector<std::vector<std::shared_ptr<Plugin>>> groups;
  for (const auto& p : s.ps) {
    if (groups.empty() || ShutdownPriority(*groups.back().front()) != ShutdownPriority(*p)) groups.emplace_back();
    groups.back().push_back(p);
  }
  const int groupCount = static_cast<int>(groups.size());

  // What peers wrote is the agent's work: the drain may take the time to
  // the deadline but the plugins' reserve and a few seconds, in which the
  // later phases (quick once the bus is quiet) still get their turn. They
  // share what is left before the reserve: the handlers, each priority
  // group's stop and the wait for the plugins, which has the reserve besides.
  {
    const auto now = Clock::now();
    auto end = base::AddSaturating(now, limit);
    if (phasesEnd != Clock::time_point::max()) {
      const auto left = std::max(Clock::duration::zero(), phasesEnd - now);
      end = std::min(end, now + std::max(left - kStopReserve, left / 2));
    }
    s.DrainIntake(end);
  }
  s.messageBus->Stop();
  s.StopTaking();
  health::ShuttingDown(std::chrono::system_clock::now());
  {
    std::unique_lock lk(s.mu);
    s.stopped = true;
    // Without a deadline the supervisor ends the wait: it abandons what
    // outlives its grace period.
    auto idle = [&] { return s.holding.empty(); };
    if (deadline == Clock::time_point::max())
      s.idleCv.wait(lk, idle);
    else
      s.idleCv.wait_until(lk, until(s.cfg.MessageGraceTimeout, groupCount + 2, phasesEnd), idle);
  }
  s.log->Debug("stopping all the plugins");
  auto proc = logger::S();
  // Plugins of one priority stop together: their order is not defined
  // anyway, and one that hangs does not hold up the others.
  for (int g = 0; g < groupCount; ++g) {
    std::vector<std::shared_ptr<base::StopSignal>> finished;
    for (const auto& p : groups[g]) {
      proc->Debugf("Shutting down {}...", p->Name());
      finished.push_back(s.RunApart(p->Name() + ": Stop", [p] { p->Stop(); }));
    }
    const auto end = until(limit, groupCount - g + 1, phasesEnd);
    for (size_t i = 0; i < finished.size(); ++i) {
      if (finished[i] && finished[i]->WaitUntil(end))
        proc->Debugf("Shut down {}...", groups[g][i]->Name());
      else
        proc->Warnf("Shutting down {} is timed out", groups[g][i]->Name());
    }
  }
  // Envelopes sent while the bus was closing are dropped and counted the
  // same way as those that waited for a slot.
  if (auto left = s.messageBus->Close()) s.DropWaiting(std::move(*left));
  if (auto n = s.droppedOnShutdown.load(); n > 0)
    s.log->Warnf("{} bus message(s) were dropped undelivered during shutdown", n);
  s.log->Debug("waiting all the plugins");
  std::vector<std::shared_ptr<base::StopSignal>> done;
  for (const auto& p : s.ps) {
    proc->Debugf("Waiting for done {}...", p->Name());
    done.push_back(s.RunApart(p->Name() + ": Wait", [p] { p->Wait(); }));
  }
  const auto end = until(limit, 1, deadline);
  for (size_t i = 0; i < done.size(); ++i) {
    if (done[i] && done[i]->WaitUntil(end)) {
      proc->Debugf("{} Done", s.ps[i]->Name());
    } else {
      proc->Warnf("Waiting for done {} is timed out", s.ps[i]->Name());
      if (dynamic_cast<const WithStopReserve*>(s.ps[i].get())) s.lateWaits.emplace_back(s.ps[i]->Name(), done[i]);
    }
  }
}

std::vector<std::string> Manager::WaitLate(Clock::time_point end) {
  auto proc = logger::S();
  std::vector<std::string> running;
  for (const auto& [name, done] : s_->lateWaits) {
    if (done && done->WaitUntil(end))
      proc->Debugf("{} Done", name);
    else
      running.push_back(name);
  }
  s_->lateWaits.clear();
  return running;
}

Manager::~Manager() {
  auto& s = *s_;
  bool unstopped = false;
  {
    std::lock_guard lk(s.mu);
    unstopped = s.started && !s.stopped;
  }
  if (unstopped) {
    // Never stopped (a start-up that failed later): end the threads anyway.
    s.messageBus->Stop();
    s.StopTaking();
  }
  {
    std::unique_lock lk(s.mu);
    s.threadsExit = true;
    s.WakeAllLocked();
    s.superCv.notify_all();
    s.idleCv.wait(lk, [&] { return s.workersAlive <= s.abandonedRunning; });
  }
  if (s.supervisor.joinable()) s.supervisor.join();
}

int64_t Manager::DroppedOnShutdown() const { return s_->droppedOnShutdown.load(); }

int64_t Manager::CaughtFailures() const { return s_->caughtFailures.load(); }

int Manager::AbandonedHandlers() const {
  std::lock_guard lk(s_->mu);
  return s_->abandonedRunning;
}

int Manager::WorkerThreads() const {
  std::lock_guard lk(s_->mu);
  return s_->workersAlive;
}

std::shared_ptr<Writer> Manager::BusWriter() const { return s_->messageBus; }

void Manager::OnFloodPassed(std::function<void()> f) { s_->floodPassed = std::move(f); }

}  // namespace tarrowind::plugins
