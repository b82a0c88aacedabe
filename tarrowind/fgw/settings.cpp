/*
 * Turns environment settings into a checked config and builds error reporting and tracing on top
 * of it. LoadEnvConfig decodes all fields first and tests ranges only when they all parsed, so a
 * caller gets a complete config or one error. WrapErrorLogger makes the single attempt to set up
 * the reporting client and records the outcome in a mutex-guarded, process-wide state. Reports and
 * traces consult that state when they are made, so StartFgwTrace does nothing until that set-up
 * has succeeded.
 */
#include "tarrowind/fgw/settings.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "base/textfmt.h"
#include "base/sentry/sentry.h"

namespace tarrowind::fgw {
namespace {


// Decodes the fields in order and keeps the first failure.
class Decoder {
 public:
  explicit Decoder(const LookupFn& lookup) : lookup_(lookup) {}

  void Text(std::string& out, const char* key, const char* def) { out = Value(key, def); }

  // Accepts one optional sign and then decimal digits only, so "+", " 5" and "5x" all fail. On
  // failure out keeps its earlier value.
  void Int(int64_t& out, const char* key, const char* field, const char* def) {
    std::string v = Value(key, def);
    std::string_view d = v;
    bool neg = false;
    if (!d.empty() && (d[0] == '+' || d[0] == '-')) {
      neg = d[0] == '-';
      d.remove_prefix(1);
    }
    bool digits = !d.empty();
    for (char c : d) digits = digits && c >= '0' && c <= '9';
    if (!digits) return Failed(field, "int", base::InvalidValueText("integer", v));
    // Accumulated as a negative number, which reaches the type's minimum.
    int64_t n = 0;
    // For "-12" n goes 0, -1, -12. Either builtin returns true when the result does not fit, which
    // ends the decoding before a wrapped value can be used.
    for (char c : d) {
      if (__builtin_mul_overflow(n, 10, &n) || __builtin_sub_overflow(n, c - '0', &n))
        return Failed(field, "int", base::OutOfRangeText("integer", v));
    }
    if (!neg) {
      // "9223372036854775808" without a minus lands exactly on the minimum, which has no positive
      // counterpart, so negating it would overflow.
      if (n == std::numeric_limits<int64_t>::min()) return Failed(field, "int", base::OutOfRangeText("integer", v));
      n = -n;
    }
    out = n;
  }

