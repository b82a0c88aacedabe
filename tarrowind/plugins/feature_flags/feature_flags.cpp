#include "tarrowind/plugins/feature_flags/feature_flags.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/taskgroup.h"
#include "base/textfmt.h"
#include "base/httpclient/httpclient.h"
#include "base/jsonlimit/jsonlimit.h"
#include "tarrowind/common/feature_flag_names.h"
#include "tarrowind/sentry/sentry.h"

namespace tarrowind::plugins::featureflags {
namespace {

struct Body {
  std::string data;
  bool too_large = false;
};

struct Reply {
  long status = 0;
  Body body;
};

// Posts `payload`; a failure is the transport's ("POST "<url>": ...").
base::Result<Reply> Post(const base::Context& ctx, const std::string& url, const std::string& token,
                         const std::string& payload) {
  namespace hc = base::httpclient;
  hc::Request req;
  req.method = hc::Method::kPost;
  req.url = url;
  req.body = payload;
  req.headers = {"Content-Type: application/json", "X-Auth: " + token};
  req.timeout = kHTTPTimeout;
  // No redirect is followed: it would carry the service token to wherever
  // it points.
  req.ctx = &ctx;
  req.max_body = kMaxReplyBytes;
  auto reply = hc::Perform(req);
  if (reply.failure) return base::Fail(hc::URLError(req, reply.failure->error));
  return Reply{reply.status, Body{std::move(reply.body), reply.body_too_large}};
}

std::string Kind(const nlohmann::json& v) {
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  if (v.is_string()) return "string";
  if (v.is_array()) return "array";
  return "object";
}

base::Error FieldType(const nlohmann::json& v, const char* field, const char* type) {
  return base::Error(fmt::format("json: cannot unmarshal {} into the reply's {} ({})", Kind(v),
                                 field, type));
}

// Whether the text holds a control character (C0, DEL or C1) or a line or
// paragraph separator.
bool HoldsControlCharacter(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7F) return true;
    auto next = [&](size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0; };
    // U+0080..U+009F, and U+2028, U+2029, in UTF-8.
    if (b == 0xC2 && next(1) >= 0x80 && next(1) <= 0x9F) return true;
    if (b == 0xE2 && next(1) == 0x80 && (next(2) == 0xA8 || next(2) == 0xA9)) return true;
  }
  return false;
}

// Whether a name can be a line of the plain flags file: no character that
// would break the line or forge another, and not longer than its readers
// take.
bool RefusedName(std::string_view name) { return name.size() > kMaxFlagNameBytes || HoldsControlCharacter(name); }

// Flags of a reply that are left out, for one warning per reply: the names
// are the server's and may be many.
class Refused {
 public:
  void Add(std::string_view name) {
    if (count_++ < kShown) shown_.push_back(base::EscapeClip(name, 64));
  }
  void Log(const logger::Logger& log) const {
    if (count_ == 0) return;
    log.Warnf("refused {} feature flag(s) whose name holds a line break or other control character or is longer "
              "than {} bytes, none of them written: {}{}",
              count_, kMaxFlagNameBytes, fmt::join(shown_, ", "),
              count_ > shown_.size() ? fmt::format(", ...and {} more", count_ - shown_.size()) : "");
  }

 private:
  static constexpr size_t kShown = 5;
  size_t count_ = 0;
  std::vector<std::string> shown_;
};

}  // namespace

