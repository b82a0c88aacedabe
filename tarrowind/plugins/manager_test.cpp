#include "tarrowind/plugins/manager.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/testing/testutil.h"
#include "tarrowind/logger/logger.h"
#include "tarrowind/plugins/health/health.h"

namespace tarrowind::plugins {
namespace {

using messages::Envelope;
using messages::MessageType;
using namespace std::chrono_literals;

common::config::ManagerConfig Settings(base::Duration lifetime = 5s, base::Duration grace = 1s, int slots = 40,
                                       base::Duration pluginTimeout = 1s) {
  common::config::ManagerConfig c;
  c.MessageLifetimeTimeout = lifetime;
  c.MessageGraceTimeout = grace;
  c.MaxConcurrentMessages = slots;
  c.PluginShutdownTimeout = pluginTimeout;
  return c;
}

// A plugin whose parts the test sets; it records what happens to it.
class TestPlugin : public Plugin, public WithPriority {
 public:
  TestPlugin(std::string name, std::optional<int> priority = {}) : name_(std::move(name)), priority_(priority) {}
  std::string Name() const override { return name_; }
  base::Status Start(std::shared_ptr<Writer> bus) override {
    bus_ = std::move(bus);
    started = true;
    if (startError) return base::Fail(*startError);
    return {};
  }
  void Stop() override {
    if (onStop) onStop();
  }
  std::vector<MessageSubscriber> Subscribers() override { return subs; }
  void Wait() override {
    if (onWait) onWait();
  }
  int GetShutdownPriority() const override { return priority_.value_or(kDefaultShutdownPriority); }

  std::shared_ptr<Writer> bus_;
  std::vector<MessageSubscriber> subs;
  std::function<void()> onStop, onWait;
  std::optional<std::string> startError;
  std::atomic<bool> started{false};

 private:
  std::string name_;
  std::optional<int> priority_;
};

// A plain plugin without a priority of its own.
class PlainPlugin : public Plugin {
 public:
  PlainPlugin(std::string name, std::function<void()> onStop) : name_(std::move(name)), onStop_(std::move(onStop)) {}
  std::string Name() const override { return name_; }
  base::Status Start(std::shared_ptr<Writer>) override { return {}; }
  void Stop() override { onStop_(); }
  std::vector<MessageSubscriber> Subscribers() override { return {}; }
  void Wait() override {}

 private:
  std::string name_;
  std::function<void()> onStop_;
};

// Holds callbacks until released.
class Gate {
 public:
  void Enter() {
    std::unique_lock lk(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return released_ > 0 || open_; });
    if (!open_) --released_;
  }
  void ReleaseOne() {
    std::lock_guard lk(mu_);
    ++released_;
    cv_.notify_all();
  }
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  int Entered() {
    std::lock_guard lk(mu_);
    return entered_;
  }
  bool WaitEntered(int n, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return entered_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0, released_ = 0;
  bool open_ = false;
};

std::shared_ptr<Envelope> Env(MessageType t, std::string content = "") {
  auto e = std::make_shared<Envelope>();
  e->Type = t;
  if (!content.empty()) e->Content = content;
  return e;
}

size_t Find(const std::string& logs, const std::string& what, size_t from = 0) { return logs.find(what, from); }

// Standard error into a file that can be read while it is written.
class StderrFile {
 public:
  StderrFile() : path_(dir_ / "stderr") {
    fflush(stderr);
    saved_ = dup(2);
    int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 2);
    close(fd);
  }
  ~StderrFile() {
    fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
  }
  std::string Read() const { return qtel::testing::ReadFile(path_); }

 private:
  qtel::testing::TempDir dir_;
  std::string path_;
  int saved_ = -1;
};

TEST(ManagerTest, FortyFirstEnvelopeWaitsForASlot) {
  auto gate = std::make_shared<Gate>();
  auto p = std::make_shared<TestPlugin>("P");
  p->subs = {{MessageType::UpdateRules, [gate](Envelope) { gate->Enter(); }}};
  Manager m({p}, Settings());
  ASSERT_TRUE(m.Start().has_value());
  for (int i = 0; i < 41; ++i) ASSERT_TRUE(p->bus_->Send(Env(MessageType::UpdateRules, "x")));
  ASSERT_TRUE(gate->WaitEntered(40));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(gate->Entered(), 40) << "only 40 envelopes hold a slot";
  gate->ReleaseOne();
  EXPECT_TRUE(gate->WaitEntered(41)) << "a freed slot goes to the waiting envelope";
  gate->Open();
  m.Stop();
  EXPECT_FALSE(p->bus_->Send(Env(MessageType::UpdateRules))) << "the bus refuses envelopes after Stop";
}

TEST(ManagerTest, SourcesWaitWhileTooMuchWorkIsPending) {
  // One slot held by a stuck handler: what sources send piles up only to the
  // bound, then they wait; handlers' own sends still go through.
  auto gate = std::make_shared<Gate>();
  std::atomic<int> handled{0};
  auto p = std::make_shared<TestPlugin>("P");
  p->subs = {{MessageType::UpdateRules, [gate, &handled](Envelope) {
                gate->Enter();
                ++handled;
              }}};
  Manager m({p}, Settings(5s, 1s, 1));
  ASSERT_TRUE(m.Start().has_value());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  const int total = static_cast<int>(kMaxPendingEnvelopes) + 50;
  std::atomic<int> accepted{0};
  auto source = std::async(std::launch::async, [&] {
    for (int i = 0; i < total; ++i) {
      if (!p->bus_->SendWhenRoom(Env(MessageType::UpdateRules, "x"), ctx)) return;
      ++accepted;
    }
  });
  ASSERT_TRUE(gate->WaitEntered(1));
  int probes = 0;  // queued while there was room still
  ASSERT_TRUE(qtel::testing::WaitUntil([&] {
    auto probe = Env(MessageType::UpdateRules, "probe");
    auto r = p->bus_->TrySend(probe);
    probes += r == common::bus::SendResult::Queued;
    return r == common::bus::SendResult::Full;
  }));
  EXPECT_EQ(source.wait_for(200ms), std::future_status::timeout) << "the source waits for room";
  EXPECT_LE(accepted.load() + probes, kMaxPendingEnvelopes + 1) << "one holds the slot, the rest wait within the bound";
  EXPECT_TRUE(p->bus_->Send(Env(MessageType::UpdateRules, "passed on"))) << "Send does not wait for that room";
  gate->Open();
  source.get();
  EXPECT_EQ(accepted.load(), total);
  EXPECT_TRUE(qtel::testing::WaitUntil([&] { return handled == total + probes + 1; }, 10s)) << handled;

  cancel();
  m.Stop();
}

TEST(ManagerTest, EnvelopesOfATypeAreNumberedInTheOrderTheyTakeSlots) {
  // Senders on several threads: the numbers a type's envelopes carry must
  // follow the order in which they are handled, with no gap or repeat, or
  // the rules manager's order gate waits for a list that never comes.
  std::mutex mu;
  std::vector<uint64_t> seen;
  auto p = std::make_shared<TestPlugin>("P");
  p->subs = {{MessageType::UpdateRules, [&](Envelope e) {
                std::lock_guard lk(mu);
                seen.push_back(e.BusSeq);
              }}};
  Manager m({p}, Settings(5s, 1s, 1));
  ASSERT_TRUE(m.Start().has_value());
  constexpr int kSenders = 4, kEach = 100;
  std::vector<std::thread> senders;
  for (int t = 0; t < kSenders; ++t)
    senders.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) EXPECT_TRUE(p->bus_->Send(Env(MessageType::UpdateRules, "x")));
    });
  for (auto& t : senders) t.join();
  ASSERT_TRUE(qtel::testing::WaitUntil([&] {
    std::lock_guard lk(mu);
    return seen.size() == kSenders * kEach;
  }, 10s));
  m.Stop();
  for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], i + 1) << "at " << i;
}

