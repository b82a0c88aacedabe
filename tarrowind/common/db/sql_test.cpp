/*
 * Exercises the SQL layer against a database file: values are bound to placeholders, read back
 * through Scan, and checked for NULL handling, conversions and the no-rows error. QuoteLiteral is
 * checked on its own.
 */
#include "tarrowind/common/db/sql.h"

#include <gtest/gtest.h>

#include "base/testing/testutil.h"

namespace tarrowind::common::db {
namespace {

TEST(SqlTest, ScanChecksNullsAndTypes) {
  // Declared before the handle, so the directory outlives the open database.
  qtel::testing::TempDir dir;
  DB h({.uri = "file:" + (dir / "t.db"), .commands = {}, .before_command = {}}, {});
  ASSERT_TRUE(h.Exec("CREATE TABLE t (a INTEGER, b TEXT, c REAL, d BLOB)"));
  std::optional<int64_t> none;
  ASSERT_TRUE(h.Exec("INSERT INTO t VALUES (?, ?, ?, ?)", none, std::string("x"), 1.5, Blob{0, 1, 2}));
  // The text "12" stays text in a BLOB column, so that reading it into an integer below has to
  // parse it.
  ASSERT_TRUE(h.Exec("INSERT INTO t VALUES (?, ?, ?, ?)", 7, nullptr, 2, "12"));

  auto rows = h.Query("SELECT a, b, c, d FROM t ORDER BY rowid");
  ASSERT_TRUE(rows);
  ASSERT_TRUE(rows->Next());
  std::optional<int64_t> a;
  std::string b;
  double c = 0;
  Blob d;
  ASSERT_TRUE(rows->Scan(a, b, c, d));
  EXPECT_FALSE(a);
  EXPECT_EQ(b, "x");
  EXPECT_EQ(c, 1.5);
  EXPECT_EQ(d, (Blob{0, 1, 2}));
  // Scans the same row again: only an optional can take the NULL that a held.
  int64_t plain = 0;
  auto st = rows->Scan(plain);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "sql: Scan error on column index 0, name \"a\": converting NULL to int64 is unsupported");

  ASSERT_TRUE(rows->Next());
  std::optional<std::string> ob;
  int64_t from_text = 0;
  ASSERT_TRUE(rows->Scan(a, ob, c, from_text));
  EXPECT_EQ(a, 7);
  EXPECT_FALSE(ob);
  EXPECT_EQ(from_text, 12);
  // Next is false at the end and on a failure alike; Err tells the two apart.
  EXPECT_FALSE(rows->Next());
  EXPECT_TRUE(rows->Err());

  int64_t n = 0;
  EXPECT_TRUE(h.QueryRow("SELECT a FROM t WHERE a = 99").Scan(n).error().Is(ErrNoRows()));
  // Two values for one placeholder have to be refused.
  auto wrong = h.Exec("SELECT ?", 1, 2);
  EXPECT_FALSE(wrong);
}

TEST(SqlTest, QuoteLiteral) {
  // Each of the three inner quotes is doubled, then the whole is wrapped in a pair.
  EXPECT_EQ(QuoteLiteral("a'b''c"), "'a''b''''c'");
  EXPECT_EQ(QuoteLiteral(""), "''");
}

}  // namespace
}  // namespace tarrowind::common::db
