// The ODBC entry points of the stand-in driver. unixODBC loads the library from
// the path named by Driver= in the connection string and calls these narrow
// (ANSI) functions with the driver's own handles, which are pointers to the
// Env, Dbc and Stmt objects below.
//
// Every handle object counts itself (HandleCount), so the tests can see that
// each handle the driver manager asked for was freed again. No state is shared
// between handles except the journal, which guards itself.
#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "catalog.hpp"
#include "fill.hpp"
#include "journal.hpp"

#define ODBC_EXPORT extern "C" __attribute__((visibility("default")))

namespace standin {
namespace {

constexpr std::string_view kVendorPrefix = "[vexal][ODBC stand-in]";

// SQL Server's driver's bulk-copy switch (SQL_COPT_SS_BCP in msodbcsql.h).
constexpr SQLINTEGER kCoptSsBcp = 1219;

struct DiagRecord {
  std::string state;
  std::string message;
};

// The diagnostic area of one handle. Each ODBC call on the handle starts by
// clearing it, so it holds the records of the latest call only.
class Diagnostics {
 public:
  void clear() {
    records_.clear();
    last_return_ = SQL_SUCCESS;
  }

  void add(std::string_view state, std::string_view message) {
    records_.push_back({std::string(state), std::string(kVendorPrefix) + std::string(message)});
  }

  SQLRETURN error(std::string_view state, std::string_view message) {
    add(state, message);
    return finish(SQL_ERROR);
  }

  // Remembers the return code for SQL_DIAG_RETURNCODE and passes it on.
  SQLRETURN finish(SQLRETURN ret) {
    last_return_ = ret;
    return ret;
  }

  const std::vector<DiagRecord>& records() const { return records_; }
  SQLRETURN last_return() const { return last_return_; }

 private:
  std::vector<DiagRecord> records_;
  SQLRETURN last_return_ = SQL_SUCCESS;
};

struct Env {
  HandleCount<HandleKind::kEnv> count;
  Diagnostics diag;
  SQLINTEGER odbc_version = SQL_OV_ODBC3;
};

struct Stmt;

struct Dbc {
  HandleCount<HandleKind::kDbc> count;
  Diagnostics diag;
  bool connected = false;
  Session session;  // what the connection string declared; fixed once connected
  std::map<SQLINTEGER, SQLULEN> attributes{{SQL_ATTR_AUTOCOMMIT, SQL_AUTOCOMMIT_ON}};

  // A connection owns its statements: ODBC has SQLDisconnect free those the
  // application left allocated, which the driver manager relies on when it
  // could not free one itself (a statement it thinks is still executing).
  Stmt* add_statement();
  void free_statement(Stmt* stmt);
  void free_all_statements();

 private:
  std::mutex statements_mutex_;
  std::vector<std::unique_ptr<Stmt>> statements_;
};

// Placeholder for the four implicit descriptors that the driver manager asks
// every statement for; nothing is ever read from or written to them.
struct Descriptor {
  int unused = 0;
};

struct Stmt {
  explicit Stmt(Dbc& owner) : dbc(owner) {}

  HandleCount<HandleKind::kStmt> count;
  Dbc& dbc;
  Diagnostics diag;

  bool prepared = false;
  std::variant<Query, SqlError> parsed = SqlError{};
  bool cursor_open = false;
  long long next_row = 0;
  long long fetch_calls = 0;  // SQLFetch calls since the statement was executed

  SQLULEN row_array_size = 1;
  SQLULEN* rows_fetched = nullptr;
  SQLUSMALLINT* row_status = nullptr;
  std::vector<std::optional<Binding>> bindings;  // element c - 1 binds column c

  std::array<Descriptor, 4> implicit_descriptors;

