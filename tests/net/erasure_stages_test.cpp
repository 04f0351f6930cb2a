// The solving stages of the erasure decoder against plain reference versions kept
// here: the windowed stages must give exactly what the plain ones give, on random
// invertible and random triangular bit matrices, with sub-blocks at odd addresses
// and of awkward sizes.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "net/erasure_decoder.h"
#include "net/gf256.h"
#include "erasure_test_support.h"

namespace {

using namespace Networking;
using erasure_test::Bytes;
using erasure_test::GuardedBuffer;

// ---- Plain reference versions ------------------------------------------------

using BoolMatrix = std::vector<std::vector<std::uint8_t>>;  // [row][column], 0 or 1

// Compares the decoder's stages with simple models that work one bit or one row at a time. The
// stages form a chain: known normal rows are XORed out of the recovery blocks, elimination turns
// the bit matrix triangular while transforming the data, and back substitution finishes the
// unknowns, so elimination has to run first. Reference functions act on vectors of rows, while
// System lays the same rows out as blocks of eight sub-blocks with a packed matrix and window
// tables, and converts both ways. Doubling in the field, defined here, is what expands a
// coefficient into its eight bit rows.
std::uint8_t twiceRef(std::uint8_t v) { return static_cast<std::uint8_t>((v << 1) ^ ((v & 0x80) ? 0x87 : 0)); }

// Removes e * D from R, sub-block by sub-block, bit by bit, as the code defines it.
void subtractRef(std::vector<Bytes>& recovery, const std::vector<Bytes>& normal,
                 const std::vector<std::vector<std::uint8_t>>& e, int s) {
    // Subtraction and addition are both XOR in this field, so removing a contribution is the same
    // operation as adding it.
    for (std::size_t r = 0; r < recovery.size(); ++r)
        for (std::size_t c = 0; c < normal.size(); ++c) {
            std::uint8_t v = e[r][c];
            // At step t, v equals e * 2^t, and its set bits name the sub-blocks of D that go into
            // sub-block t of R. For e = 2, step 6 has v = 0x80 and takes sub-block 7; step 7 has v
            // = 0x87 and takes 0, 1, 2 and 7.
            for (int t = 0; t < 8; ++t, v = twiceRef(v))
                for (int i = 0; i < 8; ++i)
                    if (v & (1 << i))
                        for (int x = 0; x < s; ++x) recovery[r][t * s + x] ^= normal[c][i * s + x];
        }
}

// Row reduction with the lowest-row pivot rule: multipliers kept below the
// diagonal, rows exchanged whole, data exchanged alongside but not combined.
void factorRef(BoolMatrix& a, std::vector<Bytes>& rows) {
    const int n = static_cast<int>(a.size());
    // The last column is left out because no row lies below it to be cleared.
    for (int col = 0; col < n - 1; ++col) {
        int pivot = col;
        while (pivot < n && !a[pivot][col]) ++pivot;
        // Without a pivot, the column is already zero from the diagonal down, so there is nothing
        // to exchange or combine.
        if (pivot == n) continue;
        // The whole row moves, including multipliers stored left of col, so they stay with the
        // data row they belong to. forwardRef relies on this when it applies them after all
        // exchanges.
        std::swap(a[col], a[pivot]);
        std::swap(rows[col], rows[pivot]);
        // Rows between col and pivot have a zero in this column, and row pivot now holds the old
        // row col, which had a zero too if it moved. With col 1 and pivot 3, only rows from 4 on
        // can need work. Combining starts at col + 1, which leaves the 1 at a[r][col] in place as
        // the multiplier.
        for (int r = pivot + 1; r < n; ++r)
            if (a[r][col])
                for (int c = col + 1; c < n; ++c) a[r][c] ^= a[col][c];
    }
}

// Applies the multipliers that factorRef left below the diagonal. Columns go upwards, so row c has
// received all its own corrections before it is XORed into later rows.
void forwardRef(const BoolMatrix& a, std::vector<Bytes>& rows) {
    const int n = static_cast<int>(a.size());
    for (int c = 0; c < n; ++c)
        for (int r = c + 1; r < n; ++r)
            if (a[r][c])
                for (std::size_t x = 0; x < rows[r].size(); ++x) rows[r][x] ^= rows[c][x];
}

// Solves the upper triangle from the last column back, so row c is final when it is removed from
// the rows above. The diagonal is taken as 1 and never read, and bits below it are ignored, so
// leftover multipliers do no harm. Column 0 has nothing above it.
void backRef(const BoolMatrix& a, std::vector<Bytes>& rows) {
    const int n = static_cast<int>(a.size());
    for (int c = n - 1; c >= 1; --c)
        for (int r = 0; r < c; ++r)
            if (a[r][c])
                for (std::size_t x = 0; x < rows[r].size(); ++x) rows[r][x] ^= rows[c][x];
}

// ---- Fixtures: recovery blocks at odd addresses, packed bit matrices, tables ----

struct System {
    int count;  // recovery blocks; 8 * count rows and columns
    int s;
    // Rounded up to whole 64-bit words: 5 blocks give 40 columns in one word, 9 blocks give 72
    // columns in two.
    int wordsPerRow;
    std::vector<std::unique_ptr<GuardedBuffer>> buffers;
    std::vector<ErasureBlock> records;
    // Points into records, so records must not grow once this is filled.
    std::vector<ErasureBlock*> list;
    // Row by row; column c is bit c % 64 of word c / 64 within its row.
    std::vector<std::uint64_t> bits;
    std::unique_ptr<GuardedBuffer> scratch;
    WindowTable tableStorage[2];
    // Points into this object's own tableStorage, so a System has to stay where it was
    // constructed; in a moved one these pointers would still refer to the old object.
    WindowTable* tables[2];

