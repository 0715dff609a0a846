#include "shaped_columns.h"

#include <arrow/array.h>
#include <arrow/buffer_builder.h>
#include <arrow/builder.h>
#include <arrow/memory_pool.h>
#include <arrow/type.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "arrow_checks.h"
#include "column_fill.h"
#include "deterministic_math.h"
#include "unsigned_divisor.h"

namespace vexal::rowsmith {
namespace {

// The uniform double of a draw, as Xorshift64::next_double makes it.
double unit_interval(std::uint64_t x) { return static_cast<double>(x >> 11) * 0x1.0p-53; }

// ---------------------------------------------------------------------------
// Ranges: one draw per row

// Integers, dates and timestamps: lo + (x mod N), or lo + a Zipf rank of the
// draw's uniform double. The sum wraps in 64 bits and is cast to the type,
// which gives the right value for signed and unsigned types alike.
template <typename ArrowType>
std::shared_ptr<arrow::Array> build_drawn_range(std::shared_ptr<arrow::DataType> type,
                                                const DrawnRange& range, std::int64_t rows,
                                                Xorshift64& rng, const NullDecision& nulls,
                                                LaneSplit& lanes) {
  using Value = typename ArrowType::c_type;
  const std::uint64_t low = range.low;
  if (range.zipf) {
    const ZipfRanks ranks(range.span_minus_one, *range.zipf);
    return build_draw_column<ArrowType>(
        std::move(type), rows, rng, nulls, lanes, [low, &ranks](std::uint64_t x) {
          return static_cast<Value>(low + ranks.rank(unit_interval(x)));
        });
  }
  if (range.span_minus_one == std::numeric_limits<std::uint64_t>::max()) {  // N = 2^64
    return build_draw_column<ArrowType>(
        std::move(type), rows, rng, nulls, lanes,
        [low](std::uint64_t x) { return static_cast<Value>(low + x); });
  }
  const UnsignedDivisor span(range.span_minus_one + 1);
  return build_draw_column<ArrowType>(
      std::move(type), rows, rng, nulls, lanes,
      [low, span](std::uint64_t x) { return static_cast<Value>(low + span.remainder(x)); });
}

std::shared_ptr<arrow::Array> build_range_column(const ColumnSpec& column, const DrawnRange& range,
                                                 std::int64_t rows, Xorshift64& rng,
                                                 const NullDecision& nulls, LaneSplit& lanes) {
  switch (column.kind) {
    case ColumnKind::kInt8:
      return build_drawn_range<arrow::Int8Type>(arrow::int8(), range, rows, rng, nulls, lanes);
    case ColumnKind::kInt16:
      return build_drawn_range<arrow::Int16Type>(arrow::int16(), range, rows, rng, nulls, lanes);
    case ColumnKind::kInt32:
      return build_drawn_range<arrow::Int32Type>(arrow::int32(), range, rows, rng, nulls, lanes);
    case ColumnKind::kInt64:
      return build_drawn_range<arrow::Int64Type>(arrow::int64(), range, rows, rng, nulls, lanes);
    case ColumnKind::kUInt8:
      return build_drawn_range<arrow::UInt8Type>(arrow::uint8(), range, rows, rng, nulls, lanes);
    case ColumnKind::kUInt16:
      return build_drawn_range<arrow::UInt16Type>(arrow::uint16(), range, rows, rng, nulls, lanes);
    case ColumnKind::kUInt32:
      return build_drawn_range<arrow::UInt32Type>(arrow::uint32(), range, rows, rng, nulls, lanes);
    case ColumnKind::kUInt64:
      return build_drawn_range<arrow::UInt64Type>(arrow::uint64(), range, rows, rng, nulls, lanes);
    case ColumnKind::kDate:
      return build_drawn_range<arrow::Date32Type>(arrow::date32(), range, rows, rng, nulls, lanes);
    case ColumnKind::kTimestamp:
      return build_drawn_range<arrow::TimestampType>(arrow::timestamp(arrow::TimeUnit::MICRO),
                                                     range, rows, rng, nulls, lanes);
    default:
      throw std::logic_error("build_range_column: not a kind with an integer range");
  }
}

// lo + u * (hi - lo) in double; float32 rounds that double to single.
std::shared_ptr<arrow::Array> build_float_range(const ColumnSpec& column, const FloatRange& range,
                                                std::int64_t rows, Xorshift64& rng,
                                                const NullDecision& nulls, LaneSplit& lanes) {
  const double low = range.low;
  const double width = range.width;
  const auto value_of_draw = [low, width](std::uint64_t x) {
    return low + unit_interval(x) * width;
  };
  if (column.kind == ColumnKind::kFloat32) {
    return build_draw_column<arrow::FloatType>(
        arrow::float32(), rows, rng, nulls, lanes,
        [value_of_draw](std::uint64_t x) { return static_cast<float>(value_of_draw(x)); });
  }
  return build_draw_column<arrow::DoubleType>(arrow::float64(), rows, rng, nulls, lanes,
                                              value_of_draw);
}

// ---------------------------------------------------------------------------
// Decimals: one draw per row when N <= 2^64, else two

struct DecimalWords {
  std::uint64_t low;  // Arrow's decimal128 is two little-endian words, low first
  std::uint64_t high;
};
static_assert(sizeof(DecimalWords) == 16);
static_assert(std::endian::native == std::endian::little,
              "decimal words are written little-endian");

DecimalWords decimal_words(__int128 value) {
  const auto bits = static_cast<unsigned __int128>(value);
  return {static_cast<std::uint64_t>(bits), static_cast<std::uint64_t>(bits >> 64)};
}

// Writes `rows` 16-byte slots straight into a fresh buffer: `value_of_row`
// draws a row's value (after its null decision when given a flag to set)
// and gives its words, zero for a null row.
template <typename ValueOfRow>
std::shared_ptr<arrow::Array> build_decimal_rows(const DecimalShape& shape, std::int64_t rows,
                                                 const NullDecision& nulls,
                                                 ValueOfRow value_of_row) {
  std::shared_ptr<arrow::Buffer> data =
      value_or_throw(arrow::AllocateBuffer(rows * static_cast<std::int64_t>(sizeof(DecimalWords))));
  auto* values = reinterpret_cast<DecimalWords*>(data->mutable_data());
  std::shared_ptr<arrow::Buffer> validity;
  std::int64_t null_count = 0;
  if (!nulls.takes_draw()) {
    for (std::int64_t i = 0; i < rows; ++i) values[i] = value_of_row(nullptr);
  } else {
    validity = value_or_throw(arrow::AllocateEmptyBitmap(rows));
    std::uint8_t* bits = validity->mutable_data();
    for (std::int64_t i = 0; i < rows; ++i) {
      bool is_null;
      values[i] = value_of_row(&is_null);
      bits[i >> 3] |= static_cast<std::uint8_t>(static_cast<unsigned>(!is_null) << (i & 7));
      null_count += is_null;
    }
    if (null_count == 0) validity = nullptr;
  }
  return arrow::MakeArray(arrow::ArrayData::Make(arrow::decimal128(shape.precision, shape.scale),
                                                 rows, {std::move(validity), std::move(data)},
                                                 null_count));
}

std::shared_ptr<arrow::Array> build_decimal(const DecimalShape& shape, std::int64_t rows,
                                            Xorshift64& rng, const NullDecision& nulls) {
  const __int128 low = shape.low;
  constexpr auto kTwoTo64 = static_cast<unsigned __int128>(1) << 64;
  const unsigned __int128 span = shape.span_minus_one + 1;
  // The value of a row from its draws; a null row's slot stays zero.
  const auto words = [low](unsigned __int128 offset, bool is_null) {
    return is_null
               ? DecimalWords{0, 0}
               : decimal_words(static_cast<__int128>(static_cast<unsigned __int128>(low) + offset));
  };
  if (span > kTwoTo64) {
    return build_decimal_rows(shape, rows, nulls, [&](bool* is_null) {
      if (is_null == nullptr) {
        const std::uint64_t a = rng.next_u64();
        const std::uint64_t b = rng.next_u64();
        return words(((static_cast<unsigned __int128>(a) << 64) | b) % span, false);
      }
      const auto [a, b] = rng.next_nullable<2>(nulls, *is_null);
      return words(((static_cast<unsigned __int128>(a) << 64) | b) % span, *is_null);
    });
  }
  if (span == kTwoTo64) {
    return build_decimal_rows(shape, rows, nulls, [&](bool* is_null) {
      if (is_null == nullptr) return words(rng.next_u64(), false);
      const auto [x] = rng.next_nullable<1>(nulls, *is_null);
      return words(x, *is_null);
    });
  }
  const UnsignedDivisor divisor(static_cast<std::uint64_t>(span));
  return build_decimal_rows(shape, rows, nulls, [&](bool* is_null) {
    if (is_null == nullptr) return words(divisor.remainder(rng.next_u64()), false);
    const auto [x] = rng.next_nullable<1>(nulls, *is_null);
    return words(divisor.remainder(x), *is_null);
  });
}

// ---------------------------------------------------------------------------
// Text

// A utf8 column written straight into its buffers: offsets, value bytes and,
// for columns with nulls, validity bits. A row's bytes are written in place
// (into room asked for with room_for) and then committed.
class Utf8ColumnWriter {
 public:
  Utf8ColumnWriter(std::int64_t rows, std::int64_t expected_bytes, bool has_nulls)
      : has_nulls_(has_nulls), rows_(rows) {
    throw_if_error(offsets_.Reserve(rows + 1));
    offsets_.UnsafeAppend(0);
    if (has_nulls_) throw_if_error(validity_.Reserve(rows));
    throw_if_error(data_.Reserve(std::min<std::int64_t>(expected_bytes, kMaxBytes)));
  }

