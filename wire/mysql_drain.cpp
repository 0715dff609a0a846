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
struct StatementCloser {
  void operator()(MYSQL_STMT* statement) const { mysql_stmt_close(statement); }
};
using Connection = std::unique_ptr<MYSQL, ConnectionCloser>;
using Result = std::unique_ptr<MYSQL_RES, ResultFreer>;
using Statement = std::unique_ptr<MYSQL_STMT, StatementCloser>;

[[noreturn]] void fail(MYSQL* connection, const std::string& what) {
  throw std::runtime_error(what + ": " + mysql_error(connection));
}

const char* or_null(const std::string& text) { return text.empty() ? nullptr : text.c_str(); }

Connection connect(const MysqlParameters& parameters) {
  Connection connection(mysql_init(nullptr));
  if (!connection) throw std::bad_alloc();
  if (!mysql_real_connect(connection.get(), or_null(parameters.host), or_null(parameters.user),
                          parameters.password.c_str(), or_null(parameters.database),
                          parameters.port, or_null(parameters.unix_socket), 0)) {
    fail(connection.get(), "cannot connect to MariaDB");
  }
  return connection;
}

[[noreturn]] void fail(MYSQL_STMT* statement, const std::string& what) {
  throw std::runtime_error(what + ": " + mysql_stmt_error(statement));
}

}  // namespace

DrainFigures drain_mysql(const MysqlParameters& parameters, const std::string& table) {
  const std::string statement = select_all(table);
  DrainFigures figures;
  Stopwatch watch;
  Connection connection = connect(parameters);
  MYSQL* const raw = connection.get();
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

DrainFigures drain_mysql_binary(const MysqlParameters& parameters, const std::string& table) {
  const std::string text = select_all(table);
  DrainFigures figures;
  Stopwatch watch;
  Connection connection = connect(parameters);
  figures.connect_s = watch.lap();
  Statement statement(mysql_stmt_init(connection.get()));
  if (!statement) fail(connection.get(), "MariaDB");
  MYSQL_STMT* const raw = statement.get();
  if (mysql_stmt_prepare(raw, text.data(), text.size()) != 0) fail(raw, "MariaDB");
  if (mysql_stmt_execute(raw) != 0) fail(raw, "MariaDB");
  // No result buffers are bound: each fetch reads a row off the connection and copies no
  // value anywhere.
  int status = mysql_stmt_fetch(raw);
  figures.execute_s = watch.lap();
  for (; status == 0 || status == MYSQL_DATA_TRUNCATED; status = mysql_stmt_fetch(raw)) {
    ++figures.rows;
  }
  if (status != MYSQL_NO_DATA) fail(raw, "MariaDB, reading the result");
  statement.reset();
  figures.fetch_s = watch.lap();
  connection.reset();
  figures.close_s = watch.lap();
  return figures;
}

}  // namespace vexal::wire
