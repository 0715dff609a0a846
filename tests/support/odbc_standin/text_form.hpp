// The text form of a value, as a driver converts it for SQL_C_CHAR and
// SQL_C_WCHAR: what SQL Server's driver writes for each type.
#pragma once

#include <cstddef>

#include "catalog.hpp"

namespace standin {

// The most fraction digits a decimal's text has: SQL Server's largest scale.
// A column declared with more is written with this many.
constexpr int kMaxScale = 38;

// Room for the longest text form format_value writes: a decimal of the largest
// scale, its sign, up to 19 integer digits and its point (59 characters); a
// datetimeoffset such as "2024-01-31 23:59:59.1234567 +01:00" is 34, a bigint 20.
constexpr std::size_t kMaxTextForm = 64;

// Writes the text form of row `row`'s value in `column` into `out`, which has
// room for kMaxTextForm characters, and returns its length: decimal digits for
// numbers (a decimal with as many fraction digits as its scale), ISO text for
// dates, timestamps and times (as many fraction digits as the type keeps), a
// guid's 36 characters in upper case. Not for text, binary and opaque columns,
// whose values are runs of one character that the fill writes directly.
std::size_t format_value(const Column& column, int column_number, long long row, char* out);

// The upper-case hexadecimal digit of a nibble, as SQL Server writes binary
// data as text.
constexpr char hex_digit(unsigned nibble) {
  return static_cast<char>(nibble < 10 ? '0' + nibble : 'A' + nibble - 10);
}

}  // namespace standin