TEST(ManagerTest, EveryEnvelopeReachesEachSubscriberOnceWhileWorkersAreReused) {
  // Few slots and several senders: workers and their handlings go from one
  // envelope to the next. Each envelope must reach both plugins once, in
  // their order, and an envelope without a context must not see the
  // lifetime of one handled before it (an ended one would skip it).
  constexpr int kSenders = 4, kEach = 250;
  std::mutex mu;
  std::map<std::string, std::vector<std::string>> calls;  // content -> plugins
  std::vector<std::string> faults;
  auto record = [&](std::string who) {
    return [&, who](Envelope e) {
      const auto* id = e.Content.As<std::string>();
      const bool withContext = id && id->starts_with("ctx");
      std::lock_guard lk(mu);
      if (!id) return faults.push_back(who + ": no content");
      calls[*id].push_back(who);
      if (withContext != e.HasContext()) faults.push_back(who + ": context of " + *id);
      if (e.Context().Done()) faults.push_back(who + ": lifetime of " + *id + " already over");
    };
  };
  auto a = std::make_shared<TestPlugin>("A");
  auto b = std::make_shared<TestPlugin>("B");
  a->subs = {{MessageType::UpdateRules, record("A")}};
  b->subs = {{MessageType::UpdateRules, record("B")}};
  Manager m({a, b}, Settings(5s, 1s, 3));
  ASSERT_TRUE(m.Start().has_value());
  std::vector<std::thread> senders;
  for (int t = 0; t < kSenders; ++t)
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Every third one carries a context, which the handler ends when
        // the handling is over.
        const bool withContext = i % 3 == 0;
        auto e = withContext ? std::make_shared<Envelope>(base::Context::Background()) : std::make_shared<Envelope>();
        e->Type = MessageType::UpdateRules;
        e->Content = fmt::format("{}-{}-{}", withContext ? "ctx" : "plain", t, i);
        EXPECT_TRUE(a->bus_->Send(std::move(e)));
      }
    });
  for (auto& t : senders) t.join();
  ASSERT_TRUE(qtel::testing::WaitUntil([&] {
    std::lock_guard lk(mu);
    size_t n = 0;
    for (const auto& [id, who] : calls) n += who.size();
    return n == 2 * kSenders * kEach;
  }, 20s));
  m.Stop();
  EXPECT_EQ(calls.size(), size_t{kSenders * kEach});
  for (const auto& [id, who] : calls) EXPECT_EQ(who, (std::vector<std::string>{"A", "B"})) << id;
  EXPECT_EQ(faults, std::vector<std::string>{});
}

int ThreadCount() {
  auto status = qtel::testing::ReadFile("/proc/self/status");
  auto pos = status.find("Threads:");
  return pos == std::string::npos ? -1 : std::stoi(status.substr(pos + 8));
}

TEST(ManagerTest, ThreadsFollowTheLoadNotTheSlotCount) {
  // A large slot count is a limit, not a number of threads to make up front.
  std::atomic<int> handled{0};
  auto p = std::make_shared<TestPlugin>("P");
  p->subs = {{MessageType::UpdateRules, [&handled](Envelope) { ++handled; }}};
  const int before = ThreadCount();
  Manager m({p}, Settings(5s, 1s, 2000));
  ASSERT_TRUE(m.Start().has_value());
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(p->bus_->Send(Env(MessageType::UpdateRules, "x")));
  EXPECT_TRUE(qtel::testing::WaitUntil([&] { return handled == 5; }, 5s));
  EXPECT_LT(ThreadCount() - before, 100);
  m.Stop();
}

TEST(ManagerTest, LifetimeThenGraceThenCompletion) {
  std::atomic<bool> secondCalled{false};
  auto first = std::make_shared<TestPlugin>("First");
  first->subs = {{MessageType::UpdateRules, [](Envelope e) {
                    // Well past the lifetime, so that a slow supervisor still
                    // marks the time-out before the callback returns.
                    std::this_thread::sleep_for(1s);
                    EXPECT_FALSE(e.HasContext());
                  }}};
  auto second = std::make_shared<TestPlugin>("Second");
  second->subs = {{MessageType::UpdateRules, [&](Envelope) { secondCalled = true; }}};
  // The late completion is logged at debug level only: debug mode on, for
  // this test alone.
  setenv("DEBUG", "true", 1);
  ASSERT_TRUE(logger::Configure({.log_file_paths = {"stderr"}}).has_value());
  unsetenv("DEBUG");
  struct Restore {
    ~Restore() { (void)logger::Configure({.log_file_paths = {"stderr"}}); }
  } restore;
  Manager m({first, second}, Settings(100ms, 2s));
  ASSERT_TRUE(m.Start().has_value());
  testing::internal::CaptureStderr();
  ASSERT_TRUE(first->bus_->Send(Env(MessageType::UpdateRules, "slow")));
  std::this_thread::sleep_for(700ms);
  m.Stop();
  auto logs = testing::internal::GetCapturedStderr();
  auto timedOut = Find(logs, "handling message timed out. \n Message: UpdateRules(slow)");
  auto skipped = Find(logs, "message UpdateRules(slow) handling cancelled, skipping remaining subscribers");
  ASSERT_NE(timedOut, std::string::npos) << logs;
  ASSERT_NE(skipped, std::string::npos) << logs;
  EXPECT_LT(timedOut, skipped);
  const auto completed = Find(logs, "timed-out handler for UpdateRules(slow) eventually completed");
  ASSERT_NE(completed, std::string::npos) << logs;
  EXPECT_LT(skipped, completed) << logs;
  EXPECT_EQ(Find(logs, "UpdateRules(slow) processed"), std::string::npos) << logs;
  EXPECT_EQ(Find(logs, "abandoning"), std::string::npos) << logs;
  EXPECT_FALSE(secondCalled) << "later subscribers are skipped once the lifetime ended";
}

