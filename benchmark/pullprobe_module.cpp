// Python bindings of the raw fetch benchmark, with its two drivers: one
// connection per block size, and several connections at once over id ranges.
// The interpreter lock is released only while a measurement runs and is held
// again before any Python object is made.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <chrono>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "mssql/bench_fetch.h"
#include "mssql/bench_fetch_parallel.h"
#include "mssql/fetch_buffers.h"
#include "mssql/odbc_connection.h"
#include "mssql/table_description.h"
#include "mssql/table_name.h"
#include "mssql/type_mapping.h"
#include "printable_text.h"

namespace py = pybind11;
namespace mssql = vexal::strategy::mssql;

namespace {

double rate(long long rows, double seconds) {
  // Also 0.0 for a negative or NaN time, never a division error.
  return seconds > 0.0 ? static_cast<double>(rows) / seconds : 0.0;
}

// Refuses a row-array size below 1 before anything connects: drivers that
// accept 0 (psqlODBC) then answer every SQLFetch with one row and never end,
// with the interpreter lock released, so not even Ctrl-C stops the call.
void require_positive_block_size(long long block_size, const char* origin) {
  if (block_size < 1) {
    throw std::invalid_argument(std::string(origin) + ": block_size must be positive");
  }
}

using ColumnBindings = std::optional<std::map<std::string, std::string>>;

mssql::Binding binding_named(const std::string& name, const char* origin) {
  const auto binding = mssql::binding_from_name(name);
  if (!binding) {
    throw std::invalid_argument(std::string(origin) + ": unknown binding '" +
                                vexal::text::printable(name) +
                                "': choose 'typed', 'char' or 'wchar'");
  }
  return *binding;
}

mssql::Execution execution_named(const std::string& name, const char* origin) {
  if (name == "prepared") return mssql::Execution::kPrepared;
  if (name == "direct") return mssql::Execution::kDirect;
  throw std::invalid_argument(std::string(origin) + ": unknown execution '" +
                              vexal::text::printable(name) + "': choose 'prepared' or 'direct'");
}

// The fetch plan of the keyword arguments, checked before anything connects.
mssql::FetchPlan fetch_plan(const std::string& bind, const ColumnBindings& column_binds,
                            const std::string& execution, const char* origin) {
  mssql::FetchPlan plan;
  plan.binding = binding_named(bind, origin);
  plan.execution = execution_named(execution, origin);
  if (column_binds) {
    for (const auto& [column, binding] : *column_binds) {
      plan.columns.emplace_back(column, binding_named(binding, origin));
    }
  }
  return plan;
}

py::dict mapping_dict(const mssql::TypeMapping& mapping) {
  py::dict entry;
  entry["c_type"] = mssql::c_type_name(mapping.c_type);
  entry["element_size"] = static_cast<long long>(mapping.element_size);
  // What the fetch's buffers take a row, sized by the same code that sizes them.
  entry["reserved_row_bytes"] = static_cast<long long>(mssql::reserved_row_bytes(mapping));
  return entry;
}

py::object nullable_value(SQLSMALLINT nullable) {
  if (nullable == SQL_NULLABLE_UNKNOWN) return py::none();
  return py::bool_(nullable == SQL_NULLABLE);
}

py::dict run_describe_table(const std::string& conn_str, const std::string& table_name) {
  const std::string table = mssql::sql::qualify_table(table_name);
  mssql::OdbcConnection conn;
  mssql::DataSourceInfo info;
  std::vector<mssql::DescribedTableColumn> columns;
  {
    // Connecting waits on the server, which may be a thread of this very
    // process (a test's endpoint): the GIL is released for it too.
    py::gil_scoped_release release;
    conn.open(conn_str);
    info = mssql::data_source_info(conn);
    columns = mssql::describe_result(conn, "SELECT * FROM " + table + " WHERE 1 = 0");
  }
  py::dict description;
  description["table"] = table;
  description["driver_name"] = info.driver_name;
  description["driver_version"] = info.driver_version;
  description["odbc_version"] = info.odbc_version;
  description["dbms_name"] = info.dbms_name;
  description["dbms_version"] = info.dbms_version;
  py::list column_list;
  for (const auto& described : columns) {
    py::dict column;
    column["name"] = described.column.name;
    column["sql_type"] = described.column.sql_type;
    column["type_name"] = described.type_name;
    column["column_size"] = static_cast<unsigned long long>(described.column.column_size);
    column["decimal_digits"] = described.column.decimal_digits;
    column["nullable"] = nullable_value(described.column.nullable);
    py::dict bindings;
    bindings["typed"] = described.typed ? py::object(mapping_dict(*described.typed)) : py::none();
    bindings["char"] = mapping_dict(described.char_binding);
    bindings["wchar"] = mapping_dict(described.wide_char_binding);
    column["bindings"] = bindings;
    column["typed_error"] = described.typed_error;
    column_list.append(column);
  }
  description["columns"] = column_list;
  return description;
}

py::dict run_pullprobe(const std::string& conn_str, const std::string& table_name,
                       const std::vector<long long>& block_sizes, const std::string& bind,
                       const ColumnBindings& column_binds, const std::string& execution) {
  const std::string sql = "SELECT * FROM " + mssql::sql::qualify_table(table_name);
  for (const long long block_size : block_sizes)
    require_positive_block_size(block_size, "pullprobe");
  const mssql::FetchPlan plan = fetch_plan(bind, column_binds, execution, "pullprobe");
  py::dict results;
  for (const long long block_size : block_sizes) {
    mssql::OdbcConnection conn;
    mssql::FetchTimings timings;
    double connect_s = 0.0;
    {
      py::gil_scoped_release release;
      const auto opening = std::chrono::steady_clock::now();
      conn.open(conn_str);
      connect_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - opening).count();
      timings = mssql::bench_fetch(conn, sql, block_size, plan);
    }
    py::dict figures;
    figures["block_size"] = timings.block_size;
    figures["total_rows"] = timings.total_rows;
    figures["total_blocks"] = timings.total_blocks;
    figures["num_columns"] = timings.num_columns;
    figures["buffer_bytes"] = timings.buffer_bytes;
    figures["connect_s"] = connect_s;
    figures["prepare_s"] = timings.prepare_s;
    figures["describe_bind_s"] = timings.describe_bind_s;
    figures["fetch_s"] = timings.fetch_s;
    figures["total_s"] = timings.total_s;
    figures["rows_per_s"] = rate(timings.total_rows, timings.fetch_s);
    // Keyed by the size asked for, even where the driver substituted another,
    // which "block_size" then reports.
    results[py::int_(block_size)] = figures;
  }
  return results;
}

