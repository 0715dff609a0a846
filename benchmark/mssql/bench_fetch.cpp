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

#include "column_description.h"
#include "fetch_buffers.h"
#include "odbc_diagnostics.h"
#include "printable_text.h"
#include "type_mapping.h"

namespace vexal::strategy::mssql {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
  return static_cast<double>(elapsed.count()) / 1e9;
}

struct DescribedColumn {
  std::string name;
  TypeMapping mapping;
};

// The binding `plan` gives the column named `name`.
Binding planned_binding(const FetchPlan& plan, const std::string& name) {
  for (const auto& [column, binding] : plan.columns) {
    if (column == name) return binding;
  }
  return plan.binding;
}

// Refuses a plan that names a column the result does not have: a misspelt
// name would otherwise measure another binding than the caller believes.
void require_planned_columns_exist(const FetchPlan& plan,
                                   const std::vector<DescribedColumn>& columns) {
  for (const auto& planned : plan.columns) {
    const bool found = std::any_of(columns.begin(), columns.end(), [&](const auto& column) {
      return column.name == planned.first;
    });
    if (!found) {
      throw std::invalid_argument("bench: the result has no column '" +
                                  text::printable(planned.first) + "' to bind");
    }
  }
}

// Describes every result column and maps it as the plan says; an unsupported
// type throws here, before any buffer exists.
std::vector<DescribedColumn> describe_columns(SQLHSTMT stmt, SQLSMALLINT column_count,
                                              const FetchPlan& plan) {
  std::vector<DescribedColumn> columns;
  for (SQLUSMALLINT column = 1; column <= static_cast<SQLUSMALLINT>(column_count); ++column) {
    const ColumnDescription described = describe_column(stmt, column);
    // A column the driver could not describe (type 0) has no binding of any kind: the typed
    // mapping rejects it, naming the column.
    const Binding binding =
        described.sql_type == 0 ? Binding::kTyped : planned_binding(plan, described.name);
    TypeMapping mapping =
        binding == Binding::kTyped
            ? typed_mapping(stmt, column, described)
            : character_binding(described.sql_type, described.column_size, binding);
    columns.push_back({described.name, std::move(mapping)});
  }
  require_planned_columns_exist(plan, columns);
  return columns;
}

// Sets the row-array size and returns the size the driver will use. A driver
// that cannot use the size asked for substitutes its own, announced by 01S02
// with SQL_SUCCESS_WITH_INFO or not at all; so the size is read back, the
// buffers are sized to it (a driver taking more rows never writes past them),
// and the figures report it.
long long set_row_array_size(SQLHSTMT stmt, long long block_size) {
  odbc::raise_if_error(
      SQLSetStmtAttr(stmt, SQL_ATTR_ROW_ARRAY_SIZE,
                     reinterpret_cast<SQLPOINTER>(static_cast<std::intptr_t>(block_size)), 0),
      SQL_HANDLE_STMT, stmt, "bench: ROW_ARRAY_SIZE");
  SQLULEN used = 0;
  odbc::raise_if_error(SQLGetStmtAttr(stmt, SQL_ATTR_ROW_ARRAY_SIZE, &used, 0, nullptr),
                       SQL_HANDLE_STMT, stmt, "bench: SQLGetStmtAttr(ROW_ARRAY_SIZE)");
  // Empty buffers would take no row, and a driver may still deliver one per
  // fetch without ever reaching the end (psqlODBC does).
  if (used == 0) {
    throw std::runtime_error("bench: ROW_ARRAY_SIZE: the driver substituted a row-array size of 0");
  }
  return static_cast<long long>(used);
}

// Zero-filled storage for every column, sized before binding so that the
// fetch loop never allocates, each row of a column as reserved_value_bytes
// says. The indicators are sized first: a block size too large for memory
// fails there with the standard library's length error, and once they exist
// the data size cannot overflow.
void allocate_buffers(FetchBufferSet& set, const std::vector<DescribedColumn>& columns) {
  const auto rows = static_cast<std::size_t>(set.block_size);
  set.buffers.reserve(columns.size());
  for (const auto& column : columns) {
    FetchBuffer buffer;
    buffer.indicators.assign(rows, 0);
    const std::size_t element_size = reserved_value_bytes(column.mapping);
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

FetchTimings bench_fetch(OdbcConnection& conn, std::string_view sql, long long block_size,
                         const FetchPlan& plan) {
  FetchTimings timings;
  const auto t0 = Clock::now();

  StmtHandle stmt(conn.dbc());
  const SQLHSTMT handle = stmt.handle;
  {
    // Scoped so that buffers and column list are released, in that order,
    // before total_s is read and before the statement handle is freed.
    std::vector<DescribedColumn> columns;

    const auto t1 = Clock::now();
    // ODBC's prototype takes a mutable pointer; drivers only read the text,
    // which is passed with its length and needs no terminator.
    auto* text = reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql.data()));
    const auto length = static_cast<SQLINTEGER>(sql.size());
    if (plan.execution == Execution::kDirect) {
      odbc::raise_if_error(SQLExecDirect(handle, text, length), SQL_HANDLE_STMT, handle,
                           "bench: SQLExecDirect");
    } else {
      odbc::raise_if_error(SQLPrepare(handle, text, length), SQL_HANDLE_STMT, handle,
                           "bench: SQLPrepare");
      odbc::raise_if_error(SQLExecute(handle), SQL_HANDLE_STMT, handle, "bench: SQLExecute");
    }
    timings.prepare_s = seconds_since(t1);

    const auto t2 = Clock::now();
    SQLSMALLINT column_count = 0;
    SQLNumResultCols(handle, &column_count);  // unchecked: a failure leaves 0
    timings.num_columns = column_count;
    columns = describe_columns(handle, column_count, plan);
    timings.block_size = set_row_array_size(handle, block_size);
    FetchBufferSet buffers(timings.block_size);
    allocate_buffers(buffers, columns);
    timings.buffer_bytes = static_cast<long long>(buffers.reserved_bytes());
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