base::Result<SyncResponse> DecodeSyncResponse(std::string_view body) {
  if (base::jsonlimit::TextTooDeep(body)) return base::Fail("json: exceeded max depth");
  // Objects are read into sorted maps: an object that keeps its keys in
  // order looks each new key up among all before it, and a reply of a
  // hundred and fifty thousand flags took more than a minute. Only the
  // reply's own keys are needed in their order, and they are noted as they
  // come.
  std::vector<std::string> keys;
  // Parameters beyond the bound are counted and not kept: a reply that the
  // bound refuses costs its reading, not the building of what it holds.
  size_t params = 0, texts = 0;
  bool in_params = false;
  const nlohmann::json::parser_callback_t note = [&](int depth, nlohmann::json::parse_event_t event,
                                                     nlohmann::json& parsed) {
    using Event = nlohmann::json::parse_event_t;
    if (depth == 1 && event == Event::key) {
      keys.push_back(parsed.get<std::string>());
      in_params = base::EqualFoldASCII(keys.back(), "params");
      if (in_params) params = texts = 0;
      return true;
    }
    if (!in_params) return true;
    if (depth == 2 && event == Event::key) return ++params <= kMaxParams;
    if (depth == 3 && event == Event::value) return ++texts <= kMaxParams;
    return true;
  };
  auto j = nlohmann::json::parse(body, note, false);
  if (j.is_discarded()) return base::Fail("invalid character in the reply: not one JSON value");
  SyncResponse r;
  r.params_received = params;
  r.param_texts_received = texts;
  if (j.is_null()) return r;
  if (!j.is_object())
    return base::Fail(fmt::format("json: cannot unmarshal {} into the flags reply", Kind(j)));
  std::optional<base::Error> first;
  auto fail = [&](base::Error e) {
    if (!first) first = std::move(e);
  };
  // A key given twice holds its last value, which both times is read.
  for (const auto& k : keys) {
    const auto& v = j.at(k);
    if (base::EqualFoldASCII(k, "changed")) {
      if (v.is_null()) r.changed.reset();
      else if (v.is_boolean()) r.changed = v.get<bool>();
      else fail(FieldType(v, "changed", "boolean"));
    } else if (base::EqualFoldASCII(k, "delay")) {
      if (v.is_null()) continue;
      if (v.is_number_integer()) r.delay = v.get<int64_t>();
      else if (v.is_number_unsigned() && v.get<uint64_t>() <= uint64_t(INT64_MAX)) r.delay = v.get<int64_t>();
      else if (v.is_number()) fail(base::Error(fmt::format("json: cannot unmarshal number {} into the reply's delay (integer)", v.dump())));
      else fail(FieldType(v, "delay", "integer"));
    } else if (base::EqualFoldASCII(k, "checksum")) {
      if (v.is_string()) r.checksum = v.get<std::string>();
      else if (!v.is_null()) fail(FieldType(v, "checksum", "string"));
    } else if (base::EqualFoldASCII(k, "flags")) {
      r.flags = v;
    } else if (base::EqualFoldASCII(k, "params")) {
      r.params.clear();
      if (v.is_null()) continue;
      if (!v.is_object()) {
        fail(FieldType(v, "params", "object of string lists"));
        continue;
      }
      for (const auto& [pk, pv] : v.items()) {
        auto& texts = r.params[pk];
        if (pv.is_null()) continue;
        if (!pv.is_array()) {
          fail(FieldType(pv, "params", "list of strings"));
          continue;
        }
        for (const auto& e : pv) {
          if (e.is_string()) texts.push_back(e.get<std::string>());
          else if (e.is_null()) texts.emplace_back();
          else fail(FieldType(e, "params", "string"));
        }
      }
    }
  }
  if (first) return base::Fail(*first);
  return r;
}

FeatureFlags::FeatureFlags(Options o)
    : opts_(std::move(o)),
      ctx_(base::WithCancel(base::Context::Background())),
      log_(logger::Named(kName)),
      restart_morvexa_resident_(RestartService(kMorvexaResidentService, kRestartTimeout)),
      proactive_(ProactiveReconcilers()) {
  for (auto& r : proactive_) r.SeedLastApplied(kPlainFlagsPath);
}

FeatureFlags::~FeatureFlags() {
  Stop();
  Wait();
}

std::shared_ptr<FeatureFlags> New(std::string api_url, int sync_interval, int init_delay, int unreg_delay,
                                  bool use_server_delay, TokenGetter token) {
  Options o;
  o.api_url = std::move(api_url);
  o.sync_interval = std::chrono::seconds(sync_interval);
  o.init_delay = std::chrono::seconds(init_delay);
  o.unreg_delay = std::chrono::seconds(unreg_delay);
  o.use_server_delay = use_server_delay;
  o.token = std::move(token);
  return std::make_shared<FeatureFlags>(std::move(o));
}

base::Status FeatureFlags::Start(std::shared_ptr<Writer>) {
  auto t = base::StartThread([this] { sentry::CapturePanic([this] { SyncLoop(); }); });
  if (!t) return base::Fail(base::Errorf("failed to start the sync task: {}", t.error()));
  task_ = std::move(*t);
  return {};
}

void FeatureFlags::Stop() { ctx_.cancel(); }

void FeatureFlags::Wait() {
  if (task_.joinable()) task_.join();
}

void FeatureFlags::SyncLoop() {
  base::Duration delay = opts_.init_delay;
  while (!ctx_.ctx.WaitFor(delay)) {
    if (!opts_.token || opts_.token().empty()) {
      delay = opts_.unreg_delay;
      continue;
    }
    delay = NextSyncDelay(DoSync());
  }
}

base::Duration FeatureFlags::NextSyncDelay(int64_t delay_seconds) const {
  if (opts_.use_server_delay && delay_seconds > 0)
    return opts_.server_second * std::min(delay_seconds, kMaxServerDelaySeconds);
  return opts_.sync_interval;
}

