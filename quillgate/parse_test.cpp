/*
 * Checks how settings are read out of wp-config.php text. ParseDefine and ParseVariable work on
 * strings in memory and run the code mask, the pattern match and the unescaping together, while
 * unescapePHPString also has a table of its own. ParseDBConfig takes a path, so its tests write
 * files into a temporary directory and compare the settings or the exact error text. The last test
 * applies random edits to a realistic file to exercise the scanner on broken syntax.
 */
#include "quillgate/parse.h"

#include <random>

#include <gtest/gtest.h>

#include "base/testing/testutil.h"

namespace quillgate {
namespace {

using qtel::testing::TempDir;
using qtel::testing::WriteFile;

// A `want` of nullopt means that no live define with a closed string exists, which differs from an
// empty string: define('DB_PASSWORD', '') yields "". `what` labels the row when it fails.
struct DefineCase {
  const char* what;
  std::string text;
  const char* name;
  std::optional<std::string> want;
};

TEST(ParseDefine, FindsWhatPHPWouldDefine) {
  const DefineCase cases[] = {
      {"plain", "<?php\ndefine('DB_NAME', 'wp');\n", "DB_NAME", "wp"},
      {"capitals, blanks and double quotes", "<?php\nDEFINE (  \"DB_NAME\"\t,\n \"wp\" );", "DB_NAME", "wp"},
      {"name quote single, value quote double", "<?php define('DB_NAME\", \"wp\");", "DB_NAME", "wp"},
      {"name in any letter case", "<?php define('db_name', 'wp');", "DB_NAME", "wp"},
      {"longer name does not match", "<?php define('DB_NAME_2', 'x');", "DB_NAME", std::nullopt},
      {"empty value", "<?php define('DB_PASSWORD', '');", "DB_PASSWORD", ""},
      {"line comments on earlier lines",
       "<?php\n// define('DB_NAME', 'old1');\n# define('DB_NAME', 'old2');\ndefine('DB_NAME', 'live');", "DB_NAME",
       "live"},
      {"comment ends at a carriage return", "<?php // note\rdefine('DB_NAME', 'live');", "DB_NAME", "live"},
      {"real comment earlier on the same line", "<?php /* x */ $a = 1; // define('DB_NAME', 'old');\n",
       "DB_NAME", std::nullopt},
      {"URL with // in an earlier value on the same line",
       "<?php define('WP_HOME', 'https://example.test'); define('DB_NAME', 'live');", "DB_NAME", "live"},
      {"# inside an earlier string on the same line", "<?php $x = 'a#b'; define('DB_NAME', 'live');", "DB_NAME",
       "live"},
      {"old define in a block comment",
       "<?php\n/*\ndefine('DB_NAME', 'old');\n*/\ndefine('DB_NAME', 'live');", "DB_NAME", "live"},
      {"only define in a block comment", "<?php /* define('DB_NAME', 'old'); */", "DB_NAME", std::nullopt},
      {"define text inside a string", "<?php $doc = \"define('DB_NAME', 'no');\"; define('DB_NAME', 'yes');",
       "DB_NAME", "yes"},
      {"heredoc with a stray quote and a define",
       "<?php $t = <<<EOT\nIt's define('DB_NAME', 'no');\nEOT;\ndefine('DB_NAME', 'yes');", "DB_NAME", "yes"},
      {"nowdoc with indented closing",
       "<?php $t = <<<'EOT'\n  define('DB_NAME', 'no');\n  EOT;\ndefine('DB_NAME', 'yes');", "DB_NAME", "yes"},
      {"text after a closing tag is not code",
       "<?php $a = 1; ?>\ndefine('DB_NAME', 'html');\n<?php define('DB_NAME', 'code');", "DB_NAME", "code"},
      {"a line comment ends at a closing tag", "<?php // x ?> text <?php define('DB_NAME', 'live');", "DB_NAME",
       "live"},
      {"fragment without an opening tag is code", "define('DB_NAME', 'frag');", "DB_NAME", "frag"},
      {"first live define wins", "<?php define('DB_NAME', 'one'); define('DB_NAME', 'two');", "DB_NAME", "one"},
      {"unterminated value falls to the next occurrence", "<?php define('DB_NAME', 'broken",
       "DB_NAME", std::nullopt},
      {"escaped quote does not close", R"(<?php define('DB_PASSWORD', 'it\'s');)", "DB_PASSWORD", "it's"},
      {"value not a string literal", "<?php define('DB_HOST', getenv('H'));", "DB_HOST", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseDefine(c.name, c.text), c.want) << c.what;
  }
}

// Only blanks may stand between the name and the equals sign, so $table_prefix2 is passed over and
// the search goes on to $table_prefix. Unlike the define lookup, this pattern is case-sensitive,
// as PHP variable names are.
TEST(ParseVariable, MatchesTheNameExactly) {
  const struct {
    const char* what;
    std::string text;
    std::optional<std::string> want;
  } cases[] = {
      {"plain", "<?php $table_prefix = 'wp_';", "wp_"},
      {"no blanks, double quotes", "<?php $table_prefix=\"wp2_\";", "wp2_"},
      {"blanks and line breaks", "<?php $table_prefix \n=\t 'x_';", "x_"},
      {"longer name", "<?php $table_prefixes = 'no_';", std::nullopt},
      {"letter case matters", "<?php $TABLE_PREFIX = 'no_';", std::nullopt},
      {"longer name first, then the real one", "<?php $table_prefix2 = 'no'; $table_prefix = 'yes_';", "yes_"},
      {"commented out", "<?php // $table_prefix = 'no_';", std::nullopt},
      {"backtick in the value", "<?php $table_prefix = 'q`x_';", "q`x_"},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseVariable("table_prefix", c.text), c.want) << c.what;
}

TEST(UnescapePHPString, FollowsTheQuoteKind) {
  const struct {
    std::string raw;
    char quote;
    std::string want;
  } cases[] = {
      {R"(it\'s)", '\'', "it's"},
      {R"(back\\slash)", '\'', "back\\slash"},
      {R"(a\nb)", '\'', R"(a\nb)"},
      {R"(say \"hi\")", '\'', R"(say \"hi\")"},
      {R"(\$x)", '\'', R"(\$x)"},
      {R"(a\nb\rc\td\ve\ff\eg)", '"', "a\nb\rc\td\ve\ff\x1bg"},
      {R"(\0end)", '"', std::string("\0end", 4)},
      {R"(say \"hi\" \$x \\ ok)", '"', "say \"hi\" $x \\ ok"},
      {R"(it\'s)", '"', R"(it\'s)"},
      {R"(\x41\u{41}\q)", '"', R"(\x41\u{41}\q)"},
      {"trailing\\", '"', "trailing\\"},
      // One pass from left to right: an escaped backslash is not reused.
      {R"(\\n)", '"', R"(\n)"},
      {R"(\\\')", '\'', R"(\')"},
  };
  for (const auto& c : cases) EXPECT_EQ(unescapePHPString(c.raw, c.quote), c.want) << c.raw << " " << c.quote;
}

TEST(ParseDBConfig, ReadsTheFiveSettings) {
  TempDir dir;
  const std::string path = dir / "wp-config.php";
  // The C++ escapes come off first: the file holds 'pa\'ss\\wo$rd', which the PHP unescaping turns
  // into pa'ss\wo$rd.
  WriteFile(path,
            "<?php\n"
            "define( 'DB_NAME', 'wpdb' );\n"
            "define( 'DB_USER', \"wp\\\"user\" );\n"
            "define( 'DB_PASSWORD', 'pa\\'ss\\\\wo$rd' );\n"
            "define( 'DB_HOST', 'localhost:3307' );\n"
            "$table_prefix = '';\n");
  auto cfg = ParseDBConfig(path);
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->DBName, "wpdb");
  EXPECT_EQ(cfg->DBUser, "wp\"user");
  EXPECT_EQ(cfg->DBPass, "pa'ss\\wo$rd");
  EXPECT_EQ(cfg->DBHost, "localhost:3307");
  // An empty literal is a value that was found, so it must not be reported as "table_prefix not
  // found".
  EXPECT_EQ(cfg->TablePrefix, "");
}

TEST(ParseDBConfig, Failures) {
  TempDir dir;
  // The lookups run in the order DB_NAME, DB_USER, DB_PASSWORD, DB_HOST, table_prefix and stop at
  // the first one missing. The first row lacks both the host and the prefix, yet only DB_HOST is
  // named.
  const struct {
    const char* what;
    std::string content;
    std::string want;
  } cases[] = {
      {"first missing define is named, before the prefix",
       "<?php define('DB_NAME','a'); define('DB_USER','b'); define('DB_PASSWORD','c');", "DB_HOST not found"},
      {"name missing", "<?php define('DB_USER','b');", "DB_NAME not found"},
      {"prefix missing",
       "<?php define('DB_NAME','a'); define('DB_USER','b'); define('DB_PASSWORD','c'); define('DB_HOST','d');",
       "table_prefix not found"},
  };
  for (const auto& c : cases) {
    WriteFile(dir / "wp-config.php", c.content);
    auto cfg = ParseDBConfig(dir / "wp-config.php");
    ASSERT_FALSE(cfg) << c.what;
    EXPECT_EQ(cfg.error().Message(), c.want) << c.what;
  }

  auto missing = ParseDBConfig(dir / "none.php");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "failed to read wp-config.php: open " + (dir / "none.php") + ": no such file or directory");
  // A directory is refused for its type, and the message names "read" where the missing file's
  // names "open".
  auto directory = ParseDBConfig(dir.path());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().Message(), "failed to read wp-config.php: read " + dir.path() + ": not a regular file");

  // Settings first, then padding up to the limit and one byte past it.
  const std::string good = "<?php define('DB_NAME','a'); define('DB_USER','b'); define('DB_PASSWORD','c'); "
                           "define('DB_HOST','d'); $table_prefix = 'p';\n";
  // The text, the two slashes and the padding add up to exactly kMaxWPConfigSize, which is still
  // accepted. The padding sits in a line comment, so it adds bytes without adding code.
  WriteFile(dir / "wp-config.php", good + "//" + std::string(kMaxWPConfigSize - good.size() - 2, 'x'));
  auto fits = ParseDBConfig(dir / "wp-config.php");
  ASSERT_TRUE(fits) << fits.error().Message();
  EXPECT_EQ(fits->TablePrefix, "p");
  // Subtracting 1 instead of 2 makes the file 1048577 bytes, the smallest size that is refused.
  WriteFile(dir / "wp-config.php", good + "//" + std::string(kMaxWPConfigSize - good.size() - 1, 'x'));
  auto big = ParseDBConfig(dir / "wp-config.php");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(), "failed to read wp-config.php: the file is larger than 1048576 bytes");
}

