#include "bench_fetch_parallel.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench_fetch.h"
#include "odbc_connection.h"

namespace vexal::strategy::mssql {
namespace {

// One worker's statement and results. Each worker writes only its own task;
// the caller reads the tasks after joining, which orders the writes before
// the reads, so no lock is needed.
struct WorkerTask {
  std::string sql;
  long long rows = 0;
  double fetch_s = 0.0;
  long long block_size = 0;  // as the driver used it
  // An exception escaping a thread would end the process, so a worker's
  // failure is kept here and rethrown on the calling thread.
  std::exception_ptr failure;
};

std::vector<WorkerTask> make_tasks(std::string_view table, long long total_rows, int num_workers) {
  // A negative count fails here: the size, read as unsigned, exceeds max_size().
  std::vector<WorkerTask> tasks(static_cast<std::size_t>(num_workers));
  if (num_workers == 0) return tasks;
  const long long width = total_rows / num_workers;
  for (int k = 0; k < num_workers; ++k) {
    const long long low = k * width + 1;
    const long long high = (k == num_workers - 1) ? total_rows : (k + 1) * width;
    tasks[k].sql = "SELECT * FROM " + std::string(table) + " WHERE id >= " + std::to_string(low) +
                   " AND id <= " + std::to_string(high);
  }
  return tasks;
}

void run_worker(WorkerTask& task, const std::string& conn_str, long long block_size,
                const FetchPlan& plan) {
  try {
    OdbcConnection conn;
    conn.open(conn_str);
    const FetchTimings timings = bench_fetch(conn, task.sql, block_size, plan);
    task.rows = timings.total_rows;
    task.fetch_s = timings.fetch_s;
    task.block_size = timings.block_size;
  } catch (...) {
    task.failure = std::current_exception();
  }
}

}  // namespace

ParallelFetchTimings bench_fetch_parallel(std::string_view conn_str, std::string_view table,
                                          long long total_rows, int num_workers,
                                          long long block_size, const FetchPlan& plan) {
  std::vector<WorkerTask> tasks = make_tasks(table, total_rows, num_workers);

  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  threads.reserve(tasks.size());
  const std::string shared_conn_str(conn_str);
  for (auto& task : tasks) {
    try {
      threads.emplace_back(run_worker, std::ref(task), std::cref(shared_conn_str), block_size,
                           std::cref(plan));
    } catch (...) {
      // No thread for this worker: record why, start no more, and still join
      // the ones that run.
      task.failure = std::current_exception();
      break;
    }
  }
  for (auto& thread : threads) thread.join();
  const auto end = std::chrono::steady_clock::now();

  ParallelFetchTimings result;
  for (const auto& task : tasks) {
    if (task.failure) std::rethrow_exception(task.failure);
  }
  // Every worker asks the same driver for the same size, so they normally agree.
  result.block_size = tasks.empty() ? block_size : tasks.front().block_size;
  for (const auto& task : tasks) {
    result.total_rows += task.rows;
    if (task.fetch_s > result.fetch_s) result.fetch_s = task.fetch_s;
    result.block_size = std::min(result.block_size, task.block_size);
  }
  result.total_s = static_cast<double>(
                       std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count()) /
                   1e9;
  return result;
}

}  // namespace vexal::strategy::mssql
