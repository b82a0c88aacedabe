// Bytes a local peer writes on the agent's generic socket (generic_socket.h).
#include "tarrowind/fuzz/generic_socket.h"

#include <sys/socket.h>

#include "base/fdio.h"

namespace tarrowind::fuzz::generic_socket {
namespace {

// What a peer does: writes its bytes, ends its side and reads the replies
// until the sensor closes the connection.
void Conn(std::string_view in) {
  Running sensor(MakeOptions(Scratch::Get().Path("generic.sock")));
  const auto ctx = base::Context::Background();
  auto fd = base::DialUnix(ctx, Scratch::Get().Path("generic.sock"));
  QTEL_FUZZ_CHECK(fd.has_value(), "the generic socket refuses");
  // A write fails once the sensor closed the connection after a refused line.
  (void)base::WriteAll(ctx, fd->Get(), in);
  ::shutdown(fd->Get(), SHUT_WR);
  char buf[4096];
  for (auto n = base::Read(ctx, fd->Get(), buf); n && *n > 0; n = base::Read(ctx, fd->Get(), buf)) {
  }
}

QTEL_FUZZ_TARGET("generic_conn", Conn, MakeSeeds, Init);

}  // namespace
}  // namespace tarrowind::fuzz::generic_socket
