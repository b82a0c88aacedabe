#include "quillgate/parse.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/oserror.h"

namespace quillgate {
namespace {

bool IsIdentStart(unsigned char c) {
  return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 0x80;
}
bool IsIdentChar(unsigned char c) { return IsIdentStart(c) || (c >= '0' && c <= '9'); }

// Index just past the literal whose opening quote is at `i`; the end of the
// text when it is never closed.
size_t SkipQuoted(std::string_view text, size_t i) {
  const char quote = text[i];
  for (size_t j = i + 1; j < text.size(); ++j) {
    if (text[j] == '\\') {
      ++j;
    } else if (text[j] == quote) {
      return j + 1;
    }
  }
  return text.size();
}

// Index of the start of the line after the one containing `i`, or npos.
size_t NextLine(std::string_view text, size_t i) {
  size_t p = text.find_first_of("\r\n", i);
  if (p == std::string_view::npos) return p;
  if (text[p] == '\r' && p + 1 < text.size() && text[p + 1] == '\n') return p + 2;
  return p + 1;
}

// For a "<<<" at `i`: the index just past the heredoc's (or nowdoc's) closing
// identifier, or npos when no heredoc opens here.
size_t SkipHeredoc(std::string_view text, size_t i) {
  const size_t n = text.size();
  size_t j = i + 3;
  while (j < n && (text[j] == ' ' || text[j] == '\t')) ++j;
  char quote = 0;
  if (j < n && (text[j] == '\'' || text[j] == '"')) quote = text[j++];
  const size_t id_start = j;
  if (j >= n || !IsIdentStart(static_cast<unsigned char>(text[j]))) return std::string_view::npos;
  while (j < n && IsIdentChar(static_cast<unsigned char>(text[j]))) ++j;
  const std::string_view id = text.substr(id_start, j - id_start);
  if (quote != 0) {
    if (j >= n || text[j] != quote) return std::string_view::npos;
    ++j;
  }
  if (j >= n || (text[j] != '\n' && text[j] != '\r')) return std::string_view::npos;
  for (size_t line = NextLine(text, j); line != std::string_view::npos; line = NextLine(text, line)) {
    size_t k = line;
    while (k < n && (text[k] == ' ' || text[k] == '\t')) ++k;
    if (text.substr(k, id.size()) == id &&
        (k + id.size() == n || !IsIdentChar(static_cast<unsigned char>(text[k + id.size()]))))
      return k + id.size();
  }
  return n;
}

bool StartsWithAt(std::string_view text, size_t i, std::string_view what) {
  return text.substr(i, what.size()) == what;
}

}  // namespace

std::vector<bool> PHPCodeMask(std::string_view text) {
  const size_t n = text.size();
  std::vector<bool> mask(n, false);
  // A file is taken to start in PHP code: wp-config.php opens with its tag,
  // and a fragment without one is still read as code.
  bool html = false;
  size_t i = 0;
  while (i < n) {
    if (html) {
      size_t open = text.find("<?", i);
      if (open == std::string_view::npos) break;
      i = open + 2;
      if (text.size() >= i + 3 && (text[i] | 0x20) == 'p' && (text[i + 1] | 0x20) == 'h' &&
          (text[i + 2] | 0x20) == 'p')
        i += 3;
      else if (i < n && text[i] == '=')
        ++i;
      html = false;
      continue;
    }
    const char c = text[i];
    if (c == '\'' || c == '"' || c == '`') {
      i = SkipQuoted(text, i);
    } else if (c == '#' || StartsWithAt(text, i, "//")) {
      // A line comment ends at the line's end or at a closing tag.
      while (i < n && text[i] != '\n' && text[i] != '\r') {
        if (StartsWithAt(text, i, "?>")) {
          html = true;
          i += 2;
          break;
        }
        ++i;
      }
    } else if (StartsWithAt(text, i, "/*")) {
      size_t end = text.find("*/", i + 2);
      i = end == std::string_view::npos ? n : end + 2;
    } else if (StartsWithAt(text, i, "<<<")) {
      size_t end = SkipHeredoc(text, i);
      if (end == std::string_view::npos) {
        mask[i++] = true;
      } else {
        i = end;
      }
    } else if (StartsWithAt(text, i, "?>")) {
      html = true;
      i += 2;
    } else {
      mask[i++] = true;
    }
  }
  return mask;
}

std::string unescapePHPString(std::string_view raw, char quote) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\\' || i + 1 == raw.size()) {
      out.push_back(raw[i]);
      continue;
    }
    const char next = raw[i + 1];
    char replacement = 0;
    bool known = true;
    if (next == '\\') {
      replacement = '\\';
    } else if (quote == '\'') {
      known = next == '\'';
      replacement = next;
    } else {
      switch (next) {
        case '"': replacement = '"'; break;
        case '$': replacement = '$'; break;
        case 'n': replacement = '\n'; break;
        case 'r': replacement = '\r'; break;
        case 't': replacement = '\t'; break;
        case 'v': replacement = '\v'; break;
        case 'f': replacement = '\f'; break;
        case 'e': replacement = '\x1b'; break;
        case '0': replacement = '\0'; break;
        default: known = false;
      }
    }
    if (known) {
      out.push_back(replacement);
    } else {
      out.push_back('\\');
      out.push_back(next);
    }
    ++i;
  }
  return out;
}

