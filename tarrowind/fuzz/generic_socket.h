#pragma once
// Shared by the fuzz targets of the agent's generic socket, "generic_conn"
// (bytes written on a connection, cut into lines, decoded and handled by
// the dispatcher) and "generic_dispatch" (the dispatcher alone, fed the
// messages of the lines straight away). The database, the WAF daemon,
// conntrack and the bus are stand-ins that take everything, so that what
// runs is the sensor's own code.
#include <ctime>

#include "base/fuzz/fuzz.h"
#include "tarrowind/fuzz/common.h"
#include "tarrowind/messages/messages.h"
#include "tarrowind/plugins/health/health.h"
#include "tarrowind/plugins/sensor/generic/generic.h"
#include "tarrowind/plugins/sensor/generic/schema/schema.h"

namespace tarrowind::fuzz::generic_socket {

using namespace ::qtel::fuzz;
namespace generic = plugins::sensor::generic;

// Takes every envelope and answers a list change at once, as the rules
// manager would after its batch.
class Bus : public plugins::Writer {
 public:
  bool Send(plugins::EnvelopeRef env) override {
    if (env->Finalizer) env->Finalizer({});
    return true;
  }
};

class Repo : public generic::Repo {
 public:
  using Rows = std::vector<generic::IpListModelPtr>;
  base::Result<Rows> UpsertInIpList(const Rows& rows) override { return rows; }
  base::Result<Rows> DeleteFromIpList(const Rows& rows) override { return rows; }
  base::Result<Rows> GetFromIpListsManual(const generic::IpListModelPtr&,
                                          const std::vector<messages::IpListType>&) override {
    return Rows{};
  }
  base::Result<Rows> SelectFromIpListGroupSync(const Rows& rows) override { return rows; }
  base::Result<bool> IsAttackersIPWhitelisted(std::string_view address) override { return address.ends_with("9"); }
};

class Conntrack : public subsys::conntrack::Wrapper {
 public:
  base::Status ResetConnection(std::span<const uint8_t>) override { return {}; }
};

inline generic::Options MakeOptions(const std::string& socket) {
  generic::Options o;
  o.socketPath = socket;
  o.repo = std::make_shared<Repo>();
  o.conntrack = std::make_shared<Conntrack>();
  o.listsResponseTimeout = std::chrono::seconds(5);
  o.connectionReadTimeout = std::chrono::seconds(5);
  return o;
}

// A sensor for one input, stopped and waited for before the next: its
// tasks must not outlive the input, or the exit at the end of a run would
// destroy statics (the logger, its own lazily made errors) under them.
class Running {
 public:
  explicit Running(generic::Options o) {
    auto p = generic::New(std::move(o));
    QTEL_FUZZ_CHECK(p.has_value(), "the generic socket cannot be made");
    p_ = *p;
    QTEL_FUZZ_CHECK(p_->Start(std::make_shared<Bus>()).has_value(), "the generic sensor does not start");
  }
  ~Running() {
    p_->Stop();
    p_->Wait();
  }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  generic::GenericSensorPlugin& operator*() const { return *p_; }
  generic::GenericSensorPlugin* operator->() const { return p_.get(); }

 private:
  std::shared_ptr<generic::GenericSensorPlugin> p_;
};

inline void Init() {
  QuietLogs();
  plugins::health::Starting(std::chrono::system_clock::now());
}

inline Seeds MakeSeeds(const std::string&) {
  const std::string now = std::to_string(std::time(nullptr));
  return {
      // gustmoor's pair in one write, and a reply method behind it.
      "{\"method\":\"ALERT\",\"plugin_id\":\"enhanced_dos\",\"rule\":\"enhanced_dos\",\"attackers_ip\":\"192.0.2.1\","
      "\"timestamp\":" + now + "000000,\"connections\":500,\"port\":80}\n"
      "{\"method\":\"INCIDENT\",\"plugin_id\":\"enhanced_dos\",\"rule\":2.5,\"attackers_ip\":\"192.0.2.1\"}\n"
      "{\"method\":\"HEALTH\"}\n",
      "{\"method\":\"ALERT\",\"attackers_ip\":\"::ffff:192.0.2.9\"}\r\n{\"method\":\"ALERT\",\"attackers_ip\":\"10.0.0.1/24\"}\n"
      "{\"method\":\"UNBLOCK\",\"attackers_ip\":\"x\"}\n{\"method\":\"FILES_UPDATE\",\"files_type\":\"geo\"}\n"
      "{\"method\":\"FILES_UPDATE\",\"files_type\":\"GEO\"}\n{\"method\":\"NOOP\"}\n{\"method\":5}\n{\"method\":\"health\"}",
      "{\"method\":\"IP_LISTS_UPDATE\",\"action\":\"add\",\"purpose\":\"white\",\"items\":{\"items\":[\"192.0.2.0/24\","
      "\"2001:db8::1\"],\"expiration\":9223372036854775807,\"full_access\":true,\"comment\":\"c\",\"scope\":\"local\"}}\n",
      "{\"method\":\"IP_LISTS_UPDATE\",\"action\":\"delete\",\"purpose\":\"gray\",\"items\":[\"192.0.2.1\",\"\"]}\n",
      "{\"method\":\"IP_LISTS_UPDATE\",\"action\":\"move\",\"purpose\":\"black\",\"items\":{\"items\":[\"::ffff:1.2.3.4\"]}}\n",
      "{\"method\":\"CAPTCHA_DOS_ALERT\",\"attackers_ip\":\"192.0.2.1\",\"expiration\":1,\"ttl\":2,\"timestamp\":3,"
      "\"message\":\"x\"}\n{\"method\":\"CAPTCHA_DOS_ALERT\",\"attackers_ip\":\"2001:db8::9\"}\n",
      "{\"method\":\"BLOCKED_PORT_UPDATE\",\"action\":\"add\",\"items\":[{\"port\":80,\"proto\":\"tcp\"}],\"ips\":[]}\n"
      "{\"method\":\"BLOCKED_PORT_IP_UPDATE\",\"action\":\"delete\",\"items\":[{\"port\":0,\"proto\":\"ALL\"}]}\n",
      "{\"method\":\"IPSET_SYNC\"}\n{\"method\":\"UPDATE_RULES\",\"x\":[1,{\"y\":null}]}\n{\"method\":\"IPSET_UPDATE\"}\n"
      "{\"method\":\"RECREATE_RULES\"}\n{\"method\":\"UPDATE_CUSTOM_LISTS\"}\n",
      // Lines the reader refuses: a NUL (only that line), bytes that are not
      // UTF-8, a line without its end, and one too long.
      std::string("{\"method\":\"HEALTH\"}\0\n{\"method\":\"INCIDENT\",\"message\":\"\xff\xfe\x1b[2J\"}\n{\"method\"", 71),
      "{\"method\":\"INCIDENT\",\"message\":\"" + std::string(70000, 'x') + "\"}\n",
      "\n[1]\n\"x\"\n{\"method\":1e400}\n{\"a\":" + std::string(300, '[') + "}",
  };
}

}  // namespace tarrowind::fuzz::generic_socket
