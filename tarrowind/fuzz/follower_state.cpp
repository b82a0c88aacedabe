// The log follower's state file beside the log it follows: the offset to
// resume at, optionally with the followed file's device and inode numbers.
// The log's directory may belong to another user (OSSEC's alerts), so the
// text is outside input.
#include "base/fuzz/fuzz.h"
#include "tarrowind/common/filetail/filetail.h"
#include "tarrowind/fuzz/common.h"

namespace tarrowind::fuzz::follower_state {
namespace {

using namespace ::qtel::fuzz;
namespace ft = common::filetail;

void Run(std::string_view in) {
  const auto parsed = ft::ParseSavedPosition(in);
  // The follower seeks to the offset: only the end (-1) or a position in
  // the file is one it can resume at.
  if (parsed) QTEL_FUZZ_CHECK(parsed->Offset >= -1, "a saved offset before the start of the file");
  const auto& scratch = Scratch::Get();
  scratch.Write("a.log.filetail.state", in);
  const auto read = ft::ReadSavedPosition(scratch.Path("a.log.filetail.state"));
  // The file reader reads a few KiB at most; a text within that is read
  // whole and must be taken as the parser takes it.
  if (in.size() <= 4096) {
    QTEL_FUZZ_CHECK(read.has_value() == parsed.has_value(), "the file reader and the text parser disagree");
    if (read) QTEL_FUZZ_CHECK(parsed->Offset == read->Offset && parsed->File == read->File,
                              "the file reader and the text parser read different positions");
  }
  QTEL_FUZZ_CHECK(ft::SavedOffset(scratch.Path("a.log")) == (read ? std::optional(read->Offset) : std::nullopt),
                  "the saved offset is not the read position's");
}

Seeds MakeSeeds(const std::string&) {
  return {
      "0", "-1", "1234", " 42\n", "\t7\r\n", "9223372036854775807", "9223372036854775808", "-9223372036854775808",
      "12 2049 131074", "12 2049 131074\n", "12  2049 131074", "12 2049", "12 -1 5", "+5", "0x10", "1e3", "",
      "12 2049 131074 9", "5\n6", "007", "1 18446744073709551615 18446744073709551615",
      // An offset before the start once made every read fail.
      "-2",
  };
}

QTEL_FUZZ_TARGET("follower_state", Run, MakeSeeds, QuietLogs);

}  // namespace
}  // namespace tarrowind::fuzz::follower_state
