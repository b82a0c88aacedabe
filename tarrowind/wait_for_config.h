#pragma once
#include "base/context.h"
#include "base/error.h"
#include "base/textfmt.h"
#include "tarrowind/common/config/config.h"

namespace tarrowind {

// Checks once a second, the first time after one second, whether the merged
// configuration file exists, for up to `wait`. A wait under one second fails
// without a check.
base::Status WaitForConfig(base::Duration wait, const common::config::AppConfig& cfg);

}  // namespace tarrowind
