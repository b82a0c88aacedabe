/*
 * Loads an embedded eBPF object, writes the port and the allowed users into its maps, and attaches
 * its two connect programs to a cgroup2 directory. Create fills a guard step by step, so an early
 * return lets the destructor release whatever was already acquired. The guard records links and
 * direct attachments separately because they are undone in different ways. Detaching needs both
 * the cgroup descriptor and the still open object, so those are closed last.
 */
#include "tarrowind/common/natsbus/bpf_guard.h"

#include <optional>
#include <utility>

#include "base/oserror.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace tarrowind::common::natsbus {

extern const uint8_t kRestrictNatsObject[];
extern const size_t kRestrictNatsObject_size;

namespace {

constexpr long kCgroup2Magic = 0x63677270;


// Drops libbpf's own messages; failures here are reported through the returned errors and the
// guard's log.
int QuietLibbpf(enum libbpf_print_level, const char*, va_list) { return 0; }

// A user's number, or none when the user is missing or its number is odd.
std::optional<uint32_t> LookupUID(const char* name) {
  struct passwd pw, *res = nullptr;
  std::vector<char> buf(16384);
  // A missing user is reported as success with a null `res`, so both checks are needed. The
  // strings in `pw` point into `buf`; only the number leaves this function.
  if (getpwnam_r(name, &pw, buf.data(), buf.size(), &res) != 0 || !res) return std::nullopt;
  return static_cast<uint32_t>(res->pw_uid);
}

}  // namespace

std::vector<uint32_t> AllowedSystemUIDs() {
  // When the process already runs as "_quorvan", that number is listed twice, for example {0, 990,
  // 990}. The map update in Create overwrites an existing key, so the repeat does no harm there.
  std::vector<uint32_t> uids{0};
  uint32_t self = geteuid();
  if (self != 0) uids.push_back(self);
  if (auto q = LookupUID("_quorvan"); q && *q != 0) uids.push_back(*q);
  return uids;
}

namespace {
// The kernel's major and minor version from /proc/version's text.
std::optional<std::pair<int, int>> KernelVersion(const std::string& path) {
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  int major = 0, minor = 0;
  if (!in.good() && text.empty()) return std::nullopt;
  // The patch level is ignored: "Linux version 5.6.19" gives {5, 6}. Text with another beginning
  // gives none, which callers treat as a kernel that is too old.
  if (std::sscanf(text.c_str(), "Linux version %d.%d", &major, &minor) != 2) return std::nullopt;
  return std::pair{major, minor};
}
}  // namespace

base::Status CheckKernelVersion(const std::string& path) {
  auto v = KernelVersion(path);
  // Major and minor fold into one number so that they compare in order: 4.16 gives 4016 and is
  // refused, 4.17 gives 4017 and 5.0 gives 5000, and both pass.
  if (v && v->first * 1000 + v->second >= 4017) return {};
  return base::Fail("kernel < 4.17");
}

bool HasBPFLinks(const std::string& path) {
  auto v = KernelVersion(path);
  return v && v->first * 1000 + v->second >= 5007;
}

base::Result<std::string> FindCgroup2(const GuardHost& host) {
  struct statfs fs {};
  if (statfs(host.cgroup_root.c_str(), &fs) == 0 && static_cast<long>(fs.f_type) == kCgroup2Magic)
    return host.cgroup_root;
  std::ifstream in(host.proc_mounts);
  if (!in) return base::Fail(base::WrapErrno("open " + host.proc_mounts));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ss(line);
    std::string dev, mnt, type;
    // The fields are device, mount point and type. The type decides, since the device field is
    // only a label: "cgroup2 /sys/fs/cgroup/unified cgroup2 rw 0 0" returns
    // "/sys/fs/cgroup/unified".
    if (ss >> dev >> mnt >> type && type == "cgroup2") return mnt;
  }
  return base::Fail("cgroup2 not mounted");
}

