#include "parameter_array_reader.h"

#include <cstring>

#include "bulk_load_decoder.h"
#include "tds_constants.h"
#include "text_encoding.h"

namespace vexal::tds {

namespace {

constexpr std::uint16_t kProcedureByNumber = 0xFFFF;
constexpr std::uint16_t kExecuteSql = 10;
constexpr std::uint16_t kExecute = 12;
constexpr std::uint32_t kLongLengthNull = 0xFFFFFFFF;
constexpr std::size_t kCollationBytes = 5;

// The message is not one read here; the Python reader takes it.
struct NotTaken {};

bool is_separator(std::uint8_t byte) { return byte == 0x80 || byte == 0xFE || byte == 0xFF; }

class Cursor {
 public:
  Cursor(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  std::size_t at() const { return at_; }
  bool at_end() const { return at_ >= size_; }
  const std::uint8_t* here() const { return data_ + at_; }
  std::size_t left() const { return size_ - at_; }
  std::uint8_t peek() const {
    if (at_end()) throw NotTaken{};
    return data_[at_];
  }
  const std::uint8_t* take(std::size_t count) {
    if (size_ - at_ < count) throw NotTaken{};
    const std::uint8_t* start = data_ + at_;
    at_ += count;
    return start;
  }
  void skip(std::size_t count) { take(count); }
  std::uint64_t little(std::size_t count) {
    const std::uint8_t* bytes = take(count);
    std::uint64_t value = 0;
    for (std::size_t k = count; k-- > 0;) value = (value << 8) | bytes[k];
    return value;
  }
  std::uint8_t u8() { return *take(1); }
  std::uint16_t u16() { return static_cast<std::uint16_t>(little(2)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(little(4)); }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// A statement parameter: the handle as an int, or text as nvarchar, nvarchar(max) or ntext.
LeadingParameter read_leading(Cursor& cursor) {
  LeadingParameter parameter;
  const std::size_t name_bytes = 2 * std::size_t{cursor.u8()};
  append_utf8_of_utf16le(cursor.take(name_bytes), name_bytes, parameter.name);
  parameter.output = (cursor.u8() & 0x01) != 0;
  parameter.type = cursor.u8();
  const auto value = [&](std::size_t length) {
    parameter.data.assign(reinterpret_cast<const char*>(cursor.take(length)), length);
  };
  switch (static_cast<DataType>(parameter.type)) {
    case DataType::kIntN: {
      parameter.length = cursor.u8();
      const std::uint8_t length = cursor.u8();
      parameter.null = length == 0;
      value(length);
      return parameter;
    }
    case DataType::kInt4:
      parameter.length = 4;
      value(4);
      return parameter;
    case DataType::kNVarChar:
    case DataType::kNChar: {
      parameter.length = cursor.u16();
      cursor.skip(kCollationBytes);
      if (parameter.length != kPlpLength) {
        const std::uint16_t length = cursor.u16();
        parameter.null = length == kShortLengthNull;
        if (!parameter.null) value(length);
        return parameter;
      }
      parameter.null = cursor.little(8) == kPlpNull;
      if (!parameter.null) {
        while (const std::uint32_t chunk = cursor.u32()) {
          parameter.data.append(reinterpret_cast<const char*>(cursor.take(chunk)), chunk);
        }
      }
      return parameter;
    }
    case DataType::kNText: {
      parameter.length = cursor.u32();
      cursor.skip(kCollationBytes);
      const std::uint32_t length = cursor.u32();
      parameter.null = length == kLongLengthNull;
      if (!parameter.null) value(length);
      return parameter;
    }
    default:
      throw NotTaken{};
  }
}

// The value types a parameter array inserts, as the Python reader reads them; text, ntext
// and image (laid out otherwise than in a bulk load) and the NULL type are left to it.
bool inserted_type(std::uint8_t type) {
  switch (static_cast<DataType>(type)) {
    case DataType::kInt1:
    case DataType::kInt2:
    case DataType::kInt4:
    case DataType::kInt8:
    case DataType::kIntN:
    case DataType::kBit:
    case DataType::kBitN:
    case DataType::kFloat4:
    case DataType::kFloat8:
    case DataType::kFloatN:
    case DataType::kDecimalN:
    case DataType::kNumericN:
    case DataType::kGuid:
    case DataType::kDateN:
    case DataType::kTimeN:
    case DataType::kDateTime2N:
    case DataType::kBigVarChar:
    case DataType::kBigChar:
    case DataType::kNVarChar:
    case DataType::kNChar:
    case DataType::kBigVarBinary:
    case DataType::kBigBinary:
      return true;
    default:
      return false;
  }
}

std::size_t time_bytes(std::uint8_t scale) { return scale <= 2 ? 3 : scale <= 4 ? 4 : 5; }

// One value parameter over the calls: its TYPE_INFO as the first call sent it, and the
// values so far.
struct ValueParameter {
  std::uint8_t type = 0;
  std::vector<std::uint8_t> type_info;  // the bytes after the type byte
  std::unique_ptr<ValueColumn> column;
  std::size_t decimal_width = 0;  // of the first decimal value: all share it
};

// Checks, after a value is appended, what the Python reader refuses and a bulk load's
// decoding does not: a value's width against its type's.
void check_width(ValueParameter& parameter) {
  if (parameter.column->last_was_null()) return;
  const std::size_t length = parameter.column->last_length();
  switch (static_cast<DataType>(parameter.type)) {
    case DataType::kDecimalN:
    case DataType::kNumericN:
      if (parameter.decimal_width == 0) parameter.decimal_width = length;
      if (length != parameter.decimal_width) throw NotTaken{};
      return;
    case DataType::kTimeN:
      if (length != time_bytes(parameter.type_info.at(0))) throw NotTaken{};
      return;
    case DataType::kDateTime2N:
      if (length != time_bytes(parameter.type_info.at(0)) + 3) throw NotTaken{};
      return;
    case DataType::kNVarChar:
    case DataType::kNChar:
      if (length % 2 != 0) throw NotTaken{};
      return;
    default:
      return;
  }
}

ParameterArray read_calls(Cursor& cursor) {
  ParameterArray array;
  std::vector<std::pair<std::size_t, std::size_t>> leading_spans;  // of the first call
  std::vector<ValueParameter> values;
  const std::uint8_t* first = cursor.here();
  while (!cursor.at_end()) {
    if (cursor.u16() != kProcedureByNumber) throw NotTaken{};
    const std::uint16_t procedure = cursor.u16();
    const std::uint16_t options = cursor.u16();
    const bool first_call = array.calls == 0;
    if (first_call) {
      if (procedure != kExecuteSql && procedure != kExecute) throw NotTaken{};
      array.procedure = procedure, array.options = options;
    } else if (procedure != array.procedure) {
      throw NotTaken{};
    }
    // The statement parameters: read in the first call, the same bytes in every other.
    const std::size_t leading = procedure == kExecuteSql ? 2 : 1;
    for (std::size_t k = 0; k < leading; ++k) {
      if (cursor.at_end() || is_separator(cursor.peek())) throw NotTaken{};
      const std::size_t start = cursor.at();
      if (first_call) {
        array.leading.push_back(read_leading(cursor));
        leading_spans.emplace_back(start, cursor.at() - start);
      } else {
        const auto [first_start, length] = leading_spans[k];
        if (std::memcmp(cursor.take(length), first + first_start, length) != 0) throw NotTaken{};
      }
    }
    std::size_t count = 0;
    while (!cursor.at_end() && !is_separator(cursor.peek())) {
      cursor.skip(2 * std::size_t{cursor.u8()});  // the name: values go by position
      cursor.u8();                                // the status
      const std::uint8_t type = cursor.u8();
      if (first_call) {
        if (!inserted_type(type)) throw NotTaken{};
        ValueParameter parameter;
        parameter.type = type;
        std::size_t taken = 0;
        parameter.column =
            std::make_unique<ValueColumn>(cursor.here() - 1, cursor.left() + 1, taken);
        const std::uint8_t* info = cursor.take(taken - 1);
        parameter.type_info.assign(info, info + taken - 1);
        values.push_back(std::move(parameter));
      } else {
        if (count >= values.size() || type != values[count].type) throw NotTaken{};
        const std::vector<std::uint8_t>& info = values[count].type_info;
        const std::uint8_t* sent = cursor.take(info.size());
        // A type with no TYPE_INFO after its byte has an empty vector, whose data() may be
        // null, which memcmp may not be given even for no bytes.
        if (!info.empty() && std::memcmp(sent, info.data(), info.size()) != 0) {
          throw NotTaken{};
        }
      }
      ValueParameter& parameter = values[count];
      cursor.skip(parameter.column->append(cursor.here(), cursor.left()));
      check_width(parameter);
      ++count;
    }
    if (count != values.size()) throw NotTaken{};
    ++array.calls;
    if (!cursor.at_end() && is_separator(cursor.peek())) cursor.skip(1);
  }
  if (array.calls < 2) throw NotTaken{};
  for (ValueParameter& parameter : values) array.values.push_back(parameter.column->finish());
  return array;
}

}  // namespace

std::optional<ParameterArray> read_parameter_array(const std::uint8_t* payload, std::size_t size) {
  if (size < 4) return std::nullopt;
  Cursor headers(payload, size);
  const std::uint32_t header_bytes = headers.u32();
  if (header_bytes < 4 || header_bytes > size) return std::nullopt;
  Cursor cursor(payload + header_bytes, size - header_bytes);
  try {
    return read_calls(cursor);
  } catch (const NotTaken&) {
    return std::nullopt;
  } catch (const BulkLoadRefused&) {
    return std::nullopt;
  }
}

}  // namespace vexal::tds
