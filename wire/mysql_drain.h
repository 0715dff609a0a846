// A table's result drained through MariaDB's client library (MariaDB and MySQL
// servers alike): the text protocol's result read row by row as it arrives
// (mysql_use_result), nothing held and nothing converted.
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

}  // namespace vexal::wire
