// A table's result drained through MariaDB's client library (MariaDB and MySQL
// servers alike), two ways: the text protocol's result read row by row as it
// arrives (mysql_use_result), and a prepared statement's rows in the binary
// protocol, fetched one by one with no buffer bound, so none is copied. The
// server formats every value as text for the first and sends most as they are
// stored for the second: which is faster depends on the table.
#pragma once

#include <string>

#include "drain.h"

namespace vexal::wire {

struct MysqlParameters {
  std::string host;
  unsigned int port = 0;  // 0: the library's default
  std::string user;
  std::string password;
  std::string database;
  std::string unix_socket;  // empty: TCP to host and port
};

DrainFigures drain_mysql(const MysqlParameters& parameters, const std::string& table);
DrainFigures drain_mysql_binary(const MysqlParameters& parameters, const std::string& table);

}  // namespace vexal::wire
