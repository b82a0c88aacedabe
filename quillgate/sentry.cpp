/*
 * Turns a DSN from the environment, or a built-in default, into a client bound to the current
 * Sentry hub; reports and flushes then go through that same hub. Call initSentry before
 * ReportError, since this code binds no client until then.
 */
#include "quillgate/sentry.h"

#include <cstdlib>

#include <fmt/format.h>

#include "base/sentry/sentry.h"

namespace quillgate {
namespace {

bool Blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos; }

// Whether the DSN's authority names a host after its key.
bool HasHost(std::string_view dsn) {
  size_t sep = dsn.find("://");
  if (sep == std::string_view::npos) return true;  // malformed: let the client say why
  std::string_view rest = dsn.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find('/'));
  size_t at = authority.rfind('@');
  std::string_view hostport = at == std::string_view::npos ? authority : authority.substr(at + 1);
  return !hostport.empty() && hostport.front() != ':';
}

}  // namespace

std::string SentryDSN(std::string_view publicKey, std::string_view host, int project) {
  return fmt::format("https://{}@{}/{}", publicKey, host, project);
}

std::string SentryDSNSetting() {
  // A variable that is set but empty still counts as set.
  if (const char* v = std::getenv(kSentryDsnEnv)) return v;
  return SentryDSN(kSentryPublicKey, "", kSentryProject);
}

base::Status initSentry(std::string_view dsn) {
  if (Blank(dsn) || !HasHost(dsn)) return {};
  base::sentry::ClientOptions options;
  options.dsn = std::string(dsn);
  auto client = base::sentry::Client::New(std::move(options));
  if (!client) return base::Fail(client.error());
  base::sentry::Hub::Current().BindClient(std::move(*client));
  return {};
}

void ReportError(const std::string& message) {
  base::sentry::Hub::Current().CaptureException(base::Error(message));
}

bool FlushReports(std::chrono::milliseconds timeout) { return base::sentry::Hub::Current().Flush(timeout); }

}  // namespace quillgate
