#include "tarrowind/common/dbquery/dbquery.h"

namespace tarrowind::common::dbquery {

base::Result<std::vector<ListCountryCodesRow>> Queries::ListCountryCodes(const base::Context& ctx) {
  if (auto err = ctx.Err()) return std::unexpected(*err);
  auto rows = db_.Query(
      "SELECT country.code, country_list.listname FROM country_list "
      "JOIN country ON country_list.country_id = country.id");
  if (!rows) return std::unexpected(rows.error());
  std::vector<ListCountryCodesRow> out;
  while (rows->Next()) {
    ListCountryCodesRow r;
    if (auto st = rows->Scan(r.Code, r.Listname); !st) return std::unexpected(st.error());
    out.push_back(std::move(r));
  }
  if (auto st = rows->Err(); !st) return std::unexpected(st.error());
  return out;
}

}  // namespace tarrowind::common::dbquery
