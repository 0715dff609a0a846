// The floor beside each shaped column kind in shaped_kinds.py: the plainest
// single loop that writes the same value bytes as vexal.rowsmith.generate
// does for a one-column schema without nulls, into freshly allocated memory
// (so first-touch page faults count here as they do there), with no Arrow,
// no validity bitmap and nothing else.
//
//   shaped_floor_loops time KIND ROWS SEED RUNS   one line per run: wall_ns cpu_ns
//   shaped_floor_loops dump KIND ROWS SEED        the value bytes on stdout
//                                                 (text: the offsets, then the bytes)
//
// The loops use the generator's own header-only pieces (the xorshift step,
// the exact remainder by multiplication, det_log/det_exp), which is what
// writing the same bytes takes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "deterministic_math.h"
#include "shaped_columns.h"
#include "unsigned_divisor.h"
#include "xorshift64.h"

using namespace vexal::rowsmith;

namespace {

std::int64_t now_ns(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

// A column's output: fixed-width values, or offsets and bytes for text.
struct Output {
  std::unique_ptr<std::uint8_t[]> values;
  std::int64_t value_bytes = 0;
  std::unique_ptr<std::int32_t[]> offsets;
  std::int64_t offset_count = 0;
};

double unit(std::uint64_t x) { return static_cast<double>(x >> 11) * 0x1.0p-53; }

template <typename T>
Output fixed(std::int64_t rows) {
  Output out;
  out.value_bytes = rows * static_cast<std::int64_t>(sizeof(T));
  out.values.reset(new std::uint8_t[out.value_bytes]);
  return out;
}

template <typename T, typename ValueOf>
Output one_draw_loop(std::int64_t rows, std::uint64_t seed, ValueOf value_of) {
  Output out = fixed<T>(rows);
  T* values = reinterpret_cast<T*>(out.values.get());
  Xorshift64 rng(seed);
  for (std::int64_t i = 0; i < rows; ++i) values[i] = value_of(rng.next_u64());
  return out;
}

constexpr std::int64_t kDayMicros = 86'400'000'000;

Output range_int32(std::int64_t rows, std::uint64_t seed) {  // int32(1..7)
  const UnsignedDivisor n(7);
  return one_draw_loop<std::int32_t>(
      rows, seed, [n](std::uint64_t x) { return static_cast<std::int32_t>(1 + n.remainder(x)); });
}

Output zipf_int64(std::int64_t rows, std::uint64_t seed) {  // int64(1..200000, zipf=1.1)
  const ZipfRanks ranks(200000 - 1, 1.1);
  return one_draw_loop<std::int64_t>(rows, seed, [&ranks](std::uint64_t x) {
    return static_cast<std::int64_t>(1 + ranks.rank(unit(x)));
  });
}

Output range_float64(std::int64_t rows, std::uint64_t seed) {  // float64(0..1000)
  return one_draw_loop<double>(rows, seed, [](std::uint64_t x) { return 0.0 + unit(x) * 1000.0; });
}

Output range_date(std::int64_t rows, std::uint64_t seed) {  // date(1992-01-02..1998-12-01)
  const std::int64_t low = 8036;                            // 1992-01-02
  const UnsignedDivisor n(10561 - 8036 + 1);                // to 1998-12-01
  return one_draw_loop<std::int32_t>(rows, seed, [n, low](std::uint64_t x) {
    return static_cast<std::int32_t>(low + static_cast<std::int64_t>(n.remainder(x)));
  });
}

Output range_timestamp(std::int64_t rows,
                       std::uint64_t seed) {  // timestamp(2020-01-01..2020-12-31)
  const std::int64_t low = 18262 * kDayMicros;
  const UnsignedDivisor n(365 * kDayMicros + 1);
  return one_draw_loop<std::int64_t>(rows, seed, [n, low](std::uint64_t x) {
    return low + static_cast<std::int64_t>(n.remainder(x));
  });
}

struct Words {
  std::uint64_t low, high;
};

Words words_of(__int128 v) {
  const auto bits = static_cast<unsigned __int128>(v);
  return {static_cast<std::uint64_t>(bits), static_cast<std::uint64_t>(bits >> 64)};
}

Output decimal_one_draw(std::int64_t rows, std::uint64_t seed) {  // decimal(15,2,900.00..104950.00)
  const __int128 low = 90000;
  const UnsignedDivisor n(10495000 - 90000 + 1);
  return one_draw_loop<Words>(rows, seed, [n, low](std::uint64_t x) {
    return words_of(low + static_cast<__int128>(n.remainder(x)));
  });
}

Output decimal_two_draws(std::int64_t rows, std::uint64_t seed) {  // decimal(38,4)
  __int128 largest = 1;
  for (int k = 0; k < 38; ++k) largest *= 10;
  largest -= 1;
  const auto span = static_cast<unsigned __int128>(2 * largest + 1);
  Output out = fixed<Words>(rows);
  Words* values = reinterpret_cast<Words*>(out.values.get());
  Xorshift64 rng(seed);
  for (std::int64_t i = 0; i < rows; ++i) {
    const std::uint64_t a = rng.next_u64();
    const std::uint64_t b = rng.next_u64();
    values[i] = words_of(
        -largest + static_cast<__int128>(((static_cast<unsigned __int128>(a) << 64) | b) % span));
  }
  return out;
}

int put_utf8(char* out, char32_t c) {
  if (c < 0x80) {
    out[0] = static_cast<char>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<char>(0xC0 | (c >> 6));
    out[1] = static_cast<char>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (c >> 12));
    out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (c >> 18));
  out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (c & 0x3F));
  return 4;
}

