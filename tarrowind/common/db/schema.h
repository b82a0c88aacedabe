#pragma once
// Creates the three database files with the project's schema (schema.sql),
// as the product's installer does on a host. Used by tests and benchmarks;
// the agent itself never creates a file or a table.
#include <string>

#include "base/error.h"

namespace tarrowind::common::db {

struct FileNames {
  std::string main = "quorvantel-resident.db";
  std::string nonresident = "quorvantel.db";
  std::string ipsetlists = "quorvantel-ipsetlists.db";
};

// The text of schema.sql.
const std::string& SchemaSQL();
base::Status CreateSchema(const std::string& dir, const FileNames& names = {});

}  // namespace tarrowind::common::db