  const Query* query() const { return std::get_if<Query>(&parsed); }
};

Stmt* Dbc::add_statement() {
  auto stmt = std::make_unique<Stmt>(*this);
  std::lock_guard lock(statements_mutex_);
  statements_.push_back(std::move(stmt));
  return statements_.back().get();
}

void Dbc::free_statement(Stmt* stmt) {
  std::lock_guard lock(statements_mutex_);
  std::erase_if(statements_, [stmt](const std::unique_ptr<Stmt>& s) { return s.get() == stmt; });
}

void Dbc::free_all_statements() {
  std::lock_guard lock(statements_mutex_);
  statements_.clear();
}

// ---- output helpers --------------------------------------------------------

// Copies a string into an ODBC output buffer; true when it had to be cut.
template <typename Length>
bool write_string(std::string_view value, SQLPOINTER buffer, SQLLEN buffer_length,
                  Length* length_out) {
  if (length_out) *length_out = static_cast<Length>(value.size());
  if (!buffer) return false;
  if (buffer_length <= 0) return true;  // not even the terminator fits
  const size_t n = std::min(value.size(), static_cast<size_t>(buffer_length - 1));
  std::memcpy(buffer, value.data(), n);
  static_cast<char*>(buffer)[n] = '\0';
  return n < value.size();
}

template <typename T>
void write_value(T value, SQLPOINTER buffer) {
  if (buffer) std::memcpy(buffer, &value, sizeof value);
}

// Narrow strings from the driver manager come with a length or SQL_NTS.
std::string_view input_string(const SQLCHAR* text, SQLINTEGER length) {
  if (!text) return {};
  const char* chars = reinterpret_cast<const char*>(text);
  return length == SQL_NTS ? std::string_view(chars) : std::string_view(chars, length);
}

// Every warning a call returns is journaled, so a test can tell that the
// informational path it meant to exercise was really taken.
SQLRETURN warn(Diagnostics& diag, std::string_view function, std::string_view state,
               std::string_view message) {
  diag.add(state, message);
  record(Log::kWarnings, std::string(function) + " " + std::string(state));
  return diag.finish(SQL_SUCCESS_WITH_INFO);
}

SQLRETURN truncated(Diagnostics& diag, std::string_view function) {
  return warn(diag, function, "01004", "String data, right truncated");
}

Diagnostics* diagnostics_of(SQLSMALLINT handle_type, SQLHANDLE handle) {
  if (!handle) return nullptr;
  switch (handle_type) {
    case SQL_HANDLE_ENV:
      return &static_cast<Env*>(handle)->diag;
    case SQL_HANDLE_DBC:
      return &static_cast<Dbc*>(handle)->diag;
    case SQL_HANDLE_STMT:
      return &static_cast<Stmt*>(handle)->diag;
    default:
      return nullptr;
  }
}

// ---- connecting ------------------------------------------------------------

SQLRETURN connect(Dbc& dbc, std::string_view text) {
  record(Log::kConnectionStrings, std::string(text));
  if (dbc.connected) return dbc.diag.error("08002", "Connection name in use");

  Session session;
  try {
    session = parse_connection_string(text);
  } catch (const std::invalid_argument& e) {
    return dbc.diag.error("HY000",
                          std::string("Stand-in cannot serve this connection string: ") + e.what());
  }
  if (session.packet_size) record(Log::kAttributes, "dbc PacketSize=" + *session.packet_size);

  if (const Fault* fault = session.find_fault(FaultStep::kConnect)) {
    // One SQLSTATE for all records: unixODBC orders a connection's records by
    // SQLSTATE, so only equal states keep the order the driver gave them.
    for (long long i = 1; i <= fault->number; ++i) {
      dbc.diag.add("08001", "Injected connect failure (record " + std::to_string(i) + " of " +
                                std::to_string(fault->number) + ")");
    }
    return dbc.diag.finish(SQL_ERROR);
  }

  dbc.session = std::move(session);
  dbc.connected = true;
  if (dbc.session.find_fault(FaultStep::kConnectInfo)) {
    // What SQL Server says on every login.
    dbc.diag.add("01000", "Changed database context to 'master'.");
    return warn(dbc.diag, "SQLDriverConnect", "01000", "Changed language setting to us_english.");
  }
  return SQL_SUCCESS;
}

// ---- statements ------------------------------------------------------------

// Drivers' messages are not always clean UTF-8: some send their code page's
// bytes, and SQLGetDiagRec cuts a long one at its buffer's end, which can fall
// inside a character.
std::string execute_failure_text(MessageText text) {
  switch (text) {
    case MessageText::kPlain:
      break;
    case MessageText::kNotUtf8:
      return "Injected execute failure (caf\xe9 in Latin-1)";
    case MessageText::kCutUtf8: {
      std::string message = "Injected execute failure: ";
      for (int i = 0; i < 300; ++i) message += "\xc3\xa9";  // U+00E9, two bytes each
      return message;
    }
  }
  return "Injected execute failure";
}

SQLRETURN close_cursor(Stmt& stmt) {
  stmt.cursor_open = false;
  stmt.next_row = 0;
  stmt.fetch_calls = 0;
  return SQL_SUCCESS;
}

SQLRETURN prepare(Stmt& stmt, std::string_view sql) {
  record(Log::kStatements, std::string(sql));
  if (stmt.cursor_open) return stmt.diag.error("24000", "Invalid cursor state");
  stmt.prepared = false;
  stmt.parsed = stmt.dbc.session.parse_statement(sql);
  if (stmt.dbc.session.find_fault(FaultStep::kPrepare, stmt.query()))
    return stmt.diag.error("HY000", "Injected prepare failure");
  stmt.prepared = true;
  return SQL_SUCCESS;
}

// Like SQL Server's driver with deferred preparation, statement errors surface
// when the statement is executed, not when it is prepared.
SQLRETURN execute(Stmt& stmt) {
  if (!stmt.prepared) return stmt.diag.error("HY010", "Function sequence error");
  if (stmt.cursor_open) return stmt.diag.error("24000", "Invalid cursor state");
  if (auto* error = std::get_if<SqlError>(&stmt.parsed))
    return stmt.diag.error(error->state, error->message);
  const Query& query = *stmt.query();
  if (const Fault* fault = stmt.dbc.session.find_fault(FaultStep::kExecute, &query))
    return stmt.diag.error("HY000", execute_failure_text(fault->text));
  stmt.cursor_open = true;
  stmt.next_row = query.first_row;
  stmt.fetch_calls = 0;
  return SQL_SUCCESS;
}

// The prepared statement's query; nullptr after posting the reason there is
// none (not prepared, or a statement the driver does not serve) into `ret`.
const Query* require_query(Stmt& stmt, SQLRETURN& ret) {
  if (!stmt.prepared) {
    ret = stmt.diag.error("HY010", "Function sequence error");
    return nullptr;
  }
  if (auto* error = std::get_if<SqlError>(&stmt.parsed)) {
    ret = stmt.diag.error(error->state, error->message);
    return nullptr;
  }
  return stmt.query();
}

SQLRETURN fetch_fault(Stmt& stmt, const Fault& fault) {
  switch (fault.fetch) {
    case FetchFailure::kRecord:
      return stmt.diag.error("08S01",
                             "Injected fetch failure (block " + std::to_string(fault.number) + ")");
    case FetchFailure::kBareError:
      return stmt.diag.finish(SQL_ERROR);
    case FetchFailure::kStillExecuting:
      return stmt.diag.finish(SQL_STILL_EXECUTING);
    case FetchFailure::kNeedData:
      return stmt.diag.finish(SQL_NEED_DATA);
  }
  return SQL_ERROR;
}

// Ends the process the way a driver's invalid memory access does: with SIGSEGV,
// through whatever handler the process installed (Python's faulthandler prints
// its traceback and then lets the signal kill). Should a handler return, the
// default action follows. The line on standard error says which call it was.
[[noreturn]] void crash_process(long long call) {
  const std::string note =
      std::string(kVendorPrefix) + "Injected crash at SQLFetch " + std::to_string(call) + "\n";
  std::fwrite(note.data(), 1, note.size(), stderr);
  std::fflush(stderr);
  std::raise(SIGSEGV);
  std::signal(SIGSEGV, SIG_DFL);
  std::raise(SIGSEGV);
  std::abort();
}

SQLRETURN fetch(Stmt& stmt) {
  if (!stmt.cursor_open) return stmt.diag.error("24000", "Invalid cursor state");
  const Query& query = *stmt.query();
  const Session& session = stmt.dbc.session;
  const long long call = ++stmt.fetch_calls;
  if (session.find_fault(FaultStep::kCrash, &query, call)) crash_process(call);
  if (const Fault* fault = session.find_fault(FaultStep::kFetch, &query, call))
    return fetch_fault(stmt, *fault);

  if (stmt.next_row > query.last_row) {
    if (stmt.rows_fetched) *stmt.rows_fetched = 0;
    return SQL_NO_DATA;
  }
  if (const Fault* delay = session.find_fault(FaultStep::kDelay, &query))
    std::this_thread::sleep_for(std::chrono::milliseconds(delay->number));

  // psqlODBC answers every SQLFetch with one row when the row-array size is 0,
  // so the fetch never ends; the stand-in fails instead, so that a benchmark
  // that lets it happen fails its test rather than hanging it.
  if (stmt.row_array_size == 0)
    return stmt.diag.error("HY000", "Stand-in refuses to fetch with a row-array size of 0");

  const long long remaining = query.last_row - stmt.next_row + 1;
  const SQLULEN rows = std::min<SQLULEN>(stmt.row_array_size, static_cast<SQLULEN>(remaining));
  const auto& columns = query.table->columns;
  FillReport report;
  for (size_t c = 0; c < stmt.bindings.size() && c < columns.size(); ++c) {
    if (stmt.bindings[c])
      fill(columns[c], static_cast<int>(c + 1), *stmt.bindings[c], stmt.next_row, rows, report);
  }
  // A row whose value does not convert is in error; the others are fetched, and
  // the block as a whole succeeds with information, one record per failed row.
  auto& failed = report.out_of_range;
  std::sort(failed.begin(), failed.end());
  failed.erase(std::unique(failed.begin(), failed.end()), failed.end());
  if (stmt.row_status) {
    for (SQLULEN i = 0; i < stmt.row_array_size; ++i) stmt.row_status[i] = SQL_ROW_NOROW;
    for (SQLULEN i = 0; i < rows; ++i) stmt.row_status[i] = SQL_ROW_SUCCESS;
    for (SQLULEN i : failed) stmt.row_status[i] = SQL_ROW_ERROR;
  }
  if (stmt.rows_fetched) *stmt.rows_fetched = rows;
  stmt.next_row += static_cast<long long>(rows);

  for (SQLULEN i : failed)
    stmt.diag.add("22003",
                  "Numeric value out of range (row " + std::to_string(i + 1) + " of the block)");
  if (!failed.empty()) record(Log::kWarnings, "SQLFetch 22003");
  if (report.truncated) return truncated(stmt.diag, "SQLFetch");
  return stmt.diag.finish(failed.empty() ? SQL_SUCCESS : SQL_SUCCESS_WITH_INFO);
}

SQLRETURN bind_column(Stmt& stmt, SQLUSMALLINT column, SQLSMALLINT c_type, SQLPOINTER target,
                      SQLLEN buffer_length, SQLLEN* indicators) {
  record(Log::kBindings, std::to_string(column) + " " + std::to_string(c_type) + " " +
                             std::to_string(buffer_length));
  if (stmt.dbc.session.find_fault(FaultStep::kBind, stmt.query(), column))
    return stmt.diag.error("HY000",
                           "Injected bind failure (column " + std::to_string(column) + ")");
  const Query* query = stmt.query();
  if (column == 0 || (query && column > query->table->columns.size()))
    return stmt.diag.error("07009", "Invalid descriptor index");
  if (buffer_length < 0) return stmt.diag.error("HY090", "Invalid string or buffer length");

  if (stmt.bindings.size() < column) stmt.bindings.resize(column);
  if (!target) {
    stmt.bindings[column - 1].reset();
    return SQL_SUCCESS;
  }
  // The conversion depends on the column's kind, so binding needs a prepared
  // statement here; real drivers would defer the check to SQLFetch.
  std::optional<Conversion> conversion;
  if (query) conversion = choose_conversion(query->table->columns[column - 1].kind, c_type);
  if (!conversion) return stmt.diag.error("07006", "Restricted data type attribute violation");
  stmt.bindings[column - 1] =
      Binding{*conversion, static_cast<char*>(target), stride_of(*conversion, buffer_length),
              buffer_length, indicators};
  return SQL_SUCCESS;
}

SQLRETURN describe_column(Stmt& stmt, SQLUSMALLINT column, SQLCHAR* name, SQLSMALLINT name_max,
                          SQLSMALLINT* name_length, SQLSMALLINT* type, SQLULEN* size,
                          SQLSMALLINT* digits, SQLSMALLINT* nullable) {
  SQLRETURN ret = SQL_SUCCESS;
  const Query* query = require_query(stmt, ret);
  if (!query) return ret;
  if (stmt.dbc.session.find_fault(FaultStep::kDescribe, query, column))
    return stmt.diag.error("HY000",
                           "Injected describe failure (column " + std::to_string(column) + ")");
  const auto& columns = query->table->columns;
  if (column == 0 || column > columns.size())
    return stmt.diag.error("07009", "Invalid descriptor index");
  const Column& col = columns[column - 1];
  if (type) *type = col.sql_type;
  if (size) *size = col.size;
  if (digits) *digits = col.digits;
  if (nullable) *nullable = SQL_NULLABLE;
  if (write_string(col.name, name, name_max, name_length) && name)
    return truncated(stmt.diag, "SQLDescribeCol");
  return SQL_SUCCESS;
}

// ODBC's SQL_DESC_UNSIGNED: true for an unsigned number and for anything that
// is not a number. SQL Server's tinyint is its one unsigned type.
bool is_unsigned(ValueKind kind) {
  switch (kind) {
    case ValueKind::kDouble:
    case ValueKind::kReal:
    case ValueKind::kBigInt:
    case ValueKind::kInt:
    case ValueKind::kSmallInt:
    case ValueKind::kSignedTinyInt:
      return false;
    default:
      return true;
  }
}

// The fields the benchmark asks for: SQL_DESC_UNSIGNED and SQL_DESC_OCTET_LENGTH
// (numbers), SQL_DESC_TYPE_NAME (text, cut with 01004 to the caller's buffer).
// An injected fault of the column fails every field.
SQLRETURN column_attribute(Stmt& stmt, SQLUSMALLINT column, SQLUSMALLINT field, SQLPOINTER text,
                           SQLSMALLINT text_max, SQLSMALLINT* text_length, SQLLEN* number) {
  SQLRETURN ret = SQL_SUCCESS;
  const Query* query = require_query(stmt, ret);
  if (!query) return ret;
  if (stmt.dbc.session.find_fault(FaultStep::kColAttribute, query, column))
    return stmt.diag.error(
        "HY000", "Injected SQLColAttribute failure (column " + std::to_string(column) + ")");
  const auto& columns = query->table->columns;
  if (column == 0 || column > columns.size())
    return stmt.diag.error("07009", "Invalid descriptor index");
  const Column& col = columns[column - 1];
  switch (field) {
    case SQL_DESC_UNSIGNED:
      if (number) *number = is_unsigned(col.kind) ? SQL_TRUE : SQL_FALSE;
      return SQL_SUCCESS;
    case SQL_DESC_OCTET_LENGTH:
      if (number) *number = col.octet_length;
      return SQL_SUCCESS;
    case SQL_DESC_TYPE_NAME:
      if (text_max < 0) return stmt.diag.error("HY090", "Invalid string or buffer length");
      if (write_string(col.type_name, text, text_max, text_length) && text)
        return truncated(stmt.diag, "SQLColAttribute");
      return SQL_SUCCESS;
    default:
      return stmt.diag.error("HY091", "Invalid descriptor field identifier");
  }
}

SQLRETURN set_stmt_attr(Stmt& stmt, SQLINTEGER attribute, SQLPOINTER value) {
  const auto number = reinterpret_cast<SQLULEN>(value);
  const Session& session = stmt.dbc.session;
  switch (attribute) {
    case SQL_ATTR_ROW_ARRAY_SIZE:
      record(Log::kAttributes, "stmt 27=" + std::to_string(number));
      if (session.find_fault(FaultStep::kRowArraySize, stmt.query()))
        return stmt.diag.error("HY024", "Injected refusal of SQL_ATTR_ROW_ARRAY_SIZE");
      // A driver that cannot use the size asked for takes its own instead.
      if (const Fault* substitute =
              session.find_fault(FaultStep::kSubstituteRowArraySize, stmt.query())) {
        stmt.row_array_size = static_cast<SQLULEN>(substitute->number);
        if (substitute->silent) return SQL_SUCCESS;
        return warn(stmt.diag, "SQLSetStmtAttr", "01S02", "Option value changed");
      }
      if (number == 0) return stmt.diag.error("HY024", "Invalid attribute value");
      stmt.row_array_size = number;
      return SQL_SUCCESS;
    case SQL_ATTR_ROWS_FETCHED_PTR:
      record(Log::kAttributes, std::string("stmt 26=") + (value ? "ptr" : "null"));
      if (session.find_fault(FaultStep::kRowsFetchedPtr, stmt.query()))
        return stmt.diag.error("HY024", "Injected refusal of SQL_ATTR_ROWS_FETCHED_PTR");
      stmt.rows_fetched = static_cast<SQLULEN*>(value);
      return SQL_SUCCESS;
    case SQL_ATTR_ROW_STATUS_PTR:
      stmt.row_status = static_cast<SQLUSMALLINT*>(value);
      return SQL_SUCCESS;
    case SQL_ATTR_ROW_BIND_TYPE:
      // Row-wise binding is not served; the benchmark binds column-wise.
      if (number != SQL_BIND_BY_COLUMN)
        return stmt.diag.error("HYC00", "Optional feature not implemented");
      return SQL_SUCCESS;
    case SQL_ATTR_CURSOR_TYPE:
    case SQL_ATTR_CONCURRENCY:
    case SQL_ATTR_QUERY_TIMEOUT:
    case SQL_ATTR_MAX_ROWS:
    case SQL_ATTR_NOSCAN:
      record(Log::kAttributes, "stmt " + std::to_string(attribute) + "=" + std::to_string(number));
      return SQL_SUCCESS;
    default:
      return stmt.diag.error("HY092", "Invalid attribute/option identifier");
  }
}

SQLRETURN get_stmt_attr(Stmt& stmt, SQLINTEGER attribute, SQLPOINTER value) {
  switch (attribute) {
    case SQL_ATTR_APP_ROW_DESC:
    case SQL_ATTR_APP_PARAM_DESC:
    case SQL_ATTR_IMP_ROW_DESC:
    case SQL_ATTR_IMP_PARAM_DESC:
      write_value<SQLHANDLE>(&stmt.implicit_descriptors[attribute - SQL_ATTR_APP_ROW_DESC], value);
      return SQL_SUCCESS;
    case SQL_ATTR_ROW_ARRAY_SIZE:
      write_value<SQLULEN>(stmt.row_array_size, value);
      return SQL_SUCCESS;
    case SQL_ATTR_ROWS_FETCHED_PTR:
      write_value<SQLPOINTER>(stmt.rows_fetched, value);
      return SQL_SUCCESS;
    case SQL_ATTR_ROW_STATUS_PTR:
      write_value<SQLPOINTER>(stmt.row_status, value);
      return SQL_SUCCESS;
    case SQL_ATTR_ROW_BIND_TYPE:
      write_value<SQLULEN>(SQL_BIND_BY_COLUMN, value);
      return SQL_SUCCESS;
    case SQL_ATTR_CURSOR_TYPE:
      write_value<SQLULEN>(SQL_CURSOR_FORWARD_ONLY, value);
      return SQL_SUCCESS;
    case SQL_ATTR_CONCURRENCY:
      write_value<SQLULEN>(SQL_CONCUR_READ_ONLY, value);
      return SQL_SUCCESS;
    default:
      return stmt.diag.error("HY092", "Invalid attribute/option identifier");
  }
}

// ---- connection attributes and information ---------------------------------

SQLRETURN set_connect_attr(Dbc& dbc, SQLINTEGER attribute, SQLPOINTER value) {
  const auto number = reinterpret_cast<SQLULEN>(value);
  std::string entry = "dbc " + std::to_string(attribute) + "=" + std::to_string(number);
  if (attribute == refused_connect_attribute()) {
    record(Log::kAttributes, entry + " refused");
    return dbc.diag.error("HY024",
                          "Injected refusal of connection attribute " + std::to_string(attribute));
  }
  switch (attribute) {
    case kCoptSsBcp:
      record(Log::kAttributes, entry);
      // SQL Server's driver takes the bulk-copy switch only before connecting.
      if (dbc.connected) return dbc.diag.error("HY011", "Attribute cannot be set now");
      if (number != 0 && number != 1) return dbc.diag.error("HY024", "Invalid attribute value");
      break;
    case SQL_ATTR_AUTOCOMMIT:
    case SQL_ATTR_LOGIN_TIMEOUT:
    case SQL_ATTR_CONNECTION_TIMEOUT:
    case SQL_ATTR_PACKET_SIZE:
    case SQL_ATTR_ACCESS_MODE:
    case SQL_ATTR_TXN_ISOLATION:
    case SQL_ATTR_QUIET_MODE:
      record(Log::kAttributes, entry);
      break;
    default:
      return dbc.diag.error("HY092", "Invalid attribute/option identifier");
  }
  dbc.attributes[attribute] = number;
  return SQL_SUCCESS;
}

SQLRETURN get_connect_attr(Dbc& dbc, SQLINTEGER attribute, SQLPOINTER value) {
  if (attribute == SQL_ATTR_CONNECTION_DEAD) {
    write_value<SQLUINTEGER>(dbc.connected ? SQL_CD_FALSE : SQL_CD_TRUE, value);
    return SQL_SUCCESS;
  }
  auto found = dbc.attributes.find(attribute);
  if (found == dbc.attributes.end())
    return dbc.diag.error("HY092", "Invalid attribute/option identifier");
  if (attribute == kCoptSsBcp)
    write_value<SQLULEN>(found->second, value);
  else
    write_value<SQLUINTEGER>(static_cast<SQLUINTEGER>(found->second), value);
  return SQL_SUCCESS;
}

SQLRETURN get_info(Dbc& dbc, SQLUSMALLINT type, SQLPOINTER value, SQLSMALLINT buffer_length,
                   SQLSMALLINT* length) {
  auto text = [&](std::string_view s) {
    return write_string(s, value, buffer_length, length) && value
               ? truncated(dbc.diag, "SQLGetInfo")
               : SQL_SUCCESS;
  };
  auto u16 = [&](SQLUSMALLINT v) {
    write_value(v, value);
    if (length) *length = sizeof v;
    return SQL_SUCCESS;
  };
  auto u32 = [&](SQLUINTEGER v) {
    write_value(v, value);
    if (length) *length = sizeof v;
    return SQL_SUCCESS;
  };
  switch (type) {
    case SQL_DRIVER_ODBC_VER:
      return text("03.80");
    case SQL_DRIVER_NAME:
      return text("libvexal_odbc_standin.so");
    case SQL_DRIVER_VER:
      return text("01.00.0000");
    case SQL_DBMS_NAME:
      return text("Microsoft SQL Server");
    case SQL_DBMS_VER:
      return text("16.00.0000");
    case SQL_SERVER_NAME:
      return text("standin");
    case SQL_DATABASE_NAME:
      return text("master");
    case SQL_USER_NAME:
      return text("dbo");
    case SQL_DATA_SOURCE_NAME:
      return text("");
    case SQL_DATA_SOURCE_READ_ONLY:
      return text("Y");
    case SQL_IDENTIFIER_QUOTE_CHAR:
      return text("\"");
    case SQL_MAX_CONCURRENT_ACTIVITIES:
    case SQL_MAX_DRIVER_CONNECTIONS:
      return u16(0);
    case SQL_CURSOR_COMMIT_BEHAVIOR:
    case SQL_CURSOR_ROLLBACK_BEHAVIOR:
      return u16(SQL_CB_PRESERVE);
    case SQL_TXN_CAPABLE:
      return u16(SQL_TC_ALL);
    case SQL_ODBC_API_CONFORMANCE:
      return u16(SQL_OAC_LEVEL1);
    case SQL_GETDATA_EXTENSIONS:
      return u32(0);
    case SQL_SCROLL_OPTIONS:
      return u32(SQL_SO_FORWARD_ONLY);
    case SQL_ODBC_INTERFACE_CONFORMANCE:
      return u32(SQL_OIC_CORE);
    case SQL_ASYNC_MODE:
      return u32(SQL_AM_NONE);
    case SQL_ASYNC_DBC_FUNCTIONS:
      return u32(SQL_ASYNC_DBC_NOT_CAPABLE);
    case SQL_ASYNC_NOTIFICATION:
      return u32(SQL_ASYNC_NOTIFICATION_NOT_CAPABLE);
    default:
      return dbc.diag.error("HY096", "Information type out of range");
  }
}

// The functions this library exports, for SQLGetFunctions: unixODBC disables
// any entry point that the driver reports as unsupported.
constexpr SQLUSMALLINT kSupportedFunctions[] = {
    SQL_API_SQLALLOCHANDLE,   SQL_API_SQLFREEHANDLE,     SQL_API_SQLSETENVATTR,
    SQL_API_SQLGETENVATTR,    SQL_API_SQLSETCONNECTATTR, SQL_API_SQLGETCONNECTATTR,
    SQL_API_SQLDRIVERCONNECT, SQL_API_SQLDISCONNECT,     SQL_API_SQLGETDIAGREC,
    SQL_API_SQLGETDIAGFIELD,  SQL_API_SQLGETINFO,        SQL_API_SQLGETFUNCTIONS,
    SQL_API_SQLPREPARE,       SQL_API_SQLEXECUTE,        SQL_API_SQLEXECDIRECT,
    SQL_API_SQLNUMRESULTCOLS, SQL_API_SQLDESCRIBECOL,    SQL_API_SQLCOLATTRIBUTE,
    SQL_API_SQLSETSTMTATTR,   SQL_API_SQLGETSTMTATTR,    SQL_API_SQLBINDCOL,
    SQL_API_SQLFETCH,         SQL_API_SQLFREESTMT,       SQL_API_SQLCLOSECURSOR,
    SQL_API_SQLENDTRAN,       SQL_API_SQLROWCOUNT,       SQL_API_SQLCANCEL,
};

SQLRETURN get_functions(SQLUSMALLINT function, SQLUSMALLINT* supported) {
  if (!supported) return SQL_ERROR;
  if (function == SQL_API_ODBC3_ALL_FUNCTIONS) {
    std::fill_n(supported, SQL_API_ODBC3_ALL_FUNCTIONS_SIZE, 0);
    for (SQLUSMALLINT f : kSupportedFunctions) supported[f >> 4] |= 1 << (f & 0xF);
    return SQL_SUCCESS;
  }
  if (function == SQL_API_ALL_FUNCTIONS) {
    std::fill_n(supported, 100, 0);
    for (SQLUSMALLINT f : kSupportedFunctions)
      if (f < 100) supported[f] = SQL_TRUE;
    return SQL_SUCCESS;
  }
  *supported = SQL_FALSE;
  for (SQLUSMALLINT f : kSupportedFunctions)
    if (f == function) *supported = SQL_TRUE;
  return SQL_SUCCESS;
}

// ---- diagnostics -----------------------------------------------------------

SQLRETURN get_diag_field(const Diagnostics& diag, SQLSMALLINT record_number, SQLSMALLINT identifier,
                         SQLPOINTER value, SQLSMALLINT buffer_length, SQLSMALLINT* length) {
  const auto& records = diag.records();
  // Header fields do not need a record.
  switch (identifier) {
    case SQL_DIAG_NUMBER:
      write_value<SQLINTEGER>(static_cast<SQLINTEGER>(records.size()), value);
      return SQL_SUCCESS;
    case SQL_DIAG_RETURNCODE:
      write_value<SQLRETURN>(diag.last_return(), value);
      return SQL_SUCCESS;
    case SQL_DIAG_ROW_COUNT:
    case SQL_DIAG_CURSOR_ROW_COUNT:
      write_value<SQLLEN>(0, value);
      return SQL_SUCCESS;
    case SQL_DIAG_DYNAMIC_FUNCTION_CODE:
      write_value<SQLINTEGER>(SQL_DIAG_UNKNOWN_STATEMENT, value);
      return SQL_SUCCESS;
    case SQL_DIAG_DYNAMIC_FUNCTION:
      write_string("", value, buffer_length, length);
      return SQL_SUCCESS;
    default:
      break;
  }
  if (record_number < 1) return SQL_ERROR;
  if (static_cast<size_t>(record_number) > records.size()) return SQL_NO_DATA;
  const DiagRecord& record = records[record_number - 1];
  auto text = [&](std::string_view s) {
    return write_string(s, value, buffer_length, length) ? SQL_SUCCESS_WITH_INFO : SQL_SUCCESS;
  };
  switch (identifier) {
    case SQL_DIAG_SQLSTATE:
      return text(record.state);
    case SQL_DIAG_MESSAGE_TEXT:
      return text(record.message);
    case SQL_DIAG_NATIVE:
      write_value<SQLINTEGER>(0, value);
      return SQL_SUCCESS;
    case SQL_DIAG_CLASS_ORIGIN:
    case SQL_DIAG_SUBCLASS_ORIGIN:
      return text(record.state.starts_with("IM") ? "ODBC 3.0" : "ISO 9075");
    case SQL_DIAG_CONNECTION_NAME:
    case SQL_DIAG_SERVER_NAME:
      return text("");
    case SQL_DIAG_COLUMN_NUMBER:
      write_value<SQLINTEGER>(SQL_COLUMN_NUMBER_UNKNOWN, value);
      return SQL_SUCCESS;
    case SQL_DIAG_ROW_NUMBER:
      write_value<SQLLEN>(SQL_ROW_NUMBER_UNKNOWN, value);
      return SQL_SUCCESS;
    default:
      return SQL_ERROR;
  }
}

// Runs an entry point's body on a handle of the expected kind with a fresh
// diagnostic area. No exception may cross into the driver manager, which is C.
template <typename Handle, typename Body>
SQLRETURN on_handle(SQLHANDLE handle, Body body) {
  if (!handle) return SQL_INVALID_HANDLE;
  Handle& h = *static_cast<Handle*>(handle);
  h.diag.clear();
  try {
    return body(h);
  } catch (const std::bad_alloc&) {
    return h.diag.error("HY001", "Memory allocation error");
  } catch (const std::exception& e) {
    return h.diag.error("HY000", e.what());
  }
}

}  // namespace
}  // namespace standin

