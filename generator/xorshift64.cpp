#include "xorshift64.h"

#include <array>
#include <bit>

namespace vexal::rowsmith {
namespace {

// A linear map on 64-bit words over GF(2): column j is the image of bit j.
using BitMatrix = std::array<std::uint64_t, 64>;

std::uint64_t apply(const BitMatrix& matrix, std::uint64_t x) {
  std::uint64_t image = 0;
  for (; x != 0; x &= x - 1) image ^= matrix[std::countr_zero(x)];
  return image;
}

BitMatrix square(const BitMatrix& matrix) {
  BitMatrix result;
  for (std::size_t j = 0; j < 64; ++j) result[j] = apply(matrix, matrix[j]);
  return result;
}

// The product a * b of two linear maps (b applied first).
BitMatrix multiply(const BitMatrix& a, const BitMatrix& b) {
  BitMatrix result;
  for (std::size_t j = 0; j < 64; ++j) result[j] = apply(a, b[j]);
  return result;
}

}  // namespace

Xorshift64 Xorshift64::ahead_by(std::uint64_t draws) const {
  BitMatrix power;  // the step raised to 2^k for the current bit k of `draws`
  for (std::size_t j = 0; j < 64; ++j) power[j] = step(std::uint64_t{1} << j);
  std::uint64_t state = state_;
  while (draws != 0) {
    if ((draws & 1U) != 0) state = apply(power, state);
    draws >>= 1;
    if (draws != 0) power = square(power);
  }
  return Xorshift64(ExactState{state});
}

XorshiftJump::XorshiftJump(std::uint64_t draws) : draws_(draws) {
  BitMatrix power;
  for (std::size_t j = 0; j < 64; ++j) power[j] = Xorshift64::step(std::uint64_t{1} << j);
  for (std::size_t j = 0; j < 64; ++j) columns_[j] = std::uint64_t{1} << j;  // identity
  while (draws != 0) {
    if ((draws & 1U) != 0) columns_ = multiply(power, columns_);
    draws >>= 1;
    if (draws != 0) power = square(power);
  }
}

Xorshift64 XorshiftJump::ahead_of(const Xorshift64& from) const {
  return Xorshift64(Xorshift64::ExactState{apply(columns_, from.state_)});
}

}  // namespace vexal::rowsmith
