#pragma once
// For tests of what a program does when another one has taken its port, or
// when its connections are cut.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "base/fdio.h"
#include "base/testing/testutil.h"

namespace qtel::testing {

// Listens on 127.0.0.1:`port` as soon as it is free (a program that died
// has let go of it), within `timeout`; an invalid descriptor when it never
// was.
inline base::UniqueFd TakeLoopbackPort(uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  base::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int on = 1;
  setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (!WaitUntil([&] { return bind(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0; }, timeout) ||
      listen(fd.Get(), 1) != 0)
    return base::UniqueFd();
  return fd;
}

// Cuts the TCP connections that the `ss` filter names (say {"sport", "=",
// ":4222"}) as an operator does with `ss -K`: the kernel aborts each socket
// and resets its peer, and both ends see the connection fail at once. How
// many sockets were cut; -1 when `ss` failed.
inline int CutConnections(const std::vector<std::string>& filter) {
  std::vector<std::string> argv = {"ss", "-K", "-H", "-tn"};
  argv.insert(argv.end(), filter.begin(), filter.end());
  auto r = RunCommand(argv);
  if (r.status != 0) return -1;
  return static_cast<int>(std::count(r.output.begin(), r.output.end(), '\n'));
}

}  // namespace qtel::testing