py::dict run_parallel_pullprobe(const std::string& conn_str, const std::string& table_name,
                                long long total_rows, const std::vector<int>& worker_counts,
                                long long block_size, const std::string& bind,
                                const ColumnBindings& column_binds, const std::string& execution) {
  const std::string table = mssql::sql::qualify_table(table_name);
  require_positive_block_size(block_size, "parallel_pullprobe");
  const mssql::FetchPlan plan = fetch_plan(bind, column_binds, execution, "parallel_pullprobe");
  py::dict results;
  for (const int num_workers : worker_counts) {
    mssql::ParallelFetchTimings timings;
    {
      py::gil_scoped_release release;
      timings =
          mssql::bench_fetch_parallel(conn_str, table, total_rows, num_workers, block_size, plan);
    }
    py::dict figures;
    figures["num_workers"] = num_workers;
    figures["total_rows"] = timings.total_rows;
    figures["block_size"] = timings.block_size;
    figures["total_s"] = timings.total_s;
    figures["fetch_s"] = timings.fetch_s;
    figures["rows_per_s"] = rate(timings.total_rows, timings.total_s);
    results[py::int_(num_workers)] = figures;
  }
  return results;
}

constexpr const char* kPullprobeDoc = R"doc(
          Raw SQLFetch throughput benchmark at various block sizes.
          Measures pure ODBC download speed with no Arrow conversion.

          Parameters
          ----------
          conn_str : str
              ODBC connection string.
          table_name : str
              Table to SELECT * FROM (will be schema-qualified).
          block_sizes : list[int]
              Block sizes (row array sizes, each at least 1) to benchmark.
          bind : str, keyword-only
              C type every column is bound as: "typed" (the default: the
              C type of its SQL type, such as SQL_C_SLONG for an integer),
              "char" (SQL_C_CHAR, narrow text) or "wchar" (SQL_C_WCHAR,
              UTF-16 text).
          column_binds : dict[str, str] or None, keyword-only
              Column name to binding, overriding bind for those columns.
          execution : str, keyword-only
              "prepared" (the default: SQLPrepare, then SQLExecute, both
              in prepare_s) or "direct" (SQLExecDirect, as most readers
              run a query without parameters).

          Returns
          -------
          dict
              Keyed by block_size, values are dicts of timing metrics.
              Their "block_size" is the row array size the driver used:
              the one asked for, unless the driver substituted another;
              "buffer_bytes" the bytes its bound buffers (values and
              indicators) took.

          Raises
          ------
          ValueError
              A block size below 1, an unknown binding or execution,
              before any connection is opened; a column_binds name that the result
              does not have.
          RuntimeError
              An invalid table name, an unsupported column type or a failed
              ODBC call.
          )doc";

