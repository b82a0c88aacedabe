#pragma once
// ipset commands run in-process through the kernel IP sets' own library
// (libipset) over netlink, with the command texts and restore lines the
// ipset program takes. A run costs a netlink round trip instead of a program
// start, which dominated the latency of a single block. Outputs and failure
// texts read as the program's: the same listing lines, the same messages
// ("Error in line N: ..." in a restore) without the program's name and
// version in front. Unlike the program, a restore that fails at a line keeps
// the lines before it, even those the library still held for one set.
// Restores of plain additions and deletions that succeed share one session
// (its socket, and the types of the sets they touched), so that a list of
// one address costs one round trip to the kernel.
#include <memory>
#include <mutex>

#include "tarrowind/subsys/libipset/runner.h"

namespace tarrowind::subsys::libipset {

class SessionRunner : public Runner {
 public:
  SessionRunner();
  ~SessionRunner() override;

  RunOutput RunIpset(const std::string& args) override;
  // Reads the restore lines from the descriptor (not owned).
  RunOutput RunIpsetWithStdin(int stdin_fd) override;
  // Straight from the reader: no temporary file.
  RestoreOutput RunIpsetRestoreFrom(const Reader& read) override;
  base::Status RunIpsetStream(const std::string& args,
                              const std::function<base::Status(std::string_view)>& on_line) override;

 private:
  struct Kept;
  RunOutput Restore(const Reader& read);
  // Closes the kept session: whatever runs next may change what it knows.
  void Forget();

  // The library's parsers keep state of their own; one run at a time.
  std::mutex mu_;
  std::unique_ptr<Kept> kept_;  // under mu_
};

}  // namespace tarrowind::subsys::libipset
