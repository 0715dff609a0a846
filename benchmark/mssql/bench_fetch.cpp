#include "bench_fetch.h"

#include <sqlext.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "fetch_buffers.h"
#include "odbc_diagnostics.h"
#include "type_mapping.h"

namespace vexal::strategy::mssql {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
  return static_cast<double>(elapsed.count()) / 1e9;
}

constexpr SQLSMALLINT kColumnNameBytes = 256;

struct DescribedColumn {
  std::string name;
  TypeMapping mapping;
};

// Describes every result column and maps its type; an unsupported type throws
// here, before any buffer exists. The describe calls are deliberately not
// checked: a failed one leaves type 0, which the mapping rejects.
std::vector<DescribedColumn> describe_columns(SQLHSTMT stmt, SQLSMALLINT column_count) {
  std::vector<DescribedColumn> columns;
  for (SQLUSMALLINT column = 1; column <= static_cast<SQLUSMALLINT>(column_count); ++column) {
    SQLCHAR name[kColumnNameBytes] = {};
    SQLSMALLINT name_length = 0;
    SQLSMALLINT data_type = 0;
    SQLULEN column_size = 0;
    SQLSMALLINT decimal_digits = 0;
    SQLSMALLINT nullable = 0;
    SQLDescribeCol(stmt, column, name, kColumnNameBytes, &name_length, &data_type, &column_size,
                   &decimal_digits, &nullable);
    TypeMapping mapping = sql_type_map(data_type, column_size);
    const auto kept = std::clamp<SQLSMALLINT>(name_length, 0, kColumnNameBytes - 1);
    columns.push_back({std::string(reinterpret_cast<const char*>(name), kept), std::move(mapping)});
  }
  return columns;
}

// Zero-filled storage for every column, sized before binding so that the
// fetch loop never allocates. The indicators are sized first: a negative
// block size, read as a huge count, fails there with the standard library's
// length error, and once they exist the data size cannot overflow.
void allocate_buffers(FetchBufferSet& set, const std::vector<DescribedColumn>& columns) {
  const auto rows = static_cast<std::size_t>(set.block_size);
  set.buffers.reserve(columns.size());
  for (const auto& column : columns) {
    FetchBuffer buffer;
    buffer.indicators.assign(rows, 0);
    const auto element_size = static_cast<std::size_t>(column.mapping.element_size);
    if (rows > std::numeric_limits<std::size_t>::max() / element_size) {
      throw std::length_error("FetchBufferSet: block of " + std::to_string(set.block_size) +
                              " rows is too large");
    }
    buffer.data.assign(element_size * rows, 0);
    buffer.mapping = column.mapping;
    buffer.name = column.name;
    set.buffers.push_back(std::move(buffer));
  }
}

}  // namespace

FetchTimings bench_fetch(OdbcConnection& conn, std::string_view sql, long long block_size) {
  FetchTimings timings;
  timings.block_size = block_size;
  const auto t0 = Clock::now();

  StmtHandle stmt(conn.dbc());
  const SQLHSTMT handle = stmt.handle;
  {
    // Scoped so that buffers and column list are released, in that order,
    // before total_s is read and before the statement handle is freed.
    std::vector<DescribedColumn> columns;
    FetchBufferSet buffers(block_size);

    const auto t1 = Clock::now();
    // ODBC's prototype takes a mutable pointer; drivers only read the text,
    // which is passed with its length and needs no terminator.
    auto* text = reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql.data()));
    odbc::raise_if_error(SQLPrepare(handle, text, static_cast<SQLINTEGER>(sql.size())),
                         SQL_HANDLE_STMT, handle, "bench: SQLPrepare");
    odbc::raise_if_error(SQLExecute(handle), SQL_HANDLE_STMT, handle, "bench: SQLExecute");
    timings.prepare_s = seconds_since(t1);

    const auto t2 = Clock::now();
    SQLSMALLINT column_count = 0;
    SQLNumResultCols(handle, &column_count);  // unchecked: a failure leaves 0
    timings.num_columns = column_count;
    columns = describe_columns(handle, column_count);
    allocate_buffers(buffers, columns);
    odbc::raise_if_error(
        SQLSetStmtAttr(handle, SQL_ATTR_ROW_ARRAY_SIZE,
                       reinterpret_cast<SQLPOINTER>(static_cast<std::intptr_t>(block_size)), 0),
        SQL_HANDLE_STMT, handle, "bench: ROW_ARRAY_SIZE");
    odbc::raise_if_error(
        SQLSetStmtAttr(handle, SQL_ATTR_ROWS_FETCHED_PTR, &buffers.rows_fetched, 0),
        SQL_HANDLE_STMT, handle, "bench: ROWS_FETCHED_PTR");
    buffers.bind(handle);
    timings.describe_bind_s = seconds_since(t2);

    // Nothing per row: one count per block, and the row count comes from the
    // rows-fetched pointer. The counts live in locals during the loop.
    const auto t3 = Clock::now();
    long long total_rows = 0;
    long long total_blocks = 0;
    for (;;) {
      const SQLRETURN ret = SQLFetch(handle);
      if (ret == SQL_NO_DATA) break;
      odbc::raise_if_error(ret, SQL_HANDLE_STMT, handle, "bench: SQLFetch");
      total_rows += static_cast<long long>(buffers.rows_fetched);
      ++total_blocks;
    }
    timings.fetch_s = seconds_since(t3);
    timings.total_rows = total_rows;
    timings.total_blocks = total_blocks;
  }
  timings.total_s = seconds_since(t0);
  return timings;
}

}  // namespace vexal::strategy::mssql
