#pragma once
// The taper windows of the predictors: 17 rows of 32 entries. Row r holds the
// rising half of a 2r-point Hamming window in its first r columns, the falling
// half in its last r columns and ones between, with
//     w_r(n) = 0.54 - 0.46 cos(2 pi n / (2r - 1)),
//     entry (r, c) = w_r(c) for c < r, w_r(31 - c) for c >= 32 - r, else 1.
// Row 0 is all ones, row 16 the complete 32-point Hamming window. The values are
// evaluated in double precision once; the single-precision table holds them
// rounded to float.

#include <cstddef>

inline constexpr std::size_t kTaperRows = 17;
inline constexpr std::size_t kTaperColumns = 32;

template <typename T>
using TaperTable = T[kTaperRows][kTaperColumns];

// The process-wide tables, computed on first use.
const TaperTable<float>& singleTaperTable();
const TaperTable<double>& doubleTaperTable();
