#include "column_draws.h"

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <variant>

namespace vexal::rowsmith {
namespace {

// The generator's period is 2^64 - 1, so a jump needs the count of draws only
// modulo that; counts of huge windows are summed without overflow this way.
constexpr unsigned __int128 kPeriod = ~std::uint64_t{0};

std::uint64_t modulo_period(unsigned __int128 draws) {
  return static_cast<std::uint64_t>(draws % kPeriod);
}

// Value draws of rows [0, row) of a binary column without nulls: row i takes
// one per byte, (i mod 16) + 1.
std::uint64_t binary_draws_before(std::int64_t row) {
  const auto whole_cycles = static_cast<unsigned __int128>(row / 16);
  const auto partial = static_cast<std::uint64_t>(row % 16);
  return modulo_period(whole_cycles * 136 + partial * (partial + 1) / 2);
}

// Value draws per non-null row for the columns whose count does not depend
// on the row.
int value_draws_per_row(const ColumnSpec& column) {
  if (std::holds_alternative<TextShape>(column.shape)) return 2;
  if (const auto* decimal = std::get_if<DecimalShape>(&column.shape)) {
    constexpr auto kTwoTo64 = static_cast<unsigned __int128>(1) << 64;
    return decimal->span_minus_one >= kTwoTo64 ? 2 : 1;
  }
  if (!std::holds_alternative<std::monostate>(column.shape)) return 1;  // ranges, categories
  switch (column.kind) {
    case ColumnKind::kInt8:
    case ColumnKind::kInt16:
    case ColumnKind::kInt32:
    case ColumnKind::kInt64:
    case ColumnKind::kUInt8:
    case ColumnKind::kUInt16:
    case ColumnKind::kUInt32:
    case ColumnKind::kUInt64:
    case ColumnKind::kBool:
      return 1;
    case ColumnKind::kUuid:
      return 2;
    default:
      return 0;
  }
}

// Short ranges step the generator row by row: one decision draw, then the
// value draws unless the row is null, exactly as generate_column takes them.
constexpr std::int64_t kMinRowsForDecisionBits = 2048;

template <std::size_t kDraws>
void step_nullable_row(Xorshift64& rng, const NullDecision& nulls) {
  bool is_null;
  static_cast<void>(rng.next_nullable<kDraws>(nulls, is_null));
}

template <std::size_t kDraws>
void step_nullable_rows(Xorshift64& rng, std::int64_t rows, const NullDecision& nulls) {
  for (std::int64_t i = 0; i < rows; ++i) step_nullable_row<kDraws>(rng, nulls);
}

// Row i of a binary column takes (i mod 16) + 1 value draws.
template <std::size_t... kRemainder>
void step_binary_rows(Xorshift64& rng, RowRange range, const NullDecision& nulls,
                      std::index_sequence<kRemainder...>) {
  using StepRow = void (*)(Xorshift64&, const NullDecision&);
  static constexpr StepRow kStepRow[] = {&step_nullable_row<kRemainder + 1>...};
  for (std::int64_t i = range.first; i < range.first + range.count; ++i) {
    kStepRow[i % 16](rng, nulls);
  }
}

// Long ranges go faster the other way round. Stepping row by row is bound by
// the latency of the xorshift chain, and a row's draws cannot start before
// its decision is known. But the draws themselves do not depend on the
// decisions, only which of them are decisions does: so a block of draws is
// computed first, in four independent lanes, reduced to one bit per draw
// ("null if this draw were a decision"), and the rows are then walked over
// those bits.
//
// The lanes are stepped as vectors of four 64-bit words, two vectors at a
// time to hide the chain's latency; on x86-64 the function is also built for
// AVX2 and picked at load time where the processor has it.
#if defined(__x86_64__)
#define VEXAL_WITH_AVX2_CLONE __attribute__((target_clones("avx2", "default")))
#else
#define VEXAL_WITH_AVX2_CLONE
#endif

using DrawVector = std::uint64_t __attribute__((vector_size(32)));
constexpr int kVectorLanes = 4;

DrawVector xorshift_step(DrawVector x) {
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  return x;
}

// Steps the eight lanes (whose last draws `lanes` holds, and then holds
// again) `lane_words` * 64 times; bit b of word w of lane j, at
// words[j * lane_words + w], is the null decision of its draw w * 64 + b.
VEXAL_WITH_AVX2_CLONE
void fill_decision_words(std::array<std::uint64_t, 8>& lanes, const NullDecision& nulls,
                         std::int64_t lane_words, std::uint64_t* words) {
  DrawVector low = {lanes[0], lanes[1], lanes[2], lanes[3]};
  DrawVector high = {lanes[4], lanes[5], lanes[6], lanes[7]};
  for (std::int64_t word = 0; word < lane_words; ++word) {
    DrawVector low_bits = {};
    DrawVector high_bits = {};
    for (int bit = 0; bit < 64; ++bit) {
      low = xorshift_step(low);
      high = xorshift_step(high);
      low_bits |= (reinterpret_cast<DrawVector>(nulls.null_lanes(low)) & 1U) << bit;
      high_bits |= (reinterpret_cast<DrawVector>(nulls.null_lanes(high)) & 1U) << bit;
    }
    for (int lane = 0; lane < kVectorLanes; ++lane) {
      words[lane * lane_words + word] = low_bits[lane];
      words[(kVectorLanes + lane) * lane_words + word] = high_bits[lane];
    }
  }
  for (int lane = 0; lane < kVectorLanes; ++lane) {
    lanes[lane] = low[lane];
    lanes[kVectorLanes + lane] = high[lane];
  }
}

class DecisionBits {
 public:
  static constexpr std::int64_t kDraws = 4096;
  static constexpr std::int64_t kLanes = 8;

