#include "column_generators.h"

#include <arrow/array.h>
#include <arrow/buffer_builder.h>
#include <arrow/builder.h>
#include <arrow/memory_pool.h>
#include <arrow/type.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cstring>
#include <string>

#include "arrow_checks.h"
#include "column_fill.h"
#include "shaped_columns.h"

namespace vexal::rowsmith {
namespace {

// Kinds whose value is a function of the row number alone; only the null
// decisions draw.
template <typename ArrowType, typename ValueOfRow>
std::shared_ptr<arrow::Array> build_index_column(std::shared_ptr<arrow::DataType> type,
                                                 RowRange range, Xorshift64& rng,
                                                 const NullDecision& nulls,
                                                 ValueOfRow value_of_row) {
  using Value = typename ArrowType::c_type;
  arrow::NumericBuilder<ArrowType> builder(std::move(type), arrow::default_memory_pool());
  throw_if_error(builder.Reserve(range.count));
  Value* values = builder.GetMutableValue(0);
  if (!nulls.takes_draw()) {
    for (std::int64_t k = 0; k < range.count; ++k) values[k] = value_of_row(range.first + k);
    builder.UnsafeAdvance(range.count);
    return finish(builder);
  }
  advance_rows_with_nulls(builder, range.count, [&](std::int64_t k) {
    const bool is_null = nulls.is_null(rng.next_u64());
    values[k] = is_null ? Value{} : value_of_row(range.first + k);
    return is_null;
  });
  return finish(builder);
}

// The remainder of one whole 64-bit draw, shifted by an offset.
template <typename ArrowType, std::uint64_t kModulus, std::int64_t kOffset>
std::shared_ptr<arrow::Array> build_integer(std::int64_t rows, Xorshift64& rng,
                                            const NullDecision& nulls, LaneSplit& lanes) {
  using Value = typename ArrowType::c_type;
  return build_draw_column<ArrowType>(
      arrow::TypeTraits<ArrowType>::type_singleton(), rows, rng, nulls, lanes, [](std::uint64_t x) {
        return static_cast<Value>(static_cast<std::int64_t>(x % kModulus) + kOffset);
      });
}

// Booleans are bit-packed, so they are generated as one byte per row in
// chunks and packed by Arrow. Without nulls the values go into a plain bit
// buffer: a builder would also fill a validity bitmap as large as the data,
// only to drop it at Finish because no row is null.
std::shared_ptr<arrow::Array> build_bool_without_nulls(std::int64_t rows, Xorshift64& rng) {
  arrow::TypedBufferBuilder<bool> bits(arrow::default_memory_pool());
  throw_if_error(bits.Reserve(rows));
  std::array<std::uint8_t, kChunkRows> values;
  for (std::int64_t first = 0; first < rows; first += kChunkRows) {
    const std::int64_t count = std::min(kChunkRows, rows - first);
    for (std::int64_t k = 0; k < count; ++k) values[k] = rng.next_u64() & 1U;
    bits.UnsafeAppend(values.data(), count);
  }
  std::shared_ptr<arrow::Buffer> data;
  throw_if_error(bits.Finish(&data));
  return std::make_shared<arrow::BooleanArray>(rows, std::move(data), nullptr, 0);
}

std::shared_ptr<arrow::Array> build_bool(std::int64_t rows, Xorshift64& rng,
                                         const NullDecision& nulls) {
  if (!nulls.takes_draw()) return build_bool_without_nulls(rows, rng);
  arrow::BooleanBuilder builder(arrow::default_memory_pool());
  throw_if_error(builder.Reserve(rows));
  std::array<std::uint8_t, kChunkRows> values;
  std::array<std::uint8_t, kChunkRows> valid;
  for (std::int64_t first = 0; first < rows; first += kChunkRows) {
    const std::int64_t count = std::min(kChunkRows, rows - first);
    for (std::int64_t k = 0; k < count; ++k) {
      bool is_null;
      const auto [draw] = rng.next_nullable<1>(nulls, is_null);
      values[k] = is_null ? 0 : (draw & 1U);
      valid[k] = !is_null;
    }
    throw_if_error(builder.AppendValues(values.data(), count, valid.data()));
  }
  return finish(builder);
}

// Version-4 GUID from two draws a and b, each stored little-endian: bytes 0-7
// hold a and bytes 8-15 hold b. The version nibble 4 goes into byte 7 (the top
// byte of a) and the RFC 4122 variant bits 10 into byte 8 (the low byte of b).
struct UuidWords {
  std::uint64_t low;   // bytes 0-7
  std::uint64_t high;  // bytes 8-15
};
static_assert(sizeof(UuidWords) == 16);

constexpr std::uint64_t little_endian(std::uint64_t word) {
  if constexpr (std::endian::native == std::endian::big) return __builtin_bswap64(word);
  return word;
}

UuidWords make_uuid(std::uint64_t a, std::uint64_t b) {
  a = (a & 0x0FFFFFFFFFFFFFFFULL) | 0x4000000000000000ULL;
  b = (b & ~std::uint64_t{0xC0}) | 0x80;
  return {little_endian(a), little_endian(b)};
}

std::shared_ptr<arrow::Array> build_uuid(std::int64_t rows, Xorshift64& rng,
                                         const NullDecision& nulls) {
  arrow::FixedSizeBinaryBuilder builder(arrow::fixed_size_binary(16), arrow::default_memory_pool());
  throw_if_error(builder.Reserve(rows));
  // Smaller chunks than elsewhere keep the staged values in the L1 cache.
  constexpr std::int64_t kUuidChunkRows = 1024;
  std::array<UuidWords, kUuidChunkRows> values;
  ChunkValidity validity;
  for (std::int64_t first = 0; first < rows; first += kUuidChunkRows) {
    const std::int64_t count = std::min(kUuidChunkRows, rows - first);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(values.data());
    if (!nulls.takes_draw()) {
      for (std::int64_t k = 0; k < count; ++k) {
        const std::uint64_t a = rng.next_u64();
        values[k] = make_uuid(a, rng.next_u64());
      }
      throw_if_error(builder.AppendValues(bytes, count));
      continue;
    }
    validity.clear();
    for (std::int64_t k = 0; k < count; ++k) {
      bool is_null;
      const auto [a, b] = rng.next_nullable<2>(nulls, is_null);
      const UuidWords uuid = make_uuid(a, b);
      values[k] = {is_null ? 0 : uuid.low, is_null ? 0 : uuid.high};
      validity.set_valid(k, !is_null);
    }
    throw_if_error(builder.AppendValues(bytes, count, validity.data(), 0));
  }
  return finish(builder);
}

// Value bytes that rows [0, row) of a binary column take when none of them is
// null: row i holds (i mod 16) + 1 bytes.
std::int64_t binary_bytes_before(std::int64_t row) {
  const std::int64_t partial = row % 16;
  return (row / 16) * 136 + partial * (partial + 1) / 2;
}

// Variable-length columns append row by row; `bytes_needed(first, count)`
// bounds the value bytes of rows [first, first + count) and `append_row(i,
// fits)` appends row i. Where the reserved value bytes surely cover a chunk,
// rows go in with the unchecked appends; otherwise the checked ones grow the
// buffer or report Arrow's capacity error exactly where a single row would
// overflow.
template <typename Builder, typename AppendRow>
void append_variable_chunks(Builder& builder, RowRange range, Xorshift64& rng,
                            const NullDecision& nulls, auto bytes_needed, AppendRow append_row) {
  const std::int64_t end = range.first + range.count;
  for (std::int64_t first = range.first; first < end; first += kChunkRows) {
    const std::int64_t count = std::min(kChunkRows, end - first);
    const bool fits =
        builder.value_data_capacity() - builder.value_data_length() >= bytes_needed(first, count);
    for (std::int64_t i = first; i < first + count; ++i) {
      if (draw_null(rng, nulls)) {
        if (fits) {
          builder.UnsafeAppendNull();
        } else {
          throw_if_error(builder.AppendNull());
        }
      } else {
        append_row(i, fits);
      }
    }
  }
}

std::int64_t binary_bytes_of(std::int64_t first, std::int64_t count) {
  return binary_bytes_before(first + count) - binary_bytes_before(first);
}

std::shared_ptr<arrow::Array> build_binary(RowRange range, Xorshift64& rng,
                                           const NullDecision& nulls) {
  arrow::BinaryBuilder builder(arrow::default_memory_pool());
  throw_if_error(builder.Reserve(range.count));
  // The reservation is a fixed estimate, not the exact size: it decides when
  // Arrow's capacity error comes, before any row, and callers rely on that.
  throw_if_error(builder.ReserveData(10 * range.count));
  std::uint8_t scratch[16];
  append_variable_chunks(builder, range, rng, nulls, binary_bytes_of,
                         [&](std::int64_t i, bool fits) {
                           const auto length = static_cast<std::int32_t>(i % 16 + 1);
                           for (std::int32_t k = 0; k < length; ++k) {
                             scratch[k] = static_cast<std::uint8_t>(rng.next_u64());
                           }
                           if (fits) {
                             builder.UnsafeAppend(scratch, length);
                           } else {
                             throw_if_error(builder.Append(scratch, length));
                           }
                         });
  return finish(builder);
}

int decimal_digits(std::int64_t value) {
  int digits = 1;
  for (; value >= 10; value /= 10) ++digits;
  return digits;
}

// The decimal text of a row index with at least seven digits, as "%07lld"
// writes it. Rows come in order, so the text is advanced digit by digit
// instead of being formatted anew for every row.
class RowNumberText {
 public:
  // `out` receives the digits of `row` and must have room for 19 characters.
  RowNumberText(char* out, std::int64_t row) : digits_(out), row_(row) {
    char text[24];
    length_ = std::snprintf(text, sizeof text, "%07lld", static_cast<long long>(row));
    std::memcpy(digits_, text, static_cast<std::size_t>(length_));
  }