using standin::Dbc;
using standin::Env;
using standin::on_handle;
using standin::Stmt;

// ---- handles ----------------------------------------------------------------

ODBC_EXPORT SQLRETURN SQL_API SQLAllocHandle(SQLSMALLINT handle_type, SQLHANDLE input,
                                             SQLHANDLE* output) {
  if (!output) return SQL_ERROR;
  *output = SQL_NULL_HANDLE;
  switch (handle_type) {
    case SQL_HANDLE_ENV:
      *output = new (std::nothrow) Env();
      return *output ? SQL_SUCCESS : SQL_ERROR;
    case SQL_HANDLE_DBC:
      return on_handle<Env>(input, [&](Env&) -> SQLRETURN {
        *output = new Dbc();
        return SQL_SUCCESS;
      });
    case SQL_HANDLE_STMT:
      return on_handle<Dbc>(input, [&](Dbc& dbc) -> SQLRETURN {
        if (!dbc.connected) return dbc.diag.error("08003", "Connection does not exist");
        *output = dbc.add_statement();
        return SQL_SUCCESS;
      });
    default:
      return SQL_ERROR;
  }
}

ODBC_EXPORT SQLRETURN SQL_API SQLFreeHandle(SQLSMALLINT handle_type, SQLHANDLE handle) {
  if (!handle) return SQL_INVALID_HANDLE;
  switch (handle_type) {
    case SQL_HANDLE_ENV:
      delete static_cast<Env*>(handle);
      return SQL_SUCCESS;
    case SQL_HANDLE_DBC:
      delete static_cast<Dbc*>(handle);
      return SQL_SUCCESS;
    case SQL_HANDLE_STMT: {
      auto* stmt = static_cast<Stmt*>(handle);
      stmt->dbc.free_statement(stmt);
      return SQL_SUCCESS;
    }
    default:
      return SQL_ERROR;
  }
}

