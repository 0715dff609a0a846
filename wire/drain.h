// What a wire drain measures: the rows it counted and the three parts of its
// time. A drain reads a whole result over a database's own protocol through the
// thinnest client there is and converts nothing, so its figure is the most any
// reader of that protocol could reach.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace vexal::wire {

struct DrainFigures {
  std::int64_t rows = 0;
  // The bytes of the result as the protocol carried them to the client, after
  // its framing where the client library strips it (COPY data, TDS packets).
  std::int64_t wire_bytes = 0;
  double connect_s = 0;  // until the connection is ready for a statement
  double execute_s = 0;  // from sending the statement until the first row is in
  double fetch_s = 0;    // from the first row until the last has been read
  double close_s = 0;    // ending the statement and the connection
};

// The seconds between marks, on the steady clock.
class Stopwatch {
 public:
  Stopwatch() : last_(std::chrono::steady_clock::now()) {}

  // The seconds since the previous lap (or since the watch was made).
  double lap() {
    const auto now = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(now - last_).count();
    last_ = now;
    return seconds;
  }

 private:
  std::chrono::steady_clock::time_point last_;
};

// The statement every drain runs: every column of the table, which the caller
// names as NAME or SCHEMA.NAME of plain identifiers (std::invalid_argument for
// any other text, so that nothing else reaches the SQL).
std::string select_all(const std::string& table);

}  // namespace vexal::wire
