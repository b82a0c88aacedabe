#pragma once
// Generated-style queries over a handle or a transaction.
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "tarrowind/common/db/sql.h"

namespace tarrowind::common::dbquery {

// What both a handle and a transaction offer.
using DBTX = db::Querier;

struct ListCountryCodesRow {
  std::string Code;
  std::string Listname;
  friend bool operator==(const ListCountryCodesRow&, const ListCountryCodesRow&) = default;
};

class Queries {
 public:
  explicit Queries(DBTX& db) : db_(db) {}
  // Code and list of every country_list row that has its country row.
  base::Result<std::vector<ListCountryCodesRow>> ListCountryCodes(const base::Context& ctx);

 private:
  DBTX& db_;
};

inline Queries New(DBTX& db) { return Queries(db); }

}  // namespace tarrowind::common::dbquery