// Text: offsets and bytes, the bytes buffer sized for the longest rows.
Output text(std::int64_t rows, std::uint64_t seed, std::int64_t low, std::int64_t high, bool wide) {
  Output out;
  out.offset_count = rows + 1;
  out.offsets.reset(new std::int32_t[rows + 1]);
  out.values.reset(new std::uint8_t[rows * high * (wide ? 3 : 1) + 8]);
  const UnsignedDivisor lengths(static_cast<std::uint64_t>(high - low + 1));
  Xorshift64 rng(seed);
  char* bytes = reinterpret_cast<char*>(out.values.get());
  std::int64_t at = 0;
  out.offsets[0] = 0;
  for (std::int64_t i = 0; i < rows; ++i) {
    const std::uint64_t x1 = rng.next_u64();
    const std::uint64_t x2 = rng.next_u64();
    std::int64_t length = low + static_cast<std::int64_t>(lengths.remainder(x1));
    Xorshift64 content(x2);
    if (!wide) {
      for (std::int64_t k = 0; k < length; k += 8) {
        const std::uint64_t word = content.next_u64();
        for (int j = 0; j < 8 && k + j < length; ++j) {
          bytes[at + k + j] = kAscii64[(word >> (8 * j)) & 63];
        }
      }
      at += length;
    } else {
      std::uint64_t word = 0;
      int left = 0;
      while (length > 0) {
        if (left == 0) {
          word = content.next_u64();
          left = 8;
        }
        const unsigned b = word & 63;
        word >>= 8;
        --left;
        const bool needs_two = kNChars64[b] > 0xFFFF;
        const char32_t c = needs_two && length == 1 ? kAscii64[b] : kNChars64[b];
        at += put_utf8(bytes + at, c);
        length -= c > 0xFFFF ? 2 : 1;
      }
    }
    out.offsets[i + 1] = static_cast<std::int32_t>(at);
  }
  out.value_bytes = at;
  return out;
}

const std::vector<std::string> kShipModes = {"REG AIR", "AIR",  "RAIL", "SHIP",
                                             "TRUCK",   "MAIL", "FOB"};