TEST(ManagerTest, AbandonedHandlerFreesItsSlotAndKeepsRunning) {
  auto gate = std::make_shared<Gate>();
  std::atomic<int> handled{0};
  auto p = std::make_shared<TestPlugin>("P");
  p->subs = {{MessageType::UpdateRules, [gate](Envelope) { gate->Enter(); }},
             {MessageType::IpsetSync, [&handled](Envelope) { ++handled; }}};
  testing::internal::CaptureStderr();
  {
    Manager m({p}, Settings(50ms, 100ms, 1));
    ASSERT_TRUE(m.Start().has_value());
    ASSERT_TRUE(p->bus_->Send(Env(MessageType::UpdateRules, "stuck")));
    ASSERT_TRUE(gate->WaitEntered(1));
    ASSERT_TRUE(p->bus_->Send(Env(MessageType::IpsetSync)));
    EXPECT_TRUE(qtel::testing::WaitUntil([&] { return handled == 1; }, 3s))
        << "the only slot is given again once the stuck handler is abandoned";
    m.Stop();
  }
  auto logs = testing::internal::GetCapturedStderr();
  EXPECT_NE(Find(logs, "handler for UpdateRules(stuck) still running after grace period, abandoning"),
            std::string::npos)
      << logs;
  EXPECT_NE(Find(logs, "IpsetSync(<nil>) processed"), std::string::npos) << logs;
  // The abandoned callback still runs to its end after the manager is gone.
  gate->Open();
}

TEST(ManagerTest, AbandonedHandlersCostABoundedNumberOfThreads) {
  auto gate = std::make_shared<Gate>();
  std::atomic<int> handled{0};
  auto p = std::make_shared<TestPlugin>("P");
  p->subs = {{MessageType::UpdateRules, [gate, &handled](Envelope) {
    gate->Enter();
    ++handled;
  }}};
  const int sent = kMaxAbandonedHandlers + 4;
  StderrFile err;
  {
    Manager m({p}, Settings(20ms, 20ms, 1));
    ASSERT_TRUE(m.Start().has_value());
    for (int i = 0; i < sent; ++i) ASSERT_TRUE(p->bus_->Send(Env(MessageType::UpdateRules, "stuck")));
    // One live slot plus the bound: the handler past it is given up with no
    // replacement, so nothing else starts.
    ASSERT_TRUE(qtel::testing::WaitUntil([&] { return m.AbandonedHandlers() == kMaxAbandonedHandlers + 1; }, 20s))
        << m.AbandonedHandlers();
    EXPECT_EQ(m.WorkerThreads(), kMaxAbandonedHandlers + 1);
    EXPECT_FALSE(gate->WaitEntered(kMaxAbandonedHandlers + 2, 200ms));
    // Once the stuck handlers return, their threads take the rest. With a
    // lifetime this short, a busy machine may end one of the rest before its
    // subscriber is called; it is still taken, and says so.
    gate->Open();
    const auto cancelled = [&] {
      const auto logs = err.Read();
      int n = 0;
      for (auto at = logs.find("UpdateRules(stuck) handling cancelled"); at != std::string::npos;
           at = logs.find("UpdateRules(stuck) handling cancelled", at + 1))
        ++n;
      return n;
    };
    EXPECT_TRUE(qtel::testing::WaitUntil([&] { return handled + cancelled() == sent; }, 20s))
        << handled << " handled, " << cancelled() << " cancelled";
    EXPECT_GE(handled, kMaxAbandonedHandlers + 1);
    EXPECT_TRUE(qtel::testing::WaitUntil([&] { return m.AbandonedHandlers() == 0; }));
    EXPECT_LE(m.WorkerThreads(), 1);
    m.Stop();
  }
  auto logs = err.Read();
  EXPECT_NE(Find(logs, "abandoned handlers still running; no worker replaces this one until one of them returns"),
            std::string::npos)
      << logs;
}

TEST(ManagerTest, NoThreadToStartIsAnErrorNotACrash) {
  if (!qtel::testing::NoNewThreads::Possible()) GTEST_SKIP() << "thread creation cannot be made to fail here";
  auto p = std::make_shared<TestPlugin>("P");
  testing::internal::CaptureStderr();
  {
    Manager m({p}, Settings());
    base::Status st;
    {
      qtel::testing::NoNewThreads guard;
      st = m.Start();
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message().rfind("failed to start the message supervisor: cannot create thread: ", 0), 0u)
        << st.error().Message();
  }
  auto logs = testing::internal::GetCapturedStderr();
  EXPECT_NE(Find(logs, "unable to start a message worker: cannot create thread"), std::string::npos) << logs;
}

TEST(ManagerTest, LifetimeShorterThanGraceStillEndsOnTime) {
  // A second envelope's lifetime may end before the grace period of an
  // earlier one; its time-out must not wait for that grace period.
  auto gate = std::make_shared<Gate>();
  auto p = std::make_shared<TestPlugin>("P");
  p->subs = {{MessageType::UpdateRules, [gate](Envelope) { gate->Enter(); }}};
  Manager m({p}, Settings(100ms, 30s, 2));
  StderrFile err;
  ASSERT_TRUE(m.Start().has_value());
  ASSERT_TRUE(p->bus_->Send(Env(MessageType::UpdateRules, "first")));
  ASSERT_TRUE(qtel::testing::WaitUntil(
      [&] { return err.Read().find("Message: UpdateRules(first)") != std::string::npos; }, 5s))
      << err.Read();
  ASSERT_TRUE(p->bus_->Send(Env(MessageType::UpdateRules, "second")));
  EXPECT_TRUE(qtel::testing::WaitUntil(
      [&] { return err.Read().find("Message: UpdateRules(second)") != std::string::npos; }, 10s))
      << err.Read();
  gate->Open();
  m.Stop();
}

TEST(ManagerTest, ContentTheTypeDoesNotCarryIsRefusedWhenSent) {
  auto p = std::make_shared<TestPlugin>("P");
  std::atomic<int> called = 0;
  p->subs = {{MessageType::SensorIncidentList, [&](Envelope) { ++called; }},
             {MessageType::UpdateRules, [&](Envelope) { ++called; }}};
  Manager m({p}, Settings());
  StderrFile err;
  ASSERT_TRUE(m.Start().has_value());
  // A list of incidents sent as text would reach its subscribers as no list.
  EXPECT_FALSE(p->bus_->Send(Env(MessageType::SensorIncidentList, "[]")));
  auto incidents = std::make_shared<Envelope>();
  incidents->Type = MessageType::SensorIncidentList;
  incidents->Content = std::vector<messages::Incident>{};
  EXPECT_TRUE(p->bus_->Send(incidents));
  EXPECT_TRUE(qtel::testing::WaitUntil([&] { return called == 1; }));
  m.Stop();
  EXPECT_EQ(called, 1);
  EXPECT_NE(Find(err.Read(), "refusing to send: message SensorIncidentList carries std::__cxx11::basic_string"),
            std::string::npos)
      << err.Read();
  EXPECT_NE(Find(err.Read(), ", its subscribers expect a list of Incident\n"), std::string::npos) << err.Read();
}

