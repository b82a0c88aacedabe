#include "tarrowind/wait_for_config.h"

#include <sys/stat.h>

#include <thread>

#include "tarrowind/logger/logger.h"

namespace tarrowind {

base::Status WaitForConfig(base::Duration wait, const common::config::AppConfig& cfg) {
  using base::Clock;
  const std::string& path = cfg.ConfigReaderConfig->MergedConfigFilePath;
  const auto start = Clock::now();
  const auto deadline = base::AddSaturating(start, wait);
  auto tick = start + std::chrono::seconds(1);
  for (;;) {
    // When the tick and the deadline are due together, the deadline wins.
    if (deadline <= tick) {
      std::this_thread::sleep_until(deadline);
      return base::Fail(fmt::format("config file not found after {} ({})", base::FormatDuration(wait), path));
    }
    std::this_thread::sleep_until(tick);
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
      logger::S()->Infof("Config file {} found", path);
      return {};
    }
    logger::S()->Infof("Config file {} not found", path);
    tick += std::chrono::seconds(1);
  }
}

}  // namespace tarrowind
