#pragma once
// A reader of INI files with the usual rules: "[section]" lines, "key = value"
// or "key: value", "#" and ";" comments (whole-line and inline), surrounding
// quotes removed, a trailing backslash continuing a value, and values in
// triple double quotes or backquotes taken as written, across lines too.
// Names are case-sensitive; keys before the first section belong to
// "DEFAULT"; a later key of the same name replaces the earlier one.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace base::ini {

// Files above this size are refused.
inline constexpr size_t kMaxFileSize = 1 << 20;

struct Section {
  std::string name;
  std::vector<std::pair<std::string, std::string>> keys;  // in file order
  // The value of `key`, or null when the section has no such key.
  const std::string* Key(std::string_view key) const;
};

class File {
 public:
  // The section `name`, or null.
  const Section* GetSection(std::string_view name) const;
  const std::vector<Section>& Sections() const { return sections_; }

 private:
  friend Result<File> Parse(std::string_view text);
  Section& Ensure(std::string_view name);
  std::vector<Section> sections_;
};

Result<File> Parse(std::string_view text);
// Reads and parses a file; an unreadable file gives the system's error
// ("open /path: no such file or directory").
Result<File> Load(const std::string& path);

}  // namespace base::ini
