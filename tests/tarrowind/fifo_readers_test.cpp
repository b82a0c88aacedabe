// Files that other programs write are read only when they are regular
// files: a FIFO put in one's place makes the read fail at once instead of
// blocking its reader (start-up, a lock every sensor waits for) for ever.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "base/identity.h"
#include "base/ini.h"
#include "base/testing/testutil.h"
#include "tarrowind/common/cache/sharedrules/sharedrules.h"
#include "tarrowind/common/ip/geo.h"
#include "tarrowind/common/kw_config.h"
#include "tarrowind/common/token/token.h"
#include "tarrowind/logger/logger.h"
#include "tarrowind/plugins/alert/alert.h"
#include "tarrowind/plugins/clienttel/quorvan_api_client/msg_status.h"
#include "tarrowind/plugins/feature_flags/flags.h"
#include "tarrowind/plugins/feature_flags/restarts.h"
#include "tarrowind/plugins/protector/external_state.h"
#include "tarrowind/subsys/osrelease/osrelease.h"

namespace tarrowind {
namespace {

using namespace std::chrono_literals;

// Each table entry pairs a label with a lambda that runs one reader on a path and reduces its
// outcome to a bool. The test gives each entry a fresh FIFO that has no writer and runs the lambda
// on a second thread, so a reader stuck on it shows up as a failure after 10 s and the remaining
// entries can still run.
struct Case {
  const char* name;
  // Reads the file at the path; true when it refused it.
  std::function<bool(const std::string&)> read;
};

TEST(FifoReaders, AFifoIsRefusedWithoutWaitingForAWriter) {
  const Case cases[] = {
      {"service token", [](const std::string& p) {
         auto m = common::token::NewTokenManager(1s, p, nullptr);
         // The refusal has to show as an empty token after a start, so a manager that could not be
         // made fails the case.
         if (!m) return false;
         (*m)->Start();
         (*m)->Stop();
         return (*m)->GetToken().empty();
       }},
      {"shared disabled rules", [](const std::string& p) {
         auto r = common::cache::sharedrules::New(p, {"modsec"}, 10ms, nullptr);
         const bool none = !r.api->Match("modsec", "1");
         r.api->Close();
         return none;
       }},
      {"external state", [](const std::string& p) {
         plugins::protector::ExternalState s(p);
         return !s.Load().has_value();
       }},
      {"panel key=value file", [](const std::string& p) {
         return !common::ReadValueFromKWConfig(p, "TESTING", "=").has_value();
       }},
      {"os-release", [](const std::string& p) { return !subsys::osrelease::ReadOSRelease(p).has_value(); }},
      {"proactive feature flag", [](const std::string& p) {
         return !plugins::featureflags::ReadProactiveFlag(p, "flag").has_value();
       }},
      {"CSF settings of the alert plugin", [](const std::string& p) {
         common::config::AlertConfig::OssecGroup cfg;
         cfg.CsfConfig = p;
         cfg.BlockReportScript = "/usr/local/bin/report";
         return !plugins::alert::OssecProcessor(cfg, nullptr, nullptr).IsBlockReportScriptInstalled();
       }},
      {"country database, at every look-up", [](const std::string& p) {
         // The look-up object is used unchecked: the refusal is expected from the query, not from
         // making the object.
         return !common::ip::NewGeoIPLookup(p)->GetCountryCode({192, 0, 2, 1}).has_value();
       }},
      {"INI file (the integration settings)", [](const std::string& p) { return !base::ini::Load(p).has_value(); }},
      {"server identity", [](const std::string& p) { return !base::ServerIdentity(p).has_value(); }},
      {"feature flags of the last sync", [](const std::string& p) {
         return plugins::featureflags::SyncChecksumHexFromDisk(p).empty();
       }},
      // Reads the identity as it is made.
      {"message status identity", [](const std::string& p) {
         // Nothing is asked of the object, so a constructor that returns passes; only the time
         // limit below or an exception fails this entry.
         plugins::clienttel::quorvanapiclient::MsgStatusPublisher pub("http://127.0.0.1:1", logger::S(), p);
         return true;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qtel::testing::TempDir dir;
    const std::string fifo = dir / "file";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Without launch::async the task could be deferred: wait_for would then return at once without
    // "ready", and the read would run on this thread inside get().
    auto done = std::async(std::launch::async, [&] { return c.read(fifo); });
    if (done.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "still waiting on the FIFO";
      // A writer that comes and goes lets the reader end.
      int w = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      // The open gives -1 when no reader has the FIFO open. Otherwise closing this only writer
      // gives a blocked read its end of file.
      if (w >= 0) close(w);
    }
    // Waits without limit and rethrows what the reader threw; after a time-out the result is still
    // checked.
    EXPECT_TRUE(done.get());
  }
}

}  // namespace
}  // namespace tarrowind
