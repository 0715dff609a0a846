// Reads one table on several connections and threads at once, each over its
// own range of the table's `id` column.
#pragma once

#include <string_view>

#include "bench_fetch.h"

namespace vexal::strategy::mssql {

struct ParallelFetchTimings {
  // Rows per block the workers fetched with: the size asked for unless the
  // driver substituted another, and then the smallest any worker got.
  long long block_size = 0;
  long long total_rows = 0;  // rows fetched by all workers together
  double fetch_s = 0.0;      // the slowest worker's fetch phase
  double total_s = 0.0;      // wall clock from the first thread start to the last join
};

// Splits ids 1..total_rows into `num_workers` contiguous ranges (the last one
// takes the remainder) and fetches each on its own thread and connection with
// "SELECT * FROM <table> WHERE id >= <low> AND id <= <high>". `table` must be
// qualified already; every worker binds its columns as `plan` says. Every started thread is joined
// before this returns or throws; if workers fail, the failure of the lowest-numbered one is
// rethrown. A negative worker count throws std::length_error.
ParallelFetchTimings bench_fetch_parallel(std::string_view conn_str, std::string_view table,
                                          long long total_rows, int num_workers,
                                          long long block_size, const FetchPlan& plan = {});

}  // namespace vexal::strategy::mssql
