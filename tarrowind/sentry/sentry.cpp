/*
 * Keeps one error-report client in mutex-guarded state and pushes events through it with bounded
 * waits. Init builds the client and stores it together with its flush timeout; the capture
 * functions then pick a sender, hand it an event and block in its Flush. When no client is stored,
 * they fall back to the hub's client, so reporting can work before Init. CapturePanic in the
 * header calls ReportCrash from inside its catch block, which the type lookup there relies on.
 */
#include "tarrowind/sentry/sentry.h"

#include <cxxabi.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <typeinfo>

#include "base/oserror.h"
#include "tarrowind/logger/logger.h"

namespace tarrowind::sentry {

namespace {

struct State {
  std::mutex mu;
  std::shared_ptr<base::sentry::Client> client;
  base::sentry::Duration flush_timeout = kFlushTimeout;
};

State& St() {
  // Allocated once and never deleted, so the state stays usable while static destructors run at
  // exit.
  static auto* s = new State();
  return *s;
}

std::string TypeName(const std::type_info* t) {
  if (t == nullptr) return "unknown";
  int status = 0;
  char* d = abi::__cxa_demangle(t->name(), nullptr, nullptr, &status);
  std::string out = status == 0 && d != nullptr ? d : t->name();
  // The demangled name is malloc'ed by the ABI call and owned here; free accepts the null left by
  // a failed call.
  std::free(d);
  return out;
}

base::sentry::Duration FlushTimeout() {
  std::lock_guard lk(St().mu);
  return St().flush_timeout;
}

// The agent's client; reports from before it exists, or when it could not be
// made, go to whatever client the process-wide hub has.
std::shared_ptr<base::sentry::Client> Sender() {
  {
    // The lock covers only this block, so the hub is asked without holding it.
    std::lock_guard lk(St().mu);
    if (St().client) return St().client;
  }
  return base::sentry::Hub::Current().GetClient();
}

}  // namespace

void Init(const InitOptions& o) {
  auto log = logger::S();
  if (!o.enabled || o.dsn.empty()) {
    log->Info("sentry disabled");
    return;
  }
  base::sentry::ClientOptions co;
  co.dsn = o.dsn;
  co.release = o.release;
  co.environment = o.environment;
  co.attach_stacktrace = true;
  char host[256] = {};
  // One byte less than the buffer is offered, so the last of the 256 zeroed bytes always ends the
  // string.
  if (::gethostname(host, sizeof host - 1) != 0) {
    log->Errorf("failed to define hostname: {}", base::ErrnoText(errno));
  } else {
    co.server_name = host;
  }
  // Runs for each event, so the identifier is looked up at sending time. If the lookup fails, the
  // event still goes out with an empty server_id.
  co.before_send = [release = o.release, identity = o.identity](base::sentry::Event ev) {
    std::string id;
    if (identity) {
      if (auto r = identity(); r) id = *r;
    }
    ev.tags["version"] = release;
    ev.tags["server_id"] = id;
    ev.user.id = id;
    return std::optional<base::sentry::Event>(std::move(ev));
  };
  auto c = base::sentry::Client::New(std::move(co));
  // A failure returns before the state is touched, so a client stored earlier stays in place.
  if (!c) {
    log->Errorf("failed to initialize sentry: {}", c.error());
    return;
  }
  std::lock_guard lk(St().mu);
  St().client = *c;
  St().flush_timeout = o.flush_timeout;
}

std::shared_ptr<base::sentry::Client> Client() {
  std::lock_guard lk(St().mu);
  return St().client;
}

void Reset() {
  std::lock_guard lk(St().mu);
  St().client.reset();
  St().flush_timeout = kFlushTimeout;
}

bool CaptureExceptionAndWait(const base::Error& err) {
  auto c = Sender();
  if (!c) return false;
  base::sentry::Scope scope;
  c->CaptureException(err, &scope);
  return c->Flush(FlushTimeout());
}

bool Flush() { return Flush(FlushTimeout()); }

bool Flush(base::sentry::Duration limit) {
  // The stored timeout caps the caller's limit, and both flushes share one deadline. With 20 s
  // asked and 15 s stored, the limit is 15 s; if the client takes 4 s, the hub gets about 11 s.
  limit = std::min(limit, FlushTimeout());
  auto deadline = base::DeadlineAfter(limit);
  bool ok = true;
  if (auto c = Client()) ok = c->Flush(limit);
  // Reports that other parts send through the process-wide hub leave too.
  auto left = std::max(base::sentry::Duration::zero(),
                       std::chrono::duration_cast<base::sentry::Duration>(deadline - base::Clock::now()));
  return base::sentry::Hub::Current().Flush(left) && ok;
}

void ReportCrash(std::exception_ptr failure) {
  auto c = Sender();
  bool delivered = false;
  if (c) {
    base::sentry::Exception ex;
    // Yields a type only while an exception is being handled; it also names thrown objects that do
    // not derive from std::exception.
    ex.type = TypeName(abi::__cxa_current_exception_type());
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      // typeid on the reference gives the dynamic type, so a thrown std::runtime_error is reported
      // under that name.
      ex.type = TypeName(&typeid(e));
      ex.value = e.what();
    } catch (...) {
      ex.value = "unknown failure";
    }
    ex.stacktrace = base::sentry::CurrentStacktrace(1);
    base::sentry::Event ev;
    ev.level = base::sentry::Level::Fatal;
    ev.exceptions.push_back(std::move(ex));
    c->CaptureEvent(std::move(ev));
    delivered = c->Flush(FlushTimeout());
  }
  logger::S()->Warnf("flush panic to sentry: {}", delivered);
}

}  // namespace tarrowind::sentry
