#include "tarrowind/common/natsbus/server.h"

#include "base/oserror.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarrowind::common::natsbus {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;


base::Error NatsError(natsStatus s, jsErrCode jerr = static_cast<jsErrCode>(0)) {
  natsStatus last = NATS_OK;
  const char* detail = nats_GetLastError(&last);
  std::string msg = detail && *detail ? detail : natsStatus_GetText(s);
  if (jerr != 0) msg += fmt::format(" (error code {})", static_cast<int>(jerr));
  return base::Error(msg);
}

base::Duration OrDefault(base::Duration d, base::Duration def) { return d.count() > 0 ? d : def; }

// Creates the missing directories of `dir` with `mode`.
base::Status MakeDirs(const fs::path& dir, mode_t mode) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  if (dir.has_parent_path() && dir.parent_path() != dir)
    if (auto st = MakeDirs(dir.parent_path(), mode); !st) return st;
  if (mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return base::Fail(base::WrapErrno("mkdir " + dir.string()));
  return {};
}

base::Status WriteFileMode(const std::string& path, const std::string& content, mode_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return base::Fail(base::WrapErrno("open " + path));
  size_t off = 0;
  while (off < content.size()) {
    ssize_t n = write(fd, content.data() + off, content.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      auto e = base::WrapErrno("write " + path);
      close(fd);
      return base::Fail(e);
    }
    off += static_cast<size_t>(n);
  }
  if (close(fd) != 0) return base::Fail(base::WrapErrno("close " + path));
  return {};
}

std::string FindBroker() {
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    std::string p = std::string(dir) + "/nats-server";
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  if (const char* path = getenv("PATH")) {
    std::stringstream ss(path);
    std::string dir;
    while (std::getline(ss, dir, ':')) {
      std::string p = dir + "/nats-server";
      if (!dir.empty() && access(p.c_str(), X_OK) == 0) return p;
    }
  }
  return "nats-server";
}

// The agent's environment for the broker, with one processor for its Go
// scheduler unless the operator chose otherwise: the broker carries a few
// local publishers' messages, and every further processor adds idle
// scheduler wake-ups around the timers it keeps running even with no client.
std::vector<std::string> BrokerEnvironment() {
  std::vector<std::string> env;
  bool chosen = false;
  for (char** e = environ; e && *e; ++e) {
    env.emplace_back(*e);
    chosen = chosen || env.back().starts_with("GOMAXPROCS=");
  }
  if (!chosen) env.emplace_back("GOMAXPROCS=1");
  return env;
}

// The broker's timed sleeps may end up to this much late. Its runtime
// wakes a second thread for every timer it fires and polls that thread back
// to sleep in steps of 20 microseconds: with a millisecond of slack the
// steps end together with the work, which halves the broker's idle wake-ups,
// while its own timers count in milliseconds anyway.
constexpr unsigned long kBrokerTimerSlackNs = 1'000'000;

// The broker samples its own /proc/PID/stat once a second, for nobody: the
// agent reads the broker's figures from /proc itself. The sampling stops for
// good once the file cannot be opened, so the broker gets a mount namespace
// of its own in which an empty file system covers its /proc/PID; the rest of
// the host's mounts, later ones included, stay visible to it. Where the
// namespace cannot be had (no privilege), the broker runs as it would
// anyway. Runs in the forked child: async-signal-safe calls only.
void HideOwnProcEntry() {
  char path[32] = "/proc/";
  char digits[16];
  int n = 0;
  for (pid_t pid = getpid(); pid > 0 && n < 16; pid /= 10) digits[n++] = static_cast<char>('0' + pid % 10);
  size_t at = 6;
  while (n > 0) path[at++] = digits[--n];
  path[at] = '\0';
  if (unshare(CLONE_NEWNS) != 0) return;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0) return;
  mount("none", path, "tmpfs", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, "size=4k,mode=0500");
}

// How often the broker and the agent's connections look whether the other
// side still answers, where the default is every two minutes. Over loopback
// a peer that ends closes its socket, which both sides see at once (and the
// keeper sees the broker's end through its process); the pings only find a
// peer that hangs with its socket open, and each costs both an idle wake-up.
constexpr std::chrono::minutes kPingInterval{10};

