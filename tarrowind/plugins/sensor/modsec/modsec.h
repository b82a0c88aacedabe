#pragma once
// Plugin "ModsecSensor": follows the web application firewall's audit log,
// cuts its lines into one payload per audit record (a native serial record,
// a native concurrent index line or one JSON record), parses each, keeps the
// incidents of the product's own rules that nobody disabled, masks their
// credentials and sends what gathered in each interval as one envelope.
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/textfmt.h"
#include "base/sync.h"
#include "tarrowind/common/cache/sharedrules/sharedrules.h"
#include "tarrowind/common/db/sql.h"
#include "tarrowind/common/filetail/filetail.h"
#include "tarrowind/logger/limit.h"
#include "tarrowind/logger/logger.h"
#include "tarrowind/plugins/plugin.h"
#include "tarrowind/plugins/sensor/modsec/parsers/common/common.h"
#include "tarrowind/plugins/sensor/modsec/parsers/native/serial/serial.h"

namespace tarrowind::plugins::sensor::modsec {

inline constexpr const char* kName = "ModsecSensor";
inline constexpr base::Duration kDefaultAccumulatedWaitInterval = std::chrono::seconds(5);
// The most one JSON payload may gather before it is dropped unparsed: a
// record that never completes must not grow without end. (A serial record
// keeps each section within a bound of its own instead, and an index line
// is one line.) The audit log's lines are read up to this length. It is the
// JSON parser's own limit on a record.
inline constexpr size_t kMaxPayloadBytes = parsers::common::kMaxRecordBytes;
// The most incidents a batch makes room for ahead.
inline constexpr size_t kMaxReservedBatch = 4096;
// How long the log must stay as it is, all of it read, before a serial
// record open in a body section counts as cut short: the server writes a
// record in one go, and a writer that is still writing, however slowly,
// changes the log's size within this.
inline constexpr base::Duration kQuietCutPeriod = std::chrono::seconds(60);
enum class AuditLogFormat : int { Unknown = 0, NativeSerial = 1, NativeConcurrent = 2, JSON = 3 };

// The format of a payload that begins with `line`.
AuditLogFormat DetectPayloadType(std::string_view line);
// Whether `line` closes a payload of `format`. A serial record ends at the
// Z boundary of its own serial only (parsers::serial::RecordTracker): false
// for it.
bool IsEndOfPayload(AuditLogFormat format, std::string_view line);

// True when the incident's rule lies in the product's own ranges.
// Replaceable, for tests.
extern std::function<bool(const messages::Incident&)> IsOwnRule;
bool IsOwnRuleNumber(std::string_view rule);

// Where the audit log and the concurrent log's storage directory lie, asked
// once when the sensor starts. The path look-up may wait (a generic
// integration retries until its setting appears) and ends with `ctx`.
struct AuditLogPlaces {
  std::function<base::Result<std::string>(const base::Context& ctx)> path;
  std::function<base::Result<std::string>(const base::Context& ctx)> dir;
};

// The places for this host's control panel (the integration file
// `integration_config_path` for a generic integration); the panel is
// detected when the sensor first asks.
AuditLogPlaces PanelAuditLogPlaces(std::string integration_config_path);

class ModsecSensor : public Plugin, public WithIntake {
  // The fuzz target of the framing hands it lines and quiet spells itself,
  // without a follower or a clock.
  friend class FramingProbe;

 public:
  ModsecSensor(AuditLogPlaces places, std::shared_ptr<common::cache::sharedrules::API> shared_rules,
               base::Duration accumulated_wait_interval, std::shared_ptr<common::db::DB> read_only_db);
  ~ModsecSensor() override;

  std::string Name() const override { return kName; }
  base::Status Start(std::shared_ptr<Writer> bus) override;
  void Stop() override;
  // The log is followed no further; what was read and not yet on the bus
  // stays behind the saved offset and is read again at the next start.
  void StopIntake() override { Stop(); }
  std::vector<MessageSubscriber> Subscribers() override { return {}; }
  // Tests shorten the quiet period; before Start only.
  void SetQuietCutPeriod(base::Duration d) { quiet_ = d; }
  void Wait() override;

  // Parses one payload and appends to `out` what may be reported; false
  // (and nothing appended) while a JSON record needs more lines.
  base::Result<bool> ProcessPayload(AuditLogFormat format, std::string_view payload, const std::string& audit_dir,
                                    std::vector<messages::Incident>& out) const;