    System(int count, int s) : count(count), s(s), wordsPerRow((8 * count + 63) / 64) {
        for (int i = 0; i < count; ++i) {
            // Requests the offsets 1, 3, 5 up to 13 and then starts again, so neighbouring blocks
            // differ in alignment.
            buffers.push_back(std::make_unique<GuardedBuffer>(8 * s, 1 + 2 * (i % 7)));
            records.push_back({buffers.back()->data(), static_cast<std::uint8_t>(i)});
        }
        // A separate loop, because push_back above may move the records and leave earlier pointers
        // dangling.
        for (auto& r : records) list.push_back(&r);
        bits.assign(static_cast<std::size_t>(8 * count) * wordsPerRow, 0);
        scratch = std::make_unique<GuardedBuffer>(22 * s, 7);
        for (int w = 0; w < 2; ++w) {
            int slot = 0;
            // Each table gets its own eleven slots of s bytes: table 0 uses slots 0 to 10 and
            // table 1 slots 11 to 21.
            for (int e : {3, 5, 6, 7, 9, 10, 11, 12, 13, 14, 15})
                tableStorage[w].entry[e] = scratch->data() + (11 * w + slot++) * s;
            tables[w] = &tableStorage[w];
        }
    }

    int n() const { return 8 * count; }

    void setRows(const std::vector<Bytes>& rows) {
        // Matrix row t is sub-block t % 8 of block t / 8: row 13 starts at byte 5 * s of block 1.
        for (int t = 0; t < n(); ++t) std::copy(rows[t].begin(), rows[t].end(), records[t / 8].data + (t % 8) * s);
    }
    // Copies the rows out in the order of records, not of list, so an exchange made by a stage
    // must appear in the data at the row's new position.
    std::vector<Bytes> rows() const {
        std::vector<Bytes> out;
        for (int t = 0; t < n(); ++t) {
            const std::uint8_t* p = records[t / 8].data + (t % 8) * s;
            out.emplace_back(p, p + s);
        }
        return out;
    }
    void setMatrix(const BoolMatrix& a) {
        // Clears the spare columns as well, so setSpareColumns has to be called after this.
        std::fill(bits.begin(), bits.end(), 0);
        for (int r = 0; r < n(); ++r)
            for (int c = 0; c < n(); ++c)
                if (a[r][c]) bits[r * wordsPerRow + c / 64] |= std::uint64_t{1} << (c % 64);
    }
    // Ones in the spare columns (beyond n) of the rows of block `block`, as the
    // parity row leaves them.
    void setSpareColumns(int block) {
        // With 5 blocks this sets columns 40 to 63. With 8, 16 or 64 blocks the words are full and
        // nothing is set.
        for (int r = 8 * block; r < 8 * block + 8; ++r)
            for (int c = n(); c < 64 * wordsPerRow; ++c) bits[r * wordsPerRow + c / 64] |= std::uint64_t{1} << (c % 64);
    }
    // Reads only the first n columns, so whatever a stage leaves in the spare ones does not enter
    // a comparison.
    BoolMatrix matrix() const {
        BoolMatrix a(n(), std::vector<std::uint8_t>(n()));
        for (int r = 0; r < n(); ++r)
            for (int c = 0; c < n(); ++c) a[r][c] = (bits[r * wordsPerRow + c / 64] >> (c % 64)) & 1;
        return a;
    }
    bool guardsIntact() {
        for (auto& b : buffers)
            if (!b->guardsIntact()) return false;
        return scratch->guardsIntact();
    }
};

// May well be singular; tests that need a unique solution use randomInvertible instead.
BoolMatrix randomMatrix(int n, std::mt19937& rng) {
    BoolMatrix a(n, std::vector<std::uint8_t>(n));
    for (auto& row : a)
        for (auto& bit : row) bit = rng() & 1;
    return a;
}

// P L U with random unit triangles and a random row order: always invertible, and
// any invertible matrix can come out.
BoolMatrix randomInvertible(int n, std::mt19937& rng) {
    BoolMatrix lower = randomMatrix(n, rng), upper = randomMatrix(n, rng);
    for (int r = 0; r < n; ++r)
        for (int c = 0; c < n; ++c) {
            if (c > r) lower[r][c] = 0;
            if (c < r) upper[r][c] = 0;
        }
    // Ones on both diagonals make each triangle invertible, and therefore their product too.
    for (int i = 0; i < n; ++i) lower[i][i] = upper[i][i] = 1;
    BoolMatrix a(n, std::vector<std::uint8_t>(n, 0));
    // The loops skip the zero halves: lower has nothing right of column r, and upper row j nothing
    // left of column j.
    for (int r = 0; r < n; ++r)
        for (int j = 0; j <= r; ++j)
            if (lower[r][j])
                for (int c = j; c < n; ++c) a[r][c] ^= upper[j][c];
    // Before the shuffle, elimination would find each pivot on the diagonal already. Reordering
    // the rows keeps the matrix invertible but makes searches and exchanges necessary.
    std::shuffle(a.begin(), a.end(), rng);
    return a;
}

std::vector<Bytes> randomRows(int n, int s, std::mt19937& rng) {
    std::vector<Bytes> rows(n, Bytes(s));
    for (auto& r : rows) erasure_test::fillRandom(r.data(), s, rng);
    return rows;
}

// Computes A x over bits, where a sum of rows is their XOR. The row size is taken from x[0], so x
// needs at least one row, though that row may be empty.
std::vector<Bytes> multiply(const BoolMatrix& a, const std::vector<Bytes>& x) {
    std::vector<Bytes> v(a.size(), Bytes(x[0].size(), 0));
    for (std::size_t r = 0; r < a.size(); ++r)
        for (std::size_t c = 0; c < a.size(); ++c)
            if (a[r][c])
                for (std::size_t i = 0; i < x[c].size(); ++i) v[r][i] ^= x[c][i];
    return v;
}

struct Shape {
    int count;
    int s;
};

// Block counts on both sides of the word boundaries (8, 16, 64 blocks per word
// row), sub-blocks below a word, odd, just around 128 bytes and at the maximum.
const Shape kShapes[] = {{3, 13}, {4, 1},   {5, 0},  {5, 1},   {5, 7},  {5, 128}, {6, 129}, {7, 135},
                         {8, 125}, {9, 16}, {9, 512}, {12, 3}, {16, 13}, {17, 5}, {20, 510}, {33, 2},
                         {64, 1},  {65, 1}};

TEST(ErasureStages, WindowedEliminationEqualsPlainFactorisationAndForwardSubstitution) {
    std::mt19937 rng(1234);
    for (const Shape& shape : kShapes) {
        SCOPED_TRACE(testing::Message() << "count=" << shape.count << " s=" << shape.s);
        System sys(shape.count, shape.s);
        const BoolMatrix a = randomInvertible(sys.n(), rng);
        const std::vector<Bytes> v = randomRows(sys.n(), shape.s, rng);
        sys.setMatrix(a);
        // Puts ones beyond column n into the rows of a middle block, so a stage that took them for
        // real columns would give a different result.
        sys.setSpareColumns(shape.count / 2);
        sys.setRows(v);

        ErasureDecoder::eliminateWindowed(shape.count, sys.bits.data(), sys.list.data(), sys.wordsPerRow, shape.s,
                                          sys.tables);

        BoolMatrix expectedMatrix = a;
        std::vector<Bytes> expectedRows = v;
        // Must come before forwardRef, which needs the final row order and the stored multipliers.
        factorRef(expectedMatrix, expectedRows);
        forwardRef(expectedMatrix, expectedRows);
        // Compares the entire matrix, so the pivot choice and the multipliers left below the
        // diagonal have to match, not only the transformed data.
        EXPECT_EQ(sys.matrix(), expectedMatrix);
        EXPECT_EQ(sys.rows(), expectedRows);
        EXPECT_TRUE(sys.guardsIntact());
    }
}

TEST(ErasureStages, WindowedBackSubstitutionEqualsPlainOnRandomTriangles) {
    std::mt19937 rng(99);
    for (const Shape& shape : kShapes) {
        SCOPED_TRACE(testing::Message() << "count=" << shape.count << " s=" << shape.s);
        System sys(shape.count, shape.s);
        // Random bits everywhere: the stage may read only those above the diagonal.
        const BoolMatrix a = randomMatrix(sys.n(), rng);
        const std::vector<Bytes> y = randomRows(sys.n(), shape.s, rng);
        sys.setMatrix(a);
        sys.setRows(y);
        // Copies the packed words themselves, so the check below would also notice a change in the
        // spare columns.
        const std::vector<std::uint64_t> before = sys.bits;

        ErasureDecoder::backSubstituteWindowed(shape.count, sys.bits.data(), sys.list.data(), sys.wordsPerRow,
                                               shape.s, sys.tables);

        std::vector<Bytes> expected = y;
        // Only the bits above the diagonal of the random matrix count here, which lets the same
        // matrix serve both sides although it is not triangular.
        backRef(a, expected);
        EXPECT_EQ(sys.rows(), expected);
        EXPECT_EQ(sys.bits, before);
        EXPECT_TRUE(sys.guardsIntact());
    }
}

// Both solvers take A x = v back to x: the windowed pair and the plain pair.
TEST(ErasureStages, BothSolversRecoverTheUnknownsOfRandomInvertibleSystems) {
    std::mt19937 rng(5);
    for (const Shape& shape : kShapes) {
        SCOPED_TRACE(testing::Message() << "count=" << shape.count << " s=" << shape.s);
        const int n = 8 * shape.count;
        const BoolMatrix a = randomInvertible(n, rng);
        const std::vector<Bytes> x = randomRows(n, shape.s, rng);
        // Building v from a chosen x gives the right answer in advance, so the solvers are checked
        // without a reference inverse.
        const std::vector<Bytes> v = multiply(a, x);

        System windowed(shape.count, shape.s);
        windowed.setMatrix(a);
        windowed.setRows(v);
        ErasureDecoder::eliminateWindowed(shape.count, windowed.bits.data(), windowed.list.data(),
                                          windowed.wordsPerRow, shape.s, windowed.tables);
        // Takes the matrix just as elimination leaves it, multipliers below the diagonal included,
        // so it must look only above the diagonal.
        ErasureDecoder::backSubstituteWindowed(shape.count, windowed.bits.data(), windowed.list.data(),
                                               windowed.wordsPerRow, shape.s, windowed.tables);
        EXPECT_EQ(windowed.rows(), x);

        // A fresh System, since the windowed run has overwritten its own matrix and rows.
        System plain(shape.count, shape.s);
        plain.setMatrix(a);
        plain.setSpareColumns(0);
        plain.setRows(v);
        ErasureDecoder::eliminate(shape.count, plain.bits.data(), plain.list.data(), plain.wordsPerRow, shape.s);
        // The plain elimination leaves a unit upper triangle.
        const BoolMatrix u = plain.matrix();
        // Unlike the windowed stage, this one clears the entries below the diagonal instead of
        // keeping multipliers there.
        for (int r = 0; r < n; ++r)
            for (int c = 0; c <= r; ++c) ASSERT_EQ(u[r][c], r == c ? 1 : 0) << r << "," << c;
        ErasureDecoder::backSubstitute(shape.count, plain.bits.data(), plain.list.data(), plain.wordsPerRow, shape.s);
        EXPECT_EQ(plain.rows(), x);
        EXPECT_TRUE(windowed.guardsIntact());
        EXPECT_TRUE(plain.guardsIntact());
    }
}

TEST(ErasureStages, PlainSolverOnTheSmallSystemsItServes) {
    std::mt19937 rng(17);
    // Up to 4 blocks means at most 32 columns, so each matrix row fits in one word with spare
    // columns left over.
    for (int count = 1; count <= 4; ++count) {
        // With s = 0 the rows are empty, and the run shows only that the stages finish and leave
        // the guard bytes alone.
        for (int s : {0, 1, 13, 125, 512}) {
            SCOPED_TRACE(testing::Message() << "count=" << count << " s=" << s);
            const int n = 8 * count;
            const BoolMatrix a = randomInvertible(n, rng);
            const std::vector<Bytes> x = randomRows(n, s, rng);
            System sys(count, s);
            sys.setMatrix(a);
            // Marks the last block's rows: for count 1 these are columns 8 to 63 of rows 0 to 7.
            sys.setSpareColumns(count - 1);
            sys.setRows(multiply(a, x));
            ErasureDecoder::eliminate(count, sys.bits.data(), sys.list.data(), sys.wordsPerRow, s);
            ErasureDecoder::backSubstitute(count, sys.bits.data(), sys.list.data(), sys.wordsPerRow, s);
            EXPECT_EQ(sys.rows(), x);
            EXPECT_TRUE(sys.guardsIntact());
        }
    }
}

// A column without a pivot is passed over silently; the stages still finish and
// touch nothing outside their ranges.
TEST(ErasureStages, SingularMatricesAreSolvedAsFarAsTheyGoWithoutHarm) {
    std::mt19937 rng(3);
    // Covers the plain solver with 2 blocks, and the windowed one with 5 blocks in one word per
    // row and 9 blocks in two.
    for (int count : {2, 5, 9}) {
        System sys(count, 9);
        BoolMatrix a = randomMatrix(sys.n(), rng);
        // An all-zero column makes the matrix singular for certain, whatever the other random bits
        // are.
        for (auto& row : a) row[3] = 0;
        sys.setMatrix(a);
        sys.setRows(randomRows(sys.n(), 9, rng));
        if (count >= 3) {
            ErasureDecoder::eliminateWindowed(count, sys.bits.data(), sys.list.data(), sys.wordsPerRow, 9, sys.tables);
            ErasureDecoder::backSubstituteWindowed(count, sys.bits.data(), sys.list.data(), sys.wordsPerRow, 9,
                                                   sys.tables);
        } else {
            ErasureDecoder::eliminate(count, sys.bits.data(), sys.list.data(), sys.wordsPerRow, 9);
            ErasureDecoder::backSubstitute(count, sys.bits.data(), sys.list.data(), sys.wordsPerRow, 9);
        }
        // Exchanging or XORing rows cannot produce a one in a column of zeros, so the diagonal
        // entry stays 0. The data is not compared, because no unique solution exists.
        EXPECT_EQ(sys.matrix()[3][3], 0);
        EXPECT_TRUE(sys.guardsIntact());
    }
}

// ---- Subtraction of the received normal rows ---------------------------------

struct SubtractCase {
    int normalCount;
    int recoveryCount;
    int s;
};

TEST(ErasureStages, WindowedSubtractionEqualsPlainAndTheBitByBitModel) {
    std::mt19937 rng(77);
    const SubtractCase cases[] = {{1, 1, 1}, {3, 2, 13}, {1, 5, 0}, {4, 5, 7}, {10, 6, 128}, {2, 7, 129},
                                  {5, 9, 135}, {16, 6, 512}, {3, 12, 125}};
    for (const SubtractCase& tc : cases) {
        SCOPED_TRACE(testing::Message() << "normal=" << tc.normalCount << " recovery=" << tc.recoveryCount
                                        << " s=" << tc.s);
        // k is the number of normal rows in the whole code; as many recovery blocks arrive as
        // normal rows are absent.
        const int k = tc.normalCount + tc.recoveryCount;
        // Two more recovery rows exist than are used, so the shuffle may pick or leave out the
        // parity row.
        const int m = tc.recoveryCount + 2;
        // A random non-zero coefficient matrix with some ones; rows 1..m-1, stride k + 3.
        const int stride = k + 3;
        // One row fewer than m, because the parity row, number k, has no stored coefficients.
        std::vector<std::uint8_t> matrix((m - 1) * stride);
        // Values run from 1 to 255, never 0. Ones are made more frequent than chance would give,
        // so that the element which copies sub-blocks unchanged turns up often.
        for (auto& e : matrix) e = static_cast<std::uint8_t>(rng() % 7 == 0 ? 1 : 1 + rng() % 255);

        // Normal rows in shuffled order, recovery rows k..k+m-1 with the parity row among them.
        std::vector<int> normalRows(k);
        for (int i = 0; i < k; ++i) normalRows[i] = i;
        std::shuffle(normalRows.begin(), normalRows.end(), rng);
        // Keeps an arbitrary subset in arbitrary order, so a coefficient's column must come from a
        // block's row number and not from its place in the list.
        normalRows.resize(tc.normalCount);
        std::vector<int> recoveryRows(m);
        for (int r = 0; r < m; ++r) recoveryRows[r] = k + r;
        std::shuffle(recoveryRows.begin(), recoveryRows.end(), rng);
        recoveryRows.resize(tc.recoveryCount);

        std::vector<Bytes> normalData = randomRows(tc.normalCount, 8 * tc.s, rng);
        std::vector<Bytes> recoveryData = randomRows(tc.recoveryCount, 8 * tc.s, rng);
        std::vector<std::vector<std::uint8_t>> e(tc.recoveryCount, std::vector<std::uint8_t>(tc.normalCount));
        // Row k counts as all ones, and row k + 1 reads stored row 0. With k = 9 and stride 12,
        // recovery row 11 and normal row 2 use matrix[1 * 12 + 2], entry 14.
        for (int r = 0; r < tc.recoveryCount; ++r)
            for (int c = 0; c < tc.normalCount; ++c)
                e[r][c] = recoveryRows[r] == k ? 1 : matrix[(recoveryRows[r] - k - 1) * stride + normalRows[c]];
        std::vector<Bytes> expected = recoveryData;
        subtractRef(expected, normalData, e, tc.s);

        // Each variant starts from fresh copies of the same data, because the stage changes the
        // recovery blocks in place.
        for (bool windowed : {false, true}) {
            SCOPED_TRACE(windowed ? "windowed" : "plain");
            std::vector<std::unique_ptr<GuardedBuffer>> buffers;
            std::vector<ErasureBlock> normal, recovery;
            for (int c = 0; c < tc.normalCount; ++c) {
                // Normal and recovery blocks cycle through different offsets, so their relative
                // alignment varies from pair to pair.
                buffers.push_back(std::make_unique<GuardedBuffer>(8 * tc.s, 1 + c % 5));
                std::copy(normalData[c].begin(), normalData[c].end(), buffers.back()->data());
                normal.push_back({buffers.back()->data(), static_cast<std::uint8_t>(normalRows[c])});
            }
            for (int r = 0; r < tc.recoveryCount; ++r) {
                buffers.push_back(std::make_unique<GuardedBuffer>(8 * tc.s, 3 + r % 4));
                std::copy(recoveryData[r].begin(), recoveryData[r].end(), buffers.back()->data());
                recovery.push_back({buffers.back()->data(), static_cast<std::uint8_t>(recoveryRows[r])});
            }
            // The pointer lists are made only after both vectors are complete, since growing them
            // could move the blocks' records.
            std::vector<ErasureBlock*> normalList, recoveryList;
            for (auto& b : normal) normalList.push_back(&b);
            for (auto& b : recovery) recoveryList.push_back(&b);
            // Only its window tables and their scratch space are used here; its own block and
            // matrix play no part.
            System tables(1, tc.s);

            if (windowed)
                ErasureDecoder::subtractKnownWindowed(normalList.data(), tc.normalCount, recoveryList.data(),
                                                      tc.recoveryCount, matrix.data(), stride, tc.s, tables.tables);
            else
                ErasureDecoder::subtractKnown(normalList.data(), tc.normalCount, recoveryList.data(), tc.recoveryCount,
                                              matrix.data(), stride, tc.s);

            for (int r = 0; r < tc.recoveryCount; ++r)
                EXPECT_EQ(Bytes(recovery[r].data, recovery[r].data + 8 * tc.s), expected[r]) << "recovery " << r;
            // The normal blocks are inputs only and must come out unchanged.
            for (int c = 0; c < tc.normalCount; ++c)
                EXPECT_EQ(Bytes(normal[c].data, normal[c].data + 8 * tc.s), normalData[c]) << "normal " << c;
            for (auto& b : buffers) EXPECT_TRUE(b->guardsIntact());
            EXPECT_TRUE(tables.guardsIntact());
        }
    }
}

// The worked elements: which sub-blocks of a normal row D reach sub-block i of R.
TEST(ErasureStages, WorkedElementsMoveTheSubBlocksTheCodeNames) {
    struct Worked {
        std::uint8_t element;
        // The sub-blocks of D whose XOR forms each sub-block of R, listed from output 0 to 7.
        std::vector<std::vector<int>> sources;  // per output sub-block
    };
    // The last output shows the reduction: 2 * 2^7 = 0x100 becomes 0x87, bits 0, 1, 2 and 7, while
    // 3 * 2^7 = 0x180 becomes 0x07, so sub-block 7 drops out.
    const Worked worked[] = {
        {1, {{0}, {1}, {2}, {3}, {4}, {5}, {6}, {7}}},
        {2, {{1}, {2}, {3}, {4}, {5}, {6}, {7}, {0, 1, 2, 7}}},
        {3, {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 6}, {6, 7}, {0, 1, 2}}},
    };
    const int s = 3;
    Bytes d(8 * s);
    // Each sub-block carries its own bit, and the position within it is added from bit 5 up: byte
    // 7 is sub-block 2, position 1, so 0x04 ^ 0x20 = 0x24. At position 0 an XOR of sub-blocks
    // spells out which ones were used, as in 0x87 for 0, 1, 2 and 7.
    for (int i = 0; i < 8 * s; ++i) d[i] = static_cast<std::uint8_t>(1 << (i / s) ^ (i % s) << 5);
    for (const Worked& w : worked) {
        for (bool windowed : {false, true}) {
            SCOPED_TRACE(testing::Message() << "element " << int(w.element) << (windowed ? " windowed" : " plain"));
            // The recovery block starts at zero, so afterwards it holds the contribution of D
            // alone.
            Bytes normalData = d, recoveryData(8 * s, 0);
            // Recovery row k + 1 (k = 2) reads the first stored row; column = normal row 0.
            const std::uint8_t matrix[1] = {w.element};
            // One normal and one recovery block add up to k = 2, which makes row 3 the first
            // recovery row after the parity row.
            ErasureBlock normal{normalData.data(), 0}, recovery{recoveryData.data(), 3};
            ErasureBlock* normalList[] = {&normal};
            ErasureBlock* recoveryList[] = {&recovery};
            System tables(1, s);
            if (windowed)
                ErasureDecoder::subtractKnownWindowed(normalList, 1, recoveryList, 1, matrix, 1, s, tables.tables);
            else
                ErasureDecoder::subtractKnown(normalList, 1, recoveryList, 1, matrix, 1, s);
            for (int i = 0; i < 8; ++i) {
                Bytes expected(s, 0);
                for (int src : w.sources[i])
                    for (int x = 0; x < s; ++x) expected[x] ^= d[src * s + x];
                EXPECT_EQ(Bytes(recoveryData.begin() + i * s, recoveryData.begin() + (i + 1) * s), expected)
                    << "sub-block " << i;
            }
        }
    }
}