// ---- environment ------------------------------------------------------------

ODBC_EXPORT SQLRETURN SQL_API SQLSetEnvAttr(SQLHENV env, SQLINTEGER attribute, SQLPOINTER value,
                                            SQLINTEGER /*length*/) {
  return on_handle<Env>(env, [&](Env& e) -> SQLRETURN {
    const auto number = static_cast<SQLINTEGER>(reinterpret_cast<SQLLEN>(value));
    switch (attribute) {
      case SQL_ATTR_ODBC_VERSION:
        e.odbc_version = number;
        return SQL_SUCCESS;
      case SQL_ATTR_CONNECTION_POOLING:
      case SQL_ATTR_CP_MATCH:
      case SQL_ATTR_OUTPUT_NTS:
        return SQL_SUCCESS;
      default:
        return e.diag.error("HY092", "Invalid attribute/option identifier");
    }
  });
}

ODBC_EXPORT SQLRETURN SQL_API SQLGetEnvAttr(SQLHENV env, SQLINTEGER attribute, SQLPOINTER value,
                                            SQLINTEGER /*buffer_length*/, SQLINTEGER* /*length*/) {
  return on_handle<Env>(env, [&](Env& e) -> SQLRETURN {
    switch (attribute) {
      case SQL_ATTR_ODBC_VERSION:
        standin::write_value<SQLINTEGER>(e.odbc_version, value);
        return SQL_SUCCESS;
      case SQL_ATTR_OUTPUT_NTS:
        standin::write_value<SQLINTEGER>(SQL_TRUE, value);
        return SQL_SUCCESS;
      default:
        return e.diag.error("HY092", "Invalid attribute/option identifier");
    }
  });
}