 private:
  void Run();
  void Frame(std::string_view line);
  void Append(std::string_view line);
  // Parses the open payload and closes it.
  void ProcessOpen();
  void CloseFailed(const base::Error& err);
  using Step = parsers::serial::RecordTracker::Step;
  // Frames a line; `glued` tells whether an A boundary glued to its end may
  // open the next record (not when the line was held for that and the lines
  // after it said no).
  void FrameLine(std::string_view line, bool glued);
  // Does what the open serial record's tracker found `line` to be; true when
  // the record gave way, and `line` (from where the next record begins) is
  // to be framed afresh.
  bool TakeStep(Step step, std::string_view& line);
  // Holds a line that ends with another record's A boundary glued to it,
  // which the open record's tracker (if any) took as `step`; true when
  // `line` was taken so.
  bool HoldGlued(std::string_view line, size_t at, std::string serial, Step step);
  // Goes on with the held lines; true when `line` was taken.
  bool ContinueHeld(std::string_view line);
  // Follows the records that begin inside a body section of the open serial
  // record (see inner_).
  void TrackInner(std::string_view line);
  // The open serial record was cut short: it fails, and the records that
  // began in its body are dropped and counted. With `follow_inner` the one
  // of them still open is followed on to its end, unreported.
  void CutOpen(const std::string& why, bool follow_inner);
  void ResetSerial();
  // Whether the log stayed as it is for kQuietCutPeriod, all of it taken,
  // while the open record is in a body section.
  bool QuietCut(base::Clock::time_point now);
  // Whether a quiet log would give the open record up now: it is in a body
  // section and no line is held.
  bool QuietCutApplies() const;
  // Gives the open record up after the quiet period.
  void CutQuiet();
  void SendBatch();

  AuditLogPlaces places_;
  std::shared_ptr<common::cache::sharedrules::API> shared_rules_;
  base::Duration interval_;
  std::shared_ptr<common::db::DB> ro_;
  std::shared_ptr<logger::Logger> log_;
  // Every line that what the log holds can repeat (a client's request
  // makes a record) goes through it, the parsers' own lines among them.
  logger::LineLimiter peer_lines_{log_, "the audit log's records"};
  std::shared_ptr<Writer> bus_;
  base::WithCancelResult ctx_ = base::WithCancel(base::Context::Background());
  base::StopSignal done_;
  std::thread main_;

  // The main task's own state.
  std::string audit_dir_;
  std::string payload_;
  AuditLogFormat format_ = AuditLogFormat::Unknown;
  // The sections of the open serial record.
  std::optional<parsers::serial::RecordTracker> record_;
  // The open record began inside the body of a record cut short: it is
  // followed to its end, so that its body is not read as records, but never
  // reported, and no payload is kept of it.
  bool hidden_ = false;
  // A record begun inside a body section of the open serial record is that
  // body's text, whatever follows it: neither the time it waits nor another
  // boundary of its own makes it a record. Only a count is kept, and the
  // one still open is followed, so that once the open record turns out cut
  // short (its body ran past what it can hold) what follows is read from
  // that record's end, not from inside its body.
  std::optional<parsers::serial::RecordTracker> inner_;  // the one still open
  uint64_t inner_done_ = 0;                              // the complete ones
  // Lines held while it is not yet known whether the A boundary glued to
  // the end of the first opens the next record.
  std::vector<std::string> held_;
  size_t held_at_ = 0;
  std::optional<parsers::serial::GluedJudge> held_judge_;
  Step held_step_ = Step::Data;
  uint64_t held_from_ = 0;  // the item of the first
  // The log's size when it was last seen to change while a record is open
  // in a body section, and when that was.
  std::optional<common::filetail::EndMark> mark_;
  base::Clock::time_point mark_since_;
  base::Duration quiet_ = kQuietCutPeriod;
  // Set while the rest of an over-long JSON payload is skipped.
  bool skipping_ = false;
  std::vector<messages::Incident> batch_;
  std::shared_ptr<common::filetail::FileTailer> tailer_;
  uint64_t taken_ = 0;      // the last item taken from the follower
  uint64_t open_from_ = 0;  // the item that began the open payload
  bool refused_ = false;    // a batch the bus did not take
};

std::shared_ptr<ModsecSensor> New(AuditLogPlaces places, std::shared_ptr<common::cache::sharedrules::API> shared_rules,
                                  base::Duration accumulated_wait_interval,
                                  std::shared_ptr<common::db::DB> read_only_db);

}  // namespace tarrowind::plugins::sensor::modsec