// A JSON string is a valid string in the broker's configuration syntax.
std::string ConfString(const std::string& s) {
  return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// nats-server as a child process, configured through a file that only the
// agent can read, in its own process group, and killed if the agent dies.
class ChildEngine final : public Engine {
 public:
  ChildEngine(std::string binary, std::string dir, const Config& cfg, int port, std::string token)
      : binary_(std::move(binary)), dir_(std::move(dir)), cfg_(cfg), port_(port), token_(std::move(token)) {}
  ~ChildEngine() override {
    if (pid_ > 0 && !reaped_) {
      kill(-pid_, SIGKILL);
      kill(pid_, SIGKILL);
      Reap(true);
    }
    if (reader_.joinable()) reader_.join();
    if (pidfd_ >= 0) close(pidfd_);
  }

  base::Status WriteConfig() {
    conf_ = dir_ + (port_ < 0 ? "/broker-fallback.conf" : "/broker.conf");
    ports_dir_ = dir_ + (port_ < 0 ? "/ports-fallback" : "/ports");
    if (mkdir(ports_dir_.c_str(), 0700) != 0 && errno != EEXIST) return base::Fail(base::WrapErrno("mkdir " + ports_dir_));
    int32_t payload = cfg_.MaxPayload > 0 ? cfg_.MaxPayload : 10485760;
    std::string text = fmt::format(
        "host: \"127.0.0.1\"\n"
        "port: {}\n"
        "authorization {{ token: {} }}\n"
        "max_payload: {}\n"
        "ping_interval: \"{}s\"\n"
        "ports_file_dir: {}\n"
        "jetstream {{\n  store_dir: {}\n  max_file_store: {}\n  max_memory_store: {}\n}}\n",
        port_, ConfString(token_), payload, std::chrono::seconds(kPingInterval).count(), ConfString(ports_dir_),
        ConfString(cfg_.StoreDir), cfg_.MaxStoreSize, cfg_.MaxMemorySize);
    return WriteFileMode(conf_, text, 0600);
  }

  base::Status Start() override {
    std::vector<std::string> args = {"nats-server", "-c", conf_};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = BrokerEnvironment();
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // The broker's output goes to a pipe of which only the last line is
    // kept: a file would grow with every refused client for as long as the
    // broker runs.
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return base::Fail(base::WrapErrno("pipe"));
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
      auto e = base::WrapErrno("fork");
      close(out[0]);
      close(out[1]);
      return base::Fail(e);
    }
    if (pid == 0) {
      // Only async-signal-safe calls from here to exec.
      setpgid(0, 0);
      prctl(PR_SET_TIMERSLACK, kBrokerTimerSlackNs);
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(1);
      HideOwnProcEntry();
      int null = open("/dev/null", O_RDONLY);
      if (null >= 0) dup2(null, 0);
      dup2(out[1], 1);
      dup2(out[1], 2);
      closefrom(3);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      execve(binary_.c_str(), argv.data(), envp.data());
      _exit(127);
    }
    close(out[1]);
    pid_ = pid;
    reaped_ = false;
    pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    reader_ = std::thread([this, fd = out[0]] { ReadOutput(fd); });
    return {};
  }

  bool ReadyForConnections(base::Duration timeout) override {
    auto deadline = base::DeadlineAfter(timeout);
    while (base::Clock::now() < deadline) {
      if (Reap(false)) return false;
      if (listen_port_ == 0) listen_port_ = ReadPortsFile();
      if (listen_port_ != 0) {
        auto left = std::chrono::duration_cast<base::Duration>(deadline - base::Clock::now());
        if (Connect(listen_port_, token_, std::min<base::Duration>(left, 1s))) return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  uint16_t ListenPort() const override { return listen_port_; }

  void Shutdown() override {
    if (pid_ > 0 && !reaped_) kill(pid_, SIGTERM);
  }

  bool WaitForShutdown(base::Duration timeout) override {
    auto deadline = base::DeadlineAfter(timeout);
    while (!Reap(false)) {
      if (base::Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  pid_t Pid() const override { return reaped_ ? 0 : pid_; }

  bool Exited() override { return Reap(false); }

  int ExitFd() const override { return pidfd_; }

  std::string LastOutput() override {
    // Once the broker has ended, all it wrote is read when the pipe ends.
    if (Reap(false) && reader_.joinable()) reader_.join();
    std::lock_guard lk(out_mu_);
    return last_line_;
  }

 private:
  // Reads the broker's output until it closes, keeping the last non-empty line.
  void ReadOutput(int fd) {
    std::string line;
    char buf[4096];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] != '\n') {
          if (line.size() < 4096) line += buf[i];
          continue;
        }
        if (!line.empty()) {
          std::lock_guard lk(out_mu_);
          last_line_ = std::move(line);
        }
        line.clear();
      }
    }
    close(fd);
    std::lock_guard lk(out_mu_);
    if (!line.empty()) last_line_ = std::move(line);
  }

  // True once the child has ended (and is reaped).
  bool Reap(bool block) {
    if (pid_ <= 0 || reaped_) return true;
    int st = 0;
    pid_t r;
    do r = waitpid(pid_, &st, block ? 0 : WNOHANG);
    while (r < 0 && errno == EINTR);
    if (r == pid_ || (r < 0 && errno == ECHILD)) reaped_ = true;
    return reaped_;
  }

  uint16_t ReadPortsFile() const {
    // Appended rather than "_" + std::to_string(...): GCC 12's optimiser
    // warns falsely (-Wrestrict) about the inlined copy of the latter.
    std::string suffix = "_";
    suffix += std::to_string(pid_);
    suffix += ".ports";
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(ports_dir_, ec)) {
      std::string name = e.path().filename().string();
      if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        continue;
      std::ifstream in(e.path());
      auto j = nlohmann::json::parse(in, nullptr, false);
      if (j.is_discarded() || !j.contains("nats") || !j["nats"].is_array() || j["nats"].empty()) return 0;
      std::string url = j["nats"][0].get<std::string>();
      auto colon = url.rfind(':');
      if (colon == std::string::npos) return 0;
      int port = std::atoi(url.c_str() + colon + 1);
      return port > 0 && port < 65536 ? static_cast<uint16_t>(port) : 0;
    }
    return 0;
  }

  std::string binary_, dir_;
  Config cfg_;
  int port_;
  std::string token_, conf_, ports_dir_;
  pid_t pid_ = 0;
  int pidfd_ = -1;
  bool reaped_ = true;
  uint16_t listen_port_ = 0;
  std::thread reader_;
  std::mutex out_mu_;
  std::string last_line_;
};

void Wait(std::unique_ptr<Engine>& ns, base::Duration d) {
  ns->Shutdown();
  ns->WaitForShutdown(d);
}

// A broker of an earlier run that still uses the store (it can only outlive
// its agent when the agent was not its parent's only thread) would corrupt
// it; it is ours, so it is stopped.
void StopStaleBroker(const std::string& store, const std::shared_ptr<logger::Logger>& log) {
  std::string pidfile = store + "/.broker.pid";
  std::ifstream in(pidfile);
  pid_t pid = 0;
  if (!(in >> pid) || pid <= 0) return;
  std::ifstream cmd("/proc/" + std::to_string(pid) + "/cmdline");
  std::string cmdline((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
  if (cmdline.find("nats-server") == std::string::npos || cmdline.find("/qtel-nats-") == std::string::npos) return;
  log->Warnf("natsbus: stopping stale broker process {} still holding store {}", pid, store);
  kill(pid, SIGKILL);
  for (int i = 0; i < 200 && kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(10ms);
}

}  // namespace

double ServerStats::StreamFullRatio() const {
  double r = 0;
  if (StreamMaxMsgs > 0) r = std::max(r, static_cast<double>(StreamMsgs) / static_cast<double>(StreamMaxMsgs));
  if (StreamMaxBytes > 0) r = std::max(r, static_cast<double>(StreamBytes) / static_cast<double>(StreamMaxBytes));
  return r;
}

namespace {

// What to call when a connection closes, by a number the client library
// hands back: its callback may come after the connection's last holder let
// go of it (and of anything the holder owned), so it finds the hook here or
// nothing.
struct CloseHooks {
  std::mutex mu;
  uintptr_t last = 0;
  std::unordered_map<uintptr_t, std::function<void()>> hooks;

  uintptr_t Add(std::function<void()> f) {
    std::lock_guard lk(mu);
    hooks.emplace(++last, std::move(f));
    return last;
  }
  std::function<void()> Take(uintptr_t id) {
    std::lock_guard lk(mu);
    auto it = hooks.find(id);
    if (it == hooks.end()) return {};
    auto f = std::move(it->second);
    hooks.erase(it);
    return f;
  }
};

// Never destroyed: the library's callback thread may still run at exit.
CloseHooks& Hooks() {
  static auto* hooks = new CloseHooks;
  return *hooks;
}

void OnConnectionClosed(natsConnection*, void* closure) {
  if (auto f = Hooks().Take(reinterpret_cast<uintptr_t>(closure))) f();
}

}  // namespace

base::Result<Connection> Connect(uint16_t port, const std::string& token, base::Duration timeout,
                                 std::function<void()> on_closed) {
  natsOptions* opts = nullptr;
  if (natsOptions_Create(&opts) != NATS_OK) return base::Fail("nats options");
  std::unique_ptr<natsOptions, void (*)(natsOptions*)> guard(opts, natsOptions_Destroy);
  std::string url = fmt::format("nats://127.0.0.1:{}", port);
  natsOptions_SetURL(opts, url.c_str());
  natsOptions_SetToken(opts, token.c_str());
  natsOptions_SetTimeout(opts, std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count()));
  // A connection never goes back by itself to the address it had: once the
  // broker is gone, whoever takes the freed port would be sent the token
  // (a local program may bind it before the keeper even tries a restart).
  // The keeper hands out a new connection to each broker it starts.
  natsOptions_SetAllowReconnect(opts, false);
  natsOptions_SetPingInterval(opts, std::chrono::duration_cast<std::chrono::milliseconds>(kPingInterval).count());
  const uintptr_t hook = on_closed ? Hooks().Add(std::move(on_closed)) : 0;
  if (hook != 0) natsOptions_SetClosedCB(opts, OnConnectionClosed, reinterpret_cast<void*>(hook));
  natsConnection* nc = nullptr;
  natsStatus s = natsConnection_Connect(&nc, opts);
  if (s != NATS_OK) {
    if (hook != 0) Hooks().Take(hook);
    return base::Fail(NatsError(s));
  }
  return Connection(nc, [hook](natsConnection* c) {
    // Its holders closing it is no news to them.
    if (hook != 0) Hooks().Take(hook);
    natsConnection_Close(c);
    natsConnection_Destroy(c);
  });
}

base::Status EnsureAPIOutboundStream(jsCtx* js, int64_t max_msgs, int64_t max_bytes, base::Duration max_age,
                                     int32_t max_msg_size) {
  const char* subjects[] = {kStreamSubjects};
  jsStreamConfig sc;
  jsStreamConfig_Init(&sc);
  sc.Name = kStreamName;
  sc.Subjects = subjects;
  sc.SubjectsLen = 1;
  sc.Storage = js_FileStorage;
  sc.Retention = js_WorkQueuePolicy;
  sc.Discard = js_DiscardNew;
  sc.MaxMsgs = max_msgs;
  sc.MaxBytes = max_bytes;
  sc.MaxAge = max_age.count();
  sc.MaxMsgSize = max_msg_size > 0 ? max_msg_size : 10485760;
  base::Duration window = 2min;
  if (max_age.count() > 0 && max_age < window) window = max_age;
  sc.Duplicates = window.count();

  jsStreamInfo* si = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  natsStatus s = js_GetStreamInfo(&si, js, kStreamName, nullptr, &jerr);
  if (s == NATS_NOT_FOUND) {
    s = js_AddStream(&si, js, &sc, nullptr, &jerr);
    if (s != NATS_OK) return base::Fail(base::Error::Wrap(NatsError(s, jerr), fmt::format("natsbus: create stream {}", kStreamName)));
  } else if (s != NATS_OK) {
    return base::Fail(base::Error::Wrap(NatsError(s, jerr), fmt::format("natsbus: stream info {}", kStreamName)));
  } else {
    jsStreamInfo_Destroy(si);
    si = nullptr;
    s = js_UpdateStream(&si, js, &sc, nullptr, &jerr);
    if (s != NATS_OK) return base::Fail(base::Error::Wrap(NatsError(s, jerr), fmt::format("natsbus: update stream {}", kStreamName)));
  }
  jsStreamInfo_Destroy(si);

  jsConsumerInfo* ci = nullptr;
  s = js_GetConsumerInfo(&ci, js, kStreamName, kConsumerName, nullptr, &jerr);
  if (s == NATS_NOT_FOUND) {
    jsConsumerConfig cc;
    jsConsumerConfig_Init(&cc);
    cc.Durable = kConsumerName;
    cc.DeliverPolicy = js_DeliverAll;
    cc.AckPolicy = js_AckExplicit;
    cc.FilterSubject = kStreamSubjects;
    cc.MaxDeliver = 5;
    cc.AckWait = std::chrono::duration_cast<std::chrono::nanoseconds>(30s).count();
    cc.MaxAckPending = 1000;
    s = js_AddConsumer(&ci, js, kStreamName, &cc, nullptr, &jerr);
    if (s != NATS_OK) return base::Fail(base::Error::Wrap(NatsError(s, jerr), fmt::format("natsbus: create consumer {}", kConsumerName)));
  } else if (s != NATS_OK) {
    return base::Fail(base::Error::Wrap(NatsError(s, jerr), fmt::format("natsbus: consumer info {}", kConsumerName)));
  }
  jsConsumerInfo_Destroy(ci);
  return {};
}

namespace {

constexpr const char* kPrivateDirPrefix = "qtel-nats-";
constexpr const char* kOwnerLock = "owner.lock";

// Removes the private directories of this user's brokers whose agent has
// ended without removing its own (killed): nobody holds the lock in them any
// more. One without its lock file is taken as left behind only once it is a
// minute old, as its agent may be creating it right now.
void RemoveStalePrivateDirs(const fs::path& tmp, logger::Logger& log) {
  DIR* d = opendir(tmp.c_str());
  if (!d) return;
  std::vector<std::string> stale;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (!name.starts_with(kPrivateDirPrefix)) continue;
    struct stat st {};
    if (fstatat(dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_uid != geteuid())
      continue;
    int fd = openat(dirfd(d), (name + "/" + kOwnerLock).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
      if (errno == ENOENT && time(nullptr) - st.st_mtime > 60) stale.push_back(name);
      continue;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) stale.push_back(name);
    close(fd);
  }
  closedir(d);
  for (const auto& name : stale) {
    std::error_code ec;
    fs::remove_all(tmp / name, ec);
    if (ec) log.Warnf("natsbus: remove stale {}: {}", (tmp / name).string(), ec.message());
    else log.Infof("natsbus: removed stale {}", (tmp / name).string());
  }
}

}  // namespace

base::Result<std::unique_ptr<Server>> Server::New(std::shared_ptr<logger::Logger> log, Config cfg) {
  std::unique_ptr<Server> s(new Server());
  s->log_ = std::move(log);
  s->cfg_ = std::move(cfg);
  unsigned char raw[32];
  size_t got = 0;
  while (got < sizeof raw) {
    ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::Error::Wrap(base::WrapErrno("getrandom"), "natsbus: generate auth token"));
    got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned char b : raw) {
    s->auth_token_ += kHex[b >> 4];
    s->auth_token_ += kHex[b & 15];
  }
  // The broker's configuration holds the token: it lives in a directory only
  // the agent can read, never on a command line or in an environment.
  std::error_code ec;
  auto tmp = fs::temp_directory_path(ec);
  if (ec) return base::Fail(base::Error::Wrap(base::Error(ec.message()), "natsbus: create server"));
  RemoveStalePrivateDirs(tmp, *s->log_);
  std::string tmpl = (tmp / (std::string(kPrivateDirPrefix) + "XXXXXX")).string();
  if (!mkdtemp(tmpl.data())) return base::Fail(base::Error::Wrap(base::WrapErrno("mkdtemp"), "natsbus: create server"));
  s->private_dir_ = tmpl;
  // Held while this server lives (the kernel lets go when the process dies
  // by any means): how a later start tells a live directory from a stale one.
  s->owner_lock_ = open((tmpl + "/" + kOwnerLock).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (s->owner_lock_ < 0 || flock(s->owner_lock_, LOCK_EX) != 0)
    return base::Fail(base::Error::Wrap(base::WrapErrno("lock " + tmpl), "natsbus: create server"));
  auto engine = std::make_unique<ChildEngine>(FindBroker(), s->private_dir_, s->cfg_, s->cfg_.Port, s->auth_token_);
  if (auto st = engine->WriteConfig(); !st) return base::Fail(base::Error::Wrap(st.error(), "natsbus: create server"));
  s->ns_ = std::move(engine);
  return s;
}

Server::~Server() {
  stats_conn_.reset();
  ns_.reset();
  RemovePrivateDir();
}

void Server::RemovePrivateDir() {
  if (private_dir_.empty()) return;
  std::error_code ec;
  fs::remove_all(private_dir_, ec);
  if (ec) log_->Warnf("natsbus: remove {}: {}", private_dir_, ec.message());
  private_dir_.clear();
  if (owner_lock_ >= 0) close(owner_lock_);
  owner_lock_ = -1;
}

base::Status Server::Start() {
  auto st = StartSteps();
  if (!st) RemovePrivateDir();
  return st;
}

base::Status Server::StartSteps() {
  if (auto st = MakeDirs(cfg_.StoreDir, 0750); !st)
    return base::Fail(base::Errorf("natsbus: create store dir {}: {}", cfg_.StoreDir, st.error()));
  StopStaleBroker(cfg_.StoreDir, log_);
  if (auto st = BringUp(); !st) return st;
  (void)WriteFileMode(cfg_.StoreDir + "/.broker.pid", std::to_string(ns_->Pid()), 0600);

  auto conn = InternalConnect();
  if (!conn) {
    CleanupAfterFailedStart();
    return base::Fail(base::Error::Wrap(conn.error(), "natsbus: internal connect"));
  }
  jsCtx* js = nullptr;
  natsStatus s = natsConnection_JetStream(&js, conn->get(), nullptr);
  if (s != NATS_OK) {
    conn->reset();
    CleanupAfterFailedStart();
    return base::Fail(base::Error::Wrap(NatsError(s), "natsbus: jetstream context"));
  }
  auto prov = EnsureAPIOutboundStream(js, 10000, 67108864, 24h, cfg_.MaxPayload);
  jsCtx_Destroy(js);
  conn->reset();
  if (!prov) {
    CleanupAfterFailedStart();
    return base::Fail(base::Error::Wrap(prov.error(), "natsbus: provision streams"));
  }
  log_->Info("natsbus: API_OUTBOUND stream provisioned");
  if (auto st = WriteFiles(); !st) {
    CleanupAfterFailedStart();
    return st;
  }
  return {};
}

base::Result<std::unique_ptr<Engine>> Server::Launch(std::unique_ptr<Engine> engine) {
  const auto shutdown = OrDefault(cfg_.ShutdownTimeout, 10s);
  if (auto st = engine->Start(); !st) return base::Fail(base::Error::Wrap(st.error(), "natsbus: start server"));
  if (!engine->ReadyForConnections(OrDefault(cfg_.StartupTimeout, 10s))) {
    auto said = engine->LastOutput();
    if (!said.empty()) log_->Warnf("natsbus: broker said: {}", said);
    Wait(engine, shutdown);
    return base::Fail("natsbus: server failed to become ready");
  }
  if (engine->ListenPort() == 0) {
    Wait(engine, shutdown);
    return base::Fail("natsbus: server reported no listen address");
  }
  return engine;
}

base::Result<std::unique_ptr<Engine>> Server::LaunchOrFallBack(std::unique_ptr<Engine> first, uint16_t port) {
  auto engine = Launch(std::move(first));
  if (engine || port == 0) return engine;
  log_->Warnf("natsbus: port {} unavailable, retrying with OS-assigned port", port);
  auto fallback = std::make_unique<ChildEngine>(FindBroker(), private_dir_, cfg_, -1, auth_token_);
  if (auto st = fallback->WriteConfig(); !st)
    return base::Fail(base::Error::Wrap(st.error(), "natsbus: create server (fallback port)"));
  engine = Launch(std::move(fallback));
  if (!engine) return base::Fail(base::Errorf("{} (fallback port)", engine.error().Message()));
  return engine;
}

base::Status Server::BringUp() {
  auto engine = LaunchOrFallBack(std::move(ns_), cfg_.Port);
  if (!engine) return base::Fail(engine.error());
  ns_ = std::move(*engine);
  actual_port_ = ns_->ListenPort();
  if (cfg_.EnableBPFGuard) bpf_guard_ = StartBPFGuard(AllowedSystemUIDs(), actual_port_, log_, cfg_.Guard);
  if (actual_port_ != cfg_.Port && cfg_.Port != 0)
    log_->Infof("natsbus: server started on 127.0.0.1:{} (fallback from {}), store: {}", actual_port_.load(),
                cfg_.Port, cfg_.StoreDir);
  else
    log_->Infof("natsbus: server started on 127.0.0.1:{}, store: {}", actual_port_.load(), cfg_.StoreDir);
  return {};
}

base::Status Server::WriteFiles() {
  auto write = [&](const std::string& path, const std::string& content, mode_t mode) -> base::Status {
    if (auto st = MakeDirs(fs::path(path).parent_path(), 0750); !st) return st;
    return WriteFileMode(path, content, mode);
  };
  if (auto st = write(cfg_.TokenFilePath, auth_token_, 0640); !st)
    return base::Fail(base::Error::Wrap(st.error(), "natsbus: write token file"));
  struct group gr, *res = nullptr;
  std::vector<char> buf(16384);
  if (getgrnam_r("_quorvan", &gr, buf.data(), buf.size(), &res) == 0 && res) {
    int rc;
    do rc = chown(cfg_.TokenFilePath.c_str(), static_cast<uid_t>(-1), res->gr_gid);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) log_->Warnf("natsbus: chown token file to _quorvan: {}", base::WrapErrno("chown " + cfg_.TokenFilePath));
  }
  log_->Infof("natsbus: auth token written to {}", cfg_.TokenFilePath);
  if (!cfg_.AddrFilePath.empty()) {
    if (auto st = write(cfg_.AddrFilePath, fmt::format("127.0.0.1:{}", actual_port_.load()), 0644); !st)
      return base::Fail(base::Error::Wrap(st.error(), "natsbus: write addr file"));
    log_->Infof("natsbus: listen address written to {}", cfg_.AddrFilePath);
  }
  return {};
}

void Server::RemoveFiles() {
  unlink(cfg_.TokenFilePath.c_str());
  if (!cfg_.AddrFilePath.empty()) unlink(cfg_.AddrFilePath.c_str());
  unlink((cfg_.StoreDir + "/.broker.pid").c_str());
}

void Server::CleanupAfterFailedStart() {
  if (ns_) Wait(ns_, OrDefault(cfg_.ShutdownTimeout, 10s));
  RemoveFiles();
  if (bpf_guard_) {
    bpf_guard_->Stop();
    bpf_guard_.reset();
  }
}

bool Server::BrokerExited() {
  std::lock_guard lk(mu_);
  return !stopped_ && ns_ && ns_->Exited();
}

std::string Server::LastBrokerOutput() {
  std::lock_guard lk(mu_);
  return ns_ ? ns_->LastOutput() : std::string();
}

int Server::ExitFd() {
  std::lock_guard lk(mu_);
  return ns_ ? ns_->ExitFd() : -1;
}

base::Status Server::Restart() {
  const uint16_t had = actual_port_;
  auto first = std::make_unique<ChildEngine>(FindBroker(), private_dir_, cfg_, had, auth_token_);
  if (auto st = first->WriteConfig(); !st) return base::Fail(base::Error::Wrap(st.error(), "natsbus: restart server"));
  auto engine = LaunchOrFallBack(std::move(first), had);
  if (!engine) return base::Fail(base::Error::Wrap(engine.error(), "natsbus: restart server"));
  const uint16_t port = (*engine)->ListenPort();
  // The guard names the port it keeps.
  std::unique_ptr<BPFGuard> guard;
  if (port != had && cfg_.EnableBPFGuard) guard = StartBPFGuard(AllowedSystemUIDs(), port, log_, cfg_.Guard);
  base::Status written;
  {
    std::lock_guard lk(mu_);
    if (stopped_) {
      std::unique_ptr<Engine> late = std::move(*engine);
      Wait(late, OrDefault(cfg_.ShutdownTimeout, 10s));
      if (guard) guard->Stop();
      return base::Fail("natsbus: server is not running");
    }
    ns_ = std::move(*engine);
    (void)WriteFileMode(cfg_.StoreDir + "/.broker.pid", std::to_string(ns_->Pid()), 0600);
    if (port != had) {
      actual_port_ = port;
      if (cfg_.EnableBPFGuard) std::swap(guard, bpf_guard_);
      // Publishers find the new port here; under the lock, so that a stop
      // that removes the files comes after.
      written = WriteFiles();
    }
  }
  if (guard) guard->Stop();
  if (port == had) return {};
  {
    // Its address names the old port.
    std::lock_guard lk(stats_mu_);
    stats_conn_.reset();
  }
  if (!written) log_->Errorf("natsbus: broker moved to 127.0.0.1:{} but publishers cannot be told: {}", port, written.error());
  return {};
}

base::Result<Connection> Server::InternalConnect(std::function<void()> on_closed) {
  return Connect(actual_port_, auth_token_, OrDefault(cfg_.StartupTimeout, 10s), std::move(on_closed));
}

void Server::Stop() {
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  auto timeout = OrDefault(cfg_.ShutdownTimeout, 10s);
  {
    // Closed before the broker goes: it has nothing more to ask.
    std::lock_guard lk(stats_mu_);
    stats_conn_.reset();
  }
  if (ns_) {
    ns_->Shutdown();
    if (!ns_->WaitForShutdown(timeout))
      log_->Warnf("natsbus: shutdown timed out after {}", base::FormatDuration(timeout));
  }
  RemoveFiles();
  RemovePrivateDir();
  if (bpf_guard_) {
    bpf_guard_->Stop();
    bpf_guard_.reset();
  }
  log_->Info("natsbus: server stopped");
}

base::Result<Connection> Server::StatsConnection() {
  std::lock_guard lk(stats_mu_);
  if (stats_conn_ && natsConnection_Status(stats_conn_.get()) == NATS_CONN_STATUS_CONNECTED) return stats_conn_;
  auto conn = Connect(actual_port_, auth_token_, 5s);
  if (!conn) return base::Fail(conn.error());
  stats_conn_ = *conn;
  return stats_conn_;
}

base::Result<ServerStats> Server::Stats() {
  pid_t pid;
  {
    std::lock_guard lk(mu_);
    // An ended broker's port may be someone else's already: nothing is
    // sent there.
    if (stopped_ || !ns_ || ns_->Exited()) return base::Fail("natsbus: server is not running");
    pid = ns_->Pid();
  }
  if (pid <= 0) return base::Fail("natsbus: server is not running");
  auto conn = StatsConnection();
  if (!conn) return base::Fail(conn.error());
  jsCtx* js = nullptr;
  natsStatus s = natsConnection_JetStream(&js, conn->get(), nullptr);
  if (s != NATS_OK) return base::Fail(NatsError(s));
  std::unique_ptr<jsCtx, void (*)(jsCtx*)> js_guard(js, jsCtx_Destroy);

  ServerStats st;
  jsAccountInfo* ai = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  s = js_GetAccountInfo(&ai, js, nullptr, &jerr);
  if (s != NATS_OK) return base::Fail(NatsError(s, jerr));
  st.Healthy = true;
  st.StoreBytes = ai->Store;
  st.StoreMaxBytes = ai->Limits.MaxStore;
  st.APIErrorsTotal = ai->API.Errors;
  jsAccountInfo_Destroy(ai);
  if (st.StoreMaxBytes <= 0) st.StoreMaxBytes = cfg_.MaxStoreSize;

  // The broker's own memory, as the kernel counts it.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) st.MemBytes = std::atoll(line.c_str() + 6) * 1024;

  jsStreamInfo* si = nullptr;
  if (js_GetStreamInfo(&si, js, kStreamName, nullptr, &jerr) == NATS_OK && si) {
    st.StreamFound = true;
    st.StreamMsgs = si->State.Msgs;
    st.StreamBytes = si->State.Bytes;
    if (si->Config) {
      st.StreamMaxMsgs = si->Config->MaxMsgs;
      st.StreamMaxBytes = si->Config->MaxBytes;
    }
    jsStreamInfo_Destroy(si);
  }
  jsConsumerInfo* ci = nullptr;
  if (js_GetConsumerInfo(&ci, js, kStreamName, kConsumerName, nullptr, &jerr) == NATS_OK && ci) {
    st.ConsumerFound = true;
    st.ConsumerNumPending = ci->NumPending;
    st.ConsumerNumAckPending = static_cast<int>(ci->NumAckPending);
    st.ConsumerNumRedelivered = static_cast<int>(ci->NumRedelivered);
    jsConsumerInfo_Destroy(ci);
  }
  return st;
}

}  // namespace tarrowind::common::natsbus
