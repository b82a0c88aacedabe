/*
 * Runs the CSF wrapper against a shell script that takes the place of CSF, inside a sandbox with
 * an overlay on /usr/sbin. A test leaves answers in a control directory, calls the wrapper, then
 * compares the result and the script's log of calls with what it expects. The same script is
 * installed twice because the wrapper starts the status command by its full path and the removals
 * by name through PATH. Setup changes mounts, PATH and the configuration file, and teardown undoes
 * this.
 */
#include "tarrowind/subsys/csf/csf.h"

#include <sys/mount.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/testing/sandbox.h"
#include "base/testing/testutil.h"

namespace tarrowind::subsys::csf {
namespace {

using qtel::testing::ReadFile;
using qtel::testing::TempDir;
using qtel::testing::WriteFile;
namespace fs = std::filesystem;

// A stand-in for CSF: it records each call's arguments, one bracketed word
// per argument, and answers with the output and exit status that the test
// left for the command in its control directory.
constexpr const char* kStub = R"sh(#!/bin/sh
dir=@DIR@
{ printf 'csf'; for a in "$@"; do printf ' [%s]' "$a"; done; printf '\n'; } >> "$dir/calls"
case "$1" in
  --status) cmd=status ;;
  --denyrm) cmd=denyrm ;;
  --temprm) cmd=temprm ;;
  *) cmd=other ;;
esac
[ -f "$dir/$cmd.out" ] && cat "$dir/$cmd.out"
[ -f "$dir/$cmd.err" ] && cat "$dir/$cmd.err" >&2
[ -f "$dir/$cmd.sleep" ] && exec sleep "$(cat "$dir/$cmd.sleep")"
exit "$(cat "$dir/$cmd.rc" 2>/dev/null || echo 0)"
)sh";

// /usr/sbin gets a private writable layer inside the sandbox, the stub is
// installed there and in a private directory at the front of PATH.
class CSFWrapper : public ::testing::Test {
 protected:
  void SetUp() override {
    QTEL_REQUIRE_SANDBOX();
    // Overlayfs needs its upper and work directories on one filesystem, so both are created on
    // this tmpfs.
    ASSERT_EQ(mount("tmpfs", layers_.path().c_str(), "tmpfs", 0, "mode=0755"), 0);
    fs::create_directories(layers_ / "upper");
    fs::create_directories(layers_ / "work");
    std::string opts = fmt::format("lowerdir=/usr/sbin,upperdir={},workdir={}", layers_ / "upper", layers_ / "work");
    ASSERT_EQ(mount("overlay", "/usr/sbin", "overlay", 0, opts.c_str()), 0) << std::strerror(errno);
    // Set once both mounts are in place. Teardown checks it, so that a setup that ended earlier
    // does not make it restore a PATH that was never saved or delete the configuration file.
    mounted_ = true;
    fs::create_directories(ctl_ / "bin");
    std::string script = kStub;
    // 5 is the length of "@DIR@", which occurs once in the script.
    script.replace(script.find("@DIR@"), 5, ctl_.path());
    InstallStub(ctl_ / "bin/csf", script);
    InstallStub(kProgram, script);
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    // The system directories stay on PATH because the script itself needs `cat` and `sleep`.
    setenv("PATH", (ctl_ / "bin:/usr/bin:/bin").c_str(), 1);
    // The file must exist, or the wrapper reports CSF as not running without starting it.
    WriteFile(kConfigFile, "# csf.conf\nTESTING = \"0\"\n");
  }
  void TearDown() override {
    if (!mounted_) return;
    setenv("PATH", old_path_.c_str(), 1);
    // The overlay goes first because its layers lie on the tmpfs. MNT_DETACH lets both be detached
    // even while something still uses them.
    umount2("/usr/sbin", MNT_DETACH);
    umount2(layers_.path().c_str(), MNT_DETACH);
    fs::remove(kConfigFile);
  }

