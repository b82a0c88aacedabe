#pragma once
// The process-wide database, with the project's schema, in a directory that
// lives as long as the benchmark program.
#include "base/testing/testutil.h"
#include "tarrowind/common/db/db.h"
#include "tarrowind/common/db/schema.h"

namespace qtel::bench {

// True once the process-wide database is open; made on the first call.
inline bool ProcessDatabaseReady() {
  static bool ready = [] {
    static qtel::testing::TempDir db_dir;
    return tarrowind::common::db::CreateSchema(db_dir.path()) &&
           tarrowind::common::db::Init(db_dir.path(), "quorvantel-resident.db", "quorvantel.db",
                                       "quorvantel-ipsetlists.db");
  }();
  return ready;
}

}  // namespace qtel::bench
