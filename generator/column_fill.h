// The fill loops that the column builders share: one draw per row in one
// or two lanes, values written in place with the validity bits of a chunk
// collected on the stack. Both the builders of the plain kinds and those of
// the shaped kinds build with these.
#pragma once

#include <arrow/array.h>
#include <arrow/builder.h>
#include <arrow/memory_pool.h>
#include <arrow/type.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>

#include "arrow_checks.h"
#include "column_generators.h"
#include "xorshift64.h"

namespace vexal::rowsmith {

// Columns with nulls are produced a chunk of rows at a time, with the
// validity bits of a chunk collected on the stack; nothing is allocated per row.
constexpr std::int64_t kChunkRows = 4096;

inline std::shared_ptr<arrow::Array> finish(arrow::ArrayBuilder& builder) {
  std::shared_ptr<arrow::Array> array;
  throw_if_error(builder.Finish(&array));
  return array;
}

// Validity bits of one chunk, least significant bit first as Arrow stores them.
class ChunkValidity {
 public:
  void clear() { bits_.fill(0); }
  void set_valid(std::int64_t k, bool valid) {
    bits_[k >> 3] |= static_cast<std::uint8_t>(static_cast<unsigned>(valid) << (k & 7));
  }
  const std::uint8_t* data() const { return bits_.data(); }

 private:
  std::array<std::uint8_t, kChunkRows / 8> bits_;
};

// For columns with nulls written in place: `write_row(k)` stores the value
// slot of the range's k-th row and returns whether the row is null; the
// validity bits are collected per chunk and the builder advanced over the chunk.
template <typename Builder, typename WriteRow>
void advance_rows_with_nulls(Builder& builder, std::int64_t rows, WriteRow write_row) {
  ChunkValidity validity;
  for (std::int64_t first = 0; first < rows; first += kChunkRows) {
    const std::int64_t count = std::min(kChunkRows, rows - first);
    validity.clear();
    for (std::int64_t k = 0; k < count; ++k) validity.set_valid(k, !write_row(first + k));
    builder.UnsafeAdvance(count, validity.data(), 0);
  }
}

// Writes value_of_draw(x) for one draw x per row into out[0, rows). Long
// ranges run two generators side by side: the second starts where the first
// will stand after the first half, and the first then resumes where the
// second ended. The values are exactly those of one sequential pass.
template <typename Value, typename ValueOfDraw>
void fill_one_draw_per_row(Value* out, std::int64_t rows, Xorshift64& rng, LaneSplit& lanes,
                           ValueOfDraw value_of_draw) {
  if (!lanes.worth_splitting(rows)) {
    for (std::int64_t i = 0; i < rows; ++i) out[i] = value_of_draw(rng.next_u64());
    return;
  }
  const std::int64_t half = rows / 2;
  Xorshift64 second_half = lanes.ahead_of(rng, static_cast<std::uint64_t>(half));
  for (std::int64_t i = 0; i < half; ++i) {
    out[i] = value_of_draw(rng.next_u64());
    out[half + i] = value_of_draw(second_half.next_u64());
  }
  for (std::int64_t i = 2 * half; i < rows; ++i) out[i] = value_of_draw(second_half.next_u64());
  rng.resume_at(second_half);
}

// Kinds whose value is a function of its one value draw. The values go
// straight into the builder's reserved storage.
template <typename ArrowType, typename ValueOfDraw>
std::shared_ptr<arrow::Array> build_draw_column(std::shared_ptr<arrow::DataType> type,
                                                std::int64_t rows, Xorshift64& rng,
                                                const NullDecision& nulls, LaneSplit& lanes,
                                                ValueOfDraw value_of_draw) {
  using Value = typename ArrowType::c_type;
  arrow::NumericBuilder<ArrowType> builder(std::move(type), arrow::default_memory_pool());
  throw_if_error(builder.Reserve(rows));
  Value* values = builder.GetMutableValue(0);
  if (!nulls.takes_draw()) {
    fill_one_draw_per_row(values, rows, rng, lanes, value_of_draw);
    builder.UnsafeAdvance(rows);
    return finish(builder);
  }
  advance_rows_with_nulls(builder, rows, [&](std::int64_t i) {
    bool is_null;
    const auto [draw] = rng.next_nullable<1>(nulls, is_null);
    values[i] = is_null ? Value{} : value_of_draw(draw);
    return is_null;
  });
  return finish(builder);
}

}  // namespace vexal::rowsmith
