#pragma once
// The process-wide firewall strategy: the value in memory, mirrored into two
// marker files of which at most one exists after a successful Save.
#include <memory>
#include <shared_mutex>
#include <string_view>

#include "base/error.h"
#include "tarrowind/common/config/config.h"
#include "tarrowind/common/strategy_type.h"

namespace tarrowind::common::strategy {

class Strategy {
 public:
  // Starts as "UNKNOWN"; markers of an earlier run stay until the first Save.
  explicit Strategy(config::StrategyConfig cfg);

  common::StrategyType Value() const;
  bool Equal(std::string_view value) const;
  // The value takes effect at once, whatever happens to the markers; the
  // errors of both marker steps come back joined.
  base::Status Save(std::string_view value);

 private:
  const config::StrategyConfig cfg_;
  mutable std::shared_mutex mu_;
  common::StrategyType value_;
};

// The holder that start-up makes once and hands to every user.
std::shared_ptr<Strategy> New(config::StrategyConfig cfg);

}  // namespace tarrowind::common::strategy
