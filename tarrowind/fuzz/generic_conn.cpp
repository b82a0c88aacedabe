// Bytes a local peer writes on the agent's generic socket (generic_socket.h).
#include "tarrowind/fuzz/generic_socket.h"

namespace tarrowind::fuzz::generic_socket {
namespace {

int Dial() {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  const auto path = Scratch::Get().Path("generic.sock");
  std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  QTEL_FUZZ_CHECK(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0, "the generic socket refuses");
  return fd;
}

// What a peer does: writes its bytes, ends its side and reads the replies
// until the sensor closes the connection.
void Conn(std::string_view in) {
  Running sensor(MakeOptions(Scratch::Get().Path("generic.sock")));
  int fd = Dial();
  while (!in.empty()) {
    ssize_t n = ::send(fd, in.data(), in.size(), MSG_NOSIGNAL);
    if (n <= 0) break;  // closed by the sensor after a refused line
    in.remove_prefix(static_cast<size_t>(n));
  }
  ::shutdown(fd, SHUT_WR);
  char buf[4096];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
  ::close(fd);
}

QTEL_FUZZ_TARGET("generic_conn", Conn, MakeSeeds, Init);

}  // namespace
}  // namespace tarrowind::fuzz::generic_socket
