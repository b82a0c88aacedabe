/*
 * Turns lines of JSON text into incidents on a message bus. Start opens a file follower and one
 * worker thread, and that thread takes each line through Handle, which decodes it, applies the
 * severity, rule and address filters, splits the comment into tags and name, and builds the
 * incident. Work then sends the result and confirms the line to the follower, so the confirmed
 * position moves only over lines that are finished with. Stop ends the follower and cancels the
 * context shared with the worker, Wait blocks until both are done, and the destructor joins the
 * thread.
 */
#include "tarrowind/plugins/sensor/ossec/ossec.h"

#include <nlohmann/json.hpp>

#include <sstream>

#include "base/textfmt.h"
#include "tarrowind/common/ip/addr.h"
#include "tarrowind/plugins/sensor/disabled_rules.h"

namespace tarrowind::plugins::sensor::ossec {
namespace {

using nlohmann::json;

// The result is a view into the caller's buffer, so it must not outlive that buffer. Blank input
// gives an empty view.
std::string_view Trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// A numeric srcip, for example, gives "json: cannot unmarshal number into the alert's srcip
// (string)".
base::Status TypeError(std::string_view key, std::string_view want, const json& v) {
  return base::Fail(fmt::format("json: cannot unmarshal {} into the alert's {} ({})", v.type_name(),
                                key, want));
}

// A text field: absent and null leave it empty; another kind fails.
base::Status Text(const json& obj, std::string_view key, std::string* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return TypeError(key, "string", *it);
  // With a null `out` only the kind is checked and the value is dropped.
  if (out) *out = it->get<std::string>();
  return {};
}

base::Status Int(const json& obj, std::string_view key, int64_t* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_number_integer()) return TypeError(key, "int", *it);
  *out = it->get<int64_t>();
  return {};
}

}  // namespace

