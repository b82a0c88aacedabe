// The real quillgate program against a private MariaDB server, a stand-in
// error-reporting service and a capture of the local system log.
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <cstdio>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "base/sentry/fakeserver.h"
#include "base/testing/sandbox.h"
#include "base/testing/testutil.h"
#include "quillgate/testing/mariadb.h"

namespace quillgate {
namespace {

using qtel::testing::TempDir;
using qtel::testing::WriteFile;
using testing::MariaDBServer;
using testing::ProcessResult;

// Takes each byte as unsigned so that it gives exactly two digits. A dash in a login becomes 2d
// and cannot be mistaken for the dashes between the argument's fields.
std::string Hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

// What the program writes to the local system log. /dev is replaced, inside
// this test process's private mount namespace only, by an overlay of itself
// in which a datagram socket takes the place of /dev/log.
class SyslogSink {
 public:
  // Each step builds on the ones before. On an early return s is destroyed, and its destructor
  // undoes what was done so far, judging by root_, overlaid_ and fd_; so each of these is set as
  // soon as its step has run.
  static base::Result<std::unique_ptr<SyslogSink>> Open() {
    std::unique_ptr<SyslogSink> s(new SyslogSink());
    char tmpl[] = "/tmp/quillgate-dev-XXXXXX";
    if (!mkdtemp(tmpl)) return base::Fail("mkdtemp");
    s->root_ = tmpl;
    const std::string old = s->root_ + "/old", up = s->root_ + "/up", work = s->root_ + "/work";
    // The overlay needs its upper and work directories on one file system. A tmpfs provides that,
    // and detaching it later leaves root_ empty, so a plain rmdir is enough.
    if (mount("tmpfs", s->root_.c_str(), "tmpfs", 0, "mode=0700") != 0) return base::Fail("tmpfs");
    for (const auto& d : {old, up, work}) mkdir(d.c_str(), 0700);
    // The present /dev is bound aside first, since the overlay will cover that path and needs the
    // old tree as its lower layer.
    if (mount("/dev", old.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) return base::Fail("bind /dev");
    const std::string opts = fmt::format("lowerdir={},upperdir={},workdir={}", old, up, work);
    if (mount("overlay", "/dev", "overlay", 0, opts.c_str()) != 0) return base::Fail("overlay /dev");
    s->overlaid_ = true;
    // An overlay shows the lower file system but not what is mounted on top of it, so these mounts
    // are bound again from the old tree. A failed bind is ignored and leaves the plain directory.
    for (const char* sub : {"shm", "pts", "mqueue"}) {
      const std::string from = old + "/" + sub, to = std::string("/dev/") + sub;
      if (std::filesystem::is_directory(from)) mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr);
    }
    // bind fails if the name exists. Removing it only marks it as deleted in the upper layer; the
    // real /dev/log stays as it was.
    unlink("/dev/log");
    s->fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, "/dev/log");
    if (bind(s->fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return base::Fail("bind /dev/log");
    return s;
  }
  ~SyslogSink() {
    if (fd_ >= 0) close(fd_);
    // The overlay goes before the tmpfs that holds its layers. MNT_DETACH takes the mount out of
    // the tree even while something still has files open in it.
    if (overlaid_) umount2("/dev", MNT_DETACH);
    if (!root_.empty()) {
      umount2(root_.c_str(), MNT_DETACH);
      rmdir(root_.c_str());
    }
  }
  // The messages received since the last call.
  std::vector<std::string> Drain() {
    std::vector<std::string> out;
    char buf[8192];
    for (;;) {
      // MSG_DONTWAIT makes recv return -1 once the queue is empty, which ends the loop instead of
      // blocking. A datagram gives one whole message per call; one longer than buf would be cut to
      // 8192 bytes.
      ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0) return out;
      out.emplace_back(buf, static_cast<size_t>(n));
    }
  }

