// A table's result drained through libpq, two ways: COPY ... TO STDOUT in the
// binary format (one CopyData message a row, counted by its field count), and
// the extended-query protocol's result in binary, as libpq holds it whole.
#pragma once

#include <map>
#include <string>

#include "drain.h"

namespace vexal::wire {

// libpq's connection keywords and values (host, port, dbname, user, password,
// ...), passed as they are: no text is put together into a connection string.
using PostgresParameters = std::map<std::string, std::string>;

DrainFigures drain_postgres_copy(const PostgresParameters& parameters, const std::string& table);
DrainFigures drain_postgres_extended(const PostgresParameters& parameters,
                                     const std::string& table);

}  // namespace vexal::wire
