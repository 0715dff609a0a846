#include "batch_generator.h"

#include <arrow/c/bridge.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>

#include <limits>
#include <stdexcept>

#include "arrow_checks.h"
#include "column_generators.h"
#include "xorshift64.h"

namespace vexal::rowsmith {
namespace {

// A column built once, as here, splits into two lanes only when it is long
// enough to repay preparing the jump.
constexpr std::int64_t kMinRowsForTwoLanes = std::int64_t{1} << 18;

}  // namespace

void ArrowStreamExporter::export_stream(ArrowArrayStream* out) const {
  auto reader = value_or_throw(arrow::RecordBatchReader::Make({batch_}, batch_->schema(),
                                                              arrow::DeviceAllocationType::kCPU));
  throw_if_error(arrow::ExportRecordBatchReader(std::move(reader), out));
}

void check_generate_arguments(std::int64_t rows, double null_fraction) {
  if (rows < 1) throw std::invalid_argument("rows must be positive");
  // Written so that NaN fails too.
  if (!(null_fraction >= 0.0 && null_fraction <= 1.0)) {
    throw std::invalid_argument("null_fraction must be in [0.0, 1.0]");
  }
}

void check_table_columns(const std::vector<ColumnSpec>& columns, std::int64_t rows) {
  if (columns.empty()) throw std::invalid_argument("schema must have at least one column");
  constexpr std::int64_t kMaxSerialRows = std::numeric_limits<std::int32_t>::max();
  for (const auto& column : columns) {
    if (column.kind == ColumnKind::kSerial && rows > kMaxSerialRows) {
      throw std::invalid_argument(
          "rows must be at most 2147483647 when the schema has a serial column");
    }
  }
}

std::shared_ptr<arrow::Schema> table_schema(const std::vector<ColumnSpec>& columns) {
  arrow::FieldVector fields;
  fields.reserve(columns.size());
  for (const auto& column : columns) {
    fields.push_back(arrow::field(column.name, column_data_type(column), /*nullable=*/true));
  }
  return arrow::schema(std::move(fields));
}

ArrowStreamExporter generate(const std::vector<ColumnSpec>& columns, std::int64_t rows,
                             std::uint64_t seed, double null_fraction) {
  check_generate_arguments(rows, null_fraction);
  check_table_columns(columns, rows);

  Xorshift64 rng(seed);
  LaneSplit lanes(kMinRowsForTwoLanes);
  arrow::ArrayVector arrays;
  arrays.reserve(columns.size());
  for (const auto& column : columns) {
    arrays.push_back(generate_column(column, RowRange{0, rows}, rng,
                                     column_null_decision(column, null_fraction), lanes));
  }
  auto batch = arrow::RecordBatch::Make(table_schema(columns), rows, std::move(arrays));
  return ArrowStreamExporter(std::move(batch));
}

}  // namespace vexal::rowsmith
