#include "column_encoder.h"

#include <arrow/array/data.h>
#include <arrow/type.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "printable_text.h"
#include "text_encoding.h"
#include "wire_bytes.h"

namespace vexal::tds {
namespace {

constexpr std::int64_t kHundredNsPerSecond = 10'000'000;
constexpr std::int64_t kSecondsPerDay = 86'400;
constexpr std::int64_t kHundredNsPerDay = kHundredNsPerSecond * kSecondsPerDay;
constexpr std::int64_t kDateTimeTicksPerDay = kDateTimeTicksPerSecond * kSecondsPerDay;

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

std::int64_t pow10(int exponent) {
  std::int64_t value = 1;
  while (exponent-- > 0) value *= 10;
  return value;
}

[[noreturn]] void out_of_range(const SqlType& type) {
  throw std::overflow_error("a value is out of the range of data type " + type.name());
}

// --- Values of a fixed size ---------------------------------------------------------------

// Each value is a length byte and `width` bytes that `convert` makes of the
// Arrow value, as Source read from the column's values buffer.
template <typename Source, typename Convert>
class FixedSizeEncoder final : public ColumnEncoder {
 public:
  FixedSizeEncoder(int width, Convert convert)
      : width_(static_cast<std::uint8_t>(width)), convert_(std::move(convert)) {}

  std::size_t bound(std::int64_t begin, std::int64_t end) const override {
    return static_cast<std::size_t>(end - begin) * (1 + width_);
  }

  std::uint8_t* write_value(std::uint8_t* out, std::int64_t row) const override {
    out[0] = width_;
    convert_(values_[row], out + 1);
    return out + 1 + width_;
  }

  std::uint8_t* write_null(std::uint8_t* out) const override {
    out[0] = 0;  // a length of zero is null for every length-prefixed fixed-size type
    return out + 1;
  }

 private:
  void bind_values(const arrow::ArrayData& column) override {
    values_ = column.GetValues<Source>(1);
  }

  std::uint8_t width_;
  Convert convert_;
  const Source* values_ = nullptr;
};

template <typename Source, typename Convert>
std::unique_ptr<ColumnEncoder> fixed_size(int width, Convert convert) {
  return std::make_unique<FixedSizeEncoder<Source, Convert>>(width, std::move(convert));
}

// Booleans are bits in Arrow, one per value.
class BitEncoder final : public ColumnEncoder {
 public:
  std::size_t bound(std::int64_t begin, std::int64_t end) const override {
    return static_cast<std::size_t>(end - begin) * 2;
  }
  std::uint8_t* write_value(std::uint8_t* out, std::int64_t row) const override {
    const std::int64_t bit = offset_ + row;
    out[0] = 1;
    out[1] = (bits_[bit >> 3] >> (bit & 7)) & 1;
    return out + 2;
  }
  std::uint8_t* write_null(std::uint8_t* out) const override {
    out[0] = 0;
    return out + 1;
  }

