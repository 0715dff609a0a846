// The fetch probe's table names, as they reach the statement text: only names
// that pass the plain-identifier gate (common/plain_identifier.h), so no
// quoting is ever needed.
#pragma once

#include <string>

namespace vexal::strategy::mssql::sql {

// "dbo.<name>" for a plain identifier, `name` unchanged for schema.table of
// two plain identifiers; anything else throws std::runtime_error
// "Invalid table identifier: <name>".
std::string qualify_table(const std::string& name);

}  // namespace vexal::strategy::mssql::sql
