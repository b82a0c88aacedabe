/*
 * Runs the plugin on a real temporary directory with a fake companion agent and a real bus, then
 * counts the requests and envelopes that a file change causes. Timing carries the tests: a change
 * is reacted to after kDelay, so they collect for kDelay plus a margin, both to see an envelope
 * and to show that none comes. Files that must not count as changes are written before
 * StartPlugin.
 */
#include "tarrowind/plugins/configwatcher/configwatcher.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/testing/testutil.h"
#include "tarrowind/common/rpc/fake_agent.h"

namespace tarrowind::plugins::configwatcher {
namespace {

using namespace std::chrono_literals;
using common::rpc::testing::FakeAgent;
using common::rpc::testing::Say;
using qtel::testing::TempDir;
using qtel::testing::WriteFile;

constexpr auto kDelay = 400ms;
// The line break at the end belongs to the expected content: the answer must reach the envelope
// unaltered.
constexpr const char* kReply = "{\"result\": \"applied\"}\n";
constexpr const char* kRequest = R"({"command":["config","update"],"params":{"data":"{}"}})";

// A settings directory with its drop-in directory, a stand-in companion
// agent, a real bus and the plugin started on it.
struct Fixture {
  // Declared first because the paths below are built from it; being destroyed last, it also
  // outlives the plugin.
  TempDir dir;
  std::string app = dir / "conf";
  std::string dropin = app + "/quorvantel.config.d";
  std::string local = app + "/quorvantel.config";
  std::string sock = dir / "rpc.sock";
  std::shared_ptr<common::bus::MessageBus<EnvelopeRef>> bus =
      std::make_shared<common::bus::MessageBus<EnvelopeRef>>(100);
  std::shared_ptr<ConfigWatcher> plugin;

  explicit Fixture(bool make_dropin = true) {
    std::filesystem::create_directories(app);
    if (make_dropin) std::filesystem::create_directories(dropin);
    WriteFile(local, "a: 1\n");
    EXPECT_TRUE(bus->Start());
  }
  ~Fixture() {
    if (plugin) {
      plugin->Stop();
      plugin->Wait();
    }
  }
  void StartPlugin(base::Duration reply_timeout = 2s) {
    // The extra slash checks that the joined paths are cleaned; otherwise event names would not
    // match them.
    auto p = New(kDelay, app + "/", "quorvantel.config.d", "quorvantel.config",
                 common::rpc::NewAgentCommunicator(sock, reply_timeout));
    ASSERT_TRUE(p) << p.error().Message();
    plugin = *p;
    ASSERT_TRUE(plugin->Start(bus));
  }
  // The envelopes that reached the bus within `wait`.
  std::vector<EnvelopeRef> Envelopes(base::Duration wait) {
    std::vector<EnvelopeRef> out;
    // One deadline for the whole collection, not one per receive. The call thus goes on after the
    // first envelope, and a count of 1 also shows that no second one came in that time.
    auto deadline = base::Clock::now() + wait;
    for (;;) {
      auto [ctx, cancel] = base::WithDeadline(base::Context::Background(), deadline);
      auto e = bus->Listen().Recv(ctx);
      if (!e) return out;
      out.push_back(*e);
    }
  }
};

TEST(ConfigWatcher, PathsAndName) {
  // These directories need not exist, since New watches nothing before Start.
  auto p = New(1s, "/etc/sysconfig/quorvantel/", "quorvantel.config.d", "quorvantel.config",
               common::rpc::NewAgentCommunicator("/nonexistent"));
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)->Name(), "ConfigWatcher");
  EXPECT_EQ((*p)->SystemConfDir(), "/etc/sysconfig/quorvantel/quorvantel.config.d");
  EXPECT_EQ((*p)->LocalConfFile(), "/etc/sysconfig/quorvantel/quorvantel.config");
  EXPECT_TRUE((*p)->Subscribers().empty());
  EXPECT_EQ(ShutdownPriority(**p), kDefaultShutdownPriority);
}

TEST(ConfigWatcher, BurstOfSavesGivesOneRequestAndOneEnvelope) {
  Fixture f;
  FakeAgent agent(f.sock, [](const std::string&) { return Say(kReply); });
  f.StartPlugin();
  // Three saves about 10 ms apart fall well within the 400 ms delay, so they merge into one
  // reaction.
  for (int i = 0; i < 3; i++) {
    WriteFile(f.local, "a: " + std::to_string(i) + "\n");
    std::this_thread::sleep_for(10ms);
  }
  auto envs = f.Envelopes(kDelay + 600ms);
  ASSERT_EQ(envs.size(), 1u);
  EXPECT_EQ(envs[0]->Type, messages::MessageType::UpdateRules);
  ASSERT_TRUE(envs[0]->Content.Is<std::string>());
  EXPECT_EQ(*envs[0]->Content.As<std::string>(), kReply);
  EXPECT_EQ(envs[0]->Method, "");
  EXPECT_FALSE(envs[0]->Finalizer);
  EXPECT_EQ(agent.Requests(), std::vector<std::string>{kRequest});
}

