#pragma once
// The connect guard: a small eBPF program on the cgroup connect hooks that
// lets only allowed users open connections to the broker's loopback port.
// Best effort: where the kernel or host cannot run it, the broker runs
// without it.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "tarrowind/logger/logger.h"

struct bpf_object;
struct bpf_link;

namespace tarrowind::common::natsbus {

// Where the guard looks for things; tests point these elsewhere.
struct GuardHost {
  std::string proc_version = "/proc/version";
  std::string proc_mounts = "/proc/mounts";
  std::string cgroup_root = "/sys/fs/cgroup";
  // Attach here instead of the cgroup2 root (tests use a cgroup of their own).
  std::string attach_cgroup;
};

// 0, then the effective user when it is not 0, then "_quorvan" when that
// user exists and is not 0.
std::vector<uint32_t> AllowedSystemUIDs();

class BPFGuard {
 public:
  ~BPFGuard();
  BPFGuard(const BPFGuard&) = delete;
  BPFGuard& operator=(const BPFGuard&) = delete;

  // Detaches the program and unloads it; logs "bpf_guard: stopped".
  void Stop();

  // The start steps; the error says which step failed.
  static base::Result<std::unique_ptr<BPFGuard>> Create(const std::vector<uint32_t>& uids, uint16_t port,
                                                         std::shared_ptr<logger::Logger> log,
                                                         const GuardHost& host = {});

 private:
  BPFGuard() = default;
  // Kernels before 5.7 have no BPF links: the programs are attached to the
  // cgroup directly (several programs may share the hook) and detached
  // explicitly.
  struct DirectAttach {
    int prog_fd;
    int attach_type;
  };
  void DetachAll();
  bpf_object* obj_ = nullptr;
  std::vector<bpf_link*> links_;
  std::vector<DirectAttach> direct_;
  int cgroup_fd_ = -1;  // kept open for the direct detach
  std::shared_ptr<logger::Logger> log_;
};

// Starts the guard, or logs why it cannot and returns none.
std::unique_ptr<BPFGuard> StartBPFGuard(const std::vector<uint32_t>& uids, uint16_t port,
                                        std::shared_ptr<logger::Logger> log, const GuardHost& host = {});

// "kernel < 4.17" unless the text names 4.17 or later.
base::Status CheckKernelVersion(const std::string& proc_version_path);
// True when the kernel the text names has BPF links (5.7 and later).
bool HasBPFLinks(const std::string& proc_version_path);
// The cgroup2 root: cgroup_root itself when it is cgroup2, else the first
// cgroup2 mount in the mounts file, else "cgroup2 not mounted".
base::Result<std::string> FindCgroup2(const GuardHost& host);

}  // namespace tarrowind::common::natsbus
