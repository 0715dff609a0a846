/*
 * Converts text between UTF-8 and two other encodings, with one pair of functions per encoding.
 * The writers copy the leading ASCII run directly, then decode the rest one code point at a time
 * and re-encode each. The appenders go the other way, passing every non-ASCII character through
 * one shared UTF-8 encoder. Bad input never stops a conversion: it turns into a substitute
 * character and decoding resumes. No state survives a call, but the writers store through a raw
 * pointer without a bounds check, so the caller must size the buffer first.
 */
#include "text_encoding.h"

#include <array>
#include <cstring>

namespace vexal::tds {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Decodes the character at text[i], advancing i past it; a malformed
// sequence (truncated, overlong, a surrogate, beyond U+10FFFF) is one
// replacement character for its first byte.
char32_t next_code_point(std::string_view text, std::size_t& i) {
  // Plain char may be signed, so without the cast bytes from 0x80 up could go negative and pass
  // the ASCII test.
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) {
    ++i;
    return lead;
  }
  int extra = 0;
  char32_t value = 0;
  char32_t smallest = 0;
  if ((lead & 0xE0) == 0xC0) {
    // `smallest` is the lowest value that needs this length; the check after the loop uses it to
    // reject overlong forms such as C0 80, which decodes to 0.
    extra = 1, value = lead & 0x1F, smallest = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2, value = lead & 0x0F, smallest = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    extra = 3, value = lead & 0x07, smallest = 0x10000;
  } else {
    ++i;
    return kReplacement;
  }
  // i + extra is the index of the sequence's last byte: E2 82 alone gives 0 + 2 >= 2 and is cut
  // short.
  if (i + extra >= text.size()) {  // the sequence runs past the end
    ++i;
    return kReplacement;
  }
  for (int k = 1; k <= extra; ++k) {
    if (!is_continuation(byte(i + k))) {
      // Stepping over the lead alone keeps whatever interrupted the sequence: E2 82 41 yields two
      // replacements, then 'A'.
      ++i;
      return kReplacement;
    }
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    value = (value << 6) | (byte(i + k) & 0x3F);
  }
  if (value < smallest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    ++i;
    return kReplacement;
  }
  i += extra + 1;
  return value;
}

// Where a run of ASCII at the start of `text` ends, eight bytes at a time.
std::size_t ascii_prefix(std::string_view text) {
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    // memcpy allows the load from any alignment.
    std::memcpy(&word, text.data() + i, 8);
    // The break leaves i at the start of the block, and the byte loop below finds the exact end
    // within it.
    if ((word & 0x8080808080808080ULL) != 0) break;
  }
  while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
  return i;
}

// Windows-1252's bytes 0x80 to 0x9F, which hold characters from elsewhere in
// Unicode (0 where the code page has none).
constexpr std::array<char16_t, 32> kWindows1252High = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// U+0080 to U+009F and the replacement character match no table entry, so they end as '?' too.
std::uint8_t windows1252_byte(char32_t code_point) {
  if (code_point < 0x80 || (code_point >= 0xA0 && code_point <= 0xFF)) {
    return static_cast<std::uint8_t>(code_point);
  }
  for (std::size_t k = 0; k < kWindows1252High.size(); ++k) {
    if (kWindows1252High[k] != 0 && kWindows1252High[k] == code_point) {
      return static_cast<std::uint8_t>(0x80 + k);
    }
  }
  return '?';
}

void append_utf8(char32_t code_point, std::string& out) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

}  // namespace

void append_utf8_of_utf16le(const std::uint8_t* data, std::size_t bytes, std::string& out) {
  const std::size_t units = bytes / 2;
  const auto unit = [&](std::size_t k) {
    return static_cast<char16_t>(data[2 * k] | (data[2 * k + 1] << 8));
  };
  std::size_t k = 0;
  while (k < units) {
    const char16_t first = unit(k++);
    if (first < 0x80) {
      out.push_back(static_cast<char>(first));
    } else if (first >= 0xD800 && first <= 0xDBFF && k < units && unit(k) >= 0xDC00 &&
               unit(k) <= 0xDFFF) {
      // The k < units test above keeps this read inside the data. D83D DE00 gives 0x10000 + (0x3D
      // << 10) + 0x200 = U+1F600.
      const char32_t low = unit(k++);
      append_utf8(0x10000 + ((static_cast<char32_t>(first) - 0xD800) << 10) + (low - 0xDC00), out);
    } else if (first >= 0xD800 && first <= 0xDFFF) {
      // Just this one unit is consumed, so the next is decoded on its own.
      append_utf8(kReplacement, out);  // a lone surrogate
    } else {
      append_utf8(first, out);
    }
  }
}

void append_utf8_of_windows1252(const std::uint8_t* data, std::size_t bytes, std::string& out) {
  for (std::size_t k = 0; k < bytes; ++k) {
    const std::uint8_t byte = data[k];
    if (byte < 0x80) {
      out.push_back(static_cast<char>(byte));
    } else if (byte < 0xA0) {
      const char16_t mapped = kWindows1252High[byte - 0x80];
      append_utf8(mapped != 0 ? mapped : kReplacement, out);
    } else {
      // From 0xA0 up the byte equals its code point: E9 becomes C3 A9.
      append_utf8(byte, out);
    }
  }
}

std::uint8_t* write_utf16le(std::string_view text, std::uint8_t* out) {
  std::size_t i = ascii_prefix(text);
  for (std::size_t k = 0; k < i; ++k) {
    out[2 * k] = static_cast<std::uint8_t>(text[k]);
    out[2 * k + 1] = 0;
  }
  out += 2 * i;
  while (i < text.size()) {
    char32_t code_point = next_code_point(text, i);
    if (code_point >= 0x10000) {
      // Beyond the Basic Multilingual Plane: a surrogate pair. Its four bytes
      // come from four UTF-8 bytes, so the two-bytes-a-byte bound holds.
      code_point -= 0x10000;
      // After the subtraction 20 bits remain, ten per surrogate: U+1F600 leaves 0xF600, giving
      // D83D and DE00.
      const char16_t high = static_cast<char16_t>(0xD800 + (code_point >> 10));
      const char16_t low = static_cast<char16_t>(0xDC00 + (code_point & 0x3FF));
      *out++ = static_cast<std::uint8_t>(high), *out++ = static_cast<std::uint8_t>(high >> 8);
      *out++ = static_cast<std::uint8_t>(low), *out++ = static_cast<std::uint8_t>(low >> 8);
    } else {
      *out++ = static_cast<std::uint8_t>(code_point);
      *out++ = static_cast<std::uint8_t>(code_point >> 8);
    }
  }
  return out;
}

std::uint8_t* write_windows1252(std::string_view text, std::uint8_t* out) {
  std::size_t i = ascii_prefix(text);
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (i > 0) std::memcpy(out, text.data(), i);
  out += i;
  while (i < text.size()) *out++ = windows1252_byte(next_code_point(text, i));
  return out;
}

}  // namespace vexal::tds
