// A result set's tokens: COLMETADATA, which names and types the columns, and
// one row token per row of the record batches that follow. Rows go out as
// NBCROW when a column may hold nulls (a bitmap of the row's nulls, then the
// other values), else as ROW.
#pragma once

#include <arrow/type_fwd.h>

#include <memory>
#include <string>
#include <vector>

#include "byte_buffer.h"
#include "column_encoder.h"
#include "sql_type.h"

namespace vexal::tds {

struct ServedColumn {
  std::string name;  // UTF-8; sent as UTF-16, at most 128 characters
  SqlType type;
  bool nullable;
};

class ResultEncoder {
 public:
  // One served column per field of `schema`, in its order. Throws
  // std::invalid_argument for a declared type that does not fit its field,
  // or a column count that does not match.
  ResultEncoder(const arrow::Schema& schema, std::vector<ServedColumn> columns);

  const std::vector<ServedColumn>& columns() const { return columns_; }

  // Appends the COLMETADATA token.
  void append_column_metadata(ByteBuffer& out) const;

  // Appends a row token for every row of `batch`, whose fields must have the
  // schema's types. Either every row is appended or, when a value does not
  // fit its column (std::overflow_error), none is.
  void append_rows(const arrow::RecordBatch& batch, ByteBuffer& out);

 private:
  std::vector<ServedColumn> columns_;
  std::vector<std::shared_ptr<arrow::DataType>> arrow_types_;
  std::vector<std::unique_ptr<ColumnEncoder>> encoders_;
  bool null_bitmap_rows_;
};

}  // namespace vexal::tds