// category('REG AIR', ...) as utf8: one draw picks the value, its bytes are copied.
Output category_text(std::int64_t rows, std::uint64_t seed) {
  Output out;
  out.offset_count = rows + 1;
  out.offsets.reset(new std::int32_t[rows + 1]);
  out.values.reset(new std::uint8_t[rows * 7]);
  const UnsignedDivisor count(kShipModes.size());
  Xorshift64 rng(seed);
  std::int64_t at = 0;
  out.offsets[0] = 0;
  for (std::int64_t i = 0; i < rows; ++i) {
    const std::string& value = kShipModes[count.remainder(rng.next_u64())];
    std::memcpy(out.values.get() + at, value.data(), value.size());
    at += static_cast<std::int64_t>(value.size());
    out.offsets[i + 1] = static_cast<std::int32_t>(at);
  }
  out.value_bytes = at;
  return out;
}

Output category_dictionary(std::int64_t rows, std::uint64_t seed) {  // category(7, dictionary=true)
  const UnsignedDivisor count(7);
  return one_draw_loop<std::int32_t>(rows, seed, [count](std::uint64_t x) {
    return static_cast<std::int32_t>(count.remainder(x));
  });
}

Output category_zipf(std::int64_t rows,
                     std::uint64_t seed) {  // category(1000, zipf=1.1, dictionary=true)
  const ZipfRanks ranks(1000 - 1, 1.1);
  return one_draw_loop<std::int32_t>(rows, seed, [&ranks](std::uint64_t x) {
    return static_cast<std::int32_t>(ranks.rank(unit(x)));
  });
}

struct Kind {
  std::string_view name;
  Output (*run)(std::int64_t rows, std::uint64_t seed);
};

const Kind kKinds[] = {
    {"int32(1..7)", range_int32},
    {"int64(1..200000, zipf=1.1)", zipf_int64},
    {"float64(0..1000)", range_float64},
    {"date(1992-01-02..1998-12-01)", range_date},
    {"timestamp(2020-01-01..2020-12-31)", range_timestamp},
    {"decimal(15,2,900.00..104950.00)", decimal_one_draw},
    {"decimal(38,4)", decimal_two_draws},
    {"varchar(10..43)",
     [](std::int64_t rows, std::uint64_t seed) { return text(rows, seed, 10, 43, false); }},
    {"nvarchar(0..20)",
     [](std::int64_t rows, std::uint64_t seed) { return text(rows, seed, 0, 20, true); }},
    {"category('REG AIR','AIR','RAIL','SHIP','TRUCK','MAIL','FOB')", category_text},
    {"category(7, dictionary=true)", category_dictionary},
    {"category(1000, zipf=1.1, dictionary=true)", category_zipf},
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s time|dump KIND ROWS SEED [RUNS]\n", argv[0]);
    return 2;
  }
  const std::string_view mode = argv[1];
  const std::string_view kind_name = argv[2];
  const std::int64_t rows = std::strtoll(argv[3], nullptr, 10);
  const std::uint64_t seed = std::strtoull(argv[4], nullptr, 10);
  const Kind* kind = nullptr;
  for (const auto& k : kKinds) {
    if (k.name == kind_name) kind = &k;
  }
  if (kind == nullptr) {
    std::fprintf(stderr, "unknown kind %s\n", argv[2]);
    return 2;
  }
  if (mode == "dump") {
    const Output out = kind->run(rows, seed);
    if (out.offsets) {
      std::fwrite(out.offsets.get(), sizeof(std::int32_t), out.offset_count, stdout);
    }
    std::fwrite(out.values.get(), 1, out.value_bytes, stdout);
    return 0;
  }
  const int runs = argc > 5 ? std::atoi(argv[5]) : 5;
  for (int run = 0; run < runs; ++run) {
    const std::int64_t wall = now_ns(CLOCK_MONOTONIC);
    const std::int64_t cpu = now_ns(CLOCK_PROCESS_CPUTIME_ID);
    {
      const Output out = kind->run(rows, seed);
      // Keep the result observable so the loop is not optimised away.
      if (out.value_bytes > 0 && out.values[out.value_bytes - 1] == 0xFF) std::fputs("", stderr);
    }
    std::printf("%lld %lld\n", static_cast<long long>(now_ns(CLOCK_MONOTONIC) - wall),
                static_cast<long long>(now_ns(CLOCK_PROCESS_CPUTIME_ID) - cpu));
  }
  return 0;
}
