#include "tarrowind/subsys/libipset/session_runner.h"

#include <stdarg.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <libipset/ipset.h>

#include "tarrowind/logger/logger.h"

namespace tarrowind::subsys::libipset {
namespace {

// What one session printed and reported. Output is either collected or
// handed over line by line.
struct Capture {
  std::string output;
  std::string message;  // the failure's text, as the program prints it
  bool failed = false;
  FILE* input = nullptr;  // a restore's input, ended at the first failure
  const std::function<base::Status(std::string_view)>* on_line = nullptr;
  std::string pending;  // a streamed line not yet complete
  std::optional<base::Error> line_error;

  void Fail(std::string_view text) {
    if (!failed) message.assign(text);
    failed = true;
    // The program exits at the first failure: no later line may run.
    if (input) ::fseek(input, 0, SEEK_END);
  }
  void Out(std::string_view text) {
    if (!on_line) {
      output.append(text);
      return;
    }
    pending.append(text);
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (line_error) continue;
      std::string_view line(pending.data() + start, nl - start);
      if (auto st = (*on_line)(line); !st) line_error = st.error();
    }
    pending.erase(0, start);
  }
  void EndStream() {
    if (on_line && !pending.empty() && !line_error) {
      if (auto st = (*on_line)(pending); !st) line_error = st.error();
    }
    pending.clear();
  }
};

std::string Format(const char* fmt, va_list ap) {
  va_list copy;
  va_copy(copy, ap);
  char small[512];
  int n = ::vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) return {};
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, n);
  std::string big(static_cast<size_t>(n) + 1, '\0');
  ::vsnprintf(big.data(), big.size(), fmt, ap);
  big.resize(n);
  return big;
}

int PrintOut(struct ipset_session*, void* p, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  static_cast<Capture*>(p)->Out(Format(fmt, ap));
  va_end(ap);
  return 0;
}

// Argument and syntax problems the library finds before asking the kernel.
int CustomError(struct ipset*, void* p, int status, const char* fmt, ...) {
  if (status == IPSET_NO_PROBLEM) return 0;
  va_list ap;
  va_start(ap, fmt);
  std::string text = Format(fmt, ap);
  va_end(ap);
  static_cast<Capture*>(p)->Fail(text + "\n");
  return -1;
}

// What the session reports: warnings are printed and are no failure; a
// notice (such as "... is NOT in set ...") or an error is.
int StandardError(struct ipset* ipset, void* p) {
  auto* cap = static_cast<Capture*>(p);
  struct ipset_session* session = ::ipset_session(ipset);
  const enum ipset_err_type type = ::ipset_session_report_type(session);
  const char* msg = ::ipset_session_report_msg(session);
  std::string text = msg ? msg : "";
  ::ipset_session_report_reset(session);
  if (type == IPSET_WARNING) {
    if (!cap->on_line) cap->output.append("Warning: ").append(text);
    return 0;
  }
  if (type == IPSET_NO_ERROR) return 0;
  cap->Fail(text);
  return -1;
}

// One session per run: sessions keep the state of the command (and of the
// restore) they parsed; opening one is a netlink socket.
class Session {
 public:
  explicit Session(Capture& cap) : ipset_(::ipset_init()) {
    if (ipset_) ::ipset_custom_printf(ipset_, CustomError, StandardError, PrintOut, &cap);
  }
  ~Session() {
    if (ipset_) ::ipset_fini(ipset_);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  struct ipset* get() const { return ipset_; }

 private:
  struct ipset* ipset_;
};

constexpr std::string_view kNoSession = "Cannot open session to kernel.\n";

RunOutput Finish(Capture& cap, int ret) {
  RunOutput out{std::move(cap.output), std::nullopt};
  if (cap.failed) {
    out.error = base::Error(cap.message);
  } else if (ret < 0) {
    out.error = base::Error("ipset command failed\n");
  }
  return out;
}

// The words as the program's arguments after its name.
int ParseArgv(struct ipset* ipset, std::vector<std::string>& words) {
  std::vector<char*> argv;
  argv.reserve(words.size() + 2);
  argv.push_back(const_cast<char*>("ipset"));
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  return ::ipset_parse_argv(ipset, static_cast<int>(argv.size() - 1), argv.data());
}

RunOutput Restore(FILE* in) {
  Capture cap;
  Session s(cap);
  if (!s.get()) return RunOutput{"", base::Error(std::string(kNoSession))};
  cap.input = in;
  int ret = ::ipset_parse_stream(s.get(), in);
  return Finish(cap, ret);
}

}  // namespace