 private:
  void bind_values(const arrow::ArrayData& column) override {
    bits_ = column.buffers[1]->data();
    offset_ = column.offset;
  }
  const std::uint8_t* bits_ = nullptr;
  std::int64_t offset_ = 0;
};

// A GUID travels as its 16 stored bytes, the first three fields
// little-endian; the generator's uuid bytes are in that order already.
struct GuidBytes {
  std::uint8_t bytes[16];
};

// Arrow's decimal128: a 128-bit two's complement integer, low word first.
struct Decimal128Bytes {
  std::uint64_t low;
  std::uint64_t high;
};

// A decimal value: a sign byte (1 for positive) and the magnitude,
// little-endian, in the declared precision's width.
void write_decimal(std::uint64_t low, std::uint64_t high, bool negative, int magnitude_bytes,
                   const SqlType& type, std::uint8_t* out) {
  if (negative) {  // the magnitude of a two's complement value
    low = ~low + 1;
    high = ~high + (low == 0 ? 1 : 0);
  }
  const bool fits = magnitude_bytes >= 16 ||
                    (magnitude_bytes >= 8 ? (high >> (8 * (magnitude_bytes - 8))) == 0
                                          : high == 0 && (low >> (8 * magnitude_bytes)) == 0);
  if (!fits) out_of_range(type);
  out[0] = negative ? 0 : 1;
  for (int i = 0; i < magnitude_bytes; ++i) {
    out[1 + i] = static_cast<std::uint8_t>(i < 8 ? low >> (8 * i) : high >> (8 * (i - 8)));
  }
}

// --- Times ----------------------------------------------------------------------------------

// A point in time as the day since 1970-01-01 and the 100-ns steps into it.
struct DayAndTime {
  std::int64_t day;
  std::int64_t hundred_ns;
};

// Splits a count of `units_per_second` units since 1970-01-01 midnight.
DayAndTime split_timestamp(std::int64_t value, std::int64_t units_per_second) {
  const std::int64_t units_per_day = units_per_second * kSecondsPerDay;
  const std::int64_t day = floor_div(value, units_per_day);
  const std::int64_t into_day = value - day * units_per_day;
  const std::int64_t hundred_ns = units_per_second >= kHundredNsPerSecond
                                      ? into_day / (units_per_second / kHundredNsPerSecond)
                                      : into_day * (kHundredNsPerSecond / units_per_second);
  return {day, hundred_ns};
}

std::int64_t units_per_second(arrow::TimeUnit::type unit) {
  switch (unit) {
    case arrow::TimeUnit::SECOND:
      return 1;
    case arrow::TimeUnit::MILLI:
      return 1'000;
    case arrow::TimeUnit::MICRO:
      return 1'000'000;
    case arrow::TimeUnit::NANO:
    default:
      return 1'000'000'000;
  }
}

// The time of day in the declared fraction digits; finer digits are dropped.
std::uint8_t* write_time_of_day(std::uint8_t* out, std::int64_t hundred_ns, int scale) {
  return store_le(out, static_cast<std::uint64_t>(hundred_ns / pow10(7 - scale)),
                  static_cast<std::size_t>(time_value_bytes(scale)));
}

std::uint8_t* write_date(std::uint8_t* out, std::int64_t day_since_1970, const SqlType& type) {
  const std::int64_t day = day_since_1970 + kDaysFromYearOneTo1970;
  if (day < 0 || day > kLastDayFromYearOne) out_of_range(type);
  return store_le(out, static_cast<std::uint64_t>(day), 3);
}

// datetime: days since 1900-01-01 and 1/300 s steps into the day, rounded
// to the nearest step.
void write_datetime(std::uint8_t* out, DayAndTime at, const SqlType& type) {
  std::int64_t day = at.day + kDaysFrom1900To1970;
  std::int64_t ticks = (at.hundred_ns * 3 + 50'000) / 100'000;
  if (ticks == kDateTimeTicksPerDay) ++day, ticks = 0;
  if (day < kFirstDayFrom1900 || day > kLastDayFrom1900) out_of_range(type);
  store_le(store_le(out, static_cast<std::uint64_t>(day), 4), static_cast<std::uint64_t>(ticks), 4);
}

template <typename Source>
std::unique_ptr<ColumnEncoder> time_encoder(std::int64_t per_second, const SqlType& type) {
  const int scale = type.scale;
  return fixed_size<Source>(time_value_bytes(scale), [=](Source value, std::uint8_t* out) {
    const std::int64_t units = static_cast<std::int64_t>(value);
    if (units < 0 || units >= per_second * kSecondsPerDay) out_of_range(type);
    write_time_of_day(out, split_timestamp(units, per_second).hundred_ns, scale);
  });
}

std::unique_ptr<ColumnEncoder> timestamp_encoder(std::int64_t per_second, const SqlType& type) {
  const int scale = type.scale;
  switch (type.kind) {
    case SqlTypeKind::kDateTime2:
      return fixed_size<std::int64_t>(
          time_value_bytes(scale) + 3, [=](std::int64_t value, std::uint8_t* out) {
            const DayAndTime at = split_timestamp(value, per_second);
            write_date(write_time_of_day(out, at.hundred_ns, scale), at.day, type);
          });
    case SqlTypeKind::kDateTimeOffset:
      // The time is UTC, and the offset (minutes, 2 bytes) zero.
      return fixed_size<std::int64_t>(
          time_value_bytes(scale) + 5, [=](std::int64_t value, std::uint8_t* out) {
            const DayAndTime at = split_timestamp(value, per_second);
            store_le(write_date(write_time_of_day(out, at.hundred_ns, scale), at.day, type), 0, 2);
          });
    case SqlTypeKind::kDateTime:
    default:
      return fixed_size<std::int64_t>(8, [=](std::int64_t value, std::uint8_t* out) {
        write_datetime(out, split_timestamp(value, per_second), type);
      });
  }
}

// --- Values of varying size -----------------------------------------------------------------

// The values of a binary or string column with offsets of type Offset.
template <typename Offset>
struct OffsetValues {
  const Offset* offsets = nullptr;
  const char* data = nullptr;

  void bind(const arrow::ArrayData& column) {
    offsets = column.GetValues<Offset>(1);
    data = column.buffers[2] ? column.GetValues<char>(2, 0) : "";
  }
  std::string_view at(std::int64_t row) const {
    return {data + offsets[row], static_cast<std::size_t>(offsets[row + 1] - offsets[row])};
  }
  std::size_t bytes(std::int64_t begin, std::int64_t end) const {
    return static_cast<std::size_t>(offsets[end] - offsets[begin]);
  }
};

// The values of a fixed_size_binary column.
struct FixedWidthValues {
  std::size_t width = 0;
  const char* data = nullptr;

  void bind(const arrow::ArrayData& column) {
    data = column.GetValues<char>(1, 0) + column.offset * static_cast<std::int64_t>(width);
  }
  std::string_view at(std::int64_t row) const { return {data + row * width, width}; }
  std::size_t bytes(std::int64_t begin, std::int64_t end) const {
    return static_cast<std::size_t>(end - begin) * width;
  }
};

enum class Form { kBytes, kUtf16, kWindows1252 };

// Text or bytes: a 2-byte length and the value for the types of a declared
// length, or for the (max) types a PLP value: its 8-byte total length, one
// chunk (4-byte length and bytes) and the 4-byte zero that ends the chunks.
template <typename Values, Form form>
class VariableSizeEncoder final : public ColumnEncoder {
 public:
  VariableSizeEncoder(Values values, const SqlType& type)
      : values_(values),
        type_(type),
        // nvarchar(n) and nchar(n) hold n UTF-16 code units: 2n bytes.
        largest_bytes_(type.is_max() ? 0
                                     : static_cast<std::size_t>(type.length) *
                                           (form == Form::kUtf16 ? 2 : 1)) {}

  std::size_t bound(std::int64_t begin, std::int64_t end) const override {
    constexpr std::size_t kBytesPerInputByte = form == Form::kUtf16 ? 2 : 1;
    const std::size_t per_value = type_.is_max()            ? 16
                                  : type_.is_fixed_length() ? 2 + largest_bytes_
                                                            : 2;
    return values_.bytes(begin, end) * kBytesPerInputByte +
           static_cast<std::size_t>(end - begin) * per_value;
  }

  std::uint8_t* write_value(std::uint8_t* out, std::int64_t row) const override {
    const std::string_view value = values_.at(row);
    if (!type_.is_max()) {
      std::uint8_t* end = encode(value, out + 2);
      auto bytes = static_cast<std::size_t>(end - (out + 2));
      if (bytes > largest_bytes_) {
        throw std::overflow_error("String or binary data would be truncated in a column of type " +
                                  type_.name());
      }
      if (type_.is_fixed_length()) {  // padded with spaces, as char and nchar store values
        end = pad_with_spaces(end, largest_bytes_ - bytes);
        bytes = largest_bytes_;
      }
      store_le(out, bytes, 2);
      return end;
    }
    std::uint8_t* const end = encode(value, out + 12);
    const auto bytes = static_cast<std::uint64_t>(end - (out + 12));
    if (bytes == 0) {  // no chunk: the total length, then the terminator
      return store_le(store_le(out, 0, 8), 0, 4);
    }
    store_le(store_le(out, bytes, 8), bytes, 4);
    return store_le(end, 0, 4);
  }

  std::uint8_t* write_null(std::uint8_t* out) const override {
    if (type_.is_max()) return store_le(out, kPlpNull, 8);
    return store_le(out, kShortLengthNull, 2);
  }

 private:
  void bind_values(const arrow::ArrayData& column) override { values_.bind(column); }

  static std::uint8_t* pad_with_spaces(std::uint8_t* out, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; ++i) {
      out[i] = (form == Form::kUtf16 && i % 2 == 1) ? 0 : ' ';  // UTF-16LE: 0x20 0x00
    }
    return out + bytes;
  }

  static std::uint8_t* encode(std::string_view value, std::uint8_t* out) {
    if constexpr (form == Form::kUtf16) return write_utf16le(value, out);
    if constexpr (form == Form::kWindows1252) return write_windows1252(value, out);
    return store_bytes(out, value.data(), value.size());
  }

  Values values_;
  SqlType type_;
  std::size_t largest_bytes_;
};

template <Form form, typename Values>
std::unique_ptr<ColumnEncoder> variable_size(Values values, const SqlType& type) {
  return std::make_unique<VariableSizeEncoder<Values, form>>(values, type);
}

template <Form form>
std::unique_ptr<ColumnEncoder> from_binary_like(const arrow::DataType& arrow_type,
                                                const SqlType& type) {
  switch (arrow_type.id()) {
    case arrow::Type::STRING:
    case arrow::Type::BINARY:
      return variable_size<form>(OffsetValues<std::int32_t>{}, type);
    case arrow::Type::LARGE_STRING:
    case arrow::Type::LARGE_BINARY:
      return variable_size<form>(OffsetValues<std::int64_t>{}, type);
    case arrow::Type::FIXED_SIZE_BINARY:
    default: {
      FixedWidthValues values;
      values.width = static_cast<std::size_t>(
          static_cast<const arrow::FixedSizeBinaryType&>(arrow_type).byte_width());
      return variable_size<form>(values, type);
    }
  }
}

// --- Integers -------------------------------------------------------------------------------

// Whether every value of an Arrow integer type fits the declared integer.
bool integer_fits(const arrow::DataType& arrow_type, SqlTypeKind kind) {
  const auto& integer = static_cast<const arrow::IntegerType&>(arrow_type);
  const int bits = integer.bit_width();
  switch (kind) {
    case SqlTypeKind::kTinyInt:  // 0 to 255
      return !integer.is_signed() && bits <= 8;
    case SqlTypeKind::kSmallInt:
      return integer.is_signed() ? bits <= 16 : bits <= 8;
    case SqlTypeKind::kInt:
      return integer.is_signed() ? bits <= 32 : bits <= 16;
    case SqlTypeKind::kBigInt:
      return integer.is_signed() ? bits <= 64 : bits <= 32;
    default:
      return false;
  }
}

int integer_bytes(SqlTypeKind kind) {
  switch (kind) {
    case SqlTypeKind::kTinyInt:
      return 1;
    case SqlTypeKind::kSmallInt:
      return 2;
    case SqlTypeKind::kInt:
      return 4;
    case SqlTypeKind::kBigInt:
    default:
      return 8;
  }
}

template <typename Source>
std::unique_ptr<ColumnEncoder> integer_encoder(int width) {
  // Two's complement: the low bytes of the value widened to 64 bits.
  return fixed_size<Source>(width, [width](Source value, std::uint8_t* out) {
    store_le(out, static_cast<std::uint64_t>(static_cast<std::int64_t>(value)),
             static_cast<std::size_t>(width));
  });
}

std::unique_ptr<ColumnEncoder> make_integer_encoder(const arrow::DataType& arrow_type, int width) {
  switch (arrow_type.id()) {
    case arrow::Type::INT8:
      return integer_encoder<std::int8_t>(width);
    case arrow::Type::INT16:
      return integer_encoder<std::int16_t>(width);
    case arrow::Type::INT32:
      return integer_encoder<std::int32_t>(width);
    case arrow::Type::INT64:
      return integer_encoder<std::int64_t>(width);
    case arrow::Type::UINT8:
      return integer_encoder<std::uint8_t>(width);
    case arrow::Type::UINT16:
      return integer_encoder<std::uint16_t>(width);
    case arrow::Type::UINT32:
    default:
      return integer_encoder<std::uint32_t>(width);
  }
}

// --- Dictionaries ---------------------------------------------------------------------------

// A dictionary column: each row's value is the dictionary's value at the
// row's index, written by the encoder of the dictionary's values.
template <typename Index>
class DictionaryEncoder final : public ColumnEncoder {
 public:
  explicit DictionaryEncoder(std::unique_ptr<ColumnEncoder> values) : values_(std::move(values)) {}

