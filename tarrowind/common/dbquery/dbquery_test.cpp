/*
 * Checks the country join on a fixture database, first on empty tables through the read-only
 * handle, then inside a transaction, which shows that both kinds of querier work.
 */
#include "tarrowind/common/dbquery/dbquery.h"

#include <gtest/gtest.h>

#include "tarrowind/common/db/db_fixture.h"

namespace tarrowind::common::dbquery {
namespace {

using CountryCodesTest = db::DatabaseFixture;

TEST_F(CountryCodesTest, JoinsListRowsWithTheirCountries) {
  // An empty result is a success with no rows, not an error.
  auto none = New(RO()).ListCountryCodes(base::Context::Background());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  ASSERT_TRUE(RW().Exec("INSERT INTO country (id, code) VALUES (1, 'DE'), (2, 'FR'), (3, 'US')"));
  // An unusual list name comes back as it is; a row without its country is
  // left out.
  ASSERT_TRUE(RW().Exec("INSERT INTO country_list (country_id, listname) VALUES (1, 'BLACK'), (2, 'WHITE'), "
                        "(3, 'GREY'), (99, 'BLACK')"));
  auto tx = RW().Begin();
  ASSERT_TRUE(tx);
  auto rows = New(*tx).ListCountryCodes(base::Context::Background());
  ASSERT_TRUE(rows);
  // The query has no ORDER BY, so the rows are sorted before the exact comparison.
  std::sort(rows->begin(), rows->end(), [](auto& a, auto& b) { return a.Code < b.Code; });
  EXPECT_EQ(*rows, (std::vector<ListCountryCodesRow>{{"DE", "BLACK"}, {"FR", "WHITE"}, {"US", "GREY"}}));
}

}  // namespace
}  // namespace tarrowind::common::dbquery
