// vexal._wireprobe: the wire ceilings, one drain per database protocol. Each
// function connects, runs SELECT * FROM the table, reads every row of the result
// over the database's own protocol with nothing converted, disconnects, and
// returns what it counted and how long each part took. The interpreter's lock is
// released while a drain runs.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "drain.h"
#include "mysql_drain.h"
#include "postgres_drain.h"
#include "sqlite_drain.h"
#include "tds_drain.h"

namespace py = pybind11;
using namespace vexal::wire;

namespace {

// Builds Python objects, so the caller must hold the interpreter's lock. The key strings are what
// Python callers look up, so renaming one breaks them even though the C++ still compiles.
py::dict as_dict(const DrainFigures& figures) {
  py::dict out;
  out["rows"] = figures.rows;
  out["wire_bytes"] = figures.wire_bytes;
  out["connect_s"] = figures.connect_s;
  out["execute_s"] = figures.execute_s;
  out["fetch_s"] = figures.fetch_s;
  out["close_s"] = figures.close_s;
  return out;
}

// Shared path for the bindings below: the drain is passed in as a callable taking no arguments and
// runs exactly once before this returns. That is why the lambdas can capture their arguments by
// reference.
template <typename Drain>
py::dict released(Drain&& drain) {
  // Declared outside the inner block so that the result outlives the unlocked scope.
  DrainFigures figures;
  {
    // Until the closing brace this thread must not touch a Python object; the drains get only C++
    // values, converted by pybind11 before the call. The destructor takes the lock back, also when
    // drain() throws, so the exception reaches pybind11 with the lock held.
    py::gil_scoped_release unlocked;
    figures = drain();
  }
  // Must stay after the inner block, because making the dict needs the lock.
  return as_dict(figures);
}

}  // namespace

PYBIND11_MODULE(_wireprobe, m) {
  m.doc() = "Wire ceilings: a table's result drained over each database's own protocol.";

  m.def(
      "postgres_copy",
      [](const PostgresParameters& parameters, const std::string& table) {
        return released([&] { return drain_postgres_copy(parameters, table); });
      },
      py::arg("parameters"), py::arg("table"),
      "COPY (SELECT * FROM table) TO STDOUT (FORMAT binary) through libpq, rows counted. "
      "parameters are libpq's connection keywords and values.");
  m.def(
      "postgres_extended",
      [](const PostgresParameters& parameters, const std::string& table) {
        return released([&] { return drain_postgres_extended(parameters, table); });
      },
      py::arg("parameters"), py::arg("table"),
      "SELECT * FROM table by the extended-query protocol, results in binary, as libpq "
      "holds the whole result.");
  m.def(
      "mysql",
      [](const std::string& host, unsigned int port, const std::string& user,
         const std::string& password, const std::string& database, const std::string& table,
         const std::string& unix_socket) {
        // Filled by position, so the order must follow the struct's fields. Swapping two of the
        // strings would still compile and send, say, the password as the user.
        const MysqlParameters parameters{host, port, user, password, database, unix_socket};
        return released([&] { return drain_mysql(parameters, table); });
      },
      py::arg("host"), py::arg("port"), py::arg("user"), py::arg("password"), py::arg("database"),
      py::arg("table"), py::arg("unix_socket") = "",
      "SELECT * FROM table through MariaDB's client library, read with mysql_use_result.");
  m.def(
      "mysql_binary",
      [](const std::string& host, unsigned int port, const std::string& user,
         const std::string& password, const std::string& database, const std::string& table,
         const std::string& unix_socket) {
        const MysqlParameters parameters{host, port, user, password, database, unix_socket};
        return released([&] { return drain_mysql_binary(parameters, table); });
      },
      py::arg("host"), py::arg("port"), py::arg("user"), py::arg("password"), py::arg("database"),
      py::arg("table"), py::arg("unix_socket") = "",
      "SELECT * FROM table as a prepared statement through MariaDB's client library: the "
      "binary protocol's rows fetched with no buffer bound.");
  m.def(
      "sqlite",
      [](const std::string& path, const std::string& table) {
        return released([&] { return drain_sqlite(path, table); });
      },
      py::arg("path"), py::arg("table"),
      "sqlite3_step over every row of SELECT * FROM table, the file opened read-only.");
  // Here the port is text, unlike the integer that the mysql functions take. The table comes
  // before database because the last two arguments have defaults, so positional callers depend on
  // this order.
  m.def(
      "tds",
      [](const std::string& host, const std::string& port, const std::string& user,
         const std::string& password, const std::string& table, const std::string& database,
         std::size_t packet_size) {
        // The order differs from the lambda's: database is fifth here but sixth there, and table
        // is passed separately. The packet size is always given, so the struct's own default never
        // applies on this path; a change to 32767 has to be made in the py::arg below as well.
        const TdsParameters parameters{host, port, user, password, database, packet_size};
        return released([&] { return drain_tds(parameters, table); });
      },
      py::arg("host"), py::arg("port"), py::arg("user"), py::arg("password"), py::arg("table"),
      py::arg("database") = "", py::arg("packet_size") = 32767,
      "SELECT * FROM table over TDS without encryption by a minimal client: rows counted "
      "until the final DONE, no value decoded.");
}
