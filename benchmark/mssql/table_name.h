// The gate between a caller's table name and the statement text: only plain
// identifiers reach the SQL, so no quoting is ever needed.
#pragma once

#include <string>

namespace vexal::strategy::mssql::sql {

// "dbo.<name>" for a plain identifier, `name` unchanged for schema.table of
// two plain identifiers; anything else throws std::runtime_error
// "Invalid table identifier: <name>". A plain identifier is non-empty, does
// not start with a digit and holds only letters, digits and underscores.
std::string qualify_table(const std::string& name);

}  // namespace vexal::strategy::mssql::sql
