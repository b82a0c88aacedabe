#pragma once
// The outside programs the process has started and still waits for. They
// end with it: a command cut off at the stop (a firewall batch half way)
// must not go on and act after its agent has gone, or under the next one.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace base {

// Holds one child on the list while it lives; dropped once the child has
// ended and been waited for.
class ChildHold {
 public:
  ChildHold() = default;
  // `pidfd` (not owned, -1 when there is none) names the child without the
  // risk of a reused process number; it must stay open while held.
  ChildHold(pid_t pid, int pidfd);
  ~ChildHold() { Release(); }
  ChildHold(ChildHold&& o) noexcept : id_(o.id_) { o.id_ = 0; }
  ChildHold& operator=(ChildHold&& o) noexcept;
  ChildHold(const ChildHold&) = delete;
  ChildHold& operator=(const ChildHold&) = delete;

  void Release();

 private:
  uint64_t id_ = 0;
};

// How many children are held now.
size_t HeldChildren();

// Kills every child on the list. For the process's last moments: it does
// not wait for them, and it takes no lock that a stalled thread could hold
// for long.
void EndChildren();

}  // namespace base
