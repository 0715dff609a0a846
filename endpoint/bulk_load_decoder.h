// The rows of a bulk copy (`INSERT BULK` and the BULK LOAD message after it,
// as bcp, SqlBulkCopy and ODBC's bcp_sendrow send them) decoded into Arrow
// arrays. The message is COLMETADATA, then ROW or NBCROW tokens, then DONE;
// it arrives in packets, and a token may run across them, so the decoder is
// fed each packet's payload in turn and keeps what ends mid-row for the next.
//
// Each column becomes the Arrow type of its wire type, as the endpoint's
// loaded tables store it: integers by width (tinyint uint8), bit bool, real
// and float float32 and float64, decimal decimal128(p,s), text string
// (UTF-16LE and Windows-1252 both turned into UTF-8), binary binary,
// uniqueidentifier fixed_size_binary(16), date date32, time time64[ns],
// datetime2, datetimeoffset (its UTC instant) and datetime timestamp[us].
#pragma once

#include <arrow/array/builder_base.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace vexal::tds {

// The stream is not a bulk load the decoder takes: malformed, or a type it
// does not store (sql_variant, xml, a CLR type, money).
class BulkLoadRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class BulkLoadDecoder {
 public:
  // `rows_per_batch`: about how many rows each take_rows will hand over, reserved
  // ahead so that the columns need not grow (and be copied) while a batch fills.
  explicit BulkLoadDecoder(std::int64_t rows_per_batch = 65536);
  ~BulkLoadDecoder();
  BulkLoadDecoder(const BulkLoadDecoder&) = delete;
  BulkLoadDecoder& operator=(const BulkLoadDecoder&) = delete;

  // Decodes as much of the stream as the bytes fed so far complete.
  void feed(const std::uint8_t* data, std::size_t size);

  bool has_metadata() const { return schema_ != nullptr; }
  // Whether the DONE that ends the stream has arrived (nothing may follow). Not
  // every client sends it: FreeTDS's bcp ends the message after the last row.
  bool done() const { return done_; }
  // The bytes of a token begun and not yet ended: at the end of the message,
  // none, else the stream was cut short.
  std::size_t pending_bytes() const { return pending_.size(); }
  // The columns as COLMETADATA describes them: names and wire Arrow types.
  std::shared_ptr<arrow::Schema> schema() const { return schema_; }
  std::int64_t buffered_rows() const { return buffered_rows_; }
  std::int64_t total_rows() const { return total_rows_; }
  // The rows decoded since the last call, as one batch; the builders start again.
  std::shared_ptr<arrow::RecordBatch> take_rows();

  struct Column;

 private:
  // Decodes the whole tokens at the start of the bytes, `most` of them at most; returns the
  // bytes they took.
  std::size_t decode_tokens(const std::uint8_t* data, std::size_t size,
                            std::size_t most = SIZE_MAX);
  // Returns the bytes one token took, or 0 where the bytes end inside it.
  std::size_t decode_token(const std::uint8_t* data, std::size_t size);
  std::size_t decode_metadata(const std::uint8_t* data, std::size_t size);
  std::size_t decode_row(const std::uint8_t* data, std::size_t size, bool null_bitmap);
  // Room for a batch's rows in every column, and for about the text and binary bytes the
  // batch before took.
  void reserve_batch();

  std::vector<std::uint8_t> pending_;  // the start of a token that the next packet completes
  std::vector<std::unique_ptr<Column>> columns_;
  std::int64_t rows_per_batch_;
  std::vector<std::int64_t> previous_data_bytes_;  // of each column, in the last batch taken
  // The most bytes a row can take, when every column's values have a bound (none of PLP or
  // text pointer framing); 0 when some have none.
  std::size_t longest_row_ = 0;
  std::shared_ptr<arrow::Schema> schema_;
  std::int64_t buffered_rows_ = 0;
  std::int64_t total_rows_ = 0;
  bool done_ = false;
  std::size_t done_bytes_left_ = 0;  // of DONE's row count, when it may be 8 bytes long
};

// The values of one column of one TDS type, decoded into an Arrow array of the
// type listed above, as a bulk load's columns are. The parameters of a
// parameter array (one RPC call per row) are read by these too: their TYPE_INFO
// and values are laid out as a bulk load's, text, ntext and image aside.
class ValueColumn {
 public:
  // Reads the TYPE_INFO at `data` and sets `taken` to its bytes. BulkLoadRefused
  // for a type the endpoint does not store, or bytes that end inside it.
  ValueColumn(const std::uint8_t* data, std::size_t size, std::size_t& taken);
  ~ValueColumn();
  ValueColumn(const ValueColumn&) = delete;
  ValueColumn& operator=(const ValueColumn&) = delete;

  // Decodes the value at `data`, appends it, and returns the bytes it took.
  // BulkLoadRefused where the bytes end inside it or it does not fit the type.
  std::size_t append(const std::uint8_t* data, std::size_t size);
  // The bytes of the value appended last (its chunks joined); 0 for NULL.
  std::size_t last_length() const;
  bool last_was_null() const;
  std::shared_ptr<arrow::DataType> type() const;
  // The values appended so far; the column starts again.
  std::shared_ptr<arrow::Array> finish();

 private:
  std::unique_ptr<BulkLoadDecoder::Column> column_;
};

}  // namespace vexal::tds
