#pragma once
// Test support for the host probes: control-panel, web-shield and product
// files at their fixed paths (inside the test sandbox only), stub programs on
// a private PATH, and the log lines the probes write.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing/sandbox.h"
#include "base/testing/testutil.h"
#include "tarrowind/logger/logger.h"

namespace tarrowind::common::testing {

// Every log entry as "LEVEL message", debug level included.
class LogCapture : public logger::Output {
 public:
  static LogCapture& Get() {
    static std::shared_ptr<LogCapture> c = [] {
      auto p = std::make_shared<LogCapture>();
      logger::AddOutput(p);
      return p;
    }();
    return *c;
  }
  bool Enabled(logger::Level) const override { return true; }
  void Write(const logger::Entry& e) override {
    std::lock_guard lk(mu_);
    lines_.push_back(std::string(logger::LevelName(e.level)) + " " + e.message);
  }
  base::Status Sync() override { return {}; }
  std::vector<std::string> Take() {
    std::lock_guard lk(mu_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A test over the host's fixed paths. Each test starts and ends with none of
// the files the probes read, and with only its own stubs ahead on PATH.
class HostFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    QTEL_REQUIRE_SANDBOX();
    Clear();
    LogCapture::Get().Take();
    const char* path = std::getenv("PATH");
    saved_path_ = path ? path : "";
    setenv("PATH", (bin_.path() + ":" + saved_path_).c_str(), 1);
    for (const char* v : {"QUORVANTEL_INTEGRATION_CONFIG_PATH", "QUORVANTEL_NOCP_MODSEC_AUDIT_LOG",
                          "QUORVANTEL_NOCP_MODSEC_AUDIT_LOG_DIR"})
      unsetenv(v);
  }
  void TearDown() override {
    if (!qtel::testing::SandboxActive()) return;
    setenv("PATH", saved_path_.c_str(), 1);
    Clear();
  }

  // Writes a file with its missing directories.
  static void Put(const std::string& path, const std::string& content, mode_t mode = 0644) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    qtel::testing::WriteFile(path, content);
    chmod(path.c_str(), mode);
  }
  static void Remove(const std::string& path) { std::filesystem::remove_all(path); }

  // A program on the private PATH that runs `script` with /bin/sh and
  // notes each run (with its arguments) in Calls().
  void Stub(const std::string& name, const std::string& script) {
    Put(bin_ / name, "#!/bin/sh\necho \"" + name + " $*\" >> " + (bin_ / "calls") + "\n" + script + "\n", 0755);
  }
  // The same, at a fixed absolute path.
  void StubAt(const std::string& path, const std::string& script) {
    Put(path, "#!/bin/sh\necho \"" + path + " $*\" >> " + (bin_ / "calls") + "\n" + script + "\n", 0755);
  }
  std::string Calls() const {
    std::error_code ec;
    return std::filesystem::exists(bin_ / "calls", ec) ? qtel::testing::ReadFile(bin_ / "calls") : "";
  }
  // "hostname -f" answers `fqdn`.
  void HostName(const std::string& fqdn) { Stub("hostname", "echo '" + fqdn + "'"); }

  static std::vector<std::string> Logs() { return LogCapture::Get().Take(); }

  static void Clear() {
    for (const char* dir : {"/usr/local/cpanel", "/usr/local/directadmin", "/var/cpanel", "/etc/cpanel",
                            "/var/lib/verandafront", "/usr/share/quorvantel-calvernet", "/etc/sysconfig/quorvantel",
                            "/var/quorvantel"}) {
      std::error_code ec;
      for (const auto& e : std::filesystem::directory_iterator(dir, ec)) std::filesystem::remove_all(e.path(), ec);
    }
    std::error_code ec;
    std::filesystem::remove("/usr/sbin/plesk", ec);
    std::filesystem::remove("/usr/local/sbin/tvctl", ec);
  }

  qtel::testing::TempDir bin_;
  std::string saved_path_;
};

}  // namespace tarrowind::common::testing
