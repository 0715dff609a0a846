// A table's result drained over TDS by a client of our own that does the least
// a client can: PRELOGIN (no encryption), LOGIN7 with a user and password, one
// SQL batch, then packets read and tokens walked only as far as finding where
// each ends, counting ROW and NBCROW tokens until the final DONE. No value is
// decoded. A server that insists on TLS is refused in one message.
#pragma once

#include <cstddef>
#include <string>

#include "drain.h"

namespace vexal::wire {

struct TdsParameters {
  std::string host;
  std::string port;
  std::string user;
  std::string password;
  std::string database;             // empty: the login's default
  std::size_t packet_size = 32767;  // asked for; the server may agree to less
};

DrainFigures drain_tds(const TdsParameters& parameters, const std::string& table);

}  // namespace vexal::wire
