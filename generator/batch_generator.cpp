#include "batch_generator.h"

#include <arrow/c/bridge.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>

#include <stdexcept>

#include "arrow_checks.h"
#include "column_generators.h"
#include "xorshift64.h"

namespace vexal::rowsmith {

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

ArrowStreamExporter generate(const std::vector<ColumnSpec>& columns, std::int64_t rows,
                             std::uint64_t seed, double null_fraction) {
  check_generate_arguments(rows, null_fraction);
  if (columns.empty()) throw std::invalid_argument("schema must have at least one column");

  Xorshift64 rng(seed);
  arrow::FieldVector fields;
  arrow::ArrayVector arrays;
  fields.reserve(columns.size());
  arrays.reserve(columns.size());
  for (const auto& column : columns) {
    fields.push_back(arrow::field(column.name, column_data_type(column.kind), /*nullable=*/true));
    arrays.push_back(generate_column(column, rows, rng, null_fraction));
  }
  auto batch = arrow::RecordBatch::Make(arrow::schema(std::move(fields)), rows, std::move(arrays));
  return ArrowStreamExporter(std::move(batch));
}

}  // namespace vexal::rowsmith
