#include "fill.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

namespace standin {
namespace {

// SQL Server's driver delivers time and datetimeoffset in these layouts
// (msodbcsql.h); bound as SQL_C_BINARY they arrive as their bytes.
struct SsTime2 {
  SQLUSMALLINT hour;
  SQLUSMALLINT minute;
  SQLUSMALLINT second;
  SQLUINTEGER fraction;  // nanoseconds
};
static_assert(sizeof(SsTime2) == 12);

struct SsTimestampOffset {
  SQLSMALLINT year;
  SQLUSMALLINT month;
  SQLUSMALLINT day;
  SQLUSMALLINT hour;
  SQLUSMALLINT minute;
  SQLUSMALLINT second;
  SQLUINTEGER fraction;
  SQLSMALLINT timezone_hour;
  SQLSMALLINT timezone_minute;
};
static_assert(sizeof(SsTimestampOffset) == 20);

SQL_DATE_STRUCT date_of(long long row) {
  return {static_cast<SQLSMALLINT>(2000 + row % 30), static_cast<SQLUSMALLINT>(1 + row % 12),
          static_cast<SQLUSMALLINT>(1 + row % 28)};
}

SQL_TIMESTAMP_STRUCT timestamp_of(long long row) {
  SQL_DATE_STRUCT d = date_of(row);
  return {d.year,
          d.month,
          d.day,
          static_cast<SQLUSMALLINT>(row % 24),
          static_cast<SQLUSMALLINT>(row % 60),
          static_cast<SQLUSMALLINT>(row / 60 % 60),
          static_cast<SQLUINTEGER>(row % 1000 * 1000000)};
}

SsTime2 time_of(long long row) {
  return {static_cast<SQLUSMALLINT>(row % 24), static_cast<SQLUSMALLINT>(row % 60),
          static_cast<SQLUSMALLINT>(row / 60 % 60), static_cast<SQLUINTEGER>(row % 10000000 * 100)};
}

SsTimestampOffset timestamp_offset_of(long long row) {
  SQL_TIMESTAMP_STRUCT t = timestamp_of(row);
  return {t.year, t.month, t.day, t.hour, t.minute, t.second, t.fraction, 1, 0};
}

SQLGUID guid_of(long long row, int column_number) {
  SQLGUID guid{static_cast<uint32_t>(row), static_cast<uint16_t>(column_number), 0x4000, {0x80}};
  const uint32_t high = static_cast<uint32_t>(static_cast<unsigned long long>(row) >> 32);
  std::memcpy(guid.Data4 + 4, &high, sizeof high);
  return guid;
}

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

// A tinyint as the column holds it: the row number wrapped to a byte, read as
// SQL Server's unsigned 0 to 255 or as another driver's signed -128 to 127.
int tinyint_of(ValueKind kind, long long row) {
  const auto byte = static_cast<std::uint8_t>(row);
  return kind == ValueKind::kSignedTinyInt ? static_cast<std::int8_t>(byte) : byte;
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

// Text values are value_length copies of one letter that changes with the row.
bool fill_chars(const Column& column, const Binding& binding, long long first_row, SQLULEN count) {
  const SQLLEN length = column.value_length;
  // The terminator needs one byte; a buffer without room for it gets nothing.
  const SQLLEN room = binding.buffer_length - 1;
  const SQLLEN written = std::max<SQLLEN>(0, std::min(length, room));
  for (SQLULEN i = 0; i < count; ++i) {
    const long long row = first_row + static_cast<long long>(i);
    if (room >= 0) {
      char* value = binding.target + i * binding.stride;
      std::memset(value, 'a' + static_cast<int>(row % 26), written);
      value[written] = '\0';
    }
    if (binding.indicators) binding.indicators[i] = length;
  }
  return length > room;
}

bool fill_bytes(const Column& column, const Binding& binding, long long first_row, SQLULEN count) {
  const SQLLEN length = column.value_length;
  const SQLLEN written = std::min(length, binding.buffer_length);
  for (SQLULEN i = 0; i < count; ++i) {
    const long long row = first_row + static_cast<long long>(i);
    std::memset(binding.target + i * binding.stride, static_cast<int>(row & 0xff), written);
    if (binding.indicators) binding.indicators[i] = length;
  }
  return length > written;
}

}  // namespace

std::optional<Conversion> choose_conversion(ValueKind kind, SQLSMALLINT c_type) {
  switch (kind) {
    case ValueKind::kText:
      if (c_type == SQL_C_CHAR) return Conversion::kChars;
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
    case Conversion::kGuid:
      return sizeof(SQLGUID);
  }
  return buffer_length;
}

void fill(const Column& column, int column_number, const Binding& binding, long long first_row,
          SQLULEN count, FillReport& report) {
  switch (binding.conversion) {
    case Conversion::kChars:
      report.truncated |= fill_chars(column, binding, first_row, count);
      return;
    case Conversion::kBytes:
      report.truncated |= fill_bytes(column, binding, first_row, count);
      return;
    case Conversion::kDouble:
      fill_fixed<SQLDOUBLE>(binding, first_row, count, [](long long r) { return r + 0.5; });
      return;
    case Conversion::kFloat:
      fill_fixed<SQLREAL>(binding, first_row, count,
                          [](long long r) { return static_cast<SQLREAL>(r) + 0.25f; });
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
      fill_fixed<SQLCHAR>(binding, first_row, count,
                          [](long long r) { return static_cast<SQLCHAR>(r & 1); });
      return;
    case Conversion::kDate:
      fill_fixed<SQL_DATE_STRUCT>(binding, first_row, count, date_of);
      return;
    case Conversion::kTimestamp:
      fill_fixed<SQL_TIMESTAMP_STRUCT>(binding, first_row, count, timestamp_of);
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
