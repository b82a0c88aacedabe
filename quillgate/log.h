#pragma once
// The program's log: in debug mode each line goes to standard error after
// the local date and time ("2024/01/31 12:00:00 "); otherwise it is dropped.
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace quillgate {

void SetDebugLog(bool on);
bool DebugLogOn();
void LogLine(std::string_view line);

template <class... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  if (DebugLogOn()) LogLine(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace quillgate
