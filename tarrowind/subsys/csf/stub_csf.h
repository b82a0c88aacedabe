#pragma once
// For tests inside the sandbox: a stand-in CSF installed as /usr/sbin/csf
// with a csf.conf beside it. Each run appends its arguments to a log; the
// status command answers from a queue of exit statuses the test left (each
// run takes the first), else from the current one: 0 reports CSF running,
// 1 stopped, any other value a failed run.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/testing/testutil.h"
#include "tarrowind/subsys/csf/csf.h"

namespace tarrowind::subsys::csf::testing {

class StubCSF {
 public:
  StubCSF() {
    std::string script = R"sh(#!/bin/sh
dir=@DIR@
printf '%s\n' "$*" >> "$dir/calls"
[ "$1" = --status ] || exit 0
rc=$(cat "$dir/status.rc")
if [ -s "$dir/status.seq" ]; then
  rc=$(head -n 1 "$dir/status.seq")
  tail -n +2 "$dir/status.seq" > "$dir/status.seq.new" && mv "$dir/status.seq.new" "$dir/status.seq"
fi
case "$rc" in
  0) echo "csf and lfd are running" ;;
  1) echo "csf and lfd have been stopped" ;;
esac
exit "$rc"
)sh";
    script.replace(script.find("@DIR@"), 5, ctl_.path());
    std::filesystem::create_directories(std::filesystem::path(kProgram).parent_path());
    qtel::testing::WriteFile(kProgram, script);
    ::chmod(kProgram, 0755);
    std::filesystem::create_directories(std::filesystem::path(kConfigFile).parent_path());
    qtel::testing::WriteFile(kConfigFile, "TESTING = \"0\"\n");
    SetStatus(1);
  }
  ~StubCSF() {
    std::filesystem::remove(kProgram);
    std::filesystem::remove(kConfigFile);
  }
  StubCSF(const StubCSF&) = delete;
  StubCSF& operator=(const StubCSF&) = delete;

  // The answer of every later status run.
  void SetStatus(int rc) { qtel::testing::WriteFile(ctl_ / "status.rc", std::to_string(rc)); }
  // The answers of the next status runs, before the current one applies again.
  void QueueStatus(const std::vector<int>& rcs) {
    std::string text;
    for (int rc : rcs) text += std::to_string(rc) + "\n";
    qtel::testing::WriteFile(ctl_ / "status.seq", text);
  }
  // The argument lists of every run so far.
  std::vector<std::string> Calls() const {
    std::vector<std::string> out;
    std::ifstream in(ctl_ / "calls");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  size_t StatusRuns() const {
    size_t n = 0;
    for (const auto& c : Calls()) n += c == "--status";
    return n;
  }

 private:
  qtel::testing::TempDir ctl_;
};

}  // namespace tarrowind::subsys::csf::testing
