// Builds a range of rows of one column of synthetic values as a finished
// Arrow array. The whole-batch and the streaming paths both build with it.
#pragma once

#include <arrow/type_fwd.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "column_types.h"
#include "xorshift64.h"

namespace vexal::rowsmith {

// Rows [first, first + count) of a column; row numbers are those of the whole
// table, since the values of several kinds are functions of the row number.
struct RowRange {
  std::int64_t first;
  std::int64_t count;
};

// Columns that take one draw per row fill a range in two lanes side by side:
// the xorshift chain is bound by its latency, not by throughput. The second
// lane starts half the range ahead, which takes a jump; this keeps the last
// jump prepared, so a stream of equal batches prepares it once.
class LaneSplit {
 public:
  // Ranges shorter than `min_rows` take one lane: for them preparing a jump
  // would cost more than the second lane saves.
  explicit LaneSplit(std::int64_t min_rows) : min_rows_(min_rows) {}

  bool worth_splitting(std::int64_t rows) const { return rows >= min_rows_; }

  // The generator `draws` draws ahead of `rng`.
  Xorshift64 ahead_of(const Xorshift64& rng, std::uint64_t draws);

 private:
  std::int64_t min_rows_;
  std::optional<XorshiftJump> jump_;
};

// The null decision of a column: its own fraction when the schema gives one,
// else the call's; serial columns are never null.
NullDecision column_null_decision(const ColumnSpec& column, double call_null_fraction);

// Generates the rows of `range` of the column, drawing null decisions (with
// `nulls`, the column's decision) and random values from `rng` in row order; `rng` must stand at
// the first row of the range and stands after its last row on return. `range.count` must be at
// least 1. Throws std::runtime_error with Arrow's text when a builder fails
// (out of memory, or more than 2 GiB of string or binary data).
std::shared_ptr<arrow::Array> generate_column(const ColumnSpec& column, RowRange range,
                                              Xorshift64& rng, const NullDecision& nulls,
                                              LaneSplit& lanes);

}  // namespace vexal::rowsmith