 private:
  SyslogSink() = default;
  std::string root_;
  bool overlaid_ = false;
  int fd_ = -1;
};

// Two sites share one database. User 7 under the q`x_ prefix and user 1 under wp_ both hold the
// capability keys of both prefixes with different roles, so reading the wrong key gives the wrong
// answer. User 6 declares 20 bytes for a 13-byte name, and user 8's role name alone is one byte
// over 1048576. The account's password holds a quote, a backslash and a dollar sign, which puts
// the unescaping to the test.
const std::string kSchema =
    "CREATE DATABASE wpdb CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_520_ci;\nUSE wpdb;\n" +
    testing::WordPressUserTables("wp_") + testing::WordPressUserTables("q`x_") + R"sql(
INSERT INTO `wp_users` (ID, user_login) VALUES
  (1, 'admin'), (2, 'editor-x'), (3, 'introle'), (4, 'nocaps'), (5, 'mbuser'), (6, 'broken'), (8, 'huge');
INSERT INTO `wp_usermeta` (user_id, meta_key, meta_value) VALUES
  (1, 'wp_capabilities', 'a:1:{s:13:"administrator";b:1;}'),
  (1, 'q`x_capabilities', 'a:1:{s:10:"subscriber";b:1;}'),
  (2, 'wp_capabilities', 'a:2:{s:6:"editor";b:1;s:6:"author";b:0;}'),
  (3, 'wp_capabilities', 'a:1:{s:13:"administrator";i:1;}'),
  (4, 'wp_user_level', '0'),
  (5, 'wp_capabilities', 'a:1:{s:10:"rédacteur";b:1;}'),
  (6, 'wp_capabilities', 'a:1:{s:20:"administrator";b:1;}'),
  (8, 'wp_capabilities', CONCAT('a:1:{s:', 1048577, ':"', REPEAT('x', 1048577), '";b:1;}'));
INSERT INTO `q``x_users` (ID, user_login) VALUES (7, 'admin');
INSERT INTO `q``x_usermeta` (user_id, meta_key, meta_value) VALUES
  (7, 'q`x_capabilities', 'a:1:{s:10:"subscriber";b:1;}'),
  (7, 'wp_capabilities', 'a:1:{s:13:"administrator";b:1;}');
CREATE USER 'wpuser'@'%' IDENTIFIED BY 'pa''ss\\wo$rd';
GRANT SELECT ON wpdb.* TO 'wpuser'@'%';
)sql";

// The varying lines come in whole, so a test can leave a define out by passing an empty string.
// The user name is the same in each result.
std::string Config(std::string_view name_line, std::string_view password_line, std::string_view host_line,
                   std::string_view prefix_line) {
  return fmt::format("<?php\n/** WordPress settings */\n{}\ndefine( 'DB_USER', 'wpuser' );\n{}\n{}\n{}\n"
                     "define( 'DB_CHARSET', 'utf8mb4' );\nrequire_once ABSPATH . 'wp-settings.php';\n",
                     name_line, password_line, host_line, prefix_line);
}

// Server, log capture, reporting service and site tree are shared by the suite's tests. SetUp
// discards the log lines and passes over the events left by earlier tests, so each test sees only
// its own.
class QuillgateProgram : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!qtel::testing::SandboxActive()) return;
    // Inside the private network namespace the server can take the default
    // port, so a DB_HOST without one is tested too.
    auto db = MariaDBServer::Start(3306);
    if (!db) {
      // Suite setup does not assert. It notes the reason and returns with ready_ still false, and
      // SetUp then fails each test with that text.
      setup_error_ = db.error().Message();
      return;
    }
    db_ = std::move(*db);
    if (auto st = db_->Exec(kSchema); !st) {
      setup_error_ = st.error().Message();
      return;
    }
    auto sink = SyslogSink::Open();
    if (!sink) {
      setup_error_ = "system log capture: " + sink.error().Message();
      return;
    }
    syslog_ = std::move(*sink);
    reports_ = std::make_unique<base::sentry::testing::FakeServer>();
    tree_ = std::make_unique<TempDir>();
    BuildTree();
    ready_ = true;
  }

  static void BuildTree() {
    const TempDir& t = *tree_;
    namespace fs = std::filesystem;
    // In a PHP single-quoted string only the quote and the backslash are escaped, so the dollar
    // sign stands bare here; the double-quoted form for siteB escapes it.
    const std::string single_pw = R"(define( 'DB_PASSWORD', 'pa\'ss\\wo$rd' );)";
    fs::create_directories(t / "siteA/wp-admin/sub/wp-config.php");  // a directory on the way up
    WriteFile(t / "siteA/wp-config.php", Config("define( 'DB_NAME', 'wpdb' );", single_pw,
                                                "define( 'DB_HOST', '127.0.0.1:3306' );", "$table_prefix = 'wp_';"));
    // Double quotes, a URL before the live define on its line, and old
    // values in comments.
    fs::create_directories(t / "siteB");
    WriteFile(t / "siteB/wp-config.php",
              "<?php\n// define('DB_NAME', 'old');\n/*\ndefine('DB_HOST', '10.255.255.1');\n*/\n"
              "define('WP_HOME', 'http://example.test'); DEFINE ( \"DB_NAME\" , \"wpdb\" ) ;\n"
              "define('DB_USER', \"wpuser\");\ndefine('DB_PASSWORD', \"pa'ss\\\\wo\\$rd\");\n"
              "define('DB_HOST', 'localhost');\n$table_prefix = \"q`x_\";\n");
    // A symbolic link to the configuration; an empty host.
    fs::create_directories(t / "shared");
    fs::create_directories(t / "siteC");
    WriteFile(t / "shared/site-c.php", Config("define( 'DB_NAME', 'wpdb' );", single_pw,
                                             "define( 'DB_HOST', '' );", "$table_prefix = 'wp_';"));
    fs::create_symlink(t / "shared/site-c.php", t / "siteC/wp-config.php");
    fs::create_directories(t / "siteD");
    WriteFile(t / "siteD/wp-config.php", Config("define( 'DB_NAME', 'wpdb' );", single_pw,
                                                "define( 'DB_HOST', 'localhost:3306' );", "$table_prefix = 'wp_';"));
    fs::create_directories(t / "wrongpw");
    WriteFile(t / "wrongpw/wp-config.php",
              Config("define( 'DB_NAME', 'wpdb' );", "define( 'DB_PASSWORD', 'nope' );",
                     "define( 'DB_HOST', '127.0.0.1' );", "$table_prefix = 'wp_';"));
    fs::create_directories(t / "nohost");
    // The empty host line leaves DB_HOST undefined, which must fail; siteC defines it as an empty
    // string, which must work.
    WriteFile(t / "nohost/wp-config.php",
              Config("define( 'DB_NAME', 'wpdb' );", single_pw, "", "$table_prefix = 'wp_';"));
    fs::create_directories(t / "notables");
    // The login works but no tables have this prefix, so the failure comes only at the query.
    WriteFile(t / "notables/wp-config.php", Config("define( 'DB_NAME', 'wpdb' );", single_pw,
                                                   "define( 'DB_HOST', '127.0.0.1' );", "$table_prefix = 'no_';"));
    // The client library would log in as the process's own user.
    fs::create_directories(t / "nouser");
    WriteFile(t / "nouser/wp-config.php",
              "<?php\ndefine('DB_NAME', 'wpdb');\ndefine('DB_USER', '');\ndefine('DB_PASSWORD', '');\n"
              "define('DB_HOST', '127.0.0.1');\n$table_prefix = 'wp_';\n");
    // A link to a file far larger than any configuration (sparse: it takes
    // no room).
    fs::create_directories(t / "hugeconfig");
    WriteFile(t / "shared/huge.php", "<?php\n");
    // 1 << 32 is 4294967296 bytes, 4096 times the 1048576-byte limit the tests expect. The
    // uintmax_t operand is needed because shifting a 32-bit int that far is undefined.
    fs::resize_file(t / "shared/huge.php", uintmax_t{1} << 32);
    fs::create_symlink(t / "shared/huge.php", t / "hugeconfig/wp-config.php");
    fs::create_directories(t / "nosite/deep");
    // A plain file in a directory's place makes stat fail with "not a directory" instead of "no
    // such file", which has to be an error and not a reason to search further up.
    WriteFile(t / "afile", "");
  }

  static void TearDownTestSuite() {
    // reset on a null pointer does nothing, so this also works after a setup that gave up early.
    // Resetting syslog_ takes the overlay off /dev now, not at static destruction.
    reports_.reset();
    syslog_.reset();
    db_.reset();
    tree_.reset();
  }

  void SetUp() override {
    QTEL_REQUIRE_SANDBOX();
    ASSERT_TRUE(ready_) << setup_error_;
    syslog_->Drain();
    events_seen_ = reports_->Events().size();
  }

  // Only the roles go in unencoded, so a dash in them adds a field. Arg("/", "a", "admin") gives
  // 2f-61-admin.
  static std::string Arg(std::string_view script, std::string_view login, std::string_view roles) {
    return fmt::format("{}-{}-{}", Hex(script), Hex(login), roles);
  }
  // The scripts themselves do not exist; only the directory matters, as the place where the search
  // for wp-config.php begins.
  std::string Script(std::string_view rel) const { return *tree_ / std::string(rel); }

  // Runs the program with the reporting endpoint pointed at the stand-in
  // and DEBUG unset, unless `env` says otherwise.
  static ProcessResult Run(const std::vector<std::string>& args, std::map<std::string, std::string> env = {}) {
    std::vector<std::string> argv = {QUILLGATE_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    // try_emplace keeps an entry the caller already gave, even an empty one, so these are only
    // defaults.
    env.try_emplace("QUILLGATE_SENTRY_DSN", reports_->Dsn());
    env.try_emplace("DEBUG", "");
    return testing::RunProcess(argv, env);
  }

  // The error events that arrived since the test began, by exception text.
  std::vector<std::string> NewReports() {
    std::vector<std::string> out;
    auto events = reports_->Events();
    for (size_t i = events_seen_; i < events.size(); ++i) {
      const auto& values = events[i]["exception"]["values"];
      // An event lists its exceptions with the latest last. The placeholder keeps an event without
      // exceptions visible in the result.
      out.push_back(values.empty() ? std::string("<no exception>") : values.back()["value"].get<std::string>());
    }
    events_seen_ = events.size();
    return out;
  }

  // The messages of the system log lines since the last call; each must
  // carry facility LOCAL0, severity err and the program's tag.
  std::vector<std::string> NewSyslog() {
    std::vector<std::string> out;
    for (const auto& line : syslog_->Drain()) {
      std::string message;
      // 131 is 16 * 8 + 3: facility LOCAL0 times eight plus severity err. If the whole line does
      // not match, message stays empty and is still added, so the caller's comparison fails as
      // well.
      EXPECT_TRUE(RE2::FullMatch(line, R"(<131>\w{3} [ \d]\d \d\d:\d\d:\d\d quillgate\[\d+\]: (.*))", &message))
          << line;
      out.push_back(message);
    }
    return out;
  }

  static inline std::unique_ptr<MariaDBServer> db_;
  static inline std::unique_ptr<SyslogSink> syslog_;
  static inline std::unique_ptr<base::sentry::testing::FakeServer> reports_;
  static inline std::unique_ptr<TempDir> tree_;
  static inline bool ready_ = false;
  static inline std::string setup_error_ = "sandbox not active";
  size_t events_seen_ = 0;
};

