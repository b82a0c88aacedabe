#include "tarrowind/subsys/libipset/session_runner.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <stdarg.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <libipset/ipset.h>

#include "tarrowind/logger/logger.h"

namespace tarrowind::subsys::libipset {
// Named, not anonymous: the session a runner keeps is made of these.
namespace session_detail {

class Lockstep;

// What one session printed and reported. Output is either collected or
// handed over line by line.
struct Capture {
  std::string output;
  std::string message;  // the failure's text, as the program prints it
  bool failed = false;
  FILE* input = nullptr;     // a restore's input, ended at the first failure
  Lockstep* step = nullptr;  // what feeds that input
  const std::function<base::Status(std::string_view)>* on_line = nullptr;
  std::string pending;  // a streamed line not yet complete
  std::optional<base::Error> line_error;

  void Fail(std::string_view text);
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

// A session keeps the state of the command (and of the restore) it parsed;
// opening one is a netlink socket and a protocol exchange with the kernel.
class Session {
 public:
  explicit Session(Capture& cap) : ipset_(::ipset_init()) { Bind(cap); }
  ~Session() {
    if (ipset_) ::ipset_fini(ipset_);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  struct ipset* get() const { return ipset_; }
  // What this run prints and reports goes to `cap`.
  void Bind(Capture& cap) {
    if (ipset_) ::ipset_custom_printf(ipset_, CustomError, StandardError, PrintOut, &cap);
  }

 private:
  struct ipset* ipset_;
};

// The library opens its netlink socket without close-on-exec. A session
// kept between restores would otherwise live on in every program the agent
// starts; no program is meant to have one.
void NetlinkSocketsCloseOnExec() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return;
  const int own = ::dirfd(dir);
  while (const struct dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    if (fd == own) continue;
    int domain = 0, protocol = 0;
    socklen_t len = sizeof domain;
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 || domain != AF_NETLINK) continue;
    len = sizeof protocol;
    if (::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &len) != 0 || protocol != NETLINK_NETFILTER) continue;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
  ::closedir(dir);
}

// Every option a command line can switch on for the session.
constexpr enum ipset_envopt kEnvOpts[] = {IPSET_ENV_SORTED,       IPSET_ENV_QUIET,         IPSET_ENV_RESOLVE,
                                          IPSET_ENV_EXIST,        IPSET_ENV_LIST_SETNAME, IPSET_ENV_LIST_HEADER};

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

// A restore line that adds, deletes or tests one address or network with
// nothing the parser would read differently: the words it takes apart the
// same way, each value one that it too reads as decimal or as a numeric
// address, in the order our own batches write them.
struct FastLine {
  enum ipset_cmd cmd = IPSET_CMD_NONE;
  char set[IPSET_MAXNAMELEN] = {};
  int af = AF_UNSPEC;
  union nf_inet_addr addr = {};
  bool has_cidr = false;
  uint8_t cidr = 0;
  bool has_timeout = false;
  uint32_t timeout = 0;
  bool exist = false;
};

// Plain decimal up to `max`. The library reads numbers in any base, so a
// leading zero (octal) or sign is left to it.
bool Decimal(std::string_view s, uint64_t max, uint64_t& out) {
  if (s.empty() || s.size() > 10 || (s.size() > 1 && s[0] == '0')) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > max) return false;
  out = v;
  return true;
}

// The longest timeout the library accepts: (UINT_MAX >> 1) / 1000.
constexpr uint64_t kMaxTimeout = 2147483;

bool ParseFast(std::string_view line, FastLine& f) {
  std::string_view words[6];
  size_t n = 0;
  for (size_t i = 0; i < line.size();) {
    const unsigned char c = static_cast<unsigned char>(line[i]);
    if (c == ' ') {
      ++i;
      continue;
    }
    if (n == std::size(words)) return false;
    const size_t start = i;
    for (; i < line.size() && line[i] != ' '; ++i) {
      const unsigned char d = static_cast<unsigned char>(line[i]);
      // Quotes, tabs, carriage returns and the like: the parser's way.
      if (d < 0x21 || d == 0x7f || d == '"') return false;
    }
    words[n++] = line.substr(start, i - start);
  }
  if (n < 3) return false;
  if (words[0] == "add") {
    f.cmd = IPSET_CMD_ADD;
  } else if (words[0] == "del") {
    f.cmd = IPSET_CMD_DEL;
  } else if (words[0] == "test") {
    f.cmd = IPSET_CMD_TEST;
  } else {
    return false;
  }
  // Options are read from every position first; only the last may be one.
  const std::string_view set = words[1], entry = words[2];
  if (set.size() >= IPSET_MAXNAMELEN || set[0] == '-' || entry[0] == '-') return false;
  std::memcpy(f.set, set.data(), set.size());

  const size_t slash = entry.find('/');
  const std::string_view address = entry.substr(0, slash);
  char text[INET6_ADDRSTRLEN];
  if (address.size() >= sizeof text) return false;
  std::memcpy(text, address.data(), address.size());
  text[address.size()] = '\0';
  if (::inet_pton(AF_INET, text, &f.addr.in) == 1) {
    f.af = AF_INET;
  } else if (::inet_pton(AF_INET6, text, &f.addr.in6) == 1) {
    f.af = AF_INET6;
  } else {
    return false;
  }
  if (slash != std::string_view::npos) {
    uint64_t cidr = 0;
    if (!Decimal(entry.substr(slash + 1), f.af == AF_INET ? 32 : 128, cidr)) return false;
    f.has_cidr = true;
    f.cidr = static_cast<uint8_t>(cidr);
  }
  size_t i = 3;
  if (i + 1 < n && words[i] == "timeout" && f.cmd == IPSET_CMD_ADD) {
    uint64_t t = 0;
    if (!Decimal(words[i + 1], kMaxTimeout, t)) return false;
    f.has_timeout = true;
    f.timeout = static_cast<uint32_t>(t);
    i += 2;
  }
  if (i < n && words[i] == "-exist") {
    f.exist = true;
    ++i;
  }
  return i == n;
}

bool TakesArg(const struct ipset_optarg& o, enum ipset_keywords arg) {
  for (size_t j = 0; j < IPSET_OPTARG_MAX && o.args[j] != IPSET_ARG_NONE; ++j)
    if (o.args[j] == arg) return true;
  return false;
}

// Whether the parser would take the line's values for this set type as
// they are, with no check of its own failing: a hash of networks (the one
// type the agent keeps addresses in) of the address's family.
bool Fits(const struct ipset_type* type, uint8_t family, const FastLine& f) {
  if (std::strcmp(type->name, "hash:net") != 0 || type->dimension != IPSET_DIM_ONE) return false;
  if ((f.af == AF_INET ? NFPROTO_IPV4 : NFPROTO_IPV6) != family) return false;
  const enum ipset_adt adt = f.cmd == IPSET_CMD_ADD ? IPSET_ADD : f.cmd == IPSET_CMD_DEL ? IPSET_DEL : IPSET_TEST;
  const struct ipset_optarg& o = type->cmd[adt];
  uint64_t have = IPSET_FLAG(IPSET_OPT_IP);
  uint64_t allowed = o.full;
  if (allowed & IPSET_FLAG(IPSET_OPT_IP_TO)) allowed |= IPSET_FLAG(IPSET_OPT_CIDR);
  if (f.has_cidr) {
    if (!(allowed & IPSET_FLAG(IPSET_OPT_CIDR))) return false;
    have |= IPSET_FLAG(IPSET_OPT_CIDR) | IPSET_FLAG(IPSET_OPT_IP_TO);
  }
  if (f.has_timeout && !TakesArg(o, IPSET_ARG_TIMEOUT)) return false;
  return (o.need & ~have) == 0;
}

// A set's type as the kernel gave it.
struct KnownType {
  std::string set;
  const struct ipset_type* type;
  uint8_t family;
};

// The input of one restore, handed to the library's parser as it asks for
// it, one line at a time. Lines that add, delete or test one address in a
// hash:net set go to the kernel straight from here, with the set's type
// looked up once: the parser would ask the kernel for the type, and the
// resolver for the address, on every line. The parser is given an empty
// line for each, so that its line numbers, and the commands it aggregates
// with these, stay what they would have been.
class Lockstep {
 public:
  Lockstep(const Runner::Reader& read, Capture& cap, struct ipset* ipset, std::vector<KnownType>& types)
      : read_(read), cap_(cap), ipset_(ipset), session_(::ipset_session(ipset)), types_(types) {}