TEST(ManagerTest, TypeWithoutSubscribersIsProcessed) {
  auto p = std::make_shared<TestPlugin>("P");
  Manager m({p}, Settings());
  StderrFile err;
  ASSERT_TRUE(m.Start().has_value());
  ASSERT_TRUE(p->bus_->Send(Env(MessageType::StrategyChange, "CSF_COOP")));
  EXPECT_TRUE(qtel::testing::WaitUntil(
      [&] { return err.Read().find("StrategyChange(CSF_COOP) processed") != std::string::npos; }, 3s))
      << err.Read();
  m.Stop();
  EXPECT_NE(Find(err.Read(), "HookEvent.AgentStarted({'started': 1, 'total': 1, 'resident': True})"),
            std::string::npos)
      << err.Read();
}

// Once a flood has been handled and the bus has gone quiet, the memory it
// took is given back: first the workers idle then end (their threads gone
// before the give-back, so that their caches of freed blocks are back in
// the arena) and fresh ones take their places; the next envelopes are
// handled by those, each once.
TEST(ManagerTest, MemoryGoesBackOnceAFloodHasPassed) {
  auto p = std::make_shared<TestPlugin>("P");
  std::atomic<uint64_t> handled{0};
  std::mutex mu;
  std::set<pid_t> floodThreads, laterThreads;
  std::map<std::string, int> later;
  std::atomic<bool> flooding{true};
  p->subs = {{MessageType::StrategyChange, [&](Envelope e) {
                std::lock_guard lk(mu);
                if (flooding) {
                  floodThreads.insert(gettid());
                } else {
                  laterThreads.insert(gettid());
                  ++later[*e.Content.As<std::string>()];
                }
                handled.fetch_add(1);
              }}};
  Manager m({p}, Settings());
  std::atomic<int> givenBack{0};
  std::atomic<uint64_t> handledAtGiveBack{0};
  std::atomic<int> floodThreadsLeftAtGiveBack{-1};
  m.OnFloodPassed([&] {
    handledAtGiveBack = handled.load();
    int left = 0;
    {
      std::lock_guard lk(mu);
      for (pid_t tid : floodThreads)
        if (access(("/proc/self/task/" + std::to_string(tid)).c_str(), F_OK) == 0) ++left;
    }
    if (givenBack.fetch_add(1) == 0) floodThreadsLeftAtGiveBack = left;
  });
  StderrFile err;  // the lines of ten thousand envelopes
  ASSERT_TRUE(m.Start().has_value());
  EXPECT_EQ(m.WorkerThreads(), kWarmWorkers);
  for (uint64_t i = 0; i < kFloodHandlings + 1; ++i) ASSERT_TRUE(p->bus_->Send(Env(MessageType::StrategyChange, "CSF_COOP")));
  ASSERT_TRUE(qtel::testing::WaitUntil([&] { return handled.load() == kFloodHandlings + 1; }, 60s));
  ASSERT_TRUE(qtel::testing::WaitUntil([&] { return givenBack.load() == 1; }, 90s));
  EXPECT_EQ(handledAtGiveBack.load(), kFloodHandlings + 1);
  EXPECT_EQ(floodThreadsLeftAtGiveBack.load(), 0) << "every worker that handled the flood ended before the give-back";
  EXPECT_EQ(m.WorkerThreads(), kWarmWorkers) << "the warm count is kept";

  flooding = false;
  constexpr int kLater = 200;
  for (int i = 0; i < kLater; ++i)
    ASSERT_TRUE(p->bus_->Send(Env(MessageType::StrategyChange, "later" + std::to_string(i))));
  ASSERT_TRUE(qtel::testing::WaitUntil([&] { return handled.load() == kFloodHandlings + 1 + kLater; }, 60s));
  m.Stop();
  EXPECT_EQ(handled.load(), kFloodHandlings + 1 + kLater);
  EXPECT_EQ(later.size(), static_cast<size_t>(kLater));
  for (const auto& [content, n] : later) EXPECT_EQ(n, 1) << content;
  for (pid_t tid : laterThreads) EXPECT_EQ(floodThreads.count(tid), 0u) << "a worker of the flood handled " << tid;
}

// What the manager logged about one envelope of `incidents`, through its stop.
std::string ManagerLinesAboutIncidents(std::vector<messages::Incident> incidents) {
  auto p = std::make_shared<TestPlugin>("P");
  Manager m({p}, Settings());
  StderrFile err;
  EXPECT_TRUE(m.Start().has_value());
  auto e = Env(MessageType::SensorIncident);
  e->Content = std::move(incidents);
  EXPECT_TRUE(p->bus_->Send(e));
  EXPECT_TRUE(qtel::testing::WaitUntil([&] { return err.Read().find(") processed") != std::string::npos; }, 3s))
      << err.Read().substr(0, 2000);
  m.Stop();
  return err.Read();
}

// What an attacker wrote reaches the envelope's log line escaped: a path
// that decodes to a line feed and a colour sequence forges no line, and an
// OSSEC text with a NUL does not make the log binary.
TEST(ManagerTest, EnvelopeLinesEscapeWhatAttackersWrote) {
  messages::Incident inc;
  inc.PluginID = "modsec";
  inc.Advanced.Uri = "/attack\n2026-01-01T00:00:00.000Z\tINFO\tforged\x1b[31m";
  inc.Message = std::string("ossec\0text", 10);
  const auto logs = ManagerLinesAboutIncidents({inc});
  EXPECT_EQ(logs.find('\0'), std::string::npos) << logs;
  EXPECT_EQ(logs.find('\x1b'), std::string::npos) << logs;
  EXPECT_EQ(logs.find("\n2026-01-01T00:00:00.000Z"), std::string::npos) << logs;
  EXPECT_NE(logs.find("Message:ossec\\x00text "), std::string::npos) << logs;
  EXPECT_NE(logs.find("Uri:/attack\\n2026-01-01T00:00:00.000Z\\tINFO\\tforged\\x1b[31m "), std::string::npos) << logs;
}

