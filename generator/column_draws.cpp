#include "column_draws.h"

#include <cstddef>
#include <cstdint>
#include <utility>

namespace vexal::rowsmith {
namespace {

// The generator's period is 2^64 - 1, so a jump needs the count of draws only
// modulo that; counts of huge windows are summed without overflow this way.
constexpr unsigned __int128 kPeriod = ~std::uint64_t{0};

std::uint64_t modulo_period(unsigned __int128 draws) {
  return static_cast<std::uint64_t>(draws % kPeriod);
}

// Value draws of row i of a binary column: one per byte, (i mod 16) + 1 bytes.
std::uint64_t binary_draws_before(std::int64_t row) {
  const auto whole_cycles = static_cast<unsigned __int128>(row / 16);
  const auto partial = static_cast<std::uint64_t>(row % 16);
  return modulo_period(whole_cycles * 136 + partial * (partial + 1) / 2);
}

// Value draws per row for the kinds whose count does not depend on the row.
int value_draws_per_row(ColumnKind kind) {
  switch (kind) {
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

// One row of a column with nulls that takes kDraws value draws: the decision
// draw, then the value draws unless the row is null.
template <std::size_t kDraws>
void skip_nullable_row(Xorshift64& rng, const NullDecision& nulls) {
  bool is_null;
  static_cast<void>(rng.next_nullable<kDraws>(nulls, is_null));
}

template <std::size_t kDraws>
void skip_nullable_rows(Xorshift64& rng, std::int64_t rows, const NullDecision& nulls) {
  for (std::int64_t i = 0; i < rows; ++i) skip_nullable_row<kDraws>(rng, nulls);
}

// Row i of a binary column takes (i mod 16) + 1 value draws.
template <std::size_t... kRemainder>
void skip_binary_rows(Xorshift64& rng, RowRange range, const NullDecision& nulls,
                      std::index_sequence<kRemainder...>) {
  using SkipRow = void (*)(Xorshift64&, const NullDecision&);
  static constexpr SkipRow kSkipRow[] = {&skip_nullable_row<kRemainder + 1>...};
  for (std::int64_t i = range.first; i < range.first + range.count; ++i) {
    kSkipRow[i % 16](rng, nulls);
  }
}

}  // namespace

void skip_rows(ColumnKind kind, RowRange range, Xorshift64& rng, const NullDecision& nulls) {
  if (range.count == 0 || kind == ColumnKind::kSerial) return;  // serial never draws
  const auto rows = static_cast<std::uint64_t>(range.count);
  if (!nulls.takes_draw()) {
    if (kind == ColumnKind::kBinary) {
      const std::uint64_t end = binary_draws_before(range.first + range.count);
      const std::uint64_t start = binary_draws_before(range.first);
      rng.skip(end >= start ? end - start : end + (~std::uint64_t{0} - start));
    } else {
      rng.skip(modulo_period(static_cast<unsigned __int128>(rows) * value_draws_per_row(kind)));
    }
    return;
  }
  switch (kind == ColumnKind::kBinary ? -1 : value_draws_per_row(kind)) {
    case 0:
      rng.skip(rows);  // one decision per row, whatever it decides
      return;
    case 1:
      skip_nullable_rows<1>(rng, range.count, nulls);
      return;
    case 2:
      skip_nullable_rows<2>(rng, range.count, nulls);
      return;
    default:
      skip_binary_rows(rng, range, nulls, std::make_index_sequence<16>());
      return;
  }
}

}  // namespace vexal::rowsmith
