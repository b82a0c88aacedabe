#include "tarrowind/plugins/sensor/modsec/modsec.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>

#include "base/timer.h"
#include "tarrowind/common/panel.h"
#include "tarrowind/plugins/sensor/disabled_rules.h"
#include "tarrowind/plugins/sensor/modsec/obfuscate.h"
#include "tarrowind/plugins/sensor/modsec/parsers/json/json.h"
#include "tarrowind/plugins/sensor/modsec/parsers/native/concurrent/concurrent.h"
#include "tarrowind/plugins/sensor/modsec/parsers/native/serial/serial.h"

namespace tarrowind::plugins::sensor::modsec {
namespace {

std::string_view Trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

const RE2& OpeningBoundary() {
  static const RE2 re(R"(^-{1,3}([\w\d]+)-{1,3}(A)-{1,3})");
  return re;
}
// A letter or digit read as a Latin-1 character.
bool LetterOrDigit(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  if (c == 0xaa || c == 0xb5 || c == 0xba) return true;
  return c >= 0xc0 && c != 0xd7 && c != 0xf7;
}

struct Range {
  int64_t first, size;
};
constexpr Range kOwnRanges[] = {{33300, 100}, {77000000, 1000000}, {88000000, 1000000}};

}  // namespace

AuditLogFormat DetectPayloadType(std::string_view line) {
  std::string_view t = Trim(line);
  if (t.starts_with('{')) return AuditLogFormat::JSON;
  if (line.starts_with('-') && RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), OpeningBoundary())) {
    return AuditLogFormat::NativeSerial;
  }
  if (!t.empty() && LetterOrDigit(static_cast<unsigned char>(t.front()))) return AuditLogFormat::NativeConcurrent;
  return AuditLogFormat::Unknown;
}

bool IsEndOfPayload(AuditLogFormat format, std::string_view line) {
  switch (format) {
    case AuditLogFormat::NativeConcurrent:
      return true;
    case AuditLogFormat::JSON: {
      std::string_view t = Trim(line);
      return !t.empty() && t.back() == '}';
    }
    default:
      return false;
  }
}

bool IsOwnRuleNumber(std::string_view rule) {
  std::string_view digits = rule;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return false;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, 10);
  if (ec != std::errc() || end != digits.data() + digits.size()) return false;
  if (negative) return false;  // no own rule is negative
  for (const auto& r : kOwnRanges) {
    if (v >= r.first && v < r.first + r.size) return true;
  }
  return false;
}

std::function<bool(const messages::Incident&)> IsOwnRule = [](const messages::Incident& inc) {
  return IsOwnRuleNumber(inc.Rule);
};

AuditLogPlaces PanelAuditLogPlaces(std::string integration_config_path) {
  // One panel answer for both look-ups of a start.
  auto panel = std::make_shared<std::optional<common::Panel>>();
  auto current = [panel] {
    if (!*panel) *panel = common::GetHostingPanel();
    return **panel;
  };
  return AuditLogPlaces{
      [current, integration_config_path](const base::Context& ctx) {
        return common::GetAuditLogPath(ctx, current(), integration_config_path);
      },
      [current, integration_config_path](const base::Context& ctx) {
        return common::GetAuditLogDirPath(ctx, current(), integration_config_path);
      },
  };
}

std::shared_ptr<ModsecSensor> New(AuditLogPlaces places, std::shared_ptr<common::cache::sharedrules::API> shared_rules,
                                  base::Duration accumulated_wait_interval,
                                  std::shared_ptr<common::db::DB> read_only_db) {
  return std::make_shared<ModsecSensor>(std::move(places), std::move(shared_rules), accumulated_wait_interval,
                                        std::move(read_only_db));
}

ModsecSensor::ModsecSensor(AuditLogPlaces places, std::shared_ptr<common::cache::sharedrules::API> shared_rules,
                           base::Duration accumulated_wait_interval, std::shared_ptr<common::db::DB> read_only_db)
    : places_(std::move(places)),
      shared_rules_(std::move(shared_rules)),
      interval_(accumulated_wait_interval > base::Duration::zero() ? accumulated_wait_interval
                                                                   : kDefaultAccumulatedWaitInterval),
      ro_(std::move(read_only_db)),
      log_(logger::Named(kName)) {}

