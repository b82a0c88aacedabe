/*
 * Holds a snapshot of the settings that shape the firewall rules and port sets, and reports which
 * of them have moved since the last look. ReadAll gathers the sections into one value; Preload
 * stores it whole, while ConfigIsChanged compares it with the snapshot piece by piece.
 * NeedToRefillBlockedPorts does the same for the port lists alone. Both comparisons overwrite what
 * differs, so a change is reported once. None of these methods takes the mutex: the caller holds a
 * ConfigLock around them.
 */
#include "tarrowind/plugins/protector/config.h"

#include <fmt/format.h>

#include "base/textfmt.h"
#include "tarrowind/logger/logger.h"
#include "tarrowind/subsys/calvernet_mode/calvernet_mode.h"

namespace tarrowind::plugins::protector {
namespace cr = common::config_reader;

namespace {
// Joins with single blanks: "80" and "443" give "[80 443]", and no entries give "[]".
std::string List(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ' ';
    out += v[i];
  }
  return out + "]";
}

// The two modes that close ports; any other value leaves every port open.
bool PortBlockingOn(const std::string& mode) { return mode == "DENY" || mode == "ALLOW"; }
}  // namespace

// The values are matched to the fields by position, in the order the struct declares them. All
// eight have the same type, so a swapped pair would compile and quietly exchange two port lists.
PortBlockingDenyModeValues PortBlockingDenyModeValues::FromFirewall(const cr::Firewall& f) {
  return {f.TCPInIPv4, f.TCPOutIPv4, f.UDPInIPv4, f.UDPOutIPv4, f.TCPInIPv6, f.TCPOutIPv6, f.UDPInIPv6, f.UDPOutIPv6};
}

std::string PortBlockingDenyModeValues::Format() const {
  return fmt::format(
      "{{TCPInIPv4: {}, TCPOutIPv4: {}, UDPInIPv4: {}, UDPOutIPv4: {}, TCPInIPv6: {}, TCPOutIPv6: {}, UDPInIPv6: {}, "
      "UDPOutIPv6: {}}}",
      List(TCPInIPv4), List(TCPOutIPv4), List(UDPInIPv4), List(UDPOutIPv4), List(TCPInIPv6), List(TCPOutIPv6),
      List(UDPInIPv6), List(UDPOutIPv6));
}

std::string CalvernetStatus::String() const {
  return fmt::format("{{Enable:{} WantsRedirect:{} SplashScreen:{} PanelProtection:{}}}", base::FormatBool(Enable),
                     base::FormatBool(WantsRedirect), base::FormatBool(SplashScreen),
                     base::FormatBool(PanelProtection));
}

template <class T>
static bool EqualOpt(const std::optional<T>& a, const std::optional<T>& b) {
  if (!a || !b) return !a && !b;
  return *a == *b;
}
bool Equal(const std::optional<PortBlockingDenyModeValues>& a, const std::optional<PortBlockingDenyModeValues>& b) {
  return EqualOpt(a, b);
}
bool Equal(const std::optional<CalvernetStatus>& a, const std::optional<CalvernetStatus>& b) { return EqualOpt(a, b); }
bool Equal(const std::optional<cr::NetworkInterface>& a, const std::optional<cr::NetworkInterface>& b) {
  return EqualOpt(a, b);
}

// Reads all five sections before it reports a failure, so that one message names every distinct
// error.
base::Result<Config::Read> Config::ReadAll(cr::ConfigReader& reader) {
  auto fw = reader.GetSection<cr::Firewall>("FIREWALL");
  auto dos = reader.GetSection<cr::Dos>("DOS");
  auto edos = reader.GetSection<cr::EnhancedDos>("ENHANCED_DOS");
  auto cn = reader.GetSection<cr::CalverNet>("CALVERNET");
  auto ni = reader.GetSection<cr::NetworkInterface>("NETWORK_INTERFACE");
  // A file that cannot be read fails every section alike: said once.
  std::vector<base::Error> errs;
  // Errors count as the same when their text is the same: five failures reading A, A, B, A, A come
  // out as "A" and "B" on two lines.
  auto failed = [&](const base::Error& e) {
    for (const auto& seen : errs)
      if (seen.Message() == e.Message()) return;
    errs.push_back(e);
  };
  if (!fw) failed(fw.error());
  if (!dos) failed(dos.error());
  if (!edos) failed(edos.error());
  if (!cn) failed(cn.error());
  if (!ni) failed(ni.error());
  if (!errs.empty()) {
    std::string msg;
    for (size_t i = 0; i < errs.size(); ++i) msg += (i ? "\n" : "") + errs[i].Message();
    return base::Fail(msg);
  }
  // The redirect mode does not come from the reader, yet a failure here fails the whole read, so a
  // snapshot never mixes new sections with an unknown mode.
  auto mode = subsys::calvernet_mode::Get();
  if (!mode) return base::Fail(mode.error());
  Read r;
  r.firewall = *fw;
  // Only the combined result is kept. If DOS goes off in the same change that turns ENHANCED_DOS
  // on, the value stays true and no rebuild follows.
  r.dosEnabled = dos->Enabled || edos->Enabled;
  r.calvernet = {cn->Enable, subsys::calvernet_mode::WantsRedirect(*mode), cn->SplashScreen, cn->PanelProtection};
  r.iface = *ni;
  return r;
}