// A sensor's batch of a whole audit log's records is one envelope: its line
// shows the first incidents and the count of the rest, not megabytes.
TEST(ManagerTest, ProcessedLineOfABatchIsShort) {
  messages::Incident inc;
  inc.PluginID = "modsec";
  inc.Message = std::string(200, 'm');
  const auto logs = ManagerLinesAboutIncidents(std::vector<messages::Incident>(20000, inc));
  const auto at = logs.find("...and 19990 more]) processed");
  ASSERT_NE(at, std::string::npos) << logs.substr(0, 2000);
  const auto line_start = logs.rfind('\n', at);
  EXPECT_LT(at - (line_start == std::string::npos ? 0 : line_start), 8192u);
  EXPECT_LT(logs.size(), 64u * 1024);
}

TEST(ManagerTest, SubscribersCalledInRegistrationOrderWithSharedContent) {
  std::mutex mu;
  std::vector<std::string> calls;
  std::set<const void*> contents;
  auto record = [&](std::string who) {
    return [&, who](Envelope e) {
      std::lock_guard lk(mu);
      calls.push_back(who);
      contents.insert(e.Content.As<std::string>());
    };
  };
  auto a = std::make_shared<TestPlugin>("A");
  auto b = std::make_shared<TestPlugin>("B");
  a->subs = {{MessageType::UpdateRules, record("A1")}, {MessageType::UpdateRules, record("A2")}};
  b->subs = {{MessageType::UpdateRules, record("B")}};
  Manager m({b, a}, Settings());
  ASSERT_TRUE(m.Start().has_value());
  ASSERT_TRUE(a->bus_->Send(Env(MessageType::UpdateRules, "geo")));
  ASSERT_TRUE(qtel::testing::WaitUntil([&] {
    std::lock_guard lk(mu);
    return calls.size() == 3;
  }));
  m.Stop();
  EXPECT_EQ(calls, (std::vector<std::string>{"B", "A1", "A2"}));
  EXPECT_EQ(contents.size(), 1u) << "every copy shares the one content";
}

TEST(ManagerTest, ShutdownInPriorityOrderWithTimeLimits) {
  std::mutex mu;
  std::vector<std::string> order;
  auto stopRecorder = [&](std::string name) {
    return [&, name] {
      std::lock_guard lk(mu);
      order.push_back(name);
    };
  };
  auto last1 = std::make_shared<TestPlugin>("RulesManager", 200);
  auto plain1 = std::make_shared<PlainPlugin>("Plain1", stopRecorder("Plain1"));
  auto first = std::make_shared<TestPlugin>("RulesManager Runner", 1);
  auto last2 = std::make_shared<TestPlugin>("CustomListsWatcher", 200);
  // The two that must time out are held until the stop is over; the limit
  // leaves the quick ones room that a loaded machine cannot eat.
  auto hold = std::make_shared<Gate>();
  auto slow = std::make_shared<PlainPlugin>("Slow", [&, hold] {
    stopRecorder("Slow")();
    hold->Enter();
  });
  last1->onStop = stopRecorder("RulesManager");
  first->onStop = stopRecorder("RulesManager Runner");
  last2->onStop = stopRecorder("CustomListsWatcher");
  last2->onWait = [hold] { hold->Enter(); };
  Manager m({last1, plain1, first, last2, slow}, Settings(5s, 1s, 40, 2s));
  ASSERT_TRUE(m.Start().has_value());
  testing::internal::CaptureStderr();
  m.Stop();
  hold->Open();
  auto logs = testing::internal::GetCapturedStderr();
  ASSERT_EQ(order.size(), 5u);
  EXPECT_EQ(order[0], "RulesManager Runner");
  EXPECT_EQ(std::set<std::string>(order.begin() + 1, order.begin() + 3), (std::set<std::string>{"Plain1", "Slow"}));
  EXPECT_EQ(std::set<std::string>(order.begin() + 3, order.end()),
            (std::set<std::string>{"RulesManager", "CustomListsWatcher"}));
  EXPECT_NE(Find(logs, "Shutting down Slow is timed out"), std::string::npos) << logs;
  EXPECT_NE(Find(logs, "Waiting for done CustomListsWatcher is timed out"), std::string::npos) << logs;
  EXPECT_EQ(Find(logs, "Shutting down RulesManager is timed out"), std::string::npos) << logs;
  EXPECT_NE(Find(logs, "Closed"), std::string::npos) << logs;
  EXPECT_EQ(health::Status(std::chrono::system_clock::now()).Why, "shutdown is in progress");
}

TEST(ManagerTest, OneDeadlineBoundsTheWholeStop) {
  // Each phase alone may take 20 s; a Stop, a Wait and a handler that hang
  // share the one deadline, and the plugins behind them still get their turn.
  auto release = std::make_shared<Gate>();
  std::atomic<bool> lastStopped{false}, plainWaited{false};
  auto hungStop = std::make_shared<TestPlugin>("HungStop");
  hungStop->onStop = [release] { release->Enter(); };
  hungStop->subs = {{MessageType::UpdateRules, [release](Envelope) { release->Enter(); }}};
  auto hungWait = std::make_shared<TestPlugin>("HungWait");
  hungWait->onWait = [release] { release->Enter(); };
  auto plain = std::make_shared<TestPlugin>("Plain");
  plain->onWait = [&] { plainWaited = true; };
  auto last = std::make_shared<TestPlugin>("Last", 200);
  last->onStop = [&] { lastStopped = true; };
  Manager m({hungStop, hungWait, plain, last}, Settings(5min, 30s, 40, 20s));
  ASSERT_TRUE(m.Start().has_value());
  ASSERT_TRUE(hungStop->bus_->Send(Env(MessageType::UpdateRules, "stuck")));
  ASSERT_TRUE(release->WaitEntered(1));
  StderrFile err;
  const auto t0 = std::chrono::steady_clock::now();
  m.Stop(base::Clock::now() + 3s);
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, 3500ms);
  EXPECT_TRUE(lastStopped) << "the plugins after a hung one are still stopped";
  EXPECT_TRUE(plainWaited);
  const auto logs = err.Read();
  EXPECT_NE(Find(logs, "Shutting down HungStop is timed out"), std::string::npos) << logs;
  EXPECT_NE(Find(logs, "Waiting for done HungWait is timed out"), std::string::npos) << logs;
  release->Open();
}