ODBC_EXPORT SQLRETURN SQL_API SQLEndTran(SQLSMALLINT handle_type, SQLHANDLE handle,
                                         SQLSMALLINT /*completion*/) {
  // Nothing is ever written, so there is nothing to commit or roll back.
  if (handle_type == SQL_HANDLE_ENV)
    return on_handle<Env>(handle, [](Env&) { return SQL_SUCCESS; });
  return on_handle<Dbc>(handle, [](Dbc&) { return SQL_SUCCESS; });
}

// ---- connection -------------------------------------------------------------

ODBC_EXPORT SQLRETURN SQL_API SQLSetConnectAttr(SQLHDBC dbc, SQLINTEGER attribute, SQLPOINTER value,
                                                SQLINTEGER /*length*/) {
  return on_handle<Dbc>(dbc,
                        [&](Dbc& d) { return standin::set_connect_attr(d, attribute, value); });
}

ODBC_EXPORT SQLRETURN SQL_API SQLGetConnectAttr(SQLHDBC dbc, SQLINTEGER attribute, SQLPOINTER value,
                                                SQLINTEGER /*buffer_length*/,
                                                SQLINTEGER* /*length*/) {
  return on_handle<Dbc>(dbc,
                        [&](Dbc& d) { return standin::get_connect_attr(d, attribute, value); });
}