  static void InstallStub(const std::string& path, const std::string& script) {
    WriteFile(path, script);
    chmod(path.c_str(), 0755);
  }
  // `cmd` is "status", "denyrm" or "temprm", as the script names them. An answer holds until it is
  // overwritten; with none, the script prints nothing and exits with 0.
  void Answer(const std::string& cmd, int rc, const std::string& out = "") {
    WriteFile(ctl_ / (cmd + ".rc"), std::to_string(rc));
    WriteFile(ctl_ / (cmd + ".out"), out);
  }
  // The log does not exist before the first call, which reads as an empty string.
  std::string Calls() { return fs::exists(ctl_ / "calls") ? ReadFile(ctl_ / "calls") : ""; }
  void ForgetCalls() { fs::remove(ctl_ / "calls"); }

  TempDir layers_, ctl_;
  bool mounted_ = false;
  std::string old_path_;
};

// `program` and `config` say whether each of CSF's files is present, `rc` and `output` are what
// the status command answers. `running` is compared only when `error` is empty.
struct StatusCase {
  const char* name;
  bool program, config;
  int rc;
  const char* output;
  bool running;
  const char* error;  // empty: none
};

TEST_F(CSFWrapper, IsRunning) {
  const StatusCase cases[] = {
      {"running", true, true, 0, "csf and lfd are running\n", true, ""},
      {"stopped", true, true, 1, "csf is stopped\n", false, ""},
      {"failed status run", true, true, 2, "", false, "exit status 2"},
      {"disabled", true, true, 0, "csf and lfd have been disabled, use 'csf -e' to enable\n", false, ""},
      {"unresolved error", true, true, 0, "You have an unresolved error when starting csf:\nError: x\n", false, ""},
      {"not installed", false, true, 0, "", false, ""},
      {"no configuration", true, false, 0, "", false, ""},
  };
  auto api = New();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ForgetCalls();
    // Moved aside rather than deleted, so that the same file can be put back for the next case.
    if (!c.program) fs::rename(kProgram, std::string(kProgram) + ".away");
    if (!c.config) fs::rename(kConfigFile, std::string(kConfigFile) + ".away");
    Answer("status", c.rc, c.output);
    auto got = api->IsRunning();
    if (*c.error) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.error);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.running);
    }
    EXPECT_EQ(Calls(), c.program && c.config ? "csf [--status]\n" : "") << "no process without CSF's files";
    if (!c.program) fs::rename(std::string(kProgram) + ".away", kProgram);
    if (!c.config) fs::rename(std::string(kConfigFile) + ".away", kConfigFile);
  }
}

TEST_F(CSFWrapper, StatusTextOnStandardErrorAlsoCounts) {
  // This also writes an empty standard output, so the text that makes the result false can only
  // come from standard error.
  Answer("status", 0);
  WriteFile(ctl_ / "status.err", "csf and lfd have been disabled\n");
  auto got = New()->IsRunning();
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(*got);
}

TEST_F(CSFWrapper, ProgramThatCannotBeRunIsAnError) {
  // The file still exists, so the wrapper's check for it passes and the failure comes from
  // starting the program.
  chmod(kProgram, 0644);
  auto got = New()->IsRunning();
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().Message().find("permission denied"), std::string::npos) << got.error().Message();
}

// `config` is the whole text of csf.conf and `status_rc` the exit status of the status command.
struct SMTPCase {
  const char* config;
  int status_rc;
  bool enabled;
};

// The spaces around the equals sign are required, and more of them are accepted. Quotes of either
// kind are dropped, but a space inside them stays, so "1 " is not equal to 1. The name must match
// in full: LF_SMTP_BLOCK does not count.
TEST_F(CSFWrapper, IsSMTPBlockEnabled) {
  const SMTPCase cases[] = {
      {"SMTP_BLOCK = \"1\"\n", 0, true},
      {"# comment\n\nSMTP_BLOCK = '1'\n", 0, true},
      {"SMTP_BLOCK = 1\n", 0, true},
      {"  SMTP_BLOCK   =   \"1\"  \n", 0, true},
      {"SMTP_BLOCK = \"0\"\n", 0, false},
      {"SMTP_BLOCK=\"1\"\n", 0, false},
      {"SMTP_BLOCK = \"1 \"\n", 0, false},
      {"LF_SMTP_BLOCK = \"1\"\n", 0, false},
      {"#SMTP_BLOCK = \"1\"\n", 0, false},
      {"SMTP_BLOCK = \"1\"\n", 1, false},  // set, but CSF is stopped
      {"SMTP_BLOCK = \"1\"\n", 2, false},  // set, but the status run failed
  };
  auto api = New();
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.config << " status " << c.status_rc);
    WriteFile(kConfigFile, c.config);
    // The text says running in each case, so the last two differ from the first by exit status
    // alone.
    Answer("status", c.status_rc, "csf and lfd are running\n");
    EXPECT_EQ(api->IsSMTPBlockEnabled(), c.enabled);
  }
  fs::remove(kConfigFile);
  EXPECT_FALSE(api->IsSMTPBlockEnabled());
}

