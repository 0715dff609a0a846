// Little-endian stores into a byte buffer, as the TDS token stream wants
// every integer. Each returns the position just past what it wrote, so that
// an encoder can write a value and move on with one pointer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace vexal::tds {

// The low `width` bytes of `value`, least significant first.
inline std::uint8_t* store_le(std::uint8_t* out, std::uint64_t value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
  return out + width;
}

// An integer or floating-point value in its own width. x86-64 and aarch64 are
// little-endian, so the bytes are copied as they lie in memory.
template <typename T>
std::uint8_t* store_native(std::uint8_t* out, T value) {
  static_assert(std::is_arithmetic_v<T>);
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "TDS encoding assumes little-endian");
  std::memcpy(out, &value, sizeof(T));
  return out + sizeof(T);
}

inline std::uint8_t* store_bytes(std::uint8_t* out, const void* data, std::size_t size) {
  if (size > 0) std::memcpy(out, data, size);
  return out + size;
}

}  // namespace vexal::tds