ModsecSensor::~ModsecSensor() {
  Stop();
  if (main_.joinable()) main_.join();
}

base::Status ModsecSensor::Start(std::shared_ptr<Writer> bus) {
  bus_ = std::move(bus);
  main_ = std::thread([this] {
    Run();
    done_.Close();
  });
  log_->Info("Plugin started");
  return {};
}

void ModsecSensor::Stop() { ctx_.cancel(); }

void ModsecSensor::Wait() {
  if (main_.joinable()) done_.Wait();
  log_->Info("Plugin has finished");
}

void ModsecSensor::Run() {
  const auto& ctx = ctx_.ctx;
  if (!places_.path) return;
  auto path = places_.path(ctx);
  if (!path) return;
  if (places_.dir) {
    auto dir = places_.dir(ctx);
    if (dir) audit_dir_ = *dir;
  }
  // A JSON record is one line, as large as its request: lines are read up to
  // the largest payload taken.
  auto tailer = common::filetail::TailFile(
      ctx, *path, {.confirmDelivery = true, .linesPerRead = true, .maxLineBytes = kMaxPayloadBytes});
  if (!tailer) {
    log_->Errorf("Error while tailing file: {}", tailer.error());
    return;
  }
  tailer_ = *tailer;
  auto& lines = (*tailer)->Lines();
  log_->Infof("AuditLog path: {}", *path);
  log_->Infof("AuditLog directory path: {}", audit_dir_);

  auto take = [&](const common::filetail::LineRef& item) {
    if (!item) return;
    if (item->Err) {
      taken_ = item->Seq;
      log_->Errorf("Error while tailing file: {}", *item->Err);
      return;
    }
    item->ForEachLine([&](std::string_view line, uint64_t seq) {
      taken_ = seq;
      Frame(line);
    });
  };
  auto next_tick = base::TickAfter(interval_);
  // Lines taken since the last tick: only then has a tick anything to send
  // or to pass on to the follower's offset. Ticks with nothing are slept
  // through, and skipped as a ticker drops missed ticks.
  bool unsent = false;
  // A line, the follower's end and the stop each wake the wait; otherwise
  // only the tick has work, so the sensor sleeps. Each wake takes every line
  // waiting.
  std::vector<common::filetail::LineRef> arrived;
  while (!ctx.Done()) {
    auto wake = unsent || !batch_.empty() || inner_ || inner_done_ != 0 ? next_tick : base::Clock::time_point::max();
    arrived.clear();
    const bool got = lines.RecvAllUntil(arrived, wake, ctx) > 0;
    // Lines taken just as the stop came are covered by the follower's saved
    // offset like the rest: they are reported, not dropped.
    if (got) {
      DisabledByUserPin pin(ro_);
      for (const auto& line : arrived) take(line);
      unsent = true;
    }
    if (ctx.Done()) break;
    if (!got && lines.Closed() && lines.Size() == 0) {
      ctx.WaitUntil(wake);  // the follower is over; nothing comes any more
    }
    if (const auto now = base::Clock::now(); now >= next_tick) {
      if (CutShort(now)) {
        GiveUpOpen();
        unsent = true;
      }
      if (unsent || !batch_.empty()) SendBatch();
      unsent = false;
      next_tick += interval_ * ((now - next_tick) / interval_ + 1);
    }
  }
  // What the follower handed over is offered to the bus; what the bus does
  // not take, and a record not yet read to its end, stay behind the saved
  // offset and are read again at the next start.
  (*tailer)->Stop();
  while (auto rest = lines.Recv()) take(*rest);
  SendBatch();
  (*tailer)->Cleanup();
}

