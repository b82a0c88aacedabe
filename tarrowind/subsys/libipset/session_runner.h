#pragma once
// ipset commands run in-process through the kernel IP sets' own library
// (libipset) over netlink, with the command texts and restore lines the
// ipset program takes. A run costs a netlink round trip instead of a program
// start, which dominated the latency of a single block. Outputs and failure
// texts read as the program's: the same listing lines, the same messages
// ("Error in line N: ..." in a restore) without the program's name and
// version in front. Unlike the program, a restore that fails at a line keeps
// the lines before it, even those the library still held for one set.
#include <mutex>

#include "tarrowind/subsys/libipset/runner.h"

namespace tarrowind::subsys::libipset {

class SessionRunner : public Runner {
 public:
  SessionRunner();

  RunOutput RunIpset(const std::string& args) override;
  // Reads the restore lines from the descriptor (not owned).
  RunOutput RunIpsetWithStdin(int stdin_fd) override;
  // Straight from the reader: no temporary file.
  RestoreOutput RunIpsetRestoreFrom(const Reader& read) override;
  base::Status RunIpsetStream(const std::string& args,
                              const std::function<base::Status(std::string_view)>& on_line) override;

 private:
  // The library's parsers keep state of their own; one run at a time.
  std::mutex mu_;
};

}  // namespace tarrowind::subsys::libipset
