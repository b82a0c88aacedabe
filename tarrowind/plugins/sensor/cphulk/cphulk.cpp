/*
 * Follows the cPHulk log and turns its blocked-login lines into incidents, sent to the bus in
 * batches. Start checks the configuration and the hosting panel, then launches a worker that
 * receives lines, parses them into batch_ and sends the batch when the interval ends or the worker
 * finishes. The sequence number of the last line handled is reported back to the follower after a
 * send, which ties its saved position to delivery. Stop ends the follower and waits for the worker
 * before cleaning up.
 */
#include "tarrowind/plugins/sensor/cphulk/cphulk.h"

#include <re2/re2.h>

#include <charconv>
#include <ctime>

#include "base/textfmt.h"
#include "tarrowind/common/panel.h"

namespace tarrowind::plugins::sensor::cphulk {
namespace {

const RE2& Pattern() {
  static const RE2 re(R"((Login Blocked:.*?\[Remote IP Address\]=\[(.+?)\].*\((\d+)/\d+ failures\).*))");
  return re;
}

}  // namespace

// Keeps printable ASCII except angle brackets and semicolons. Dropped bytes leave no gap: "a<b>",
// a tab and "c" give "abc".
std::string CleanLine(const std::string& raw) {
  std::string out;
  out.reserve(raw.size());
  for (unsigned char c : raw) {
    if (c < 0x20 || c > 0x7e) continue;
    if (c == '<' || c == '>' || c == ';') continue;
    out.push_back(static_cast<char>(c));
  }
  return out;
}

// Has three outcomes: an incident, an empty optional for a line that doesn't match, and an error
// for a matching line whose failure count can't be stored.
base::Result<std::optional<messages::Incident>> ParseLine(const std::string& raw) {
  const std::string line = CleanLine(raw);
  std::string message, address, failures;
  if (!RE2::PartialMatch(line, Pattern(), &message, &address, &failures)) return std::optional<messages::Incident>{};
  int64_t retries = 0;
  auto [end, ec] = std::from_chars(failures.data(), failures.data() + failures.size(), retries);
  // The pattern admits only digits, so this catches counts above 9223372036854775807.
  if (ec != std::errc() || end != failures.data() + failures.size()) {
    auto cause = base::Error(base::OutOfRangeText("integer", failures));
    return base::Fail(base::Errorf("error converting string {} to int: {}", failures, cause));
  }
  messages::Incident inc;
  inc.Name = "Login Blocked by cpHulk";
  inc.PluginID = kName;
  inc.Severity = 3;
  inc.Message = std::move(message);
  inc.AttackersIP = std::move(address);
  inc.Retries = retries;
  // This is the time of parsing, not the time written in the log line.
  inc.Timestamp = std::to_string(std::time(nullptr));
  return std::optional<messages::Incident>(std::move(inc));
}

std::string HostingPanelName() { return std::string(common::PanelName(common::GetHostingPanel())); }

std::shared_ptr<CpHulk> New(std::shared_ptr<common::config_reader::ConfigReader> config,
                            HostingPanelFn hosting_panel) {
  return std::make_shared<CpHulk>(std::move(config), std::move(hosting_panel));
}

CpHulk::CpHulk(std::shared_ptr<common::config_reader::ConfigReader> config, HostingPanelFn hosting_panel)
    : config_(std::move(config)), hosting_panel_(std::move(hosting_panel)), log_(logger::Named(kName)) {}

CpHulk::~CpHulk() {
  Stop();
  if (worker_.joinable()) worker_.join();
}

base::Status CpHulk::Start(std::shared_ptr<Writer> bus) {
  auto section = config_->GetSection<common::config_reader::CpHulk>("CPHULK");
  // A section written wrong must not end the agent's start over one sensor:
  // this one stays idle, as without a section, and the rest protect.
  if (!section) {
    log_->Errorf("error getting cphulk config: {}; the sensor is not started", section.error());
    return {};
  }
  if (section->Path.empty()) {
    log_->Info("there is no cphulk section in config, omit plugin startup");
    return {};
  }
  if (!hosting_panel_ || hosting_panel_() != "cPanel") {
    log_->Info("cPanel is not installed, omit plugin startup");
    return {};
  }
  path_ = section->Path;
  auto tailer = common::filetail::TailFile(base::Context::Background(), path_, {.confirmDelivery = true});
  if (!tailer) return std::unexpected(tailer.error());
  tailer_ = std::move(*tailer);
  interval_ = section->Interval > base::Duration::zero() ? section->Interval : kDefaultInterval;
  bus_ = std::move(bus);
  // The thread holds a plain pointer to the sensor, so the destructor must join it. Stop and Wait
  // watch worker_done_ instead, which lets both wait without competing to join.
  worker_ = std::thread([this] {
    Work();
    worker_done_.Close();
  });
  log_->Infof("cphulk sensor started, monitoring file {}, batch interval {}", base::Quote(path_),
              base::FormatDuration(interval_));
  return {};
}

void CpHulk::Work() {
  auto& lines = tailer_->Lines();
  auto next_tick = base::Clock::now() + interval_;
  for (;;) {
    auto line = lines.RecvUntil(next_tick, stop_.ctx);
    if (stop_.ctx.Done()) {
      log_->Infof("Stopping sensor {} by closing chan", kName);
      // What the follower already handed over is ours, the line taken just
      // now included: its saved offset covers it, so it would not be read
      // again after a restart.
      if (line) HandleLine(*line);
      tailer_->Stop();
      while (auto rest = lines.Recv()) HandleLine(*rest);
      SendBatch();
      return;
    }
    if (!line) {
      // An empty result can also mean the tick came due, so the channel's state decides whether
      // the worker ends.
      if (lines.Closed() && lines.Size() == 0) {
        log_->Info("cphulk tailer channel closed, stopping worker");
        SendBatch();
        return;
      }
      if (base::Clock::now() >= next_tick) {
        SendBatch();
        next_tick = base::Clock::now() + interval_;
      }
      continue;
    }
    HandleLine(*line);
    while (auto more = lines.TryRecv()) HandleLine(*more);
    // Under a steady flow of lines the receive may never time out, so the tick is checked here
    // too.
    if (base::Clock::now() >= next_tick) {
      SendBatch();
      next_tick = base::Clock::now() + interval_;
    }
  }
}

void CpHulk::HandleLine(const common::filetail::LineRef& line) {
  taken_ = line->Seq;
  if (line->Err) {
    log_->Errorf("error reading line from file {}: {}", path_, *line->Err);
    return;
  }
  auto inc = ParseLine(line->Text);
  if (!inc) {
    log_->Errorf("error getting cphulk incident: {}", base::EscapeClip(inc.error().Message()));
    return;
  }
  if (!*inc) {
    log_->Debugf("log entry {} doesn't match the regex", base::EscapeClip(CleanLine(line->Text)));
    return;
  }
  batch_.push_back(std::move(**inc));
}

void CpHulk::SendBatch() {
  // The follower's saved offset passes the batch's lines once it is on the
  // bus; after a refusal (the bus stops first at shutdown) it stays put, so
  // they are read again at the next start.
  if (batch_.empty()) {
    if (!refused_) tailer_->Delivered(taken_);
    return;
  }
  auto env = std::make_shared<messages::Envelope>();
  env->Type = messages::MessageType::SensorIncident;
  size_t n = batch_.size();
  env->Content = std::move(batch_);
  batch_ = {};
  // A refusal is remembered for good. If a batch ending at 10 is refused and a later one ending at
  // 15 accepted, reporting 15 would pass over the refused lines as well.
  if (!bus_->SendWhenRoom(std::move(env), stop_.ctx)) refused_ = true;
  if (!refused_) tailer_->Delivered(taken_);
  log_->Infof("sent batch of {} cphulk incidents", n);
}

void CpHulk::Stop() {
  if (stopped_.exchange(true)) return;
  stop_.cancel();
  if (!tailer_) return;
  tailer_->Stop();
  // The worker's last SendBatch still uses tailer_, so Cleanup has to wait for it.
  if (worker_.joinable()) worker_done_.Wait();
  tailer_->Cleanup();
}

void CpHulk::Wait() {
  if (worker_.joinable()) worker_done_.Wait();
}

}  // namespace tarrowind::plugins::sensor::cphulk