// A refusal is a normal answer: both verdicts exit with status 0 and leave standard error empty.
// Login editor-x holds editor as true and author as false, and introle has the integer 1, so the
// rows pin down that only a boolean true grants a role. User nocaps exists without a capabilities
// row, while nobody does not exist.
TEST_F(QuillgateProgram, Answers) {
  const struct {
    const char* what;
    std::string script, login, roles, want;
  } cases[] = {
      {"the one role", "siteA/index.php", "admin", "administrator", "1 authorized"},
      {"only the second role held", "siteA/index.php", "admin", "editor,administrator", "1 authorized"},
      {"blanks and empty entries around roles", "siteA/index.php", "admin", " editor ,, administrator\t",
       "1 authorized"},
      {"role names compare case-sensitively", "siteA/index.php", "admin", "Administrator", "0 unauthorized"},
      {"a comma and a blank make one empty role", "siteA/index.php", "admin", ", ", "0 unauthorized"},
      {"login with a dash", "siteA/index.php", "editor-x", "editor", "1 authorized"},
      {"role mapped to false", "siteA/index.php", "editor-x", "author", "0 unauthorized"},
      {"role mapped to the integer 1", "siteA/index.php", "introle", "administrator", "0 unauthorized"},
      {"user without capabilities", "siteA/index.php", "nocaps", "subscriber", "0 unauthorized"},
      {"unknown user", "siteA/index.php", "nobody", "subscriber", "0 unauthorized"},
      {"multibyte role name", "siteA/index.php", "mbuser", "r\xC3\xA9" "dacteur", "1 authorized"},
      {"config two directories up, past a directory named wp-config.php", "siteA/wp-admin/sub/edit.php", "admin",
       "administrator", "1 authorized"},
      {"prefix with a backtick reads its own tables and key", "siteB/index.php", "admin", "subscriber",
       "1 authorized"},
      {"other site's role not held there", "siteB/index.php", "admin", "administrator", "0 unauthorized"},
      {"symlinked config, empty host", "siteC/index.php", "admin", "administrator", "1 authorized"},
      {"host with a port", "siteD/index.php", "admin", "administrator", "1 authorized"},
  };
  for (const auto& c : cases) {
    auto r = Run({Arg(Script(c.script), c.login, c.roles)});
    EXPECT_EQ(r.status, 0) << c.what << ": " << r.err;
    EXPECT_EQ(r.out, c.want + "\n") << c.what;
    EXPECT_EQ(r.err, "") << c.what;
  }
  EXPECT_EQ(NewSyslog(), std::vector<std::string>{});
  EXPECT_EQ(NewReports(), std::vector<std::string>{});
}

