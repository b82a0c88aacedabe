/*
 * Detects flips of a feature flag and restarts the service that depends on it. A reconciler reads
 * the flag from a plain text file, compares it with the state it last acted on, and calls its
 * restart action only when the two differ. Seeding that state before the first check lets a flip
 * that happens in between be noticed. The force_morvexa_stack transition takes a separate path:
 * its caller supplies both states, and a scan for drop-in files only adds warnings before the
 * restart.
 */
#include "tarrowind/plugins/feature_flags/restarts.h"

#include <cerrno>
#include <filesystem>


#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include "base/linereader.h"
#include "base/oserror.h"
#include "tarrowind/common/command.h"

namespace tarrowind::plugins::featureflags {

RestartAction RestartService(std::string service, base::Duration timeout) {
  return [service = std::move(service), timeout](const base::Context& ctx) -> base::Status {
    auto out = common::NewCommand().WithName("systemctl").WithArgs("restart", service).WithDeadline(timeout).Execute(ctx);
    if (!out.ok()) return base::Fail(*out.error);
    return {};
  };
}

base::Result<bool> ReadProactiveFlag(const std::string& path, const std::string& flag) {
  constexpr size_t kMaxLine = 64 * 1024;
  auto opened = base::OpenRegularFile(path);
  if (!opened) {
    if (base::IsErrno(opened.error(), ENOENT)) return false;
    return base::Fail(opened.error());
  }
  const int fd = *opened;
  // Kept across reads, so a line split by the end of the 8192-byte buffer is still compared whole.
  std::string line;
  char buf[8192];
  bool found = false;
  auto check = [&] {
    // Lets a file with CRLF line ends match too: "flag\r" is compared as "flag".
    if (!line.empty() && line.back() == '\r') line.pop_back();
    found = found || line == flag;
    line.clear();
  };
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close() may overwrite errno.
      int err = errno;
      ::close(fd);
      return base::Fail(base::PathError("read", path, err));
    }
    if (n == 0) break;
    for (ssize_t i = 0; i < n && !found; ++i) {
      if (buf[i] == '\n') {
        check();
        continue;
      }
      line += buf[i];
      // Bounds memory on a file without newlines: 65536 bytes are accepted, the next one fails the
      // read. A match on an earlier line ends the loop before this can happen.
      if (line.size() > kMaxLine) {
        ::close(fd);
        return base::Fail(base::LineTooLong(kMaxLine));
      }
    }
    if (found) break;
  }
  ::close(fd);
  // The last line may lack its newline, so what is left at end of file is checked here.
  if (!found && !line.empty()) check();
  return found;
}

void ProactiveReconciler::SeedLastApplied(const std::string& path) {
  if (auto on = ReadProactiveFlag(path, flag)) last_applied = *on;
}

void ProactiveReconciler::MaybeApply(const base::Context& ctx, const logger::Logger& log, const std::string& path) {
  if (ctx.Done()) return;
  auto on = ReadProactiveFlag(path, flag);
  if (!on) {
    log.Errorf("failed to read {} for {}; will retry on next sync: {}", path, base::Quote(flag), on.error());
    return;
  }
  // With no known earlier state there is no flip to act on: the first successful read becomes the
  // baseline, without a restart.
  if (!last_applied) {
    last_applied = *on;
    return;
  }
  if (*last_applied == *on) return;
  log.Warnf("proactive flag {} transitioned {} -> {}; restarting {}", base::Quote(flag),
            base::FormatBool(*last_applied), base::FormatBool(*on), service);
  // On failure last_applied keeps the old state, so the next call sees the same difference and
  // tries again.
  if (auto s = restart(ctx); !s) {
    log.Errorf("failed to restart {} after {} flipped; will retry on next sync: {}", service, base::Quote(flag),
               s.error());
    return;
  }
  last_applied = *on;
}

std::vector<ProactiveReconciler> ProactiveReconcilers() {
  return {{"proactive_db_scan", "quorvantel-php-daemon", RestartService("quorvantel-php-daemon", kRestartTimeout),
           std::nullopt}};
}

base::Status HandleForceMorvexaStackTransition(const base::Context& ctx, const logger::Logger& log, bool from,
                                               bool to, const std::string& dropin_dir, const RestartAction& restart) {
  namespace fs = std::filesystem;
  log.Warnf("force_morvexa_stack transitioned {} -> {}; restarting {}", base::FormatBool(from), base::FormatBool(to),
            kMorvexaResidentService);
  std::error_code ec;
  std::vector<std::string> confs;
  fs::directory_iterator it(dropin_dir, ec);
  if (ec) {
    if (ec != std::errc::no_such_file_or_directory)
      log.Warnf("could not scan {} for drop-in overrides: {}", dropin_dir, base::PathError("open", dropin_dir, ec.value()));
  } else {
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
      std::error_code sec;
      // The link itself is examined, not its target, so a symlink named *.conf counts even when it
      // points to a directory.
      if (it->symlink_status(sec).type() == fs::file_type::directory) continue;
      auto name = it->path().filename().string();
      if (name.size() >= 5 && name.ends_with(".conf")) confs.push_back(name);
    }
    // Directory iteration has no defined order; sorting keeps the logged list stable.
    std::sort(confs.begin(), confs.end());
    if (!confs.empty()) {
      std::string joined;
      for (const auto& c : confs) joined += (joined.empty() ? "" : ", ") + c;
      log.Warnf("{} has systemd drop-in overrides; FF flip may be ineffective. Files: {}", dropin_dir, joined);
    }
  }
  return restart(ctx);
}

}  // namespace tarrowind::plugins::featureflags