// Mutations of a realistic file: the scanner and the lookups must stay within
// the text whatever the bytes.
TEST(ParseDefine, SurvivesMangledFiles) {
  // The text holds a block comment, both kinds of line comment, an escaped quote, a heredoc and a
  // closing tag, so an edit can land in many of the scanner's branches.
  const std::string base =
      "<?php\n/* comment */\ndefine( 'DB_NAME', 'wpdb' ); // trailing\n$s = \"a\\\"b{$x}\";\n"
      "$h = <<<EOT\nbody 'x\nEOT;\n# hash\ndefine(\"DB_HOST\", \"h:1\");\n$table_prefix = 'wp_';\n?>\nhtml <?= 1 ?>";
  // The fixed seed makes each run produce the same texts, so a failing round can be repeated.
  std::mt19937 rng(12345);
  // Delimiters and the letters of "define" and "EOT" make it likely that an edit opens, closes or
  // breaks a construct instead of changing plain text.
  const std::string alphabet = "'\"`\\/*#<?>\n\r$=(),; abdefinEOT_";
  for (int round = 0; round < 3000; ++round) {
    std::string text = base;
    const int edits = 1 + static_cast<int>(rng() % 6);
    // The check for empty text protects the remainder below from a division by zero.
    for (int e = 0; e < edits && !text.empty(); ++e) {
      size_t at = rng() % text.size();
      switch (rng() % 3) {
        case 0: text[at] = alphabet[rng() % alphabet.size()]; break;
        // `at` is inside the text, and erase stops at the end when fewer than the 1 to 4 bytes
        // asked for remain.
        case 1: text.erase(at, 1 + rng() % 4); break;
        default: text.insert(at, 1, alphabet[rng() % alphabet.size()]);
      }
    }
    // The results are dropped because an edit may remove a setting or change its value; what
    // counts is that the calls return.
    ParseDefine("DB_NAME", text);
    ParseDefine("DB_HOST", text);
    ParseVariable("table_prefix", text);
    EXPECT_EQ(PHPCodeMask(text).size(), text.size());
  }
}

}  // namespace
}  // namespace quillgate
