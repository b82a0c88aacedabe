/*
 * Runs a throwaway MariaDB server for tests. Start makes a temporary directory, fills a data
 * directory with RunProcess, then forks the server itself, because the server must keep running
 * while RunProcess waits for its child to end. Exec and QueryValue each open a fresh root
 * connection over the socket in that directory, and Start uses Exec to learn when the server
 * answers. The destructor stops the server and deletes the directory, which also cleans up after a
 * Start that fails midway.
 */
#include "quillgate/testing/mariadb.h"

#include "base/testing/testutil.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <mysql.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace quillgate::testing {
namespace {

std::string Tail(const std::string& path, size_t max = 2000) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  return s.size() > max ? s.substr(s.size() - max) : s;
}

// The pointers refer into `v`, which must outlive the result and stay unchanged. The closing null
// ends the list for the exec and spawn calls.
std::vector<char*> CStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Inherited entries whose name is in `changes` are left out first, so a new value never sits
// beside the old one: with {"A": "1", "B": ""}, A is replaced and B disappears.
std::vector<std::string> Environment(const std::map<std::string, std::string>& changes) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    std::string_view kv = *e;
    if (!changes.contains(std::string(kv.substr(0, kv.find('='))))) out.emplace_back(kv);
  }
  for (const auto& [k, v] : changes)
    if (!v.empty()) out.push_back(k + "=" + v);
  return out;
}

// Follows the shell's convention: a child killed by SIGKILL (9) gives 137.
int Status(int wstatus) {
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
  return -1;
}

struct ConnCloser {
  void operator()(MYSQL* m) const { mysql_close(m); }
};

}  // namespace

std::string WordPressUserTables(std::string_view prefix) {
  std::string p;
  for (char c : prefix) {
    // A backtick inside a quoted name is written twice, so the prefix a`b_ yields the quoted table
    // name `a``b_users`.
    if (c == '`') p += '`';
    p += c;
  }
  return fmt::format(
      "CREATE TABLE `{0}users` (\n"
      "  ID BIGINT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY,\n"
      "  user_login VARCHAR(60) NOT NULL DEFAULT '',\n"
      "  user_pass VARCHAR(255) NOT NULL DEFAULT '',\n"
      "  KEY user_login_key (user_login));\n"
      "CREATE TABLE `{0}usermeta` (\n"
      "  umeta_id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY,\n"
      "  user_id BIGINT UNSIGNED NOT NULL DEFAULT 0,\n"
      "  meta_key VARCHAR(255) DEFAULT NULL,\n"
      "  meta_value LONGTEXT,\n"
      "  KEY user_id (user_id), KEY meta_key (meta_key(191)));\n",
      p);
}

ProcessResult RunProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  ProcessResult r;
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  std::vector<std::string> args = argv, envs = Environment(env);
  auto cargs = CStrings(args), cenv = CStrings(envs);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, cargs[0], &fa, nullptr, cargs.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop its write ends, or the reads below would never reach end of file.
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(out[0]);
    close(err[0]);
    r.err = fmt::format("spawn {}: {}", argv[0], std::strerror(rc));
    return r;
  }
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open_fds = 2;
  char buf[4096];
  // Both pipes are drained together: reading one to its end first could hang once the child filled
  // the other and blocked. End of file comes only when no process holds the write end any more,
  // and that includes children of the child that inherited it.
  while (open_fds > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  r.status = Status(wstatus);
  return r;
}

