// How far a column's rows move the shared generator, and moving it over rows
// without building them. A window of a table starts every column where
// generating the whole table would have it stand at the window's first row.
#pragma once

#include "column_generators.h"
#include "column_types.h"
#include "xorshift64.h"

namespace vexal::rowsmith {

// Moves `rng` over the rows of `range` exactly as generate_column would, but
// builds nothing; `nulls` is the column's decision. Without nulls every
// column but binary takes a fixed number of draws per row (the shaped kinds
// too: ranges, Zipf ranks and categories one, decimals one or two, text two),
// so this is one jump; with nulls the draws of the kinds that draw
// values depend on each row's null decision, so the generator steps through
// them (the kinds whose values come from the row number take exactly one
// decision draw per row and still jump).
void skip_rows(const ColumnSpec& column, RowRange range, Xorshift64& rng,
               const NullDecision& nulls);

}  // namespace vexal::rowsmith