constexpr const char* kParallelPullprobeDoc =
    "Parallel range-partitioned SQLFetch benchmark.\n"
    "\n"
    "Keyed by worker count; an entry's \"block_size\" is the row array size the workers used.\n"
    "A block size below 1 raises ValueError before any connection is opened.\n"
    "The keyword-only bind, column_binds and execution are those of pullprobe.";

constexpr const char* kDescribeTableDoc = R"doc(
          Describe the driver, the data source and the columns of a table.

          Connects once, asks SQLGetInfo, and prepares and executes
          SELECT * FROM the table WHERE 1 = 0, which transfers no rows.

          Parameters
          ----------
          conn_str : str
              ODBC connection string.
          table_name : str
              Table to describe (will be schema-qualified).

          Returns
          -------
          dict
              "table" (the qualified name), "driver_name",
              "driver_version", "odbc_version", "dbms_name",
              "dbms_version" (empty when the driver does not say), and
              "columns": one dict per column with "name", "sql_type" (the
              SQL type code), "type_name" (the data source's name of it),
              "column_size", "decimal_digits", "nullable" (None when
              unknown), "bindings" ({"typed", "char", "wchar"}: each a
              dict of "c_type", "element_size" in bytes and
              "reserved_row_bytes", the bytes a row of the fetch's
              buffers takes bound that way, value and indicator; "typed"
              None when the type has no typed binding) and "typed_error"
              (why not, else empty).
          )doc";

}  // namespace

PYBIND11_MODULE(_pullprobe, m) {
  m.doc() = "Raw ODBC fetch throughput benchmarks (not part of production API)";
  m.def("pullprobe", &run_pullprobe, py::arg("conn_str"), py::arg("table_name"),
        py::arg("block_sizes"), py::kw_only(), py::arg("bind") = "typed",
        py::arg("column_binds") = py::none(), py::arg("execution") = "prepared", kPullprobeDoc);
  m.def("parallel_pullprobe", &run_parallel_pullprobe, py::arg("conn_str"), py::arg("table_name"),
        py::arg("total_rows"), py::arg("worker_counts"), py::arg("block_size") = 512, py::kw_only(),
        py::arg("bind") = "typed", py::arg("column_binds") = py::none(),
        py::arg("execution") = "prepared", kParallelPullprobeDoc);
  m.def("describe_table", &run_describe_table, py::arg("conn_str"), py::arg("table_name"),
        kDescribeTableDoc);
}
