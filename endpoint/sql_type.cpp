#include "sql_type.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <optional>
#include <stdexcept>
#include <vector>

#include "printable_text.h"

namespace vexal::tds {
namespace {

struct TypeName {
  std::string_view name;
  SqlTypeKind kind;
};

constexpr std::array<TypeName, 19> kTypeNames = {{
    {"tinyint", SqlTypeKind::kTinyInt},
    {"smallint", SqlTypeKind::kSmallInt},
    {"int", SqlTypeKind::kInt},
    {"bigint", SqlTypeKind::kBigInt},
    {"bit", SqlTypeKind::kBit},
    {"real", SqlTypeKind::kReal},
    {"float", SqlTypeKind::kFloat},
    {"decimal", SqlTypeKind::kDecimal},
    {"nvarchar", SqlTypeKind::kNVarChar},
    {"varchar", SqlTypeKind::kVarChar},
    {"nchar", SqlTypeKind::kNChar},
    {"char", SqlTypeKind::kChar},
    {"varbinary", SqlTypeKind::kVarBinary},
    {"uniqueidentifier", SqlTypeKind::kUniqueIdentifier},
    {"date", SqlTypeKind::kDate},
    {"time", SqlTypeKind::kTime},
    {"datetime2", SqlTypeKind::kDateTime2},
    {"datetimeoffset", SqlTypeKind::kDateTimeOffset},
    {"datetime", SqlTypeKind::kDateTime},
}};

std::string lower_without_spaces(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (std::isspace(static_cast<unsigned char>(c)) == 0) {
      out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
  }
  return out;
}

// SQL Server's bounds: characters of nvarchar and nchar, bytes of varchar, char
// and varbinary, decimal digits, and fraction digits of times.
constexpr int kLongestNationalText = 4000;
constexpr int kLongestBytes = 8000;
constexpr int kLargestPrecision = 38;
constexpr int kMostFractionDigits = 7;

[[noreturn]] void refuse(std::string_view text, std::string_view why, TypeRefusalReason reason,
                         std::optional<int> limit = std::nullopt) {
  throw SqlTypeRefused("unsupported SQL Server column type '" +
                           vexal::text::printable(std::string(text)) + "': " + std::string(why),
                       reason, limit);
}

std::optional<int> parse_number(std::string_view digits) {
  int value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// The comma-separated arguments inside the parentheses, none if there are none.
std::vector<std::string_view> arguments(std::string_view text, std::string_view compact,
                                        std::string_view& name) {
  const auto open = compact.find('(');
  if (open == std::string_view::npos) {
    name = compact;
    return {};
  }
  if (compact.back() != ')') {
    refuse(text, "expected a closing parenthesis", TypeRefusalReason::kMalformed);
  }
  name = compact.substr(0, open);
  std::string_view inside = compact.substr(open + 1, compact.size() - open - 2);
  std::vector<std::string_view> parts;
  while (true) {
    const auto comma = inside.find(',');
    parts.push_back(inside.substr(0, comma));
    if (comma == std::string_view::npos) break;
    inside.remove_prefix(comma + 1);
  }
  return parts;
}

int scale_argument(std::string_view text, const std::vector<std::string_view>& args) {
  if (args.empty()) return kMostFractionDigits;
  const auto scale = args.size() == 1 ? parse_number(args[0]) : std::nullopt;
  if (!scale || *scale < 0 || *scale > kMostFractionDigits) {
    refuse(text, "the fraction digits must be 0 to " + std::to_string(kMostFractionDigits),
           TypeRefusalReason::kFractionDigits, kMostFractionDigits);
  }
  return *scale;
}

int length_argument(std::string_view text, const std::vector<std::string_view>& args, int largest,
                    bool max_allowed = true) {
  if (args.size() != 1) {
    refuse(text, max_allowed ? "give a length or max" : "give a length", TypeRefusalReason::kLength,
           largest);
  }
  if (args[0] == "max" && max_allowed) return SqlType::kMax;
  const auto length = parse_number(args[0]);
  if (!length || *length < 1 || *length > largest) {
    refuse(text,
           "the length must be 1 to " + std::to_string(largest) + (max_allowed ? " or max" : ""),
           TypeRefusalReason::kLength, largest);
  }
  return *length;
}

}  // namespace

SqlTypeRefused::SqlTypeRefused(const std::string& message, TypeRefusalReason reason,
                               std::optional<int> limit)
    : std::invalid_argument(message), reason_(reason), limit_(limit) {}

std::string SqlType::name() const {
  const auto entry = std::find_if(kTypeNames.begin(), kTypeNames.end(),
                                  [&](const TypeName& known) { return known.kind == kind; });
  std::string text(entry->name);
  switch (kind) {
    case SqlTypeKind::kDecimal:
      return text + "(" + std::to_string(precision) + "," + std::to_string(scale) + ")";
    case SqlTypeKind::kNVarChar:
    case SqlTypeKind::kVarChar:
    case SqlTypeKind::kNChar:
    case SqlTypeKind::kChar:
    case SqlTypeKind::kVarBinary:
      return text + "(" + (is_max() ? std::string("max") : std::to_string(length)) + ")";
    case SqlTypeKind::kTime:
    case SqlTypeKind::kDateTime2:
    case SqlTypeKind::kDateTimeOffset:
      return text + "(" + std::to_string(scale) + ")";
    default:
      return text;
  }
}

SqlType parse_sql_type(std::string_view text) {
  const std::string compact = lower_without_spaces(text);
  if (compact.empty()) refuse(text, "the name is empty", TypeRefusalReason::kMalformed);
  std::string_view name;
  const auto args = arguments(text, compact, name);
  const auto entry = std::find_if(kTypeNames.begin(), kTypeNames.end(),
                                  [&](const TypeName& known) { return known.name == name; });
  if (entry == kTypeNames.end()) {
    refuse(text, "not a type the endpoint serves", TypeRefusalReason::kUnknownType);
  }

  SqlType type{entry->kind};
  switch (type.kind) {
    case SqlTypeKind::kDecimal: {
      if (args.size() > 2) {
        refuse(text, "give decimal(precision, scale)", TypeRefusalReason::kPrecision,
               kLargestPrecision);
      }
      const auto precision = args.empty() ? std::optional<int>(18) : parse_number(args[0]);
      const auto scale = args.size() < 2 ? std::optional<int>(0) : parse_number(args[1]);
      if (!precision || *precision < 1 || *precision > kLargestPrecision || !scale || *scale < 0 ||
          *scale > *precision) {
        refuse(text,
               "the precision must be 1 to " + std::to_string(kLargestPrecision) +
                   " and the scale 0 to the precision",
               TypeRefusalReason::kPrecision, kLargestPrecision);
      }
      type.precision = *precision;
      type.scale = *scale;
      return type;
    }
    case SqlTypeKind::kNVarChar:
      type.length = length_argument(text, args, kLongestNationalText);
      return type;
    case SqlTypeKind::kVarChar:
    case SqlTypeKind::kVarBinary:
      type.length = length_argument(text, args, kLongestBytes);
      return type;
    case SqlTypeKind::kNChar:  // char and nchar are char(1) and nchar(1) without a length
      type.length = args.empty() ? 1 : length_argument(text, args, kLongestNationalText, false);
      return type;
    case SqlTypeKind::kChar:
      type.length = args.empty() ? 1 : length_argument(text, args, kLongestBytes, false);
      return type;
    case SqlTypeKind::kTime:
    case SqlTypeKind::kDateTime2:
    case SqlTypeKind::kDateTimeOffset:
      type.scale = scale_argument(text, args);
      return type;
    default:
      if (!args.empty()) refuse(text, "the type takes no arguments", TypeRefusalReason::kMalformed);
      return type;
  }
}

void append_type_info(ByteBuffer& out, const SqlType& type) {
  std::vector<std::uint8_t> info;
  const auto fixed = [&](DataType type_byte, int bytes) {
    info = {byte_of(type_byte), static_cast<std::uint8_t>(bytes)};
  };
  const auto variable_length = [&](DataType type_byte, int bytes, bool collated) {
    const std::uint16_t declared = type.is_max() ? kPlpLength : static_cast<std::uint16_t>(bytes);
    info = {byte_of(type_byte), static_cast<std::uint8_t>(declared),
            static_cast<std::uint8_t>(declared >> 8)};
    if (collated) info.insert(info.end(), kCollation.begin(), kCollation.end());
  };
  const auto scaled = [&](DataType type_byte) { fixed(type_byte, type.scale); };
  switch (type.kind) {
    case SqlTypeKind::kTinyInt:
      fixed(DataType::kIntN, 1);
      break;
    case SqlTypeKind::kSmallInt:
      fixed(DataType::kIntN, 2);
      break;
    case SqlTypeKind::kInt:
      fixed(DataType::kIntN, 4);
      break;
    case SqlTypeKind::kBigInt:
      fixed(DataType::kIntN, 8);
      break;
    case SqlTypeKind::kBit:
      fixed(DataType::kBitN, 1);
      break;
    case SqlTypeKind::kReal:
      fixed(DataType::kFloatN, 4);
      break;
    case SqlTypeKind::kFloat:
      fixed(DataType::kFloatN, 8);
      break;
    case SqlTypeKind::kDecimal:
      info = {byte_of(DataType::kDecimalN),
              static_cast<std::uint8_t>(decimal_value_bytes(type.precision)),
              static_cast<std::uint8_t>(type.precision), static_cast<std::uint8_t>(type.scale)};
      break;
    case SqlTypeKind::kNVarChar:  // declared in bytes: 2 a character
      variable_length(DataType::kNVarChar, type.length * 2, true);
      break;
    case SqlTypeKind::kVarChar:
      variable_length(DataType::kBigVarChar, type.length, true);
      break;
    case SqlTypeKind::kNChar:
      variable_length(DataType::kNChar, type.length * 2, true);
      break;
    case SqlTypeKind::kChar:
      variable_length(DataType::kBigChar, type.length, true);
      break;
    case SqlTypeKind::kVarBinary:
      variable_length(DataType::kBigVarBinary, type.length, false);
      break;
    case SqlTypeKind::kUniqueIdentifier:
      fixed(DataType::kGuid, 16);
      break;
    case SqlTypeKind::kDate:
      info = {byte_of(DataType::kDateN)};
      break;
    case SqlTypeKind::kTime:
      scaled(DataType::kTimeN);
      break;
    case SqlTypeKind::kDateTime2:
      scaled(DataType::kDateTime2N);
      break;
    case SqlTypeKind::kDateTimeOffset:
      scaled(DataType::kDateTimeOffsetN);
      break;
    case SqlTypeKind::kDateTime:
      fixed(DataType::kDateTimeN, 8);
      break;
  }
  out.append(info.data(), info.size());
}

}  // namespace vexal::tds
