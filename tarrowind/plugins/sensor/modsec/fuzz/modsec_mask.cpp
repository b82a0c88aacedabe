// Masking: the first byte picks the function, the rest is its text.
#include <cstdlib>
#include <cstring>

#include "base/fuzz/fuzz.h"
#include "base/textfmt.h"
#include "tarrowind/fuzz/common.h"
#include "tarrowind/plugins/sensor/modsec/fuzz/harness.h"
#include "tarrowind/plugins/sensor/modsec/obfuscate.h"

namespace tarrowind::plugins::sensor::modsec::fuzz::mask_target {
namespace {

bool IsCredentialByte(unsigned char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'); }

void Run(std::string_view raw) {
  namespace m = tarrowind::plugins::sensor::modsec;
  if (raw.empty()) return;
  const std::string_view in = raw.substr(1);
  switch (static_cast<unsigned char>(raw[0]) % 4) {
    case 0: {
      // No ASCII letter or digit of the text survives outside the tokens
      // and their run lengths.
      const std::string out = m::ObfuscateItem(in);
      size_t i = 0;
      while (i < out.size()) {
        bool token = false;
        for (std::string_view t : {"[space]", "[tab]", "[LF]", "[CR]", "[NULL]", "[chr]", "[digit]"}) {
          if (std::string_view(out).substr(i, t.size()) != t) continue;
          i += t.size();
          token = true;
          // A run length: "{", digits, "}". A brace of the text itself
          // may follow a token too, and is then just a character.
          if ((t == "[chr]" || t == "[digit]") && i < out.size() && out[i] == '{') {
            size_t q = i + 1;
            while (q < out.size() && out[q] >= '0' && out[q] <= '9') ++q;
            if (q > i + 1 && q < out.size() && out[q] == '}') i = q + 1;
          }
          break;
        }
        if (token) continue;
        if (IsCredentialByte(static_cast<unsigned char>(out[i]))) std::abort();
        ++i;
      }
      break;
    }
    case 1:
      (void)m::ObfuscateCookie(in);
      break;
    case 2:
      if (m::PayloadForLog(in).size() > m::kMaxLoggedPayloadBytes + 64) std::abort();
      break;
    default: {
      std::vector<tarrowind::messages::Incident> incidents(1);
      incidents[0].Message = std::string(in);
      incidents[0].Advanced.Headers = tarrowind::messages::HeadersData{{"Cookie", std::string(in)},
                                                                       {"authorization", std::string(in)}};
      m::fuzz::Consume(incidents, base::IsValidUTF8(in));
      break;
    }
  }
}

std::vector<std::string> MakeSeeds(const std::string& samples) { return Seeds("mask", samples); }

QTEL_FUZZ_TARGET("modsec_mask", Run, MakeSeeds, ::tarrowind::fuzz::QuietLogs);

}  // namespace
}  // namespace tarrowind::plugins::sensor::modsec::fuzz::mask_target
