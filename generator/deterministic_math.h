// Logarithm, exponential and the Zipf rank built on them, exact to the bit on
// every platform. The C library's log and exp differ in their last bits from
// one implementation to the next, which would make skewed columns differ
// between machines; these use only IEEE-754 +, -, *, / in a fixed order, plus
// the exact frexp, ldexp and floor. The generator is compiled with
// -ffp-contract=off so that no compiler fuses a multiply and an add here.
//
// docs/schema.md writes the same steps out, and the tests' Python model repeats
// them in Python floats; the three must agree bit for bit.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>

namespace vexal::rowsmith {

inline constexpr double kLn2 = 0.6931471805599453;
inline constexpr double kInvLn2 = 1.4426950408889634;
inline constexpr double kSqrtHalf = 0.70710678118654752440;

// ln(x) for finite x > 0: x = m * 2^e with m in [sqrt(1/2), sqrt(2)), then
// ln(m) = 2 * atanh(z) with z = (m - 1) / (m + 1), |z| < 0.172, summed as the
// odd series up to z^21 in Horner form.
inline double det_log(double x) {
  int e = 0;
  double m = std::frexp(x, &e);  // m in [0.5, 1)
  if (m < kSqrtHalf) {
    m = m * 2.0;
    e = e - 1;
  }
  const double z = (m - 1.0) / (m + 1.0);
  const double z2 = z * z;
  double p = 1.0 / 21.0;
  for (int k = 19; k >= 1; k -= 2) p = p * z2 + 1.0 / static_cast<double>(k);
  const double log_m = 2.0 * z * p;
  return static_cast<double>(e) * kLn2 + log_m;
}

// 1/k! for k = 0 ... 14; each k! is exact in a double, so each entry is the
// double nearest 1/k!.
inline constexpr int kExpTerms = 14;

constexpr std::array<double, kExpTerms + 1> make_inverse_factorials() {
  std::array<double, kExpTerms + 1> table{};
  double factorial = 1.0;
  for (int k = 0; k <= kExpTerms; ++k) {
    if (k > 1) factorial = factorial * static_cast<double>(k);
    table[k] = 1.0 / factorial;
  }
  return table;
}

inline constexpr std::array<double, kExpTerms + 1> kInverseFactorials = make_inverse_factorials();

// e^y: y = n * ln2 + r with n = floor(y / ln2 + 1/2), |r| <= ln2 / 2, e^r as
// its Taylor series up to r^14 in Horner form, then scaled by 2^n. Beyond
// the range of doubles the result is 0 (y < -746) or infinity (y > 710).
inline double det_exp(double y) {
  if (std::isnan(y)) return y;
  if (y < -746.0) return 0.0;
  if (y > 710.0) return HUGE_VAL;
  const double n = std::floor(y * kInvLn2 + 0.5);
  const double r = y - n * kLn2;
  double p = kInverseFactorials[kExpTerms];
  for (int k = kExpTerms - 1; k >= 0; --k) p = p * r + kInverseFactorials[k];
  return std::ldexp(p, static_cast<int>(n));
}

// Ranks 0 ... count-1 drawn with probability falling as a power law of
// exponent s > 0 (a bounded continuous power law on [1, count + 1),
// discretised). Holds what depends on the column only.
class ZipfRanks {
 public:
  // `count_minus_one` is count - 1, so a count of 2^64 can be given.
  ZipfRanks(std::uint64_t count_minus_one, double exponent)
      : last_rank_(count_minus_one),
        exponent_is_one_(exponent == 1.0),
        t_(1.0 - exponent),
        // M = count + 1, rounded to the nearest double.
        log_m_(det_log(static_cast<double>(static_cast<unsigned __int128>(count_minus_one) + 2))),
        c_(exponent_is_one_ ? 0.0 : 1.0 - det_exp(t_ * log_m_)) {}

  // The rank of a uniform u in [0, 1).
  std::uint64_t rank(double u) const {
    const double x = exponent_is_one_ ? det_exp(u * log_m_) : det_exp(det_log(1.0 - u * c_) / t_);
    // floor(x) - 1, clamped to 0 ... count-1, in integers.
    if (!(x >= 2.0)) return 0;
    if (x >= 0x1.0p64) return last_rank_;
    const std::uint64_t floor_minus_one = static_cast<std::uint64_t>(x) - 1;
    return floor_minus_one < last_rank_ ? floor_minus_one : last_rank_;
  }

 private:
  std::uint64_t last_rank_;
  bool exponent_is_one_;
  double t_;
  double log_m_;
  double c_;
};

}  // namespace vexal::rowsmith
