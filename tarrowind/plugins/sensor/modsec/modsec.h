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
  // Follows the records that begin inside a body section of the open serial
  // record (see inner_).
  void TrackInner(std::string_view line);
  void DropInner();
  // Whether the open record was cut short: records began in its body, and
  // the follower read on past all that the log held two ticks after the
  // first of them began without one more boundary of the record's own.
  bool CutShort(base::Clock::time_point now);
  // The open serial record was cut short: it fails, the records that began
  // in its body are dropped, and the one still open becomes the open record.
  void GiveUpOpen();
  void SendBatch();

  AuditLogPlaces places_;
  std::shared_ptr<common::cache::sharedrules::API> shared_rules_;
  base::Duration interval_;
  std::shared_ptr<common::db::DB> ro_;
  std::shared_ptr<logger::Logger> log_;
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
  // A record begun inside a body section of the open serial record is that
  // body's text as long as the open record goes on with a boundary of its
  // own. The server writes a record whole, in one go, so once the log has
  // been read past all it held a while after such a record began, and the
  // open record still did not go on, the server stopped in mid-record (a
  // full disk, a file-size limit, a child killed) and wrote the next
  // records after the cut. Records planted in a body and records written
  // after a cut cannot be told apart by their text: the complete ones are
  // counted and dropped, never reported; only the one still open is
  // followed on, since the lines after it are its own.
  struct InnerRecord {
    parsers::serial::RecordTracker record;
    std::string payload;
    uint64_t from = 0;  // the item that began it
  };
  std::optional<InnerRecord> inner_;     // the one still open
  uint64_t inner_done_ = 0;              // the complete ones
  base::Clock::time_point inner_since_;  // when the first of them began
  // The log's size two ticks after the first of them began: all of the
  // open record that the server wrote lies before it.
  std::optional<common::filetail::EndMark> mark_;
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
