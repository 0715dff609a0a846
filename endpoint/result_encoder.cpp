#include "result_encoder.h"

#include <arrow/array/data.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>

#include <algorithm>
#include <stdexcept>

#include "printable_text.h"
#include "tds_constants.h"
#include "text_encoding.h"
#include "wire_bytes.h"

namespace vexal::tds {
namespace {

constexpr std::size_t kLongestColumnName = 128;

void append_name(ByteBuffer& out, const std::string& name) {
  // B_VARCHAR: a count of UTF-16 code units, then the code units.
  std::uint8_t* start = out.extend(1 + 2 * name.size());
  std::uint8_t* end = write_utf16le(name, start + 1);
  const auto units = static_cast<std::size_t>(end - start - 1) / 2;
  if (units > kLongestColumnName) {
    throw std::invalid_argument("column name '" + vexal::text::printable(name) +
                                "' is longer than 128 characters");
  }
  start[0] = static_cast<std::uint8_t>(units);
  out.truncate(static_cast<std::size_t>(end - out.data()));
}

}  // namespace

ResultEncoder::ResultEncoder(const arrow::Schema& schema, std::vector<ServedColumn> columns)
    : columns_(std::move(columns)), null_bitmap_rows_(false) {
  if (static_cast<std::size_t>(schema.num_fields()) != columns_.size()) {
    throw std::invalid_argument("the schema has " + std::to_string(schema.num_fields()) +
                                " fields but " + std::to_string(columns_.size()) +
                                " columns are declared");
  }
  if (columns_.empty() || columns_.size() > 4096) {
    throw std::invalid_argument("a result has 1 to 4096 columns");
  }
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    const auto& field = schema.field(static_cast<int>(i));
    arrow_types_.push_back(field->type());
    encoders_.push_back(make_column_encoder(columns_[i].name, *field->type(), columns_[i].type));
    null_bitmap_rows_ = null_bitmap_rows_ || columns_[i].nullable;
  }
}

void ResultEncoder::append_column_metadata(ByteBuffer& out) const {
  const std::uint8_t head[3] = {byte_of(TokenType::kColMetadata),
                                static_cast<std::uint8_t>(columns_.size()),
                                static_cast<std::uint8_t>(columns_.size() >> 8)};
  out.append(head, sizeof head);
  for (const ServedColumn& column : columns_) {
    std::uint8_t fixed[6];
    store_le(fixed, 0, 4);  // user type: none
    store_le(fixed + 4, kColumnUpdateable | (column.nullable ? kColumnNullable : 0), 2);
    out.append(fixed, sizeof fixed);
    append_type_info(out, column.type);
    append_name(out, column.name);
  }
}

void ResultEncoder::append_rows(const arrow::RecordBatch& batch, ByteBuffer& out) {
  if (static_cast<std::size_t>(batch.num_columns()) != encoders_.size()) {
    throw std::invalid_argument("the batch has " + std::to_string(batch.num_columns()) +
                                " columns, the result " + std::to_string(encoders_.size()));
  }
  const std::int64_t rows = batch.num_rows();
  const std::size_t bitmap_bytes = null_bitmap_rows_ ? (encoders_.size() + 7) / 8 : 0;
  std::size_t bound = static_cast<std::size_t>(rows) * (1 + bitmap_bytes);
  for (std::size_t i = 0; i < encoders_.size(); ++i) {
    const auto& data = *batch.column_data(static_cast<int>(i));
    if (!data.type->Equals(*arrow_types_[i])) {
      throw std::invalid_argument("column '" + vexal::text::printable(columns_[i].name) +
                                  "' of the batch is " + data.type->ToString() + ", not " +
                                  arrow_types_[i]->ToString());
    }
    encoders_[i]->bind(data);
    // Covers a ROW token's null forms too: none is longer than the prefix
    // that the bound counts for every row.
    bound += encoders_[i]->bound(0, rows);
  }

  const std::size_t start = out.size();
  std::uint8_t* p = out.extend(bound);
  try {
    for (std::int64_t row = 0; row < rows; ++row) {
      if (null_bitmap_rows_) {
        *p++ = byte_of(TokenType::kNbcRow);
        std::uint8_t* bitmap = p;
        std::fill(bitmap, bitmap + bitmap_bytes, 0);
        p += bitmap_bytes;
        for (std::size_t i = 0; i < encoders_.size(); ++i) {
          if (encoders_[i]->is_null(row)) {
            bitmap[i >> 3] |= static_cast<std::uint8_t>(1U << (i & 7));
          } else {
            p = encoders_[i]->write_value(p, row);
          }
        }
      } else {
        *p++ = byte_of(TokenType::kRow);
        for (const auto& encoder : encoders_) {
          p = encoder->is_null(row) ? encoder->write_null(p) : encoder->write_value(p, row);
        }
      }
    }
  } catch (...) {
    out.truncate(start);
    throw;
  }
  out.truncate(static_cast<std::size_t>(p - out.data()));
}

}  // namespace vexal::tds
