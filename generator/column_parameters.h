// Columns with parameters: what a schema may say about a column beyond its
// kind (a range, a decimal's precision, a text's lengths, a category's
// values, a skew, the column's own null fraction), how it is written, and
// the checks that turn it into a ColumnSpec.
//
// A column is declared either by a type string, "kind" or
// "kind(arg, ..., key=value)", or by the fields of a ColumnDeclaration that
// the Python bindings fill from a dict. Both meet in make_column_spec, so
// the two forms of one column give the same ColumnSpec.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "column_types.h"

namespace vexal::rowsmith {

// A range bound as written: decimal, date or timestamp text, or (for the
// floating-point kinds from a dict) a number.
using Bound = std::variant<std::string, double>;

// A text length: a count of characters or UTF-16 units, or "max".
struct MaxLength {};
using Length = std::variant<std::int64_t, MaxLength>;

// Everything a column may be given, each field unset unless written.
struct ColumnDeclaration {
  std::string type_name;  // as written, without parentheses
  std::optional<std::int64_t> precision;
  std::optional<std::int64_t> scale;
  std::optional<Bound> min;
  std::optional<Bound> max;
  std::optional<Length> length;
  std::optional<std::int64_t> min_length;
  std::optional<std::int64_t> max_length;
  std::optional<std::vector<std::string>> values;
  std::optional<std::int64_t> count;
  std::optional<double> zipf;
  std::optional<bool> dictionary;
  std::optional<double> null_fraction;
};

// Parses a type string into a declaration; a string without parentheses
// gives a declaration of its name alone. Throws std::invalid_argument: the
// unknown-type message (naming only the string) when the name before the
// parentheses is no type, else a message naming the column.
ColumnDeclaration parse_type_string(const std::string& column_name, const std::string& type_string);

// Checks the declaration and makes the column. Throws std::invalid_argument
// naming the column: "column 'price': decimal precision must be 1 to 38,
// got 40". A declaration of a bare kind name gives that kind unchanged.
ColumnSpec make_column_spec(const std::string& column_name, const ColumnDeclaration& declaration);

// One column from a type string: parse_type_string, then make_column_spec.
ColumnSpec column_from_type_string(const std::string& column_name, const std::string& type_string);

// The forms of the shaped kinds and the named parameters, for the docs.
std::vector<std::string> supported_shapes();

// The message of a parameter error, naming the column.
std::string column_error(const std::string& column_name, const std::string& problem);

}  // namespace vexal::rowsmith
