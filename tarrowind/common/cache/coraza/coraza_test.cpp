/*
 * Checks the server type and platform decisions against a stubbed host: the fixture supplies the
 * host name, stands in for the information tool, and records the commands run and the lines
 * logged. The first table varies the integration file and host name, the second the tool's
 * behaviour under a host name that proves nothing. Comparing the recorded calls also fixes the
 * order of the probes and where they stop.
 */
#include "tarrowind/common/cache/coraza/coraza.h"

#include <gtest/gtest.h>

#include "tarrowind/common/host_fixture.h"

namespace tarrowind::common::cache::coraza {
namespace {

using common::testing::HostFixture;

class CorazaTest : public HostFixture {
 protected:
  qtel::testing::TempDir dir_;
  // Built from dir_, so it has to be declared after it: members are initialised in declaration
  // order.
  const std::string conf_ = dir_ / "integration.conf";
  const std::string tool_{kTolvanhexInfoTool};
};

TEST_F(CorazaTest, ServerTypeAndHostName) {
  const std::string app = "web1" + std::string(kTolvanhexAppDomainSuffix);
  const std::string staging = "web1" + std::string(kTolvanhexStagingDomainSuffix);
  struct Case {
    const char* name;
    const char* conf;  // null: no file
    std::string host;
    bool nginx, apache;
    std::string calls;
  };
  const Case cases[] = {
      {"nginx on a staging host", "[web_server]\nserver_type = nginx\n", staging, true, false, "hostname -f\n"},
      {"nginx on an application host", "[web_server]\nserver_type=nginx\n", app, true, false, "hostname -f\n"},
      {"apache on an application host", "[web_server]\nserver_type=apache\n", app, false, true, "hostname -f\n"},
      {"other letter case", "[web_server]\nserver_type = Nginx\n", app, false, false, ""},
      {"other section", "[server]\nserver_type = nginx\n", app, false, false, ""},
      {"no server type", "[web_server]\nmodsec_audit_log=/x\n", app, false, false, ""},
      {"not INI", "server_type nginx\n", app, false, false, ""},
      {"no file", nullptr, app, false, false, ""},
      {"suffix must end the name", "[web_server]\nserver_type = nginx\n", app + ".example.org", false, false,
       "hostname -f\n"},  // and no information tool installed
  };
  for (const auto& c : cases) {
    std::filesystem::remove(conf_);
    if (c.conf) Put(conf_, c.conf);
    HostName(c.host);
    // Clears the record so that each case sees only its own calls.
    std::filesystem::remove(bin_ / "calls");
    EXPECT_EQ(IsForceUseCoraza(conf_), c.nginx) << c.name;
    // Both questions are asked in each case, but at most one server type matches, so "hostname -f"
    // is recorded once, or not at all when the file rules out both.
    EXPECT_EQ(New(conf_).IsTolvanhexApache(), c.apache) << c.name;
    EXPECT_EQ(Calls(), c.calls) << c.name;
    EXPECT_TRUE(Logs().empty()) << c.name;
  }
}

TEST_F(CorazaTest, InformationTool) {
  Put(conf_, "[web_server]\nserver_type = apache\n");
  // This name has neither platform suffix, so the answer depends on the tool.
  HostName("web1.example.org");
  struct Case {
    const char* name;
    const char* script;  // null: no tool
    bool want;
    const char* log;  // expected debug line, or null for none
  };
  // A failing tool is not believed even though it printed the platform's name; its exit status is
  // logged. A tool that is absent is an ordinary answer and logs nothing.
  const Case cases[] = {
      {"platform host", "echo 'Platform: Tolvanhex 2.1'", true, nullptr},
      {"platform named on standard error", "echo Tolvanhex >&2", true, nullptr},
      {"other host", "echo 'Platform: none'", false, nullptr},
      {"tool fails", "echo Tolvanhex; exit 3", false, "DEBUG Unable to get output of 'tvctl info': exit status 3"},
      {"no tool", nullptr, false, nullptr},
  };
  for (const auto& c : cases) {
    Remove(tool_);
    if (c.script) StubAt(tool_, c.script);
    std::filesystem::remove(bin_ / "calls");
    EXPECT_EQ(IsTolvanhexApache(conf_), c.want) << c.name;
    EXPECT_EQ(Calls(), c.script ? "hostname -f\n" + tool_ + " info\n" : "hostname -f\n") << c.name;
    auto logs = Logs();
    if (c.log) {
      ASSERT_EQ(logs.size(), 1u) << c.name;
      EXPECT_EQ(logs[0], c.log) << c.name;
    } else {
      // The message is evaluated only when the expectation fails, that is when there is a line, so
      // front() is not called on an empty list.
      EXPECT_TRUE(logs.empty()) << c.name << ": " << logs.front();
    }
  }

  // When the host name cannot be read the probe ends there, so the only line logged is about
  // hostname.
  Stub("hostname", "echo 'hostname: Name or service not known' >&2; exit 1");
  EXPECT_FALSE(IsTolvanhexApache(conf_));
  auto logs = Logs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0], "DEBUG Unable to get output of 'hostname -f': exit status 1");
}

}  // namespace
}  // namespace tarrowind::common::cache::coraza