base::Result<std::unique_ptr<BPFGuard>> BPFGuard::Create(const std::vector<uint32_t>& uids, uint16_t port,
                                                          std::shared_ptr<logger::Logger> log,
                                                          const GuardHost& host) {
  if (auto k = CheckKernelVersion(host.proc_version); !k) return base::Fail(k.error());
  libbpf_set_print(QuietLibbpf);
  std::unique_ptr<BPFGuard> g(new BPFGuard());
  g->log_ = std::move(log);
  g->obj_ = bpf_object__open_mem(kRestrictNatsObject, kRestrictNatsObject_size, nullptr);
  if (!g->obj_) return base::Fail(base::Error::Wrap(base::WrapErrno("open object"), "load bpf spec"));
  if (bpf_object__load(g->obj_) != 0)
    return base::Fail(base::Error::Wrap(base::WrapErrno("load"), "create bpf collection"));
  bpf_map* allowed = bpf_object__find_map_by_name(g->obj_, "allowed_uids");
  bpf_map* port_map = bpf_object__find_map_by_name(g->obj_, "nats_port");
  if (!allowed || !port_map) return base::Fail("create bpf collection: maps missing");
  // Both maps are filled before anything is attached. A program attached with the port set but no
  // users listed would refuse everyone at that port. The map holds 16 users, so a 17th distinct
  // one fails the whole start.
  for (uint32_t uid : uids) {
    uint8_t one = 1;
    if (bpf_map__update_elem(allowed, &uid, sizeof uid, &one, sizeof one, BPF_ANY) != 0)
      return base::Fail(base::Error::Wrap(base::WrapErrno("update"), "populate allowed_uids"));
  }
  // The array has the single slot 0. The port goes in host byte order, because the program
  // converts it before comparing.
  uint32_t key = 0;
  if (bpf_map__update_elem(port_map, &key, sizeof key, &port, sizeof port, BPF_ANY) != 0)
    return base::Fail(base::Error::Wrap(base::WrapErrno("update"), "set nats_port"));
  std::string cgroup = host.attach_cgroup;
  if (cgroup.empty()) {
    auto root = FindCgroup2(host);
    if (!root) return base::Fail(base::Error::Wrap(root.error(), "find cgroup2"));
    cgroup = *root;
  }
  int fd = open(cgroup.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::Error::Wrap(base::WrapErrno("open " + cgroup), "attach cgroup"));
  // Stored at once so that the destructor closes it if a later step fails.
  g->cgroup_fd_ = fd;
  const bool links = HasBPFLinks(host.proc_version);
  for (const char* name : {"restrict_nats_connect", "restrict_nats_connect6"}) {
    bpf_program* prog = bpf_object__find_program_by_name(g->obj_, name);
    if (!prog) return base::Fail(base::Error::Wrap(base::Error(std::string(name) + ": not in the object"), "attach cgroup"));
    if (links) {
      bpf_link* link = bpf_program__attach_cgroup(prog, fd);
      if (link) {
        g->links_.push_back(link);
        continue;
      }
      // A kernel whose version names links it does not have (some vendor
      // kernels) still takes the older call.
      auto link_err = base::WrapErrno(name);
      const int prog_fd = bpf_program__fd(prog);
      const auto type = bpf_program__expected_attach_type(prog);
      // The link error was saved before this call could overwrite errno, so when both ways fail
      // the caller sees why the link was refused.
      if (bpf_prog_attach(prog_fd, fd, type, BPF_F_ALLOW_MULTI) != 0)
        return base::Fail(base::Error::Wrap(link_err, "attach cgroup"));
      g->direct_.push_back({prog_fd, static_cast<int>(type)});
      continue;
    }
    // The older call; other programs on the same hook keep running.
    const int prog_fd = bpf_program__fd(prog);
    const auto type = bpf_program__expected_attach_type(prog);
    if (bpf_prog_attach(prog_fd, fd, type, BPF_F_ALLOW_MULTI) != 0)
      return base::Fail(base::Error::Wrap(base::WrapErrno(name), "attach cgroup"));
    g->direct_.push_back({prog_fd, static_cast<int>(type)});
  }
  if (!links) g->log_->Info("bpf_guard: kernel without BPF links, programs attached to the cgroup directly");
  std::string list;
  for (size_t i = 0; i < uids.size(); ++i) list += (i ? ", " : "") + std::to_string(uids[i]);
  g->log_->Infof("bpf_guard: port {} restricted to UIDs [{}]", port, list);
  return g;
}

// Can run more than once: the lists are emptied and the descriptor goes back to -1, so a second
// pass finds nothing to do. The program descriptors belong to the object, so callers close the
// object after this.
void BPFGuard::DetachAll() {
  for (auto* l : links_) bpf_link__destroy(l);
  links_.clear();
  // Directly attached programs stay on the cgroup until detached, whatever
  // becomes of this process's descriptors.
  for (const auto& d : direct_) {
    // A failed detach is only logged, so the remaining programs are still tried.
    if (bpf_prog_detach2(d.prog_fd, cgroup_fd_, static_cast<bpf_attach_type>(d.attach_type)) != 0 && log_)
      log_->Warnf("bpf_guard: detach: {}", base::WrapErrno("detach").Message());
  }
  direct_.clear();
  if (cgroup_fd_ >= 0) close(cgroup_fd_);
  cgroup_fd_ = -1;
}

void BPFGuard::Stop() {
  // A null object marks a guard already stopped, so a repeated call neither detaches nor logs
  // again.
  if (!obj_) return;
  DetachAll();
  bpf_object__close(obj_);
  obj_ = nullptr;
  log_->Info("bpf_guard: stopped");
}

BPFGuard::~BPFGuard() {
  // A guard that failed half-way is released without the "stopped" line.
  DetachAll();
  if (obj_) bpf_object__close(obj_);
}

std::unique_ptr<BPFGuard> StartBPFGuard(const std::vector<uint32_t>& uids, uint16_t port,
                                        std::shared_ptr<logger::Logger> log, const GuardHost& host) {
  // `log` is passed as a copy, since Create moves its own parameter into the guard and the warning
  // below still needs a logger.
  auto g = BPFGuard::Create(uids, port, log, host);
  if (!g) {
    log->Warnf("bpf_guard: eBPF not available (expected on older kernels): {}", g.error());
    return nullptr;
  }
  return std::move(*g);
}

}  // namespace tarrowind::common::natsbus
