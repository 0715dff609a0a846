#include "column_generators.h"

#include <arrow/array.h>
#include <arrow/builder.h>
#include <arrow/memory_pool.h>
#include <arrow/type.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "arrow_checks.h"

namespace vexal::rowsmith {
namespace {

// Fixed-width columns are produced a chunk at a time into stack arrays and
// handed to the builder in one bulk append: the row loop then carries no
// capacity check and no bit fiddling, and nothing is allocated per row.
constexpr std::int64_t kChunkRows = 4096;

std::shared_ptr<arrow::Array> finish(arrow::ArrayBuilder& builder) {
  std::shared_ptr<arrow::Array> array;
  throw_if_error(builder.Finish(&array));
  return array;
}

// Fills `values` and `valid` for rows [first, first + count). A null row
// takes exactly its decision draw and gets a zero value slot, as the
// builder's own AppendNull would write.
template <typename Value, typename MakeValue>
void fill_chunk(Value* values, std::uint8_t* valid, std::int64_t first, std::int64_t count,
                Xorshift64& rng, double null_fraction, MakeValue& make_value) {
  if (null_fraction > 0.0) {
    for (std::int64_t k = 0; k < count; ++k) {
      const bool is_null = rng.next_double() < null_fraction;
      valid[k] = !is_null;
      values[k] = is_null ? Value{} : make_value(first + k, rng);
    }
  } else {
    for (std::int64_t k = 0; k < count; ++k) values[k] = make_value(first + k, rng);
  }
}

// A column of one value per row from make_value(row, rng), appended through
// Builder::AppendValues(const Value*, length, valid_bytes).
template <typename Builder, typename Value, typename MakeValue>
std::shared_ptr<arrow::Array> build_fixed_width(Builder& builder, std::int64_t rows,
                                                Xorshift64& rng, double null_fraction,
                                                MakeValue make_value) {
  throw_if_error(builder.Reserve(rows));
  std::array<Value, kChunkRows> values;
  std::array<std::uint8_t, kChunkRows> valid;
  const std::uint8_t* valid_bytes = null_fraction > 0.0 ? valid.data() : nullptr;
  for (std::int64_t first = 0; first < rows; first += kChunkRows) {
    const std::int64_t count = std::min(kChunkRows, rows - first);
    fill_chunk(values.data(), valid.data(), first, count, rng, null_fraction, make_value);
    throw_if_error(builder.AppendValues(values.data(), count, valid_bytes));
  }
  return finish(builder);
}

template <typename ArrowType>
std::shared_ptr<arrow::Array> build_numeric(std::shared_ptr<arrow::DataType> type,
                                            std::int64_t rows, Xorshift64& rng,
                                            double null_fraction, auto make_value) {
  using Value = typename ArrowType::c_type;
  arrow::NumericBuilder<ArrowType> builder(std::move(type), arrow::default_memory_pool());
  return build_fixed_width<arrow::NumericBuilder<ArrowType>, Value>(builder, rows, rng,
                                                                     null_fraction, make_value);
}

// Integer kinds: the remainder of one whole 64-bit draw, shifted by an offset.
template <typename ArrowType, std::uint64_t kModulus, std::int64_t kOffset>
std::shared_ptr<arrow::Array> build_integer(std::int64_t rows, Xorshift64& rng,
                                            double null_fraction) {
  using Value = typename ArrowType::c_type;
  return build_numeric<ArrowType>(
      arrow::TypeTraits<ArrowType>::type_singleton(), rows, rng, null_fraction,
      [](std::int64_t, Xorshift64& r) {
        return static_cast<Value>(static_cast<std::int64_t>(r.next_u64() % kModulus) + kOffset);
      });
}

std::shared_ptr<arrow::Array> build_bool(std::int64_t rows, Xorshift64& rng,
                                         double null_fraction) {
  arrow::BooleanBuilder builder(arrow::default_memory_pool());
  return build_fixed_width<arrow::BooleanBuilder, std::uint8_t>(
      builder, rows, rng, null_fraction,
      [](std::int64_t, Xorshift64& r) { return static_cast<std::uint8_t>(r.next_u64() & 1U); });
}

// Version-4 GUID bytes from two draws, each stored little-endian; the version
// nibble lands in byte 7 and the RFC 4122 variant in byte 8.
struct UuidBytes {
  std::uint8_t bytes[16];
};

UuidBytes make_uuid(Xorshift64& rng) {
  const std::uint64_t a = rng.next_u64();
  const std::uint64_t b = rng.next_u64();
  UuidBytes uuid;
  for (int k = 0; k < 8; ++k) {
    uuid.bytes[k] = static_cast<std::uint8_t>(a >> (8 * k));
    uuid.bytes[8 + k] = static_cast<std::uint8_t>(b >> (8 * k));
  }
  uuid.bytes[7] = static_cast<std::uint8_t>((uuid.bytes[7] & 0x0F) | 0x40);
  uuid.bytes[8] = static_cast<std::uint8_t>((uuid.bytes[8] & 0x3F) | 0x80);
  return uuid;
}

std::shared_ptr<arrow::Array> build_uuid(std::int64_t rows, Xorshift64& rng,
                                         double null_fraction) {
  static_assert(sizeof(UuidBytes) == 16);
  arrow::FixedSizeBinaryBuilder builder(arrow::fixed_size_binary(16),
                                        arrow::default_memory_pool());
  throw_if_error(builder.Reserve(rows));
  std::array<UuidBytes, kChunkRows> values;
  std::array<std::uint8_t, kChunkRows> valid;
  const std::uint8_t* valid_bytes = null_fraction > 0.0 ? valid.data() : nullptr;
  auto make_value = [](std::int64_t, Xorshift64& r) { return make_uuid(r); };
  for (std::int64_t first = 0; first < rows; first += kChunkRows) {
    const std::int64_t count = std::min(kChunkRows, rows - first);
    fill_chunk(values.data(), valid.data(), first, count, rng, null_fraction, make_value);
    throw_if_error(builder.AppendValues(reinterpret_cast<const std::uint8_t*>(values.data()),
                                        count, valid_bytes));
  }
  return finish(builder);
}

// Value bytes that rows [first, first + count) of a binary column take when
// none of them is null: row i holds (i mod 16) + 1 bytes.
std::int64_t binary_bytes_before(std::int64_t row) {
  const std::int64_t partial = row % 16;
  return (row / 16) * 136 + partial * (partial + 1) / 2;
}

// Variable-length columns append row by row. Where the reserved value bytes
// surely cover a chunk, rows go in with the unchecked appends; otherwise the
// checked ones grow the buffer or report Arrow's capacity error exactly where
// a single row would overflow.
template <typename Builder, typename AppendRow>
void append_variable_chunks(Builder& builder, std::int64_t rows, Xorshift64& rng,
                            double null_fraction, auto bytes_needed, AppendRow append_row) {
  for (std::int64_t first = 0; first < rows; first += kChunkRows) {
    const std::int64_t count = std::min(kChunkRows, rows - first);
    const bool fits = builder.value_data_capacity() - builder.value_data_length() >=
                      bytes_needed(first, count);
    for (std::int64_t i = first; i < first + count; ++i) {
      if (draw_null(rng, null_fraction)) {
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

std::shared_ptr<arrow::Array> build_binary(std::int64_t rows, Xorshift64& rng,
                                           double null_fraction) {
  arrow::BinaryBuilder builder(arrow::default_memory_pool());
  throw_if_error(builder.Reserve(rows));
  throw_if_error(builder.ReserveData(10 * rows));
  std::uint8_t scratch[16];
  append_variable_chunks(
      builder, rows, rng, null_fraction,
      [](std::int64_t first, std::int64_t count) {
        return binary_bytes_before(first + count) - binary_bytes_before(first);
      },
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
  // `out` receives the digits and must have room for 19 characters.
  explicit RowNumberText(char* out) : digits_(out) { std::memset(digits_, '0', length_); }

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
  int length_ = 7;
  std::int64_t row_ = 0;
};

std::shared_ptr<arrow::Array> build_string(const std::string& name, std::int64_t rows,
                                           Xorshift64& rng, double null_fraction) {
  arrow::StringBuilder builder(arrow::default_memory_pool());
  throw_if_error(builder.Reserve(rows));
  throw_if_error(builder.ReserveData((static_cast<std::int64_t>(name.size()) + 9) * rows));

  // Text is "<name>_<row>", the name cut at its first NUL as C's "%s" reads
  // it. The area is sized to the name, so a long name is written in full.
  const std::size_t prefix_length = std::strlen(name.c_str());
  std::string text(prefix_length + 1 + 19, '\0');
  std::memcpy(text.data(), name.data(), prefix_length);
  text[prefix_length] = '_';
  RowNumberText row_number(text.data() + prefix_length + 1);

  append_variable_chunks(
      builder, rows, rng, null_fraction,
      [&](std::int64_t first, std::int64_t count) {
        const int widest = std::max(7, decimal_digits(first + count - 1));
        return count * static_cast<std::int64_t>(prefix_length + 1 + widest);
      },
      [&](std::int64_t i, bool fits) {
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

std::shared_ptr<arrow::Array> generate_column(const ColumnSpec& column, std::int64_t rows,
                                              Xorshift64& rng, double null_fraction) {
  using arrow::TimeUnit;
  switch (column.kind) {
    case ColumnKind::kInt8:
      return build_integer<arrow::Int8Type, 241, -120>(rows, rng, null_fraction);
    case ColumnKind::kInt16:
      return build_integer<arrow::Int16Type, 30001, -15000>(rows, rng, null_fraction);
    case ColumnKind::kInt32:
      return build_integer<arrow::Int32Type, 100001, 0>(rows, rng, null_fraction);
    case ColumnKind::kInt64:
      return build_integer<arrow::Int64Type, 10000000001ULL, 0>(rows, rng, null_fraction);
    case ColumnKind::kUInt8:
      return build_integer<arrow::UInt8Type, 251, 0>(rows, rng, null_fraction);
    case ColumnKind::kUInt16:
      return build_integer<arrow::UInt16Type, 30001, 0>(rows, rng, null_fraction);
    case ColumnKind::kUInt32:
      return build_integer<arrow::UInt32Type, 2000000001, 0>(rows, rng, null_fraction);
    case ColumnKind::kUInt64:
      return build_integer<arrow::UInt64Type, 4000000001ULL, 0>(rows, rng, null_fraction);
    case ColumnKind::kBool:
      return build_bool(rows, rng, null_fraction);
    case ColumnKind::kFloat32:
      return build_numeric<arrow::FloatType>(
          arrow::float32(), rows, rng, null_fraction,
          [](std::int64_t i, Xorshift64&) { return static_cast<float>(i) * 1.23456789f; });
    case ColumnKind::kFloat64:
      return build_numeric<arrow::DoubleType>(
          arrow::float64(), rows, rng, null_fraction,
          [](std::int64_t i, Xorshift64&) { return static_cast<double>(i) * 1.23456789; });
    case ColumnKind::kString:
      return build_string(column.name, rows, rng, null_fraction);
    case ColumnKind::kDate:
      return build_numeric<arrow::Date32Type>(
          arrow::date32(), rows, rng, null_fraction,
          [](std::int64_t i, Xorshift64&) { return static_cast<std::int32_t>(i % 10000); });
    case ColumnKind::kTime:
      return build_numeric<arrow::Time64Type>(
          arrow::time64(TimeUnit::NANO), rows, rng, null_fraction,
          [](std::int64_t i, Xorshift64&) {
            const std::int64_t hours = i % 24;
            const std::int64_t minutes = (7 * i) % 60;
            const std::int64_t seconds = (13 * i) % 60;
            return hours * 3600000000000LL + minutes * 60000000000LL + seconds * 1000000000LL;
          });
    case ColumnKind::kTimestamp:
      return build_numeric<arrow::TimestampType>(
          arrow::timestamp(TimeUnit::MICRO), rows, rng, null_fraction,
          [](std::int64_t i, Xorshift64&) { return 1577836800000000LL + 1000003LL * i; });
    case ColumnKind::kDuration:
      return build_numeric<arrow::DurationType>(
          arrow::duration(TimeUnit::MICRO), rows, rng, null_fraction,
          [](std::int64_t i, Xorshift64&) { return 1000LL * i; });
    case ColumnKind::kBinary:
      return build_binary(rows, rng, null_fraction);
    case ColumnKind::kUuid:
      return build_uuid(rows, rng, null_fraction);
    case ColumnKind::kSerial:
      // Never null and never drawing: a zero fraction skips every decision.
      return build_numeric<arrow::Int32Type>(
          arrow::int32(), rows, rng, 0.0, [](std::int64_t i, Xorshift64&) {
            // 32-bit two's-complement wrap past 2147483647 rows.
            return static_cast<std::int32_t>(static_cast<std::uint32_t>(i + 1));
          });
  }
  throw std::logic_error("generate_column: unknown column kind");
}

}  // namespace vexal::rowsmith
