/*
 * Loads Arrow record batches into a SQL Server table through the ODBC driver's bulk-copy
 * functions, which are looked up in the driver's library at run time. The constructor opens the
 * connection, turns autocommit off, checks that the expected driver made it and fills the table of
 * functions. BcpConnection::copy then binds one program variable per column, has point_at write
 * each row's values and tells the driver only what changed before sending the row. Ordinary
 * statements run on the same connection through short-lived handles, and the caller ends the
 * transaction with commit or rollback.
 */
#include "bcp_copy.h"

#include <arrow/array.h>
#include <arrow/util/decimal.h>
#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "text_encoding.h"

// ODBC's headers after Arrow's: they define BOOL, which Arrow's use as a name
// (so Arrow's boolean type is named by its type_id below).
#include <sql.h>
#include <sqlext.h>

#include "mssql/odbc_connection.h"
#include "mssql/odbc_diagnostics.h"

namespace vexal::bulkcopy {

namespace {

// The driver's bulk-copy numbers (msodbcsql.h, which is not installed everywhere).
constexpr int kLargestPacket = 32767;   // the largest packet size TDS allows
constexpr int kDirectionIn = 1;         // DB_IN
// Returned by the functions declared with Retcode. bcp_batch and bcp_done return a row count
// instead, negative on failure, so they are tested with < 0 and not against this value.
constexpr int kSucceed = 1;             // SUCCEED
constexpr int kHintsW = 11;             // BCPHINTSW
// Given as a value's length, this marks the value as NULL; the bytes pointed to then do not
// matter.
constexpr std::int32_t kNullData = -1;  // SQL_NULL_DATA
// The length a variable-length column is bound with: each row's comes from bcp_collen.
constexpr std::int32_t kVariableLength = 0;
// Program variable types of bcp_bind.
constexpr int kInt1 = 0x30, kInt2 = 0x34, kInt4 = 0x38, kInt8 = 0x7F, kBit = 0x32;
constexpr int kFloat4 = 0x3B, kFloat8 = 0x3E, kNumericN = 0x6C, kNChar = 0xEF;
constexpr int kBinary = 0x2D, kUniqueId = 0x24, kDateN = 0x28, kTimeN = 0x29;
constexpr int kDateTime2N = 0x2A;

using Retcode = short;
using DbInt = std::int32_t;

// The C forms the driver takes for these types (sqltypes.h and msodbcsql.h).
struct DbNumeric {
  // Bytes only, so there is no padding and the struct takes 19 bytes, the largest of the forms
  // written to Bound::scratch.
  std::uint8_t precision, scale, sign;  // sign 1 for positive
  std::uint8_t value[16];               // the magnitude, little-endian
};
struct DateStruct {
  std::int16_t year;
  std::uint16_t month, day;
};
struct Time2Struct {
  // Three two-byte fields, two bytes of padding and the four-byte fraction make 12 bytes. The
  // driver reads this layout directly, so the order and widths of the fields must stay as they
  // are.
  std::uint16_t hour, minute, second;
  std::uint32_t fraction;  // nanoseconds
};
struct TimestampStruct {
  std::int16_t year;
  std::uint16_t month, day, hour, minute, second;
  std::uint32_t fraction;  // nanoseconds
};

// SQL_NO_DATA does not count as success, which is what ends the loops over further results and
// over diagnostic records.
bool succeeded(SQLRETURN ret) { return ret == SQL_SUCCESS || ret == SQL_SUCCESS_WITH_INFO; }

}  // namespace

// Filled once by the constructor through look_up and only read afterwards. The signatures are
// taken on trust from these declarations: a wrong one compiles and goes wrong at the call. The
// struct stands outside the anonymous namespace because BcpConnection holds a pointer to it.
struct BcpFunctions {
  Retcode (*init)(void*, const char16_t*, const char16_t*, const char16_t*, int);
  // In order: connection, data, size of a length prefix, data length, terminator, terminator
  // length, program variable type and server column. The code here uses neither prefixes nor
  // terminators and passes 0 and null for them.
  Retcode (*bind)(void*, const std::uint8_t*, int, DbInt, const std::uint8_t*, int, int, int);
  Retcode (*colptr)(void*, const std::uint8_t*, int);
  Retcode (*collen)(void*, DbInt, int);
  Retcode (*sendrow)(void*);
  DbInt (*batch)(void*);
  DbInt (*done)(void*);
  Retcode (*control)(void*, int, void*);
  // The bcp functions post their errors on the driver's own handle, which the driver
  // manager's SQLGetDiagRec does not read: they are read from the driver itself.
  SQLRETURN (*diagnostics)(SQLSMALLINT, SQLHANDLE, SQLSMALLINT, SQLWCHAR*, SQLINTEGER*, SQLWCHAR*,
                           SQLSMALLINT, SQLSMALLINT*);
};

namespace {

// dlsym returns an untyped address; the type of the member passed as `function` decides what it is
// cast to.
template <typename Function>
void look_up(void* library, const char* name, Function& function) {
  void* found = dlsym(library, name);
  if (found == nullptr) {
    throw std::runtime_error(std::string("the driver library has no ") + name);
  }
  function = reinterpret_cast<Function>(found);
}

std::u16string utf16(std::string_view text) {
  // UTF-8 text of n bytes needs at most n UTF-16 units, so this is room enough. The string is then
  // cut to what was written: "abc" starts with 6 units, 6 bytes are written, and 3 units remain.
  std::u16string out(text.size() * 2, u'\0');
  auto* end = vexal::tds::write_utf16le(text, reinterpret_cast<std::uint8_t*>(out.data()));
  out.resize(static_cast<std::size_t>(end - reinterpret_cast<std::uint8_t*>(out.data())) / 2);
  return out;
}

// Days since 1970-01-01 as a civil date (proleptic Gregorian).
void civil_from_days(std::int64_t days, std::int16_t& year, std::uint16_t& month,
                     std::uint16_t& day) {
  // Moves day 0 to 1 March of year 0, so that a leap day is the last day of its year. Traced for
  // 1970-01-01: 719468 gives era 4, day 135080 of the era, year 369 of the era, day 306 of the
  // year and shifted month 10, hence day 1, month 1 and year 369 + 1600 + 1 = 1970.
  days += 719468;
  // Division in C++ truncates towards zero, so negative days are lowered first to round down: -1
  // gives era -1, not 0. This keeps the day of the era within 0 to 146096.
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t of_era = days - era * 146097;
  // Takes out the leap days counted so far before dividing by 365; without this the last days of a
  // long run of years would fall into the next one.
  const std::int64_t year_of_era =
      (of_era - of_era / 1460 + of_era / 36524 - of_era / 146096) / 365;
  const std::int64_t day_of_year =
      of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  // Counted from March, the month lengths repeat in groups of five months with 153 days, which
  // lets month and day come from integer arithmetic without a table.
  const std::int64_t shifted_month = (5 * day_of_year + 2) / 153;
  day = static_cast<std::uint16_t>(day_of_year - (153 * shifted_month + 2) / 5 + 1);
  month = static_cast<std::uint16_t>(shifted_month < 10 ? shifted_month + 3 : shifted_month - 9);
  // January and February are months 10 and 11 of a year that began in March, so they belong to the
  // next calendar year.
  year = static_cast<std::int16_t>(year_of_era + era * 400 + (month <= 2 ? 1 : 0));
}

// Rounds down for a positive divisor where plain division would round towards zero: -1 divided by
// 86,400,000,000 gives -1, not 0. The timestamp case needs this for moments before 1970.
std::int64_t floor_div(std::int64_t value, std::int64_t divisor) {
  const std::int64_t quotient = value / divisor;
  return quotient * divisor > value ? quotient - 1 : quotient;
}

// One bound column: how its values reach the driver.
enum class Form { kDirect, kBit, kDecimal, kText, kBinary, kGuid, kDate, kTime, kTimestamp };

// Each value is written where the driver was last pointed (the scratch, or the
// text buffer while it keeps its place), so that a row calls bcp_colptr and
// bcp_collen only for what changed: each bcp call goes through the driver
// manager's lock, and two calls per value cost more than the rest of a row.
struct Bound {
  int field = 0;    // the batch's column
  int ordinal = 0;  // the server column, 1-based
  Form form = Form::kDirect;
  int width = 0;  // of a value taken from the buffer as it is
  // Replaced for each record batch; the shared pointer keeps the values alive while the rows are
  // read.
  std::shared_ptr<arrow::Array> array;
  // The driver is given this address when the column is bound, so a Bound must not move after
  // that. 32 bytes hold the largest fixed form, the 19 bytes of DbNumeric.
  std::uint8_t scratch[32] = {};
  std::vector<char16_t> text;             // a text value in UTF-16
  std::vector<std::uint8_t> bytes;        // a binary value
  // This and `length` mirror what the driver was last told. They may change only together with a
  // successful bcp_colptr or bcp_collen; otherwise copy would skip a call that is needed.
  const std::uint8_t* pointed = nullptr;  // what the driver reads from (bcp_colptr)
  DbInt length = 0;                       // and how much (bcp_collen)
};

// Chooses the form from the Arrow type and hands back, through the two references, the type and
// the initial length for bcp_bind. It runs for each column before the first row is sent, so an
// unsupported type stops the copy before any data has gone out.
Bound bind_form(const arrow::DataType& type, int ordinal, int& bcp_type, DbInt& length) {
  Bound bound;
  bound.ordinal = ordinal;
  // For types whose Arrow bytes are already what the driver reads: the same width serves for the
  // copy out of the array and for the bound length.
  const auto direct = [&](int kind, int width) {
    bound.form = Form::kDirect, bound.width = width, bcp_type = kind, length = width;
  };
  switch (type.id()) {
    case arrow::Type::UINT8:
      direct(kInt1, 1);
      break;
    case arrow::Type::INT16:
      direct(kInt2, 2);
      break;
    case arrow::Type::INT32:
      direct(kInt4, 4);
      break;
    case arrow::Type::INT64:
      direct(kInt8, 8);
      break;
    case arrow::Type::FLOAT:
      direct(kFloat4, 4);
      break;
    case arrow::Type::DOUBLE:
      direct(kFloat8, 8);
      break;
    case arrow::BooleanType::type_id:
      // Arrow packs booleans eight to a byte, so they cannot be copied as they are and get a form
      // of their own.
      bound.form = Form::kBit, bcp_type = kBit, length = 1;
      break;
    case arrow::Type::DECIMAL128:
      bound.form = Form::kDecimal, bcp_type = kNumericN, length = sizeof(DbNumeric);
      break;
    case arrow::Type::STRING:
    case arrow::Type::LARGE_STRING:
      bound.form = Form::kText, bcp_type = kNChar, length = kVariableLength;
      break;
    case arrow::Type::BINARY:
    case arrow::Type::LARGE_BINARY:
      bound.form = Form::kBinary, bcp_type = kBinary, length = kVariableLength;
      break;
    case arrow::Type::FIXED_SIZE_BINARY:
      // The type id alone does not tell the width, and the conversion in point_at reads exactly 16
      // bytes.
      if (static_cast<const arrow::FixedSizeBinaryType&>(type).byte_width() != 16) {
        throw std::invalid_argument("a fixed-size binary column is bulk-copied only as a GUID");
      }
      bound.form = Form::kGuid, bcp_type = kUniqueId, length = 16;
      break;
    case arrow::Type::DATE32:
      bound.form = Form::kDate, bcp_type = kDateN, length = sizeof(DateStruct);
      break;
    case arrow::Type::TIME64:
      bound.form = Form::kTime, bcp_type = kTimeN, length = sizeof(Time2Struct);
      break;
    case arrow::Type::TIMESTAMP:
      bound.form = Form::kTimestamp, bcp_type = kDateTime2N, length = sizeof(TimestampStruct);
      break;
    default:
      throw std::invalid_argument("no bulk-copy form for Arrow type " + type.ToString());
  }
  return bound;
}

// Points the driver at the row's value of the column; returns its length.
DbInt point_at(Bound& bound, std::int64_t row, const std::uint8_t*& data) {
  // No driver call is made here: the value is written into the Bound's memory, and copy compares
  // the address and length handed back with the last ones to decide which calls are needed.
  const arrow::Array& array = *bound.array;
  if (array.IsNull(row)) {
    // The length alone says NULL, so the scratch keeps whatever it held. A text column that last
    // pointed at its text buffer is pointed back to the scratch by this.
    data = bound.scratch;
    return kNullData;
  }
  data = bound.scratch;
  switch (bound.form) {
    case Form::kDirect: {
      const auto& values = static_cast<const arrow::PrimitiveArray&>(array);
      // The buffer from values() ignores the array's offset, so it is added by hand: in a slice
      // with offset 100, row 2 of a four-byte column starts at byte 408.
      std::memcpy(bound.scratch, values.values()->data() + (array.offset() + row) * bound.width,
                  bound.width);
      return bound.width;
    }
    case Form::kBit:
      bound.scratch[0] = static_cast<const arrow::BooleanArray&>(array).Value(row) ? 1 : 0;
      return 1;
    case Form::kDecimal: {
      const auto& decimals = static_cast<const arrow::Decimal128Array&>(array);
      const auto& type = static_cast<const arrow::Decimal128Type&>(*array.type());
      arrow::Decimal128 value(decimals.GetValue(row));
      DbNumeric numeric{};
      numeric.precision = static_cast<std::uint8_t>(type.precision());
      numeric.scale = static_cast<std::uint8_t>(type.scale());
      numeric.sign = value.IsNegative() ? 0 : 1;
      // The driver wants sign and magnitude, while Arrow stores two's complement, so a negative
      // value is negated once its sign has been noted.
      if (value.IsNegative()) value.Negate();
      const std::uint64_t low = value.low_bits();
      const auto high = static_cast<std::uint64_t>(value.high_bits());
      // Writes the magnitude with its lowest byte first, the low word in bytes 0 to 7 and the high
      // word in 8 to 15. For -123.45 at scale 2 the magnitude is 12345, or 0x3039, so value[0] is
      // 0x39 and value[1] is 0x30, with sign 0.
      for (int k = 0; k < 8; ++k) {
        numeric.value[k] = static_cast<std::uint8_t>(low >> (8 * k));
        numeric.value[8 + k] = static_cast<std::uint8_t>(high >> (8 * k));
      }
      std::memcpy(bound.scratch, &numeric, sizeof numeric);
      return sizeof numeric;
    }
    case Form::kText: {
      const std::string_view text =
          array.type_id() == arrow::Type::STRING
              ? static_cast<const arrow::StringArray&>(array).GetView(row)
              : static_cast<const arrow::LargeStringArray&>(array).GetView(row);
      // The text's byte count is an upper bound for its UTF-16 units, and the extra one keeps the
      // buffer non-empty for an empty string. Growing to more than is needed makes reallocation
      // rare: a text of 10 bytes gives 36 units, enough for texts of up to 35 bytes. When the
      // buffer does move, copy sees the new address and calls bcp_colptr.
      if (bound.text.size() < text.size() + 1) bound.text.resize(2 * text.size() + 16);
      auto* start = reinterpret_cast<std::uint8_t*>(bound.text.data());
      const auto* end = vexal::tds::write_utf16le(text, start);
      data = start;
      // The length is in bytes, not characters: "abc" gives 6.
      return static_cast<DbInt>(end - start);
    }
    case Form::kBinary: {
      const std::string_view bytes =
          array.type_id() == arrow::Type::BINARY
              ? static_cast<const arrow::BinaryArray&>(array).GetView(row)
              : static_cast<const arrow::LargeBinaryArray&>(array).GetView(row);
      // Grows like the text buffer; the extra byte gives an empty value a real address to point
      // at.
      if (bound.bytes.size() < bytes.size() + 1) bound.bytes.resize(2 * bytes.size() + 16);
      std::memcpy(bound.bytes.data(), bytes.data(), bytes.size());
      data = bound.bytes.data();
      return static_cast<DbInt>(bytes.size());
    }
    case Form::kGuid: {
      // The RFC's byte order, as the generator writes GUIDs; the driver's GUID
      // holds its first three fields as little-endian integers.
      const std::uint8_t* rfc =
          static_cast<const arrow::FixedSizeBinaryArray&>(array).GetValue(row);
      // Reverses the four-byte field and the two two-byte fields and leaves the last eight bytes
      // alone: 00 11 22 33 44 55 66 77 becomes 33 22 11 00 55 44 77 66.
      static constexpr int kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
      for (int k = 0; k < 16; ++k) bound.scratch[k] = rfc[kOrder[k]];
      return 16;
    }
    case Form::kDate: {
      DateStruct date{};
      civil_from_days(static_cast<const arrow::Date32Array&>(array).Value(row), date.year,
                      date.month, date.day);
      // Copied rather than built in place, because the scratch is a plain byte array with no
      // alignment promised for the struct.
      std::memcpy(bound.scratch, &date, sizeof date);
      return sizeof date;
    }
    case Form::kTime: {
      const auto& type = static_cast<const arrow::Time64Type&>(*array.type());
      std::int64_t nanos = static_cast<const arrow::Time64Array&>(array).Value(row);
      // Arrow's time64 comes in microseconds or nanoseconds only, so what is not MICRO is already
      // in nanoseconds.
      if (type.unit() == arrow::TimeUnit::MICRO) nanos *= 1000;
      const std::int64_t seconds = nanos / 1'000'000'000;
      // For 12:34:56.5 there are 45296 whole seconds: 45296 / 3600 is 12, 754 % 60 is 34, 45296 %
      // 60 is 56, and the fraction is 500,000,000.
      Time2Struct time{static_cast<std::uint16_t>(seconds / 3600),
                       static_cast<std::uint16_t>(seconds / 60 % 60),
                       static_cast<std::uint16_t>(seconds % 60),
                       static_cast<std::uint32_t>(nanos % 1'000'000'000)};
      std::memcpy(bound.scratch, &time, sizeof time);
      return sizeof time;
    }
    case Form::kTimestamp: {
      const auto& type = static_cast<const arrow::TimestampType&>(*array.type());
      // bind_form looks at the type id only, so the unit is checked here, when a value that is not
      // null is reached.
      if (type.unit() != arrow::TimeUnit::MICRO) {
        throw std::invalid_argument("timestamps are bulk-copied in microseconds");
      }
      const std::int64_t micros = static_cast<const arrow::TimestampArray&>(array).Value(row);
      // Rounding down keeps the time of day from going negative. One microsecond before 1970 is
      // day -1 with 86,399,999,999 left over, which becomes 1969-12-31 23:59:59 and a fraction of
      // 999,999,000.
      const std::int64_t days = floor_div(micros, 86'400'000'000);
      const std::int64_t of_day = micros - days * 86'400'000'000;
      TimestampStruct stamp{};
      civil_from_days(days, stamp.year, stamp.month, stamp.day);
      const std::int64_t seconds = of_day / 1'000'000;
      stamp.hour = static_cast<std::uint16_t>(seconds / 3600);
      stamp.minute = static_cast<std::uint16_t>(seconds / 60 % 60);
      stamp.second = static_cast<std::uint16_t>(seconds % 60);
      stamp.fraction = static_cast<std::uint32_t>(of_day % 1'000'000 * 1000);
      std::memcpy(bound.scratch, &stamp, sizeof stamp);
      return sizeof stamp;
    }
  }
  // Each form above returns, so this is reached only if a form is added to the enum without a case
  // here.
  throw std::logic_error("a column of no form");
}

// A statement handle, freed at the end of the scope.
class Statement {
 public:
  explicit Statement(SQLHDBC dbc) {
    if (!succeeded(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &handle_))) {
      // No statement handle exists yet, so the error is read from the connection. As the
      // constructor throws, the destructor does not run and there is nothing to free.
      vexal::strategy::mssql::odbc::throw_odbc_error(SQL_ERROR, SQL_HANDLE_DBC, dbc,
                                                     "SQLAllocHandle");
    }
  }
  ~Statement() { SQLFreeHandle(SQL_HANDLE_STMT, handle_); }
  // Two copies would free the same handle.
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  SQLHSTMT get() const { return handle_; }

  // Binds the text parameters (kept alive here) and runs `sql`.
  void run(const std::string& sql, const std::vector<std::optional<std::string>>& parameters) {
    texts_.clear();
    lengths_.assign(parameters.size(), 0);
    // All texts are built before the first one is bound: SQLBindParameter keeps addresses that are
    // read during execution, and a vector that grew in between would move its strings. A null
    // parameter gets an empty text, and its length entry marks it as NULL.
    for (const auto& parameter : parameters) texts_.push_back(parameter ? utf16(*parameter) : u"");
    for (std::size_t k = 0; k < parameters.size(); ++k) {
      lengths_[k] = parameters[k] ? static_cast<SQLLEN>(texts_[k].size() * 2) : SQL_NULL_DATA;
      // The size is in characters and at least 1, so that an empty or null parameter does not
      // declare a column size of zero; the lengths beside it are in bytes.
      const SQLULEN size = std::max<SQLULEN>(texts_[k].size(), 1);
      check(SQLBindParameter(handle_, static_cast<SQLUSMALLINT>(k + 1), SQL_PARAM_INPUT,
                             SQL_C_WCHAR, SQL_WVARCHAR, size, 0, texts_[k].data(),
                             static_cast<SQLLEN>(texts_[k].size() * 2), &lengths_[k]),
            "SQLBindParameter");
    }
    const std::u16string text = utf16(sql);
    // The length is passed in UTF-16 units, so no terminator is needed. The const_cast is there
    // because the ODBC function takes a non-const pointer.
    const SQLRETURN ret =
        SQLExecDirectW(handle_, reinterpret_cast<SQLWCHAR*>(const_cast<char16_t*>(text.data())),
                       static_cast<SQLINTEGER>(text.size()));
    // ODBC returns SQL_NO_DATA for an UPDATE or DELETE that touched no rows, which is not an error
    // here.
    if (ret != SQL_NO_DATA) check(ret, "SQLExecDirect");
  }

  void check(SQLRETURN ret, const char* what) const {
    vexal::strategy::mssql::odbc::raise_if_error(ret, SQL_HANDLE_STMT, handle_, what);
  }

 private:
  SQLHSTMT handle_ = SQL_NULL_HSTMT;
  // The bound parameters point into this vector and the next, so both must live, unchanged, until
  // the statement has executed.
  std::vector<std::u16string> texts_;
  std::vector<SQLLEN> lengths_;
};

}  // namespace

BcpConnection::BcpConnection(const std::string& conn_str, const std::string& driver_library)
    : connection_(std::make_unique<strategy::mssql::OdbcConnection>()),
      bcp_(std::make_unique<BcpFunctions>()) {
  // TDS's largest packets (unless the connection string names a size): a bulk load is one
  // long message, and each packet costs the server a read.
  connection_->open(conn_str, kLargestPacket);
  const SQLHDBC dbc = connection_->dbc();
  // With autocommit off, what runs on this connection belongs to a transaction that stays open
  // until commit or rollback is called.
  vexal::strategy::mssql::odbc::raise_if_error(
      SQLSetConnectAttr(dbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF),
                        SQL_IS_UINTEGER),
      SQL_HANDLE_DBC, dbc, "SQLSetConnectAttr(SQL_ATTR_AUTOCOMMIT)");
  // The driver that made the connection must be the one whose functions are called.
  char driver_name[256] = {};
  SQLSMALLINT length = 0;
  vexal::strategy::mssql::odbc::raise_if_error(
      SQLGetInfo(dbc, SQL_DRIVER_NAME, driver_name, sizeof driver_name, &length), SQL_HANDLE_DBC,
      dbc, "SQLGetInfo(SQL_DRIVER_NAME)");
  // The driver reports a file name without a directory, so only the last part of the configured
  // path is compared, and it must match exactly.
  const std::string expected = std::filesystem::path(driver_library).filename().string();
  if (expected != driver_name) {
    throw std::runtime_error("the connection's driver is " + std::string(driver_name) + ", not " +
                             expected + ", whose bulk-copy functions vexal calls");
  }
  SQLHANDLE driver_dbc = nullptr;
  // The driver manager wraps the driver's handle in its own. driver_diagnostics needs the inner
  // one because it calls the driver directly, while copy passes the outer one.
  vexal::strategy::mssql::odbc::raise_if_error(
      SQLGetInfo(dbc, SQL_DRIVER_HDBC, &driver_dbc, sizeof driver_dbc, nullptr), SQL_HANDLE_DBC,
      dbc, "SQLGetInfo(SQL_DRIVER_HDBC)");
  driver_dbc_ = driver_dbc;
  // Already loaded by the driver manager: this takes another reference to it.
  void* library = dlopen(driver_library.c_str(), RTLD_NOW | RTLD_LOCAL);
  // The reference is not given back here, so the addresses stored in bcp_ remain valid.
  if (library == nullptr) throw std::runtime_error(std::string("cannot open ") + dlerror());
  // Any missing function throws out of the constructor, so a finished object has all of them and
  // later calls need no null checks.
  look_up(library, "bcp_initW", bcp_->init);
  look_up(library, "bcp_bind", bcp_->bind);
  look_up(library, "bcp_colptr", bcp_->colptr);
  look_up(library, "bcp_collen", bcp_->collen);
  look_up(library, "bcp_sendrow", bcp_->sendrow);
  look_up(library, "bcp_batch", bcp_->batch);
  look_up(library, "bcp_done", bcp_->done);
  look_up(library, "bcp_control", bcp_->control);
  look_up(library, "SQLGetDiagRecW", bcp_->diagnostics);
}

// Defined here because destroying the unique_ptr needs the complete BcpFunctions, which only this
// source file declares.
BcpConnection::~BcpConnection() = default;

// Joins at most ten records into a suffix for an error message, such as ": [42000] first; [01000]
// second", or an empty string when there are none.
std::string BcpConnection::driver_diagnostics() const {
  std::string records;
  // Diagnostic records are numbered from 1; the first call that does not succeed marks the end.
  for (SQLSMALLINT record = 1; record <= 10; ++record) {
    SQLWCHAR state[6] = {};
    SQLWCHAR message[1024] = {};
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    const SQLRETURN ret = bcp_->diagnostics(SQL_HANDLE_DBC, driver_dbc_, record, state, &native,
                                            message, 1024, &length);
    if (!succeeded(ret)) break;
    std::string text;
    const auto append = [&](const SQLWCHAR* units, std::size_t count) {
      vexal::tds::append_utf8_of_utf16le(reinterpret_cast<const std::uint8_t*>(units), 2 * count,
                                         text);
    };
    text += "[";
    append(state, 5);
    text += "] ";
    // For a message too long for the buffer the driver reports the full length, so it is limited
    // to the 1023 units before the terminator: 1500 becomes 1023, and a negative length becomes 0.
    append(message, std::min<std::size_t>(std::max<SQLSMALLINT>(length, 0), 1023));
    records += (records.empty() ? ": " : "; ") + text;
  }
  return records;
}

void BcpConnection::execute(const std::string& sql,
                            const std::vector<std::optional<std::string>>& parameters) {
  Statement statement(connection_->dbc());
  statement.run(sql, parameters);
  // SQL Server can hold back the later statements of a batch until their results are asked for, so
  // the remaining results are stepped through before the handle is freed.
  while (succeeded(SQLMoreResults(statement.get()))) {
  }
}

// Reads the first column of the first row as a 64-bit integer. No row and a NULL both give
// nullopt, so a caller cannot tell them apart.
std::optional<std::int64_t> BcpConnection::scalar(
    const std::string& sql, const std::vector<std::optional<std::string>>& parameters) {
  Statement statement(connection_->dbc());
  statement.run(sql, parameters);
  const SQLRETURN fetched = SQLFetch(statement.get());
  // Tested before the check because a result without rows is an ordinary answer here.
  if (fetched == SQL_NO_DATA) return std::nullopt;
  statement.check(fetched, "SQLFetch");
  SQLBIGINT value = 0;
  SQLLEN indicator = 0;
  statement.check(SQLGetData(statement.get(), 1, SQL_C_SBIGINT, &value, 0, &indicator),
                  "SQLGetData");
  if (indicator == SQL_NULL_DATA) return std::nullopt;
  return value;
}

// Ends the current transaction; with autocommit off the next statement starts a new one.
void BcpConnection::commit() {
  vexal::strategy::mssql::odbc::raise_if_error(
      SQLEndTran(SQL_HANDLE_DBC, connection_->dbc(), SQL_COMMIT), SQL_HANDLE_DBC,
      connection_->dbc(), "SQLEndTran(SQL_COMMIT)");
}

void BcpConnection::rollback() {
  vexal::strategy::mssql::odbc::raise_if_error(
      SQLEndTran(SQL_HANDLE_DBC, connection_->dbc(), SQL_ROLLBACK), SQL_HANDLE_DBC,
      connection_->dbc(), "SQLEndTran(SQL_ROLLBACK)");
}

// `next` is called until it returns null. `copied` is told how many rows were finished since its
// last call, and the return value is the total. The driver requires the order kept here: init,
// hints, binds, rows, done.
std::int64_t BcpConnection::copy(const std::string& table, const arrow::Schema& schema,
                                 const std::function<std::shared_ptr<arrow::RecordBatch>()>& next,
                                 const std::function<void(std::int64_t)>& copied,
                                 const std::vector<int>& ordinals, const CopyOptions& options) {
  // The bcp functions take the driver manager's handle and find the driver's own themselves.
  void* const dbc = connection_->dbc();
  // Returns the exception instead of throwing it, so that the throw is visible at the call. It
  // must be called right after the failure, while the driver still holds that error's records.
  const auto failed = [&](const char* what) -> std::runtime_error {
    return std::runtime_error(std::string(what) + " failed" + driver_diagnostics());
  };
  const std::u16string name = utf16(table);
  // Stands before the try block: when this fails, no copy has begun and there is none to end.
  if (bcp_->init(dbc, name.c_str(), nullptr, nullptr, kDirectionIn) != kSucceed) {
    throw failed("bcp_initW");
  }
  // From here on the copy is ended, whatever happens, so that the connection is usable.
  bool open = true;
  try {
    if (options.table_lock) {
      static char16_t kTabLock[] = u"TABLOCK";
      if (bcp_->control(dbc, kHintsW, kTabLock) != kSucceed) {
        throw failed("bcp_control(BCPHINTS)");
      }
    }
    // An empty list means by position, field 0 to server column 1 and so on; otherwise ordinals
    // {3, 1} send field 0 to column 3 and field 1 to column 1.
    if (!ordinals.empty() && ordinals.size() != static_cast<std::size_t>(schema.num_fields())) {
      throw std::invalid_argument("one server column is needed for each column of the rows");
    }
    std::vector<Bound> columns;
    columns.reserve(schema.num_fields());  // the driver keeps pointers into each one's scratch
    for (int k = 0; k < schema.num_fields(); ++k) {
      int bcp_type = 0;
      DbInt length = 0;
      const int ordinal = ordinals.empty() ? k + 1 : ordinals[k];
      Bound bound = bind_form(*schema.field(k)->type(), ordinal, bcp_type, length);
      bound.field = k;
      columns.push_back(std::move(bound));
      Bound& bound_column = columns.back();
      bound_column.length = length;
      // Set on the element inside the vector, after the move, because the local Bound's scratch
      // has another address that ends with the loop pass.
      bound_column.pointed = bound_column.scratch;
      if (bcp_->bind(dbc, bound_column.scratch, 0, length, nullptr, 0, bcp_type, ordinal) !=
          kSucceed) {
        throw failed("bcp_bind");
      }
    }
    // The table's columns the rows do not hold are NULL in every row.
    static std::uint8_t kNothing[1] = {};
    // With table_columns 4 and ordinals {3, 1}, columns 2 and 4 are bound here. Their NULL length
    // is set once and holds for each row, since nothing later changes it.
    for (int ordinal = 1; ordinal <= options.table_columns; ++ordinal) {
      if (std::find(ordinals.begin(), ordinals.end(), ordinal) != ordinals.end()) continue;
      if (bcp_->bind(dbc, kNothing, 0, 0, nullptr, 0, kNChar, ordinal) != kSucceed ||
          bcp_->collen(dbc, kNullData, ordinal) != kSucceed) {
        throw failed("bcp_bind");
      }
    }
    std::int64_t total = 0;
    // in_batch counts the rows sent since the last bcp_batch, and unreported those that `copied`
    // has not heard of yet.
    std::int64_t in_batch = 0;
    std::int64_t unreported = 0;
    while (const std::shared_ptr<arrow::RecordBatch> batch = next()) {
      // point_at casts each array by the form chosen from the schema, so each batch must have the
      // schema's column types in the schema's order.
      for (auto& column : columns) column.array = batch->column(column.field);
      for (std::int64_t row = 0; row < batch->num_rows(); ++row) {
        for (auto& column : columns) {
          const std::uint8_t* data = nullptr;
          const DbInt length = point_at(column, row, data);
          if (data != column.pointed) {
            if (bcp_->colptr(dbc, data, column.ordinal) != kSucceed) throw failed("bcp_colptr");
            column.pointed = data;
          }
          // A fixed-width column needs this call only around nulls: an int column going from a
          // value to NULL and back changes its length from 4 to -1 and to 4 again.
          if (length != column.length) {
            if (bcp_->collen(dbc, length, column.ordinal) != kSucceed) throw failed("bcp_collen");
            column.length = length;
          }
        }
        if (bcp_->sendrow(dbc) != kSucceed) throw failed("bcp_sendrow");
        ++in_batch;
        // Server batches are counted across record batches. With batch_rows 1000 and record
        // batches of 600, the first server batch ends at row 400 of the second record batch, and
        // 200 rows carry over.
        if (options.batch_rows > 0 && in_batch == options.batch_rows) {
          if (bcp_->batch(dbc) < 0) throw failed("bcp_batch");
          in_batch = 0;
        }
      }
      // With batch_rows 0 each record batch becomes one server batch; an empty one sends nothing
      // and is skipped.
      if (options.batch_rows == 0 && in_batch > 0) {
        if (bcp_->batch(dbc) < 0) throw failed("bcp_batch");
        in_batch = 0;
      }
      total += batch->num_rows();
      unreported += batch->num_rows();
      // Rows are reported only when none wait in an unfinished server batch. With batch_rows 1000
      // and record batches of 600, the first report comes after the fifth, with 3000 rows.
      if (in_batch == 0) {
        copied(unreported);
        unreported = 0;
      }
    }
    // Cleared before bcp_done is called, so that a failure of that call does not make the handler
    // below call it a second time.
    open = false;
    if (bcp_->done(dbc) < 0) throw failed("bcp_done");
    // bcp_done also finishes the last, partly filled server batch, so its rows are reported only
    // after it has succeeded.
    if (unreported > 0) copied(unreported);
    return total;
  } catch (...) {
    // The result is ignored so that the first error is the one the caller sees; its message was
    // built before this call could disturb the driver's records.
    if (open) bcp_->done(dbc);
    throw;
  }
}

}  // namespace vexal::bulkcopy