  enum class Direct { kAll, kParser, kFailed };
  // Runs the lines it can itself, up to the end, a failure or the first
  // line the parser must read; Read then hands the parser that line, after
  // an empty line for each one run here, so that its line numbers agree.
  Direct RunDirect();
  size_t Read(char* buf, size_t n);
  // No more input, whatever the stream asks for.
  void Stop() { ended_ = true; }
  bool InRead() const { return in_read_; }
  // Whether the parser was handed a line.
  bool Parsed() const { return parsed_; }
  off64_t Position() const { return pos_; }

 private:
  enum class Fast { kNo, kDone, kFailed };
  bool NextLine();
  Fast Run(std::string_view line);
  void HandToParser();

  const Runner::Reader& read_;
  Capture& cap_;
  struct ipset* ipset_;
  struct ipset_session* session_;
  std::vector<char> in_ = std::vector<char>(64 * 1024);
  size_t in_pos_ = 0, in_len_ = 0;
  bool in_end_ = false;
  std::string line_;  // with its line feed, when it has one
  size_t handed_ = 0;
  bool handing_ = false;
  bool ended_ = false, in_read_ = false;
  off64_t pos_ = 0;
  uint32_t lineno_ = 0;
  // The parser reads lines in pieces of at most this many bytes and counts
  // each piece; after a longer line the numbers would no longer agree.
  static constexpr size_t kParserLine = 1023;
  bool fast_ = true;
  size_t blanks_ = 0;  // empty lines the parser is owed first
  bool parsed_ = false;
  // Types of the sets looked up since the parser last ran a line, which
  // may have created, swapped or destroyed one, and those the session knew
  // from its restores before.
  std::vector<KnownType>& types_;
};

void Capture::Fail(std::string_view text) {
  if (!failed) message.assign(text);
  failed = true;
  // The program exits at the first failure: no later line may run.
  if (step) step->Stop();
  if (input && !(step && step->InRead())) ::fseek(input, 0, SEEK_END);
}

bool Lockstep::NextLine() {
  line_.clear();
  for (;;) {
    if (in_pos_ < in_len_) {
      const char* start = in_.data() + in_pos_;
      const char* nl = static_cast<const char*>(std::memchr(start, '\n', in_len_ - in_pos_));
      const size_t k = nl ? static_cast<size_t>(nl - start) + 1 : in_len_ - in_pos_;
      line_.append(start, k);
      in_pos_ += k;
      if (nl) return true;
    }
    if (in_end_) return !line_.empty();
    in_len_ = read_(in_.data(), in_.size());
    in_pos_ = 0;
    if (in_len_ == 0) in_end_ = true;
  }
}

Lockstep::Fast Lockstep::Run(std::string_view line) {
  FastLine f;
  if (!ParseFast(line, f)) return Fast::kNo;
  // As the parser: options first, then the line number for its messages.
  if (f.exist) ::ipset_envopt_set(session_, IPSET_ENV_EXIST);
  ::ipset_session_lineno(session_, lineno_);
  struct ipset_data* data = ::ipset_session_data(session_);
  ::ipset_data_set(data, IPSET_SETNAME, f.set);
  auto known = std::find_if(types_.begin(), types_.end(), [&](const KnownType& k) { return k.set == f.set; });
  const struct ipset_type* type = nullptr;
  uint8_t family = 0;
  if (known != types_.end()) {
    // What the library sets itself for a set whose type it keeps.
    type = known->type;
    family = known->family;
    ::ipset_data_set(data, IPSET_OPT_FAMILY, &family);
    ::ipset_data_set(data, IPSET_OPT_TYPE, type);
  } else {
    type = ::ipset_type_get(session_, f.cmd);
    if (!type) {
      StandardError(ipset_, &cap_);
      return Fast::kFailed;
    }
    family = ::ipset_data_family(data);
    // The agent adds to a few sets; a session that met many more starts over.
    if (types_.size() >= 64) types_.clear();
    types_.push_back(KnownType{f.set, type, family});
  }
  if (!Fits(type, family, f)) return Fast::kNo;
  int set = ::ipset_data_set(data, IPSET_OPT_IP, &f.addr);
  if (set == 0 && f.has_cidr) set = ::ipset_data_set(data, IPSET_OPT_CIDR, &f.cidr);
  if (set == 0 && f.has_timeout) set = ::ipset_data_set(data, IPSET_OPT_TIMEOUT, &f.timeout);
  if (set != 0) {
    cap_.Fail(fmt::format("Error in line {}: the element could not be set\n", lineno_));
    return Fast::kFailed;
  }
  const int ret = ::ipset_cmd(session_, f.cmd, lineno_);
  if (ret < 0 || ::ipset_session_report_type(session_) > IPSET_NO_ERROR) StandardError(ipset_, &cap_);
  return cap_.failed ? Fast::kFailed : Fast::kDone;
}

void Lockstep::HandToParser() {
  if (line_.size() > kParserLine) fast_ = false;
  types_.clear();
  parsed_ = true;
  handing_ = true;
  handed_ = 0;
}

Lockstep::Direct Lockstep::RunDirect() {
  while (NextLine()) {
    ++lineno_;
    std::string_view body(line_);
    if (body.ends_with('\n')) body.remove_suffix(1);
    if (body.empty()) continue;
    const Fast r = Run(body);
    if (r == Fast::kDone) continue;
    if (r == Fast::kFailed) return Direct::kFailed;
    blanks_ = lineno_ - 1;
    HandToParser();
    return Direct::kParser;
  }
  return Direct::kAll;
}

size_t Lockstep::Read(char* buf, size_t n) {
  if (ended_) return 0;
  in_read_ = true;
  size_t out = 0;
  for (; out < n && blanks_ > 0; --blanks_) buf[out++] = '\n';
  while (out < n && !ended_) {
    if (!handing_) {
      if (!NextLine()) break;
      ++lineno_;
      if (fast_) {
        std::string_view body(line_);
        if (body.ends_with('\n')) body.remove_suffix(1);
        // The parser only counts an empty line.
        if (body.empty()) {
          buf[out++] = '\n';
          continue;
        }
        const Fast r = Run(body);
        if (r == Fast::kDone) {
          buf[out++] = '\n';
          continue;
        }
        if (r == Fast::kFailed) break;
      }
      HandToParser();
    }
    const size_t k = std::min(n - out, line_.size() - handed_);
    std::memcpy(buf + out, line_.data() + handed_, k);
    handed_ += k;
    out += k;
    if (handed_ == line_.size()) {
      // The parser runs this line before anything after it is read.
      handing_ = false;
      break;
    }
  }
  in_read_ = false;
  pos_ += static_cast<off64_t>(out);
  return out;
}

ssize_t ReadCookie(void* c, char* buf, size_t n) { return static_cast<ssize_t>(static_cast<Lockstep*>(c)->Read(buf, n)); }

// The only seek is the one to the end that stops a failed restore: the
// buffered input is dropped and nothing more is read, however the stream
// asks.
int SeekCookie(void* c, off64_t* offset, int) {
  auto* k = static_cast<Lockstep*>(c);
  k->Stop();
  *offset = k->Position();
  return 0;
}

}  // namespace session_detail