TEST_F(CSFWrapper, UnblockRunsDenyThenTemporaryRemovalWithTheAddressAsOneArgument) {
  auto api = New();
  ASSERT_TRUE(api->Unblock("192.0.2.7").has_value());
  EXPECT_EQ(Calls(), "csf [--denyrm] [192.0.2.7]\ncsf [--temprm] [192.0.2.7]\n");

  // Whatever the text holds, it reaches CSF as one argument and nothing
  // interprets it.
  ForgetCalls();
  std::string odd = "198.51.100.0/24; touch " + (ctl_ / "pwned") + " $(id)";
  ASSERT_TRUE(api->Unblock(odd).has_value());
  EXPECT_EQ(Calls(), fmt::format("csf [--denyrm] [{0}]\ncsf [--temprm] [{0}]\n", odd));
  // A shell that interpreted the text would have created this file.
  EXPECT_FALSE(fs::exists(ctl_ / "pwned"));
}

TEST_F(CSFWrapper, UnblockFailures) {
  auto api = New();
  Answer("denyrm", 1, "csf: 192.0.2.7 not found in csf.deny\n");
  auto st = api->Unblock("192.0.2.7");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(),
            "failed to remove IP from deny list during unblock: failed to remove IP from deny list: exit status 1, "
            "output: csf: 192.0.2.7 not found in csf.deny\n");
  EXPECT_EQ(Calls(), "csf [--denyrm] [192.0.2.7]\n") << "the temporary list is left alone";

  ForgetCalls();
  // Replaces the earlier answer, text included, so that the first removal succeeds and the second
  // is reached.
  Answer("denyrm", 0);
  Answer("temprm", 3, "locked\n");
  st = api->Unblock("192.0.2.7");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(),
            "failed to remove IP from temporary list during unblock: failed to remove IP from temporary list: exit "
            "status 3, output: locked\n");
  EXPECT_EQ(Calls(), "csf [--denyrm] [192.0.2.7]\ncsf [--temprm] [192.0.2.7]\n");

  // Without csf on the search path nothing runs.
  ForgetCalls();
  // The copy in /usr/sbin is still there; the removal fails because the command is looked up by
  // name.
  setenv("PATH", "/nonexistent", 1);
  st = api->Unblock("192.0.2.7");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(),
            "failed to remove IP from deny list during unblock: failed to remove IP from deny list: exec: \"csf\": "
            "executable file not found in $PATH, output: ");
  EXPECT_EQ(Calls(), "");
}

TEST_F(CSFWrapper, UnblockCommandIsKilledAfterFifteenSeconds) {
  WriteFile(ctl_ / "denyrm.out", "working\n");
  // The script prints its text before it sleeps, so the error can carry "working". It sleeps
  // through `exec`, so the process that is killed is the sleeper itself and no child is left
  // holding the output open.
  WriteFile(ctl_ / "denyrm.sleep", "60");
  auto start = std::chrono::steady_clock::now();
  auto st = New()->Unblock("192.0.2.7");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(),
            "failed to remove IP from deny list during unblock: failed to remove IP from deny list: context deadline "
            "exceeded, output: working\n");
  // The lower bound shows that the limit was waited out. The upper one lies well under the 60
  // seconds of sleep, so it holds only if the command was cut short.
  EXPECT_GE(took, std::chrono::seconds(15));
  EXPECT_LT(took, std::chrono::seconds(45));
}

}  // namespace
}  // namespace tarrowind::subsys::csf
