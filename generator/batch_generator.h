// Assembles generated columns into one record batch and hands that batch out
// as Arrow C streams.
#pragma once

#include <arrow/c/abi.h>
#include <arrow/type_fwd.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "column_types.h"

namespace vexal::rowsmith {

// Holds one finished, immutable record batch. Every exported stream shares
// the batch by reference count, so it outlives the exporter if need be.
class ArrowStreamExporter {
 public:
  explicit ArrowStreamExporter(std::shared_ptr<arrow::RecordBatch> batch)
      : batch_(std::move(batch)) {}

  const std::shared_ptr<arrow::RecordBatch>& batch() const { return batch_; }

  // Fills `out` (which must be zero-filled) with a fresh stream that yields the
  // schema, the one batch, then the end. Throws std::runtime_error with Arrow's
  // text, leaving `out` untouched, if Arrow refuses.
  void export_stream(ArrowArrayStream* out) const;

 private:
  std::shared_ptr<arrow::RecordBatch> batch_;
};

// Rejects a row count below 1 and a null fraction outside [0, 1] (NaN
// included) with std::invalid_argument.
void check_generate_arguments(std::int64_t rows, double null_fraction);

// Rejects, with std::invalid_argument, a schema without columns and a table
// too long for its serial key: a serial column is int32, so beyond INT32_MAX
// rows its key would wrap to negative values and repeat.
void check_table_columns(const std::vector<ColumnSpec>& columns, std::int64_t rows);

// The Arrow schema of the generated table: one nullable field per column.
std::shared_ptr<arrow::Schema> table_schema(const std::vector<ColumnSpec>& columns);

// Generates every column in order from one generator seeded with `seed`.
// Equal arguments give bit-identical batches.
ArrowStreamExporter generate(const std::vector<ColumnSpec>& columns, std::int64_t rows,
                             std::uint64_t seed, double null_fraction);

}  // namespace vexal::rowsmith
