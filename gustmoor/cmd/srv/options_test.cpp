/*
 * Pins down the command line as users see it: the defaults, the accepted spellings, the exact
 * error lines and the whole usage text. A change to a default, a help text or an error wording has
 * to be repeated here.
 */
#include "gustmoor/cmd/srv/options.h"

#include <gtest/gtest.h>

namespace gustmoor::cmd::srv {
namespace {

// Repeats the defaults as literals, so that a changed default in Options shows up as a failure.
TEST(Options, Defaults) {
  auto r = ParseOptions("gustmoor", {});
  ASSERT_EQ(r.kind, ParseResult::Ok);
  EXPECT_EQ(r.options.workers, 4);
  EXPECT_EQ(r.options.blind, 10);
  EXPECT_EQ(r.options.socket, "/var/run/rovovazerarurod/generic_sensor.sock.2");
  EXPECT_EQ(r.options.config, "/etc/sysconfig/quorvantel/quorvantel-merged.config");
  EXPECT_EQ(r.options.log, "/var/log/quorvantel/gustmoor.log");
  EXPECT_TRUE(r.options.skiplocals);
  EXPECT_FALSE(r.options.debug);
  EXPECT_FALSE(r.options.log2stderr);
}

TEST(Options, Forms) {
  // Mixes separate and attached values, one and two dashes, a hexadecimal number (0x10 is 16) and
  // an empty path. "rest" ends the options, so the later "-workers 9" is left over and workers
  // stays 8.
  auto r = ParseOptions("gustmoor", {"-workers", "8", "--blind=0x10", "-socket=", "-config", "/c", "-skiplocals=false",
                                     "-debug", "-log2stderr=1", "rest", "-workers", "9"});
  ASSERT_EQ(r.kind, ParseResult::Ok) << r.output;
  EXPECT_EQ(r.options.workers, 8);
  EXPECT_EQ(r.options.blind, 16);
  EXPECT_EQ(r.options.socket, "");
  EXPECT_EQ(r.options.config, "/c");
  EXPECT_FALSE(r.options.skiplocals);
  EXPECT_TRUE(r.options.debug);
  EXPECT_TRUE(r.options.log2stderr);
  EXPECT_EQ(r.rest, (std::vector<std::string>{"rest", "-workers", "9"}));

  // After "--" the "-debug" is a plain argument. The negative count passes because workers has no
  // range check, unlike blind.
  r = ParseOptions("gustmoor", {"-workers=-1", "--", "-debug"});
  ASSERT_EQ(r.kind, ParseResult::Ok);
  EXPECT_EQ(r.options.workers, -1);
  EXPECT_FALSE(r.options.debug);
}

TEST(Options, ErrorsPrintTheLineAndTheUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  // The blind cases fail at different stages: twenty nines do not fit 64 bits and fail as a
  // number, while 9223372036854775807 is a valid int64_t and is refused by the one-day limit.
  // 86401 is the first value above that limit.
  const Case cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-workers", "x"}, "invalid value \"x\" for flag -workers: parse error"},
      {{"-blind=99999999999999999999"}, "invalid value \"99999999999999999999\" for flag -blind: value out of range"},
      {{"-blind=9223372036854775807"},
       "invalid value \"9223372036854775807\" for flag -blind: must be between 0 and 86400 seconds"},
      {{"-blind", "86401"}, "invalid value \"86401\" for flag -blind: must be between 0 and 86400 seconds"},
      {{"-blind=-1"}, "invalid value \"-1\" for flag -blind: must be between 0 and 86400 seconds"},
      {{"-workers"}, "flag needs an argument: -workers"},
      {{"-debug=maybe"}, "invalid boolean value \"maybe\" for -debug: parse error"},
      {{"---x"}, "bad flag syntax: ---x"},
  };
  for (const auto& c : cases) {
    auto r = ParseOptions("gustmoor", c.args);
    EXPECT_EQ(r.kind, ParseResult::Error);
    // The error line comes first and the complete usage follows it.
    EXPECT_EQ(r.output, c.line + "\n" + Usage("gustmoor"));
  }
  // Asking for help gives the usage alone, without an error line, and a kind of its own.
  auto help = ParseOptions("gustmoor", {"-h"});
  EXPECT_EQ(help.kind, ParseResult::Help);
  EXPECT_EQ(help.output, Usage("gustmoor"));
}

// Options appear in alphabetical order, and the program name is printed as passed, path included.
// The switches that are off by default show no default, since their fallback text is empty.
TEST(Options, Usage) {
  EXPECT_EQ(Usage("/usr/bin/gustmoor"),
            "Usage of /usr/bin/gustmoor:\n"
            "  -blind int\n"
            "    \tTime in seconds to skip alerts for IP after it had been triggered (default 10)\n"
            "  -config string\n"
            "    \tA path to main configuration file (default \"/etc/sysconfig/quorvantel/quorvantel-merged.config\")\n"
            "  -debug\n"
            "    \tEnable debug logging\n"
            "  -log string\n"
            "    \tA path to main log file (default \"/var/log/quorvantel/gustmoor.log\")\n"
            "  -log2stderr\n"
            "    \tWrite logs to stderr\n"
            "  -skiplocals\n"
            "    \tskip outgoing events (default true)\n"
            "  -socket string\n"
            "    \tA path for unix socket to send alerts (default \"/var/run/rovovazerarurod/generic_sensor.sock.2\")\n"
            "  -workers int\n"
            "    \tNumber of workers (default 4)\n");
}

}  // namespace
}  // namespace gustmoor::cmd::srv