  void Bool(bool& out, const char* key, const char* field, const char* def) {
    std::string v = Value(key, def);
    if (v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True") out = true;
    else if (v == "0" || v == "f" || v == "F" || v == "FALSE" || v == "false" || v == "False") out = false;
    else Failed(field, "bool", base::InvalidValueText("boolean", v));
  }

  void Float(double& out, const char* key, const char* field, const char* def) {
    std::string v = Value(key, def);
    // strtod reports range errors through errno and never clears it, so a stale ERANGE would
    // reject a good value.
    errno = 0;
    char* end = nullptr;
    // strtod would skip leading white space, so such a value is kept from it and end stays null,
    // which the next line rejects. For "0.5x" end stops at the x and fails there too.
    double d = v.empty() || std::isspace(static_cast<unsigned char>(v[0])) ? 0 : std::strtod(v.c_str(), &end);
    if (!end || *end != '\0') return Failed(field, "float64", base::InvalidValueText("number", v));
    if (errno == ERANGE) return Failed(field, "float64", base::OutOfRangeText("number", v));
    out = d;
  }

  const std::optional<base::Error>& failure() const { return failure_; }

 private:
  // A variable set to the empty string counts as unset and gets the default.
  std::string Value(const char* key, const char* def) {
    auto v = lookup_(key);
    return v && !v->empty() ? *v : std::string(def);
  }
  void Failed(const char* field, const char* type, const std::string& why) {
    if (failure_) return;
    failure_ = base::Error(
        fmt::format("parse error on field {} of type {}: {}", base::Quote(field), base::Quote(type), why));
  }

  const LookupFn& lookup_;
  std::optional<base::Error> failure_;
};

std::string Positive(const char* key) { return fmt::format("failed to parse {}: it must be > 0", key); }
std::string NotBelow(const char* key, const char* other) {
  return fmt::format("failed to parse {}: it must be >= {}", key, other);
}

bool Blank(std::string_view s) {
  for (char c : s)
    if (!std::isspace(static_cast<unsigned char>(c))) return false;
  return true;
}

// Whether the endpoint's authority names a host after its key.
bool HasHost(std::string_view dsn) {
  auto scheme = dsn.find("://");
  std::string_view authority = dsn.substr(scheme == std::string_view::npos ? 0 : scheme + 3);
  authority = authority.substr(0, authority.find('/'));
  auto at = authority.rfind('@');
  return !authority.substr(at == std::string_view::npos ? 0 : at + 1).empty();
}

// attempted is kept apart from enabled so that a failed set-up is remembered and not retried. The
// flags are read and written under mu.
struct ReportingState {
  std::mutex mu;
  bool attempted = false;
  bool enabled = false;
  bool tracing = false;
};
ReportingState& State() {
  // Allocated once and never freed, so it stays valid for callers that run during static
  // destruction.
  static auto* s = new ReportingState();
  return *s;
}

void InitSentryOnce(const LogFunc& log, const EnvConfig& cfg) {
  auto& st = State();
  std::unique_lock lk(st.mu);
  if (st.attempted) return;
  // Set before the client is made, so a failure is logged once and later calls, even with another
  // endpoint, return at the check above.
  st.attempted = true;
  base::sentry::ClientOptions opts;
  opts.dsn = cfg.SentryDsn;
  opts.enable_tracing = cfg.SentryTracingEnabled;
  opts.traces_sample_rate = cfg.SentryTracesSampleRate;
  auto client = base::sentry::Client::New(std::move(opts));
  if (!client) {
    // If the callback asked IsFgwSentryEnabled while mu was still held, it would lock a
    // non-recursive mutex twice.
    lk.unlock();
    log(fmt::format("failed to initialize fgw sentry client: {}", client.error()));
    return;
  }
  auto& hub = base::sentry::Hub::Current();
  hub.BindClient(*client);
  hub.GetScope().SetTag("component", "fgw");
  st.enabled = true;
  st.tracing = cfg.SentryTracingEnabled;
}

}  // namespace

std::optional<std::string> GetEnv(const std::string& key) {
  const char* v = std::getenv(key.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

base::Result<EnvConfig> LoadEnvConfig(const LookupFn& lookup) {
  EnvConfig c;
  Decoder d(lookup);
  d.Text(c.FsBaseDir, "FGW_FS_BASE_DIR", "/var/quorvantel/gw.dir");
  d.Int(c.FsMaxConcurrentQueues, "FGW_FS_MAX_CONCURRENT_QUEUES", "FsMaxConcurrentQueues", "100");
  d.Int(c.FsReadDelayMs, "FGW_FS_READ_DELAY_MS", "FsReadDelayMs", "5000");
  d.Int(c.FsMaxEOFReadDelayMs, "FGW_FS_MAX_EOF_READ_DELAY_MS", "FsMaxEOFReadDelayMs", "300000");
  d.Int(c.FsLogFilesPollPeriodMs, "FGW_FS_LOG_FILES_POLL_PERIOD_MS", "FsLogFilesPollPeriodMs", "600000");
  d.Int(c.FsFastRetryDelayMs, "FGW_FS_FAST_RETRY_DELAY_MS", "FsFastRetryDelayMs", "200");
  d.Int(c.FsFastRetryLimit, "FGW_FS_FAST_RETRY_LIMIT", "FsFastRetryLimit", "5");
  d.Int(c.FsBackoffStartMs, "FGW_FS_BACKOFF_START_MS", "FsBackoffStartMs", "500");
  d.Int(c.FsBackoffMaxMs, "FGW_FS_BACKOFF_MAX_MS", "FsBackoffMaxMs", "30000");
  d.Int(c.FsRetentionSize, "FGW_FS_RETENTION_SIZE", "FsRetentionSize", "100");
  d.Int(c.FsRetentionTimeSec, "FGW_FS_RETENTION_TIME_SEC", "FsRetentionTimeSec", "3600");
  d.Float(c.SentryTracesSampleRate, "FGW_SENTRY_TRACES_SAMPLE_RATE", "SentryTracesSampleRate", "0.01");
  d.Bool(c.FsEnableWriteRequeue, "FGW_FS_ENABLE_WRITE_REQUEUE", "FsEnableWriteRequeue", "true");
  d.Text(c.SentryDsn, "FGW_SENTRY_DSN", kDefaultSentryDsn);
  d.Bool(c.SentryTracingEnabled, "FGW_SENTRY_TRACING_ENABLED", "SentryTracingEnabled", "true");
  // A field that failed to parse still holds its zero, so checking ranges first could report "must
  // be > 0" in place of the parse error.
  if (d.failure()) return base::Fail(*d.failure());

  auto check = [&]() -> std::optional<std::string> {
    if (c.FsBaseDir.empty() || c.FsBaseDir[0] != '/')
      return "failed to parse FGW_FS_BASE_DIR: it must be an absolute path";
    if (c.FsMaxConcurrentQueues < 1) return Positive("FGW_FS_MAX_CONCURRENT_QUEUES");
    if (c.FsReadDelayMs < 1) return Positive("FGW_FS_READ_DELAY_MS");
    // FsReadDelayMs is known to be at least 1 here, so this comparison also makes the maximum
    // positive. Equal values pass.
    if (c.FsMaxEOFReadDelayMs < c.FsReadDelayMs) return NotBelow("FGW_FS_MAX_EOF_READ_DELAY_MS", "FGW_FS_READ_DELAY_MS");
    if (c.FsLogFilesPollPeriodMs < 1) return Positive("FGW_FS_LOG_FILES_POLL_PERIOD_MS");
    if (c.FsFastRetryDelayMs < 1) return Positive("FGW_FS_FAST_RETRY_DELAY_MS");
    if (c.FsFastRetryLimit < 0) return "failed to parse FGW_FS_FAST_RETRY_LIMIT: it must be >= 0";
    if (c.FsBackoffStartMs < 1) return Positive("FGW_FS_BACKOFF_START_MS");
    if (c.FsBackoffMaxMs < c.FsBackoffStartMs) return NotBelow("FGW_FS_BACKOFF_MAX_MS", "FGW_FS_BACKOFF_START_MS");
    if (c.FsRetentionSize > 1000) return "failed to parse FGW_FS_RETENTION_SIZE: it must be <= 1000";
    if (c.FsRetentionTimeSec > 3600) return "invalid ttl";
    // Written as a negated range because NaN compares false with everything and would slip through
    // a test for < 0 or > 1.
    if (!(c.SentryTracesSampleRate >= 0 && c.SentryTracesSampleRate <= 1))
      return "failed to parse FGW_SENTRY_TRACES_SAMPLE_RATE: it must be in [0,1]";
    return std::nullopt;
  };
  if (auto why = check()) return base::Fail(*why);
  return c;
}

LogFunc WrapErrorLogger(LogFunc log, const EnvConfig& cfg) {
  if (!log) log = [](std::string_view) {};
  if (Blank(cfg.SentryDsn) || !HasHost(cfg.SentryDsn)) return log;
  InitSentryOnce(log, cfg);
  return [log](std::string_view message) {
    log(message);
    // Asked for each message, not once at wrapping, so after a failed set-up or a reset the
    // logging goes on and nothing is sent.
    if (IsFgwSentryEnabled()) base::sentry::Hub::Current().CaptureException(base::Error(std::string(message)));
  };
}

bool IsFgwSentryEnabled() {
  auto& st = State();
  std::lock_guard lk(st.mu);
  return st.enabled;
}

bool IsFgwTracingEnabled() {
  auto& st = State();
  std::lock_guard lk(st.mu);
  return st.enabled && st.tracing;
}

TraceFinish StartFgwTrace(std::string_view name) {
  if (!IsFgwTracingEnabled()) return [](const base::Error*) {};
  auto client = base::sentry::Hub::Current().GetClient();
  if (!client) return [](const base::Error*) {};
  // std::function needs a copyable target; through the shared pointer, copies of the returned
  // function finish the same transaction.
  auto tx = std::make_shared<base::sentry::Transaction>(client->StartTransaction(std::string(name), ""));
  tx->SetTag("component", "fgw");
  auto start = std::chrono::steady_clock::now();
  return [tx, start](const base::Error* err) {
    tx->SetData("result", err ? "error" : "ok");
    tx->SetData("duration_ms",
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    tx->Finish();
  };
}

void ResetReportingForTests() {
  auto& st = State();
  std::lock_guard lk(st.mu);
  // attempted must be cleared too, or InitSentryOnce would return early and reporting would stay
  // off.
  st.attempted = st.enabled = st.tracing = false;
  base::sentry::Hub::Current().BindClient(nullptr);
}

}  // namespace tarrowind::fgw
