// Builds one column of synthetic values as a finished Arrow array.
#pragma once

#include <arrow/type_fwd.h>

#include <cstdint>
#include <memory>

#include "column_types.h"
#include "xorshift64.h"

namespace vexal::rowsmith {

// Generates `rows` values of the column's kind, drawing null decisions and
// random values from `rng` in row order. `rows` must be at least 1. Throws
// std::runtime_error with Arrow's text when a builder fails (out of memory,
// or more than 2 GiB of string or binary data).
std::shared_ptr<arrow::Array> generate_column(const ColumnSpec& column, std::int64_t rows,
                                              Xorshift64& rng, double null_fraction);

}  // namespace vexal::rowsmith
