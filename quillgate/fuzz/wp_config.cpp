// A WordPress site's wp-config.php, read for its database settings.
#include "base/fuzz/fuzz.h"
#include "quillgate/parse.h"

namespace quillgate::fuzz::wp_config {
namespace {

using namespace ::qtel::fuzz;

void Run(std::string_view in) {
  const auto mask = PHPCodeMask(in);
  // parsePHPString indexes the mask with match offsets into the text, so a shorter mask would be
  // read past its end.
  QTEL_FUZZ_CHECK(mask.size() == in.size(), "the code mask does not cover the text");
  for (const char* name : {"DB_NAME", "DB_USER", "DB_PASSWORD", "DB_HOST"}) (void)ParseDefine(name, in);
  (void)ParseVariable("table_prefix", in);
  const auto& scratch = Scratch::Get();
  // ParseDBConfig takes a path, not text, so the input has to be on disk before the call.
  scratch.Write("wp-config.php", in);
  (void)ParseDBConfig(scratch.Path("wp-config.php"));
}

// The second seed hides defines in comments, a string, a heredoc and text after the closing tag.
// Its live DB_NAME is the one after the heredoc, DB_USER is "u" from the lower-case name, and
// ParseDBConfig stops at DB_PASSWORD, which appears only inside the heredoc.
Seeds MakeSeeds(const std::string&) {
  return {
      "<?php\n// ** Database settings ** //\ndefine( 'DB_NAME', 'wordpress' );\ndefine( 'DB_USER', 'wp' );\n"
      "define( 'DB_PASSWORD', 'it\\'s \\\\ \"x\"' );\ndefine( \"DB_HOST\", \"localhost:3306\" );\n"
      "define( 'DB_CHARSET', 'utf8mb4' );\n$table_prefix = 'wp_';\nrequire_once ABSPATH . 'wp-settings.php';\n",
      "<?php\n/* define('DB_NAME', 'commented'); */\n# define('DB_USER', 'hash');\n$x = \"define('DB_NAME', 'in a string')\";\n"
      "$h = <<<EOT\ndefine('DB_PASSWORD', 'heredoc');\nEOT;\ndefine('DB_NAME', \"real\\n\\t\\x41\\101\\u{1F600}\\$\");\n"
      "?>\ndefine('DB_USER', 'after the tag');\n<?php DEFINE ( 'db_user' , 'u' ) ; $table_prefix=\"p_\";",
      "<?php define('DB_NAME', 'unterminated", "<?= define('DB_HOST', '/var/run/mysqld.sock') ?>",
      "<?php $h = <<<'NOW'\nx\nNOW;\n$t = <<<\"Q\"\n  y\n  Q;\n$table_prefix = 'wp_';",
  };
}

QTEL_FUZZ_TARGET("wp_config", Run, MakeSeeds);

}  // namespace
}  // namespace quillgate::fuzz::wp_config
