#include "catalog.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <stdexcept>

namespace standin {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && lower(a) == lower(b);
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// A whole signed decimal number: an optional minus sign and digits, nothing else.
std::optional<long long> parse_integer(std::string_view text) {
  if (text.empty() || text.front() == '+') return std::nullopt;
  long long value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

long long require_integer(std::string_view text, std::string_view what) {
  auto value = parse_integer(text);
  if (!value)
    throw std::invalid_argument(std::string(what) + ": not a number: '" + std::string(text) + "'");
  return *value;
}

// The ODBC connection-string grammar: key=value pairs separated by ';', where
// a value in braces may contain ';' and "}}" stands for one '}'.
std::vector<std::pair<std::string, std::string>> split_attributes(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t equals = text.find('=', pos);
    size_t semicolon = text.find(';', pos);
    if (equals == std::string_view::npos || equals > semicolon) {
      // A fragment without '=' carries nothing; skip it.
      pos = semicolon == std::string_view::npos ? text.size() : semicolon + 1;
      continue;
    }
    std::string key = lower(trim(text.substr(pos, equals - pos)));
    size_t value_start = equals + 1;
    while (value_start < text.size() && text[value_start] == ' ') ++value_start;
    std::string value;
    if (value_start < text.size() && text[value_start] == '{') {
      size_t i = value_start + 1;
      for (; i < text.size(); ++i) {
        if (text[i] != '}') {
          value += text[i];
        } else if (i + 1 < text.size() && text[i + 1] == '}') {
          value += '}';
          ++i;
        } else {
          break;
        }
      }
      semicolon = text.find(';', i);
    } else {
      semicolon = text.find(';', value_start);
      value = trim(text.substr(value_start, semicolon == std::string_view::npos
                                                ? std::string_view::npos
                                                : semicolon - value_start));
    }
    pairs.emplace_back(std::move(key), std::move(value));
    pos = semicolon == std::string_view::npos ? text.size() : semicolon + 1;
  }
  return pairs;
}

// A column type as SQL Server's driver describes it, before any value length.
struct TypeInfo {
  std::string name;  // as SQL Server names it ("nvarchar"), or "odbc(<code>)"
  SQLSMALLINT sql_type;
  SQLULEN size;
  SQLSMALLINT digits;
  ValueKind kind;
};

// "varchar(40)" -> ("varchar", {"40"}); "decimal(18, 4)" -> ("decimal", {"18", "4"}).
std::pair<std::string, std::vector<std::string>> split_type(std::string_view text) {
  std::string spelled = lower(trim(text));
  size_t open = spelled.find('(');
  if (open == std::string::npos) return {spelled, {}};
  if (spelled.back() != ')') throw std::invalid_argument("bad column type '" + spelled + "'");
  std::vector<std::string> args;
  for (auto arg : split(std::string_view(spelled).substr(open + 1, spelled.size() - open - 2), ','))
    args.emplace_back(trim(arg));
  return {std::string(trim(std::string_view(spelled).substr(0, open))), std::move(args)};
}

// The value kind of a type code as other drivers report it.
ValueKind kind_of_code(SQLSMALLINT code) {
  switch (code) {
    case SQL_CHAR:
    case SQL_VARCHAR:
    case SQL_LONGVARCHAR:
    case SQL_WCHAR:
    case SQL_WVARCHAR:
    case SQL_WLONGVARCHAR:
      return ValueKind::kText;
    case SQL_BINARY:
    case SQL_VARBINARY:
    case SQL_LONGVARBINARY:
      return ValueKind::kBytes;
    case SQL_NUMERIC:
    case SQL_DECIMAL:
    case SQL_FLOAT:
    case SQL_DOUBLE:
      return ValueKind::kDouble;
    case SQL_REAL:
      return ValueKind::kReal;
    case SQL_TINYINT:
      return ValueKind::kSignedTinyInt;
    // unixODBC reports ODBC 2's date, time and timestamp codes (9, 10 and 11)
    // to an ODBC 3 application as SQL_TYPE_DATE, SQL_TYPE_TIME and
    // SQL_TYPE_TIMESTAMP, and the application binds them as such.
    case SQL_DATE:
    case SQL_TYPE_DATE:
      return ValueKind::kDate;
    case SQL_TIME:
    case SQL_TYPE_TIME:
      return ValueKind::kTimeOfDay;
    case SQL_TIMESTAMP:
    case SQL_TYPE_TIMESTAMP:
      return ValueKind::kTimestamp;
    default:
      return ValueKind::kOpaque;
  }
}

TypeInfo describe_type(std::string_view text) {
  auto [name, args] = split_type(text);
  auto bad = [&] { return std::invalid_argument("bad column type '" + std::string(text) + "'"); };
  auto no_args = [&](SQLSMALLINT code, SQLULEN size, SQLSMALLINT digits, ValueKind kind) {
    if (!args.empty()) throw bad();
    return TypeInfo{name, code, size, digits, kind};
  };
  // n in char(n); "max" reports size 0, as SQL Server's driver does.
  auto sized = [&](SQLSMALLINT code, ValueKind kind, bool allow_max) {
    SQLULEN size = 1;
    if (args.size() > 1) throw bad();
    if (args.size() == 1 && allow_max && args[0] == "max") {
      size = 0;
    } else if (args.size() == 1) {
      long long n = require_integer(args[0], "column length");
      if (n < 1) throw bad();
      size = static_cast<SQLULEN>(n);
    }
    return TypeInfo{name, code, size, 0, kind};
  };
  auto decimal = [&](SQLSMALLINT code) {
    if (args.size() > 2) throw bad();
    long long precision = args.empty() ? 18 : require_integer(args[0], "precision");
    long long scale = args.size() < 2 ? 0 : require_integer(args[1], "scale");
    return TypeInfo{name, code, static_cast<SQLULEN>(precision), static_cast<SQLSMALLINT>(scale),
                    ValueKind::kDouble};
  };

  if (name == "char") return sized(SQL_CHAR, ValueKind::kText, false);
  if (name == "varchar") return sized(SQL_VARCHAR, ValueKind::kText, true);
  if (name == "text") return no_args(SQL_LONGVARCHAR, 2147483647, 0, ValueKind::kText);
  if (name == "nchar") return sized(SQL_WCHAR, ValueKind::kText, false);
  if (name == "nvarchar") return sized(SQL_WVARCHAR, ValueKind::kText, true);
  if (name == "ntext") return no_args(SQL_WLONGVARCHAR, 1073741823, 0, ValueKind::kText);
  if (name == "binary") return sized(SQL_BINARY, ValueKind::kBytes, false);
  if (name == "varbinary") return sized(SQL_VARBINARY, ValueKind::kBytes, true);
  if (name == "image") return no_args(SQL_LONGVARBINARY, 2147483647, 0, ValueKind::kBytes);
  if (name == "decimal") return decimal(SQL_DECIMAL);
  if (name == "numeric") return decimal(SQL_NUMERIC);
  if (name == "float") return no_args(SQL_FLOAT, 53, 0, ValueKind::kDouble);
  if (name == "real") return no_args(SQL_REAL, 24, 0, ValueKind::kReal);
  if (name == "bigint") return no_args(SQL_BIGINT, 19, 0, ValueKind::kBigInt);
  if (name == "int") return no_args(SQL_INTEGER, 10, 0, ValueKind::kInt);
  if (name == "smallint") return no_args(SQL_SMALLINT, 5, 0, ValueKind::kSmallInt);
  if (name == "tinyint") return no_args(SQL_TINYINT, 3, 0, ValueKind::kTinyInt);
  if (name == "bit") return no_args(SQL_BIT, 1, 0, ValueKind::kBit);
  if (name == "date") return no_args(SQL_TYPE_DATE, 10, 0, ValueKind::kDate);
  if (name == "datetime") return no_args(SQL_TYPE_TIMESTAMP, 23, 3, ValueKind::kTimestamp);
  if (name == "smalldatetime") return no_args(SQL_TYPE_TIMESTAMP, 16, 0, ValueKind::kTimestamp);
  if (name == "datetime2") return no_args(SQL_TYPE_TIMESTAMP, 27, 7, ValueKind::kTimestamp);
  // SQL Server's driver has its own codes for these: SQL_SS_TIME2 and
  // SQL_SS_TIMESTAMPOFFSET (msodbcsql.h, which Linux systems lack).
  if (name == "time") return no_args(-154, 16, 7, ValueKind::kTime);
  if (name == "datetimeoffset") return no_args(-155, 34, 7, ValueKind::kDateTimeOffset);
  if (name == "uniqueidentifier") return no_args(SQL_GUID, 36, 0, ValueKind::kGuid);

  // odbc(code, size): a type as other drivers report it, so that codes such as
  // SQL_DOUBLE, SQL_TYPE_TIME or SQL_DATETIME, and a signed tinyint, can still
  // be served.
  if (name == "odbc") {
    if (args.size() != 2) throw bad();
    auto code = static_cast<SQLSMALLINT>(require_integer(args[0], "type code"));
    auto size = static_cast<SQLULEN>(require_integer(args[1], "column size"));
    return {"odbc(" + std::to_string(code) + ")", code, size, 0, kind_of_code(code)};
  }
  throw bad();
}

// SQL_DESC_OCTET_LENGTH: the bytes of the longest value. Character and binary
// types count their declared length (two bytes a character for the wide ones,
// 0 for the (max) types); decimal and numeric their precision and two (ODBC's
// transfer octet length); the other types the size of their C structure.
SQLLEN octet_length_of(const TypeInfo& type) {
  const auto size = static_cast<SQLLEN>(type.size);
  switch (type.sql_type) {
    case SQL_CHAR:
    case SQL_VARCHAR:
    case SQL_LONGVARCHAR:
    case SQL_BINARY:
    case SQL_VARBINARY:
    case SQL_LONGVARBINARY:
      return size;
    case SQL_WCHAR:
    case SQL_WVARCHAR:
    case SQL_WLONGVARCHAR:
      return 2 * size;
    case SQL_DECIMAL:
    case SQL_NUMERIC:
      return size + 2;
    default:
      break;
  }
  switch (type.kind) {
    case ValueKind::kDouble:
    case ValueKind::kBigInt:
      return 8;
    case ValueKind::kReal:
    case ValueKind::kInt:
      return 4;
    case ValueKind::kSmallInt:
      return 2;
    case ValueKind::kTinyInt:
    case ValueKind::kSignedTinyInt:
    case ValueKind::kBit:
      return 1;
    case ValueKind::kDate:
    case ValueKind::kTimeOfDay:
      return 6;  // SQL_DATE_STRUCT, SQL_TIME_STRUCT
    case ValueKind::kTimestamp:
    case ValueKind::kGuid:
      return 16;  // SQL_TIMESTAMP_STRUCT, SQLGUID
    case ValueKind::kTime:
      return 12;  // SQL_SS_TIME2_STRUCT
    case ValueKind::kDateTimeOffset:
      return 20;  // SQL_SS_TIMESTAMPOFFSET_STRUCT
    case ValueKind::kText:
    case ValueKind::kBytes:
    case ValueKind::kOpaque:
      break;
  }
  return size;
}

// Characters (text) or bytes (binary) per value when the declaration gives
// none: fixed-width types fill their width, the others carry a short value
// that fits any sensible buffer.
SQLLEN default_value_length(const TypeInfo& type) {
  constexpr SQLLEN kShort = 16;
  switch (type.sql_type) {
    case SQL_CHAR:
    case SQL_WCHAR:
    case SQL_BINARY:
      return static_cast<SQLLEN>(type.size);
    case SQL_VARCHAR:
    case SQL_WVARCHAR:
    case SQL_VARBINARY:
      return type.size == 0 ? kShort : std::min(static_cast<SQLLEN>(type.size), kShort);
    default:
      // A code without values of its own is text as long as its column.
      if (type.kind == ValueKind::kOpaque && type.size > 0)
        return std::min(static_cast<SQLLEN>(type.size), kShort);
      return kShort;
  }
}

// "name type" or "name type:length".
Column parse_column(std::string_view text) {
  text = trim(text);
  size_t blank = text.find(' ');
  if (blank == std::string_view::npos || blank == 0)
    throw std::invalid_argument("bad column '" + std::string(text) + "'");
  std::string_view type_text = text.substr(blank + 1);
  std::optional<SQLLEN> value_length;
  if (size_t colon = type_text.rfind(':'); colon != std::string_view::npos) {
    value_length = require_integer(type_text.substr(colon + 1), "value length");
    if (*value_length < 0) throw std::invalid_argument("negative value length");
    type_text = type_text.substr(0, colon);
  }
  TypeInfo type = describe_type(type_text);
  return Column{std::string(text.substr(0, blank)),
                type.name,
                type.sql_type,
                type.size,
                type.digits,
                octet_length_of(type),
                type.kind,
                value_length.value_or(default_value_length(type))};
}

// "schema.name|rows|column|column|...".
Table parse_table(std::string_view text) {
  auto parts = split(text, '|');
  if (parts.size() < 2) throw std::invalid_argument("bad table '" + std::string(text) + "'");
  Table table;
  table.name = trim(parts[0]);
  if (table.name.find('.') == std::string::npos)
    throw std::invalid_argument("table name must carry its schema: '" + table.name + "'");
  table.rows = require_integer(trim(parts[1]), "row count");
  if (table.rows < 0) throw std::invalid_argument("negative row count");
  for (size_t i = 2; i < parts.size(); ++i) table.columns.push_back(parse_column(parts[i]));
  return table;
}

// "step[:number[:how]][@range_start]".
Fault parse_fault(std::string_view text) {
  auto bad = [&] { return std::invalid_argument("bad fault '" + std::string(text) + "'"); };
  Fault fault;
  std::string_view body = trim(text);
  if (size_t at = body.find('@'); at != std::string_view::npos) {
    fault.range_start = require_integer(body.substr(at + 1), "fault range start");
    body = body.substr(0, at);
  }
  auto fields = split(body, ':');
  const std::string_view step = fields[0];
  auto number_field = [&](long long low, long long high) {
    if (fields.size() < 2) throw bad();
    long long n = require_integer(fields[1], "fault number");
    if (n < low || n > high) throw bad();
    return n;
  };
  auto fields_at_most = [&](size_t count) {
    if (fields.size() > count) throw bad();
  };
  if (step == "connect") {
    fault.step = FaultStep::kConnect;
    fault.number = number_field(0, 1000);
    fields_at_most(2);
  } else if (step == "connect-info") {
    fault.step = FaultStep::kConnectInfo;
    fields_at_most(1);
  } else if (step == "prepare") {
    fault.step = FaultStep::kPrepare;
    fields_at_most(1);
  } else if (step == "execute") {
    fault.step = FaultStep::kExecute;
    fields_at_most(2);
    if (fields.size() == 2) {
      if (fields[1] == "not-utf8")
        fault.text = MessageText::kNotUtf8;
      else if (fields[1] == "cut-utf8")
        fault.text = MessageText::kCutUtf8;
      else
        throw bad();
    }
  } else if (step == "describe") {
    fault.step = FaultStep::kDescribe;
    fault.number = number_field(1, 32767);
    fields_at_most(2);
  } else if (step == "col-attribute") {
    fault.step = FaultStep::kColAttribute;
    fault.number = number_field(1, 32767);
    fields_at_most(2);
  } else if (step == "row-array-size") {
    fault.step = FaultStep::kRowArraySize;
    fields_at_most(1);
  } else if (step == "substitute-row-array-size") {
    fault.step = FaultStep::kSubstituteRowArraySize;
    fault.number = number_field(0, 1LL << 20);
    fields_at_most(3);
    if (fields.size() == 3) {
      if (fields[2] != "silent") throw bad();
      fault.silent = true;
    }
  } else if (step == "rows-fetched-ptr") {
    fault.step = FaultStep::kRowsFetchedPtr;
    fields_at_most(1);
  } else if (step == "bind") {
    fault.step = FaultStep::kBind;
    fault.number = number_field(1, 32767);
    fields_at_most(2);
  } else if (step == "fetch") {
    fault.step = FaultStep::kFetch;
    fault.number = number_field(1, 1LL << 62);
    fields_at_most(3);
    if (fields.size() == 3) {
      if (fields[2] == "error")
        fault.fetch = FetchFailure::kBareError;
      else if (fields[2] == "still-executing")
        fault.fetch = FetchFailure::kStillExecuting;
      else if (fields[2] == "need-data")
        fault.fetch = FetchFailure::kNeedData;
      else
        throw bad();
    }
  } else if (step == "crash") {
    fault.step = FaultStep::kCrash;
    fault.number = number_field(1, 1LL << 62);
    fields_at_most(2);
  } else if (step == "delay") {
    fault.step = FaultStep::kDelay;
    fault.number = number_field(0, 60000);
    fields_at_most(2);
  } else {
    throw bad();
  }
  const bool per_connection =
      fault.step == FaultStep::kConnect || fault.step == FaultStep::kConnectInfo;
  if (per_connection && fault.range_start)
    throw std::invalid_argument("a connect fault cannot be limited to a range: '" +
                                std::string(text) + "'");
  return fault;
}

}  // namespace

