#pragma once
// The coefficients of the Cauchy block code that protects a redundancy block of k
// normal rows with m recovery rows. Recovery row 0 is plain parity (every
// coefficient 1). Rows 1..m-1 take fixed matrices for m = 2..6 and, for m of 7 and
// more, e(r, c) = Y_m[c] / (X[r-1] ^ Y_m[c]) with Y_m[0] = 1.
//
// The decoder must use exactly the encoder's tables. We hold only part of them:
// the first 16 columns of the fixed matrices, X[0..15], Y_7[1..16] and Y_8[1..8].
// Everything else is left at 0 and reported as unknown, so that no recovery is
// ever attempted with a coefficient we would have to guess. When the complete
// tables become available, fill them in below and raise the known counts.

#include <cstdint>

namespace Networking::ErasureCode {

inline constexpr int kMaxRows = 256;             // k + m
inline constexpr int kRowValueCount = 254;       // X[0..253], one per recovery row 1..254
inline constexpr int kColumnValueCount = 30876;  // Y_m[1..255-m] for m = 7..254, one set after another

// Stored rows of the fixed matrix for m = 2..6: m - 1 rows, row stride 256 - m.
const std::uint8_t* fixedMatrix(int m);
inline constexpr int fixedMatrixStride(int m) { return 256 - m; }

// X[0..253] and the sets Y_m (m >= 7), laid out as the encoder lays them out.
const std::uint8_t* rowValues();
const std::uint8_t* columnValues(int m);  // Y_m[1] first
inline constexpr int columnValueOffset(int m) { return 249 * m - (m - 6) * (m - 7) / 2 - 1743; }

// How far our copy of the tables reaches for a block with m recovery rows: the
// number of normal rows c (from 0) and of recovery rows r (from 0, parity
// included) whose coefficients e(r, c) we know.
int knownNormalRows(int m);
int knownRecoveryRows(int m);

// True when every coefficient that recovery row r of a (k, m) block uses is known.
// The parity row needs none.
bool rowIsKnown(int k, int m, int recoveryRow);

// True when e(r, 0) is known to be 1. A block of one normal row can be rebuilt
// only from such a row: there the row is a plain copy of the packet, whether
// the sender copied it or applied the coefficient.
bool rowCopiesFirstColumn(int m, int recoveryRow);

// Writes e(r, c) for r = 1..m-1, c = 0..k-1 row after row (stride k) for m >= 7.
// Rows or columns beyond the known part are written as 0 and must not be used.
void computeCauchyRows(int k, int m, std::uint8_t* out);

}  // namespace Networking::ErasureCode
