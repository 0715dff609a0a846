// How far a column's rows move the shared generator, and moving it over rows
// without building them. A window of a table starts every column where
// generating the whole table would have it stand at the window's first row.
#pragma once

#include "column_generators.h"
#include "column_types.h"
#include "xorshift64.h"

namespace vexal::rowsmith {

// Moves `rng` over the rows of `range` exactly as generate_column would, but
// builds nothing. Without nulls every kind takes a fixed number of draws per
// row, so this is one jump; with nulls the draws of the kinds that draw
// values depend on each row's null decision, so the generator steps through
// them (the kinds whose values come from the row number take exactly one
// decision draw per row and still jump).
void skip_rows(ColumnKind kind, RowRange range, Xorshift64& rng, const NullDecision& nulls);

}  // namespace vexal::rowsmith
