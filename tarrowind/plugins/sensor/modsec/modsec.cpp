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
  logger::PeerLinesScope peer_scope(peer_lines_);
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
      // A client's body makes lines too long to read as often as it likes.
      if (logger::AllowPeerLine()) log_->Errorf("Error while tailing file: {}", *item->Err);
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
  // Lines left out whose count is not written yet.
  bool counting = false;
  // A line, the follower's end and the stop each wake the wait; otherwise
  // only the tick has work, so the sensor sleeps. Each wake takes every line
  // waiting.
  std::vector<common::filetail::LineRef> arrived;
  while (!ctx.Done()) {
    // A record open in a body needs the ticks to see the log stay quiet.
    const bool in_body = record_ && parsers::serial::IsBodySection(record_->Current());
    // So does a count of lines left out that waits for its period to end.
    auto wake = unsent || !batch_.empty() || in_body || counting ? next_tick : base::Clock::time_point::max();
    arrived.clear();
    const bool got = lines.RecvAllUntil(arrived, wake, ctx) > 0;
    // Lines taken just as the stop came are covered by the follower's saved
    // offset like the rest: they are reported, not dropped.
    if (got) {
      DisabledByUserPin pin(ro_);
      for (const auto& line : arrived) take(line);
      unsent = true;
      // Of an open serial record's lines the follower keeps no positions
      // but its start's and those of the lines still to come: a restart
      // reads the record again from its start, and a cut can only show in
      // a line not yet taken (or held).
      const uint64_t first_needed = held_.empty() ? taken_ + 1 : held_from_;
      if (record_ && first_needed >= open_from_ + 2) tailer_->Unneeded(open_from_, first_needed - 2);
    }
    if (ctx.Done()) break;
    if (!got && lines.Closed() && lines.Size() == 0) {
      ctx.WaitUntil(wake);  // the follower is over; nothing comes any more
    }
    if (const auto now = base::Clock::now(); now >= next_tick) {
      if (QuietCut(now)) {
        CutQuiet();
        unsent = true;
      }
      if (unsent || !batch_.empty()) SendBatch();
      unsent = false;
      counting = peer_lines_.FlushDue();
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
  peer_lines_.Flush();
}

void ModsecSensor::Frame(std::string_view line) {
  if (skipping_) {
    // The rest of an over-long JSON record.
    if (IsEndOfPayload(AuditLogFormat::JSON, line)) skipping_ = false;
    return;
  }
  if (!held_.empty() && ContinueHeld(line)) return;
  FrameLine(line, true);
}

bool ModsecSensor::HoldGlued(std::string_view line, size_t at, std::string serial, Step step) {
  held_.assign(1, std::string(line));
  held_at_ = at;
  held_judge_.emplace(std::move(serial));
  held_step_ = step;
  held_from_ = taken_;
  return true;
}

bool ModsecSensor::ContinueHeld(std::string_view line) {
  using Verdict = parsers::serial::GluedJudge::Verdict;
  const auto verdict = held_judge_->Take(line);
  if (verdict == Verdict::More) {
    held_.emplace_back(line);
    return true;
  }
  auto held = std::move(held_);
  held_.clear();
  held_judge_.reset();
  if (verdict == Verdict::Opens) {
    if (record_ && held_step_ == Step::End) {
      // The open record's own end, cut after its letter: the record is
      // whole all the same.
      std::string_view end = held[0];
      TakeStep(Step::End, end);
    }
    if (record_) CutOpen("record cut short: the next record began in its last line", false);
    const uint64_t from = held_from_;
    FrameLine(std::string_view(held[0]).substr(held_at_), false);
    open_from_ = from;
    FrameLine(held[1], false);
    FrameLine(line, false);
    return true;
  }
  // Text after all: the held lines are framed as they are. The open
  // record's tracker already took the first.
  std::string_view first = held[0];
  if (!record_ || TakeStep(held_step_, first)) FrameLine(first, false);
  for (size_t i = 1; i < held.size(); ++i) FrameLine(held[i], true);
  return false;
}

bool ModsecSensor::TakeStep(Step step, std::string_view& line) {
  switch (step) {
    case Step::Data:
      // Of an over-long section only its first lines are kept.
      if (!hidden_ && record_->Kept()) Append(line);
      if (parsers::serial::IsBodySection(record_->Current())) TrackInner(line);
      if (record_->Overran()) {
        CutOpen(fmt::format("record cut short: its section {} ran past all it can hold", record_->Current()), true);
      }
      return false;
    case Step::Boundary:
      if (!hidden_ && record_->Kept()) Append(line);
      // The open record goes on: the records begun in its body were text.
      inner_.reset();
      inner_done_ = 0;
      return false;
    case Step::End:
      if (hidden_) {
        if (logger::AllowPeerLine()) {
          log_->Warnf("Failed to process payload: {} records that began in the body of a record cut short dropped",
                      1);
        }
        ResetSerial();
        return false;
      }
      Append(line);
      ProcessOpen();
      return false;
    case Step::NextRecord:
      // The record was never finished: it fails, and this line (or its
      // end, where the write stopped in mid-line) opens the next one.
      line.remove_prefix(record_->NextAt());
      CutOpen(fmt::format("record cut short in its section {}: the next record began", record_->Current()), false);
      return true;
  }
  return false;
}

void ModsecSensor::FrameLine(std::string_view line, bool glued) {
  if (format_ == AuditLogFormat::NativeSerial) {
    const auto step = record_->Take(line);
    if (glued && record_->Glued()) {
      // A cut after a line's last text, or after a boundary's letter, glued
      // the next record to it; the lines after it decide.
      HoldGlued(line, record_->NextAt(), parsers::serial::FindGluedOpening(line)->serial, step);
      return;
    }
    if (!TakeStep(step, line)) return;
    glued = false;
  }
  if (format_ == AuditLogFormat::Unknown) {
    // A record glued to what a cut left of a line may begin here.
    if (glued) {
      if (auto g = parsers::serial::FindGluedOpening(line)) {
        HoldGlued(line, g->at, std::move(g->serial), Step::Data);
        return;
      }
    }
    format_ = DetectPayloadType(line);
    if (format_ == AuditLogFormat::Unknown) return;
    open_from_ = taken_;  // this line opens it
    if (format_ == AuditLogFormat::NativeSerial) record_.emplace(parsers::serial::GetSectionID(line).Serial);
  }
  Append(line);
  if (format_ == AuditLogFormat::NativeSerial) return;
  const bool end = IsEndOfPayload(format_, line);
  if (payload_.size() > kMaxPayloadBytes) {
    if (logger::AllowPeerLine())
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
    switch (inner_->Take(line)) {
      case Step::Data:
        if (inner_->Overran()) {
          ++inner_done_;
          inner_.reset();
        }
        return;
      case Step::Boundary:
        return;
      case Step::End:
        ++inner_done_;
        inner_.reset();
        return;
      case Step::NextRecord:
        // Cut short as well; this line opens the next.
        line.remove_prefix(inner_->NextAt());
        ++inner_done_;
        inner_.reset();
        break;
    }
  }
  const auto id = parsers::serial::GetSectionID(line);
  if (id.Ok && id.Letter == 'A') {
    inner_.emplace(id.Serial);
  } else if (auto g = parsers::serial::FindGluedOpening(line)) {
    inner_.emplace(std::move(g->serial));
  }
}

void ModsecSensor::ResetSerial() {
  payload_.clear();
  format_ = AuditLogFormat::Unknown;
  record_.reset();
  hidden_ = false;
  inner_.reset();
  inner_done_ = 0;
  mark_.reset();
}

void ModsecSensor::CutOpen(const std::string& why, bool follow_inner) {
  uint64_t dropped = inner_done_;
  std::optional<parsers::serial::RecordTracker> next;
  if (inner_) {
    if (follow_inner) {
      next = std::move(inner_);
    } else {
      ++dropped;
    }
  }
  if (hidden_) {
    ++dropped;
    ResetSerial();
  } else {
    CloseFailed(base::Error(why));
  }
  if (dropped != 0 && logger::AllowPeerLine()) {
    log_->Warnf("Failed to process payload: {} records that began in the body of a record cut short dropped", dropped);
  }
  if (next) {
    // What follows is read from that record's end; the saved offset stays
    // at the cut record's start, so a restart decides the same.
    format_ = AuditLogFormat::NativeSerial;
    record_ = std::move(next);
    hidden_ = true;
  }
}

bool ModsecSensor::QuietCutApplies() const {
  return record_ && parsers::serial::IsBodySection(record_->Current()) && held_.empty();
}

void ModsecSensor::CutQuiet() {
  CutOpen(fmt::format("record cut short: the log stayed quiet for {}s in its section {}",
                      std::chrono::duration_cast<std::chrono::seconds>(quiet_).count(), record_->Current()),
          false);
}

bool ModsecSensor::QuietCut(base::Clock::time_point now) {
  if (!QuietCutApplies() || !tailer_) return false;
  // A test on the file, not on how far the sensor read: a slow read only
  // moves the cut later, and any change of the log starts the wait again.
  const auto end = tailer_->MarkEnd();
  if (!end) return false;
  if (!mark_ || end->File != mark_->File || end->Size != mark_->Size) {
    mark_ = end;
    mark_since_ = now;
    return false;
  }
  if (now - mark_since_ < quiet_) return false;
  const auto reached = tailer_->Reached(*mark_);
  return reached && taken_ >= *reached;
}

void ModsecSensor::ProcessOpen() {
  auto r = ProcessPayload(format_, payload_, audit_dir_, batch_);
  if (!r) {
    CloseFailed(r.error());
    return;
  }
  if (!*r) return;  // more lines of this JSON record to come
  ResetSerial();
}

void ModsecSensor::CloseFailed(const base::Error& err) {
  // The payload carries the request's headers: its credentials never reach
  // the log in clear.
  if (logger::AllowPeerLine())
    log_->Warnf("Failed to process payload: {}\nPayload:\n{}\n", err, PayloadForLog(payload_));
  ResetSerial();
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
        if (logger::AllowPeerLine()) log_->Warnf("Error while parsing AuditLog data (Native/Serial): {}", st.error());
        return std::unexpected(st.error());
      }
      break;
    }
    case AuditLogFormat::NativeConcurrent: {
      auto r = parsers::concurrent::Feed(payload, audit_dir);
      if (!r) {
        if (logger::AllowPeerLine())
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
          if (log_->Enabled(logger::Level::Debug) && logger::AllowPeerLine())
            log_->Debugf("Error while parsing line (more lines needed): {}", r.error());
          return false;
        }
        if (logger::AllowPeerLine()) log_->Warnf("Error while parsing AuditLog data: {}", r.error());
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
  // The lines before the open payload (or record followed unreported, or
  // held lines) gave this batch (or nothing).
  uint64_t done = payload_.empty() && !record_ ? taken_ : open_from_ - 1;
  if (!held_.empty()) done = std::min(done, held_from_ - 1);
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
