#include "base/testing/sandbox.h"

#include <fcntl.h>
#include <linux/if.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

namespace qtel::testing {
namespace {

bool g_active = false;
std::string g_reason = "not entered";
std::string g_root;

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

// /etc, /var and /usr stay the host's, seen through an overlay whose upper
// layer is private, so that mount points and files (a control panel's marker
// program in /usr/sbin) can be made without writing to the host.
std::string OverlayOver(const std::string& dir, const std::string& name) {
  std::string upper = g_root + "/" + name + "-upper", work = g_root + "/" + name + "-work";
  std::filesystem::create_directories(upper);
  std::filesystem::create_directories(work);
  std::string opts = fmt::format("lowerdir={},upperdir={},workdir={}", dir, upper, work);
  if (mount("overlay", dir.c_str(), "overlay", 0, opts.c_str()) != 0) return Errno("overlay " + dir);
  return "";
}

std::string LoopbackUp() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errno("socket");
  struct ifreq ifr {};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  int rc = ioctl(fd, SIOCGIFFLAGS, &ifr);
  if (rc == 0) {
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    rc = ioctl(fd, SIOCSIFFLAGS, &ifr);
  }
  close(fd);
  return rc == 0 ? "" : Errno("loopback up");
}

void Cleanup() {
  if (g_root.empty()) return;
  umount2(g_root.c_str(), MNT_DETACH);
  rmdir(g_root.c_str());
}

}  // namespace

const std::vector<std::string>& SandboxedPaths() {
  static const std::vector<std::string> paths = {
      "/run",           "/var/log/quorvantel", "/var/quorvantel", "/etc/sysconfig/quorvantel",
      "/etc/quorvantel", "/etc/csf",
      // control panels and the web shield
      "/usr/local/cpanel", "/usr/local/directadmin", "/var/cpanel", "/etc/cpanel", "/var/lib/verandafront",
      "/usr/share/quorvantel-calvernet",
  };
  return paths;
}

std::string EnterSandbox() {
  // A test's own child process (SpawnTestChild) stays in its parent's
  // namespaces, so that the two can reach each other.
  if (std::getenv(kInheritedSandboxEnv)) {
    g_active = true;
    g_reason.clear();
    return "";
  }
  if (geteuid() != 0) return g_reason = "not running as root";
  if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return g_reason = Errno("unshare");
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return g_reason = Errno("make / private");
  char tmpl[] = "/tmp/qtel-sandbox-XXXXXX";
  if (!mkdtemp(tmpl)) return g_reason = Errno("mkdtemp");
  g_root = tmpl;
  if (mount("tmpfs", g_root.c_str(), "tmpfs", 0, "mode=0755") != 0) return g_reason = Errno("tmpfs");
  atexit(Cleanup);
  for (const char* dir : {"/etc", "/var", "/usr"}) {
    std::string name = std::string(dir).substr(1);
    if (auto e = OverlayOver(dir, name); !e.empty()) return g_reason = e;
  }
  int n = 0;
  for (const auto& p : SandboxedPaths()) {
    std::string fresh = g_root + "/fresh" + std::to_string(n++);
    std::filesystem::create_directories(fresh);
    std::error_code ec;
    std::filesystem::create_directories(p, ec);
    if (mount(fresh.c_str(), p.c_str(), nullptr, MS_BIND, nullptr) != 0) return g_reason = Errno("bind " + p);
  }
  // /var/run is a link to /run on current systems; make sure it resolves.
  std::error_code ec;
  if (!std::filesystem::exists("/var/run", ec)) std::filesystem::create_directory_symlink("/run", "/var/run", ec);
  if (auto e = LoopbackUp(); !e.empty()) return g_reason = e;
  g_active = true;
  g_reason.clear();
  return "";
}

bool SandboxActive() { return g_active; }
const std::string& SandboxUnavailableReason() { return g_reason; }

}  // namespace qtel::testing
