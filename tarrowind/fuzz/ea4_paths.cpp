// cPanel's EasyApache 4 paths file ("key = value" lines) and the audit log
// path the agent follows that it gives.
#include "base/fuzz/fuzz.h"
#include "tarrowind/common/panel.h"
#include "tarrowind/fuzz/common.h"

namespace tarrowind::fuzz::ea4_paths {
namespace {

using namespace ::qtel::fuzz;

// Looks at the two ends only, so whitespace inside a text is allowed. An empty text counts as
// trimmed, and that test must come first because front() and back() need at least one character.
bool Trimmed(std::string_view s) {
  constexpr std::string_view ws = " \t\n\v\f\r";
  return s.empty() || (ws.find(s.front()) == std::string_view::npos && ws.find(s.back()) == std::string_view::npos);
}

// Checks what must hold for any input: the shape of each parsed pair, then the log path derived
// from the pairs. No path at all is a valid outcome.
void Run(std::string_view in) {
  const auto paths = common::ParseEA4Paths(in);
  for (const auto& [k, v] : paths) {
    QTEL_FUZZ_CHECK(Trimmed(k) && Trimmed(v), "an untrimmed key or value");
    // As a key holds no "=", a line can only be split at its first one. A value may hold more:
    // "dir_logs = /a=b" can give the value "/a=b".
    QTEL_FUZZ_CHECK(k.find_first_of("=\n") == std::string::npos, "a key holds a separator");
    QTEL_FUZZ_CHECK(v.find('\n') == std::string::npos, "a value runs over its line");
  }
  const auto log = common::EA4AuditLogPath(paths);
  if (!log) return;
  // A NUL would end the path early once it is passed to a system call as a C string, so the file
  // opened would not be the one named.
  QTEL_FUZZ_CHECK(log->starts_with('/') && log->find('\0') == std::string::npos,
                  "the audit log path is not absolute: " + *log);
  // The slash is part of the suffix, so the file name must match as a whole;
  // "/x/old_modsec_audit.log" would fail.
  QTEL_FUZZ_CHECK(log->ends_with("/modsec_audit.log"), "the audit log is not named modsec_audit.log: " + *log);
}

Seeds MakeSeeds(const std::string&) {
  // The seed with a NUL in it needs its explicit length, as a plain literal would end there.
  return {
      "dir_conf = /etc/apache2/conf\ndir_conf_includes = /etc/apache2/conf.d/includes\n"
      "dir_conf_userdata = /etc/apache2/conf.d/userdata\ndir_docroot = /var/www/html\n"
      "dir_logs = /etc/apache2/logs\ndir_modules = /etc/apache2/modules\ndir_run = /run/apache2\n"
      "file_access_log = /etc/apache2/logs/access_log\nfile_conf = /etc/apache2/conf/httpd.conf\n"
      "bin_httpd = /usr/sbin/httpd\nbin_apachectl = /usr/sbin/apachectl\n",
      "# comment\r\ndir_logs=/var/log/apache2\r\n", "dir_logs =\n", "dir_logs = logs\n", "dir_logs = /a/../../b/.\n",
      "dir_logs = /x\ndir_logs = /y\n", "dir_logs = /\n", "=\n==\n = = \n", "dir_logs = /a=b\n", "no separator",
      std::string("dir_logs = /a\0b\n", 15), "\tdir_logs\t=\t/srv/logs/\t\n",
  };
}

QTEL_FUZZ_TARGET("ea4_paths", Run, MakeSeeds, QuietLogs);

}  // namespace
}  // namespace tarrowind::fuzz::ea4_paths