base::Status DecodeJSONValue(const std::string& text, LogEntry& out) {
  json j;
  try {
    // Raw bytes that are not UTF-8 would fail the whole line; they go.
    std::istringstream in(base::ValidUTF8(text, ""));
    in >> j;
  } catch (const json::exception& e) {
    // Empty text ends up here too, as a parse error.
    return base::Fail(e.what());
  }
  if (!j.is_object()) return base::Fail(fmt::format("json: cannot unmarshal {} into an OSSEC alert", j.type_name()));
  LogEntry e;
  // Without a rule object the level and the rule number both stay 0.
  if (auto it = j.find("rule"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return TypeError("rule", "struct", *it);
    if (auto st = Int(*it, "level", &e.Level); !st) return st;
    if (auto st = Text(*it, "comment", &e.Comment); !st) return st;
    if (auto st = Int(*it, "sidid", &e.SidID); !st) return st;
    if (auto st = Text(*it, "group", nullptr); !st) return st;
  }
  if (auto st = Text(j, "srcip", &e.SrcIP); !st) return st;
  if (auto st = Text(j, "full_log", &e.FullLog); !st) return st;
  // These values are not kept, but their kind still counts: a srcport written as the number 443
  // instead of "443" fails the whole alert.
  for (const char* key : {"id", "location", "hostname", "program_name", "decoder", "srcuser", "srcport", "dstip",
                          "dstport", "dstuser", "url", "status", "cve"}) {
    if (auto st = Text(j, key, nullptr); !st) return st;
  }
  // `out` is written only after every check has passed, so a failed decode leaves it as it was.
  out = std::move(e);
  return {};
}

base::Result<CommentParts> ProcessCommentStrict(const std::string& comment, std::string* name_on_error) {
  std::string_view t = Trim(comment);
  // Filled in before any check, so the caller has the trimmed comment on failure as well.
  if (name_on_error) *name_on_error = std::string(t);
  if (t.empty() || t.front() != '[') return base::Fail("tag should be at head of comment");
  auto close = t.find(']');
  if (close == std::string_view::npos) return base::Fail("no closing bracket found");
  CommentParts parts;
  std::vector<std::string> tags;
  // For "[web, attack] SQL injection" the bracket closes at index 12, so 11 characters from index
  // 1 give "web, attack".
  std::string_view list = t.substr(1, close - 1);
  for (;;) {
    auto comma = list.find(',');
    auto piece = Trim(list.substr(0, comma));
    // Empty pieces are skipped: "[web,,attack]" yields two tags.
    if (!piece.empty()) tags.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    list = list.substr(comma + 1);
  }
  // "[]" and "[ , ]" leave the tags unset rather than set to an empty list.
  if (!tags.empty()) parts.tags = std::move(tags);
  parts.name = std::string(Trim(t.substr(close + 1)));
  return parts;
}

CommentParts ProcessComment(const std::string& comment) {
  std::string trimmed;
  auto r = ProcessCommentStrict(comment, &trimmed);
  if (r) return *r;
  // A comment without a leading bracket is ordinary and passes quietly; an unclosed bracket is
  // worth a warning. The test compares message text, so it must match the string in
  // ProcessCommentStrict exactly.
  if (r.error().Message() != "tag should be at head of comment") {
    logger::Named(kName)->Warnf("failed to get tags [{}]: name={}, comment={}", r.error(), base::EscapeClip(trimmed),
                                base::EscapeClip(comment));
  }
  // In both cases the whole comment, untrimmed, becomes the name.
  return CommentParts{std::nullopt, comment};
}

std::shared_ptr<OsSecSensor> New(Config config, std::shared_ptr<common::cache::sharedrules::API> shared_rules,
                                 std::shared_ptr<common::db::DB> read_only_db) {
  return std::make_shared<OsSecSensor>(std::move(config), std::move(shared_rules), std::move(read_only_db));
}

OsSecSensor::OsSecSensor(Config config, std::shared_ptr<common::cache::sharedrules::API> shared_rules,
                         std::shared_ptr<common::db::DB> read_only_db)
    : config_(std::move(config)),
      shared_rules_(std::move(shared_rules)),
      ro_(std::move(read_only_db)),
      log_(logger::Named(kName)) {}

OsSecSensor::~OsSecSensor() {
  Stop();
  if (tailer_) tailer_->Cleanup();
  // The worker uses this object's members, and destroying a joinable std::thread would terminate
  // the process.
  if (worker_.joinable()) worker_.join();
}

base::Status OsSecSensor::Start(std::shared_ptr<Writer> bus) {
  // A repeated Start while active succeeds without opening a second follower.
  if (active_.exchange(true)) return {};
  bus_ = std::move(bus);
  auto tailer = common::filetail::TailFile(base::Context::Background(), config_.SourceFile, {.confirmDelivery = true});
  if (!tailer) return std::unexpected(tailer.error());
  tailer_ = std::move(*tailer);
  // Work dereferences tailer_ and bus_ at once, so both are set before the thread exists.
  worker_ = std::thread([this] {
    Work();
    worker_done_.Close();
  });
  return {};
}

void OsSecSensor::Stop() {
  if (!active_.exchange(false)) return;
  if (tailer_) tailer_->Stop();
  // Cancelling wakes a worker blocked in Recv or SendWhenRoom and switches Work to draining what
  // is left.
  stop_.cancel();
}

void OsSecSensor::Wait() {
  if (tailer_) tailer_->Wait();
  // Waits on the signal instead of joining, which leaves the join to the destructor.
  if (worker_.joinable()) worker_done_.Wait();
}

void OsSecSensor::Work() {
  auto& lines = tailer_->Lines();
  // The follower's saved offset passes a line once its alert is on the bus
  // (or it had none); after a refusal (the bus stops first at shutdown) it
  // stays put, so the rest is read again at the next start.
  bool refused = false;
  auto handle = [&](const common::filetail::LineRef& line) {
    if (auto inc = Handle(*line)) {
      auto env = std::make_shared<messages::Envelope>();
      env->Type = messages::MessageType::SensorIncident;
      env->Content = std::vector<messages::Incident>{std::move(*inc)};
      if (!bus_->SendWhenRoom(std::move(env), stop_.ctx)) refused = true;
    }
    if (!refused) tailer_->Delivered(line->Seq);
  };
  for (;;) {
    auto line = lines.Recv(stop_.ctx);
    if (stop_.ctx.Done()) {
      // What the follower handed over is offered to the bus; what it does
      // not take is read again.
      while (auto rest = lines.Recv()) handle(*rest);
      return;
    }
    if (!line) return;  // the follower ended
    handle(*line);
  }
}

std::optional<messages::Incident> OsSecSensor::Handle(const common::filetail::Line& line) {
  if (line.Err) {
    log_->Debugf("{}: tail error: {}", kName, *line.Err);
    return std::nullopt;
  }
  LogEntry entry;
  if (auto st = DecodeJSONValue(line.Text, entry); !st) {
    log_->Warnf("{}: decode error: {}", kName, base::EscapeClip(st.error().Message()));
    return std::nullopt;
  }
  // An alert without a level counts as 0 and is dropped under the default minimum of 3. This cheap
  // test comes before the rule lookups.
  if (entry.Level < config_.MinSeverity) {
    log_->Debugf("{}: Incident with severity below {} is ignored", kName, config_.MinSeverity);
    return std::nullopt;
  }
  const std::string rule = std::to_string(entry.SidID);
  if (IsRuleDisabledByUser(ro_, kName, rule, "")) {
    log_->Debugf("{}: Rule {} is disabled by user", kName, rule);
    return std::nullopt;
  }
  // The shared rules are optional; a match drops the alert without a log entry.
  if (shared_rules_ && shared_rules_->Match(kName, rule)) return std::nullopt;
  // An address that is none blocks nobody, and its incident would be stored
  // without an address at all: the alert is refused whole. Alerts that name
  // no address (local and file-integrity ones) are kept.
  if (!entry.SrcIP.empty() && !common::ip::ParseAddr(entry.SrcIP)) {
    log_->Warnf("{}: alert of rule {} refused: srcip {} is not an IP address", kName, rule,
                base::EscapeClip(entry.SrcIP));
    return std::nullopt;
  }
  // Done after the filters, so a malformed tag list is warned about only for alerts that are kept.
  auto parts = ProcessComment(entry.Comment);
  // The address and the comment are the alert file's text: a newline in
  // either must not start a line of its own in the log.
  log_->Infof("{}: SensorIncident name={} rule_id={} comm={}", kName, base::EscapeClip(parts.name), entry.SidID,
              base::EscapeClip(entry.SrcIP));
  messages::Incident inc;
  inc.PluginID = kName;
  inc.Rule = rule;
  inc.Severity = entry.Level;
  inc.Name = std::move(parts.name);
  inc.Tag = std::move(parts.tags);
  inc.AttackersIP = std::move(entry.SrcIP);
  inc.Message = base::ValidUTF8(entry.FullLog, "");
  // The time is the one the follower put on the line, cut to whole seconds since the epoch: 12.9 s
  // becomes "12".
  inc.Timestamp = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(line.Time.time_since_epoch()).count());
  return inc;
}

}  // namespace tarrowind::plugins::sensor::ossec
