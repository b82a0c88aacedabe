/*
 * Runs the conntrack program once for each address filter, with the address as text, and sorts the
 * outcomes by exit status. Nothing found is an ordinary result and is only logged at debug level,
 * while other failures are collected and joined into one error. The object holds just the
 * program's name, so calls share no changing state.
 */
#include "tarrowind/subsys/conntrack/conntrack.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "tarrowind/common/command.h"
#include "tarrowind/logger/logger.h"

namespace tarrowind::subsys::conntrack {
namespace {

// The order in which the filters are tried. IPv4 uses all six, IPv6 only the first four.
constexpr const char* kFlags[] = {"--orig-src", "--orig-dst", "--reply-src", "--reply-dst", "--src-nat", "--dst-nat"};
bool IsNatFlag(std::string_view f) { return f == "--src-nat" || f == "--dst-nat"; }

class ConntrackCmd : public Wrapper {
 public:
  explicit ConntrackCmd(std::string program) : program_(std::move(program)) {}

  base::Status ResetConnection(std::span<const uint8_t> address) override {
    const auto [text, v4] = AddressText(address);
    std::vector<base::Error> errs;
    for (const char* flag : kFlags) {
      if (!v4 && IsNatFlag(flag)) continue;
      // The arguments are passed as a list, one element each. The deadline is for a single run, so
      // six IPv4 runs may take up to 30 seconds together.
      auto out = common::NewCommand()
                     .WithName(program_)
                     .WithArgs(std::vector<std::string>{"-D", flag, text})
                     .WithDeadline(std::chrono::seconds(5))
                     .Execute(base::Context::Background());
      if (out.ok()) {
        logger::S()->Debugf("conntrack -D {} {}: {}", flag, text, out.output);
        break;
      }
      // Exit status 1 is taken as "no entries matched", so the next filter is tried and no error
      // is recorded.
      if (ExitCode(*out.error) == 1) {
        logger::S()->Debugf("conntrack -D {} {}: no entries: {}", flag, text, out.output);
        continue;
      }
      errs.push_back(base::Errorf("conntrack -D {} {}: {}: {}", flag, text, *out.error, out.output));
    }
    if (errs.empty()) return {};
    return base::Fail(base::Error::Join(std::move(errs)));
  }

 private:
  static std::pair<std::string, bool> AddressText(std::span<const uint8_t> a) {
    // The IPv6 length is the larger one, so the buffer fits both families.
    char buf[INET6_ADDRSTRLEN] = {};
    if (a.size() == 4) {
      inet_ntop(AF_INET, a.data(), buf, sizeof buf);
      return {buf, true};
    }
    if (a.size() == 16) {
      static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
      if (std::equal(a.begin(), a.begin() + 12, kMapped)) {
        inet_ntop(AF_INET, a.data() + 12, buf, sizeof buf);
        return {buf, true};
      }
      inet_ntop(AF_INET6, a.data(), buf, sizeof buf);
      return {buf, false};
    }
    // What no address is: conntrack itself refuses it.
    return {"?", false};
  }

  static int ExitCode(const base::Error& e) {
    const auto* ee = e.As<common::ExitError>();
    // An error that carries no exit status gives -1, so it cannot be mistaken for "no entries" and
    // is reported.
    return ee ? ee->exit_code : -1;
  }

  std::string program_;
};

}  // namespace

std::shared_ptr<Wrapper> New(std::string program) { return std::make_shared<ConntrackCmd>(std::move(program)); }

}  // namespace tarrowind::subsys::conntrack
