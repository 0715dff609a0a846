// A table of any length handed out as a lazy stream of record batches: the
// rows of a window of the table that one generate call would build, generated
// a batch at a time when the consumer asks for it.
#pragma once

#include <arrow/c/abi.h>
#include <arrow/type_fwd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "column_types.h"
#include "xorshift64.h"

namespace vexal::rowsmith {

// The table the stream is cut from: exactly what generate takes.
struct TableArguments {
  std::vector<ColumnSpec> columns;
  std::int64_t rows;
  std::uint64_t seed;
  double null_fraction;
};

// Rows [first_row, first_row + row_count) of the table, in batches of
// batch_rows rows (the last one shorter).
struct StreamWindow {
  std::int64_t first_row;
  std::int64_t row_count;
  std::int64_t batch_rows;
};

// Checks the window against a table of `rows` rows, after the table's own
// checks: batch_rows below 1, first_row outside [0, rows], row_count below 0
// or reaching past the table's end throw std::invalid_argument. No row_count
// means to the end of the table.
StreamWindow check_stream_window(std::int64_t rows, std::int64_t batch_rows, std::int64_t first_row,
                                 std::optional<std::int64_t> row_count);

// Hands out independent streams over one window. Each stream starts at the
// window's first row and generates batch after batch on demand, keeping no
// batch it has handed out, so its memory stays bounded by one batch whatever
// the window's length.
class BatchStreamExporter {
 public:
  BatchStreamExporter(TableArguments table, StreamWindow window);
  BatchStreamExporter(const BatchStreamExporter&) = delete;
  BatchStreamExporter& operator=(const BatchStreamExporter&) = delete;
  BatchStreamExporter(BatchStreamExporter&&) = default;
  BatchStreamExporter& operator=(BatchStreamExporter&&) = default;

  const StreamWindow& window() const { return window_; }

  // Fills `out` (zero-filled) with the schema, without starting a stream.
  void export_schema(ArrowSchema* out) const;

  // Fills `out` (zero-filled) with a fresh stream. The first call finds where
  // every column's generator stands at the window's first row (jumps without
  // nulls; with nulls a walk over the draws of every row before it) and keeps
  // those positions for later streams.
  void export_stream(ArrowArrayStream* out);

 private:
  TableArguments table_;
  StreamWindow window_;
  std::shared_ptr<arrow::Schema> schema_;
  std::optional<std::vector<Xorshift64>> window_starts_;
};

// Checks everything generate checks, with the same texts and in the same
// order, then the window; generates nothing.
BatchStreamExporter generate_batches(TableArguments table, std::int64_t batch_rows,
                                     std::int64_t first_row, std::optional<std::int64_t> row_count);

}  // namespace vexal::rowsmith