// One check costs the server one connection and one prepared statement,
// and nothing else is asked of it. The server's general log tells the
// program's own connection apart from everything else the server does.
TEST_F(QuillgateProgram, OneConnectionOneQuery) {
  ASSERT_TRUE(db_->Exec("SET GLOBAL log_output = 'TABLE'; SET GLOBAL general_log = 1; TRUNCATE mysql.general_log"));
  auto r = Run({Arg(Script("siteA/index.php"), "admin", "administrator")});
  EXPECT_EQ(r.out, "1 authorized\n");
  // The check above is an EXPECT, so this is reached even if it fails, and the log does not stay
  // on for later tests. It is also off before the table is read.
  ASSERT_TRUE(db_->Exec("SET GLOBAL general_log = 0"));
  // The inner query finds the threads that connected as wpuser. The outer one counts them and
  // lists their commands in alphabetical order, so the result does not depend on timing; a second
  // query or connection would change the text.
  auto commands = db_->QueryValue(
      "SELECT CONCAT(COUNT(DISTINCT thread_id), ' ', GROUP_CONCAT(command_type ORDER BY command_type SEPARATOR ',')) "
      "FROM mysql.general_log WHERE thread_id IN (SELECT thread_id FROM mysql.general_log "
      "WHERE command_type = 'Connect' AND argument LIKE 'wpuser@%')");
  ASSERT_TRUE(commands) << commands.error().Message();
  // One connection that prepares, executes and closes one statement.
  EXPECT_EQ(*commands, "1 Close stmt,Connect,Execute,Prepare,Quit");
}

