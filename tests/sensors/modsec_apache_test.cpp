// The audit-log sensor against a real Apache with ModSecurity 2: the server
// runs in the test's private network namespace, a client in a second
// namespace behind a veth pair sends an attack, and the sensor reports it
// with the client's address and its credentials masked. All traffic stays
// inside namespaces the test made.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/testing/sandbox.h"
#include "base/testing/testutil.h"
#include "tarrowind/common/db/db_fixture.h"
#include "tarrowind/plugins/sensor/modsec/modsec.h"

extern char** environ;

namespace tarrowind::plugins::sensor::modsec {
namespace {

namespace fs = std::filesystem;
using qtel::testing::RunCommand;
using qtel::testing::TempDir;
using qtel::testing::WaitUntil;
using qtel::testing::WriteFile;

constexpr const char* kApache = "/usr/sbin/apache2";
constexpr const char* kModules = "/usr/lib/apache2/modules";
constexpr const char* kClientNs = "qtel-waf-client";
constexpr const char* kServerAddr = "192.0.2.1";
constexpr const char* kClientAddr = "192.0.2.77";

class Bus : public Writer {
 public:
  bool Send(EnvelopeRef env) override {
    std::lock_guard lk(mu_);
    if (auto* v = env->Content.As<std::vector<messages::Incident>>()) incidents_.insert(incidents_.end(), v->begin(), v->end());
    return true;
  }
  std::vector<messages::Incident> Incidents() {
    std::lock_guard lk(mu_);
    return incidents_;
  }