TEST(ManagerTest, EnvelopesWaitingForASlotAreDroppedAndCountedAtShutdown) {
  auto gate = std::make_shared<Gate>();
  auto p = std::make_shared<TestPlugin>("P");
  p->subs = {{MessageType::UpdateRules, [gate](Envelope e) {
                gate->Enter();
                EXPECT_TRUE(e.Context().Done()) << "the running handler sees its context end at shutdown";
              }}};
  Manager m({p}, Settings(5s, 2s, 1));
  ASSERT_TRUE(m.Start().has_value());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto running = std::make_shared<Envelope>(ctx);
  running->Type = MessageType::UpdateRules;
  running->Content = std::string("running");
  ASSERT_TRUE(p->bus_->Send(running));
  ASSERT_TRUE(gate->WaitEntered(1));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(p->bus_->Send(Env(MessageType::UpdateRules, "waiting")));
  auto bus = std::dynamic_pointer_cast<MessageBus>(m.BusWriter());
  ASSERT_TRUE(qtel::testing::WaitUntil([&] { return bus->Listen().Size() == 0; }))
      << "the listener takes them off the bus";
  StderrFile err;
  auto stopped = std::async(std::launch::async, [&] { m.Stop(); });
  ASSERT_TRUE(qtel::testing::WaitUntil(
      [&] { return err.Read().find("interrupted by shutdown") != std::string::npos; }, 5s));
  gate->Open();
  stopped.get();
  auto logs = err.Read();
  EXPECT_EQ(m.DroppedOnShutdown(), 3);
  for (int n = 1; n <= 3; ++n)
    EXPECT_NE(Find(logs, fmt::format("message UpdateRules(waiting) dropped during shutdown (dropped so far: {})", n)),
              std::string::npos)
        << logs;
  EXPECT_NE(Find(logs, "message UpdateRules(running) interrupted by shutdown"), std::string::npos) << logs;
  EXPECT_NE(Find(logs, "3 bus message(s) were dropped undelivered during shutdown"), std::string::npos) << logs;
}

// A source of outside input: what it took before the stop is handled, and
// what it passes on by the way (a deferred end, a second envelope) too.
class Source : public TestPlugin, public WithIntake {
 public:
  using TestPlugin::TestPlugin;
  void StopIntake() override {
    if (onIntake) onIntake();
  }
  std::function<void()> onIntake;
};

TEST(ManagerTest, WhatTheSourcesTookIsHandledBeforeTheBusStops) {
  auto src = std::make_shared<Source>("Source");
  auto sink = std::make_shared<TestPlugin>("Sink");
  std::atomic<int> handled{0}, passed{0};
  std::atomic<bool> stopCalled{false}, handledBeforeStop{true};
  sink->subs = {{MessageType::UpdateRules,
                 [&](Envelope) {
                   std::this_thread::sleep_for(2ms);
                   if (stopCalled) handledBeforeStop = false;
                   ++handled;
                   // Handlers pass work on; it is handled before the stop as well.
                   ASSERT_TRUE(sink->bus_->Send(Env(MessageType::RecreateRules, "passed on")));
                 }},
                {MessageType::RecreateRules, [&](Envelope) { ++passed; }}};
  src->onStop = [&] { stopCalled = true; };
  sink->onStop = [&] { stopCalled = true; };
  src->onIntake = [&] {
    EXPECT_FALSE(stopCalled) << "the intake ends first";
    // The last of what it read goes out while it stops.
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(src->bus_->SendWhenRoom(Env(MessageType::UpdateRules, "last"), base::Context::Background()));
  };
  Manager m({src, sink}, Settings(5s, 1s, 1));
  ASSERT_TRUE(m.Start().has_value());
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(src->bus_->Send(Env(MessageType::UpdateRules, "taken")));
  StderrFile err;
  m.Stop();
  EXPECT_EQ(handled, 50);
  EXPECT_EQ(passed, 50);
  EXPECT_TRUE(handledBeforeStop);
  EXPECT_EQ(m.DroppedOnShutdown(), 0);
  EXPECT_EQ(Find(err.Read(), "dropped"), std::string::npos) << err.Read();
}

// What the sources took may be handled for most of the stop's time: with
// three priority groups the drain is not cut at a sixth of it, and the
// later phases still end by the deadline.
TEST(ManagerTest, TheDrainMayTakeMostOfTheStopDeadline) {
  auto gate = std::make_shared<Gate>();
  auto runner = std::make_shared<TestPlugin>("Runner", 1);
  auto src = std::make_shared<Source>("Source");
  auto last = std::make_shared<TestPlugin>("Last", 200);
  std::atomic<int> handled{0};
  src->subs = {{MessageType::UpdateRules, [&, gate](Envelope) {
                  gate->Enter();
                  ++handled;
                }}};
  Manager m({runner, src, last}, Settings(5min, 30s, 1, 20s));
  ASSERT_TRUE(m.Start().has_value());
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(src->bus_->Send(Env(MessageType::UpdateRules, "taken")));
  ASSERT_TRUE(gate->WaitEntered(1));
  StderrFile err;
  const auto t0 = std::chrono::steady_clock::now();
  auto stopped = std::async(std::launch::async, [&] { m.Stop(base::Clock::now() + 10s); });
  // Well past a sixth of the ten seconds, well before the reserve.
  std::this_thread::sleep_for(4s);
  gate->Open();
  stopped.get();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_EQ(handled, 5);
  EXPECT_EQ(m.DroppedOnShutdown(), 0) << err.Read();
}

// Holds the thread that writes a log line starting with `prefix`, once armed:
// a way to catch a sender in the middle of its Send.
class HoldLine : public logger::Output {
 public:
  explicit HoldLine(std::string prefix) : prefix_(std::move(prefix)) {}
  bool Enabled(logger::Level) const override { return true; }
  void Write(const logger::Entry& e) override {
    if (!e.message.starts_with(prefix_)) return;
    std::unique_lock lk(mu_);
    if (!armed_) return;
    armed_ = false;
    held_ = true;
    cv_.notify_all();
    cv_.wait(lk, [&] { return released_; });
  }
  base::Status Sync() override { return {}; }
  void Arm() {
    std::lock_guard lk(mu_);
    armed_ = true;
  }
  bool WaitHeld() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return held_; });
  }
  void Release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  const std::string prefix_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool armed_ = false, held_ = false, released_ = false;
};

TEST(ManagerTest, EnvelopesStillOnTheBusAtShutdownAreDroppedAndCountedToo) {
  // With identifier stamping on, a sender logs between its acceptance and
  // its queueing; held there, its envelope reaches the bus only after the
  // listener has ended.
  auto hold = std::make_shared<HoldLine>("Transaction ID:");
  logger::AddOutput(hold);
  setenv("DEBUG", "true", 1);
  auto p = std::make_shared<TestPlugin>("P");
  std::atomic<int> handled{0};
  p->subs = {{MessageType::UpdateRules, [&](Envelope) { ++handled; }}};
  std::future<bool> sent;
  p->onStop = [&] {
    hold->Release();
    sent.wait();
  };
  Manager m({p}, Settings(5s, 1s, 40, 30s));
  unsetenv("DEBUG");
  ASSERT_TRUE(m.Start().has_value());
  hold->Arm();
  sent = std::async(std::launch::async, [&] { return p->bus_->Send(Env(MessageType::UpdateRules, "late")); });
  ASSERT_TRUE(hold->WaitHeld());
  StderrFile err;
  m.Stop();
  EXPECT_TRUE(sent.get()) << "accepted by the bus";
  EXPECT_EQ(handled, 0);
  EXPECT_EQ(m.DroppedOnShutdown(), 1);
  auto logs = err.Read();
  EXPECT_NE(Find(logs, "message UpdateRules(late) dropped during shutdown (dropped so far: 1)"), std::string::npos)
      << logs;
  EXPECT_NE(Find(logs, "1 bus message(s) were dropped undelivered during shutdown"), std::string::npos) << logs;
}