// The parity row takes every normal row whole and never reads the matrix.
TEST(ErasureStages, ParityRowTakesNormalRowsWholeWhateverTheMatrixHolds) {
    const int s = 5;
    std::mt19937 rng(8);
    std::vector<Bytes> normalData = randomRows(3, 8 * s, rng);
    for (bool windowed : {false, true}) {
        Bytes recoveryData(8 * s, 0);
        // Row 1 is the absent one, so the three normal rows and one recovery row together give k =
        // 4.
        std::vector<ErasureBlock> normal = {{normalData[0].data(), 0}, {normalData[1].data(), 2}, {normalData[2].data(), 3}};
        ErasureBlock recovery{recoveryData.data(), 4};  // k = 4: row 4 is the parity row
        ErasureBlock* normalList[] = {&normal[0], &normal[1], &normal[2]};
        ErasureBlock* recoveryList[] = {&recovery};
        System tables(1, s);
        // Passing a null matrix with stride 0 means that any attempt to read a coefficient would
        // fail instead of going unnoticed.
        if (windowed)
            ErasureDecoder::subtractKnownWindowed(normalList, 3, recoveryList, 1, nullptr, 0, s, tables.tables);
        else
            ErasureDecoder::subtractKnown(normalList, 3, recoveryList, 1, nullptr, 0, s);
        // With a coefficient of 1 no sub-block changes place, so the result is a straight XOR of
        // the three blocks, byte by byte.
        for (int i = 0; i < 8 * s; ++i)
            EXPECT_EQ(recoveryData[i], normalData[0][i] ^ normalData[1][i] ^ normalData[2][i]);
    }
}

}  // namespace