ODBC_EXPORT SQLRETURN SQL_API SQLDriverConnect(SQLHDBC dbc, SQLHWND /*window*/, SQLCHAR* in,
                                               SQLSMALLINT in_length, SQLCHAR* out,
                                               SQLSMALLINT out_max, SQLSMALLINT* out_length,
                                               SQLUSMALLINT /*completion*/) {
  return on_handle<Dbc>(dbc, [&](Dbc& d) {
    const std::string_view text = standin::input_string(in, in_length);
    SQLRETURN ret = standin::connect(d, text);
    if (SQL_SUCCEEDED(ret) && out && standin::write_string(text, out, out_max, out_length))
      ret = standin::truncated(d.diag, "SQLDriverConnect");
    else if (SQL_SUCCEEDED(ret) && out_length)
      *out_length = static_cast<SQLSMALLINT>(text.size());
    return ret;
  });
}

ODBC_EXPORT SQLRETURN SQL_API SQLDisconnect(SQLHDBC dbc) {
  return on_handle<Dbc>(dbc, [](Dbc& d) -> SQLRETURN {
    if (!d.connected) return d.diag.error("08003", "Connection does not exist");
    d.free_all_statements();
    d.connected = false;
    return SQL_SUCCESS;
  });
}

ODBC_EXPORT SQLRETURN SQL_API SQLGetInfo(SQLHDBC dbc, SQLUSMALLINT type, SQLPOINTER value,
                                         SQLSMALLINT buffer_length, SQLSMALLINT* length) {
  return on_handle<Dbc>(
      dbc, [&](Dbc& d) { return standin::get_info(d, type, value, buffer_length, length); });
}