using namespace session_detail;

// The session of the last restore, kept while every restore since it was
// opened succeeded and ran no line through the parser: what the parser
// keeps of a line, and what a failure leaves unread on the socket, must
// never reach the next restore. The types of the sets it added to or
// deleted from stay known with it; every other command run through this
// runner (a swap, a rename, a destroy, a create) forgets them. A set that
// another program destroys, or makes anew with a type whose entries read
// otherwise, is still seen: the kernel refuses the entry, the restore fails
// at that line as it would have (a missing set with the same text), and the
// next restore opens a new session that asks the kernel for the type.
struct SessionRunner::Kept {
  Capture parked;  // where the session reports while no run has it
  Session session{parked};
  std::vector<KnownType> types;
};

SessionRunner::SessionRunner() {
  static std::once_flag once;
  std::call_once(once, [] { ::ipset_load_types(); });
}

SessionRunner::~SessionRunner() = default;

void SessionRunner::Forget() { kept_.reset(); }

RunOutput SessionRunner::Restore(const Reader& read) {
  Capture cap;
  std::unique_ptr<Kept> kept = std::move(kept_);
  const bool fresh = !kept;
  if (fresh) {
    kept = std::make_unique<Kept>();
    if (!kept->session.get()) return RunOutput{"", base::Error(std::string(kNoSession))};
  }
  struct ipset* ipset = kept->session.get();
  struct ipset_session* session = ::ipset_session(ipset);
  kept->session.Bind(cap);
  // Nothing of the restore before may count for this one.
  for (auto opt : kEnvOpts) ::ipset_envopt_unset(session, opt);
  ::ipset_session_report_reset(session);
  ::ipset_data_reset(::ipset_session_data(session));
  ::ipset_session_lineno(session, 0);

  Lockstep step(read, cap, ipset, kept->types);
  cap.step = &step;
  int ret = 0;
  switch (step.RunDirect()) {
    case Lockstep::Direct::kAll:
    case Lockstep::Direct::kFailed:
      // The library holds the last lines of a set until it is told to send
      // them; after a failure too, as the parser does at the end of its input.
      ret = ::ipset_commit(session);
      if (ret < 0 || ::ipset_session_report_type(session) > IPSET_NO_ERROR) StandardError(ipset, &cap);
      break;
    case Lockstep::Direct::kParser: {
      FILE* in = ::fopencookie(&step, "r", cookie_io_functions_t{ReadCookie, nullptr, SeekCookie, nullptr});
      if (!in)
        return RunOutput{"", base::Error(fmt::format("ipset restore: cannot read the input: {}\n", std::strerror(errno)))};
      cap.input = in;
      ret = ::ipset_parse_stream(ipset, in);
      ::fclose(in);
      cap.input = nullptr;
      break;
    }
  }
  kept->session.Bind(kept->parked);
  cap.step = nullptr;
  const bool parsed = step.Parsed();
  RunOutput out = Finish(cap, ret);
  if (!out.error && !parsed) {
    // The library opens its socket with the first command.
    if (fresh) NetlinkSocketsCloseOnExec();
    kept_ = std::move(kept);
  }
  return out;
}

