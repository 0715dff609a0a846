// What each row of a synthetic column holds: cheap functions of the row
// number (and, for a guid, of the column number), shared by the typed
// conversions and the text forms so that both deliver the same value. Inline,
// since the fill loops call them once a row.
#pragma once

#include <sql.h>
#include <sqlext.h>

#include <cstdint>
#include <cstring>

#include "catalog.hpp"

namespace standin {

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

inline SQLDOUBLE double_of(long long row) { return static_cast<SQLDOUBLE>(row) + 0.5; }

inline SQLREAL real_of(long long row) { return static_cast<SQLREAL>(row) + 0.25f; }

inline SQLCHAR bit_of(long long row) { return static_cast<SQLCHAR>(row & 1); }

// A tinyint as the column holds it: the row number wrapped to a byte, read as
// SQL Server's unsigned 0 to 255 or as another driver's signed -128 to 127.
inline int tinyint_of(ValueKind kind, long long row) {
  const auto byte = static_cast<std::uint8_t>(row);
  return kind == ValueKind::kSignedTinyInt ? static_cast<std::int8_t>(byte) : byte;
}

// The letter every character of a text value is.
inline char letter_of(long long row) { return static_cast<char>('a' + row % 26); }

// The byte every byte of a binary value is.
inline unsigned char byte_of(long long row) { return static_cast<unsigned char>(row & 0xff); }

inline SQL_DATE_STRUCT date_of(long long row) {
  return {static_cast<SQLSMALLINT>(2000 + row % 30), static_cast<SQLUSMALLINT>(1 + row % 12),
          static_cast<SQLUSMALLINT>(1 + row % 28)};
}

inline SQL_TIMESTAMP_STRUCT timestamp_of(long long row) {
  const SQL_DATE_STRUCT d = date_of(row);
  return {d.year,
          d.month,
          d.day,
          static_cast<SQLUSMALLINT>(row % 24),
          static_cast<SQLUSMALLINT>(row % 60),
          static_cast<SQLUSMALLINT>(row / 60 % 60),
          static_cast<SQLUINTEGER>(row % 1000 * 1000000)};
}

inline SsTime2 time_of(long long row) {
  return {static_cast<SQLUSMALLINT>(row % 24), static_cast<SQLUSMALLINT>(row % 60),
          static_cast<SQLUSMALLINT>(row / 60 % 60), static_cast<SQLUINTEGER>(row % 10000000 * 100)};
}

// ODBC's time of day: SQL Server's time without its fraction.
inline SQL_TIME_STRUCT time_of_day_of(long long row) {
  const SsTime2 t = time_of(row);
  return {t.hour, t.minute, t.second};
}

inline SsTimestampOffset timestamp_offset_of(long long row) {
  const SQL_TIMESTAMP_STRUCT t = timestamp_of(row);
  return {t.year, t.month, t.day, t.hour, t.minute, t.second, t.fraction, 1, 0};
}

inline SQLGUID guid_of(long long row, int column_number) {
  SQLGUID guid{
      static_cast<std::uint32_t>(row), static_cast<std::uint16_t>(column_number), 0x4000, {0x80}};
  const auto high = static_cast<std::uint32_t>(static_cast<unsigned long long>(row) >> 32);
  std::memcpy(guid.Data4 + 4, &high, sizeof high);
  return guid;
}

}  // namespace standin