void ModsecSensor::Frame(std::string_view line) {
  if (skipping_) {
    // The rest of an over-long JSON record.
    if (IsEndOfPayload(AuditLogFormat::JSON, line)) skipping_ = false;
    return;
  }
  if (format_ == AuditLogFormat::NativeSerial) {
    using Step = parsers::serial::RecordTracker::Step;
    switch (record_->Take(line)) {
      case Step::Data:
        // Of an over-long section only its first lines are kept.
        if (record_->Kept()) Append(line);
        TrackInner(line);
        return;
      case Step::Boundary:
        if (record_->Kept()) Append(line);
        DropInner();  // the open record goes on: they were its body's text
        return;
      case Step::End:
        Append(line);
        ProcessOpen();
        return;
      case Step::NextRecord:
        // The record was never finished: it fails, and this line (or its
        // end, where the write stopped in mid-line) opens the next one.
        line.remove_prefix(record_->NextAt());
        ProcessOpen();
        break;
    }
  }
  if (format_ == AuditLogFormat::Unknown) {
    format_ = DetectPayloadType(line);
    if (format_ == AuditLogFormat::Unknown) return;
    open_from_ = taken_;  // this line opens it
    if (format_ == AuditLogFormat::NativeSerial) record_.emplace(parsers::serial::GetSectionID(line).Serial);
  }
  Append(line);
  if (format_ == AuditLogFormat::NativeSerial) return;
  const bool end = IsEndOfPayload(format_, line);
  if (payload_.size() > kMaxPayloadBytes) {
    log_->Warnf("Failed to process payload: payload larger than {} bytes dropped", kMaxPayloadBytes);
    // The rest of a record of many lines is skipped; a line the follower cut
    // at its maximum was a record by itself, and the next line is another.
    skipping_ = !end && payload_.size() > line.size() + 1;
    payload_.clear();
    payload_.shrink_to_fit();
    format_ = AuditLogFormat::Unknown;
    return;
  }
  if (end) ProcessOpen();
}

namespace {

void AppendLine(std::string& payload, std::string_view line) {
  payload.append(line);
  payload.push_back('\n');
}

}  // namespace

void ModsecSensor::Append(std::string_view line) { AppendLine(payload_, line); }

void ModsecSensor::TrackInner(std::string_view line) {
  using Step = parsers::serial::RecordTracker::Step;
  if (inner_) {
    switch (inner_->record.Take(line)) {
      case Step::Data:
        if (inner_->record.Kept()) AppendLine(inner_->payload, line);
        return;
      case Step::Boundary:
        if (inner_->record.Kept()) AppendLine(inner_->payload, line);
        return;
      case Step::End:
        // Only a count is kept of it: it is never reported.
        ++inner_done_;
        inner_.reset();
        return;
      case Step::NextRecord:
        // Cut short as well; this line opens the next.
        line.remove_prefix(inner_->record.NextAt());
        ++inner_done_;
        inner_.reset();
        break;
    }
  }
  const auto id = parsers::serial::GetSectionID(line);
  if (!id.Ok || id.Letter != 'A') return;
  if (inner_done_ == 0) inner_since_ = base::Clock::now();
  inner_.emplace(InnerRecord{parsers::serial::RecordTracker(id.Serial), {}, taken_});
  AppendLine(inner_->payload, line);
}

void ModsecSensor::DropInner() {
  inner_.reset();
  inner_done_ = 0;
  mark_.reset();
}

bool ModsecSensor::CutShort(base::Clock::time_point now) {
  if ((!inner_ && inner_done_ == 0) || !tailer_ || now - inner_since_ < 2 * interval_) return false;
  // A test on the file, not on how far the sensor read: a slow read only
  // moves the give-up later. A rotation since moves the mark to the new
  // file (which counts as read only once the old one is done with), and so
  // does a truncation.
  const auto end = tailer_->MarkEnd();
  if (!mark_ || (end && (end->File != mark_->File || end->Size < mark_->Size))) mark_ = end;
  if (!mark_) return false;
  const auto reached = tailer_->Reached(*mark_);
  return reached && taken_ >= *reached;
}

void ModsecSensor::GiveUpOpen() {
  auto open = std::move(inner_);
  const uint64_t dropped = inner_done_;
  DropInner();
  CloseFailed(base::Error(fmt::format("record cut short: no boundary of its own followed the records that began in "
                                      "its section {}",
                                      record_ ? record_->Current() : '?')));
  if (dropped != 0) {
    log_->Warnf("Failed to process payload: {} records that began in the body of a record cut short dropped", dropped);
  }
  if (open) {
    format_ = AuditLogFormat::NativeSerial;
    record_.emplace(std::move(open->record));
    payload_ = std::move(open->payload);
    open_from_ = open->from;
  }
}

