// Python bindings of the raw fetch benchmark, with its two drivers: one
// connection per block size, and several connections at once over id ranges.
// The interpreter lock is released only while a measurement runs and is held
// again before any Python object is made.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "mssql/bench_fetch.h"
#include "mssql/bench_fetch_parallel.h"
#include "mssql/odbc_connection.h"
#include "mssql/table_name.h"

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

py::dict run_pullprobe(const std::string& conn_str, const std::string& table_name,
                       const std::vector<long long>& block_sizes) {
  const std::string sql = "SELECT * FROM " + mssql::sql::qualify_table(table_name);
  for (const long long block_size : block_sizes)
    require_positive_block_size(block_size, "pullprobe");
  py::dict results;
  for (const long long block_size : block_sizes) {
    mssql::OdbcConnection conn;
    conn.open(conn_str);
    mssql::FetchTimings timings;
    {
      py::gil_scoped_release release;
      timings = mssql::bench_fetch(conn, sql, block_size);
    }
    py::dict figures;
    figures["block_size"] = timings.block_size;
    figures["total_rows"] = timings.total_rows;
    figures["total_blocks"] = timings.total_blocks;
    figures["num_columns"] = timings.num_columns;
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
                                long long block_size) {
  const std::string table = mssql::sql::qualify_table(table_name);
  require_positive_block_size(block_size, "parallel_pullprobe");
  py::dict results;
  for (const int num_workers : worker_counts) {
    mssql::ParallelFetchTimings timings;
    {
      py::gil_scoped_release release;
      timings = mssql::bench_fetch_parallel(conn_str, table, total_rows, num_workers, block_size);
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

          Returns
          -------
          dict
              Keyed by block_size, values are dicts of timing metrics.
              Their "block_size" is the row array size the driver used:
              the one asked for, unless the driver substituted another.

          Raises
          ------
          ValueError
              A block size below 1, before any connection is opened.
          RuntimeError
              An invalid table name, an unsupported column type or a failed
              ODBC call.
          )doc";

constexpr const char* kParallelPullprobeDoc =
    "Parallel range-partitioned SQLFetch benchmark.\n"
    "\n"
    "Keyed by worker count; an entry's \"block_size\" is the row array size the workers used.\n"
    "A block size below 1 raises ValueError before any connection is opened.";

}  // namespace

PYBIND11_MODULE(_pullprobe, m) {
  m.doc() = "Raw ODBC fetch throughput benchmarks (not part of production API)";
  m.def("pullprobe", &run_pullprobe, py::arg("conn_str"), py::arg("table_name"),
        py::arg("block_sizes"), kPullprobeDoc);
  m.def("parallel_pullprobe", &run_parallel_pullprobe, py::arg("conn_str"), py::arg("table_name"),
        py::arg("total_rows"), py::arg("worker_counts"), py::arg("block_size") = 512,
        kParallelPullprobeDoc);
}