RunOutput SessionRunner::RunIpset(const std::string& args) {
  logger::S()->Debugf("running ipset with args: {}", args);
  std::vector<std::string> words = SplitArgs(args);
  std::lock_guard lk(mu_);
  Forget();
  Capture cap;
  Session s(cap);
  if (!s.get()) return RunOutput{"", base::Error(std::string(kNoSession))};
  int ret = ParseArgv(s.get(), words);
  return Finish(cap, ret);
}

RunOutput SessionRunner::RunIpsetWithStdin(int stdin_fd) {
  if (::fcntl(stdin_fd, F_GETFL) < 0)
    return RunOutput{"", base::Error(fmt::format("ipset restore: cannot read the input: {}\n", std::strerror(errno)))};
  Reader read = [stdin_fd](char* buf, size_t n) -> size_t {
    for (;;) {
      const ssize_t got = ::read(stdin_fd, buf, n);
      if (got < 0 && errno == EINTR) continue;
      return got < 0 ? 0 : static_cast<size_t>(got);
    }
  };
  std::lock_guard lk(mu_);
  return Restore(read);
}

Runner::RestoreOutput SessionRunner::RunIpsetRestoreFrom(const Reader& read) {
  RestoreOutput out;
  std::lock_guard lk(mu_);
  out.run = Restore(read);
  return out;
}

base::Status SessionRunner::RunIpsetStream(const std::string& args,
                                           const std::function<base::Status(std::string_view)>& on_line) {
  logger::S()->Debugf("running ipset (streaming) with args: {}", args);
  std::vector<std::string> words = SplitArgs(args);
  std::lock_guard lk(mu_);
  Forget();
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
