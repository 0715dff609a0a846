// The generator's type vocabulary: the column kinds, the type names a schema
// may use for them, and the Arrow data type each kind is generated as.
#pragma once

#include <arrow/type_fwd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vexal::rowsmith {

// Values are fixed: they are the positions of the canonical names in
// supported_types().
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
};

struct ColumnSpec {
  std::string name;  // exactly as the caller wrote it; may be empty or repeated
  ColumnKind kind;
};

// Canonical name of every kind, in kind order.
std::vector<std::string> supported_types();

// Case-insensitive (ASCII only) exact match against the canonical names and
// their aliases. Throws std::invalid_argument naming the string as given.
ColumnKind resolve_column_kind(const std::string& type_string);

std::shared_ptr<arrow::DataType> column_data_type(ColumnKind kind);

}  // namespace vexal::rowsmith
