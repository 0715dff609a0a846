// The one pseudo-random source of a generate call. Its exact sequence is the
// reproducibility contract: the same seed yields the same draws everywhere.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace vexal::rowsmith {

// The per-row null decision: a row is null when the uniform double of its
// decision draw is below the null fraction. A zero fraction takes no draw at
// all, so columns without nulls consume exactly their value draws.
//
// u = (x >> 11) * 2^-53 < f holds exactly when the integer x >> 11 is below
// f * 2^53 (a power-of-two scaling, hence exact), that is below its ceiling,
// so the comparison is made on integers.
class NullDecision {
 public:
  explicit NullDecision(double null_fraction)
      : takes_draw_(null_fraction > 0.0),
        threshold_(takes_draw_ ? static_cast<std::uint64_t>(std::ceil(null_fraction * 0x1.0p53))
                               : 0) {}

  bool takes_draw() const { return takes_draw_; }
  bool is_null(std::uint64_t decision_draw) const { return (decision_draw >> 11) < threshold_; }

  // The same decision for a vector of draws (GCC/Clang vector extensions):
  // all ones in each lane whose draw decides null, zero elsewhere.
  template <typename DrawVector>
  auto null_lanes(DrawVector decision_draws) const {
    return (decision_draws >> 11) < threshold_;
  }

 private:
  bool takes_draw_;
  std::uint64_t threshold_;  // ceil(null_fraction * 2^53), at most 2^53
};

class Xorshift64 {
 public:
  // Forcing the lowest bit keeps the state odd, hence never zero, which is the
  // one state xorshift cannot leave. Seeds differing only in that bit coincide.
  explicit Xorshift64(std::uint64_t seed) : state_(seed | 1U) {}

  // Copies are explicit (clone), so a column cannot draw from a copy of the
  // shared generator by accident; moves are fine.
  Xorshift64(const Xorshift64&) = delete;
  Xorshift64& operator=(const Xorshift64&) = delete;
  Xorshift64(Xorshift64&&) = default;
  Xorshift64& operator=(Xorshift64&&) = default;

  // An independent generator standing where this one stands.
  Xorshift64 clone() const { return Xorshift64(ExactState{state_}); }

  // A plain xorshift's state is its last output. These two let code that
  // steps raw words in registers (with step) take a position and give it back.
  std::uint64_t last_draw() const { return state_; }
  static Xorshift64 after_draw(std::uint64_t draw) { return Xorshift64(ExactState{draw}); }

  // Plain xorshift (13, 7, 17); the new state is the output, unscrambled.
  static constexpr std::uint64_t step(std::uint64_t x) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  }

  std::uint64_t next_u64() { return state_ = step(state_); }

  // Top 53 bits scaled to [0, 1); 1.0 is never produced.
  double next_double() { return static_cast<double>(next_u64() >> 11) * 0x1.0p-53; }

  // A generator whose first draw is the one this generator gives after
  // `draws` more draws. The step is linear over GF(2), so the jump costs a
  // few dozen 64x64 bit-matrix squarings, independent of the distance.
  Xorshift64 ahead_by(std::uint64_t draws) const;

  // Moves this generator `draws` draws ahead, as if they had been taken.
  void skip(std::uint64_t draws) { state_ = ahead_by(draws).state_; }

  // Takes over the position of `later`, which must have been obtained from
  // this generator with ahead_by and drawn on since: the draws in between
  // have been consumed elsewhere.
  void resume_at(const Xorshift64& later) { state_ = later.state_; }

  // One row of a column that takes kDraws value draws: the null decision
  // draw, then the value draws only when the row is not null. All draws are
  // computed and the state keeps the ones the row actually takes, so the
  // unpredictable decision costs no branch. Needs a fraction above zero.
  template <std::size_t kDraws>
  std::array<std::uint64_t, kDraws> next_nullable(const NullDecision& nulls, bool& is_null) {
    const std::uint64_t decision = step(state_);
    std::array<std::uint64_t, kDraws> draws;
    std::uint64_t x = decision;
    for (auto& draw : draws) draw = x = step(x);
    is_null = nulls.is_null(decision);
    state_ = is_null ? decision : x;
    return draws;
  }

 private:
  friend class XorshiftJump;
  struct ExactState {
    std::uint64_t value;
  };
  explicit Xorshift64(ExactState state) : state_(state.value) {}

  std::uint64_t state_;
};

// A jump over a fixed number of draws, prepared once and applied cheaply:
// preparing costs what one ahead_by costs, applying it costs one 64x64
// bit-matrix product with a word (a few dozen instructions). Generators that
// split every batch the same way keep one.
class XorshiftJump {
 public:
  explicit XorshiftJump(std::uint64_t draws);

  std::uint64_t draws() const { return draws_; }

  // The generator `draws()` draws ahead of `from`.
  Xorshift64 ahead_of(const Xorshift64& from) const;

 private:
  std::uint64_t draws_;
  std::array<std::uint64_t, 64> columns_;  // column j is the image of bit j
};

// The decision for one row, drawing only when the fraction is positive.
inline bool draw_null(Xorshift64& rng, const NullDecision& nulls) {
  return nulls.takes_draw() && nulls.is_null(rng.next_u64());
}

}  // namespace vexal::rowsmith