std::optional<std::string> parsePHPString(const RE2& pattern, std::string_view text) {
  return parsePHPString(pattern, text, PHPCodeMask(text));
}

std::optional<std::string> parsePHPString(const RE2& pattern, std::string_view text, const std::vector<bool>& code) {
  const re2::StringPiece input(text.data(), text.size());
  size_t pos = 0;
  re2::StringPiece match;
  while (pos <= text.size() && pattern.Match(input, pos, input.size(), RE2::UNANCHORED, &match, 1)) {
    const size_t start = static_cast<size_t>(match.data() - text.data());
    const size_t end = start + match.size();
    pos = end > start ? end : end + 1;
    // Comments, string contents and text outside the PHP tags define nothing,
    // so only an occurrence that begins in code counts.
    if (match.empty() || !code[start]) continue;
    const char quote = text[end - 1];
    for (size_t j = end; j < text.size(); ++j) {
      if (text[j] == '\\') {
        ++j;
      } else if (text[j] == quote) {
        return unescapePHPString(text.substr(end, j - end), quote);
      }
    }
  }
  return std::nullopt;
}

namespace {

RE2::Options PatternOptions(bool case_sensitive) {
  RE2::Options options;
  options.set_case_sensitive(case_sensitive);
  options.set_log_errors(false);
  return options;
}

std::string DefinePattern(std::string_view name) {
  return R"(define\s*\(\s*['"])" + RE2::QuoteMeta(re2::StringPiece(name.data(), name.size())) +
         R"(['"]\s*,\s*['"])";
}

std::string VariablePattern(std::string_view name) {
  return R"(\$)" + RE2::QuoteMeta(re2::StringPiece(name.data(), name.size())) + R"(\s*=\s*['"])";
}

}  // namespace

std::optional<std::string> ParseDefine(std::string_view name, std::string_view text) {
  return parsePHPString(RE2(DefinePattern(name), PatternOptions(false)), text);
}

std::optional<std::string> ParseVariable(std::string_view name, std::string_view text) {
  return parsePHPString(RE2(VariablePattern(name), PatternOptions(true)), text);
}


base::Result<DBConfig> ParseDBConfig(const std::string& path) {
  // Site owners write this file and this program runs as root: a link to a
  // huge file or a device must not be read whole.
  auto content = base::ReadRegularFile(path, kMaxWPConfigSize);
  if (!content) return base::Fail(base::Errorf("failed to read wp-config.php: {}", content.error()));
  if (content->size() > kMaxWPConfigSize)
    return base::Fail(fmt::format("failed to read wp-config.php: the file is larger than {} bytes", kMaxWPConfigSize));
  const std::string_view text = *content;
  // Which bytes are live code is worked out once for the five lookups.
  const std::vector<bool> code = PHPCodeMask(text);

  // The patterns are the same for every file: compiled once.
  struct Define {
    std::string_view name;
    std::string DBConfig::*field;
    RE2 pattern;
  };
  static const Define defines[] = {
      {"DB_NAME", &DBConfig::DBName, RE2(DefinePattern("DB_NAME"), PatternOptions(false))},
      {"DB_USER", &DBConfig::DBUser, RE2(DefinePattern("DB_USER"), PatternOptions(false))},
      {"DB_PASSWORD", &DBConfig::DBPass, RE2(DefinePattern("DB_PASSWORD"), PatternOptions(false))},
      {"DB_HOST", &DBConfig::DBHost, RE2(DefinePattern("DB_HOST"), PatternOptions(false))},
  };
  static const RE2 prefix_pattern(VariablePattern("table_prefix"), PatternOptions(true));

  DBConfig cfg;
  for (const auto& d : defines) {
    auto value = parsePHPString(d.pattern, text, code);
    if (!value) return base::Fail(fmt::format("{} not found", d.name));
    cfg.*d.field = std::move(*value);
  }
  auto prefix = parsePHPString(prefix_pattern, text, code);
  if (!prefix) return base::Fail("table_prefix not found");
  cfg.TablePrefix = std::move(*prefix);
  return cfg;
}

}  // namespace quillgate