bool Table::has_id_column() const {
  return std::any_of(columns.begin(), columns.end(),
                     [](const Column& c) { return equal_ignoring_case(c.name, "id"); });
}

const Fault* Session::find_fault(FaultStep step, const Query* query,
                                 std::optional<long long> number) const {
  for (const Fault& fault : faults) {
    if (fault.step != step) continue;
    if (number && fault.number != *number) continue;
    if (fault.range_start && (!query || query->range_start != fault.range_start)) continue;
    return &fault;
  }
  return nullptr;
}

std::variant<Query, SqlError> Session::parse_statement(std::string_view sql) const {
  constexpr std::string_view kSelect = "SELECT * FROM ";
  constexpr std::string_view kNoRows = " WHERE 1 = 0";
  constexpr std::string_view kWhere = " WHERE id >= ";
  constexpr std::string_view kAnd = " AND id <= ";
  const SqlError syntax{"42000",
                        "Incorrect syntax: the stand-in serves only SELECT * FROM <table> "
                        "[WHERE id >= <a> AND id <= <b> | WHERE 1 = 0]."};

  if (!sql.starts_with(kSelect)) return syntax;
  std::string_view rest = sql.substr(kSelect.size());
  const size_t name_end = std::min(rest.find(' '), rest.size());
  const std::string_view name = rest.substr(0, name_end);
  const std::string_view condition = rest.substr(name_end);
  if (name.empty()) return syntax;

  const bool no_rows = condition == kNoRows;
  std::optional<long long> low, high;
  if (!condition.empty() && !no_rows) {
    if (!condition.starts_with(kWhere)) return syntax;
    std::string_view bounds = condition.substr(kWhere.size());
    size_t and_pos = bounds.find(kAnd);
    if (and_pos == std::string_view::npos) return syntax;
    low = parse_integer(bounds.substr(0, and_pos));
    high = parse_integer(bounds.substr(and_pos + kAnd.size()));
    if (!low || !high) return syntax;
  }

  // A one-part name means the default schema, as on the server.
  const std::string qualified =
      name.find('.') == std::string_view::npos ? "dbo." + std::string(name) : std::string(name);
  auto table = std::find_if(tables.begin(), tables.end(),
                            [&](const Table& t) { return equal_ignoring_case(t.name, qualified); });
  if (table == tables.end())
    return SqlError{"42S02", "Invalid object name '" + std::string(name) + "'."};

  Query query{&*table, 1, table->rows, std::nullopt};
  if (no_rows) {
    query.last_row = 0;
  } else if (low) {
    if (!table->has_id_column()) return SqlError{"42S22", "Invalid column name 'id'."};
    // The id column holds the row number, so an id range is a row range.
    query.first_row = std::max(*low, 1LL);
    query.last_row = std::min(*high, table->rows);
    query.range_start = low;
  }
  return query;
}

Session parse_connection_string(std::string_view text) {
  Session session;
  for (auto& [key, value] : split_attributes(text)) {
    if (key == "packetsize") {
      session.packet_size = value;
    } else if (key == "table") {
      session.tables.push_back(parse_table(value));
    } else if (key == "faults") {
      for (auto item : split(value, ','))
        if (!trim(item).empty()) session.faults.push_back(parse_fault(item));
    }
  }
  return session;
}

}  // namespace standin