void ModsecSensor::ProcessOpen() {
  auto r = ProcessPayload(format_, payload_, audit_dir_, batch_);
  if (!r) {
    CloseFailed(r.error());
    return;
  }
  if (!*r) return;  // more lines of this JSON record to come
  payload_.clear();
  format_ = AuditLogFormat::Unknown;
  record_.reset();
  DropInner();
}

void ModsecSensor::CloseFailed(const base::Error& err) {
  // The payload carries the request's headers: its credentials never reach
  // the log in clear.
  log_->Warnf("Failed to process payload: {}\nPayload:\n{}\n", err, PayloadForLog(payload_));
  payload_.clear();
  format_ = AuditLogFormat::Unknown;
  record_.reset();
  DropInner();
}

base::Result<bool> ModsecSensor::ProcessPayload(AuditLogFormat format, std::string_view payload,
                                                const std::string& audit_dir,
                                                std::vector<messages::Incident>& out) const {
  std::vector<messages::Incident> found;
  const size_t first = out.size();
  switch (format) {
    case AuditLogFormat::NativeSerial: {
      // Made in the batch itself: an incident is large, and a flood makes
      // many.
      if (auto st = parsers::serial::FeedInto(payload, out); !st) {
        log_->Warnf("Error while parsing AuditLog data (Native/Serial): {}", st.error());
        return std::unexpected(st.error());
      }
      break;
    }
    case AuditLogFormat::NativeConcurrent: {
      auto r = parsers::concurrent::Feed(payload, audit_dir);
      if (!r) {
        log_->Warnf("Error while parsing AuditLog data (Native/Concurrent): {}", r.error());
        return std::unexpected(r.error());
      }
      found = std::move(*r);
      break;
    }
    case AuditLogFormat::JSON: {
      auto r = parsers::json::Feed(payload);
      if (!r) {
        if (parsers::json::IsIncomplete(r.error()) ||
            r.error().Message().find("unexpected end of JSON input") != std::string::npos) {
          log_->Debugf("Error while parsing line (more lines needed): {}", r.error());
          return false;
        }
        log_->Warnf("Error while parsing AuditLog data: {}", r.error());
        return std::unexpected(r.error());
      }
      found = std::move(*r);
      break;
    }
    default:
      return true;
  }
  for (auto& inc : found) out.push_back(std::move(inc));
  // The kept ones close up, in order.
  size_t kept = first;
  for (size_t i = first; i < out.size(); ++i) {
    auto& inc = out[i];
    bool keep = IsOwnRule(inc) && !IsRuleDisabledByUser(ro_, inc.PluginID, inc.Rule, inc.Domain);
    bool shared = shared_rules_ && shared_rules_->Match(inc.PluginID, inc.Rule);
    if (!keep || shared) continue;
    if (kept != i) out[kept] = std::move(inc);
    ++kept;
  }
  out.erase(out.begin() + static_cast<std::ptrdiff_t>(kept), out.end());
  ObfuscateSensitiveDataAndValidate(std::span(out).subspan(first));
  return true;
}

void ModsecSensor::SendBatch() {
  // The lines before the open payload gave this batch (or nothing).
  const uint64_t done = payload_.empty() ? taken_ : open_from_ - 1;
  if (!batch_.empty()) {
    const size_t sent = batch_.size();
    auto env = std::make_shared<messages::Envelope>();
    env->Type = messages::MessageType::SensorIncident;
    env->Content = std::move(batch_);
    batch_ = {};
    // While the bus is behind, the follower is not read: the log waits on
    // disk, not in memory.
    if (bus_ && !bus_->SendWhenRoom(std::move(env), ctx_.ctx)) refused_ = true;
    // The next batch is most likely about as large: room for twice as many
    // keeps its incidents from being moved again at a doubling (pages of
    // room never written are never faulted in).
    batch_.reserve(std::min(2 * sent, kMaxReservedBatch));
  }
  // The saved offset passes the lines once what they gave is on the bus;
  // after a refusal (the bus stops first at shutdown) it stays put.
  if (!refused_ && tailer_) tailer_->Delivered(done);
}

}  // namespace tarrowind::plugins::sensor::modsec