TEST(ConfigWatcher, OnePerChangedPath) {
  Fixture f;
  FakeAgent agent(f.sock, [](const std::string&) { return Say(kReply); });
  f.StartPlugin();
  // Creating and writing the file gives several events for one path, which merge; the settings
  // file is a second path with a reaction of its own, hence 2.
  WriteFile(f.dropin + "/10-local.config", "b: 1\n");  // created in the drop-in directory
  WriteFile(f.local, "a: 2\n");
  EXPECT_EQ(f.Envelopes(kDelay + 600ms).size(), 2u);
  EXPECT_EQ(agent.RequestCount(), 2u);

  std::filesystem::remove(f.dropin + "/10-local.config");  // removal counts too
  EXPECT_EQ(f.Envelopes(kDelay + 600ms).size(), 1u);
}

TEST(ConfigWatcher, IgnoredChanges) {
  Fixture f;
  FakeAgent agent(f.sock, [](const std::string&) { return Say(kReply); });
  // Written before the start, so that its creation is not an event.
  WriteFile(f.dropin + "/a.config", "x");
  f.StartPlugin();
  // This file lies in a watched directory, but its path is neither the settings file nor under the
  // drop-in directory, so Counts refuses it.
  WriteFile(f.app + "/quorvantel-merged.config", "FIREWALL: {}\n");  // another file of the directory
  ::chmod(f.local.c_str(), 0600);                                   // attributes only
  // Moving a file out is reported as a rename, unlike the deletion in the test above, which
  // counts.
  std::filesystem::rename(f.dropin + "/a.config", f.dir / "moved-away");  // rename only
  EXPECT_TRUE(f.Envelopes(kDelay + 400ms).empty());
  EXPECT_EQ(agent.RequestCount(), 0u);
}

TEST(ConfigWatcher, CompanionAgentDown) {
  Fixture f;
  // No fake agent listens on the socket, so the request fails and React returns before it sends
  // anything.
  f.StartPlugin();
  WriteFile(f.local, "a: 3\n");
  EXPECT_TRUE(f.Envelopes(kDelay + 400ms).empty());
}

TEST(ConfigWatcher, MissingDropInDirectory) {
  Fixture f(false);
  FakeAgent agent(f.sock, [](const std::string&) { return Say(kReply); });
  f.StartPlugin();
  // The new directory's path equals the watched prefix, so its creation counts once. Start's
  // attempt to watch it had already failed, so the file written into it later raises no event.
  std::filesystem::create_directories(f.dropin);  // seen once, in the settings directory
  EXPECT_EQ(f.Envelopes(kDelay + 600ms).size(), 1u);
  WriteFile(f.dropin + "/late.config", "x");  // not watched until a restart
  EXPECT_TRUE(f.Envelopes(kDelay + 400ms).empty());
}

TEST(ConfigWatcher, WaitOutlastsARunningReaction) {
  Fixture f;
  // Declared before the agent, whose handler refers to it, so that it is destroyed after it.
  std::atomic<bool> answered{false};
  FakeAgent agent(f.sock, [&](const std::string&) {
    std::this_thread::sleep_for(400ms);
    answered = true;
    return Say(kReply);
  });
  f.StartPlugin();
  WriteFile(f.local, "a: 4\n");
  // Stop must arrive while the agent is still holding back its answer: the reaction is then past
  // the stopped_ check and has to be finished, not dropped. The 400 ms pause stays below the 2 s
  // reply timeout.
  ASSERT_TRUE(qtel::testing::WaitUntil([&] { return agent.RequestCount() == 1; }, 3s));
  f.plugin->Stop();
  f.plugin->Wait();
  EXPECT_TRUE(answered.load());
  // A short wait is enough, as the envelope was sent before Wait returned.
  EXPECT_EQ(f.Envelopes(10ms).size(), 1u);
  // Destroys the plugin here, which runs Stop and Wait a second time.
  f.plugin.reset();
}

TEST(ConfigWatcher, StopDropsPendingChanges) {
  Fixture f;
  FakeAgent agent(f.sock, [](const std::string&) { return Say(kReply); });
  f.StartPlugin();
  WriteFile(f.local, "a: 5\n");
  // 30 ms lets the event reach the debounce handler but is far below its 400 ms delay, so the
  // change is still pending at Stop. The later sleep passes the moment it would have come due.
  std::this_thread::sleep_for(30ms);
  f.plugin->Stop();
  f.plugin->Wait();
  std::this_thread::sleep_for(kDelay + 100ms);
  EXPECT_EQ(agent.RequestCount(), 0u);
}

}  // namespace
}  // namespace tarrowind::plugins::configwatcher
