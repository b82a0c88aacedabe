#pragma once
// A private MariaDB server for tests and benchmarks: a fresh data directory
// in a temporary directory, the server on a loopback port and a socket
// there, stopped by its own process id. Also a runner for child programs
// that keeps their standard output and error apart.
#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quillgate::testing {

class MariaDBServer {
 public:
  // `port` 0 picks a free one.
  static base::Result<std::unique_ptr<MariaDBServer>> Start(int port = 0);
  ~MariaDBServer();
  MariaDBServer(const MariaDBServer&) = delete;
  MariaDBServer& operator=(const MariaDBServer&) = delete;

  int port() const { return port_; }
  const std::string& dir() const { return dir_; }
  // Runs one or more statements as the server's root user.
  base::Status Exec(std::string_view sql) const;
  // The first column of the first row of `sql`'s result.
  base::Result<std::string> QueryValue(std::string_view sql) const;

 private:
  MariaDBServer() = default;
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Runs argv without a shell, with this process's environment changed by
// `env` (an empty value removes the variable), and waits for it.
ProcessResult RunProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {});

// CREATE TABLE statements for a WordPress site's users and user-meta
// tables under `prefix` (quoted, so any prefix works), in the current
// database.
std::string WordPressUserTables(std::string_view prefix);

}  // namespace quillgate::testing