TEST(ManagerTest, AStalledProcessedLineHoldsUpNoOtherEnvelope) {
  // The worker that writes an envelope's "processed" line is held there, as
  // a log file that stalls holds it: what is sent meanwhile gets a worker
  // of its own instead of waiting for that one to come back.
  auto hold = std::make_shared<HoldLine>("UpdateRules(stalled) processed");
  logger::AddOutput(hold);
  auto p = std::make_shared<TestPlugin>("P");
  std::atomic<int> handled{0};
  p->subs = {{MessageType::UpdateRules, [](Envelope) {}}, {MessageType::IpsetSync, [&](Envelope) { ++handled; }}};
  Manager m({p}, Settings());
  ASSERT_TRUE(m.Start().has_value());
  hold->Arm();
  ASSERT_TRUE(p->bus_->Send(Env(MessageType::UpdateRules, "stalled")));
  ASSERT_TRUE(hold->WaitHeld());
  ASSERT_TRUE(p->bus_->Send(Env(MessageType::IpsetSync)));
  EXPECT_TRUE(qtel::testing::WaitUntil([&] { return handled == 1; }, 10s)) << "handled while the line is held";
  hold->Release();
  m.Stop();
  EXPECT_EQ(handled, 1);
}

// Keeps the ends of the handlings a subscriber finishes later.
class KeptEnds {
 public:
  messages::DeferrableCallback Keep() {
    return [this](Envelope, messages::HandlingDone done) {
      std::lock_guard lk(mu_);
      ends_.push_back(std::move(done));
    };
  }
  bool WaitKept(size_t n) {
    return qtel::testing::WaitUntil([&] {
      std::lock_guard lk(mu_);
      return ends_.size() >= n;
    });
  }
  void End(size_t i) {
    messages::HandlingDone done;
    {
      std::lock_guard lk(mu_);
      done = ends_.at(i);
    }
    done();
  }

 private:
  std::mutex mu_;
  std::vector<messages::HandlingDone> ends_;
};

TEST(ManagerTest, HandlingsEndWhenTheirLastSubscriberSaysSo) {
  // One slot. A subscriber that finishes later frees it and its thread at
  // once; a subscriber behind it waits for its end; the "processed" line
  // comes at the end, and Stop waits for every open one.
  KeptEnds kept;
  std::atomic<bool> afterCalled{false};
  auto keeper = std::make_shared<TestPlugin>("Keeper");
  keeper->subs = {{MessageType::UpdateRules, nullptr, kept.Keep()}, {MessageType::IpsetSync, nullptr, kept.Keep()}};
  auto after = std::make_shared<TestPlugin>("After");
  after->subs = {{MessageType::IpsetSync, [&](Envelope) { afterCalled = true; }}};
  Manager m({keeper, after}, Settings(5s, 1s, 1));
  StderrFile err;
  ASSERT_TRUE(m.Start().has_value());
  ASSERT_TRUE(keeper->bus_->Send(Env(MessageType::UpdateRules, "a")));
  ASSERT_TRUE(keeper->bus_->Send(Env(MessageType::UpdateRules, "b")));
  ASSERT_TRUE(kept.WaitKept(2)) << "the one slot is free again once the subscriber returned";
  ASSERT_TRUE(keeper->bus_->Send(Env(MessageType::IpsetSync)));
  ASSERT_TRUE(kept.WaitKept(3));
  EXPECT_FALSE(afterCalled);
  kept.End(2);
  EXPECT_TRUE(qtel::testing::WaitUntil([&] { return afterCalled.load(); }));
  EXPECT_TRUE(qtel::testing::WaitUntil(
      [&] { return err.Read().find("IpsetSync(<nil>) processed") != std::string::npos; }))
      << err.Read();
  EXPECT_EQ(Find(err.Read(), "UpdateRules(b) processed"), std::string::npos);
  kept.End(1);
  EXPECT_TRUE(qtel::testing::WaitUntil(
      [&] { return err.Read().find("UpdateRules(b) processed") != std::string::npos; }))
      << err.Read();
  // Shutdown interrupts an open one as it does a running handler, and waits.
  auto stop = std::async(std::launch::async, [&] { m.Stop(); });
  EXPECT_EQ(stop.wait_for(200ms), std::future_status::timeout) << "Stop waits for the open handling";
  kept.End(0);
  stop.get();
  auto logs = err.Read();
  EXPECT_NE(Find(logs, "message UpdateRules(a) interrupted by shutdown"), std::string::npos) << logs;
  EXPECT_EQ(Find(logs, "UpdateRules(a) processed"), std::string::npos) << logs;
}

TEST(ManagerTest, HandlingThatEndsLaterIsGivenUpWithoutAThread) {
  KeptEnds kept;
  std::atomic<int> handled{0};
  auto p = std::make_shared<TestPlugin>("P");
  p->subs = {{MessageType::UpdateRules, nullptr, kept.Keep()},
             {MessageType::IpsetSync, [&handled](Envelope) { ++handled; }}};
  StderrFile err;
  Manager m({p}, Settings(50ms, 100ms, 1));
  ASSERT_TRUE(m.Start().has_value());
  const int threads = m.WorkerThreads();
  ASSERT_TRUE(p->bus_->Send(Env(MessageType::UpdateRules, "late")));
  ASSERT_TRUE(qtel::testing::WaitUntil([&] {
    return err.Read().find("handler for UpdateRules(late) still running after grace period, abandoning") !=
           std::string::npos;
  }, 5s)) << err.Read();
  EXPECT_NE(Find(err.Read(), "handling message timed out. \n Message: UpdateRules(late)"), std::string::npos);
  EXPECT_EQ(m.AbandonedHandlers(), 0) << "no thread is stuck in it";
  EXPECT_EQ(m.WorkerThreads(), threads) << "so none is made to replace one";
  ASSERT_TRUE(p->bus_->Send(Env(MessageType::IpsetSync)));
  EXPECT_TRUE(qtel::testing::WaitUntil([&] { return handled == 1; }));
  kept.End(0);
  m.Stop();
  EXPECT_EQ(Find(err.Read(), "UpdateRules(late) processed"), std::string::npos) << err.Read();
}

