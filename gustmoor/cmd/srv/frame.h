#pragma once
// The daemon around the detector: command line, log, configuration loads
// with reload on SIGHUP, error reports, and the server's life cycle.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "gustmoor/cmd/srv/config.h"
#include "gustmoor/cmd/srv/counter.h"
#include "gustmoor/cmd/srv/localiface.h"
#include "gustmoor/cmd/srv/server.h"

namespace gustmoor::cmd::srv {

// The parts the main loop builds at every load.
struct Constructors {
  std::function<std::unique_ptr<connWrapper>()> newConnWrapper = srv::newConnWrapper;
  std::function<std::shared_ptr<ctCacher>(std::shared_ptr<const mainConfig>, std::shared_ptr<const localIface>,
                                          sendAlertsFunc)>
      newCache = srv::newCache;
  std::function<std::unique_ptr<serverI>(std::shared_ptr<const mainConfig>, std::shared_ptr<ctCacher>,
                                         std::unique_ptr<connWrapper>)>
      newServer = srv::newServer;
  std::function<base::Result<std::shared_ptr<const localIface>>(sysWrapper&)> newLocalIface = srv::newLocalIface;
  std::function<base::Status(mainConfig&)> getAgentConfig = srv::getAgentConfig;
  std::function<std::unique_ptr<sysWrapper>()> newSysWrapper = srv::newSysWrapper;
};

// The whole program; returns the exit status.
int Main(int argc, char** argv, const Constructors& c = {});

}  // namespace gustmoor::cmd::srv