// Nothing is assigned until the read has succeeded, so a failure leaves the snapshot as it was.
// This also sets the port lists, which ConfigIsChanged never touches.
base::Status Config::Preload(cr::ConfigReader& reader) {
  auto r = ReadAll(reader);
  if (!r) return base::Fail(r.error());
  portBlockingMode_ = r->firewall.PortBlockingMode;
  dosEnabled_ = r->dosEnabled;
  ports_ = PortBlockingDenyModeValues::FromFirewall(r->firewall);
  calvernet_ = r->calvernet;
  iface_ = r->iface;
  return {};
}

// Goes through every comparison instead of stopping at the first difference, so one call takes in
// the whole change and the next returns false if nothing else moves. A change in the port lists
// alone returns false here; NeedToRefillBlockedPorts finds it.
base::Result<bool> Config::ConfigIsChanged(cr::ConfigReader& reader) {
  auto r = ReadAll(reader);
  if (!r) return base::Fail(r.error());
  auto log = logger::S();
  bool changed = false;
  // Without a Preload the stored status is absent and differs from any status read, so the first
  // call reports a change and logs "<nil>" as the old value.
  if (!Equal(calvernet_, std::optional(r->calvernet))) {
    log->Infof("Calvernet status (Enable, WantsRedirect, SplashScreen, PanelProtection) changed from {} to {}",
               calvernet_ ? calvernet_->String() : "<nil>", r->calvernet.String());
    calvernet_ = r->calvernet;
    changed = true;
  }
  // From DENY to ALLOW is a change with an info line only; from either of them to another value
  // adds the warning. Both messages need the old mode, so it is overwritten last.
  if (portBlockingMode_ != r->firewall.PortBlockingMode) {
    log->Infof("Ports blocking mode changed from {} to {}", portBlockingMode_, r->firewall.PortBlockingMode);
    // Either way every port the admin closed opens: worth more than an info.
    if (PortBlockingOn(portBlockingMode_) && !PortBlockingOn(r->firewall.PortBlockingMode))
      log->Warnf("Port blocking is switched off by the configuration (port_blocking_mode {} instead of {}): "
                 "its rules are removed and blocked ports open",
                 base::Quote(r->firewall.PortBlockingMode), portBlockingMode_);
    portBlockingMode_ = r->firewall.PortBlockingMode;
    changed = true;
  }
  if (dosEnabled_ != r->dosEnabled) {
    log->Infof("Effective DoS protection status changed from {} to {}. Triggering rules recreation.",
               base::FormatBool(dosEnabled_), base::FormatBool(r->dosEnabled));
    dosEnabled_ = r->dosEnabled;
    changed = true;
  }
  if (!Equal(iface_, std::optional(r->iface))) {
    iface_ = r->iface;
    log->Infof("Target & ignore interfaces config was changed");
    changed = true;
  }
  return changed;
}

base::Result<bool> Config::NeedToRefillBlockedPorts(cr::ConfigReader& reader) {
  auto fw = reader.GetSection<cr::Firewall>("FIREWALL");
  if (!fw) return base::Fail(fw.error());
  auto now = PortBlockingDenyModeValues::FromFirewall(*fw);
  // Lists are compared entry by entry in order: "80, 443" turned into "443, 80" counts as a change
  // and leads to a refill.
  if (Equal(ports_, std::optional(now))) return false;
  logger::S()->Infof("Port blocking deny mode changed from {} to {}", ports_ ? ports_->Format() : "<nil>",
                     now.Format());
  ports_ = std::move(now);
  return true;
}

Config& GetConfig() {
  static Config c;
  return c;
}

}  // namespace tarrowind::plugins::protector