// A listener on a loopback port the system picks, for servers that misbehave.
void ListenOnLoopback(int& lfd, sockaddr_in& sa) {
  // The results come back through references because ASSERT macros need a function returning void.
  // Callers wrap the call in ASSERT_NO_FATAL_FAILURE, without which a failure here would not stop
  // them.
  lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(lfd, 0);
  sa = {};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0 here, which asks the kernel for a free one; getsockname below writes the
  // chosen port back into sa.
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(lfd, 8), 0);
  socklen_t len = sizeof sa;
  ASSERT_EQ(getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
}

// A site whose database is the loopback listener at sa.
void WriteConfigForLoopback(const TempDir& site, const sockaddr_in& sa) {
  WriteFile(site / "wp-config.php",
            Config("define( 'DB_NAME', 'wpdb' );", "define( 'DB_PASSWORD', 'x' );",
                   fmt::format("define( 'DB_HOST', '127.0.0.1:{}' );", ntohs(sa.sin_port)), "$table_prefix = 'wp_';"));
}

// A server that takes the connection but never answers holds the check
// only for the client's time-outs.
TEST_F(QuillgateProgram, SilentServerTimesOut) {
  sockaddr_in sa{};
  int lfd = -1;
  // Nothing ever accepts here. The kernel completes the handshake from the listen backlog, so the
  // program connects and then waits for a greeting that does not come.
  ASSERT_NO_FATAL_FAILURE(ListenOnLoopback(lfd, sa));
  TempDir site;
  WriteConfigForLoopback(site, sa);
  const auto began = std::chrono::steady_clock::now();
  auto run = std::async(std::launch::async, [&] { return Run({Arg(site / "x.php", "admin", "administrator")}); });
  // Without time-outs the program would wait for ever: closing the listener
  // then lets it end, so the test fails rather than hangs.
  const bool ended = run.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  close(lfd);
  auto r = run.get();
  EXPECT_TRUE(ended);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(60));
  EXPECT_EQ(r.status, 1);
  auto lines = NewSyslog();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("Failed to get user capabilities: failed to ping database: ")) << lines[0];
  NewReports();
}