  // Room for `bytes` more bytes after the committed ones.
  char* room_for(std::int64_t bytes) {
    throw_if_error(data_.Reserve(bytes));
    return reinterpret_cast<char*>(data_.mutable_data()) + data_.length();
  }

  void commit_row(std::int64_t bytes) {
    data_.UnsafeAdvance(bytes);
    if (data_.length() > kMaxBytes) {
      throw std::runtime_error(
          "Capacity error: a utf8 array holds at most 2147483647 bytes of text; generate fewer "
          "rows at once (generate_batches)");
    }
    offsets_.UnsafeAppend(static_cast<std::int32_t>(data_.length()));
    if (has_nulls_) validity_.UnsafeAppend(true);
  }

  void append_null() {
    offsets_.UnsafeAppend(static_cast<std::int32_t>(data_.length()));
    validity_.UnsafeAppend(false);
  }

  std::shared_ptr<arrow::Array> finish() {
    std::shared_ptr<arrow::Buffer> offsets;
    std::shared_ptr<arrow::Buffer> data;
    std::shared_ptr<arrow::Buffer> validity;
    const std::int64_t null_count = has_nulls_ ? validity_.false_count() : 0;
    throw_if_error(offsets_.Finish(&offsets));
    throw_if_error(data_.Finish(&data));
    if (has_nulls_ && null_count > 0) throw_if_error(validity_.Finish(&validity));
    return std::make_shared<arrow::StringArray>(rows_, std::move(offsets), std::move(data),
                                                std::move(validity), null_count);
  }

