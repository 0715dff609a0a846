// The generator's type vocabulary: the column kinds, the type names a schema
// may use for them, and the Arrow data type each kind is generated as.
#pragma once

#include <arrow/type_fwd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vexal::rowsmith {

// Values are fixed: the first 19 are the positions of the canonical names in
// supported_types(); the kinds after them exist only with parameters.
enum class ColumnKind : std::int32_t {
  kInt8 = 0,
  kInt16 = 1,
  kInt32 = 2,
  kInt64 = 3,
  kUInt8 = 4,
  kUInt16 = 5,
  kUInt32 = 6,
  kUInt64 = 7,
  kBool = 8,
  kFloat32 = 9,
  kFloat64 = 10,
  kString = 11,
  kDate = 12,
  kTime = 13,
  kTimestamp = 14,
  kDuration = 15,
  kBinary = 16,
  kUuid = 17,
  kSerial = 18,
  kDecimal = 19,
  kVarchar = 20,   // text of ASCII characters, lengths in characters
  kNVarchar = 21,  // text of a mixed alphabet, lengths in UTF-16 units
  kCategory = 22,
};

// A column's shape: how its values are drawn when the schema gives
// parameters. A kind without parameters has no shape and keeps its own rule.

// Integers, dates (days) and timestamps (microseconds): lo + (x mod N), or
// lo + a Zipf rank. Bounds are kept as 64-bit two's complement words, so
// that one rule serves signed and unsigned types.
struct DrawnRange {
  std::uint64_t low;
  std::uint64_t span_minus_one;  // N - 1, so that N = 2^64 fits
  std::optional<double> zipf;
};

// float32 and float64: lo + u * (hi - lo) in double.
struct FloatRange {
  double low;
  double width;  // hi - lo, finite and positive
};

// decimal128(precision, scale): an unscaled integer in [low, low + N - 1].
struct DecimalShape {
  std::int32_t precision;
  std::int32_t scale;
  __int128 low;
  unsigned __int128 span_minus_one;  // N - 1; N <= 2 * (10^38 - 1)
};

// varchar and nvarchar: lengths in [min_length, max_length]. The last two
// fields say how the column is declared, for a database that makes it: the
// n of varchar(n) or char(n), unset for (max), and whether every value is
// exactly that long (char, nchar).
struct TextShape {
  std::int64_t min_length;
  std::int64_t max_length;
  std::optional<std::int64_t> declared_length{};
  bool fixed = false;
};

// K distinct texts, drawn uniformly or by Zipf rank. The values are built
// once as an immutable utf8 array: rows copy from it, and dictionary output
// carries it as the dictionary of every batch.
struct CategoryShape {
  std::shared_ptr<arrow::Array> values;
  std::optional<double> zipf;
  bool dictionary;
};

using ColumnShape =
    std::variant<std::monostate, DrawnRange, FloatRange, DecimalShape, TextShape, CategoryShape>;

struct ColumnSpec {
  std::string name;  // exactly as the caller wrote it; may be empty or repeated
  ColumnKind kind;
  ColumnShape shape{};
  std::optional<double> null_fraction{};  // the column's own, in place of the call's
};

// Canonical name of every kind, in kind order.
std::vector<std::string> supported_types();

// The canonical name of any kind: supported_types()'s for the first 19, then
// "decimal", "varchar", "nvarchar" and "category".
std::string kind_name(ColumnKind kind);

// Case-insensitive (ASCII only) exact match against the canonical names and
// their aliases. Throws std::invalid_argument naming the string as given.
ColumnKind resolve_column_kind(const std::string& type_string);

// Throws std::invalid_argument naming the string (the unknown-type message)
// when no type has this name; matching as resolve_column_kind does, but the
// names of the parameterised kinds (decimal, numeric, char, category) are
// found too. Bare "varchar", "nvarchar", "nchar" and "text" are kString here;
// with a length they become text kinds in make_column_spec.
ColumnKind resolve_type_name(const std::string& type_name, const std::string& type_string);

[[noreturn]] void throw_unknown_type(const std::string& type_string);

std::shared_ptr<arrow::DataType> column_data_type(const ColumnSpec& column);

}  // namespace vexal::rowsmith