// A server that answers a byte at a time, each in time for the client's
// read time-out, holds the check only until its deadline.
TEST_F(QuillgateProgram, DrippingServerEndsAtTheCheckDeadline) {
  sockaddr_in sa{};
  int lfd = -1;
  ASSERT_NO_FATAL_FAILURE(ListenOnLoopback(lfd, sa));
  std::atomic<bool> stop{false};
  std::thread drip([&] {
    int c = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    // A packet header that announces 256 bytes, then the bytes, slowly.
    const std::string bytes = std::string("\x00\x01\x00\x00", 4) + std::string(256, 'x');
    for (size_t i = 0; i < bytes.size() && !stop; ++i) {
      // With MSG_NOSIGNAL a connection the program has closed gives an error here instead of a
      // SIGPIPE that would kill the test.
      if (send(c, &bytes[i], 1, MSG_NOSIGNAL) != 1) break;
      // 20 waits of 100 ms make 2 s between bytes, so the 260 bytes would take 520 s, far past the
      // deadline. The short steps let the thread notice stop quickly.
      for (int t = 0; t < 20 && !stop; ++t) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    close(c);
  });
  TempDir site;
  WriteConfigForLoopback(site, sa);
  const auto began = std::chrono::steady_clock::now();
  auto run = std::async(std::launch::async, [&] { return Run({Arg(site / "x.php", "admin", "administrator")}); });
  const bool ended = run.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  stop = true;
  // shutdown wakes a thread still blocked in accept4, which close alone need not do. The
  // descriptor is closed only after the join, so the thread cannot meet a reused number.
  shutdown(lfd, SHUT_RDWR);
  drip.join();
  close(lfd);
  auto r = run.get();
  EXPECT_TRUE(ended);
  // The 30 s bound lies between the 10 s deadline and the 60 s wait, so a loaded machine passes
  // but a run ended from here does not.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  auto lines = NewSyslog();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Failed to get user capabilities: the check did not end within 10s");
  EXPECT_EQ(NewReports(), lines);
}

// Each failure exits with status 1, prints nothing and logs one line; the wrong argument counts
// are logged but not reported. In the odd hex row, 2f decodes to a slash before the lone 7 fails,
// hence "received: /". In the last row the quoted text starts at offset 11 and claims 20 bytes,
// which end exactly where the 31-byte value ends, so it is the closing quote that is missing at
// offset 31.
TEST_F(QuillgateProgram, FailuresAreLoggedAndReported) {
  const std::string a = Script("siteA/index.php");
  const struct {
    const char* what;
    std::vector<std::string> args;
    std::string message;
    bool reported;
  } cases[] = {
      {"no argument", {}, "Invalid number of arguments", false},
      {"two arguments", {Arg(a, "admin", "administrator"), "x"}, "Invalid number of arguments", false},
      {"raw dash in the roles", {Arg(a, "admin", "a-b")},
       "Failed to parse parameters: parseParams() = invalid number of parameters: it should be 3 parameters "
       "<hex-encoded path>-<hex-encoded username>-<roles>, but 4 fields came",
       true},
      {"odd hex path", {"2f7-61-admin"},
       "Failed to parse parameters: parseParams() = failed to decode script path: encoding/hex: odd length hex "
       "string, received: /",
       true},
      {"no configuration", {Arg(Script("nosite/deep/x.php"), "admin", "administrator")}, "wp-config.php not found",
       true},
      {"a file on the way", {Arg(Script("afile/x.php"), "admin", "administrator")},
       fmt::format("Failed to find wp-config.php: error accessing {0}: stat {0}: not a directory",
                   Script("afile/wp-config.php")),
       true},
      {"missing define", {Arg(Script("nohost/x.php"), "admin", "administrator")},
       "Failed to parse database configuration: DB_HOST not found", true},
      {"wrong password", {Arg(Script("wrongpw/x.php"), "admin", "administrator")},
       "Failed to get user capabilities: failed to ping database: Error 1045 (28000): Access denied for user "
       "'wpuser'@'127.0.0.1' (using password: YES)",
       true},
      {"missing tables", {Arg(Script("notables/x.php"), "admin", "administrator")},
       "Failed to get user capabilities: failed to query database: Error 1146 (42S02): Table 'wpdb.no_users' "
       "doesn't exist",
       true},
      {"empty database user", {Arg(Script("nouser/x.php"), "admin", "administrator")},
       "Failed to get user capabilities: failed to connect to database: DB_USER is empty", true},
      {"configuration past the size limit", {Arg(Script("hugeconfig/x.php"), "admin", "administrator")},
       "Failed to parse database configuration: failed to read wp-config.php: the file is larger than 1048576 bytes",
       true},
      {"capabilities value past the limit", {Arg(a, "huge", "administrator")},
       "Failed to get user capabilities: failed to query database: the capabilities value is larger than 1048576 "
       "bytes",
       true},
      {"malformed serialized value", {Arg(a, "broken", "administrator")},
       "Failed to get user capabilities: failed to unserialize capabilities: expected '\"', found end of data at "
       "offset 31",
       true},
  };
  for (const auto& c : cases) {
    auto r = Run(c.args);
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_EQ(r.out, "") << c.what;
    EXPECT_EQ(r.err, "") << c.what;
    // Whole lists are compared, so a second line for the same failure would fail too. Both calls
    // also use up what they return, which keeps the rows apart.
    EXPECT_EQ(NewSyslog(), std::vector<std::string>{c.message}) << c.what;
    EXPECT_EQ(NewReports(), c.reported ? std::vector<std::string>{c.message} : std::vector<std::string>{})
        << c.what;
  }
}

TEST_F(QuillgateProgram, DebugModeLogsToStandardErrorOnly) {
  const std::string arg = Arg(Script("siteA/index.php"), "admin", "administrator");
  const std::string stamp = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )";

  auto ok = Run({arg}, {{"DEBUG", "1"}});
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(ok.out, "1 authorized\n");
  // FullMatch over the whole of standard error means that an additional line would fail. The
  // braces of the value are escaped for the pattern.
  EXPECT_TRUE(RE2::FullMatch(
      ok.err, stamp + R"(DEBUG: fetched capabilities from database: a:1:\{s:13:"administrator";b:1;\}\n)"))
      << ok.err;

  auto missing = Run({Arg(Script("siteA/index.php"), "nobody", "administrator")}, {{"DEBUG", "1"}});
  EXPECT_EQ(missing.out, "0 unauthorized\n");
  EXPECT_TRUE(RE2::FullMatch(missing.err, stamp + R"(DEBUG: user capabilities not found: nobody\n)"))
      << missing.err;

  auto failed = Run({Arg(Script("nosite/x.php"), "admin", "administrator")}, {{"DEBUG", "1"}});
  EXPECT_EQ(failed.status, 1);
  EXPECT_TRUE(RE2::FullMatch(failed.err, stamp + "wp-config.php not found\n" + stamp + "1 check error\n"))
      << failed.err;
  // Covers the three runs above: debug mode keeps the system log empty, but the failed one is
  // still reported.
  EXPECT_EQ(NewSyslog(), std::vector<std::string>{});
  EXPECT_EQ(NewReports(), std::vector<std::string>{"wp-config.php not found"});

  // Only "1" means debug.
  auto normal = Run({Arg(Script("nosite/x.php"), "admin", "administrator")}, {{"DEBUG", "true"}});
  EXPECT_EQ(normal.status, 1);
  EXPECT_EQ(normal.err, "");
  EXPECT_EQ(NewSyslog(), std::vector<std::string>{"wp-config.php not found"});
}

