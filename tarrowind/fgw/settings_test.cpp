/*
 * Checks how settings are decoded and validated, feeding values from in-memory maps so that the
 * process environment plays no part. Each case passes a map through From into LoadEnvConfig and
 * looks at the loaded fields or the exact error text. The error cases fix both the wording and
 * which of two errors wins, so changing the order of decoding or of the checks can break them.
 */
#include "tarrowind/fgw/settings.h"

#include <gtest/gtest.h>

#include <map>

namespace tarrowind::fgw {
namespace {

// The lambda owns a copy of the map, so the returned lookup stays usable after the argument is
// gone. A key that is not in the map reads as unset, which brings in the default.
LookupFn From(std::map<std::string, std::string> env) {
  return [env](const std::string& k) -> std::optional<std::string> {
    auto it = env.find(k);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

TEST(LoadEnvConfig, Defaults) {
  auto c = LoadEnvConfig(From({}));
  // Stops the test on failure, because the lines below read through c, which would then hold no
  // config.
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->FsBaseDir, "/var/quorvantel/gw.dir");
  EXPECT_EQ(c->FsMaxConcurrentQueues, 100);
  EXPECT_EQ(c->FsReadDelayMs, 5000);
  EXPECT_EQ(c->FsMaxEOFReadDelayMs, 300000);
  EXPECT_EQ(c->FsLogFilesPollPeriodMs, 600000);
  EXPECT_EQ(c->FsFastRetryDelayMs, 200);
  EXPECT_EQ(c->FsFastRetryLimit, 5);
  EXPECT_EQ(c->FsBackoffStartMs, 500);
  EXPECT_EQ(c->FsBackoffMaxMs, 30000);
  EXPECT_EQ(c->FsRetentionSize, 100);
  EXPECT_EQ(c->FsRetentionTimeSec, 3600);
  EXPECT_DOUBLE_EQ(c->SentryTracesSampleRate, 0.01);
  EXPECT_TRUE(c->FsEnableWriteRequeue);
  EXPECT_TRUE(c->SentryTracingEnabled);
  // The built-in endpoint names the project and key but no host.
  EXPECT_EQ(c->SentryDsn, "https://7c3e1f9a0b5d2c8e6f4a1b7d3e9c0f52@/46");
}

// Several rows sit on both sides of a limit, such as 1000 and 1001 for the retention size.
// Settings a row leaves out take their defaults, so a backoff maximum of 9223372036854775807 is
// compared with a start of 500.
TEST(LoadEnvConfig, Checks) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string error;  // empty: accepted
  } cases[] = {
      {{{"FGW_FS_MAX_CONCURRENT_QUEUES", "1"}}, ""},
      {{{"FGW_FS_MAX_CONCURRENT_QUEUES", "0"}}, "failed to parse FGW_FS_MAX_CONCURRENT_QUEUES: it must be > 0"},
      {{{"FGW_FS_FAST_RETRY_LIMIT", "0"}}, ""},
      {{{"FGW_FS_FAST_RETRY_LIMIT", "-1"}}, "failed to parse FGW_FS_FAST_RETRY_LIMIT: it must be >= 0"},
      {{{"FGW_FS_RETENTION_SIZE", "1000"}}, ""},
      {{{"FGW_FS_RETENTION_SIZE", "1001"}}, "failed to parse FGW_FS_RETENTION_SIZE: it must be <= 1000"},
      {{{"FGW_FS_RETENTION_TIME_SEC", "3600"}}, ""},
      {{{"FGW_FS_RETENTION_TIME_SEC", "3601"}}, "invalid ttl"},
      {{{"FGW_FS_READ_DELAY_MS", "700"}, {"FGW_FS_MAX_EOF_READ_DELAY_MS", "700"}}, ""},
      {{{"FGW_FS_READ_DELAY_MS", "700"}, {"FGW_FS_MAX_EOF_READ_DELAY_MS", "699"}},
       "failed to parse FGW_FS_MAX_EOF_READ_DELAY_MS: it must be >= FGW_FS_READ_DELAY_MS"},
      {{{"FGW_FS_READ_DELAY_MS", "0"}}, "failed to parse FGW_FS_READ_DELAY_MS: it must be > 0"},
      {{{"FGW_FS_BACKOFF_START_MS", "600"}, {"FGW_FS_BACKOFF_MAX_MS", "599"}},
       "failed to parse FGW_FS_BACKOFF_MAX_MS: it must be >= FGW_FS_BACKOFF_START_MS"},
      {{{"FGW_FS_BASE_DIR", "tmp"}}, "failed to parse FGW_FS_BASE_DIR: it must be an absolute path"},
      {{{"FGW_FS_BASE_DIR", "."}}, "failed to parse FGW_FS_BASE_DIR: it must be an absolute path"},
      {{{"FGW_SENTRY_TRACES_SAMPLE_RATE", "0"}}, ""},
      {{{"FGW_SENTRY_TRACES_SAMPLE_RATE", "1"}}, ""},
      {{{"FGW_SENTRY_TRACES_SAMPLE_RATE", "1.5"}}, "failed to parse FGW_SENTRY_TRACES_SAMPLE_RATE: it must be in [0,1]"},
      {{{"FGW_SENTRY_TRACES_SAMPLE_RATE", "nan"}}, "failed to parse FGW_SENTRY_TRACES_SAMPLE_RATE: it must be in [0,1]"},
      // The whole 64-bit range, and no further.
      {{{"FGW_FS_LOG_FILES_POLL_PERIOD_MS", "3000000000"}}, ""},
      {{{"FGW_FS_BACKOFF_MAX_MS", "9223372036854775807"}}, ""},
      {{{"FGW_FS_BACKOFF_MAX_MS", "9223372036854775808"}},
       "parse error on field \"FsBackoffMaxMs\" of type \"int\": integer \"9223372036854775808\" out of range"},
      {{{"FGW_FS_FAST_RETRY_LIMIT", "-9223372036854775808"}}, "failed to parse FGW_FS_FAST_RETRY_LIMIT: it must be >= 0"},
      // Two wrong settings: the earlier one's error.
      {{{"FGW_FS_POLL_UNUSED", "x"}, {"FGW_FS_BACKOFF_START_MS", "0"}, {"FGW_FS_READ_DELAY_MS", "0"}},
       "failed to parse FGW_FS_READ_DELAY_MS: it must be > 0"},
      // A value of the wrong type fails before any check.
      {{{"FGW_FS_READ_DELAY_MS", "0"}, {"FGW_FS_FAST_RETRY_LIMIT", "many"}},
       "parse error on field \"FsFastRetryLimit\" of type \"int\": invalid integer \"many\""},
      {{{"FGW_FS_ENABLE_WRITE_REQUEUE", "yes"}},
       "parse error on field \"FsEnableWriteRequeue\" of type \"bool\": invalid boolean \"yes\""},
  };
  for (const auto& c : cases) {
    auto r = LoadEnvConfig(From(c.env));
    // The label shows just the first key in sorted order, so the row with three settings appears
    // as FGW_FS_BACKOFF_START_MS=0. A row's env must not be empty, since begin() is dereferenced.
    std::string label = c.env.begin()->first + "=" + c.env.begin()->second;
    if (c.error.empty()) {
      // A wrongly rejected row is recorded and the loop goes on; r.error() is read only when the
      // expectation fails.
      EXPECT_TRUE(r) << label << ": " << r.error().Message();
    } else {
      // Has to stop here if the load succeeded, since the next line reads an error that would not
      // exist.
      ASSERT_FALSE(r) << label;
      EXPECT_EQ(r.error().Message(), c.error) << label;
    }
  }
}

}  // namespace
}  // namespace tarrowind::fgw
