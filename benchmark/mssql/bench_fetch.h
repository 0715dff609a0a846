// The measuring core: one statement, fetched block by block into bound
// column-wise buffers, timed phase by phase.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "odbc_connection.h"
#include "type_mapping.h"

namespace vexal::strategy::mssql {

struct FetchTimings {
  long long block_size = 0;    // rows per block: as asked, or as the driver substituted
  long long total_rows = 0;    // rows reported by all successful fetches
  long long total_blocks = 0;  // successful SQLFetch calls
  long long num_columns = 0;
  long long buffer_bytes = 0;    // the bound buffers of one block, values and indicators
  double prepare_s = 0.0;        // prepare and execute
  double describe_bind_s = 0.0;  // describe, map, allocate, set attributes, bind
  double fetch_s = 0.0;          // the fetch loop up to SQL_NO_DATA
  double total_s = 0.0;          // statement allocation to buffer release
};

// How the statement is run: prepared and then executed (SQLPrepare and
// SQLExecute, which some drivers turn into a server-side prepared statement
// with its own result format), or sent once (SQLExecDirect), as most readers
// run a query without parameters.
enum class Execution { kPrepared, kDirect };

// How a statement is fetched: its execution, and which C type each result
// column is bound as (`binding` for every column except those named in
// `columns`). The default prepares and binds every column typed.
struct FetchPlan {
  Binding binding = Binding::kTyped;
  std::vector<std::pair<std::string, Binding>> columns;  // by column name
  Execution execution = Execution::kPrepared;
};

// Runs `sql` on the open connection with row arrays of `block_size` rows (at
// least 1; the callers check it before connecting) and counts what arrives
// without looking at it. A driver that substitutes another row-array size is
// measured with that size, which the result reports. The statement is run
// and its columns are bound as `plan` says (prepare_s then covers
// SQLExecDirect where it is executed directly); a plan naming a column the result does not have
// throws std::invalid_argument. Throws std::runtime_error on any other failure; the connection
// stays open and is the caller's.
FetchTimings bench_fetch(OdbcConnection& conn, std::string_view sql, long long block_size,
                         const FetchPlan& plan = {});

}  // namespace vexal::strategy::mssql
