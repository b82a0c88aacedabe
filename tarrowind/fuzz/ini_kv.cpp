// The INI and key-value readers: the integration file (INI, section
// "web_server") and any INI text, the control panels' "key=value" files
// (cPanel, DirectAdmin, CSF's settings), and the os-release file.
#include "base/fuzz/fuzz.h"
#include "base/ini.h"
#include "tarrowind/common/integrationconfig.h"
#include "tarrowind/common/kw_config.h"
#include "tarrowind/fuzz/common.h"
#include "tarrowind/subsys/osrelease/osrelease.h"

namespace tarrowind::fuzz::ini_kv {
namespace {

using namespace ::qtel::fuzz;

// Gives the same bytes to every reader, whatever format they were meant for. Only the INI parser's
// result is checked; the calls on the file are made to see that they get through any text.
void Run(std::string_view in) {
  // Text the INI parser refuses still goes on to the readers below.
  if (auto f = base::ini::Parse(in)) {
    for (const auto& s : f->Sections()) {
      // The lookup has to find some section of that name, not necessarily this one, so the check
      // also holds if a name occurs twice.
      const auto* again = f->GetSection(s.name);
      QTEL_FUZZ_CHECK(again != nullptr, "a section is not found by its name: " + s.name);
      for (const auto& [k, v] : s.keys) QTEL_FUZZ_CHECK(s.Key(k) != nullptr, "a key is not found by its name: " + k);
    }
  }
  const auto& scratch = Scratch::Get();
  // The remaining readers take a path, so the input must be on disk before they are called.
  scratch.Write("file.conf", in);
  const std::string path = scratch.Path("file.conf");
  (void)common::GetKeyFromIntegrationConfig(path, "modsec_audit_log");
  (void)common::GetKeyFromIntegrationConfig(path, "modsec_audit_log_dir");
  // The separator is part of the call: "=" suits lines such as "port=2222", while SMTP_BLOCK is
  // looked up with spaces around it, as in "SMTP_BLOCK = "1"".
  for (const char* key : {"port", "SSL", "is_SSL_on", "smtpmailgidonly"}) (void)common::ReadValueFromKWConfig(path, key, "=");
  (void)common::ReadValueFromKWConfig(path, "SMTP_BLOCK", " = ");
  (void)subsys::osrelease::ReadOSRelease(path);
}

Seeds MakeSeeds(const std::string&) {
  // The first five seeds are well-formed samples of the formats, among them repeated sections and
  // keys, continued lines and quoting. The short ones at the end break off inside a section header
  // or a triple quote, or have empty names.
  return {
      "[web_server]\nmodsec_audit_log = /var/log/apache2/modsec_audit.log\nmodsec_audit_log_dir: \"/var/log/x\"\n"
      "# comment\n; other\n[other]\nk = v ; inline\nlong = a \\\n  b\ntriple = \"\"\"x\ny\"\"\"\nbq = `raw`\n",
      "DEFAULTKEY=1\n[web_server]\nmodsec_audit_log = first\nmodsec_audit_log = second\n[web_server]\n",
      "port=2222\nSSL=1\n  is_SSL_on = 'yes'  \n// note\n#x=1\nsmtpmailgidonly=\"1\"\n",
      "SMTP_BLOCK = \"1\"\nTESTING = \"0\"\n",
      "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nID=debian\nPRETTY_NAME=\"a \\\"b\\\" \\$c \\\\ d\"\nlower=x\nX=1\n",
      "[", "[a\n]", "\"\"\"", "k = \"\"\"unterminated\n", "=v\n:\n[]\n",
  };
}

QTEL_FUZZ_TARGET("ini_kv", Run, MakeSeeds, QuietLogs);

}  // namespace
}  // namespace tarrowind::fuzz::ini_kv
