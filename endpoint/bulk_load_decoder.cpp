#include "bulk_load_decoder.h"

#include <arrow/builder.h>
#include <arrow/util/decimal.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "tds_constants.h"
#include "text_encoding.h"

namespace vexal::tds {

namespace {

constexpr std::int64_t kMicrosecondsPerDay = 86'400'000'000;
constexpr std::int64_t kDaysFrom1900To1970 = 25567;

// The bytes end inside a token: it is decoded again once the next packet has come.
struct Incomplete {};

// Little-endian reads over the bytes fed so far.
class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  std::size_t position() const { return at_; }
  const std::uint8_t* take(std::size_t count) {
    if (size_ - at_ < count) throw Incomplete{};
    const std::uint8_t* start = data_ + at_;
    at_ += count;
    return start;
  }
  std::uint8_t u8() { return *take(1); }
  std::uint16_t u16() { return static_cast<std::uint16_t>(little(take(2), 2)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(little(take(4), 4)); }
  std::uint64_t u64() { return little(take(8), 8); }

  static std::uint64_t little(const std::uint8_t* bytes, std::size_t count) {
    std::uint64_t value = 0;
    for (std::size_t k = count; k-- > 0;) value = (value << 8) | bytes[k];
    return value;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

std::string utf8_name(Reader& reader, std::size_t characters) {
  std::string name;
  append_utf8_of_utf16le(reader.take(2 * characters), 2 * characters, name);
  return name;
}

}  // namespace

// How a value is framed on the wire, and what it is.
enum class Framing { kFixed, kByteLength, kShortLength, kPlp, kTextPointer };
enum class Value {
  kUInt8,
  kInt16,
  kInt32,
  kInt64,
  kBool,
  kFloat32,
  kFloat64,
  kDecimal,
  kGuid,
  kDate,
  kTime,
  kDateTime2,
  kDateTimeOffset,
  kDateTime,
  kSmallDateTime,
  kWideText,
  kNarrowText,
  kBinary,
};

struct BulkLoadDecoder::Column {
  std::string name;
  Framing framing = Framing::kFixed;
  std::size_t fixed_size = 0;
  Value value = Value::kInt32;
  int precision = 0;
  int scale = 0;
  std::size_t max_length = 0;  // the bytes a short-length value may take, as TYPE_INFO declares
  std::shared_ptr<arrow::DataType> arrow_type;
  std::unique_ptr<arrow::ArrayBuilder> builder;
  // Values the builder takes before it must grow: reserved ahead, so that each value is
  // appended without a check of its own.
  std::int64_t room = 0;
  // The value found in the row being decoded, appended once the whole row is there.
  const std::uint8_t* found = nullptr;
  std::size_t found_length = 0;
  bool found_null = false;
  std::string joined;     // a PLP value's chunks, joined
  std::string converted;  // a text value turned into UTF-8
};

namespace {

using Column = BulkLoadDecoder::Column;

// The Arrow type and the width of a number whose TYPE_INFO gives its length.
void number_of_width(Column& column, DataType type, std::size_t width) {
  const bool is_float = type == DataType::kFloatN;
  const bool is_bit = type == DataType::kBitN;
  if (is_bit && width == 1) {
    column.value = Value::kBool;
  } else if (is_float && (width == 4 || width == 8)) {
    column.value = width == 4 ? Value::kFloat32 : Value::kFloat64;
  } else if (type == DataType::kDateTimeN && (width == 4 || width == 8)) {
    column.value = width == 4 ? Value::kSmallDateTime : Value::kDateTime;
  } else if (type == DataType::kIntN && (width == 1 || width == 2 || width == 4 || width == 8)) {
    column.value = width == 1   ? Value::kUInt8
                   : width == 2 ? Value::kInt16
                   : width == 4 ? Value::kInt32
                                : Value::kInt64;
  } else {
    throw BulkLoadRefused("column '" + column.name + "' has a TYPE_INFO length of " +
                          std::to_string(width) + " for type 0x" +
                          std::to_string(static_cast<int>(type)));
  }
  column.fixed_size = width;
}

// Reads a column's TYPE_INFO, choosing how its values are framed and stored.
void read_type_info(Reader& reader, Column& column) {
  const auto type = static_cast<DataType>(reader.u8());
  const auto fixed = [&](Value value, std::size_t size) {
    column.framing = Framing::kFixed, column.value = value, column.fixed_size = size;
  };
  switch (type) {
    case DataType::kInt1:
      return fixed(Value::kUInt8, 1);
    case DataType::kInt2:
      return fixed(Value::kInt16, 2);
    case DataType::kInt4:
      return fixed(Value::kInt32, 4);
    case DataType::kInt8:
      return fixed(Value::kInt64, 8);
    case DataType::kBit:
      return fixed(Value::kBool, 1);
    case DataType::kFloat4:
      return fixed(Value::kFloat32, 4);
    case DataType::kFloat8:
      return fixed(Value::kFloat64, 8);
    case DataType::kDateTime:
      return fixed(Value::kDateTime, 8);
    case DataType::kDateTime4:
      return fixed(Value::kSmallDateTime, 4);
    case DataType::kIntN:
    case DataType::kBitN:
    case DataType::kFloatN:
    case DataType::kDateTimeN:
      column.framing = Framing::kByteLength;
      return number_of_width(column, type, reader.u8());
    case DataType::kGuid:
      column.framing = Framing::kByteLength, column.value = Value::kGuid;
      if (reader.u8() != 16) throw BulkLoadRefused("a uniqueidentifier not 16 bytes long");
      return;
    case DataType::kDecimalN:
    case DataType::kNumericN:
      column.framing = Framing::kByteLength, column.value = Value::kDecimal;
      reader.u8();  // the largest value's bytes, which the precision implies
      column.precision = reader.u8();
      column.scale = reader.u8();
      if (column.precision < 1 || column.precision > 38 || column.scale > column.precision) {
        throw BulkLoadRefused("column '" + column.name + "' has a decimal(" +
                              std::to_string(column.precision) + "," +
                              std::to_string(column.scale) + ")");
      }
      return;
    case DataType::kDateN:
      column.framing = Framing::kByteLength, column.value = Value::kDate;
      return;
    case DataType::kTimeN:
    case DataType::kDateTime2N:
    case DataType::kDateTimeOffsetN:
      column.framing = Framing::kByteLength;
      column.value = type == DataType::kTimeN        ? Value::kTime
                     : type == DataType::kDateTime2N ? Value::kDateTime2
                                                     : Value::kDateTimeOffset;
      column.scale = reader.u8();
      if (column.scale > 7) throw BulkLoadRefused("a time type of more than 7 fraction digits");
      return;
    case DataType::kBigVarChar:
    case DataType::kBigChar:
    case DataType::kNVarChar:
    case DataType::kNChar:
    case DataType::kBigVarBinary:
    case DataType::kBigBinary: {
      const std::uint16_t length = reader.u16();
      column.framing = length == kPlpLength ? Framing::kPlp : Framing::kShortLength;
      column.max_length = length;
      const bool wide = type == DataType::kNVarChar || type == DataType::kNChar;
      const bool binary = type == DataType::kBigVarBinary || type == DataType::kBigBinary;
      column.value = binary ? Value::kBinary : wide ? Value::kWideText : Value::kNarrowText;
      if (!binary) reader.take(5);  // the collation: the server's code page is Windows-1252
      return;
    }
    case DataType::kText:
    case DataType::kNText:
    case DataType::kImage: {
      reader.u32();  // the largest length
      column.framing = Framing::kTextPointer;
      column.value = type == DataType::kImage   ? Value::kBinary
                     : type == DataType::kNText ? Value::kWideText
                                                : Value::kNarrowText;
      if (type != DataType::kImage) reader.take(5);
      const std::uint8_t parts = reader.u8();  // the table's name, part by part
      for (std::uint8_t part = 0; part < parts; ++part) reader.take(2 * reader.u16());
      return;
    }
    default:
      throw BulkLoadRefused("a column of TDS type 0x" +
                            std::string(1, "0123456789abcdef"[static_cast<int>(type) >> 4]) +
                            std::string(1, "0123456789abcdef"[static_cast<int>(type) & 15]) +
                            ", which the endpoint does not store");
  }
}

std::shared_ptr<arrow::DataType> arrow_type_of(const Column& column) {
  switch (column.value) {
    case Value::kUInt8:
      return arrow::uint8();
    case Value::kInt16:
      return arrow::int16();
    case Value::kInt32:
      return arrow::int32();
    case Value::kInt64:
      return arrow::int64();
    case Value::kBool:
      return arrow::boolean();
    case Value::kFloat32:
      return arrow::float32();
    case Value::kFloat64:
      return arrow::float64();
    case Value::kDecimal:
      return arrow::decimal128(column.precision, column.scale);
    case Value::kGuid:
      return arrow::fixed_size_binary(16);
    case Value::kDate:
      return arrow::date32();
    case Value::kTime:
      return arrow::time64(arrow::TimeUnit::NANO);
    case Value::kDateTime2:
    case Value::kDateTimeOffset:
    case Value::kDateTime:
    case Value::kSmallDateTime:
      return arrow::timestamp(arrow::TimeUnit::MICRO);
    case Value::kWideText:
    case Value::kNarrowText:
      return arrow::utf8();
    case Value::kBinary:
      return arrow::binary();
  }
  throw BulkLoadRefused("a column of no Arrow type");
}

// The most bytes a value of the column takes on the wire, its length prefix included; 0
// for a value of no bound (PLP and text pointer values).
std::size_t longest_value(const Column& column) {
  switch (column.framing) {
    case Framing::kFixed:
      return column.fixed_size;
    case Framing::kByteLength:
      return 1 + 255;
    case Framing::kShortLength:
      return 2 + column.max_length;
    case Framing::kPlp:
    case Framing::kTextPointer:
      return 0;
  }
  return 0;
}

// Finds the next value of `column` in the row, without storing it.
[[gnu::always_inline]] inline void locate(Reader& reader, Column& column) {
  column.found_null = false;
  switch (column.framing) {
    case Framing::kFixed:
      column.found_length = column.fixed_size;
      column.found = reader.take(column.fixed_size);
      return;
    case Framing::kByteLength:
      column.found_length = reader.u8();
      column.found_null = column.found_length == 0;
      column.found = reader.take(column.found_length);
      return;
    case Framing::kShortLength:
      column.found_length = reader.u16();
      column.found_null = column.found_length == kShortLengthNull;
      if (column.found_null) column.found_length = 0;
      if (column.found_length > column.max_length) [[unlikely]] {
        throw BulkLoadRefused("column '" + column.name + "' has a value of " +
                              std::to_string(column.found_length) + " bytes, longer than the " +
                              std::to_string(column.max_length) + " its TYPE_INFO declares");
      }
      column.found = reader.take(column.found_length);
      return;
    case Framing::kPlp: {
      const std::uint64_t total = reader.u64();
      column.found_null = total == kPlpNull;
      column.found_length = 0;
      if (column.found_null) return;
      // Most values come in one chunk, read where it lies; only more are joined.
      const std::uint32_t first = reader.u32();
      column.found = reader.take(first);
      column.found_length = first;
      if (first == 0) return;
      std::uint32_t chunk = reader.u32();
      if (chunk == 0) return;
      column.joined.assign(reinterpret_cast<const char*>(column.found), first);
      for (; chunk != 0; chunk = reader.u32()) {
        const std::uint8_t* bytes = reader.take(chunk);
        column.joined.append(reinterpret_cast<const char*>(bytes), chunk);
      }
      column.found = reinterpret_cast<const std::uint8_t*>(column.joined.data());
      column.found_length = column.joined.size();
      return;
    }
    case Framing::kTextPointer: {
      const std::uint8_t pointer = reader.u8();
      column.found_null = pointer == 0;
      column.found_length = 0;
      if (!column.found_null) {
        reader.take(pointer + 8);  // the text pointer and its timestamp
        column.found_length = reader.u32();
        column.found = reader.take(column.found_length);
      }
      return;
    }
  }
}

std::int64_t time_units(const std::uint8_t* bytes, std::size_t count) {
  return static_cast<std::int64_t>(Reader::little(bytes, count));
}

std::int64_t microseconds_of(std::int64_t units, int scale) {
  static constexpr std::int64_t kPowers[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000};
  return scale >= 6 ? units / kPowers[scale - 6] : units * kPowers[6 - scale];
}

// A datetime2 or datetimeoffset value: a time of day, then 3 bytes of days since 0001-01-01.
std::int64_t timestamp_of(const Column& column, std::size_t time_bytes) {
  if (column.found_length < time_bytes + 3) throw BulkLoadRefused("a short date and time value");
  const std::int64_t days =
      static_cast<std::int64_t>(Reader::little(column.found + time_bytes, 3)) -
      kDaysFromYearOneTo1970;
  return days * kMicrosecondsPerDay +
         microseconds_of(time_units(column.found, time_bytes), column.scale);
}

// Values reserved at a time where no batch size is known (a parameter array's).
constexpr std::int64_t kReserveStep = 4096;

template <typename Builder, typename Value>
arrow::Status unsafe_append(Builder& builder, const Value& value) {
  builder.UnsafeAppend(value);
  return arrow::Status::OK();
}

[[gnu::always_inline]] inline arrow::Status append_found(Column& column) {
  arrow::ArrayBuilder& builder = *column.builder;
  if (column.room == 0) {
    ARROW_RETURN_NOT_OK(builder.Reserve(kReserveStep));
    column.room = kReserveStep;
  }
  --column.room;
  if (column.found_null) return builder.AppendNull();
  const std::uint8_t* at = column.found;
  const std::size_t length = column.found_length;
  const auto checked = [&](std::size_t expected) {
    if (length != expected) [[unlikely]] {
      throw BulkLoadRefused("column '" + column.name + "' has a value of " +
                            std::to_string(length) + " bytes where " + std::to_string(expected) +
                            " were declared");
    }
  };
  switch (column.value) {
    case Value::kUInt8:
      checked(1);
      return unsafe_append(static_cast<arrow::UInt8Builder&>(builder), at[0]);
    case Value::kInt16:
      checked(2);
      return unsafe_append(static_cast<arrow::Int16Builder&>(builder),
                           static_cast<std::int16_t>(Reader::little(at, 2)));
    case Value::kInt32:
      checked(4);
      return unsafe_append(static_cast<arrow::Int32Builder&>(builder),
                           static_cast<std::int32_t>(Reader::little(at, 4)));
    case Value::kInt64:
      checked(8);
      return unsafe_append(static_cast<arrow::Int64Builder&>(builder),
                           static_cast<std::int64_t>(Reader::little(at, 8)));
    case Value::kBool:
      checked(1);
      return unsafe_append(static_cast<arrow::BooleanBuilder&>(builder), at[0] != 0);
    case Value::kFloat32: {
      checked(4);
      float value;
      std::memcpy(&value, at, 4);
      return unsafe_append(static_cast<arrow::FloatBuilder&>(builder), value);
    }
    case Value::kFloat64: {
      checked(8);
      double value;
      std::memcpy(&value, at, 8);
      return unsafe_append(static_cast<arrow::DoubleBuilder&>(builder), value);
    }
    case Value::kDecimal: {
      if (length < 2 || length > 17) throw BulkLoadRefused("a decimal of a malformed length");
      std::uint8_t magnitude[16] = {};
      std::memcpy(magnitude, at + 1, length - 1);
      arrow::Decimal128 value(static_cast<std::int64_t>(Reader::little(magnitude + 8, 8)),
                              Reader::little(magnitude, 8));
      if (at[0] == 0) value.Negate();
      return unsafe_append(static_cast<arrow::Decimal128Builder&>(builder), value);
    }
    case Value::kGuid:
      checked(16);
      return unsafe_append(static_cast<arrow::FixedSizeBinaryBuilder&>(builder), at);
    case Value::kDate:
      checked(3);
      return unsafe_append(
          static_cast<arrow::Date32Builder&>(builder),
          static_cast<std::int32_t>(static_cast<std::int64_t>(Reader::little(at, 3)) -
                                    kDaysFromYearOneTo1970));
    case Value::kTime: {
      static constexpr std::int64_t kNanos[] = {1000000000, 100000000, 10000000, 1000000,
                                                100000,     10000,     1000,     100};
      return unsafe_append(static_cast<arrow::Time64Builder&>(builder),
                           time_units(at, length) * kNanos[column.scale]);
    }
    case Value::kDateTime2:
      return unsafe_append(static_cast<arrow::TimestampBuilder&>(builder),
                           timestamp_of(column, length - 3));
    case Value::kDateTimeOffset:  // the instant in UTC; the offset after it is the writer's own
      return unsafe_append(static_cast<arrow::TimestampBuilder&>(builder),
                           timestamp_of(column, length - 5));
    case Value::kDateTime: {
      checked(8);
      const auto days = static_cast<std::int32_t>(Reader::little(at, 4));
      const auto ticks = static_cast<std::int64_t>(Reader::little(at + 4, 4));  // of 1/300 s
      return unsafe_append(
          static_cast<arrow::TimestampBuilder&>(builder),
          (days - kDaysFrom1900To1970) * kMicrosecondsPerDay + (ticks * 10000 + 1) / 3);
    }
    case Value::kSmallDateTime: {
      checked(4);
      const auto days = static_cast<std::int64_t>(Reader::little(at, 2));
      const auto minutes = static_cast<std::int64_t>(Reader::little(at + 2, 2));
      return unsafe_append(
          static_cast<arrow::TimestampBuilder&>(builder),
          (days - kDaysFrom1900To1970) * kMicrosecondsPerDay + minutes * 60'000'000);
    }
    case Value::kWideText:
    case Value::kNarrowText: {
      auto& text = static_cast<arrow::StringBuilder&>(builder);
      const bool wide = column.value == Value::kWideText;
      // ASCII keeps its bytes (of UTF-16, the low ones); anything else is decoded.
      if (wide) {
        // Narrowed as it is checked; what is not ASCII is decoded again from the start.
        column.converted.resize(length / 2);
        char* narrow = column.converted.data();
        unsigned above_ascii = 0;
        for (std::size_t k = 0; k < length / 2; ++k) {
          const unsigned unit = at[2 * k] | (unsigned{at[2 * k + 1]} << 8);
          above_ascii |= unit;
          narrow[k] = static_cast<char>(unit);
        }
        if (above_ascii >= 0x80) {
          column.converted.clear();
          append_utf8_of_utf16le(at, length, column.converted);
        }
        return text.Append(column.converted);
      }
      bool ascii = true;
      for (std::size_t k = 0; k < length && ascii; ++k) ascii = at[k] < 0x80;
      if (ascii) {
        return text.Append(reinterpret_cast<const char*>(at), static_cast<std::int32_t>(length));
      }
      column.converted.clear();
      append_utf8_of_windows1252(at, length, column.converted);
      return text.Append(column.converted);
    }
    case Value::kBinary:
      return static_cast<arrow::BinaryBuilder&>(builder).Append(at,
                                                                static_cast<std::int32_t>(length));
  }
  throw BulkLoadRefused("a value of no kind");
}

// Text and binary: the values stored in a builder of strings or bytes, whose data grows apart
// from the values' count.
bool is_variable_length(Value value) {
  return value == Value::kWideText || value == Value::kNarrowText || value == Value::kBinary;
}

inline void ok_or_throw(const arrow::Status& status) {
  if (!status.ok()) [[unlikely]]
    throw std::runtime_error(status.ToString());
}

}  // namespace

ValueColumn::ValueColumn(const std::uint8_t* data, std::size_t size, std::size_t& taken)
    : column_(std::make_unique<Column>()) {
  Reader reader(data, size);
  try {
    read_type_info(reader, *column_);
  } catch (const Incomplete&) {
    throw BulkLoadRefused("a TYPE_INFO that runs past the message");
  }
  taken = reader.position();
  column_->arrow_type = arrow_type_of(*column_);
  ok_or_throw(
      arrow::MakeBuilder(arrow::default_memory_pool(), column_->arrow_type, &column_->builder));
}

ValueColumn::~ValueColumn() = default;

std::size_t ValueColumn::append(const std::uint8_t* data, std::size_t size) {
  Reader reader(data, size);
  try {
    locate(reader, *column_);
  } catch (const Incomplete&) {
    throw BulkLoadRefused("a value that runs past the message");
  }
  ok_or_throw(append_found(*column_));
  return reader.position();
}

std::size_t ValueColumn::last_length() const {
  return column_->found_null ? 0 : column_->found_length;
}

bool ValueColumn::last_was_null() const { return column_->found_null; }

std::shared_ptr<arrow::DataType> ValueColumn::type() const { return column_->arrow_type; }

std::shared_ptr<arrow::Array> ValueColumn::finish() {
  std::shared_ptr<arrow::Array> array;
  ok_or_throw(column_->builder->Finish(&array));
  column_->room = 0;
  return array;
}

BulkLoadDecoder::BulkLoadDecoder(std::int64_t rows_per_batch)
    : rows_per_batch_(std::max<std::int64_t>(rows_per_batch, 1)) {}
BulkLoadDecoder::~BulkLoadDecoder() = default;

void BulkLoadDecoder::feed(const std::uint8_t* data, std::size_t size) {
  std::size_t at = 0;
  // A token begun in an earlier packet is completed from the start of this one, a little at
  // a time; the bytes after it are decoded where they are, without being copied.
  while (!pending_.empty() && at < size) {
    const std::size_t earlier = pending_.size();
    const std::size_t more = std::min(size - at, std::max<std::size_t>(earlier, 256));
    pending_.insert(pending_.end(), data + at, data + at + more);
    // Only the token begun is decoded here: what follows it is decoded in place below.
    const std::size_t consumed = decode_tokens(pending_.data(), pending_.size(), 1);
    if (consumed >= earlier) {  // the token is whole: the rest is this packet's own
      at += consumed - earlier;
      pending_.clear();
      break;
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(consumed));
    at += more;
  }
  if (pending_.empty() && at < size) {
    const std::size_t consumed = decode_tokens(data + at, size - at);
    pending_.assign(data + at + consumed, data + size);
  }
}

std::size_t BulkLoadDecoder::decode_tokens(const std::uint8_t* data, std::size_t size,
                                           std::size_t most) {
  std::size_t consumed = 0;
  for (std::size_t tokens = 0; consumed < size && tokens < most; ++tokens) {
    if (done_) {
      // The last bytes of a long row count may come in the next packet; nothing else may.
      const std::size_t rest = size - consumed;
      if (rest > done_bytes_left_) {
        throw BulkLoadRefused("bytes after the DONE that ends a bulk load");
      }
      done_bytes_left_ -= rest;
      return size;
    }
    const std::size_t taken = decode_token(data + consumed, size - consumed);
    if (taken == 0) break;
    consumed += taken;
  }
  return consumed;
}

std::size_t BulkLoadDecoder::decode_token(const std::uint8_t* data, std::size_t size) {
  const auto token = static_cast<TokenType>(data[0]);
  try {
    switch (token) {
      case TokenType::kColMetadata:
        return decode_metadata(data, size);
      case TokenType::kRow:
        return decode_row(data, size, false);
      case TokenType::kNbcRow:
        return decode_row(data, size, true);
      case TokenType::kDone: {
        // Status, command and row count, which the server counts itself: in 8 bytes as TDS
        // 7.2 has it, or in 4 as older TDS and mssql-python's client send it. DONE ends the
        // message, so what follows its first 9 bytes is the rest of it.
        Reader reader(data, size);
        reader.take(1 + 2 + 2 + 4);
        const std::size_t rest = std::min<std::size_t>(size - reader.position(), 4);
        reader.take(rest);
        done_ = true;
        done_bytes_left_ = 4 - rest;
        return reader.position();
      }
      default:
        throw BulkLoadRefused("a token 0x" + std::to_string(static_cast<int>(data[0])) +
                              " in a bulk load");
    }
  } catch (const Incomplete&) {
    return 0;
  }
}

std::size_t BulkLoadDecoder::decode_metadata(const std::uint8_t* data, std::size_t size) {
  if (schema_ != nullptr) throw BulkLoadRefused("a second COLMETADATA in a bulk load");
  Reader reader(data, size);
  reader.u8();
  const std::uint16_t count = reader.u16();
  if (count == 0 || count == 0xFFFF) throw BulkLoadRefused("a bulk load of no columns");
  std::vector<std::unique_ptr<Column>> columns;
  for (std::uint16_t k = 0; k < count; ++k) {
    auto column = std::make_unique<Column>();
    reader.u32();  // the user type
    reader.u16();  // the flags: nullability is the table's to check
    read_type_info(reader, *column);
    column->name = utf8_name(reader, reader.u8());
    columns.push_back(std::move(column));
  }
  arrow::FieldVector fields;
  for (auto& column : columns) {
    column->arrow_type = arrow_type_of(*column);
    ok_or_throw(
        arrow::MakeBuilder(arrow::default_memory_pool(), column->arrow_type, &column->builder));
    fields.push_back(arrow::field(column->name, column->arrow_type));
  }
  columns_ = std::move(columns);
  schema_ = arrow::schema(std::move(fields));
  longest_row_ = 1 + (columns_.size() + 7) / 8;  // the token and an NBCROW's null bitmap
  for (const auto& column : columns_) {
    const std::size_t longest = longest_value(*column);
    longest_row_ = longest == 0 || longest_row_ == 0 ? 0 : longest_row_ + longest;
  }
  return reader.position();
}

void BulkLoadDecoder::reserve_batch() {
  for (std::size_t k = 0; k < columns_.size(); ++k) {
    Column& column = *columns_[k];
    ok_or_throw(column.builder->Reserve(rows_per_batch_));
    column.room = rows_per_batch_;
    // Text and binary take about what they took in the batch before.
    if (k < previous_data_bytes_.size() && previous_data_bytes_[k] > 0) {
      ok_or_throw(
          static_cast<arrow::BinaryBuilder&>(*column.builder).ReserveData(previous_data_bytes_[k]));
    }
  }
}

std::size_t BulkLoadDecoder::decode_row(const std::uint8_t* data, std::size_t size,
                                        bool null_bitmap) {
  if (schema_ == nullptr) throw BulkLoadRefused("a row before COLMETADATA in a bulk load");
  // A batch's room is reserved at its first row: a message may end right after a batch, and
  // room reserved then would be allocated for nothing.
  if (buffered_rows_ == 0 && columns_.front()->room == 0) reserve_batch();
  Reader reader(data, size);
  reader.u8();
  const std::uint8_t* nulls = null_bitmap ? reader.take((columns_.size() + 7) / 8) : nullptr;
  // Finds column k's value, or that the null bitmap says it has none.
  const auto find = [&](std::size_t k) __attribute__((always_inline)) -> Column& {
    Column& column = *columns_[k];
    if (nulls != nullptr && (nulls[k / 8] >> (k % 8)) & 1) {
      column.found_null = true;
    } else {
      locate(reader, column);
    }
    return column;
  };
  if (longest_row_ != 0 && size >= longest_row_) {
    // The whole row is there, however long its values: each is stored as it is found.
    try {
      for (std::size_t k = 0; k < columns_.size(); ++k) ok_or_throw(append_found(find(k)));
    } catch (const Incomplete&) {  // values within their bounds cannot run past them
      throw BulkLoadRefused("a row longer than its columns' TYPE_INFO allows");
    }
  } else {
    // The row may end in a later packet: its values are found first, and stored only once
    // the whole row is there.
    for (std::size_t k = 0; k < columns_.size(); ++k) find(k);
    for (auto& column : columns_) ok_or_throw(append_found(*column));
  }
  ++buffered_rows_;
  ++total_rows_;
  return reader.position();
}

std::shared_ptr<arrow::RecordBatch> BulkLoadDecoder::take_rows() {
  if (schema_ == nullptr) throw BulkLoadRefused("a bulk load without COLMETADATA");
  std::vector<std::shared_ptr<arrow::Array>> arrays;
  std::vector<std::int64_t> data_bytes;
  for (auto& column : columns_) {
    data_bytes.push_back(
        is_variable_length(column->value)
            ? static_cast<arrow::BinaryBuilder&>(*column->builder).value_data_length()
            : 0);
    std::shared_ptr<arrow::Array> array;
    ok_or_throw(column->builder->Finish(&array));
    column->room = 0;
    arrays.push_back(std::move(array));
  }
  if (buffered_rows_ > 0) previous_data_bytes_ = std::move(data_bytes);
  const std::int64_t rows = buffered_rows_;
  buffered_rows_ = 0;
  return arrow::RecordBatch::Make(schema_, rows, std::move(arrays));
}

}  // namespace vexal::tds