int64_t FeatureFlags::DoSync() {
  const auto& ctx = ctx_.ctx;
  int64_t delay = [&]() -> int64_t {
    std::string token = opts_.token ? opts_.token() : "";
    if (token.empty()) {
      log_->Warn("no KXID token, skipping feature flags sync");
      return 0;
    }
    std::string checksum = SyncChecksumHexFromDisk(kJSONFlagsPath);
    std::string request = EncodeJSON(nlohmann::json{{"checksum", checksum}}, 0);
    const std::string url = opts_.api_url + kSyncPath;
    auto reply = Post(ctx, url, token, request);
    if (!reply) {
      log_->Warnf("feature flags sync connection failed on {}: {}", url, reply.error());
      return 0;
    }
    if (reply->status != 200) {
      const auto body = base::EscapeClip(reply->body.data, base::httpclient::kBodyInErrorsBytes);
      if (reply->status >= 500 && reply->status <= 599)
        log_->Errorf("feature flags sync HTTP {} on {}: {}", reply->status, url, body);
      else
        log_->Warnf("feature flags sync HTTP {} on {}: {}", reply->status, url, body);
      return 0;
    }
    if (reply->body.too_large) {
      log_->Errorf("failed to read response: reply body exceeds {} bytes", kMaxReplyBytes);
      return 0;
    }
    auto resp = DecodeSyncResponse(reply->body.data);
    if (!resp) {
      log_->Errorf("failed to parse feature flags response: {}", resp.error());
      return 0;
    }
    if (resp->changed && !*resp->changed) {
      log_->Debug("feature flags unchanged, skipping write");
      return resp->delay;
    }
    if (!resp->flags || resp->flags->is_null()) return resp->delay;
    auto& flags = *resp->flags;
    if ((flags.is_array() || flags.is_object()) && flags.size() > kMaxFlags) {
      log_->Errorf("refused feature flags reply: {} flags, more than the {} one reply may carry", flags.size(),
                   kMaxFlags);
      return resp->delay;
    }
    // Parameters are taken only beside an array of names; an object of
    // flags ignores them.
    if (flags.is_array() && (resp->params_received > kMaxParams || resp->param_texts_received > kMaxParams)) {
      log_->Errorf("refused feature flags reply: {} parameters with {} texts, more than the {} one reply may carry",
                   resp->params_received, resp->param_texts_received, kMaxParams);
      return resp->delay;
    }
    // Only names reach the plain file, whose lines they are; values and
    // parameters go only into the JSON file, which escapes them, and are
    // kept as the server sent them.
    Refused refused;
    if (flags.is_array()) {
      std::vector<std::string> names;
      for (const auto& e : flags) {
        if (e.is_string()) {
          const auto& name = e.get_ref<const std::string&>();
          if (RefusedName(name)) refused.Add(name);
          else names.push_back(name);
        } else if (e.is_null()) {
          names.emplace_back();
        } else {
          log_->Errorf("failed to parse flags array: json: cannot unmarshal {} into a flag name", Kind(e));
          return resp->delay;
        }
      }
      refused.Log(*log_);
      WriteResponse(std::move(names), resp->params);
    } else if (flags.is_object()) {
      for (auto it = flags.begin(); it != flags.end();) {
        if (RefusedName(it.key())) {
          refused.Add(it.key());
          it = flags.erase(it);
        } else {
          ++it;
        }
      }
      refused.Log(*log_);
      WriteFlagsMap(flags);
    } else {
      log_->Errorf("unexpected flags JSON: {}", base::EscapeClip(flags.dump(), base::httpclient::kBodyInErrorsBytes));
    }
    return resp->delay;
  }();
  ApplyProactiveTransitions();
  MaybeApplyForceMorvexaStackTransition();
  return delay;
}

void FeatureFlags::WriteResponse(std::vector<std::string> names, const Params& params) {
  std::sort(names.begin(), names.end());
  WriteFiles(SyncResponseFileJSONBytes(names, params), names);
}

void FeatureFlags::WriteFlagsMap(const nlohmann::json& flags) {
  // A key "flags" is one flag among the others here; only the file's reader
  // takes an array under it for the names.
  WriteFiles(EncodeJSON(flags, 2), common::FlagNamesOnByValue(flags));
}

void FeatureFlags::WriteFiles(const std::string& json_bytes, std::vector<std::string> enabled) {
  if (auto s = WritePlainEnabledNamesFile(kPlainFlagsPath, enabled); !s) {
    log_->Errorf("failed to write plain flags file: {}", s.error());
    return;
  }
  if (auto s = AtomicWriteFile(kJSONFlagsPath, json_bytes, 0644); !s) {
    log_->Errorf("failed to write flags file: {}", s.error());
    return;
  }
  log_->Infof("feature flags synced: {} flags active", enabled.size());
}

void FeatureFlags::ApplyProactiveTransitions() {
  for (auto& r : proactive_) r.MaybeApply(ctx_.ctx, *log_, kPlainFlagsPath);
}

void FeatureFlags::MaybeApplyForceMorvexaStackTransition() {
  if (ctx_.ctx.Done()) return;
  auto on = ReadProactiveFlag(kPlainFlagsPath, kForceMorvexaStackFlag);
  if (!on) {
    log_->Errorf("failed to read {}; will retry on next sync: {}", kPlainFlagsPath, on.error());
    return;
  }
  if (!last_applied_force_morvexa_stack_) {
    last_applied_force_morvexa_stack_ = *on;
    return;
  }
  if (*last_applied_force_morvexa_stack_ == *on) return;
  if (auto s = HandleForceMorvexaStackTransition(ctx_.ctx, *log_, *last_applied_force_morvexa_stack_, *on,
                                                 kMorvexaResidentDropInDir, restart_morvexa_resident_);
      !s) {
    log_->Errorf("failed to apply force_morvexa_stack transition; will retry on next sync: {}", s.error());
    return;
  }
  last_applied_force_morvexa_stack_ = *on;
}

}  // namespace tarrowind::plugins::featureflags
