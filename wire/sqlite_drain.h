// A table stepped through in SQLite's own library: sqlite3_step over every row,
// no column read.
#pragma once

#include <string>

#include "drain.h"

namespace vexal::wire {

// The file is opened read-only and never made.
DrainFigures drain_sqlite(const std::string& path, const std::string& table);

}  // namespace vexal::wire