  // The bounds of the values the rows point at; a null row's index may be
  // anything and is not looked at.
  std::size_t bound(std::int64_t begin, std::int64_t end) const override {
    std::size_t bytes = 0;
    for (std::int64_t row = begin; row < end; ++row) {
      if (is_null(row)) continue;
      const std::int64_t at = index(row);
      if (at < 0 || at >= dictionary_length_) {
        throw std::invalid_argument("a dictionary index is outside the dictionary");
      }
      bytes += values_->bound(at, at + 1);
    }
    // A null's form is never longer than 8 bytes (see write_null).
    return bytes + static_cast<std::size_t>(end - begin) * 8;
  }

  std::uint8_t* write_value(std::uint8_t* out, std::int64_t row) const override {
    return values_->write_value(out, index(row));
  }

  std::uint8_t* write_null(std::uint8_t* out) const override { return values_->write_null(out); }

 private:
  void bind_values(const arrow::ArrayData& column) override {
    values_->bind(*column.dictionary);
    dictionary_length_ = column.dictionary->length;
    indices_ = column.GetValues<Index>(1);
    values_may_be_null_ = column.dictionary->GetNullCount() != 0;
  }

  bool value_is_null(std::int64_t row) const override { return values_->is_null(index(row)); }

  std::int64_t index(std::int64_t row) const { return static_cast<std::int64_t>(indices_[row]); }

