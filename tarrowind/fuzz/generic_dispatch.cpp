// The generic socket's dispatcher fed every method's messages
// (generic_socket.h).
#include "tarrowind/fuzz/generic_socket.h"

namespace tarrowind::fuzz::generic_socket {
namespace {

// Each line's message straight to the dispatcher, lines the sensor would
// refuse included as far as they decode.
void Dispatch(std::string_view in) {
  for (auto line : Split(in, "\n", 256)) {
    auto env = generic::schema::ToEnvelope(std::string(line));
    if (!env) continue;
    Direct()->ProcessGenericMessage(**env);
  }
}

QTEL_FUZZ_TARGET("generic_dispatch", Dispatch, MakeSeeds, Init);

}  // namespace
}  // namespace tarrowind::fuzz::generic_socket