ODBC_EXPORT SQLRETURN SQL_API SQLGetFunctions(SQLHDBC dbc, SQLUSMALLINT function,
                                              SQLUSMALLINT* supported) {
  return on_handle<Dbc>(dbc, [&](Dbc&) { return standin::get_functions(function, supported); });
}

// ---- diagnostics -------------------------------------------------------------

// These read the diagnostic area and so must not clear it.
ODBC_EXPORT SQLRETURN SQL_API SQLGetDiagRec(SQLSMALLINT handle_type, SQLHANDLE handle,
                                            SQLSMALLINT record_number, SQLCHAR* state,
                                            SQLINTEGER* native, SQLCHAR* message,
                                            SQLSMALLINT buffer_length, SQLSMALLINT* length) {
  const standin::Diagnostics* diag = standin::diagnostics_of(handle_type, handle);
  if (!diag) return SQL_INVALID_HANDLE;
  if (record_number < 1 || buffer_length < 0) return SQL_ERROR;
  const auto& records = diag->records();
  if (static_cast<size_t>(record_number) > records.size()) return SQL_NO_DATA;
  const standin::DiagRecord& record = records[record_number - 1];
  if (state) standin::write_string(record.state, state, 6, static_cast<SQLSMALLINT*>(nullptr));
  if (native) *native = 0;
  const bool cut = standin::write_string(record.message, message, buffer_length, length);
  return cut && message ? SQL_SUCCESS_WITH_INFO : SQL_SUCCESS;
}