  std::unique_ptr<ColumnEncoder> values_;
  const Index* indices_ = nullptr;
  std::int64_t dictionary_length_ = 0;
};

template <typename Index>
std::unique_ptr<ColumnEncoder> dictionary_of(std::unique_ptr<ColumnEncoder> values) {
  return std::make_unique<DictionaryEncoder<Index>>(std::move(values));
}

// The encoder of a dictionary column whose values `values` encodes.
std::unique_ptr<ColumnEncoder> dictionary_encoder(const arrow::DictionaryType& type,
                                                  std::unique_ptr<ColumnEncoder> values) {
  switch (type.index_type()->id()) {
    case arrow::Type::INT8:
      return dictionary_of<std::int8_t>(std::move(values));
    case arrow::Type::UINT8:
      return dictionary_of<std::uint8_t>(std::move(values));
    case arrow::Type::INT16:
      return dictionary_of<std::int16_t>(std::move(values));
    case arrow::Type::UINT16:
      return dictionary_of<std::uint16_t>(std::move(values));
    case arrow::Type::INT32:
      return dictionary_of<std::int32_t>(std::move(values));
    case arrow::Type::UINT32:
      return dictionary_of<std::uint32_t>(std::move(values));
    case arrow::Type::UINT64:
      return dictionary_of<std::uint64_t>(std::move(values));
    case arrow::Type::INT64:
    default:
      return dictionary_of<std::int64_t>(std::move(values));
  }
}

// --- Choosing an encoder --------------------------------------------------------------------

bool is_text(arrow::Type::type id) {
  return id == arrow::Type::STRING || id == arrow::Type::LARGE_STRING;
}

bool is_binary(arrow::Type::type id) {
  return id == arrow::Type::BINARY || id == arrow::Type::LARGE_BINARY ||
         id == arrow::Type::FIXED_SIZE_BINARY;
}

bool is_integer(arrow::Type::type id) {
  return id == arrow::Type::INT8 || id == arrow::Type::INT16 || id == arrow::Type::INT32 ||
         id == arrow::Type::INT64 || id == arrow::Type::UINT8 || id == arrow::Type::UINT16 ||
         id == arrow::Type::UINT32;
}

// The encoder, or null when the declared type does not fit the Arrow type.
std::unique_ptr<ColumnEncoder> encoder_for(const arrow::DataType& arrow_type, const SqlType& type) {
  const arrow::Type::type id = arrow_type.id();
  switch (type.kind) {
    case SqlTypeKind::kTinyInt:
    case SqlTypeKind::kSmallInt:
    case SqlTypeKind::kInt:
    case SqlTypeKind::kBigInt:
      if (is_integer(id) && integer_fits(arrow_type, type.kind)) {
        return make_integer_encoder(arrow_type, integer_bytes(type.kind));
      }
      if (id == arrow::Type::DURATION && type.kind == SqlTypeKind::kBigInt &&
          static_cast<const arrow::DurationType&>(arrow_type).unit() == arrow::TimeUnit::MICRO) {
        return integer_encoder<std::int64_t>(8);  // microseconds, as load stores them
      }
      return nullptr;
    case SqlTypeKind::kBit:
      return id == arrow::Type::BOOL ? std::make_unique<BitEncoder>() : nullptr;
    case SqlTypeKind::kReal:
      if (id != arrow::Type::FLOAT) return nullptr;
      return fixed_size<float>(4, [](float v, std::uint8_t* out) { store_native(out, v); });
    case SqlTypeKind::kFloat:
      if (id == arrow::Type::FLOAT) {
        return fixed_size<float>(
            8, [](float v, std::uint8_t* out) { store_native(out, static_cast<double>(v)); });
      }
      if (id != arrow::Type::DOUBLE) return nullptr;
      return fixed_size<double>(8, [](double v, std::uint8_t* out) { store_native(out, v); });
    case SqlTypeKind::kDecimal: {
      const int magnitude = decimal_value_bytes(type.precision) - 1;
      if (id == arrow::Type::UINT64 && type.scale == 0 && type.precision >= 20) {
        return fixed_size<std::uint64_t>(magnitude + 1, [=](std::uint64_t v, std::uint8_t* out) {
          write_decimal(v, 0, false, magnitude, type, out);
        });
      }
      if (id != arrow::Type::DECIMAL128) return nullptr;
      const auto& decimal = static_cast<const arrow::Decimal128Type&>(arrow_type);
      if (decimal.scale() != type.scale || decimal.precision() > type.precision) return nullptr;
      return fixed_size<Decimal128Bytes>(
          magnitude + 1, [=](const Decimal128Bytes& v, std::uint8_t* out) {
            const bool negative = (v.high >> 63) != 0;
            write_decimal(v.low, v.high, negative, magnitude, type, out);
          });
    }
    case SqlTypeKind::kNVarChar:
    case SqlTypeKind::kNChar:
      return is_text(id) ? from_binary_like<Form::kUtf16>(arrow_type, type) : nullptr;
    case SqlTypeKind::kVarChar:
    case SqlTypeKind::kChar:
      return is_text(id) ? from_binary_like<Form::kWindows1252>(arrow_type, type) : nullptr;
    case SqlTypeKind::kVarBinary:
      return is_binary(id) ? from_binary_like<Form::kBytes>(arrow_type, type) : nullptr;
    case SqlTypeKind::kUniqueIdentifier:
      if (id != arrow::Type::FIXED_SIZE_BINARY ||
          static_cast<const arrow::FixedSizeBinaryType&>(arrow_type).byte_width() != 16) {
        return nullptr;
      }
      return fixed_size<GuidBytes>(
          16, [](const GuidBytes& v, std::uint8_t* out) { store_bytes(out, v.bytes, 16); });
    case SqlTypeKind::kDate:
      if (id != arrow::Type::DATE32) return nullptr;
      return fixed_size<std::int32_t>(
          3, [=](std::int32_t day, std::uint8_t* out) { write_date(out, day, type); });
    case SqlTypeKind::kTime: {
      if (id == arrow::Type::TIME64) {
        const auto unit = static_cast<const arrow::Time64Type&>(arrow_type).unit();
        return time_encoder<std::int64_t>(units_per_second(unit), type);
      }
      if (id != arrow::Type::TIME32) return nullptr;
      const auto unit = static_cast<const arrow::Time32Type&>(arrow_type).unit();
      return time_encoder<std::int32_t>(units_per_second(unit), type);
    }
    case SqlTypeKind::kDateTime2:
    case SqlTypeKind::kDateTimeOffset:
    case SqlTypeKind::kDateTime:
      if (id != arrow::Type::TIMESTAMP) return nullptr;
      // A timestamp with a time zone holds UTC: it is served as UTC wall time.
      return timestamp_encoder(
          units_per_second(static_cast<const arrow::TimestampType&>(arrow_type).unit()), type);
  }
  return nullptr;
}

}  // namespace

void ColumnEncoder::bind(const arrow::ArrayData& column) {
  const bool has_validity = column.buffers[0] != nullptr && column.null_count != 0;
  validity_ = has_validity ? column.buffers[0]->data() : nullptr;
  validity_offset_ = column.offset;
  bind_values(column);
}

std::unique_ptr<ColumnEncoder> make_column_encoder(const std::string& column_name,
                                                   const arrow::DataType& arrow_type,
                                                   const SqlType& sql_type) {
  std::unique_ptr<ColumnEncoder> encoder;
  if (arrow_type.id() == arrow::Type::DICTIONARY) {
    const auto& dictionary = static_cast<const arrow::DictionaryType&>(arrow_type);
    auto values = encoder_for(*dictionary.value_type(), sql_type);
    if (values) encoder = dictionary_encoder(dictionary, std::move(values));
  } else {
    encoder = encoder_for(arrow_type, sql_type);
  }
  if (!encoder) {
    throw std::invalid_argument("column '" + vexal::text::printable(column_name) + "' of type " +
                                arrow_type.ToString() + " cannot be served as " + sql_type.name());
  }
  return encoder;
}

}  // namespace vexal::tds
