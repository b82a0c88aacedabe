// A WordPress user's capabilities as the site's database stores them: PHP's
// serialization format.
#include "base/fuzz/fuzz.h"
#include "quillgate/database.h"
#include "quillgate/phpserialize.h"

namespace quillgate::fuzz::php_capabilities {
namespace {

using namespace ::qtel::fuzz;

// Input that does not decode ends here. A decoded value goes through both consumers with the
// results dropped, so a run can only fail by crashing or hanging.
void Run(std::string_view in) {
  auto v = Unserialize(in);
  if (!v) return;
  (void)FormatPHPValue(*v);
  (void)CapabilitySet(*v);
}

// Arrays nested `n` deep.
std::string Nested(int n) {
  // Each round opens a one-element array whose value is the next array, so n = 2 gives
  // a:1:{i:0;a:1:{i:0;N;}} with as many closing braces as openings.
  std::string out;
  for (int i = 0; i < n; ++i) out += "a:1:{i:0;";
  out += "N;";
  return out + std::string(static_cast<size_t>(n), '}');
}

// The seeds mix well-formed values with a cut-off array, the lowest 64-bit integer and 70 levels
// of nesting.
Seeds MakeSeeds(const std::string&) {
  return {
      "a:1:{s:13:\"administrator\";b:1;}",
      "a:3:{s:6:\"editor\";b:1;s:6:\"author\";b:0;i:5;s:1:\"x\";}",
      "a:2:{i:0;s:10:\"subscriber\";i:1;d:1.5;}",
      "O:8:\"stdClass\":1:{s:4:\"role\";s:5:\"admin\";}",
      "a:1:{s:1:\"a\";a:1:{s:1:\"b\";a:1:{s:1:\"c\";N;}}}",
      "a:2:{i:0;a:0:{}i:1;R:2;}", "E:11:\"Suit:Hearts\";", "C:3:\"Foo\":5:{abcde}", "i:-9223372036854775808;",
      "d:INF;", "d:-1.0E+25;", "s:5:\"short\";", "a:1:{", "b:2;", "  N;  ",
      Nested(70),
  };
}

QTEL_FUZZ_TARGET("php_capabilities", Run, MakeSeeds);

}  // namespace
}  // namespace quillgate::fuzz::php_capabilities