base::Result<std::unique_ptr<MariaDBServer>> MariaDBServer::Start(int port) {
  std::unique_ptr<MariaDBServer> s(new MariaDBServer());
  char tmpl[] = "/tmp/quillgate-mariadb-XXXXXX";
  if (!mkdtemp(tmpl)) return base::Fail(fmt::format("mkdtemp: {}", std::strerror(errno)));
  s->dir_ = tmpl;
  s->port_ = port != 0 ? port : qtel::testing::FreePort();
  // RootConnection builds the same socket path from dir_; both must change together.
  const std::string data = s->dir_ + "/data", sock = s->dir_ + "/mysqld.sock";
  // A small buffer pool: the tests hold a few rows. Temporary tables stay in
  // the server's own directory, apart from other servers running meanwhile.
  const std::string tmp = s->dir_ + "/tmp";
  std::filesystem::create_directories(tmp);
  const std::vector<std::string> tuning = {"--innodb-buffer-pool-size=16M", "--tmpdir=" + tmp};

  // Password authentication for root, rather than the unix_socket plugin, keeps RootConnection's
  // login independent of the system user running the tests.
  std::vector<std::string> install = {"mariadb-install-db",
                                      "--no-defaults",
                                      "--datadir=" + data,
                                      "--user=root",
                                      "--auth-root-authentication-method=normal",
                                      "--skip-test-db"};
  install.insert(install.end(), tuning.begin(), tuning.end());
  auto res = RunProcess(install);
  if (res.status != 0) return base::Fail(fmt::format("mariadb-install-db: {}{}", res.out, res.err));

  std::vector<std::string> args = {"mariadbd",
                                   "--no-defaults",
                                   "--datadir=" + data,
                                   "--user=root",
                                   "--bind-address=127.0.0.1",
                                   fmt::format("--port={}", s->port_),
                                   "--socket=" + sock,
                                   "--pid-file=" + s->dir_ + "/mysqld.pid",
                                   "--log-error=" + s->dir_ + "/error.log",
                                   "--skip-name-resolve",
                                   "--skip-log-bin"};
  args.insert(args.end(), tuning.begin(), tuning.end());
  // The argument array is built before the fork, so that the child only makes system calls and
  // allocates nothing, even if another thread held the allocator's lock at that moment.
  auto cargs = CStrings(args);
  const std::string early_log = s->dir_ + "/stderr.log";
  // The server dies with the process that started it, so a test that
  // crashes leaves no server behind.
  s->pid_ = fork();
  if (s->pid_ == 0) {
    // Linux sends this signal when the thread that forked ends, so Start belongs on a thread that
    // outlives the server. The setting survives the exec.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    int devnull = open("/dev/null", O_RDWR);
    int log = open(early_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(devnull, 0);
    dup2(devnull, 1);
    dup2(log, 2);
    execvp(cargs[0], cargs.data());
    _exit(127);
  }
  const int rc = s->pid_ < 0 ? errno : 0;
  if (rc != 0) return base::Fail(fmt::format("spawn mariadbd: {}", std::strerror(rc)));

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    int wstatus = 0;
    if (waitpid(s->pid_, &wstatus, WNOHANG) == s->pid_) {
      // The child has been reaped, so its id may be reused; -1 keeps the destructor from
      // signalling an unrelated process.
      s->pid_ = -1;
      return base::Fail(fmt::format("mariadbd exited: {}{}", Tail(early_log), Tail(s->dir_ + "/error.log")));
    }
    // The socket file can appear before the server takes queries, so only an answered query counts
    // as started.
    if (access(sock.c_str(), F_OK) == 0 && s->Exec("SELECT 1")) return s;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return base::Fail(fmt::format("mariadbd did not start: {}", Tail(s->dir_ + "/error.log")));
}

// waitpid returns 0 while the server still runs. The server gets ten seconds to shut down after
// SIGTERM before SIGKILL follows, and its files are removed only after that wait.
MariaDBServer::~MariaDBServer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int wstatus = 0;
    while (waitpid(pid_, &wstatus, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &wstatus, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

namespace {

base::Result<std::unique_ptr<MYSQL, ConnCloser>> RootConnection(const std::string& dir) {
  std::unique_ptr<MYSQL, ConnCloser> m(mysql_init(nullptr));
  mysql_optionsv(m.get(), MYSQL_SET_CHARSET_NAME, "utf8mb4");
  const std::string sock = dir + "/mysqld.sock";
  if (!mysql_real_connect(m.get(), "localhost", "root", "", nullptr, 0, sock.c_str(), CLIENT_MULTI_STATEMENTS))
    return base::Fail(fmt::format("connect: {}", mysql_error(m.get())));
  return m;
}

}  // namespace

// Session state, such as a database chosen with USE, lasts for one call only, because each call
// has its own connection.
base::Status MariaDBServer::Exec(std::string_view sql) const {
  auto m = RootConnection(dir_);
  if (!m) return base::Fail(m.error());
  if (mysql_real_query(m->get(), sql.data(), sql.size()) != 0)
    return base::Fail(fmt::format("query: {}", mysql_error(m->get())));
  // The first statement's error shows in mysql_real_query, a later one's only here:
  // mysql_next_result gives 0 for another result, -1 at the end and a positive number on error.
  // Statements before the failing one have already run.
  for (;;) {
    if (MYSQL_RES* res = mysql_store_result(m->get())) mysql_free_result(res);
    int next = mysql_next_result(m->get());
    if (next > 0) return base::Fail(fmt::format("query: {}", mysql_error(m->get())));
    if (next < 0) break;
  }
  return {};
}

base::Result<std::string> MariaDBServer::QueryValue(std::string_view sql) const {
  auto m = RootConnection(dir_);
  if (!m) return base::Fail(m.error());
  if (mysql_real_query(m->get(), sql.data(), sql.size()) != 0)
    return base::Fail(fmt::format("query: {}", mysql_error(m->get())));
  std::unique_ptr<MYSQL_RES, decltype(&mysql_free_result)> res(mysql_store_result(m->get()), mysql_free_result);
  // No result set, no row and SQL NULL all end as the same error, while an empty string is a valid
  // value.
  MYSQL_ROW row = res ? mysql_fetch_row(res.get()) : nullptr;
  if (row == nullptr || row[0] == nullptr) return base::Fail("query: no value");
  return std::string(row[0]);
}

}  // namespace quillgate::testing