  int length() const { return length_; }

  void advance_to(std::int64_t row) {
    for (; row_ < row; ++row_) increment();
  }

 private:
  void increment() {
    for (int k = length_ - 1; k >= 0; --k) {
      if (digits_[k] != '9') {
        ++digits_[k];
        return;
      }
      digits_[k] = '0';
    }
    // All nines: the number gains a digit, "1" followed by zeros.
    digits_[0] = '1';
    digits_[length_] = '0';
    ++length_;
  }

  char* digits_;
  int length_;
  std::int64_t row_;
};

std::shared_ptr<arrow::Array> build_string(const std::string& name, RowRange range, Xorshift64& rng,
                                           const NullDecision& nulls) {
  // Text is "<name>_<row>", the name cut at its first NUL as C's "%s" reads
  // it. The area is sized to the name, so a long name is written in full.
  const std::size_t prefix_length = std::strlen(name.c_str());
  const auto bytes_needed = [&](std::int64_t first, std::int64_t count) {
    const int widest = std::max(7, decimal_digits(first + count - 1));
    return count * static_cast<std::int64_t>(prefix_length + 1 + widest);
  };

  arrow::StringBuilder builder(arrow::default_memory_pool());
  throw_if_error(builder.Reserve(range.count));
  throw_if_error(builder.ReserveData((static_cast<std::int64_t>(name.size()) + 9) * range.count));

  std::string text(prefix_length + 1 + 19, '\0');
  std::memcpy(text.data(), name.data(), prefix_length);
  text[prefix_length] = '_';
  RowNumberText row_number(text.data() + prefix_length + 1, range.first);

  append_variable_chunks(builder, range, rng, nulls, bytes_needed, [&](std::int64_t i, bool fits) {
    row_number.advance_to(i);
    const auto length = static_cast<std::int32_t>(prefix_length + 1 + row_number.length());
    if (fits) {
      builder.UnsafeAppend(text.data(), length);
    } else {
      throw_if_error(builder.Append(text.data(), length));
    }
  });
  return finish(builder);
}

}  // namespace

NullDecision column_null_decision(const ColumnSpec& column, double call_null_fraction) {
  if (column.kind == ColumnKind::kSerial) return NullDecision(0.0);
  return NullDecision(column.null_fraction.value_or(call_null_fraction));
}

Xorshift64 LaneSplit::ahead_of(const Xorshift64& rng, std::uint64_t draws) {
  if (!jump_ || jump_->draws() != draws) jump_.emplace(draws);
  return jump_->ahead_of(rng);
}

std::shared_ptr<arrow::Array> generate_column(const ColumnSpec& column, RowRange range,
                                              Xorshift64& rng, const NullDecision& nulls,
                                              LaneSplit& lanes) {
  using arrow::TimeUnit;
  if (!std::holds_alternative<std::monostate>(column.shape)) {
    return generate_shaped_column(column, range, rng, nulls, lanes);
  }
  const std::int64_t rows = range.count;
  switch (column.kind) {
    case ColumnKind::kInt8:
      return build_integer<arrow::Int8Type, 241, -120>(rows, rng, nulls, lanes);
    case ColumnKind::kInt16:
      return build_integer<arrow::Int16Type, 30001, -15000>(rows, rng, nulls, lanes);
    case ColumnKind::kInt32:
      return build_integer<arrow::Int32Type, 100001, 0>(rows, rng, nulls, lanes);
    case ColumnKind::kInt64:
      return build_integer<arrow::Int64Type, 10000000001ULL, 0>(rows, rng, nulls, lanes);
    case ColumnKind::kUInt8:
      return build_integer<arrow::UInt8Type, 251, 0>(rows, rng, nulls, lanes);
    case ColumnKind::kUInt16:
      return build_integer<arrow::UInt16Type, 30001, 0>(rows, rng, nulls, lanes);
    case ColumnKind::kUInt32:
      return build_integer<arrow::UInt32Type, 2000000001, 0>(rows, rng, nulls, lanes);
    case ColumnKind::kUInt64:
      return build_integer<arrow::UInt64Type, 4000000001ULL, 0>(rows, rng, nulls, lanes);
    case ColumnKind::kBool:
      return build_bool(rows, rng, nulls);
    case ColumnKind::kFloat32:
      // Index and factor are rounded to single precision, then multiplied there.
      return build_index_column<arrow::FloatType>(
          arrow::float32(), range, rng, nulls,
          [](std::int64_t i) { return static_cast<float>(i) * 1.23456789f; });
    case ColumnKind::kFloat64:
      return build_index_column<arrow::DoubleType>(
          arrow::float64(), range, rng, nulls,
          [](std::int64_t i) { return static_cast<double>(i) * 1.23456789; });
    case ColumnKind::kString:
      return build_string(column.name, range, rng, nulls);
    case ColumnKind::kDate:
      // Days since 1970-01-01, wrapping every 10000 rows.
      return build_index_column<arrow::Date32Type>(
          arrow::date32(), range, rng, nulls,
          [](std::int64_t i) { return static_cast<std::int32_t>(i % 10000); });
    case ColumnKind::kTime:
      // Whole seconds since midnight; the pattern repeats every 120 rows.
      return build_index_column<arrow::Time64Type>(
          arrow::time64(TimeUnit::NANO), range, rng, nulls, [](std::int64_t i) {
            const std::int64_t hours = i % 24;
            const std::int64_t minutes = (7 * i) % 60;
            const std::int64_t seconds = (13 * i) % 60;
            return hours * 3600000000000LL + minutes * 60000000000LL + seconds * 1000000000LL;
          });
    case ColumnKind::kTimestamp:
      // From 2020-01-01 00:00:00, one row every 1.000003 seconds.
      return build_index_column<arrow::TimestampType>(
          arrow::timestamp(TimeUnit::MICRO), range, rng, nulls,
          [](std::int64_t i) { return 1577836800000000LL + 1000003LL * i; });
    case ColumnKind::kDuration:
      return build_index_column<arrow::DurationType>(arrow::duration(TimeUnit::MICRO), range, rng,
                                                     nulls,
                                                     [](std::int64_t i) { return 1000LL * i; });
    case ColumnKind::kBinary:
      return build_binary(range, rng, nulls);
    case ColumnKind::kUuid:
      return build_uuid(rows, rng, nulls);
    case ColumnKind::kSerial:
      // Never null and never drawing, whatever the fraction.
      return build_index_column<arrow::Int32Type>(arrow::int32(), range, rng, NullDecision(0.0),
                                                  [](std::int64_t i) {
                                                    // Tables with a serial column are refused
                                                    // beyond INT32_MAX rows, so the key never
                                                    // wraps.
                                                    return static_cast<std::int32_t>(i + 1);
                                                  });
    case ColumnKind::kDecimal:
    case ColumnKind::kVarchar:
    case ColumnKind::kNVarchar:
    case ColumnKind::kCategory:
      break;  // these kinds always have a shape, built above
  }
  throw std::logic_error("generate_column: unknown column kind");
}

}  // namespace vexal::rowsmith