SessionRunner::SessionRunner() {
  static std::once_flag once;
  std::call_once(once, [] { ::ipset_load_types(); });
}

RunOutput SessionRunner::RunIpset(const std::string& args) {
  logger::S()->Debugf("running ipset with args: {}", args);
  std::vector<std::string> words = SplitArgs(args);
  std::lock_guard lk(mu_);
  Capture cap;
  Session s(cap);
  if (!s.get()) return RunOutput{"", base::Error(std::string(kNoSession))};
  int ret = ParseArgv(s.get(), words);
  return Finish(cap, ret);
}

RunOutput SessionRunner::RunIpsetWithStdin(int stdin_fd) {
  int fd = ::dup(stdin_fd);
  FILE* in = fd < 0 ? nullptr : ::fdopen(fd, "r");
  if (!in) {
    if (fd >= 0) ::close(fd);
    return RunOutput{"", base::Error(fmt::format("ipset restore: cannot read the input: {}\n", std::strerror(errno)))};
  }
  std::lock_guard lk(mu_);
  RunOutput out = Restore(in);
  ::fclose(in);
  return out;
}

namespace {

// The reader as a stdio stream for the library's restore parser.
struct ReaderCookie {
  const Runner::Reader* read;
  bool ended = false;
  off64_t pos = 0;
};

ssize_t ReadCookie(void* c, char* buf, size_t n) {
  auto* k = static_cast<ReaderCookie*>(c);
  if (k->ended) return 0;
  size_t got = (*k->read)(buf, n);
  k->pos += static_cast<off64_t>(got);
  return static_cast<ssize_t>(got);
}

// The only seek is the one to the end that stops a failed restore: the
// buffered input is dropped and nothing more is read, however the stream
// asks.
int SeekCookie(void* c, off64_t* offset, int) {
  auto* k = static_cast<ReaderCookie*>(c);
  k->ended = true;
  *offset = k->pos;
  return 0;
}

}  // namespace

Runner::RestoreOutput SessionRunner::RunIpsetRestoreFrom(const Reader& read) {
  RestoreOutput out;
  ReaderCookie cookie{&read};
  FILE* in = ::fopencookie(&cookie, "r", cookie_io_functions_t{ReadCookie, nullptr, SeekCookie, nullptr});
  if (!in) {
    out.run.error = base::Error(fmt::format("ipset restore: cannot read the input: {}\n", std::strerror(errno)));
    return out;
  }
  std::lock_guard lk(mu_);
  out.run = Restore(in);
  ::fclose(in);
  return out;
}

base::Status SessionRunner::RunIpsetStream(const std::string& args,
                                           const std::function<base::Status(std::string_view)>& on_line) {
  logger::S()->Debugf("running ipset (streaming) with args: {}", args);
  std::vector<std::string> words = SplitArgs(args);
  std::lock_guard lk(mu_);
  Capture cap;
  cap.on_line = &on_line;
  Session s(cap);
  if (!s.get()) return base::Fail(std::string(kNoSession));
  int ret = ParseArgv(s.get(), words);
  cap.EndStream();
  if (cap.line_error) return base::Fail(*cap.line_error);
  if (cap.failed) return base::Fail(cap.message);
  if (ret < 0) return base::Fail("ipset command failed\n");
  return {};
}

}  // namespace tarrowind::subsys::libipset
