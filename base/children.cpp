#include "base/children.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <map>
#include <mutex>

namespace base {
namespace {

struct Child {
  pid_t pid;
  int pidfd;
};

struct Children {
  std::mutex mu;
  uint64_t next = 0;
  std::map<uint64_t, Child> list;
};

// Never destroyed: the exit runs no destructors, and a thread may still hold
// a child when it comes.
Children& All() {
  static auto* c = new Children;
  return *c;
}

}  // namespace

ChildHold::ChildHold(pid_t pid, int pidfd) {
  auto& c = All();
  std::lock_guard lk(c.mu);
  id_ = ++c.next;
  c.list.emplace(id_, Child{pid, pidfd});
}

ChildHold& ChildHold::operator=(ChildHold&& o) noexcept {
  if (this != &o) {
    Release();
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

void ChildHold::Release() {
  if (id_ == 0) return;
  auto& c = All();
  std::lock_guard lk(c.mu);
  c.list.erase(id_);
  id_ = 0;
}

size_t HeldChildren() {
  auto& c = All();
  std::lock_guard lk(c.mu);
  return c.list.size();
}

void EndChildren() {
  auto& c = All();
  std::lock_guard lk(c.mu);
  for (const auto& [id, ch] : c.list) {
    // Through the pidfd where there is one: the number of a child that has
    // just been reaped may belong to someone else already.
    if (ch.pidfd >= 0)
      syscall(SYS_pidfd_send_signal, ch.pidfd, SIGKILL, nullptr, 0);
    else if (ch.pid > 0)
      kill(ch.pid, SIGKILL);
  }
}

}  // namespace base
