#include "fill.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

#include "text_form.hpp"
#include "values.hpp"

namespace standin {
namespace {

// Fixed-size C types: one value of type T per row at the binding's stride.
template <typename T, typename ValueOf>
void fill_fixed(const Binding& binding, long long first_row, SQLULEN count, ValueOf value_of) {
  for (SQLULEN i = 0; i < count; ++i) {
    const T value = value_of(first_row + static_cast<long long>(i));
    std::memcpy(binding.target + i * binding.stride, &value, sizeof value);
    if (binding.indicators) binding.indicators[i] = sizeof value;
  }
}

// A struct delivered as SQL_C_BINARY: its bytes, cut to the buffer length.
template <typename T, typename ValueOf>
bool fill_struct_bytes(const Binding& binding, long long first_row, SQLULEN count,
                       ValueOf value_of) {
  const size_t written = std::min(sizeof(T), static_cast<size_t>(binding.buffer_length));
  for (SQLULEN i = 0; i < count; ++i) {
    const T value = value_of(first_row + static_cast<long long>(i));
    std::memcpy(binding.target + i * binding.stride, &value, written);
    if (binding.indicators) binding.indicators[i] = sizeof value;
  }
  return written < sizeof(T);
}

// A tinyint into a one-byte C type of either signedness; a value outside the
// type's range is a conversion error of its row, as on SQL Server's driver.
template <typename T>
void fill_tinyint(const Column& column, const Binding& binding, long long first_row, SQLULEN count,
                  FillReport& report) {
  for (SQLULEN i = 0; i < count; ++i) {
    const int value = tinyint_of(column.kind, first_row + static_cast<long long>(i));
    if (value < std::numeric_limits<T>::min() || value > std::numeric_limits<T>::max()) {
      report.out_of_range.push_back(i);
      continue;
    }
    const auto converted = static_cast<T>(value);
    std::memcpy(binding.target + i * binding.stride, &converted, sizeof converted);
    if (binding.indicators) binding.indicators[i] = sizeof converted;
  }
}

// ---- text ------------------------------------------------------------------
//
// Text is written in code units: char for SQL_C_CHAR, SQLWCHAR (UTF-16) for
// SQL_C_WCHAR; every character the stand-in writes is ASCII, one unit either
// way. A wide element may start at an odd address (the buffer length sets the
// stride), so units are stored with memcpy, never through a SQLWCHAR pointer.

template <typename Unit>
void store_run(char* dest, char character, SQLLEN count) {
  if constexpr (sizeof(Unit) == 1) {
    std::memset(dest, character, static_cast<size_t>(count));
  } else {
    const auto unit = static_cast<Unit>(static_cast<unsigned char>(character));
    for (SQLLEN k = 0; k < count; ++k) std::memcpy(dest + k * sizeof(Unit), &unit, sizeof unit);
  }
}

template <typename Unit>
void store_text(char* dest, const char* text, SQLLEN count) {
  if constexpr (sizeof(Unit) == 1) {
    std::memcpy(dest, text, static_cast<size_t>(count));
  } else {
    for (SQLLEN k = 0; k < count; ++k) {
      const auto unit = static_cast<Unit>(static_cast<unsigned char>(text[k]));
      std::memcpy(dest + k * sizeof(Unit), &unit, sizeof unit);
    }
  }
}

// Where a text value goes and how much of it fits. The terminator needs one
// unit; a buffer without room for it gets nothing at all.
template <typename Unit>
struct TextTarget {
  explicit TextTarget(const Binding& binding)
      : binding(binding), room(binding.buffer_length / static_cast<SQLLEN>(sizeof(Unit)) - 1) {}

  // Writes row i's value (`length` units, produced by `store` into the units
  // that fit) and its terminator, and sets its indicator to the whole value's
  // length in bytes; true when the value was cut.
  template <typename Store>
  bool put(SQLULEN i, SQLLEN length, Store store) const {
    const SQLLEN written = std::min(length, room);
    if (room >= 0) {
      char* value = binding.target + i * binding.stride;
      store(value, written);
      store_run<Unit>(value + written * static_cast<SQLLEN>(sizeof(Unit)), '\0', 1);
    }
    if (binding.indicators) binding.indicators[i] = length * static_cast<SQLLEN>(sizeof(Unit));
    return length > room;
  }

