#include "postgres_drain.h"

#include <libpq-fe.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

namespace vexal::wire {
namespace {

struct ConnectionCloser {
  void operator()(PGconn* connection) const { PQfinish(connection); }
};
struct ResultClearer {
  void operator()(PGresult* result) const { PQclear(result); }
};
struct CopyBufferFreer {
  void operator()(char* buffer) const { PQfreemem(buffer); }
};
using Connection = std::unique_ptr<PGconn, ConnectionCloser>;
using Result = std::unique_ptr<PGresult, ResultClearer>;
using CopyBuffer = std::unique_ptr<char, CopyBufferFreer>;

std::string message_of(PGconn* connection) {
  std::string message = PQerrorMessage(connection);
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  return message;
}

Connection connect(const PostgresParameters& parameters) {
  std::vector<const char*> keys;
  std::vector<const char*> values;
  for (const auto& [key, value] : parameters) {
    keys.push_back(key.c_str());
    values.push_back(value.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  Connection connection(PQconnectdbParams(keys.data(), values.data(), 0));
  if (!connection) throw std::bad_alloc();
  if (PQstatus(connection.get()) != CONNECTION_OK) {
    throw std::runtime_error("cannot connect to PostgreSQL: " + message_of(connection.get()));
  }
  return connection;
}

// Reads the results left after the statement's own, failing on an error among them.
void finish_statement(PGconn* connection) {
  while (Result result{PQgetResult(connection)}) {
    const auto status = PQresultStatus(result.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      throw std::runtime_error(std::string("PostgreSQL: ") + PQresultErrorMessage(result.get()));
    }
  }
}

// The binary COPY format: an 11-byte signature, 4 bytes of flags and the length of a header
// extension, before the first row's field count.
constexpr std::size_t kCopySignatureBytes = 11;
constexpr std::size_t kCopyHeaderBytes = kCopySignatureBytes + 4 + 4;

std::int16_t field_count_at(const char* data) {
  const auto high = static_cast<unsigned char>(data[0]);
  const auto low = static_cast<unsigned char>(data[1]);
  return static_cast<std::int16_t>((high << 8) | low);
}

}  // namespace

DrainFigures drain_postgres_copy(const PostgresParameters& parameters, const std::string& table) {
  const std::string statement = "COPY (" + select_all(table) + ") TO STDOUT (FORMAT binary)";
  DrainFigures figures;
  Stopwatch watch;
  Connection connection = connect(parameters);
  figures.connect_s = watch.lap();
  PGconn* const raw = connection.get();
  if (!PQsendQuery(raw, statement.c_str())) {
    throw std::runtime_error("PostgreSQL: " + message_of(raw));
  }
  {
    Result started{PQgetResult(raw)};
    if (!started || PQresultStatus(started.get()) != PGRES_COPY_OUT) {
      throw std::runtime_error(std::string("PostgreSQL: ") +
                               (started ? PQresultErrorMessage(started.get()) : "no COPY began"));
    }
  }
  bool first = true;
  for (;;) {
    char* data = nullptr;
    const int length = PQgetCopyData(raw, &data, 0);
    if (length == -1) break;  // the COPY is over
    if (length < 0) throw std::runtime_error("PostgreSQL: " + message_of(raw));
    CopyBuffer owned(data);
    figures.wire_bytes += length;
    // The first message holds the file header before its row. A row starts with its field
    // count; the trailer is a count of -1.
    std::size_t at = 0;
    if (first) {
      if (static_cast<std::size_t>(length) < kCopyHeaderBytes + 2) {
        throw std::runtime_error("PostgreSQL sent a binary COPY header too short to read");
      }
      std::uint32_t extension = 0;
      std::memcpy(&extension, data + kCopySignatureBytes + 4, 4);
      at = kCopyHeaderBytes + __builtin_bswap32(extension);
      figures.execute_s = watch.lap();
      first = false;
    }
    if (at + 2 <= static_cast<std::size_t>(length) && field_count_at(data + at) != -1) {
      ++figures.rows;
    }
  }
  if (first) figures.execute_s = watch.lap();
  finish_statement(raw);
  figures.fetch_s = watch.lap();
  connection.reset();
  figures.close_s = watch.lap();
  return figures;
}

DrainFigures drain_postgres_extended(const PostgresParameters& parameters,
                                     const std::string& table) {
  const std::string statement = select_all(table);
  DrainFigures figures;
  Stopwatch watch;
  Connection connection = connect(parameters);
  figures.connect_s = watch.lap();
  PGconn* const raw = connection.get();
  // Parse, bind and execute of the extended protocol, every value asked for in binary.
  if (!PQsendQueryParams(raw, statement.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 1)) {
    throw std::runtime_error("PostgreSQL: " + message_of(raw));
  }
  // libpq hands over a result only once it has read all of it: the whole time is the
  // execution's, and the fetch is walking what is held.
  Result result{PQgetResult(raw)};
  if (!result || PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
    throw std::runtime_error(std::string("PostgreSQL: ") +
                             (result ? PQresultErrorMessage(result.get()) : "no result"));
  }
  figures.execute_s = watch.lap();
  figures.rows = PQntuples(result.get());
  const int columns = PQnfields(result.get());
  for (int row = 0; row < figures.rows; ++row) {
    for (int column = 0; column < columns; ++column) {
      figures.wire_bytes += PQgetlength(result.get(), row, column);
    }
  }
  result.reset();
  finish_statement(raw);
  figures.fetch_s = watch.lap();
  connection.reset();
  figures.close_s = watch.lap();
  return figures;
}

}  // namespace vexal::wire
