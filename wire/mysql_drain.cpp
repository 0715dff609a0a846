#include "mysql_drain.h"

#include <mysql.h>

#include <memory>
#include <stdexcept>

namespace vexal::wire {
namespace {

struct ConnectionCloser {
  void operator()(MYSQL* connection) const { mysql_close(connection); }
};
struct ResultFreer {
  void operator()(MYSQL_RES* result) const { mysql_free_result(result); }
};
using Connection = std::unique_ptr<MYSQL, ConnectionCloser>;
using Result = std::unique_ptr<MYSQL_RES, ResultFreer>;

[[noreturn]] void fail(MYSQL* connection, const std::string& what) {
  throw std::runtime_error(what + ": " + mysql_error(connection));
}

const char* or_null(const std::string& text) { return text.empty() ? nullptr : text.c_str(); }

}  // namespace

DrainFigures drain_mysql(const MysqlParameters& parameters, const std::string& table) {
  const std::string statement = select_all(table);
  DrainFigures figures;
  Stopwatch watch;
  Connection connection(mysql_init(nullptr));
  if (!connection) throw std::bad_alloc();
  MYSQL* const raw = connection.get();
  if (!mysql_real_connect(raw, or_null(parameters.host), or_null(parameters.user),
                          parameters.password.c_str(), or_null(parameters.database),
                          parameters.port, or_null(parameters.unix_socket), 0)) {
    fail(raw, "cannot connect to MariaDB");
  }
  figures.connect_s = watch.lap();
  if (mysql_real_query(raw, statement.data(), statement.size()) != 0) fail(raw, "MariaDB");
  Result result(mysql_use_result(raw));
  if (!result) fail(raw, "MariaDB");
  MYSQL_ROW row = mysql_fetch_row(result.get());
  figures.execute_s = watch.lap();
  const unsigned int columns = mysql_num_fields(result.get());
  for (; row != nullptr; row = mysql_fetch_row(result.get())) {
    ++figures.rows;
    const unsigned long* lengths = mysql_fetch_lengths(result.get());
    for (unsigned int column = 0; column < columns; ++column) figures.wire_bytes += lengths[column];
  }
  // A result cut short by an error ends as the last row does: only the error number tells.
  if (mysql_errno(raw) != 0) fail(raw, "MariaDB, reading the result");
  result.reset();
  figures.fetch_s = watch.lap();
  connection.reset();
  figures.close_s = watch.lap();
  return figures;
}

}  // namespace vexal::wire