ODBC_EXPORT SQLRETURN SQL_API SQLGetDiagField(SQLSMALLINT handle_type, SQLHANDLE handle,
                                              SQLSMALLINT record_number, SQLSMALLINT identifier,
                                              SQLPOINTER value, SQLSMALLINT buffer_length,
                                              SQLSMALLINT* length) {
  const standin::Diagnostics* diag = standin::diagnostics_of(handle_type, handle);
  if (!diag) return SQL_INVALID_HANDLE;
  return standin::get_diag_field(*diag, record_number, identifier, value, buffer_length, length);
}

// ---- statements ----------------------------------------------------------------

// Each of these journals its own name, so that a test can tell a prepared
// statement from one executed directly.
ODBC_EXPORT SQLRETURN SQL_API SQLPrepare(SQLHSTMT stmt, SQLCHAR* text, SQLINTEGER length) {
  return on_handle<Stmt>(stmt, [&](Stmt& s) {
    standin::record(standin::Log::kExecutions, "SQLPrepare");
    return standin::prepare(s, standin::input_string(text, length));
  });
}

ODBC_EXPORT SQLRETURN SQL_API SQLExecute(SQLHSTMT stmt) {
  return on_handle<Stmt>(stmt, [](Stmt& s) {
    standin::record(standin::Log::kExecutions, "SQLExecute");
    return standin::execute(s);
  });
}

// Prepares and executes in one call, so the faults of both steps apply.
ODBC_EXPORT SQLRETURN SQL_API SQLExecDirect(SQLHSTMT stmt, SQLCHAR* text, SQLINTEGER length) {
  return on_handle<Stmt>(stmt, [&](Stmt& s) {
    standin::record(standin::Log::kExecutions, "SQLExecDirect");
    SQLRETURN ret = standin::prepare(s, standin::input_string(text, length));
    return SQL_SUCCEEDED(ret) ? standin::execute(s) : ret;
  });
}

ODBC_EXPORT SQLRETURN SQL_API SQLNumResultCols(SQLHSTMT stmt, SQLSMALLINT* count) {
  return on_handle<Stmt>(stmt, [&](Stmt& s) {
    SQLRETURN ret = SQL_SUCCESS;
    const standin::Query* query = standin::require_query(s, ret);
    if (query && count) *count = static_cast<SQLSMALLINT>(query->table->columns.size());
    return ret;
  });
}

ODBC_EXPORT SQLRETURN SQL_API SQLDescribeCol(SQLHSTMT stmt, SQLUSMALLINT column, SQLCHAR* name,
                                             SQLSMALLINT name_max, SQLSMALLINT* name_length,
                                             SQLSMALLINT* type, SQLULEN* size, SQLSMALLINT* digits,
                                             SQLSMALLINT* nullable) {
  return on_handle<Stmt>(stmt, [&](Stmt& s) {
    return standin::describe_column(s, column, name, name_max, name_length, type, size, digits,
                                    nullable);
  });
}

ODBC_EXPORT SQLRETURN SQL_API SQLColAttribute(SQLHSTMT stmt, SQLUSMALLINT column,
                                              SQLUSMALLINT field, SQLPOINTER text,
                                              SQLSMALLINT text_max, SQLSMALLINT* text_length,
                                              SQLLEN* number) {
  return on_handle<Stmt>(stmt, [&](Stmt& s) {
    return standin::column_attribute(s, column, field, text, text_max, text_length, number);
  });
}

ODBC_EXPORT SQLRETURN SQL_API SQLSetStmtAttr(SQLHSTMT stmt, SQLINTEGER attribute, SQLPOINTER value,
                                             SQLINTEGER /*length*/) {
  return on_handle<Stmt>(stmt,
                         [&](Stmt& s) { return standin::set_stmt_attr(s, attribute, value); });
}

ODBC_EXPORT SQLRETURN SQL_API SQLGetStmtAttr(SQLHSTMT stmt, SQLINTEGER attribute, SQLPOINTER value,
                                             SQLINTEGER /*buffer_length*/, SQLINTEGER* /*length*/) {
  return on_handle<Stmt>(stmt,
                         [&](Stmt& s) { return standin::get_stmt_attr(s, attribute, value); });
}

ODBC_EXPORT SQLRETURN SQL_API SQLBindCol(SQLHSTMT stmt, SQLUSMALLINT column, SQLSMALLINT c_type,
                                         SQLPOINTER target, SQLLEN buffer_length,
                                         SQLLEN* indicators) {
  return on_handle<Stmt>(stmt, [&](Stmt& s) {
    return standin::bind_column(s, column, c_type, target, buffer_length, indicators);
  });
}

ODBC_EXPORT SQLRETURN SQL_API SQLFetch(SQLHSTMT stmt) {
  return on_handle<Stmt>(stmt, [](Stmt& s) { return standin::fetch(s); });
}

ODBC_EXPORT SQLRETURN SQL_API SQLRowCount(SQLHSTMT stmt, SQLLEN* count) {
  return on_handle<Stmt>(stmt, [&](Stmt&) {
    if (count) *count = -1;  // unknown for a SELECT, as on the server
    return SQL_SUCCESS;
  });
}

ODBC_EXPORT SQLRETURN SQL_API SQLCloseCursor(SQLHSTMT stmt) {
  return on_handle<Stmt>(stmt, [](Stmt& s) -> SQLRETURN {
    if (!s.cursor_open) return s.diag.error("24000", "Invalid cursor state");
    return standin::close_cursor(s);
  });
}

ODBC_EXPORT SQLRETURN SQL_API SQLCancel(SQLHSTMT stmt) {
  return on_handle<Stmt>(stmt, [](Stmt& s) { return standin::close_cursor(s); });
}

ODBC_EXPORT SQLRETURN SQL_API SQLFreeStmt(SQLHSTMT stmt, SQLUSMALLINT option) {
  if (option == SQL_DROP) return SQLFreeHandle(SQL_HANDLE_STMT, stmt);
  return on_handle<Stmt>(stmt, [&](Stmt& s) -> SQLRETURN {
    switch (option) {
      case SQL_CLOSE:
        return standin::close_cursor(s);
      case SQL_UNBIND:
        s.bindings.clear();
        return SQL_SUCCESS;
      case SQL_RESET_PARAMS:
        return SQL_SUCCESS;
      default:
        return s.diag.error("HY092", "Invalid attribute/option identifier");
    }
  });
}