 private:
  static constexpr std::int64_t kMaxBytes = std::numeric_limits<std::int32_t>::max();

  bool has_nulls_;
  std::int64_t rows_;
  arrow::TypedBufferBuilder<std::int32_t> offsets_;
  arrow::BufferBuilder data_;
  arrow::TypedBufferBuilder<bool> validity_;
};

// UTF-8 bytes of a character, padded to four so that it is copied whole; a
// row's room has three bytes to spare for that.
struct EncodedChar {
  std::array<char, 4> bytes;
  std::uint8_t length;  // UTF-8 bytes
  std::uint8_t units;   // UTF-16 units
};

constexpr EncodedChar encode(char32_t c) {
  EncodedChar out{};
  if (c < 0x80) {
    out.bytes = {static_cast<char>(c), 0, 0, 0};
    out.length = 1;
  } else if (c < 0x800) {
    out.bytes = {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F)), 0, 0};
    out.length = 2;
  } else if (c < 0x10000) {
    out.bytes = {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                 static_cast<char>(0x80 | (c & 0x3F)), 0};
    out.length = 3;
  } else {
    out.bytes = {static_cast<char>(0xF0 | (c >> 18)), static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
                 static_cast<char>(0x80 | ((c >> 6) & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
    out.length = 4;
  }
  out.units = c > 0xFFFF ? 2 : 1;
  return out;
}

constexpr std::array<EncodedChar, 64> make_encoded_nchars() {
  std::array<EncodedChar, 64> table{};
  for (int k = 0; k < 64; ++k) table[k] = encode(kNChars64[k]);
  return table;
}

constexpr std::array<EncodedChar, 64> kEncodedNChars = make_encoded_nchars();

// The eight characters ASCII64[b & 63] of the eight bytes b of a word,
// lowest byte first, computed on all eight bytes at once: with i = b & 63,
// the character is 'A' + i (i < 26), 'a' + i - 26 (i < 52), '0' + i - 52
// (i < 62), ' ' (62) or '.' (63). No step carries from one byte into the next.
std::uint64_t ascii64_characters(std::uint64_t word) {
  constexpr std::uint64_t kEachByte = 0x0101010101010101ULL;
  const std::uint64_t index = word & (0x3F * kEachByte);
  // 1 in each byte whose index is at least `t`: index + 128 - t reaches the
  // byte's top bit exactly then, and stays below 256.
  const auto at_least = [index](std::uint64_t t) {
    return ((index + (128 - t) * kEachByte) >> 7) & kEachByte;
  };
  std::uint64_t characters = index + 'A' * kEachByte;
  characters += at_least(26) * ('a' - 26 - 'A');
  characters -= at_least(52) * (('a' - 26) - ('0' - 52));
  characters -= at_least(62) * (('0' - 52) - (' ' - 62));
  characters += at_least(63) * (('.' - 63) - (' ' - 62));
  return characters;
}

// varchar: one byte of the row's content generator per character, eight
// bytes per draw, lowest byte first. Whole words are stored, so `out` needs
// room for seven bytes beyond the text.
void write_ascii_text(char* out, std::int64_t length, Xorshift64& content) {
  for (std::int64_t i = 0; i < length; i += 8) {
    const std::uint64_t characters = ascii64_characters(content.next_u64());
    std::memcpy(out + i, &characters, sizeof characters);
  }
}

// nvarchar: one byte per character until `units` UTF-16 units are written;
// an emoji that would need the last unit twice gives way to the byte's
// varchar character. Returns the UTF-8 bytes written.
std::int64_t write_wide_text(char* out, std::int64_t units, Xorshift64& content) {
  char* const start = out;
  std::uint64_t word = 0;
  int bytes_left = 0;
  while (units > 0) {
    if (bytes_left == 0) {
      word = content.next_u64();
      bytes_left = 8;
    }
    const unsigned index = word & 63;
    word >>= 8;
    --bytes_left;
    const EncodedChar& c = kEncodedNChars[index];
    if (c.units > units) {
      *out++ = kAscii64[index];
      --units;
      continue;
    }
    std::memcpy(out, c.bytes.data(), 4);
    out += c.length;
    units -= c.units;
  }
  return out - start;
}

// Each row draws x1 (its length) and x2 (the seed of its content generator)
// from the shared generator; the characters come from the content generator
// alone, made on the stack per row.
std::shared_ptr<arrow::Array> build_text(const ColumnSpec& column, const TextShape& shape,
                                         std::int64_t rows, Xorshift64& rng,
                                         const NullDecision& nulls) {
  const bool wide = column.kind == ColumnKind::kNVarchar;
  const UnsignedDivisor lengths(
      static_cast<std::uint64_t>(shape.max_length - shape.min_length + 1));
  const std::int64_t min_length = shape.min_length;
  // A unit takes at most three UTF-8 bytes (an emoji takes four for two);
  // the writers store whole words or characters past the text's end.
  const std::int64_t bytes_per_unit = wide ? 3 : 1;
  const std::int64_t slack = wide ? 3 : 7;
  const std::int64_t mean_bytes = (shape.min_length + shape.max_length) / 2 * (wide ? 2 : 1);
  Utf8ColumnWriter writer(rows, mean_bytes * rows, nulls.takes_draw());
  const auto write_row = [&](std::uint64_t x1, std::uint64_t x2) {
    const std::int64_t length = min_length + static_cast<std::int64_t>(lengths.remainder(x1));
    char* out = writer.room_for(length * bytes_per_unit + slack);
    Xorshift64 content(x2);
    if (wide) {
      writer.commit_row(write_wide_text(out, length, content));
    } else {
      write_ascii_text(out, length, content);
      writer.commit_row(length);
    }
  };
  if (!nulls.takes_draw()) {
    for (std::int64_t i = 0; i < rows; ++i) {
      const std::uint64_t x1 = rng.next_u64();
      write_row(x1, rng.next_u64());
    }
  } else {
    for (std::int64_t i = 0; i < rows; ++i) {
      bool is_null;
      const auto [x1, x2] = rng.next_nullable<2>(nulls, is_null);
      if (is_null) {
        writer.append_null();
      } else {
        write_row(x1, x2);
      }
    }
  }
  return writer.finish();
}

// ---------------------------------------------------------------------------
// Categories: one draw per row picks an index into the values

template <typename Build>
std::shared_ptr<arrow::Array> with_category_index(const CategoryShape& shape, Build build) {
  const auto count = static_cast<std::uint64_t>(shape.values->length());
  if (shape.zipf) {
    const ZipfRanks ranks(count - 1, *shape.zipf);
    return build([&ranks](std::uint64_t x) {
      return static_cast<std::int32_t>(ranks.rank(unit_interval(x)));
    });
  }
  const UnsignedDivisor divisor(count);
  return build(
      [divisor](std::uint64_t x) { return static_cast<std::int32_t>(divisor.remainder(x)); });
}

// Category values as utf8. Short values of a small category are copied as
// whole 16-byte slots of a padded copy of the values, not by a memcpy of
// each row's own length.
class CategoryTexts {
 public:
  static constexpr std::int32_t kSlotBytes = 16;

  explicit CategoryTexts(const arrow::StringArray& values) : values_(values) {
    constexpr std::int64_t kMostSlotted = 4096;
    for (std::int64_t k = 0; k < values.length(); ++k) {
      longest_ = std::max(longest_, values.value_length(k));
    }
    if (longest_ > kSlotBytes || values.length() > kMostSlotted) return;
    slots_.assign(static_cast<std::size_t>(values.length() * kSlotBytes), '\0');
    for (std::int64_t k = 0; k < values.length(); ++k) {
      const std::string_view value = values.GetView(k);
      std::memcpy(slots_.data() + k * kSlotBytes, value.data(), value.size());
    }
  }

  // Room a row needs, copy included.
  std::int64_t room() const { return slots_.empty() ? longest_ : kSlotBytes; }
  std::int64_t mean_bytes() const {
    const std::int64_t count = values_.length();
    return (values_.total_values_length() + count - 1) / count;
  }

  // Writes value k at `out` and returns its length.
  std::int32_t write(std::int32_t k, char* out) const {
    const std::string_view value = values_.GetView(k);
    if (!slots_.empty()) {
      std::memcpy(out, slots_.data() + static_cast<std::int64_t>(k) * kSlotBytes, kSlotBytes);
    } else {
      std::memcpy(out, value.data(), value.size());
    }
    return static_cast<std::int32_t>(value.size());
  }

 private:
  const arrow::StringArray& values_;
  std::int32_t longest_ = 0;
  std::vector<char> slots_;
};

std::shared_ptr<arrow::Array> build_category_text(const CategoryShape& shape, std::int64_t rows,
                                                  Xorshift64& rng, const NullDecision& nulls) {
  const CategoryTexts texts(static_cast<const arrow::StringArray&>(*shape.values));
  return with_category_index(shape, [&](auto index_of_draw) {
    Utf8ColumnWriter writer(rows, texts.mean_bytes() * rows, nulls.takes_draw());
    const std::int64_t room = texts.room();
    const auto write_row = [&](std::uint64_t x) {
      writer.commit_row(texts.write(index_of_draw(x), writer.room_for(room)));
    };
    if (!nulls.takes_draw()) {
      for (std::int64_t i = 0; i < rows; ++i) write_row(rng.next_u64());
    } else {
      for (std::int64_t i = 0; i < rows; ++i) {
        bool is_null;
        const auto [x] = rng.next_nullable<1>(nulls, is_null);
        if (is_null) {
          writer.append_null();
        } else {
          write_row(x);
        }
      }
    }
    return writer.finish();
  });
}

std::shared_ptr<arrow::Array> build_category(const CategoryShape& shape, std::int64_t rows,
                                             Xorshift64& rng, const NullDecision& nulls,
                                             LaneSplit& lanes) {
  if (shape.dictionary) {
    return with_category_index(shape, [&](auto index_of_draw) -> std::shared_ptr<arrow::Array> {
      auto indices = build_draw_column<arrow::Int32Type>(arrow::int32(), rows, rng, nulls, lanes,
                                                         index_of_draw);
      return std::make_shared<arrow::DictionaryArray>(
          arrow::dictionary(arrow::int32(), arrow::utf8()), std::move(indices), shape.values);
    });
  }
  return build_category_text(shape, rows, rng, nulls);
}

}  // namespace

std::shared_ptr<arrow::Array> generate_shaped_column(const ColumnSpec& column, RowRange range,
                                                     Xorshift64& rng, const NullDecision& nulls,
                                                     LaneSplit& lanes) {
  const std::int64_t rows = range.count;
  if (const auto* drawn = std::get_if<DrawnRange>(&column.shape)) {
    return build_range_column(column, *drawn, rows, rng, nulls, lanes);
  }
  if (const auto* floats = std::get_if<FloatRange>(&column.shape)) {
    return build_float_range(column, *floats, rows, rng, nulls, lanes);
  }
  if (const auto* decimal = std::get_if<DecimalShape>(&column.shape)) {
    return build_decimal(*decimal, rows, rng, nulls);
  }
  if (const auto* text = std::get_if<TextShape>(&column.shape)) {
    return build_text(column, *text, rows, rng, nulls);
  }
  if (const auto* category = std::get_if<CategoryShape>(&column.shape)) {
    return build_category(*category, rows, rng, nulls, lanes);
  }
  throw std::logic_error("generate_shaped_column: column has no shape");
}

}  // namespace vexal::rowsmith
