// The generic socket's dispatcher fed every method's messages
// (generic_socket.h).
#include "tarrowind/fuzz/generic_socket.h"

namespace tarrowind::fuzz::generic_socket {
namespace {

// Each line's message straight to the dispatcher, lines the sensor would
// refuse included as far as they decode.
void Dispatch(std::string_view in) {
  auto o = MakeOptions(Scratch::Get().Path("direct.sock"));
  o.alertLookups = 1;
  // Started for its bus only: its socket is never written to.
  Running sensor(std::move(o));
  for (auto line : Split(in, "\n", 256)) {
    auto env = generic::schema::ToEnvelope(std::string(line));
    if (!env) continue;
    sensor->ProcessGenericMessage(**env);
  }
}

QTEL_FUZZ_TARGET("generic_dispatch", Dispatch, MakeSeeds, Init);

}  // namespace
}  // namespace tarrowind::fuzz::generic_socket