  const Binding& binding;
  const SQLLEN room;  // units that fit besides the terminator; -1 for none
};

// Text values are value_length copies of one letter that changes with the
// row, as are the values of a type code without values of its own.
template <typename Unit>
bool fill_letters(const Column& column, const Binding& binding, long long first_row,
                  SQLULEN count) {
  const TextTarget<Unit> target(binding);
  bool cut = false;
  for (SQLULEN i = 0; i < count; ++i) {
    const char letter = letter_of(first_row + static_cast<long long>(i));
    cut |= target.put(i, column.value_length,
                      [&](char* dest, SQLLEN n) { store_run<Unit>(dest, letter, n); });
  }
  return cut;
}

// Binary values as text: two hexadecimal digits per byte, every byte the same.
template <typename Unit>
bool fill_hex(const Column& column, const Binding& binding, long long first_row, SQLULEN count) {
  const TextTarget<Unit> target(binding);
  bool cut = false;
  for (SQLULEN i = 0; i < count; ++i) {
    const unsigned byte = byte_of(first_row + static_cast<long long>(i));
    const char digits[2] = {hex_digit(byte >> 4), hex_digit(byte & 0xf)};
    cut |= target.put(i, 2 * column.value_length, [&](char* dest, SQLLEN n) {
      for (SQLLEN k = 0; k < n; ++k) store_text<Unit>(dest + k * sizeof(Unit), &digits[k % 2], 1);
    });
  }
  return cut;
}

// Any other value: its text form, a few dozen characters at most.
template <typename Unit>
bool fill_formatted(const Column& column, int column_number, const Binding& binding,
                    long long first_row, SQLULEN count) {
  const TextTarget<Unit> target(binding);
  bool cut = false;
  char text[kMaxTextForm];
  for (SQLULEN i = 0; i < count; ++i) {
    const auto length = static_cast<SQLLEN>(
        format_value(column, column_number, first_row + static_cast<long long>(i), text));
    cut |= target.put(i, length, [&](char* dest, SQLLEN n) { store_text<Unit>(dest, text, n); });
  }
  return cut;
}

template <typename Unit>
bool fill_text(const Column& column, int column_number, const Binding& binding, long long first_row,
               SQLULEN count) {
  switch (column.kind) {
    case ValueKind::kText:
    case ValueKind::kOpaque:
      return fill_letters<Unit>(column, binding, first_row, count);
    case ValueKind::kBytes:
      return fill_hex<Unit>(column, binding, first_row, count);
    default:
      return fill_formatted<Unit>(column, column_number, binding, first_row, count);
  }
}

bool fill_bytes(const Column& column, const Binding& binding, long long first_row, SQLULEN count) {
  const SQLLEN length = column.value_length;
  const SQLLEN written = std::min(length, binding.buffer_length);
  for (SQLULEN i = 0; i < count; ++i) {
    const long long row = first_row + static_cast<long long>(i);
    std::memset(binding.target + i * binding.stride, byte_of(row), written);
    if (binding.indicators) binding.indicators[i] = length;
  }
  return length > written;
}

}  // namespace

std::optional<Conversion> choose_conversion(ValueKind kind, SQLSMALLINT c_type) {
  if (c_type == SQL_C_CHAR) return Conversion::kChars;
  if (c_type == SQL_C_WCHAR) return Conversion::kWideChars;
  switch (kind) {
    case ValueKind::kText:
      break;
    case ValueKind::kBytes:
      if (c_type == SQL_C_BINARY) return Conversion::kBytes;
      break;
    case ValueKind::kDouble:
    case ValueKind::kReal:
      if (c_type == SQL_C_DOUBLE) return Conversion::kDouble;
      if (c_type == SQL_C_FLOAT) return Conversion::kFloat;
      break;
    case ValueKind::kBigInt:
      if (c_type == SQL_C_SBIGINT) return Conversion::kInt64;
      break;
    case ValueKind::kInt:
      if (c_type == SQL_C_SLONG || c_type == SQL_C_LONG) return Conversion::kInt32;
      break;
    case ValueKind::kSmallInt:
      if (c_type == SQL_C_SSHORT || c_type == SQL_C_SHORT) return Conversion::kInt16;
      break;
    case ValueKind::kTinyInt:
    case ValueKind::kSignedTinyInt:
      if (c_type == SQL_C_STINYINT || c_type == SQL_C_TINYINT) return Conversion::kInt8;
      if (c_type == SQL_C_UTINYINT) return Conversion::kUInt8;
      break;
    case ValueKind::kBit:
      if (c_type == SQL_C_BIT) return Conversion::kBit;
      break;
    case ValueKind::kDate:
      if (c_type == SQL_C_TYPE_DATE || c_type == SQL_C_DATE) return Conversion::kDate;
      break;
    case ValueKind::kTimestamp:
      if (c_type == SQL_C_TYPE_TIMESTAMP || c_type == SQL_C_TIMESTAMP)
        return Conversion::kTimestamp;
      break;
    case ValueKind::kTime:
      if (c_type == SQL_C_BINARY) return Conversion::kTime2;
      break;
    case ValueKind::kTimeOfDay:
      if (c_type == SQL_C_TYPE_TIME || c_type == SQL_C_TIME) return Conversion::kTimeOfDay;
      break;
    case ValueKind::kGuid:
      if (c_type == SQL_C_GUID) return Conversion::kGuid;
      break;
    case ValueKind::kDateTimeOffset:
      if (c_type == SQL_C_BINARY) return Conversion::kTimestampOffset;
      break;
    case ValueKind::kOpaque:
      break;
  }
  return std::nullopt;
}

SQLLEN stride_of(Conversion conversion, SQLLEN buffer_length) {
  switch (conversion) {
    case Conversion::kChars:
    case Conversion::kWideChars:
    case Conversion::kBytes:
    case Conversion::kTime2:
    case Conversion::kTimestampOffset:
      return buffer_length;
    case Conversion::kDouble:
      return sizeof(SQLDOUBLE);
    case Conversion::kFloat:
      return sizeof(SQLREAL);
    case Conversion::kInt64:
      return sizeof(SQLBIGINT);
    case Conversion::kInt32:
      return sizeof(SQLINTEGER);
    case Conversion::kInt16:
      return sizeof(SQLSMALLINT);
    case Conversion::kInt8:
    case Conversion::kUInt8:
    case Conversion::kBit:
      return 1;
    case Conversion::kDate:
      return sizeof(SQL_DATE_STRUCT);
    case Conversion::kTimestamp:
      return sizeof(SQL_TIMESTAMP_STRUCT);
    case Conversion::kTimeOfDay:
      return sizeof(SQL_TIME_STRUCT);
    case Conversion::kGuid:
      return sizeof(SQLGUID);
  }
  return buffer_length;
}

void fill(const Column& column, int column_number, const Binding& binding, long long first_row,
          SQLULEN count, FillReport& report) {
  switch (binding.conversion) {
    case Conversion::kChars:
      report.truncated |= fill_text<char>(column, column_number, binding, first_row, count);
      return;
    case Conversion::kWideChars:
      report.truncated |= fill_text<SQLWCHAR>(column, column_number, binding, first_row, count);
      return;
    case Conversion::kBytes:
      report.truncated |= fill_bytes(column, binding, first_row, count);
      return;
    case Conversion::kDouble:
      fill_fixed<SQLDOUBLE>(binding, first_row, count, double_of);
      return;
    case Conversion::kFloat:
      fill_fixed<SQLREAL>(binding, first_row, count, real_of);
      return;
    case Conversion::kInt64:
      fill_fixed<SQLBIGINT>(binding, first_row, count, [](long long r) { return r; });
      return;
    case Conversion::kInt32:
      fill_fixed<SQLINTEGER>(binding, first_row, count,
                             [](long long r) { return static_cast<SQLINTEGER>(r); });
      return;
    case Conversion::kInt16:
      fill_fixed<SQLSMALLINT>(binding, first_row, count,
                              [](long long r) { return static_cast<SQLSMALLINT>(r); });
      return;
    case Conversion::kInt8:
      fill_tinyint<SQLSCHAR>(column, binding, first_row, count, report);
      return;
    case Conversion::kUInt8:
      fill_tinyint<SQLCHAR>(column, binding, first_row, count, report);
      return;
    case Conversion::kBit:
      fill_fixed<SQLCHAR>(binding, first_row, count, bit_of);
      return;
    case Conversion::kDate:
      fill_fixed<SQL_DATE_STRUCT>(binding, first_row, count, date_of);
      return;
    case Conversion::kTimestamp:
      fill_fixed<SQL_TIMESTAMP_STRUCT>(binding, first_row, count, timestamp_of);
      return;
    case Conversion::kTimeOfDay:
      fill_fixed<SQL_TIME_STRUCT>(binding, first_row, count, time_of_day_of);
      return;
    case Conversion::kTime2:
      report.truncated |= fill_struct_bytes<SsTime2>(binding, first_row, count, time_of);
      return;
    case Conversion::kGuid:
      fill_fixed<SQLGUID>(binding, first_row, count,
                          [column_number](long long r) { return guid_of(r, column_number); });
      return;
    case Conversion::kTimestampOffset:
      report.truncated |=
          fill_struct_bytes<SsTimestampOffset>(binding, first_row, count, timestamp_offset_of);
      return;
  }
}

}  // namespace standin
