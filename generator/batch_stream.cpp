#include "batch_stream.h"

#include <arrow/c/bridge.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>

#include <algorithm>
#include <exception>
#include <new>
#include <stdexcept>
#include <utility>

#include "arrow_checks.h"
#include "batch_generator.h"
#include "column_draws.h"
#include "column_generators.h"

namespace vexal::rowsmith {
namespace {

// A stream prepares the jump between two lanes once and applies it to every
// batch, so it splits much shorter ranges than a single generate call does.
constexpr std::int64_t kMinRowsForTwoLanes = std::int64_t{1} << 14;

// Where every column's generator stands at `first_row` when the whole table
// is generated: each column starts where the one before it ended.
std::vector<Xorshift64> find_window_starts(const TableArguments& table, std::int64_t first_row) {
  std::vector<Xorshift64> starts;
  starts.reserve(table.columns.size());
  Xorshift64 column_start(table.seed);
  for (std::size_t c = 0; c < table.columns.size(); ++c) {
    const ColumnSpec& column = table.columns[c];
    const NullDecision nulls = column_null_decision(column, table.null_fraction);
    Xorshift64 at_window = column_start.clone();
    skip_rows(column, RowRange{0, first_row}, at_window, nulls);
    if (c + 1 < table.columns.size()) {
      column_start = at_window.clone();
      skip_rows(column, RowRange{first_row, table.rows - first_row}, column_start, nulls);
    }
    starts.push_back(std::move(at_window));
  }
  return starts;
}

// One stream: every column keeps its own generator, standing at the stream's
// next row.
class GeneratedBatchReader final : public arrow::RecordBatchReader {
 public:
  GeneratedBatchReader(std::shared_ptr<arrow::Schema> schema, const TableArguments& table,
                       std::vector<Xorshift64> column_rngs, const StreamWindow& window)
      : schema_(std::move(schema)),
        columns_(table.columns),
        column_rngs_(std::move(column_rngs)),
        next_row_(window.first_row),
        end_row_(window.first_row + window.row_count),
        batch_rows_(window.batch_rows) {
    column_nulls_.reserve(columns_.size());
    for (const auto& column : columns_) {
      column_nulls_.push_back(column_null_decision(column, table.null_fraction));
    }
  }

  std::shared_ptr<arrow::Schema> schema() const override { return schema_; }

  // Errors cross the C stream interface as a status, never as exceptions.
  arrow::Status ReadNext(std::shared_ptr<arrow::RecordBatch>* batch) override {
    try {
      *batch = next_batch();
      return arrow::Status::OK();
    } catch (const std::bad_alloc&) {
      return arrow::Status::OutOfMemory("out of memory while generating a batch");
    } catch (const std::exception& error) {
      return arrow::Status::UnknownError(error.what());
    }
  }

 private:
  std::shared_ptr<arrow::RecordBatch> next_batch() {
    if (next_row_ == end_row_) return nullptr;
    const RowRange range{next_row_, std::min(batch_rows_, end_row_ - next_row_)};
    arrow::ArrayVector arrays;
    arrays.reserve(columns_.size());
    for (std::size_t c = 0; c < columns_.size(); ++c) {
      arrays.push_back(
          generate_column(columns_[c], range, column_rngs_[c], column_nulls_[c], lanes_));
    }
    next_row_ += range.count;
    return arrow::RecordBatch::Make(schema_, range.count, std::move(arrays));
  }

  std::shared_ptr<arrow::Schema> schema_;
  std::vector<ColumnSpec> columns_;
  std::vector<NullDecision> column_nulls_;  // each column's own decision
  std::vector<Xorshift64> column_rngs_;
  LaneSplit lanes_{kMinRowsForTwoLanes};
  std::int64_t next_row_;
  std::int64_t end_row_;
  std::int64_t batch_rows_;
};

}  // namespace

StreamWindow check_stream_window(std::int64_t rows, std::int64_t batch_rows, std::int64_t first_row,
                                 std::optional<std::int64_t> row_count) {
  if (batch_rows < 1) throw std::invalid_argument("batch_rows must be positive");
  if (first_row < 0 || first_row > rows) {
    throw std::invalid_argument("first_row must be in [0, rows]");
  }
  const std::int64_t rows_left = rows - first_row;
  if (row_count && *row_count < 0) throw std::invalid_argument("row_count must not be negative");
  if (row_count && *row_count > rows_left) {
    throw std::invalid_argument("first_row + row_count must not exceed rows");
  }
  return StreamWindow{first_row, row_count.value_or(rows_left), batch_rows};
}

BatchStreamExporter::BatchStreamExporter(TableArguments table, StreamWindow window)
    : table_(std::move(table)), window_(window), schema_(table_schema(table_.columns)) {}

void BatchStreamExporter::export_schema(ArrowSchema* out) const {
  throw_if_error(arrow::ExportSchema(*schema_, out));
}

void BatchStreamExporter::export_stream(ArrowArrayStream* out) {
  std::vector<Xorshift64> column_rngs;  // an empty window draws nothing
  if (window_.row_count > 0) {
    if (!window_starts_) window_starts_ = find_window_starts(table_, window_.first_row);
    column_rngs.reserve(window_starts_->size());
    for (const auto& start : *window_starts_) column_rngs.push_back(start.clone());
  }
  auto reader =
      std::make_shared<GeneratedBatchReader>(schema_, table_, std::move(column_rngs), window_);
  throw_if_error(arrow::ExportRecordBatchReader(std::move(reader), out));
}

BatchStreamExporter generate_batches(TableArguments table, std::int64_t batch_rows,
                                     std::int64_t first_row,
                                     std::optional<std::int64_t> row_count) {
  check_generate_arguments(table.rows, table.null_fraction);
  check_table_columns(table.columns, table.rows);
  const StreamWindow window = check_stream_window(table.rows, batch_rows, first_row, row_count);
  return BatchStreamExporter(std::move(table), window);
}

}  // namespace vexal::rowsmith
