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

// TDS type bytes: every served type is sent in its nullable, length-prefixed
// form, so one encoding serves columns with and without nulls.
constexpr std::uint8_t kIntN = 0x26;
constexpr std::uint8_t kBitN = 0x68;
constexpr std::uint8_t kFloatN = 0x6D;
constexpr std::uint8_t kDecimalN = 0x6A;
constexpr std::uint8_t kNVarChar = 0xE7;
constexpr std::uint8_t kBigVarChar = 0xA7;
constexpr std::uint8_t kNCharType = 0xEF;
constexpr std::uint8_t kBigChar = 0xAF;
constexpr std::uint8_t kBigVarBinary = 0xA5;
constexpr std::uint8_t kGuid = 0x24;
constexpr std::uint8_t kDateN = 0x28;
constexpr std::uint8_t kTimeN = 0x29;
constexpr std::uint8_t kDateTime2N = 0x2A;
constexpr std::uint8_t kDateTimeOffsetN = 0x2B;
constexpr std::uint8_t kDateTimeN = 0x6F;

constexpr std::uint16_t kMaxLength = 0xFFFF;

// SQL_Latin1_General_CP1_CI_AS, the default collation of a SQL Server
// installed in English: LCID 1033, case-insensitive, sort order 52. Text of
// varchar columns is sent in its code page, Windows-1252.
constexpr std::array<std::uint8_t, 5> kCollation = {0x09, 0x04, 0xD0, 0x00, 0x34};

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

[[noreturn]] void refuse(std::string_view text, std::string_view why) {
  throw std::invalid_argument("unsupported SQL Server column type '" +
                              vexal::text::printable(std::string(text)) + "': " + std::string(why));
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
  if (compact.back() != ')') refuse(text, "expected a closing parenthesis");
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
  if (args.empty()) return 7;
  const auto scale = args.size() == 1 ? parse_number(args[0]) : std::nullopt;
  if (!scale || *scale < 0 || *scale > 7) refuse(text, "the fraction digits must be 0 to 7");
  return *scale;
}

int length_argument(std::string_view text, const std::vector<std::string_view>& args, int largest,
                    bool max_allowed = true) {
  if (args.size() != 1) refuse(text, max_allowed ? "give a length or max" : "give a length");
  if (args[0] == "max" && max_allowed) return SqlType::kMax;
  const auto length = parse_number(args[0]);
  if (!length || *length < 1 || *length > largest) {
    refuse(text,
           "the length must be 1 to " + std::to_string(largest) + (max_allowed ? " or max" : ""));
  }
  return *length;
}

}  // namespace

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
  if (compact.empty()) refuse(text, "the name is empty");
  std::string_view name;
  const auto args = arguments(text, compact, name);
  const auto entry = std::find_if(kTypeNames.begin(), kTypeNames.end(),
                                  [&](const TypeName& known) { return known.name == name; });
  if (entry == kTypeNames.end()) refuse(text, "not a type the endpoint serves");

  SqlType type{entry->kind};
  switch (type.kind) {
    case SqlTypeKind::kDecimal: {
      if (args.size() > 2) refuse(text, "give decimal(precision, scale)");
      const auto precision = args.empty() ? std::optional<int>(18) : parse_number(args[0]);
      const auto scale = args.size() < 2 ? std::optional<int>(0) : parse_number(args[1]);
      if (!precision || *precision < 1 || *precision > 38 || !scale || *scale < 0 ||
          *scale > *precision) {
        refuse(text, "the precision must be 1 to 38 and the scale 0 to the precision");
      }
      type.precision = *precision;
      type.scale = *scale;
      return type;
    }
    case SqlTypeKind::kNVarChar:
      type.length = length_argument(text, args, 4000);
      return type;
    case SqlTypeKind::kVarChar:
    case SqlTypeKind::kVarBinary:
      type.length = length_argument(text, args, 8000);
      return type;
    case SqlTypeKind::kNChar:  // char and nchar are char(1) and nchar(1) without a length
      type.length = args.empty() ? 1 : length_argument(text, args, 4000, false);
      return type;
    case SqlTypeKind::kChar:
      type.length = args.empty() ? 1 : length_argument(text, args, 8000, false);
      return type;
    case SqlTypeKind::kTime:
    case SqlTypeKind::kDateTime2:
    case SqlTypeKind::kDateTimeOffset:
      type.scale = scale_argument(text, args);
      return type;
    default:
      if (!args.empty()) refuse(text, "the type takes no arguments");
      return type;
  }
}

int decimal_value_bytes(int precision) {
  return precision <= 9 ? 5 : precision <= 19 ? 9 : precision <= 28 ? 13 : 17;
}

void append_type_info(ByteBuffer& out, const SqlType& type) {
  std::vector<std::uint8_t> info;
  const auto variable_length = [&](std::uint8_t type_byte, int bytes, bool collated) {
    const std::uint16_t declared = type.is_max() ? kMaxLength : static_cast<std::uint16_t>(bytes);
    info = {type_byte, static_cast<std::uint8_t>(declared),
            static_cast<std::uint8_t>(declared >> 8)};
    if (collated) info.insert(info.end(), kCollation.begin(), kCollation.end());
  };
  switch (type.kind) {
    case SqlTypeKind::kTinyInt:
      info = {kIntN, 1};
      break;
    case SqlTypeKind::kSmallInt:
      info = {kIntN, 2};
      break;
    case SqlTypeKind::kInt:
      info = {kIntN, 4};
      break;
    case SqlTypeKind::kBigInt:
      info = {kIntN, 8};
      break;
    case SqlTypeKind::kBit:
      info = {kBitN, 1};
      break;
    case SqlTypeKind::kReal:
      info = {kFloatN, 4};
      break;
    case SqlTypeKind::kFloat:
      info = {kFloatN, 8};
      break;
    case SqlTypeKind::kDecimal:
      info = {kDecimalN, static_cast<std::uint8_t>(decimal_value_bytes(type.precision)),
              static_cast<std::uint8_t>(type.precision), static_cast<std::uint8_t>(type.scale)};
      break;
    case SqlTypeKind::kNVarChar:
      variable_length(kNVarChar, type.length * 2, true);  // declared in bytes: 2 a character
      break;
    case SqlTypeKind::kVarChar:
      variable_length(kBigVarChar, type.length, true);
      break;
    case SqlTypeKind::kNChar:
      variable_length(kNCharType, type.length * 2, true);
      break;
    case SqlTypeKind::kChar:
      variable_length(kBigChar, type.length, true);
      break;
    case SqlTypeKind::kVarBinary:
      variable_length(kBigVarBinary, type.length, false);
      break;
    case SqlTypeKind::kUniqueIdentifier:
      info = {kGuid, 16};
      break;
    case SqlTypeKind::kDate:
      info = {kDateN};
      break;
    case SqlTypeKind::kTime:
      info = {kTimeN, static_cast<std::uint8_t>(type.scale)};
      break;
    case SqlTypeKind::kDateTime2:
      info = {kDateTime2N, static_cast<std::uint8_t>(type.scale)};
      break;
    case SqlTypeKind::kDateTimeOffset:
      info = {kDateTimeOffsetN, static_cast<std::uint8_t>(type.scale)};
      break;
    case SqlTypeKind::kDateTime:
      info = {kDateTimeN, 8};
      break;
  }
  out.append(info.data(), info.size());
}

int time_value_bytes(int scale) {
  // Fraction digits 0-2 fit three bytes of 10^-scale seconds, 3-4 four, 5-7 five.
  return scale <= 2 ? 3 : scale <= 4 ? 4 : 5;
}

}  // namespace vexal::tds
