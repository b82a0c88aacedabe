#pragma once
// Test fixture: the three database files with the project's schema in a
// fresh directory, opened as the agent opens them.
#include <gtest/gtest.h>

#include "base/testing/testutil.h"
#include "tarrowind/common/db/db.h"
#include "tarrowind/common/db/schema.h"

namespace tarrowind::common::db {

class DatabaseFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(CreateSchema(dir_.path()));
    ASSERT_TRUE(d_.Init(dir_.path(), "quorvantel-resident.db", "quorvantel.db", "quorvantel-ipsetlists.db"));
  }
  DB& RW() { return *d_.RW(); }
  DB& RO() { return *d_.RO(); }
  int64_t Count(const std::string& sql) {
    int64_t n = -1;
    auto st = RO().QueryRow(sql).Scan(n);
    EXPECT_TRUE(st) << sql << ": " << (st ? "" : st.error().Message());
    return n;
  }

  qtel::testing::TempDir dir_;
  Database d_;
};

template <class T>
std::vector<T> Collect(const Seq<T>& seq, std::optional<base::Error>* err = nullptr) {
  std::vector<T> out;
  seq([&](base::Result<T> r) {
    if (!r) {
      if (err) *err = r.error();
      return false;
    }
    out.push_back(std::move(*r));
    return true;
  });
  return out;
}

}  // namespace tarrowind::common::db
