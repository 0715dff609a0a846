// Builders of the columns that carry parameters: integer, float, date and
// timestamp ranges (uniform or Zipf-skewed), decimals, varchar and nvarchar
// text, and categories. generate_column hands every column with a shape to
// generate_shaped_column, so the whole-batch and the streaming paths build
// them with the same code.
#pragma once

#include <arrow/type_fwd.h>

#include <memory>

#include "column_generators.h"
#include "column_types.h"
#include "xorshift64.h"

namespace vexal::rowsmith {

// The characters of varchar text, indexed by the low six bits of a byte.
inline constexpr char kAscii64[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789 .";

// The code points of nvarchar text, indexed by the low six bits of a byte:
// 24 ASCII letters, digits and the space, 16 accented Latin letters, 8 Greek,
// 8 Cyrillic, 6 CJK ideographs and 2 emoji (which take two UTF-16 units).
inline constexpr char32_t kNChars64[64] = {
    U'A',          U'B',          U'C',      U'D',      U'E',      U'F',      U'G', U'H',  // ASCII
    U'a',          U'b',          U'c',      U'd',      U'e',      U'f',      U'g', U'h',  //
    U'0',          U'1',          U'2',      U'3',      U'4',      U'5',      U'6', U' ',  //
    U'\u00E9',     U'\u00FC',     U'\u00F1', U'\u00F8', U'\u00E7', U'\u00E5',  // é ü ñ ø ç å
    U'\u00DF',     U'\u0142',     U'\u00E0', U'\u00E8', U'\u00F6', U'\u00E4',  // ß ł à è ö ä
    U'\u00C9',     U'\u00DC',     U'\u00D1', U'\u00D8',                        // É Ü Ñ Ø
    U'\u03B1',     U'\u03B2',     U'\u03B3', U'\u03B4',                        // α β γ δ
    U'\u03BB',     U'\u03BC',     U'\u03C0', U'\u03A9',                        // λ μ π Ω
    U'\u0430',     U'\u0431',     U'\u0432', U'\u0433',                        // а б в г
    U'\u0434',     U'\u0436',     U'\u044F', U'\u0416',                        // д ж я Ж
    U'\u65E5',     U'\u672C',     U'\u4E2D', U'\u6587', U'\u5B57', U'\u8A9E',  // 日 本 中 文 字 語
    U'\U0001F600', U'\U0001F680',                                              // 😀 🚀
};

// Rows `range` of a column whose shape is set; the same contract as
// generate_column, `nulls` being the column's own decision.
std::shared_ptr<arrow::Array> generate_shaped_column(const ColumnSpec& column, RowRange range,
                                                     Xorshift64& rng, const NullDecision& nulls,
                                                     LaneSplit& lanes);

}  // namespace vexal::rowsmith