TEST(ManagerTest, EnvelopesSentWhileOthersAreHandledGetWorkersOfTheirOwn) {
  // However workers come back from their handlings, nothing sent may wait
  // behind a handler still running: not one that sent it and waits for its
  // outcome, and not ones that stay blocked until all of them have begun.
  constexpr int kSlots = 4;
  KeptEnds kept;
  Gate gate;
  std::mutex mu;
  std::condition_variable cv;
  int synced = 0;
  auto p = std::make_shared<TestPlugin>("P");
  p->subs = {
      {MessageType::UpdateRules,
       [&](Envelope) {
         std::unique_lock lk(mu);
         const int want = synced + 1;
         lk.unlock();
         ASSERT_TRUE(p->bus_->Send(Env(MessageType::IpsetSync)));
         lk.lock();
         EXPECT_TRUE(cv.wait_for(lk, 20s, [&] { return synced >= want; })) << "sent from a handler, then waited for";
       }},
      {MessageType::IpsetSync,
       [&](Envelope) {
         std::lock_guard lk(mu);
         ++synced;
         cv.notify_all();
       }},
      {MessageType::StrategyChange, nullptr, kept.Keep()},
      {MessageType::UpdateCustomList, [&](Envelope) { gate.Enter(); }}};
  Manager m({p}, Settings(60s, 1s, kSlots));
  ASSERT_TRUE(m.Start().has_value());
  // Workers go through each way a handling ends: returned, and left open
  // by a subscriber that ends it later from another thread.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(p->bus_->Send(Env(MessageType::UpdateRules, fmt::format("r{}", i))));
    ASSERT_TRUE(p->bus_->Send(Env(MessageType::StrategyChange, fmt::format("s{}", i))));
    ASSERT_TRUE(kept.WaitKept(static_cast<size_t>(i) + 1));
    kept.End(static_cast<size_t>(i));
  }
  ASSERT_TRUE(qtel::testing::WaitUntil([&] {
    std::lock_guard lk(mu);
    return synced == 20;
  }, 20s));
  for (int i = 0; i < kSlots; ++i) ASSERT_TRUE(p->bus_->Send(Env(MessageType::UpdateCustomList)));
  EXPECT_TRUE(gate.WaitEntered(kSlots, 20s)) << "only " << gate.Entered() << " of " << kSlots << " began";
  gate.Open();
  m.Stop();
}

// Content whose text form throws, as a dump of bytes that are not UTF-8 may.
struct Unprintable {};
[[maybe_unused]] void AppendPlusV(std::string&, const Unprintable&) { throw std::runtime_error("invalid UTF-8 byte"); }

TEST(ManagerTest, WhatPluginsThrowIsCaughtAndTheWorkGoesOn) {
  // One slot: a handling that never ended would hold up every later one.
  std::mutex mu;
  std::map<MessageType, int> seen;  // by the subscriber behind the thrower
  auto count = [&](MessageType t) {
    std::lock_guard lk(mu);
    ++seen[t];
  };
  auto thrower = std::make_shared<TestPlugin>("Thrower");
  thrower->subs = {
      {MessageType::SensorIncident, [](Envelope) { throw std::runtime_error("bad \xff\xfe header"); }},
      {MessageType::SensorAlert, [](Envelope) { throw 42; }},
      {MessageType::UpdateRules, nullptr, [](Envelope, messages::HandlingDone) { throw std::logic_error("early"); }},
      {MessageType::UpdateCustomList, [](Envelope) {}},
  };
  thrower->onStop = [] { throw std::runtime_error("stop failed"); };
  std::atomic<int> waited{0};
  thrower->onWait = [&] { ++waited; };
  auto after = std::make_shared<TestPlugin>("After");
  after->subs = {
      {MessageType::SensorIncident, [&](Envelope) { count(MessageType::SensorIncident); }},
      {MessageType::SensorAlert, [&](Envelope) { count(MessageType::SensorAlert); }},
      {MessageType::UpdateRules, [&](Envelope) { count(MessageType::UpdateRules); }},
      // The last subscriber, which ends the handling itself, throws before it does.
      {MessageType::UpdateCustomList, nullptr,
       [&](Envelope, messages::HandlingDone) {
         count(MessageType::UpdateCustomList);
         throw std::runtime_error("no done");
       }},
      {MessageType::GroupIPSync, [&](Envelope) { count(MessageType::GroupIPSync); }},
  };
  Manager m({thrower, after}, Settings(30s, 1s, 1));
  StderrFile err;
  ASSERT_TRUE(m.Start().has_value());
  auto send = [&] {
    auto incident = std::make_shared<Envelope>();
    incident->Type = MessageType::SensorIncident;
    incident->Content = std::vector<messages::Incident>{};
    auto alert = std::make_shared<Envelope>();
    alert->Type = MessageType::SensorAlert;
    alert->Content = messages::MessageSensorAlert{};
    auto unprintable = std::make_shared<Envelope>();
    unprintable->Type = MessageType::GroupIPSync;
    unprintable->Content = Unprintable{};
    for (auto& e : {incident, alert, Env(MessageType::UpdateRules, "x"), Env(MessageType::UpdateCustomList), unprintable})
      ASSERT_TRUE(thrower->bus_->Send(e));
  };
  send();
  send();
  EXPECT_TRUE(qtel::testing::WaitUntil([&] {
    std::lock_guard lk(mu);
    return seen.size() == 5 && std::all_of(seen.begin(), seen.end(), [](auto& kv) { return kv.second == 2; });
  })) << err.Read();
  EXPECT_TRUE(qtel::testing::WaitUntil([&] { return m.CaughtFailures() == 10; })) << m.CaughtFailures();
  m.Stop();
  EXPECT_EQ(waited, 1) << "a Stop that throws does not keep the plugin from being waited for";
  EXPECT_EQ(m.CaughtFailures(), 11);
  const auto logs = err.Read();
  for (const char* line : {
           "Thrower: handling message SensorIncident failed: bad",
           "Thrower: handling message SensorAlert failed: unknown exception",
           "Thrower: handling message UpdateRules failed: early",
           "After: handling message UpdateCustomList failed: no done",
           "Thrower: Stop failed: stop failed",
           "Manager: handling message GroupIPSync failed: invalid UTF-8 byte",
           "GroupIPSync processed",
       })
    EXPECT_NE(Find(logs, line), std::string::npos) << line << "\n" << logs;
  size_t processed = 0;
  for (auto at = logs.find(" processed"); at != std::string::npos; at = logs.find(" processed", at + 1)) ++processed;
  EXPECT_EQ(processed, 10u) << logs;
}

TEST(ManagerTest, StartStopsAtFirstFailingPlugin) {
  auto a = std::make_shared<TestPlugin>("A");
  auto b = std::make_shared<TestPlugin>("B");
  auto c = std::make_shared<TestPlugin>("C");
  b->startError = "socket in use";
  Manager m({a, b, c}, Settings());
  auto st = m.Start();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "failed to start plugin: B. Error: socket in use");
  EXPECT_TRUE(a->started);
  EXPECT_FALSE(c->started);
}

}  // namespace
}  // namespace tarrowind::plugins
