#include "text_form.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "values.hpp"

namespace standin {
namespace {

// Every helper writes at `out` and returns the position after what it wrote.

char* integer_text(char* out, long long value) {
  return std::to_chars(out, out + kMaxTextForm, value).ptr;
}

char* padded_digits(char* out, unsigned long value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return out + width;
}

// A number in fixed notation: its shortest exact form.
template <typename Float>
char* fixed_text(char* out, Float value) {
  return std::to_chars(out, out + kMaxTextForm, value, std::chars_format::fixed).ptr;
}

// A decimal or numeric: rounded to exactly `scale` fraction digits.
char* scaled_text(char* out, double value, int scale) {
  return std::to_chars(out, out + kMaxTextForm, value, std::chars_format::fixed, scale).ptr;
}

// The row's digits and a fixed tail. Floating-point formatting costs several
// times an integer's, and values of the form r + 0.5 (exact in a double below
// 2^52) and r + 0.25 (exact in a float below 2^22) need none of it.
char* row_and_tail(char* out, long long row, std::string_view tail) {
  out = integer_text(out, row);
  std::memcpy(out, tail.data(), tail.size());
  return out + tail.size();
}

constexpr long long kExactHalvesBelow = 1LL << 52;
constexpr long long kExactQuartersBelow = 1LL << 22;

// double_of(row) with `scale` fraction digits for a decimal (at most
// kMaxScale), else shortest.
char* double_text(char* out, long long row, bool decimal, int scale) {
  const bool exact = row >= 0 && row < kExactHalvesBelow;
  if (decimal) {
    scale = std::clamp(scale, 0, kMaxScale);
    // With no fraction digits the half is rounded, which the general path does.
    if (!exact || scale < 1) return scaled_text(out, double_of(row), scale);
    out = row_and_tail(out, row, ".5");
    std::memset(out, '0', static_cast<size_t>(scale - 1));
    return out + scale - 1;
  }
  return exact ? row_and_tail(out, row, ".5") : fixed_text(out, double_of(row));
}

char* real_text(char* out, long long row) {
  if (row >= 0 && row < kExactQuartersBelow) return row_and_tail(out, row, ".25");
  return fixed_text(out, real_of(row));
}

char* date_text(char* out, SQLSMALLINT year, SQLUSMALLINT month, SQLUSMALLINT day) {
  out = padded_digits(out, static_cast<unsigned long>(year), 4);
  *out++ = '-';
  out = padded_digits(out, month, 2);
  *out++ = '-';
  return padded_digits(out, day, 2);
}

char* time_text(char* out, SQLUSMALLINT hour, SQLUSMALLINT minute, SQLUSMALLINT second) {
  out = padded_digits(out, hour, 2);
  *out++ = ':';
  out = padded_digits(out, minute, 2);
  *out++ = ':';
  return padded_digits(out, second, 2);
}

// ".fffffff": the first `digits` (up to 9) digits of a fraction in
// nanoseconds; nothing for 0 digits.
char* fraction_text(char* out, SQLUINTEGER nanoseconds, int digits) {
  if (digits <= 0) return out;
  if (digits > 9) digits = 9;
  unsigned long scaled = nanoseconds;
  for (int i = digits; i < 9; ++i) scaled /= 10;
  *out++ = '.';
  return padded_digits(out, scaled, digits);
}

char* hex_text(char* out, std::uint64_t value, int digits) {
  for (int i = digits - 1; i >= 0; --i) {
    out[i] = hex_digit(static_cast<unsigned>(value & 0xf));
    value >>= 4;
  }
  return out + digits;
}

// "6F9619FF-8B86-D011-B42D-00C04FC964FF", as SQL Server writes a
// uniqueidentifier.
char* guid_text(char* out, const SQLGUID& guid) {
  out = hex_text(out, guid.Data1, 8);
  *out++ = '-';
  out = hex_text(out, guid.Data2, 4);
  *out++ = '-';
  out = hex_text(out, guid.Data3, 4);
  *out++ = '-';
  for (int i = 0; i < 8; ++i) {
    if (i == 2) *out++ = '-';
    out = hex_text(out, guid.Data4[i], 2);
  }
  return out;
}

// " +01:00".
char* offset_text(char* out, SQLSMALLINT hours, SQLSMALLINT minutes) {
  *out++ = ' ';
  *out++ = hours < 0 || minutes < 0 ? '-' : '+';
  out = padded_digits(out, static_cast<unsigned long>(hours < 0 ? -hours : hours), 2);
  *out++ = ':';
  return padded_digits(out, static_cast<unsigned long>(minutes < 0 ? -minutes : minutes), 2);
}

}  // namespace

std::size_t format_value(const Column& column, int column_number, long long row, char* out) {
  char* end = out;
  switch (column.kind) {
    case ValueKind::kDouble:
      end = double_text(out, row, column.sql_type == SQL_DECIMAL || column.sql_type == SQL_NUMERIC,
                        column.digits);
      break;
    case ValueKind::kReal:
      end = real_text(out, row);
      break;
    case ValueKind::kBigInt:
      end = integer_text(out, row);
      break;
    case ValueKind::kInt:
      end = integer_text(out, static_cast<SQLINTEGER>(row));
      break;
    case ValueKind::kSmallInt:
      end = integer_text(out, static_cast<SQLSMALLINT>(row));
      break;
    case ValueKind::kTinyInt:
    case ValueKind::kSignedTinyInt:
      end = integer_text(out, tinyint_of(column.kind, row));
      break;
    case ValueKind::kBit:
      *end++ = static_cast<char>('0' + bit_of(row));
      break;
    case ValueKind::kDate: {
      const SQL_DATE_STRUCT d = date_of(row);
      end = date_text(out, d.year, d.month, d.day);
      break;
    }
    case ValueKind::kTimestamp: {
      const SQL_TIMESTAMP_STRUCT t = timestamp_of(row);
      end = date_text(out, t.year, t.month, t.day);
      *end++ = ' ';
      end = time_text(end, t.hour, t.minute, t.second);
      end = fraction_text(end, t.fraction, column.digits);
      break;
    }
    case ValueKind::kTime: {
      const SsTime2 t = time_of(row);
      end = time_text(out, t.hour, t.minute, t.second);
      end = fraction_text(end, t.fraction, column.digits);
      break;
    }
    case ValueKind::kTimeOfDay: {
      const SQL_TIME_STRUCT t = time_of_day_of(row);
      end = time_text(out, t.hour, t.minute, t.second);
      break;
    }
    case ValueKind::kGuid:
      end = guid_text(out, guid_of(row, column_number));
      break;
    case ValueKind::kDateTimeOffset: {
      const SsTimestampOffset t = timestamp_offset_of(row);
      end = date_text(out, t.year, t.month, t.day);
      *end++ = ' ';
      end = time_text(end, t.hour, t.minute, t.second);
      end = fraction_text(end, t.fraction, column.digits);
      end = offset_text(end, t.timezone_hour, t.timezone_minute);
      break;
    }
    case ValueKind::kText:
    case ValueKind::kBytes:
    case ValueKind::kOpaque:
      break;
  }
  return static_cast<std::size_t>(end - out);
}

}  // namespace standin
