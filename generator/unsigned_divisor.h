// x mod d for a divisor fixed per column, by a multiplication instead of a
// division: a 64-bit division costs tens of cycles, more than the rest of a
// row's work. The quotient is the exact floor(x / d) for every 64-bit x
// (Granlund and Montgomery's round-up method, with the overflow-free
// correction step), so the remainder is exact too.
#pragma once

#include <bit>
#include <cstdint>

namespace vexal::rowsmith {

class UnsignedDivisor {
 public:
  // d >= 1.
  explicit UnsignedDivisor(std::uint64_t d) : divisor_(d) {
    // l = ceil(log2 d); m = floor(2^64 * (2^l - d) / d) + 1 fits 64 bits.
    const int l = d == 1 ? 0 : 64 - std::countl_zero(d - 1);
    const unsigned __int128 power = static_cast<unsigned __int128>(1) << l;
    multiplier_ = static_cast<std::uint64_t>(((power - d) << 64) / d + 1);
    first_shift_ = l < 1 ? l : 1;
    second_shift_ = l > 1 ? l - 1 : 0;
  }

  std::uint64_t divisor() const { return divisor_; }

  std::uint64_t quotient(std::uint64_t x) const {
    const auto high =
        static_cast<std::uint64_t>((static_cast<unsigned __int128>(multiplier_) * x) >> 64);
    return (high + ((x - high) >> first_shift_)) >> second_shift_;
  }

  std::uint64_t remainder(std::uint64_t x) const { return x - quotient(x) * divisor_; }

 private:
  std::uint64_t divisor_;
  std::uint64_t multiplier_;
  int first_shift_;
  int second_shift_;
};

}  // namespace vexal::rowsmith
