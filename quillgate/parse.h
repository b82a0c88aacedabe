#pragma once
// Reads a WordPress site's database settings out of its wp-config.php
// without running PHP: each setting is found with a pattern, occurrences
// that PHP would not run (comments, string contents, text outside the PHP
// tags) are passed over, and the quoted PHP string after it is unescaped.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "base/error.h"

namespace quillgate {

// wp-config.php is refused above this size.
inline constexpr size_t kMaxWPConfigSize = 1 << 20;

struct DBConfig {
  std::string DBName;
  std::string DBUser;
  std::string DBPass;
  std::string DBHost;
  std::string TablePrefix;
};

// The five settings of the file at `path`, a regular file of at most
// kMaxWPConfigSize bytes.
base::Result<DBConfig> ParseDBConfig(const std::string& path);

// The string value given to define("<name>", ...); the name matches in any
// letter case.
std::optional<std::string> ParseDefine(std::string_view name, std::string_view text);
// The string value assigned to $<name>.
std::optional<std::string> ParseVariable(std::string_view name, std::string_view text);

// The value of the first occurrence of `pattern` (which ends with the quote
// that opens the value) that lies in live PHP code and whose string is closed.
std::optional<std::string> parsePHPString(const RE2& pattern, std::string_view text);
// As above, with PHPCodeMask(text) worked out by the caller.
std::optional<std::string> parsePHPString(const RE2& pattern, std::string_view text, const std::vector<bool>& code);

// Undoes PHP's escape sequences of a single-quoted (quote '\'') or
// double-quoted (quote '"') literal.
std::string unescapePHPString(std::string_view raw, char quote);

// For every byte of `text`, whether PHP reads it as code: false inside
// comments, string literals, heredocs and text after a closing "?>" tag.
std::vector<bool> PHPCodeMask(std::string_view text);

}  // namespace quillgate
