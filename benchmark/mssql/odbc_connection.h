// One ODBC connection with an environment of its own, so that connections on
// different threads share no handle.
#pragma once

#include <sql.h>

#include <string>
#include <string_view>

namespace vexal::strategy::mssql {

class OdbcConnection {
 public:
  OdbcConnection() = default;
  OdbcConnection(const OdbcConnection&) = delete;
  OdbcConnection& operator=(const OdbcConnection&) = delete;
  // Disconnects if connected, then frees the connection and environment
  // handles. Never throws.
  ~OdbcConnection();

  // Connects without prompting: completes the connection string with
  // "PacketSize=<packet_size>" unless it names a packet size, asks for ODBC 3
  // behaviour and switches the SQL Server driver's bulk-copy option on.
  // Throws std::runtime_error on any failure; handles allocated so far stay
  // owned by the object. Called once per object.
  void open(std::string_view conn_str, int packet_size = 16384);

  SQLHDBC dbc() const { return dbc_; }
  // The connection string as passed to the driver.
  const std::string& conn_str() const { return conn_str_; }

 private:
  SQLHENV env_ = SQL_NULL_HENV;
  SQLHDBC dbc_ = SQL_NULL_HDBC;
  std::string conn_str_;
  bool connected_ = false;
};

// The connection string actually sent: `conn_str` itself when it mentions
// "packetsize=" in any case and with any spaces, else `conn_str` with
// "PacketSize=<packet_size>" appended after a ';' separator.
std::string complete_connection_string(std::string_view conn_str, int packet_size);

}  // namespace vexal::strategy::mssql
