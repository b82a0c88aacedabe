/*
 * Pins how variables are turned into the settings record: the defaults, the spellings accepted for
 * numbers, booleans, durations and lists, and the exact wording of failures. Each test puts its
 * variables in a map, passes it through From to InitFrom, and compares either single fields or the
 * whole error text. The process environment plays no part, so the tests don't depend on the
 * machine or on one another. Changing a default or an error phrase therefore means changing the
 * expected value here too.
 */
#include "tarrowind/common/config/config.h"

#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tarrowind::common::config {
namespace {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::string>;

// Turns a map into the lookup function that InitFrom expects. A key missing from the map counts as
// unset, while a key mapped to "" is passed on as a set but empty value; the two cases take
// different paths here. The lambda only borrows the map, so it is good for the length of this
// call.
base::Result<AppConfig> From(const Env& env) {
  return InitFrom([&](const std::string& k) -> std::optional<std::string> {
    auto it = env.find(k);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

TEST(AppConfig, EmptyEnvironmentGivesDefaults) {
  auto c = From({});
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->ManagerConfig->MessageGraceTimeout, 30s);
  EXPECT_EQ(c->ManagerConfig->MessageLifetimeTimeout, 6min);
  EXPECT_EQ(c->ManagerConfig->MaxConcurrentMessages, 40);
  EXPECT_TRUE(c->NATSConfig->Enabled);
  EXPECT_EQ(c->NATSConfig->Port, 44222);
  // 256 * 1024 * 1024 bytes; the payload limit on the next line is 10 * 1024 * 1024.
  EXPECT_EQ(c->NATSConfig->MaxStoreSize, 268435456);
  EXPECT_EQ(c->NATSConfig->MaxPayload, 10485760);
  // 360 hours are 15 days, the longest block time that the TTL group is checked for here.
  EXPECT_EQ(c->AlertConfig->TTL.TimeoutDepth5, 360h);
  EXPECT_EQ(c->AlertConfig->Ossec.ScanPortRule, "13121");
  EXPECT_EQ(c->ClientCorrelationConfig->BackoffMaxInterval, 5min);
  EXPECT_EQ(c->ClientCorrelationConfig->BackoffMultiplier, 2.0);
  // This field and BackoffMaxInterval above read the same variable but have separate defaults, 60
  // seconds and 5 minutes. They differ only while the variable is unset.
  EXPECT_EQ(c->ClientAPIConfig->ClientHTTPTimeout, 60s);
  EXPECT_EQ(c->ClientAPIConfig->QUTELApiUrl, c->IPlistConfig->QUTELApiUrl);
  EXPECT_EQ(c->DataBaseConfig->ResidentDatabase, "quorvantel-resident.db");
  EXPECT_EQ(c->ProtectorConfig->GlobalWhitelistDirPath, "");
  EXPECT_EQ(c->SensorConfig->Generic.GenericSocketPath, "/run/rovovazerarurod/generic_sensor.sock.2");
  EXPECT_EQ(c->SharedRulesConfig->SupportedPlugins,
            (std::vector<std::string>{"cphulk", "lfd", "modsec", "ossec"}));
  EXPECT_EQ(c->ZaplogAppConfig->LogFilePaths, std::vector<std::string>{"/var/log/quorvantel/console.log"});
  EXPECT_EQ(c->ZaplogAppConfig->BaseLoggerLevel, 0);
  EXPECT_EQ(c->ZaplogAppConfig->SentryDSN, "");
  // This field is a plain count of seconds, not a duration: 10800 is 3 hours.
  EXPECT_EQ(c->WhitelistPanelLoginPluginConfig->TTL, 10800);
  EXPECT_EQ(c->PAMConfig->ExportDelay, 10s);
  EXPECT_EQ(c->WaitForConfig, 1min);
  EXPECT_EQ(c->TokenManagerConfig->FilesWaitInterval, 5s);
  EXPECT_EQ(c->TokenManagerConfig->TokenPath, "/var/quorvantel/kxid-token");
}

// Values at the edge of what is accepted. An empty duration falls back to the default, as if
// unset. 3000000000 does not fit in 32 bits and so proves the store size is held in 64. Lists are
// split at commas and nothing else: "a,,b," gives four items, two of them empty, and the blank
// before "/b" stays. Plain text keeps its outer blanks as well.
TEST(AppConfig, AcceptedValues) {
  struct Case {
    Env env;
    std::function<void(const AppConfig&)> check;
  } cases[] = {
      {{{"QTEL_MESSAGE_LIFETIME_TIMEOUT", ""}}, [](auto& c) { EXPECT_EQ(c.ManagerConfig->MessageLifetimeTimeout, 6min); }},
      {{{"QTEL_NATS_MAX_STORE_SIZE", "3000000000"}}, [](auto& c) { EXPECT_EQ(c.NATSConfig->MaxStoreSize, 3000000000); }},
      {{{"QTEL_ZAPLOG_DEFAULT_LOG_LEVEL", "255"}}, [](auto& c) { EXPECT_EQ(c.ZaplogAppConfig->BaseLoggerLevel, 255); }},
      {{{"QTEL_WAIT_FOR_CONFIG", "60s"}}, [](auto& c) { EXPECT_EQ(c.WaitForConfig, 1min); }},
      {{{"QTEL_ZAPLOG_LOG_FILE_PATHS", "/a, /b"}},
       [](auto& c) { EXPECT_EQ(c.ZaplogAppConfig->LogFilePaths, (std::vector<std::string>{"/a", " /b"})); }},
      {{{"QTEL_SHARED_RULES_SUPPORTED_PLUGINS", "a,,b,"}},
       [](auto& c) { EXPECT_EQ(c.SharedRulesConfig->SupportedPlugins, (std::vector<std::string>{"a", "", "b", ""})); }},
      {{{"QTEL_CLIENT_BACKOFF_MAX_INTERVAL", "2m"}},
       [](auto& c) {
         // One variable sets both fields, so tuning the reconnection pause also moves the limit of
         // an HTTP request.
         EXPECT_EQ(c.ClientCorrelationConfig->BackoffMaxInterval, 2min);
         EXPECT_EQ(c.ClientAPIConfig->ClientHTTPTimeout, 2min);
       }},
      {{{"QTEL_NATS_ENABLED", "F"}, {"QTEL_USE_PYTHON_FOR_RULES", "True"}},
       [](auto& c) {
         EXPECT_FALSE(c.NATSConfig->Enabled);
         EXPECT_TRUE(c.ProtectorConfig->UsePythonBackend);
       }},
      {{{"QTEL_MAX_CONCURRENT_MESSAGES", "+7"}, {"QTEL_CLIENT_BACKOFF_MULTIPLIER", "1.5e0"}},
       [](auto& c) {
         // A leading plus sign is allowed for integers, and exponent notation for the multiplier.
         EXPECT_EQ(c.ManagerConfig->MaxConcurrentMessages, 7);
         EXPECT_EQ(c.ClientCorrelationConfig->BackoffMultiplier, 1.5);
       }},
      {{{"QTEL_CONFIG_READER_MERGED_CONFIG_FILE_PATH", " /x "}},
       [](auto& c) { EXPECT_EQ(c.ConfigReaderConfig->MergedConfigFilePath, " /x "); }},
  };
  for (const auto& tc : cases) {
    auto c = From(tc.env);
    // The assertion ends the test before tc.check dereferences a result that holds no record; the
    // variable's name shows which case failed.
    ASSERT_TRUE(c) << tc.env.begin()->first << ": " << c.error().Message();
    tc.check(*c);
  }
}

// A remote-list pause of 0 or less is raised to the synchronisation's floor
// with a warning, not refused: the agent starts. The warning is kept for the
// log that the configuration sets up (whole-program test: the agent's log
// file holds it).
TEST(AppConfig, RemoteListErrorTimeoutBelowTheFloorIsRaised) {
  for (const char* value : {"0", "-5"}) {
    SCOPED_TRACE(value);
    // The plugin is switched off in the same environment, so this also shows that the value is
    // raised whether or not the plugin is in use.
    auto c = From({{"QUORVANTEL_REMOTE_IPLIST_ERROR_TIMEOUT", value}, {"QTEL_REMOTE_IPLIST_DISABLED", "true"}});
    ASSERT_TRUE(c) << c.error().Message();
    EXPECT_EQ(c->IPlistConfig->DefaultErrorTimeout, 10);
    EXPECT_EQ(c->Warnings, std::vector<std::string>{
                               fmt::format("QUORVANTEL_REMOTE_IPLIST_ERROR_TIMEOUT of {} is raised to 10 seconds", value)});
  }
  // A pause of 1 is below 10 yet stays as given and brings no warning: at this stage just zero and
  // negative values are replaced.
  auto kept = From({{"QUORVANTEL_REMOTE_IPLIST_ERROR_TIMEOUT", "1"}});
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->IPlistConfig->DefaultErrorTimeout, 1);
  EXPECT_TRUE(kept->Warnings.empty());
}

// Compares complete messages, so wording, quoting and order are all fixed. Several failures are
// joined by "; " in the order of the fields, not of the variables in the case:
// MessageLifetimeTimeout comes before WaitForConfig. Range cases sit just past the limit, as 65536
// for a 16-bit port and 256 for an 8-bit level. The long negative duration is the lowest 64-bit
// count of nanoseconds, which has no positive counterpart and must still print correctly.
TEST(AppConfig, Failures) {
  struct Case {
    Env env;
    const char* error;
  } cases[] = {
      {{{"QTEL_MAX_CONCURRENT_MESSAGES", "3000000000"}},
       R"(env: parse error on field "MaxConcurrentMessages" of type "int": integer "3000000000" out of range)"},
      {{{"QTEL_ZAPLOG_DEFAULT_LOG_LEVEL", "256"}},
       R"(env: parse error on field "BaseLoggerLevel" of type "uint8": unsigned integer "256" out of range)"},
      {{{"QTEL_ZAPLOG_DEFAULT_LOG_LEVEL", "-1"}},
       R"(env: parse error on field "BaseLoggerLevel" of type "uint8": invalid unsigned integer "-1")"},
      {{{"QTEL_WAIT_FOR_CONFIG", "60"}},
       R"(env: parse error on field "WaitForConfig" of type "duration": unable to parse duration: missing unit in duration "60")"},
      {{{"QTEL_NATS_ENABLED", "yes"}, {"QTEL_AGGREGATE_MESSAGE_INTERVAL", "soon"}},
       R"(env: parse error on field "Enabled" of type "bool": invalid boolean "yes"; parse error on field "Interval" of type "duration": unable to parse duration: invalid duration "soon")"},
      {{{"QTEL_PAM_EXPORT_DELAY", "10"}},
       R"(env: parse error on field "ExportDelay" of type "duration": unable to parse duration: missing unit in duration "10")"},
      {{{"QTEL_NATS_PORT", "65536"}},
       R"(env: parse error on field "Port" of type "uint16": unsigned integer "65536" out of range)"},
      {{{"QTEL_CLIENT_BACKOFF_MULTIPLIER", "two"}},
       R"(env: parse error on field "BackoffMultiplier" of type "float64": invalid number "two")"},
      {{{"QTEL_PANEL_LOGIN_WL_TTL", " 5"}},
       R"(env: parse error on field "TTL" of type "int64": invalid integer " 5")"},
      // One bad value of a key that two fields share fails both.
      {{{"QTEL_CLIENT_BACKOFF_MAX_INTERVAL", "x"}},
       R"(env: parse error on field "BackoffMaxInterval" of type "duration": unable to parse duration: invalid duration "x"; parse error on field "ClientHTTPTimeout" of type "duration": unable to parse duration: invalid duration "x")"},
      {{{"QTEL_MAX_CONCURRENT_MESSAGES", "0"}},
       R"(env: invalid value on field "MaxConcurrentMessages": must be 1 or more, got 0)"},
      {{{"QTEL_WAIT_FOR_CONFIG", "-1s"}, {"QTEL_MESSAGE_LIFETIME_TIMEOUT", "-2562047h47m16.854775808s"}},
       R"(env: invalid value on field "MessageLifetimeTimeout": must not be negative, got -2562047h47m16.854775808s; invalid value on field "WaitForConfig": must not be negative, got -1s)"},
  };
  for (const auto& tc : cases) {
    auto c = From(tc.env);
    // Has to come first: error() may be read only when the result holds no record.
    ASSERT_FALSE(c) << tc.error;
    EXPECT_EQ(c.error().Message(), tc.error);
  }
}

}  // namespace
}  // namespace tarrowind::common::config
