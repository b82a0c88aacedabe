/*
 * Runs one fixed join through whichever querier it was built on and copies the rows into plain
 * structs, giving either the full list or the first error.
 */
#include "tarrowind/common/dbquery/dbquery.h"

#include "tarrowind/common/db/sql.h"

namespace tarrowind::common::dbquery {

namespace {
const db::Statement kListCountryCodes(
    "SELECT country.code, country_list.listname FROM country_list "
    "JOIN country ON country_list.country_id = country.id");
}  // namespace

base::Result<std::vector<ListCountryCodesRow>> Queries::ListCountryCodes(const base::Context& ctx) {
  // The context is looked at just once, before the query starts.
  if (auto err = ctx.Err()) return std::unexpected(*err);
  auto rows = db_.Query(kListCountryCodes);
  if (!rows) return std::unexpected(rows.error());
  std::vector<ListCountryCodesRow> out;
  while (rows->Next()) {
    ListCountryCodesRow r;
    if (auto st = rows->Scan(r.Code, r.Listname); !st) return std::unexpected(st.error());
    out.push_back(std::move(r));
  }
  // Without this a read that broke off midway would pass for a shorter list.
  if (auto st = rows->Err(); !st) return std::unexpected(st.error());
  return out;
}

}  // namespace tarrowind::common::dbquery
