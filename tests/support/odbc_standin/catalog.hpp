// What one connection of the stand-in driver serves: the synthetic tables and
// the injected faults that its connection string declares, and the parsing of
// the only statements it understands.
#pragma once

#include <sql.h>
#include <sqlext.h>

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace standin {

// How a column's values are produced, and so which C types they convert to.
enum class ValueKind {
  kText,
  kBytes,
  kDouble,
  kReal,
  kBigInt,
  kInt,
  kSmallInt,
  kTinyInt,        // SQL Server's: unsigned, 0 to 255
  kSignedTinyInt,  // other drivers' (SQLite's): signed, -128 to 127
  kBit,
  kDate,
  kTimestamp,
  kTime,       // SQL Server's time, with fractions of a second (SQL_SS_TIME2)
  kTimeOfDay,  // ODBC's time (SQL_TYPE_TIME): whole seconds
  kGuid,
  kDateTimeOffset,
  kOpaque,  // a raw type code the driver has no values for
};

struct Column {
  std::string name;
  std::string type_name;  // SQL_DESC_TYPE_NAME: the declared type without its arguments
  SQLSMALLINT sql_type = 0;
  SQLULEN size = 0;  // as SQLDescribeCol reports it; 0 for the (max) types
  SQLSMALLINT digits = 0;
  SQLLEN octet_length = 0;  // SQL_DESC_OCTET_LENGTH: bytes of the longest value, 0 for (max)
  ValueKind kind = ValueKind::kOpaque;
  SQLLEN value_length = 0;  // characters of every text value, bytes of every binary one
};

struct Table {
  std::string name;  // schema-qualified, as declared
  long long rows = 0;
  std::vector<Column> columns;

  bool has_id_column() const;
};

enum class FaultStep {
  kConnect,      // SQLDriverConnect fails with `number` records
  kConnectInfo,  // SQLDriverConnect succeeds with informational records
  kPrepare,
  kExecute,
  kDescribe,      // SQLDescribeCol of column `number`
  kColAttribute,  // SQLColAttribute of column `number`
  kRowArraySize,
  kSubstituteRowArraySize,  // SQL_ATTR_ROW_ARRAY_SIZE takes `number` rows instead
  kRowsFetchedPtr,
  kBind,   // SQLBindCol of column `number`
  kFetch,  // the `number`-th SQLFetch
  kCrash,  // the `number`-th SQLFetch ends the process with SIGSEGV
  kDelay,  // `number` milliseconds before every block
};

// How an injected SQLFetch failure returns.
enum class FetchFailure { kRecord, kBareError, kStillExecuting, kNeedData };

// The message text of an injected execute failure: plain ASCII, bytes that are
// not UTF-8, or UTF-8 too long for a 512-byte buffer, which cuts a character.
enum class MessageText { kPlain, kNotUtf8, kCutUtf8 };

struct Fault {
  FaultStep step = FaultStep::kConnect;
  long long number = 0;
  FetchFailure fetch = FetchFailure::kRecord;
  MessageText text = MessageText::kPlain;
  // A substituted row-array size is announced with 01S02 unless silent.
  bool silent = false;
  // Statement faults may be limited to the id range that starts at this bound,
  // so that one worker of a parallel run fails and the others do not.
  std::optional<long long> range_start;
};

// A parsed statement: which rows of which table it yields.
struct Query {
  const Table* table = nullptr;
  long long first_row = 1;  // inclusive, 1-based; first_row > last_row is empty
  long long last_row = 0;
  std::optional<long long> range_start;  // the lower id bound, if the statement has one
};

struct SqlError {
  std::string state;
  std::string message;
};

// Everything a connection string declares.
struct Session {
  std::vector<Table> tables;
  std::vector<Fault> faults;
  std::optional<std::string> packet_size;  // the PacketSize value as received

  // The first fault of `step` that applies to a statement of `query`, and whose
  // number equals `number` when one is given.
  const Fault* find_fault(FaultStep step, const Query* query = nullptr,
                          std::optional<long long> number = std::nullopt) const;

  // Parses "SELECT * FROM <table>" optionally followed by
  // " WHERE id >= <a> AND id <= <b>" or by " WHERE 1 = 0" (no rows, which is
  // how a client asks for a table's columns alone); anything else is an error
  // record.
  std::variant<Query, SqlError> parse_statement(std::string_view sql) const;
};

// Reads the keys the driver knows (PacketSize, Table, Faults) and ignores the
// rest, as drivers do with keywords meant for someone else. Throws
// std::invalid_argument naming the malformed part.
Session parse_connection_string(std::string_view text);

}  // namespace standin