TEST_F(QuillgateProgram, ReportingEndpointSetting) {
  const std::string ok_arg = Arg(Script("siteA/index.php"), "admin", "administrator");
  const std::string bad_arg = Arg(Script("nosite/x.php"), "admin", "administrator");
  // Unset: the built-in key and project without a host, so nothing is sent
  // and the program works as before; blank likewise.
  for (const char* dsn : {"", "  "}) {
    // The key is present even when blank, so Run does not put its own endpoint there.
    std::map<std::string, std::string> env = {{"QUILLGATE_SENTRY_DSN", dsn}};
    auto ok = Run({ok_arg}, env);
    EXPECT_EQ(ok.status, 0);
    EXPECT_EQ(ok.out, "1 authorized\n");
    auto bad = Run({bad_arg}, env);
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(NewSyslog(), std::vector<std::string>{"wp-config.php not found"});
  }
  EXPECT_EQ(NewReports(), std::vector<std::string>{});

  // A malformed endpoint stops the program before anything else, with the
  // reason in the debug log only.
  auto broken = Run({ok_arg}, {{"QUILLGATE_SENTRY_DSN", "not-a-dsn"}, {"DEBUG", "1"}});
  // The arguments are good and would give an answer, so status 1 and empty output show that the
  // check did not run.
  EXPECT_EQ(broken.status, 1);
  EXPECT_EQ(broken.out, "");
  EXPECT_NE(broken.err.find("InitSentry: sentry: invalid DSN: missing scheme"), std::string::npos) << broken.err;
  EXPECT_EQ(NewSyslog(), std::vector<std::string>{});
}

}  // namespace
}  // namespace quillgate
