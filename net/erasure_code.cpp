/*
 * Supplies the coefficients of the recovery rows of an erasure code over GF(256), for m recovery
 * rows and k data columns. For m from 2 to 6 they come from stored matrices; from 7 up
 * computeCauchyRows derives them from a row sequence X and a column sequence Y_m. Row 0 is neither
 * stored nor computed, so row r sits at index r - 1 throughout. Entries without a given value are
 * 0, so rowIsKnown has to be asked before a row is used. The tables here are compile-time
 * constants, so threads can share them.
 */
#include "net/erasure_code.h"

#include <array>
#include <cstddef>

#include "net/gf256.h"

namespace Networking::ErasureCode {

namespace {

constexpr int kKnownFixedColumns = 16;
constexpr int kKnownRowValues = 16;

// The given beginnings of the fixed matrices, one line per stored row.
constexpr std::uint8_t kFixedPrefix2[1][16] = {
    {1, 195, 2, 4, 162, 81, 8, 194, 3, 97, 6, 163, 5, 10, 12, 20}};
constexpr std::uint8_t kFixedPrefix3[2][16] = {
    {4, 16, 81, 6, 5, 80, 162, 83, 8, 235, 48, 163, 9, 178, 195, 33},
    {16, 4, 6, 81, 80, 5, 83, 162, 178, 48, 235, 9, 163, 8, 33, 195}};
constexpr std::uint8_t kFixedPrefix4[3][16] = {
    {195, 2, 1, 65, 149, 99, 34, 81, 16, 163, 186, 72, 224, 243, 86, 148},
    {167, 6, 22, 235, 1, 96, 163, 138, 198, 241, 8, 160, 251, 97, 80, 162},
    {81, 154, 192, 4, 2, 162, 146, 34, 73, 163, 230, 186, 1, 46, 194, 182}};
constexpr std::uint8_t kFixedPrefix5[4][16] = {
    {81, 227, 178, 171, 4, 24, 46, 101, 67, 243, 83, 10, 195, 96, 194, 162},
    {229, 4, 32, 162, 227, 213, 10, 102, 48, 44, 12, 46, 11, 6, 14, 171},
    {48, 64, 8, 81, 227, 162, 88, 80, 166, 20, 134, 97, 139, 37, 198, 140},
    {81, 8, 16, 233, 112, 25, 40, 1, 18, 101, 72, 98, 209, 183, 168, 12}};
constexpr std::uint8_t kFixedPrefix6[5][16] = {
    {120, 3, 193, 22, 16, 87, 2, 233, 6, 239, 10, 101, 20, 65, 195, 179},
    {81, 162, 168, 178, 97, 194, 8, 4, 35, 152, 93, 24, 25, 10, 139, 243},
    {195, 48, 66, 64, 97, 41, 102, 71, 201, 6, 194, 100, 8, 15, 227, 19},
    {48, 140, 199, 8, 109, 198, 32, 227, 12, 165, 197, 162, 72, 97, 132, 20},
    {209, 69, 1, 80, 14, 194, 187, 235, 18, 2, 23, 242, 86, 85, 12, 231}};

constexpr std::uint8_t kRowValuePrefix[kKnownRowValues] = {194, 3,   163, 5,   9,   80, 130, 131,
                                                           64,  128, 226, 221, 111, 54, 62,  127};
constexpr std::uint8_t kColumnPrefix7[] = {88, 49, 27, 7, 166, 118, 21, 45, 96, 142, 41, 134, 229, 211, 196, 47};
constexpr std::uint8_t kColumnPrefix8[] = {88, 7, 118, 27, 42, 166, 49, 144};

// Spreads the given beginnings over full rows of 256 - M columns and leaves the rest 0. For M = 5
// the stride is 251, so stored row 2 starts at index 502; lookups through fixedMatrixStride depend
// on the same spacing.
template <int M, std::size_t Rows>
constexpr std::array<std::uint8_t, (M - 1) * (256 - M)> fullFixed(const std::uint8_t (&prefix)[Rows][16]) {
    static_assert(Rows == M - 1);
    std::array<std::uint8_t, (M - 1) * (256 - M)> out{};
    for (std::size_t r = 0; r < Rows; ++r)
        for (int c = 0; c < kKnownFixedColumns; ++c) out[r * (256 - M) + c] = prefix[r][c];
    return out;
}

constexpr auto kFixed2 = fullFixed<2>(kFixedPrefix2);
constexpr auto kFixed3 = fullFixed<3>(kFixedPrefix3);
constexpr auto kFixed4 = fullFixed<4>(kFixedPrefix4);
constexpr auto kFixed5 = fullFixed<5>(kFixedPrefix5);
constexpr auto kFixed6 = fullFixed<6>(kFixedPrefix6);

constexpr std::array<std::uint8_t, kRowValueCount> makeRowValues() {
    std::array<std::uint8_t, kRowValueCount> out{};
    for (int i = 0; i < kKnownRowValues; ++i) out[i] = kRowValuePrefix[i];
    return out;
}

constexpr std::array<std::uint8_t, kColumnValueCount> makeColumnValues() {
    std::array<std::uint8_t, kColumnValueCount> out{};
    for (std::size_t i = 0; i < sizeof kColumnPrefix7; ++i) out[columnValueOffset(7) + i] = kColumnPrefix7[i];
    for (std::size_t i = 0; i < sizeof kColumnPrefix8; ++i) out[columnValueOffset(8) + i] = kColumnPrefix8[i];
    return out;
}

constexpr auto kRowValues = makeRowValues();
constexpr auto kColumnValues = makeColumnValues();

// Each m owns 255 - m entries, back to back: m = 7 takes 248, so m = 8 starts at 248, and the
// single entry of m = 254 ends the array.
static_assert(columnValueOffset(7) == 0 && columnValueOffset(8) == 248);
static_assert(columnValueOffset(254) + (255 - 254) == kColumnValueCount);

// Y_m[1..n] known for these m; Y_m[0] = 1 is part of the rule and always known.
int knownColumnValues(int m) {
    if (m == 7) return static_cast<int>(sizeof kColumnPrefix7);
    if (m == 8) return static_cast<int>(sizeof kColumnPrefix8);
    return 0;
}

}  // namespace

// The result points at recovery row 1, column 0, in static storage, so the caller never frees it.
const std::uint8_t* fixedMatrix(int m) {
    switch (m) {
        case 2: return kFixed2.data();
        case 3: return kFixed3.data();
        case 4: return kFixed4.data();
        case 5: return kFixed5.data();
        case 6: return kFixed6.data();
        default: return nullptr;
    }
}

const std::uint8_t* rowValues() { return kRowValues.data(); }

// Y_m[0] is not stored, so index 0 of the result is Y_m[1]. For m = 255 no entry would be left,
// hence the upper limit.
const std::uint8_t* columnValues(int m) {
    if (m < 7 || m > 254) return nullptr;
    return kColumnValues.data() + columnValueOffset(m);
}

// Counts the data columns with known coefficients: 16 for m = 2 to 6, 1 + 16 = 17 for m = 7, 1 + 8
// = 9 for m = 8, and just column 0 above that.
int knownNormalRows(int m) {
    if (m <= 1) return kMaxRows;  // parity only
    if (m <= 6) return kKnownFixedColumns;
    return 1 + knownColumnValues(m);
}

// Row 0 is counted too, so the 16 known row values reach 17 rows: m = 10 gives 10, m = 30 gives
// 17.
int knownRecoveryRows(int m) {
    if (m <= 6) return m < 1 ? 0 : m;
    return m < 1 + kKnownRowValues ? m : 1 + kKnownRowValues;
}

// Beyond row 0, a row must be known across all k columns: with m = 8, row 3 is known for k = 9 but
// not for k = 12.
bool rowIsKnown(int k, int m, int recoveryRow) {
    if (recoveryRow == 0) return true;
    return recoveryRow < knownRecoveryRows(m) && k <= knownNormalRows(m);
}

bool rowCopiesFirstColumn(int m, int recoveryRow) {
    if (recoveryRow == 0) return true;
    // For m up to 1 this returns before fixedMatrix, whose result would be null.
    if (recoveryRow < 0 || recoveryRow >= knownRecoveryRows(m) || knownNormalRows(m) < 1) return false;
    // The stored row for m = 2 starts with 1, so its row 1 qualifies; both stored rows for m = 3
    // start with other values and do not.
    if (m <= 6) return fixedMatrix(m)[static_cast<std::size_t>(recoveryRow - 1) * fixedMatrixStride(m)] == 1;
    // Y_m[0] = 1, so e(r, 0) = 1 / (X[r-1] ^ 1), which is 1 only for X[r-1] = 0.
    return rowValues()[recoveryRow - 1] == 0;
}

// Needs m of at least 7, because below that columnValues gives null while 16 columns count as
// known. out must hold (m - 1) × k bytes; its rows are packed k apart, not 256 - m apart as in the
// fixed matrices.
void computeCauchyRows(int k, int m, std::uint8_t* out) {
    const std::uint8_t* x = rowValues();
    const std::uint8_t* y = columnValues(m);
    const int knownRows = knownRecoveryRows(m);
    const int knownColumns = knownNormalRows(m);
    for (int r = 1; r < m; ++r) {
        std::uint8_t* row = out + static_cast<std::size_t>(r - 1) * k;
        for (int c = 0; c < k; ++c) {
            // This test also keeps y from being read beyond its given values.
            if (r >= knownRows || c >= knownColumns) {
                row[c] = 0;
                continue;
            }
            const std::uint8_t yc = c == 0 ? 1 : y[c - 1];
            // The known row values differ from 1 and from the known column values, so the divisor
            // is never 0. For r = 2 and c = 0 this is 1 / (3 ^ 1) = 1 / 2 in the field.
            row[c] = GfTables::div(yc, static_cast<std::uint8_t>(x[r - 1] ^ yc));
        }
    }
}

}  // namespace Networking::ErasureCode
