#pragma once
// Stand-ins for the OS helpers of package common until they land there.
#include <string>

#include "base/error.h"

namespace tarrowind::common::firewall {

bool IsExists(const std::string& path);
base::Result<bool> IsDebianLike();
base::Result<std::string> GetKernelModuleParameter(const std::string& module, const std::string& param);

}  // namespace tarrowind::common::firewall