  explicit DecisionBits(const NullDecision& nulls) : nulls_(nulls), lane_jump_(kDraws / kLanes) {}

  // Computes the bits of the kDraws draws that `rng` gives next, and moves
  // `rng` past them.
  void fill(Xorshift64& rng) {
    std::array<std::uint64_t, kLanes> lanes;
    Xorshift64 lane_start = rng.clone();
    for (std::int64_t lane = 0; lane < kLanes; ++lane) {
      if (lane > 0) lane_start = lane_jump_.ahead_of(lane_start);
      lanes[lane] = lane_start.last_draw();
    }
    fill_decision_words(lanes, nulls_, kDraws / kLanes / 64, words_.data());
    rng = Xorshift64::after_draw(lanes[kLanes - 1]);  // the block's last draw
  }

  std::uint8_t byte(std::int64_t k) const {
    return static_cast<std::uint8_t>(words_[k >> 3] >> (8 * (k & 7)));
  }
  bool bit(std::int64_t draw) const { return (words_[draw >> 6] >> (draw & 63)) & 1U; }

 private:
  NullDecision nulls_;
  XorshiftJump lane_jump_;
  std::array<std::uint64_t, kDraws / 64> words_;
};

// Walking the bits of columns whose rows take kDraws value draws goes a byte
// (eight draws) at a time. The state between bytes is the number of value
// draws the last decision still owes; for each state and byte the table holds
// which of the eight draws are decisions and the state after the byte.
struct WalkStep {
  std::uint8_t decisions;
  std::uint8_t owed;
};

template <int kDraws>
constexpr std::array<std::array<WalkStep, 256>, kDraws + 1> make_walk_table() {
  std::array<std::array<WalkStep, 256>, kDraws + 1> table{};
  for (int owed_before = 0; owed_before <= kDraws; ++owed_before) {
    for (int bits = 0; bits < 256; ++bits) {
      int owed = owed_before;
      int decisions = 0;
      for (int k = 0; k < 8; ++k) {
        if (owed > 0) {
          --owed;
        } else {
          decisions |= 1 << k;
          owed = ((bits >> k) & 1) != 0 ? 0 : kDraws;
        }
      }
      table[owed_before][bits] = {static_cast<std::uint8_t>(decisions),
                                  static_cast<std::uint8_t>(owed)};
    }
  }
  return table;
}

// Position of the n-th (from 0) set bit of a byte that has more than n.
int nth_set_bit(unsigned bits, int n) {
  for (; n > 0; --n) bits &= bits - 1;
  return std::countr_zero(bits);
}

// The next row's decision follows the last row's draws: moving the
// generator to just before it passes exactly the range's draws.
template <int kDraws>
void walk_nullable_rows(Xorshift64& rng, std::int64_t rows, const NullDecision& nulls) {
  static constexpr auto kTable = make_walk_table<kDraws>();
  DecisionBits bits(nulls);
  std::int64_t decisions_to_pass = rows;
  int owed = 0;
  for (std::int64_t block_start = 0;; block_start += DecisionBits::kDraws) {
    Xorshift64 at_block = rng.clone();
    bits.fill(rng);
    for (std::int64_t k = 0; k < DecisionBits::kDraws / 8; ++k) {
      const WalkStep step = kTable[owed][bits.byte(k)];
      const int found = std::popcount(static_cast<unsigned>(step.decisions));
      if (found > decisions_to_pass) {
        const int draw = nth_set_bit(step.decisions, static_cast<int>(decisions_to_pass));
        rng = std::move(at_block);
        rng.skip(static_cast<std::uint64_t>(8 * k + draw));
        return;
      }
      decisions_to_pass -= found;
      owed = step.owed;
    }
  }
}

void walk_binary_rows(Xorshift64& rng, RowRange range, const NullDecision& nulls) {
  DecisionBits bits(nulls);
  Xorshift64 at_block = rng.clone();
  bits.fill(rng);
  std::int64_t draw = 0;  // the next row's decision, counted from at_block
  for (std::int64_t i = range.first; i < range.first + range.count; ++i) {
    while (draw >= DecisionBits::kDraws) {
      at_block = rng.clone();
      bits.fill(rng);
      draw -= DecisionBits::kDraws;
    }
    draw += bits.bit(draw) ? 1 : 2 + i % 16;
  }
  rng = std::move(at_block);
  rng.skip(static_cast<std::uint64_t>(draw));
}

}  // namespace

void skip_rows(const ColumnSpec& column, RowRange range, Xorshift64& rng,
               const NullDecision& nulls) {
  const ColumnKind kind = column.kind;
  if (range.count == 0 || kind == ColumnKind::kSerial) return;  // serial never draws
  const auto rows = static_cast<std::uint64_t>(range.count);
  const bool is_binary = kind == ColumnKind::kBinary;  // binary has no shape
  if (!nulls.takes_draw()) {
    if (is_binary) {
      const std::uint64_t end = binary_draws_before(range.first + range.count);
      const std::uint64_t start = binary_draws_before(range.first);
      rng.skip(end >= start ? end - start : end + (~std::uint64_t{0} - start));
    } else {
      rng.skip(modulo_period(static_cast<unsigned __int128>(rows) * value_draws_per_row(column)));
    }
    return;
  }
  switch (is_binary ? -1 : value_draws_per_row(column)) {
    case 0:
      rng.skip(rows);  // one decision per row, whatever it decides
      return;
    case 1:
      if (range.count < kMinRowsForDecisionBits)
        return step_nullable_rows<1>(rng, range.count, nulls);
      return walk_nullable_rows<1>(rng, range.count, nulls);
    case 2:
      if (range.count < kMinRowsForDecisionBits)
        return step_nullable_rows<2>(rng, range.count, nulls);
      return walk_nullable_rows<2>(rng, range.count, nulls);
    default:
      if (range.count < kMinRowsForDecisionBits) {
        return step_binary_rows(rng, range, nulls, std::make_index_sequence<16>());
      }
      return walk_binary_rows(rng, range, nulls);
  }
}

}  // namespace vexal::rowsmith
