// Statement handle and the column-wise buffers a block fetch binds.
#pragma once

#include <sql.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "type_mapping.h"

namespace vexal::strategy::mssql {

// Owns one statement handle; freeing it also closes the cursor and unbinds.
class StmtHandle {
 public:
  // Allocates on `dbc`; throws std::runtime_error with the connection's
  // diagnostics on failure.
  explicit StmtHandle(SQLHDBC dbc);
  StmtHandle(const StmtHandle&) = delete;
  StmtHandle& operator=(const StmtHandle&) = delete;
  ~StmtHandle();

  SQLHSTMT handle = SQL_NULL_HSTMT;
};

// Bytes a fetch reserves per row for the value of a column bound as `mapping`:
// its element size, except for SQL_C_FLOAT, which takes a double's room (see
// fetch_buffers.cpp).
std::size_t reserved_value_bytes(const TypeMapping& mapping);

// Bytes a fetch reserves per row of such a column: the value's room and its
// length indicator (one SQLLEN). The memory a block of n rows binds is n times
// the sum over the columns, which is what `vexal probe` budgets by.
std::size_t reserved_row_bytes(const TypeMapping& mapping);

// Bound storage of one column: row k's value at byte k × element_size.
struct FetchBuffer {
  std::vector<std::uint8_t> data;
  std::vector<SQLLEN> indicators;
  TypeMapping mapping;
  std::string name;
};

// The buffers of one statement. The driver keeps the addresses of
// rows_fetched and of every buffer, so a bound set must not move: it is
// neither copied nor moved, and its buffers are never resized once bound.
struct FetchBufferSet {
  explicit FetchBufferSet(long long block_size) : block_size(block_size) {}
  FetchBufferSet(const FetchBufferSet&) = delete;
  FetchBufferSet& operator=(const FetchBufferSet&) = delete;

  // Binds buffer i to result column i + 1, column-wise; throws on the first
  // refusal.
  void bind(SQLHSTMT stmt);

  // The bytes of every buffer's values and indicators, as allocated.
  std::size_t reserved_bytes() const;

  std::vector<FetchBuffer> buffers;
  SQLULEN rows_fetched = 0;
  long long block_size;
};

}  // namespace vexal::strategy::mssql
