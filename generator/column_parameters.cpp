#include "column_parameters.h"

#include <arrow/array.h>
#include <arrow/builder.h>
#include <arrow/memory_pool.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "arrow_checks.h"
#include "printable_text.h"

namespace vexal::rowsmith {
namespace {

// SQL Server's limits for text with a length, and the default lengths of
// "max" (characters for varchar, UTF-16 units for nvarchar).
constexpr std::int64_t kVarcharLimit = 8000;
constexpr std::int64_t kNVarcharLimit = 4000;
constexpr std::int64_t kVarcharMaxDefault = 32768;
constexpr std::int64_t kNVarcharMaxDefault = 16384;
// The longest text "max" may ask for; far beyond what one Arrow array holds.
constexpr std::int64_t kMaxTextLength = std::int64_t{1} << 30;
constexpr std::int64_t kMaxCategoryCount = 1'000'000;
// SQL's default precision of a bare decimal.
constexpr std::int64_t kDefaultDecimalPrecision = 18;

std::string ascii_lowered(std::string_view text) {
  std::string lowered(text.size(), '\0');
  for (std::size_t i = 0; i < text.size(); ++i) {
    lowered[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
  }
  return lowered;
}

std::string_view trimmed(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

std::string quoted(std::string_view text) { return "'" + text::printable(std::string(text)) + "'"; }

std::string number_text(double value) {
  char text[32];
  const auto result = std::to_chars(text, text + sizeof text, value);
  return std::string(text, result.ptr);
}

std::string int128_text(__int128 value) {
  if (value == 0) return "0";
  const bool negative = value < 0;
  auto magnitude =
      negative ? -static_cast<unsigned __int128>(value) : static_cast<unsigned __int128>(value);
  std::string digits;
  for (; magnitude != 0; magnitude /= 10) digits.insert(digits.begin(), '0' + magnitude % 10);
  return negative ? "-" + digits : digits;
}

// Parsed numbers and times; nullopt when the text is not of the form.

// [+-]digits, at most 38 of them (so any value fits __int128).
std::optional<__int128> parse_whole(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.size() > 38) return std::nullopt;
  __int128 value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

// A decimal number as its unscaled integer at `scale`: [+-]digits[.digits]
// with at most `scale` digits after the point and at most 38 in all.
struct UnscaledDecimal {
  __int128 value;
  int fraction_digits;
};

std::optional<UnscaledDecimal> parse_decimal(std::string_view text, int scale) {
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  const std::size_t point = text.find('.');
  const std::string_view whole = text.substr(0, point);
  const std::string_view fraction =
      point == std::string_view::npos ? std::string_view{} : text.substr(point + 1);
  if (whole.empty() && fraction.empty()) return std::nullopt;
  if (point != std::string_view::npos && fraction.empty()) return std::nullopt;
  if (whole.size() + static_cast<std::size_t>(scale) > 38) return std::nullopt;
  __int128 value = 0;
  for (const char c : whole) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  int digits = 0;
  for (const char c : fraction) {
    if (c < '0' || c > '9') return std::nullopt;
    if (++digits > scale) return UnscaledDecimal{0, digits};
    value = value * 10 + (c - '0');
  }
  for (int k = digits; k < scale; ++k) value = value * 10;
  return UnscaledDecimal{negative ? -value : value, digits};
}

std::optional<double> parse_real(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double value = 0.0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  if (result.ec != std::errc() || result.ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<int> parse_digits(std::string_view text, std::size_t at, std::size_t count) {
  if (at + count > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t k = at; k < at + count; ++k) {
    if (text[k] < '0' || text[k] > '9') return std::nullopt;
    value = value * 10 + (text[k] - '0');
  }
  return value;
}

bool is_leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar, counted
// through whole 400-year cycles of 146097 days from 0000-03-01.
std::int64_t days_since_epoch(int year, int month, int day) {
  const std::int64_t y = year - (month <= 2 ? 1 : 0);  // years start in March
  const std::int64_t cycle = y / 400;                  // y >= 0 for years 1 ... 9999
  const std::int64_t year_of_cycle = y - cycle * 400;
  const std::int64_t month_from_march = month > 2 ? month - 3 : month + 9;
  const std::int64_t day_of_year = (153 * month_from_march + 2) / 5 + day - 1;
  const std::int64_t day_of_cycle =
      year_of_cycle * 365 + year_of_cycle / 4 - year_of_cycle / 100 + day_of_year;
  constexpr std::int64_t kDaysFrom0000March1To1970 = 719468;
  return cycle * 146097 + day_of_cycle - kDaysFrom0000March1To1970;
}

// YYYY-MM-DD, years 0001 to 9999.
std::optional<std::int64_t> parse_date(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  const auto year = parse_digits(text, 0, 4);
  const auto month = parse_digits(text, 5, 2);
  const auto day = parse_digits(text, 8, 2);
  if (!year || !month || !day || *year < 1 || *month < 1 || *month > 12 || *day < 1) {
    return std::nullopt;
  }
  constexpr int kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const int days_in_month = kMonthDays[*month - 1] + (*month == 2 && is_leap_year(*year) ? 1 : 0);
  if (*day > days_in_month) return std::nullopt;
  return days_since_epoch(*year, *month, *day);
}

// A date (its midnight) or YYYY-MM-DD[T ]HH:MM:SS[.f up to 6 digits], as
// microseconds since 1970-01-01 00:00:00.
std::optional<std::int64_t> parse_timestamp(std::string_view text) {
  constexpr std::int64_t kMicrosPerDay = 86'400'000'000;
  const auto day = parse_date(text.substr(0, 10));
  if (!day) return std::nullopt;
  if (text.size() == 10) return *day * kMicrosPerDay;
  if (text.size() < 19 || (text[10] != 'T' && text[10] != ' ') || text[13] != ':' ||
      text[16] != ':') {
    return std::nullopt;
  }
  const auto hours = parse_digits(text, 11, 2);
  const auto minutes = parse_digits(text, 14, 2);
  const auto seconds = parse_digits(text, 17, 2);
  if (!hours || !minutes || !seconds || *hours > 23 || *minutes > 59 || *seconds > 59) {
    return std::nullopt;
  }
  std::int64_t micros = 0;
  if (text.size() > 19) {
    const std::size_t fraction_digits = text.size() - 20;
    if (text[19] != '.' || fraction_digits < 1 || fraction_digits > 6) return std::nullopt;
    const auto fraction = parse_digits(text, 20, fraction_digits);
    if (!fraction) return std::nullopt;
    micros = *fraction;
    for (std::size_t k = fraction_digits; k < 6; ++k) micros *= 10;
  }
  const std::int64_t seconds_of_day = (std::int64_t{*hours} * 60 + *minutes) * 60 + *seconds;
  return *day * kMicrosPerDay + seconds_of_day * 1'000'000 + micros;
}

// ---------------------------------------------------------------------------
// Type strings

// One argument between the parentheses.
struct Argument {
  enum class Form { kNumber, kRange, kMax, kQuoted, kNamed };
  Form form;
  std::string text;  // number, quoted text (unescaped), or named value
  std::string low;   // range bounds
  std::string high;
  std::string key;  // named parameter, lower case
};

class TypeStringParser {
 public:
  TypeStringParser(const std::string& column_name, const std::string& type_string)
      : column_name_(column_name), type_string_(type_string) {}

  ColumnDeclaration parse() {
    const std::size_t open = type_string_.find('(');
    ColumnDeclaration declaration;
    if (open == std::string::npos) {
      declaration.type_name = type_string_;
      return declaration;
    }
    declaration.type_name = type_string_.substr(0, open);
    const ColumnKind kind = resolve_type_name(declaration.type_name, type_string_);
    name_ = ascii_lowered(declaration.type_name);
    if (type_string_.back() != ')') fail("the type must end with ')'");
    const std::string_view inside =
        std::string_view(type_string_).substr(open + 1, type_string_.size() - open - 2);
    std::vector<Argument> positional;
    for (const std::string_view piece : split_arguments(inside)) {
      Argument argument = classify(piece);
      if (argument.form == Argument::Form::kNamed) {
        take_named(argument, declaration);
      } else {
        positional.push_back(std::move(argument));
      }
    }
    take_positional(kind, positional, declaration);
    return declaration;
  }

 private:
  [[noreturn]] void fail(const std::string& problem) const {
    throw std::invalid_argument(
        column_error(column_name_, problem + " in " + quoted(type_string_)));
  }

  // Splits at the commas outside quotes; a quote inside quotes is written
  // twice, which toggles twice and so needs no special case here.
  std::vector<std::string_view> split_arguments(std::string_view inside) const {
    std::vector<std::string_view> pieces;
    if (trimmed(inside).empty()) return pieces;
    bool in_quotes = false;
    std::size_t start = 0;
    for (std::size_t i = 0; i < inside.size(); ++i) {
      if (inside[i] == '\'') in_quotes = !in_quotes;
      if (inside[i] == ',' && !in_quotes) {
        pieces.push_back(trimmed(inside.substr(start, i - start)));
        start = i + 1;
      }
    }
    if (in_quotes) fail("a quoted value is not closed");
    pieces.push_back(trimmed(inside.substr(start)));
    for (const auto piece : pieces) {
      if (piece.empty()) fail("an argument is empty");
    }
    return pieces;
  }

  Argument classify(std::string_view piece) const {
    if (piece.front() == '\'') {
      if (piece.size() < 2 || piece.back() != '\'') fail("a quoted value is not closed");
      std::string text;
      const std::string_view inner = piece.substr(1, piece.size() - 2);
      for (std::size_t i = 0; i < inner.size(); ++i) {
        if (inner[i] == '\'') {
          if (i + 1 >= inner.size() || inner[i + 1] != '\'') {
            fail("a quote inside a quoted value must be doubled");
          }
          ++i;
        }
        text.push_back(inner[i]);
      }
      return Argument{Argument::Form::kQuoted, std::move(text), {}, {}, {}};
    }
    const std::size_t equals = piece.find('=');
    if (equals != std::string_view::npos) {
      const std::string key = ascii_lowered(trimmed(piece.substr(0, equals)));
      const std::string value(trimmed(piece.substr(equals + 1)));
      if (key.empty() || value.empty()) fail("a named parameter needs a name and a value");
      return Argument{Argument::Form::kNamed, value, {}, {}, key};
    }
    const std::size_t dots = piece.find("..");
    if (dots != std::string_view::npos) {
      const std::string low(trimmed(piece.substr(0, dots)));
      const std::string high(trimmed(piece.substr(dots + 2)));
      if (low.empty() || high.empty()) fail("a range needs both bounds, lo..hi");
      return Argument{Argument::Form::kRange, {}, low, high, {}};
    }
    if (ascii_lowered(piece) == "max") return Argument{Argument::Form::kMax, "max", {}, {}, {}};
    return Argument{Argument::Form::kNumber, std::string(piece), {}, {}, {}};
  }

  double named_number(const Argument& argument) const {
    const auto value = parse_real(argument.text);
    if (!value) fail(argument.key + " must be a number, got " + quoted(argument.text));
    return *value;
  }

  void take_named(const Argument& argument, ColumnDeclaration& declaration) const {
    if (!seen_keys_.insert(argument.key).second) fail(argument.key + " is given twice");
    if (argument.key == "null_fraction") {
      declaration.null_fraction = named_number(argument);
    } else if (argument.key == "zipf") {
      declaration.zipf = named_number(argument);
    } else if (argument.key == "dictionary") {
      const std::string word = ascii_lowered(argument.text);
      if (word != "true" && word != "false") {
        fail("dictionary must be true or false, got " + quoted(argument.text));
      }
      declaration.dictionary = word == "true";
    } else {
      fail("unknown parameter " + quoted(argument.key));
    }
  }

  std::int64_t whole_number(const Argument& argument, const char* what) const {
    const auto value = argument.form == Argument::Form::kNumber ? parse_whole(argument.text)
                                                                : std::optional<__int128>{};
    if (!value || *value < std::numeric_limits<std::int64_t>::min() ||
        *value > std::numeric_limits<std::int64_t>::max()) {
      fail(std::string(what) + " must be a whole number");
    }
    return static_cast<std::int64_t>(*value);
  }

  void take_range(const Argument& argument, ColumnDeclaration& declaration) const {
    if (argument.form != Argument::Form::kRange) fail(name_ + " takes a range lo..hi");
    declaration.min = argument.low;
    declaration.max = argument.high;
  }

  void take_positional(ColumnKind kind, const std::vector<Argument>& arguments,
                       ColumnDeclaration& declaration) const {
    const auto at_most = [&](std::size_t count, const char* forms) {
      if (arguments.size() > count) fail(name_ + " takes " + forms);
    };
    switch (kind) {
      case ColumnKind::kInt8:
      case ColumnKind::kInt16:
      case ColumnKind::kInt32:
      case ColumnKind::kInt64:
      case ColumnKind::kUInt8:
      case ColumnKind::kUInt16:
      case ColumnKind::kUInt32:
      case ColumnKind::kUInt64:
      case ColumnKind::kFloat32:
      case ColumnKind::kFloat64:
      case ColumnKind::kDate:
      case ColumnKind::kTimestamp:
        at_most(1, "one range lo..hi");
        if (!arguments.empty()) take_range(arguments[0], declaration);
        return;
      case ColumnKind::kDecimal:
        at_most(3, "(p), (p, s) or (p, s, lo..hi)");
        if (!arguments.empty()) declaration.precision = whole_number(arguments[0], "precision");
        if (arguments.size() > 1) declaration.scale = whole_number(arguments[1], "scale");
        if (arguments.size() > 2) take_range(arguments[2], declaration);
        return;
      case ColumnKind::kCategory:
        take_category_arguments(arguments, declaration);
        return;
      default:
        break;
    }
    if (name_ == "varchar" || name_ == "nvarchar") {
      take_text_lengths(arguments, declaration);
    } else if (name_ == "char" || name_ == "nchar") {
      at_most(1, "one length n");
      if (arguments.empty()) return;
      if (arguments[0].form == Argument::Form::kMax) {
        declaration.length = MaxLength{};  // refused with its reason in make_column_spec
      } else {
        declaration.length = whole_number(arguments[0], "the length");
      }
    } else {
      at_most(0, "no arguments but null_fraction=");
    }
  }

  void take_text_lengths(const std::vector<Argument>& arguments,
                         ColumnDeclaration& declaration) const {
    const std::string forms = name_ + " takes (n), (lo..hi), (max) or (max, lo..hi)";
    if (arguments.size() > 2) fail(forms);
    if (arguments.empty()) return;
    const Argument& first = arguments[0];
    if (arguments.size() == 2 && first.form != Argument::Form::kMax) fail(forms);
    switch (first.form) {
      case Argument::Form::kMax:
        declaration.length = MaxLength{};
        break;
      case Argument::Form::kNumber:
        declaration.length = whole_number(first, "the length");
        return;
      case Argument::Form::kRange:
        declaration.min_length = whole_number(number(first.low), "the shortest length");
        declaration.max_length = whole_number(number(first.high), "the longest length");
        return;
      default:
        fail(forms);
    }
    if (arguments.size() == 2) {
      const Argument& lengths = arguments[1];
      if (lengths.form != Argument::Form::kRange) fail(forms);
      declaration.min_length = whole_number(number(lengths.low), "the shortest length");
      declaration.max_length = whole_number(number(lengths.high), "the longest length");
    }
  }

  static Argument number(const std::string& text) {
    return Argument{Argument::Form::kNumber, text, {}, {}, {}};
  }

  void take_category_arguments(const std::vector<Argument>& arguments,
                               ColumnDeclaration& declaration) const {
    if (arguments.size() == 1 && arguments[0].form == Argument::Form::kNumber) {
      declaration.count = whole_number(arguments[0], "the count");
      return;
    }
    std::vector<std::string> values;
    for (const auto& argument : arguments) {
      if (argument.form != Argument::Form::kQuoted) {
        fail("category takes a count K or quoted values 'a', 'b', ...");
      }
      values.push_back(argument.text);
    }
    if (!values.empty()) declaration.values = std::move(values);
  }

  const std::string& column_name_;
  const std::string& type_string_;
  std::string name_;  // the type's name, lower case
  mutable std::set<std::string> seen_keys_;
};

// ---------------------------------------------------------------------------
// Declarations to columns

class ColumnBuilder {
 public:
  ColumnBuilder(const std::string& column_name, const ColumnDeclaration& declaration)
      : column_name_(column_name), declaration_(declaration) {}

  ColumnSpec build() {
    const ColumnKind kind = resolve_type_name(declaration_.type_name, declaration_.type_name);
    name_ = ascii_lowered(declaration_.type_name);
    ColumnSpec column{column_name_, kind};
    column.null_fraction = null_fraction(kind);
    switch (kind) {
      case ColumnKind::kInt8:
        return with_integer_range(std::move(column), -128, 127);
      case ColumnKind::kInt16:
        return with_integer_range(std::move(column), -32768, 32767);
      case ColumnKind::kInt32:
        return with_integer_range(std::move(column), std::numeric_limits<std::int32_t>::min(),
                                  std::numeric_limits<std::int32_t>::max());
      case ColumnKind::kInt64:
        return with_integer_range(std::move(column), std::numeric_limits<std::int64_t>::min(),
                                  std::numeric_limits<std::int64_t>::max());
      case ColumnKind::kUInt8:
        return with_integer_range(std::move(column), 0, 255);
      case ColumnKind::kUInt16:
        return with_integer_range(std::move(column), 0, 65535);
      case ColumnKind::kUInt32:
        return with_integer_range(std::move(column), 0, std::numeric_limits<std::uint32_t>::max());
      case ColumnKind::kUInt64:
        return with_integer_range(std::move(column), 0, std::numeric_limits<std::uint64_t>::max());
      case ColumnKind::kFloat32:
      case ColumnKind::kFloat64:
        return with_float_range(std::move(column));
      case ColumnKind::kDate:
      case ColumnKind::kTimestamp:
        return with_time_range(std::move(column));
      case ColumnKind::kDecimal:
        return with_decimal(std::move(column));
      case ColumnKind::kCategory:
        return with_category(std::move(column));
      default:
        break;
    }
    if (name_ == "varchar" || name_ == "nvarchar" || name_ == "char" || name_ == "nchar") {
      return with_text(std::move(column));
    }
    allow_only({});
    return column;
  }

 private:
  [[noreturn]] void fail(const std::string& problem) const {
    throw std::invalid_argument(column_error(column_name_, problem));
  }

  // Refuses every parameter that is set and not among `allowed` (besides
  // null_fraction, which every kind but serial takes).
  void allow_only(std::set<std::string_view> allowed) const {
    const auto check = [&](bool present, std::string_view parameter) {
      if (present && !allowed.contains(parameter)) {
        fail(name_ + " takes no " + std::string(parameter));
      }
    };
    const auto& d = declaration_;
    check(d.precision.has_value(), "precision");
    check(d.scale.has_value(), "scale");
    check(d.min.has_value(), "min");
    check(d.max.has_value(), "max");
    check(d.length.has_value(), "length");
    check(d.min_length.has_value(), "min_length");
    check(d.max_length.has_value(), "max_length");
    check(d.values.has_value(), "values");
    check(d.count.has_value(), "count");
    check(d.zipf.has_value(), "zipf");
    check(d.dictionary.has_value(), "dictionary");
  }

  std::optional<double> null_fraction(ColumnKind kind) const {
    if (!declaration_.null_fraction) return std::nullopt;
    if (kind == ColumnKind::kSerial)
      fail("serial columns are never null; null_fraction is refused");
    const double fraction = *declaration_.null_fraction;
    if (!(fraction >= 0.0 && fraction <= 1.0)) {
      fail("null_fraction must be in [0.0, 1.0], got " + number_text(fraction));
    }
    return fraction;
  }

  // Both bounds or neither.
  bool has_range() const {
    if (declaration_.min.has_value() != declaration_.max.has_value()) {
      fail(name_ + " needs both bounds, min and max");
    }
    return declaration_.min.has_value();
  }

  const std::string& bound_text(const Bound& bound, const char* what) const {
    if (!std::holds_alternative<std::string>(bound)) {
      fail(name_ + " bounds must be " + what + ", got the number " +
           number_text(std::get<double>(bound)));
    }
    return std::get<std::string>(bound);
  }

  std::optional<double> zipf_exponent() const {
    if (!declaration_.zipf) return std::nullopt;
    const double s = *declaration_.zipf;
    if (!(s > 0.0 && std::isfinite(s))) {
      fail("zipf must be a finite number above 0, got " + number_text(s));
    }
    return s;
  }

  ColumnSpec with_integer_range(ColumnSpec column, __int128 type_min, __int128 type_max) const {
    allow_only({"min", "max", "zipf"});
    if (!has_range()) {
      if (declaration_.zipf) fail("zipf needs a range lo..hi");
      return column;
    }
    const auto bound = [&](const Bound& written) {
      const std::string& text = bound_text(written, "whole numbers");
      const auto value = parse_whole(text);
      if (!value) fail(name_ + " bounds must be whole numbers, got " + quoted(text));
      if (*value < type_min || *value > type_max) {
        fail(name_ + " bound " + quoted(text) + " is outside " + int128_text(type_min) + ".." +
             int128_text(type_max));
      }
      return *value;
    };
    const __int128 low = bound(*declaration_.min);
    const __int128 high = bound(*declaration_.max);
    if (low > high) fail(name_ + " range must have lo <= hi");
    column.shape = DrawnRange{static_cast<std::uint64_t>(low),
                              static_cast<std::uint64_t>(high - low), zipf_exponent()};
    return column;
  }

  ColumnSpec with_float_range(ColumnSpec column) const {
    allow_only({"min", "max"});
    if (!has_range()) return column;
    const auto bound = [&](const Bound& written) {
      if (const double* number = std::get_if<double>(&written)) return *number;
      const std::string& text = std::get<std::string>(written);
      const auto value = parse_real(text);
      if (!value) fail(name_ + " bounds must be numbers, got " + quoted(text));
      return *value;
    };
    const double low = bound(*declaration_.min);
    const double high = bound(*declaration_.max);
    if (!std::isfinite(low) || !std::isfinite(high)) fail(name_ + " bounds must be finite");
    const double single_max = std::numeric_limits<float>::max();
    if (column.kind == ColumnKind::kFloat32 &&
        (std::fabs(low) > single_max || std::fabs(high) > single_max)) {
      fail("float32 bounds must lie within float32's range");
    }
    if (!(low < high)) fail(name_ + " range must have lo < hi");
    const double width = high - low;
    // Beyond this the width is infinite, and a draw of 0 would make NaN.
    if (!std::isfinite(width)) fail(name_ + " range is too wide: hi - lo overflows a double");
    column.shape = FloatRange{low, width};
    return column;
  }

  ColumnSpec with_time_range(ColumnSpec column) const {
    allow_only({"min", "max"});
    if (!has_range()) return column;
    const bool is_date = column.kind == ColumnKind::kDate;
    const auto bound = [&](const Bound& written) {
      const std::string& text = bound_text(written, is_date ? "dates" : "timestamps");
      const auto value = is_date ? parse_date(text) : parse_timestamp(text);
      if (!value) {
        fail(name_ +
             (is_date ? " bounds must be dates YYYY-MM-DD, got "
                      : " bounds must be timestamps YYYY-MM-DD[THH:MM:SS[.ffffff]], got ") +
             quoted(text));
      }
      return *value;
    };
    const std::int64_t low = bound(*declaration_.min);
    const std::int64_t high = bound(*declaration_.max);
    if (low > high) fail(name_ + " range must have lo <= hi");
    column.shape = DrawnRange{static_cast<std::uint64_t>(low),
                              static_cast<std::uint64_t>(high) - static_cast<std::uint64_t>(low),
                              std::nullopt};
    return column;
  }

  ColumnSpec with_decimal(ColumnSpec column) const {
    allow_only({"precision", "scale", "min", "max"});
    const std::int64_t precision = declaration_.precision.value_or(kDefaultDecimalPrecision);
    if (precision < 1 || precision > 38) {
      fail(name_ + " precision must be 1 to 38, got " + std::to_string(precision));
    }
    const std::int64_t scale = declaration_.scale.value_or(0);
    if (scale < 0 || scale > precision) {
      fail(name_ + " scale must be 0 to the precision " + std::to_string(precision) + ", got " +
           std::to_string(scale));
    }
    __int128 largest = 1;
    for (std::int64_t k = 0; k < precision; ++k) largest *= 10;
    largest -= 1;  // 10^p - 1
    __int128 low = -largest;
    __int128 high = largest;
    if (has_range()) {
      const auto bound = [&](const Bound& written) {
        const std::string& text = bound_text(written, "decimal texts");
        const auto value = parse_decimal(text, static_cast<int>(scale));
        if (!value) fail(name_ + " bounds must be decimal numbers, got " + quoted(text));
        if (value->fraction_digits > scale) {
          fail(name_ + " bound " + quoted(text) + " has more than " + std::to_string(scale) +
               " digits after the point");
        }
        if (value->value < -largest || value->value > largest) {
          fail(name_ + " bound " + quoted(text) + " has more than " + std::to_string(precision) +
               " digits");
        }
        return value->value;
      };
      low = bound(*declaration_.min);
      high = bound(*declaration_.max);
      if (low > high) fail(name_ + " range must have lo <= hi");
    }
    // high - low reaches 2 * (10^38 - 1), past the largest signed 128-bit value: the
    // difference is taken unsigned, where it is exact.
    const auto span_minus_one =
        static_cast<unsigned __int128>(high) - static_cast<unsigned __int128>(low);
    column.shape = DecimalShape{static_cast<std::int32_t>(precision),
                                static_cast<std::int32_t>(scale), low, span_minus_one};
    return column;
  }

  ColumnSpec with_text(ColumnSpec column) const {
    allow_only({"length", "min_length", "max_length"});
    const auto& d = declaration_;
    const bool fixed = name_ == "char" || name_ == "nchar";
    const bool wide = name_ == "nvarchar" || name_ == "nchar";
    if (!d.length && !d.min_length && !d.max_length && name_ != "char") {
      return column;  // the bare names stay the string kind
    }
    column.kind = wide ? ColumnKind::kNVarchar : ColumnKind::kVarchar;
    const std::int64_t limit = wide ? kNVarcharLimit : kVarcharLimit;
    const char* unit = wide ? " UTF-16 units" : " characters";
    const auto check_n = [&](std::int64_t n) {
      if (n < 1 || n > limit) {
        fail(name_ + " length must be 1 to " + std::to_string(limit) + " (longer needs " +
             (wide ? "nvarchar" : "varchar") + "(max)), got " + std::to_string(n));
      }
    };
    if (fixed) {
      if (d.min_length || d.max_length) fail(name_ + " takes only a length n");
      if (d.length && std::holds_alternative<MaxLength>(*d.length)) {
        fail(name_ + " takes a length n, not max");
      }
      const std::int64_t n = d.length ? std::get<std::int64_t>(*d.length) : 1;
      check_n(n);
      column.shape = TextShape{n, n, n, true};
      return column;
    }
    std::int64_t ceiling = limit;  // the longest a given range may reach
    std::int64_t low = 0;
    std::int64_t high = 0;
    std::optional<std::int64_t> declared;  // unset: (max)
    if (!d.length) {
      if (!d.max_length) fail(name_ + " needs a length: (n), (lo..hi) or (max)");
      high = *d.max_length;
      check_n(high);
      declared = high;
    } else if (std::holds_alternative<MaxLength>(*d.length)) {
      ceiling = kMaxTextLength;
      high = wide ? kNVarcharMaxDefault : kVarcharMaxDefault;
    } else {
      ceiling = std::get<std::int64_t>(*d.length);
      check_n(ceiling);
      high = ceiling;
      declared = ceiling;
    }
    if (d.max_length) high = *d.max_length;
    if (d.min_length) low = *d.min_length;
    if (low < 0 || low > high || high > ceiling) {
      fail(name_ + " lengths must satisfy 0 <= lo <= hi <= " + std::to_string(ceiling) + unit +
           ", got " + std::to_string(low) + ".." + std::to_string(high));
    }
    column.shape = TextShape{low, high, declared, false};
    return column;
  }

  ColumnSpec with_category(ColumnSpec column) const {
    allow_only({"values", "count", "zipf", "dictionary"});
    const auto& d = declaration_;
    if (d.values.has_value() == d.count.has_value()) {
      fail("category needs either a count K or a list of values");
    }
    arrow::StringBuilder builder(arrow::default_memory_pool());
    if (d.count) {
      const std::int64_t count = *d.count;
      if (count < 1 || count > kMaxCategoryCount) {
        fail("category count must be 1 to " + std::to_string(kMaxCategoryCount) + ", got " +
             std::to_string(count));
      }
      throw_if_error(builder.Reserve(count));
      for (std::int64_t k = 0; k < count; ++k) {
        throw_if_error(builder.Append(column_name_ + "_" + std::to_string(k)));
      }
    } else {
      const auto& values = *d.values;
      if (values.empty() || static_cast<std::int64_t>(values.size()) > kMaxCategoryCount) {
        fail("category takes 1 to " + std::to_string(kMaxCategoryCount) + " values");
      }
      std::set<std::string_view> distinct;
      for (const auto& value : values) {
        if (!text::is_valid_utf8(value)) fail("category value " + quoted(value) + " is not UTF-8");
        if (!distinct.insert(value).second) {
          fail("category values must be distinct; " + quoted(value) + " repeats");
        }
        throw_if_error(builder.Append(value));
      }
    }
    std::shared_ptr<arrow::Array> values;
    throw_if_error(builder.Finish(&values));
    column.shape = CategoryShape{std::move(values), zipf_exponent(), d.dictionary.value_or(false)};
    return column;
  }

  const std::string& column_name_;
  const ColumnDeclaration& declaration_;
  std::string name_;  // the type's name, lower case
};

}  // namespace

std::string column_error(const std::string& column_name, const std::string& problem) {
  return "column " + quoted(column_name) + ": " + problem;
}

ColumnDeclaration parse_type_string(const std::string& column_name,
                                    const std::string& type_string) {
  return TypeStringParser(column_name, type_string).parse();
}

ColumnSpec make_column_spec(const std::string& column_name, const ColumnDeclaration& declaration) {
  return ColumnBuilder(column_name, declaration).build();
}

ColumnSpec column_from_type_string(const std::string& column_name, const std::string& type_string) {
  return make_column_spec(column_name, parse_type_string(column_name, type_string));
}

std::vector<std::string> supported_shapes() {
  return {
      "int8(lo..hi[, zipf=s]) ... uint64(lo..hi[, zipf=s]), and their aliases",
      "float32(lo..hi), float64(lo..hi), and their aliases",
      "date(lo..hi) with dates YYYY-MM-DD",
      "timestamp(lo..hi) with YYYY-MM-DD[THH:MM:SS[.ffffff]]",
      "decimal(p[, s[, lo..hi]]), numeric(p[, s[, lo..hi]])",
      "varchar(n|lo..hi|max[, lo..hi]), nvarchar(n|lo..hi|max[, lo..hi])",
      "char(n), nchar(n)",
      "category(K|'v1', 'v2', ...[, zipf=s][, dictionary=true|false])",
      "any kind but serial: null_fraction=f",
  };
}

}  // namespace vexal::rowsmith
