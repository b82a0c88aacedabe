#pragma once
// How the agent runs ipset commands: with an argument text and the whole
// output, as a restore batch of lines, or with the output handed over line
// by line. DefaultRunner starts the ipset program (every run has the same
// limit); SessionRunner (session_runner.h) speaks to the kernel in-process.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/textfmt.h"

namespace tarrowind::subsys::libipset {

// The program's output and, when it failed, the error.
// An ipset command text as the program's arguments: every run of white space
// ends one argument, so leading or trailing white space gives an empty one.
std::vector<std::string> SplitArgs(const std::string& text);

struct RunOutput {
  std::string output;
  std::optional<base::Error> error;
  bool ok() const { return !error; }
};

class Runner {
 public:
  virtual ~Runner() = default;
  // Argument texts are split at runs of white space, one argument per piece.
  virtual RunOutput RunIpset(const std::string& args) = 0;
  // "ipset restore" with `stdin_fd` (not owned) as its standard input.
  virtual RunOutput RunIpsetWithStdin(int stdin_fd) = 0;
  // "ipset restore" of the input `read` hands over: each call fills up to
  // `n` bytes of `buf` and answers how many, 0 at the end. By default the
  // input goes to RunIpsetWithStdin through an unlinked temporary file named
  // "ipset-restore-*" in $TMPDIR (else /tmp); failures of the file itself
  // come back in `file_error`.
  struct RestoreOutput {
    RunOutput run;
    std::optional<base::Error> file_error;
  };
  using Reader = std::function<size_t(char* buf, size_t n)>;
  virtual RestoreOutput RunIpsetRestoreFrom(const Reader& read);
  // The same with these lines (each ending in a line feed).
  RestoreOutput RunIpsetRestore(std::string_view lines);
  virtual base::Status RunIpsetStream(const std::string& args,
                                      const std::function<base::Status(std::string_view)>& on_line) = 0;
};

inline constexpr std::chrono::seconds kRunLimit{600};

class DefaultRunner : public Runner {
 public:
  // `program` empty: the ipset program, looked up for every run.
  explicit DefaultRunner(base::Duration limit = kRunLimit, std::string program = "")
      : limit_(limit), program_(std::move(program)) {}

  RunOutput RunIpset(const std::string& args) override;
  RunOutput RunIpsetWithStdin(int stdin_fd) override;
  base::Status RunIpsetStream(const std::string& args,
                              const std::function<base::Status(std::string_view)>& on_line) override;

 private:
  std::string Program() const;
  base::Duration limit_;
  std::string program_;
};

}  // namespace tarrowind::subsys::libipset
