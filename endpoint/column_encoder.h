// One column of a result, turned from Arrow values into the bytes of its TDS
// values: each value in the form its TYPE_INFO announced (a length byte and
// the value for fixed-size types, a 2-byte length for nvarchar(n) and the
// like, chunks for the (max) types).
//
// An encoder is made once per result for a column's Arrow type and declared
// SQL Server type, bound to the column of each record batch in turn, and
// asked for each row's value; the row encoder decides where nulls go.
#pragma once

#include <arrow/type_fwd.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "sql_type.h"

namespace vexal::tds {

class ColumnEncoder {
 public:
  virtual ~ColumnEncoder() = default;

  // Takes the next batch's column, of the Arrow type the encoder was made for.
  void bind(const arrow::ArrayData& column);

  bool is_null(std::int64_t row) const {
    if (validity_ != nullptr && !bit_is_set(validity_, validity_offset_ + row)) return true;
    return values_may_be_null_ && value_is_null(row);
  }

  // The most bytes the values of rows [begin, end) take, prefixes included.
  virtual std::size_t bound(std::int64_t begin, std::int64_t end) const = 0;
  // Writes the value of a row that is not null and returns the end. Throws
  // std::overflow_error for a value the declared type cannot hold.
  virtual std::uint8_t* write_value(std::uint8_t* out, std::int64_t row) const = 0;
  // Writes the type's null form, which a ROW token carries for a null value
  // (an NBCROW token marks nulls in its bitmap instead); at most 8 bytes.
  virtual std::uint8_t* write_null(std::uint8_t* out) const = 0;

 protected:
  virtual void bind_values(const arrow::ArrayData& column) = 0;

  // A row whose value is null though the column's validity says otherwise: a dictionary
  // column's row that points at a null among the dictionary's values. Asked only while
  // bind_values has set values_may_be_null_.
  virtual bool value_is_null(std::int64_t /*row*/) const { return false; }
  bool values_may_be_null_ = false;

 private:
  static bool bit_is_set(const std::uint8_t* bits, std::int64_t i) {
    return ((bits[i >> 3] >> (i & 7)) & 1) != 0;
  }

  const std::uint8_t* validity_ = nullptr;
  std::int64_t validity_offset_ = 0;
};

// The encoder of a column of `arrow_type` declared as `sql_type`; a dictionary
// column is served as its values' type would be. Throws
// std::invalid_argument, naming the column, when the declared type cannot
// hold every value of the Arrow type (an int64 as smallint, say).
std::unique_ptr<ColumnEncoder> make_column_encoder(const std::string& column_name,
                                                   const arrow::DataType& arrow_type,
                                                   const SqlType& sql_type);

}  // namespace vexal::tds