 private:
  std::mutex mu_;
  std::vector<messages::Incident> incidents_;
};

void Must(const std::vector<std::string>& argv) {
  auto r = RunCommand(argv);
  ASSERT_EQ(r.status, 0) << argv[0] << " " << (argv.size() > 1 ? argv[1] : "") << ": " << r.output;
}

class ModsecApache : public common::db::DatabaseFixture {
 protected:
  void SetUp() override {
    QTEL_REQUIRE_SANDBOX();
    if (!fs::exists(kApache) || !fs::exists(std::string(kModules) + "/mod_security2.so")) {
      GTEST_SKIP() << "needs Debian's apache2 and libapache2-mod-security2 (scripts/install-deps.sh)";
    }
    DatabaseFixture::SetUp();
    // The server's side is the test's own namespace; the client gets one
    // of its own, joined by a veth pair.
    Must({"ip", "netns", "add", kClientNs});
    Must({"ip", "link", "add", "qtel-srv0", "type", "veth", "peer", "name", "qtel-cli0"});
    Must({"ip", "link", "set", "qtel-cli0", "netns", kClientNs});
    Must({"ip", "addr", "add", std::string(kServerAddr) + "/24", "dev", "qtel-srv0"});
    Must({"ip", "link", "set", "qtel-srv0", "up"});
    Must({"ip", "netns", "exec", kClientNs, "ip", "addr", "add", std::string(kClientAddr) + "/24", "dev", "qtel-cli0"});
    Must({"ip", "netns", "exec", kClientNs, "ip", "link", "set", "qtel-cli0", "up"});
    Must({"ip", "netns", "exec", kClientNs, "ip", "link", "set", "lo", "up"});
    ns_made_ = true;

    // www-data must reach the server's files.
    fs::permissions(web_.path(), fs::perms(0755));
    fs::create_directories(web_ / "www");
    fs::create_directories(web_ / "tmp");
    fs::create_directories(web_ / "data");
    fs::permissions(web_ / "tmp", fs::perms(01777));
    fs::permissions(web_ / "data", fs::perms(01777));
    WriteFile(web_ / "www/index.html", "hello\n");
    std::string m = kModules;
    WriteFile(web_ / "httpd.conf",
              "LoadModule mpm_event_module " + m + "/mod_mpm_event.so\n"
              "LoadModule authz_core_module " + m + "/mod_authz_core.so\n"
              "LoadModule unique_id_module " + m + "/mod_unique_id.so\n"
              "LoadModule security2_module " + m + "/mod_security2.so\n"
              // One child process: ModSecurity's serials come from a random
              // sequence that every child inherits at the same point, so the
              // first records of two children share a serial. Within one
              // child they differ, which the body case below relies on.
              "ServerLimit 1\nStartServers 1\nThreadsPerChild 8\nMaxRequestWorkers 8\n"
              "MinSpareThreads 1\nMaxSpareThreads 9\n"
              "ServerName waf.example.test\n"
              "ServerRoot " + web_.path() + "\n"
              "Listen " + std::string(kServerAddr) + ":8080\n"
              "PidFile " + web_.path() + "/httpd.pid\n"
              "ErrorLog " + web_.path() + "/error.log\n"
              "DocumentRoot " + web_.path() + "/www\n"
              "User www-data\nGroup www-data\n"
              "<Directory " + web_.path() + "/www>\n  Require all granted\n</Directory>\n"
              "SecRuleEngine On\n"
              "SecRequestBodyAccess On\n"
              // Upload sites raise the body limits.
              "SecRequestBodyLimit 134217728\nSecRequestBodyNoFilesLimit 134217728\n"
              "SecTmpDir " + web_.path() + "/tmp\n"
              "SecDataDir " + web_.path() + "/data\n"
              "SecAuditEngine RelevantOnly\n"
              "SecAuditLogRelevantStatus \"^(?:5|4(?!04))\"\n"
              "SecAuditLogParts ABIJDEFHZ\n"
              "SecAuditLogType Serial\n"
              "SecAuditLog " + audit_log_ + "\n"
              // A rule of the product's own range, and one outside it.
              "SecRule REQUEST_URI \"@beginsWith /wp-login.php\" "
              "\"id:33301,phase:1,deny,status:403,log,msg:'WordPress login brute force attempt',severity:2\"\n"
              "SecRule REQUEST_BODY \"@contains attack=1\" "
              "\"id:33302,phase:2,deny,status:403,log,msg:'Attack in the body',severity:2\"\n"
              "SecRule ARGS \"@contains <script>\" "
              "\"id:941999,phase:2,deny,status:403,log,msg:'XSS',severity:2\"\n");
    auto check = RunCommand({kApache, "-t", "-f", web_ / "httpd.conf"});
    ASSERT_EQ(check.status, 0) << check.output;
    const std::string conf = web_ / "httpd.conf";
    const char* argv[] = {kApache, "-f", conf.c_str(), "-DFOREGROUND", nullptr};
    ASSERT_EQ(posix_spawn(&apache_pid_, kApache, nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    ASSERT_TRUE(WaitUntil([&] { return Curl("/index.html", {}) == "200"; }, std::chrono::seconds(30)))
        << qtel::testing::ReadFile(web_ / "error.log");
  }

  void TearDown() override {
    if (apache_pid_ > 0) {
      ::kill(apache_pid_, SIGTERM);
      int st = 0;
      ::waitpid(apache_pid_, &st, 0);
    }
    if (ns_made_) RunCommand({"ip", "netns", "del", kClientNs});
  }

  // The HTTP status the client got.
  std::string Curl(const std::string& path, const std::vector<std::string>& headers) {
    std::vector<std::string> argv = {"ip", "netns", "exec", kClientNs, "curl", "-s", "-o", "/dev/null",
                                     "-w", "%{http_code}", "--max-time", "5"};
    for (const auto& h : headers) {
      argv.push_back("-H");
      argv.push_back(h);
    }
    argv.push_back(std::string("http://") + kServerAddr + ":8080" + path);
    return RunCommand(argv).output;
  }

  // The HTTP status of a urlencoded POST of `body`.
  std::string Post(const std::string& path, const std::string& body) {
    const std::string file = web_ / "post-body";
    WriteFile(file, body);
    return RunCommand({"ip", "netns", "exec", kClientNs, "curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                       "--max-time", "60", "--data-binary", "@" + file,
                       std::string("http://") + kServerAddr + ":8080" + path})
        .output;
  }

  // A sensor of the server's audit log.
  std::shared_ptr<ModsecSensor> Sensor(base::Duration tick) {
    AuditLogPlaces places{[this](const base::Context&) -> base::Result<std::string> { return audit_log_; },
                          [](const base::Context&) -> base::Result<std::string> { return std::string(); }};
    return New(places, std::make_shared<common::cache::sharedrules::NoopAPI>(), tick, d_.RO());
  }

  TempDir web_;
  std::string audit_log_ = web_ / "modsec_audit.log";
  pid_t apache_pid_ = -1;
  bool ns_made_ = false;
};

TEST_F(ModsecApache, AttackFromAnotherNamespaceIsReported) {
  auto bus = std::make_shared<Bus>();
  auto sensor = Sensor(std::chrono::milliseconds(200));
  ASSERT_TRUE(sensor->Start(bus));

  EXPECT_EQ(Curl("/index.html?q=%3Cscript%3E", {}), "403");  // not a rule of ours: not reported
  EXPECT_EQ(Curl("/wp-login.php",
                 {"Cookie: wordpress_logged_in=verysecretcookievalue; lang=en",
                  "Authorization: Basic YWRtaW46aHVudGVyMg=="}),
            "403");
  ASSERT_TRUE(WaitUntil([&] { return !bus->Incidents().empty(); }, std::chrono::seconds(30)))
      << qtel::testing::ReadFile(audit_log_);
  sensor->Stop();
  sensor->Wait();

  auto incs = bus->Incidents();
  ASSERT_EQ(incs.size(), 1u);
  const auto& inc = incs[0];
  EXPECT_EQ(inc.Rule, "33301");
  EXPECT_EQ(inc.AttackersIP, kClientAddr);
  EXPECT_EQ(inc.PluginID, "modsec");
  EXPECT_EQ(inc.Severity, 2);
  EXPECT_EQ(inc.Advanced.Uri, "/wp-login.php");
  ASSERT_TRUE(inc.Advanced.Headers.has_value());
  bool cookie = false, auth = false;
  for (const auto& [name, value] : *inc.Advanced.Headers) {
    if (name == "Cookie") {
      cookie = true;
      EXPECT_EQ(value.find("verysecretcookievalue"), std::string::npos) << value;
      EXPECT_NE(value.find("wordpress_logged_in="), std::string::npos) << value;  // names stay
    }
    if (name == "Authorization") {
      auth = true;
      EXPECT_EQ(value.find("YWRtaW46aHVudGVyMg"), std::string::npos) << value;
    }
  }
  EXPECT_TRUE(cookie);
  EXPECT_TRUE(auth);
}

// Lines shaped like section boundaries in a request body (ModSecurity copies
// the body into the record as it came) neither end the record nor hide its
// rule messages: of another serial, and of the serial that ModSecurity used
// for the previous record.
TEST_F(ModsecApache, BoundaryLinesInABodyHideNothing) {
  auto bus = std::make_shared<Bus>();
  auto sensor = Sensor(std::chrono::milliseconds(200));
  ASSERT_TRUE(sensor->Start(bus));
  auto count = [&] { return bus->Incidents().size(); };

  EXPECT_EQ(Post("/index.html", "attack=1\n--0badf00d-Z--\nmore=2"), "403");
  ASSERT_TRUE(WaitUntil([&] { return count() == 1; }, std::chrono::seconds(30)))
      << qtel::testing::ReadFile(audit_log_);
  const std::string log = qtel::testing::ReadFile(audit_log_);
  const auto serial = log.substr(2, log.find('-', 2) - 2);
  EXPECT_EQ(Post("/index.html", "attack=1\n--" + serial + "-Z--\n\n--" + serial + "-H--\nMessage: [id \"1\"]\n--" +
                                    serial + "-Z--\nmore=2"),
            "403");
  ASSERT_TRUE(WaitUntil([&] { return count() == 2; }, std::chrono::seconds(30)))
      << qtel::testing::ReadFile(audit_log_);
  sensor->Stop();
  sensor->Wait();
  for (const auto& inc : bus->Incidents()) {
    EXPECT_EQ(inc.Rule, "33302");
    EXPECT_EQ(inc.AttackersIP, kClientAddr);
  }
  EXPECT_EQ(count(), 2u);
}

// A record is framed by what it holds, not by how fast the server writes it
// or the sensor reads it: a 100 MB upload, written by the server for a good
// many ticks, whose body holds a whole planted record at its head and every
// 5 MB, and one left open that a later request's body completes. Neither
// planted address is reported; both requests of the client are.
TEST_F(ModsecApache, RecordsPlantedInALargeUploadAreItsText) {
  auto bus = std::make_shared<Bus>();
  auto sensor = Sensor(std::chrono::milliseconds(100));
  ASSERT_TRUE(sensor->Start(bus));
  auto planted = [](const std::string& serial, bool ended) {
    return "--" + serial + "-A--\n"
           "[16/Dec/2026:10:00:00.000000 +0000] planted 203.0.113.31 40000 192.0.2.1 8080\n"
           "--" + serial + "-B--\n"
           "GET /elsewhere HTTP/1.1\n"
           "Host: other.example.test\n"
           "\n"
           "--" + serial + "-H--\n"
           "Message: Access denied with code 403 (phase 2). [id \"77000123\"] [msg \"planted\"] "
           "[severity \"CRITICAL\"]\n" +
           (ended ? "--" + serial + "-Z--\n" : "--" + serial + "-C--\n");
  };
  std::string body = "attack=1\n";
  const std::string line = "pad=" + std::string(995, 'x') + "\n";
  while (body.size() < 100 << 20) {
    body += planted("0badf00d", true);
    for (size_t n = 0; n < (5 << 20) / line.size(); ++n) body += line;
  }
  body += planted("0ddba11e", false);
  // The server is held in the middle of writing the upload's record for
  // ten ticks (a throttled disk does that), then goes on.
  const std::string file = web_ / "upload-body";
  WriteFile(file, body);
  const std::string url = std::string("http://") + kServerAddr + ":8080/index.html";
  const std::string at_file = "@" + file;
  const char* argv[] = {"ip", "netns", "exec", kClientNs, "curl", "-s", "-o", "/dev/null", "--max-time", "120",
                        "--data-binary", at_file.c_str(), url.c_str(), nullptr};
  pid_t curl = -1;
  ASSERT_EQ(posix_spawnp(&curl, "ip", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  // Watched closely: the server writes the record within a second.
  const int64_t written = int64_t(body.size()) / 3;
  std::error_code ec;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (int64_t(fs::file_size(audit_log_, ec)) <= written || ec) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  std::vector<pid_t> children;
  {
    std::ifstream in("/proc/" + std::to_string(apache_pid_) + "/task/" + std::to_string(apache_pid_) + "/children");
    for (pid_t p; in >> p;) children.push_back(p);
  }
  for (pid_t p : children) ::kill(p, SIGSTOP);
  const bool held = int64_t(fs::file_size(audit_log_)) < int64_t(body.size());
  std::this_thread::sleep_for(std::chrono::seconds(1));
  for (pid_t p : children) ::kill(p, SIGCONT);
  int st = 0;
  ASSERT_EQ(::waitpid(curl, &st, 0), curl);
  EXPECT_FALSE(children.empty());
  if (!held) std::fprintf(stderr, "the server wrote the record before it was held\n");
  EXPECT_EQ(Post("/index.html", "attack=1\n--0ddba11e-Z--\nmore=2"), "403");
  ASSERT_TRUE(WaitUntil([&] { return bus->Incidents().size() >= 2; }, std::chrono::seconds(120)))
      << fs::file_size(audit_log_);
  ASSERT_TRUE(WaitUntil(
      [&] { return common::filetail::SavedOffset(audit_log_) == int64_t(fs::file_size(audit_log_)); },
      std::chrono::seconds(120)));
  sensor->Stop();
  sensor->Wait();
  auto incs = bus->Incidents();
  ASSERT_EQ(incs.size(), 2u);
  for (const auto& inc : incs) {
    EXPECT_EQ(inc.Rule, "33302");
    EXPECT_EQ(inc.AttackersIP, kClientAddr);
  }
}

}  // namespace
}  // namespace tarrowind::plugins::sensor::modsec
