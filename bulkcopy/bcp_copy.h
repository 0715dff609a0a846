// Bulk copy into SQL Server through the bulk-copy API of Microsoft's ODBC
// driver (bcp_initW, bcp_bind, bcp_colptr, bcp_collen, bcp_sendrow,
// bcp_batch, bcp_done), fed from Arrow record batches: each column is bound
// once, and each row points the driver at its values in the batch's buffers
// (or in a small per-column scratch for the types whose C form differs from
// Arrow's). The driver turns the rows into the TDS bulk-load stream
// (`INSERT BULK`, then COLMETADATA and ROW tokens).
//
// The same connection runs plain statements too, in the connection's
// transaction (autocommit is off), so that a load through one connection can
// create, fill and commit its table as one transaction.
#pragma once

#include <arrow/record_batch.h>
#include <arrow/type.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vexal::strategy::mssql {
class OdbcConnection;
}

namespace vexal::bulkcopy {

// The driver's bulk-copy entry points, looked up in its library once it is loaded.
struct BcpFunctions;

struct CopyOptions {
  bool table_lock = false;      // TABLOCK: one lock on the table for the copy
  std::int64_t batch_rows = 0;  // rows per bcp_batch; 0 for one batch per record batch
  // The table's columns, when the rows hold only some of them: the others are NULL.
  int table_columns = 0;
};

class BcpConnection {
 public:
  // Connects with the driver's bulk-copy option on and autocommit off.
  // `driver_library` is the path of the driver library the connection string
  // names (its bcp_* functions are taken from it); std::runtime_error when the
  // connection is made by another driver.
  BcpConnection(const std::string& conn_str, const std::string& driver_library);
  ~BcpConnection();
  BcpConnection(const BcpConnection&) = delete;
  BcpConnection& operator=(const BcpConnection&) = delete;

  // Runs a statement with text parameters (`?`), results discarded.
  void execute(const std::string& sql, const std::vector<std::optional<std::string>>& parameters);
  // The first column of the first row as an integer, or none for NULL or no row.
  std::optional<std::int64_t> scalar(const std::string& sql,
                                     const std::vector<std::optional<std::string>>& parameters);
  void commit();
  void rollback();

  // Copies every batch that `next` hands out (null at the end) into `table`
  // (schema.name), the batch's columns into the server's columns `ordinals`
  // (1-based; empty: in the table's order); `copied` hears of each batch's rows once the driver has
  // sent them. Returns the rows copied. On any failure the copy is ended
  // with bcp_done and the error thrown: what was sent is the transaction's to
  // roll back.
  std::int64_t copy(const std::string& table, const arrow::Schema& schema,
                    const std::function<std::shared_ptr<arrow::RecordBatch>()>& next,
                    const std::function<void(std::int64_t)>& copied,
                    const std::vector<int>& ordinals, const CopyOptions& options);

 private:
  // ": [SQLSTATE] message; ..." of the driver's records, empty when it has none.
  std::string driver_diagnostics() const;

  // Held apart, so that ODBC's headers (whose BOOL clashes with Arrow's) stay out of this one.
  std::unique_ptr<strategy::mssql::OdbcConnection> connection_;
  void* driver_dbc_ = nullptr;  // the driver's own handle, which holds the bcp functions' errors
  std::unique_ptr<BcpFunctions> bcp_;
};

}  // namespace vexal::bulkcopy
