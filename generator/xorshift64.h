// The one pseudo-random source of a generate call. Its exact sequence is the
// reproducibility contract: the same seed yields the same draws everywhere.
#pragma once

#include <cstdint>

namespace vexal::rowsmith {

class Xorshift64 {
 public:
  // Forcing the lowest bit keeps the state odd, hence never zero, which is the
  // one state xorshift cannot leave. Seeds differing only in that bit coincide.
  explicit Xorshift64(std::uint64_t seed) : state_(seed | 1U) {}

  Xorshift64(const Xorshift64&) = delete;
  Xorshift64& operator=(const Xorshift64&) = delete;

  // Plain xorshift (13, 7, 17); the new state is the output, unscrambled.
  std::uint64_t next_u64() {
    std::uint64_t x = state_;
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    state_ = x;
    return x;
  }

  // Top 53 bits scaled to [0, 1); 1.0 is never produced.
  double next_double() { return to_unit_double(next_u64()); }

  static double to_unit_double(std::uint64_t x) {
    return static_cast<double>(x >> 11) * 0x1.0p-53;
  }

 private:
  std::uint64_t state_;
};

// The per-row null decision. A zero fraction takes no draw at all, so columns
// without nulls consume exactly their value draws.
inline bool draw_null(Xorshift64& rng, double null_fraction) {
  if (!(null_fraction > 0.0)) return false;
  return rng.next_double() < null_fraction;
}

}  // namespace vexal::rowsmith
