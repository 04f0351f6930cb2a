/*
 * Decodes an erasure-coded block by solving a linear system over single bits, where adding two
 * rows is an XOR of their byte ranges. decode first validates the list, then splits it into
 * received normal rows and recovery rows. It strips the normal rows' share from the recovery rows,
 * which leaves sums of lost rows only, and builds the bit matrix of those sums. Elimination
 * followed by back substitution turns each recovery buffer into one lost row. The plain and the
 * windowed stages compute the same result, the latter through two tables of ready-made XOR
 * combinations. The matrices and the table buffer belong to the decoder and are overwritten by
 * each solve.
 */
#include "net/erasure_decoder.h"

#include <cstddef>
#include <cstring>

#include "net/erasure_code.h"
#include "net/gf256.h"
#include "runtime/log_limiter.h"
#include "runtime/logger.h"

namespace Networking {

namespace {

// Bit 0 of each byte. Shifted left by b (0..7) it sets column 8j + b for each j, so eight such
// rows form an 8x8 identity per lost row, which is the bit form of coefficient 1.
constexpr std::uint64_t kParityPattern = 0x0101010101010101ULL;

// Maps a bit-matrix row to its bytes: row 21 is sub-block 21 & 7 = 5 of entry 21 >> 3 = 2, so with
// 64-byte sub-blocks it starts at offset 320.
inline std::uint8_t* subBlock(ErasureBlock* const* list, int row, int subBlockBytes) {
    return list[row >> 3]->data + static_cast<std::ptrdiff_t>(row & 7) * subBlockBytes;
}

// Rotating rather than shifting lets a column mask run on across words: after column 63 the bit
// returns to position 0 just as the word index i / 64 goes up by one.
inline std::uint64_t rotateLeft(std::uint64_t v) { return (v << 1) | (v >> 63); }
inline std::uint64_t rotateRight(std::uint64_t v) { return (v >> 1) | (v << 63); }

inline void swapWords(std::uint64_t* a, std::uint64_t* b, int count) {
    for (int i = 0; i < count; ++i) {
        const std::uint64_t t = a[i];
        a[i] = b[i];
        b[i] = t;
    }
}

// Adds e * D to R in bit-matrix form: sub-block t of R takes every sub-block i of
// D whose bit is set in e * 2^t.
void addProduct(std::uint8_t* dst, const std::uint8_t* src, std::uint8_t e, const std::uint8_t* doubling,
                int subBlockBytes) {
    // Coefficient 1 maps sub-block t onto sub-block t, so the whole row can be added in one pass.
    if (e == 1) {
        xorInto(dst, src, 8 * subBlockBytes);
        return;
    }
    // Traced for e = 3: sub-block 0 takes source sub-blocks 0 and 1, then e doubles to 6 and
    // sub-block 1 takes 1 and 2. With e = 0 nothing is added.
    for (int t = 0; t < 8; ++t) {
        std::uint8_t* out = dst + static_cast<std::ptrdiff_t>(t) * subBlockBytes;
        for (int i = 0; i < 8; ++i)
            if (e & (1u << i)) xorInto(out, src + static_cast<std::ptrdiff_t>(i) * subBlockBytes, subBlockBytes);
        e = doubling[e];
    }
}

// Applies the pair of tables to one sub-block by an 8-bit selector: the low nibble
// picks from `low`, the high nibble from `high`.
inline void addSelected(std::uint8_t* dst, unsigned selector, const WindowTable& low, const WindowTable& high,
                        int subBlockBytes) {
    // Selector 0x52 gives lo = 2 and hi = 5: low.entry[2] is sub-block 1, and high.entry[5]
    // combines sub-blocks 4 and 6. A zero nibble means nothing to add, so entry 0 is not read.
    const unsigned lo = selector & 15;
    const unsigned hi = selector >> 4;
    if (lo && hi)
        xorPairInto(dst, low.entry[lo], high.entry[hi], subBlockBytes);
    else if (lo)
        xorInto(dst, low.entry[lo], subBlockBytes);
    else if (hi)
        xorInto(dst, high.entry[hi], subBlockBytes);
}

// Forward solve inside a window of four rows: `rows` points at word q of the
// window's first row; bits shift..shift+3 of that word are the window's columns.
inline void solveWindowForward(WindowTable& table, const std::uint64_t* rows, int wordsPerRow, int shift,
                               int subBlockBytes) {
    // The window's first row needs no work, because it has no column of the window to its left.
    // Only bits left of the diagonal are tested, since the same words also hold the upper
    // triangle.
    const unsigned r1 = static_cast<unsigned>(rows[1 * wordsPerRow] >> shift);
    const unsigned r2 = static_cast<unsigned>(rows[2 * wordsPerRow] >> shift);
    const unsigned r3 = static_cast<unsigned>(rows[3 * wordsPerRow] >> shift);
    // Entry 1 << i stands for window row i. Each row must be finished before a later one uses it:
    // with r3 = 0101 in binary, entry 8 takes entries 1 and 4, and entry 4 must already be solved.
    if (r1 & 1) xorInto(table.entry[2], table.entry[1], subBlockBytes);
    if (r2 & 1) xorInto(table.entry[4], table.entry[1], subBlockBytes);
    if (r2 & 2) xorInto(table.entry[4], table.entry[2], subBlockBytes);
    if (r3 & 1) xorInto(table.entry[8], table.entry[1], subBlockBytes);
    if (r3 & 2) xorInto(table.entry[8], table.entry[2], subBlockBytes);
    if (r3 & 4) xorInto(table.entry[8], table.entry[4], subBlockBytes);
}

// Backward solve inside a window of four rows, bottom row first.
inline void solveWindowBackward(WindowTable& table, const std::uint64_t* rows, int wordsPerRow, int shift,
                                int subBlockBytes) {
    // Mirror of the forward solve: only bits right of the diagonal count, and row 3 is final from
    // the start. With r0 = 1011 in binary, bit 0 is the diagonal and entry 1 takes entries 8 and
    // 2.
    const unsigned r2 = static_cast<unsigned>(rows[2 * wordsPerRow] >> shift);
    const unsigned r1 = static_cast<unsigned>(rows[1 * wordsPerRow] >> shift);
    const unsigned r0 = static_cast<unsigned>(rows[0] >> shift);
    if (r2 & 8) xorInto(table.entry[4], table.entry[8], subBlockBytes);
    if (r1 & 8) xorInto(table.entry[2], table.entry[8], subBlockBytes);
    if (r1 & 4) xorInto(table.entry[2], table.entry[4], subBlockBytes);
    if (r0 & 8) xorInto(table.entry[1], table.entry[8], subBlockBytes);
    if (r0 & 4) xorInto(table.entry[1], table.entry[4], subBlockBytes);
    if (r0 & 2) xorInto(table.entry[1], table.entry[2], subBlockBytes);
}

}  // namespace

// Allocates the work buffers once at their largest size, so decode needs no heap memory of its
// own. The bit matrix takes 1024 rows of 16 words. The logger is held by reference and must
// outlive the decoder; the limiter may be null.
ErasureDecoder::ErasureDecoder(QuendrixLogger::Logger& logger, LogLimiter* limiter)
    : logger_(logger),
      limiter_(limiter),
      matrixScratch_(new std::uint8_t[kMatrixScratchBytes]),
      bitMatrix_(new std::uint64_t[static_cast<std::size_t>(kBitMatrixRows) * kBitMatrixWordsPerRow]),
      windowBuffer_(new std::uint8_t[kWindowBufferBytes]) {
    GfTables::init();
}

ErasureDecoder::~ErasureDecoder() = default;

void ErasureDecoder::streamRestarted() {
    // listIsSound demands k and m of at least 1, so -1 matches no block and the next unknown
    // setting is reported.
    reportedK_ = -1;
    reportedM_ = -1;
}

bool ErasureDecoder::listIsSound(int k, int m, const ErasureBlock* blocks) {
    // Counts come from packet headers: the list has room for 256 entries, every
    // index must name a row of the block, and no row may appear twice.
    if (blocks == nullptr || k < 1 || m < 1 || k > kMaxRows) return false;
    // m has no upper bound at this point, so the sum is formed in 64 bits; in int, a huge m would
    // overflow.
    const std::int64_t rows = static_cast<std::int64_t>(k) + m;
    bool seen[kMaxRows] = {};
    for (int i = 0; i < k; ++i) {
        const int row = blocks[i].row;
        // The row index is a byte, so it stays within the 256 entries of seen whatever the list
        // holds. Distinct rows matter to decode: they make the number of missing normal rows equal
        // the number of recovery entries.
        if (blocks[i].data == nullptr || row >= rows || seen[row]) return false;
        seen[row] = true;
    }
    return true;
}

// Decides between the two sets of stages. Forcing the windowed ones still needs three recovery
// rows, because they finish or start with a fixed group of three blocks (24 columns). Automatic
// switches over at five.
bool ErasureDecoder::useWindowed(int recoveryCount) const {
    switch (solvePath_) {
        case SolvePath::Plain: return false;
        case SolvePath::Windowed: return recoveryCount >= 3;
        case SolvePath::Automatic: break;
    }
    return recoveryCount > kWindowedAbove;
}

void ErasureDecoder::reportUnknownCoefficients(int k, int m) {
    // Only the latest pair is remembered, so a repeated setting stays silent while a change of k
    // or m reports again.
    if (k == reportedK_ && m == reportedM_) return;
    reportedK_ = k;
    reportedM_ = m;
    static constexpr const char* kText =
        "Lost packets cannot be rebuilt for redundancy settings k = {}, m = {}: the code coefficients for "
        "these settings are not known to this decoder";
    if (limiter_ != nullptr) {
        limiter_->warning(logger_, kText, k, m);
    } else {
        logger_.warning(kText, k, m);
    }
}

void ErasureDecoder::setUpWindowTables(WindowTable* tables, int subBlockBytes) {
    // These are the 4-bit values with more than one bit set. Entries 1, 2, 4 and 8 stand for
    // single sub-blocks and get no buffer here.
    static constexpr int kCombinationEntries[11] = {3, 5, 6, 7, 9, 10, 11, 12, 13, 14, 15};
    for (int w = 0; w < 2; ++w) {
        tables[w] = WindowTable{};
        // Table 1 starts at slot 11, so its entry 6 (i = 2) lies in slot 13. The slots are packed
        // by the current sub-block size, and 22 of them at the maximum of 512 bytes fill the
        // buffer exactly.
        for (int i = 0; i < 11; ++i)
            tables[w].entry[kCombinationEntries[i]] =
                windowBuffer_.get() + static_cast<std::ptrdiff_t>(11 * w + i) * subBlockBytes;
    }
}

// All refusals come before the first write to an entry or its bytes, which is what lets a failed
// call leave the list unchanged. New checks belong ahead of the subtraction stage.
int ErasureDecoder::decode(int k, int m, ErasureBlock* blocks, int blockBytes) {
    // The unsigned comparison also catches negative sizes: -1 becomes 4294967295 and is refused.
    if (static_cast<unsigned>(blockBytes) > static_cast<unsigned>(kMaxBlockBytes)) return kRefused;
    if (!listIsSound(k, m, blocks)) return kRefused;
    if (k == 1) {
        // Senders differ on a one-row block: some copy the packet into every
        // recovery row, others apply the row's coefficient. Only a row whose
        // coefficient is 1 reads the same both ways.
        if (blocks[0].row != 0 && !ErasureCode::rowCopiesFirstColumn(m, blocks[0].row - 1)) return kRefused;
        // The buffer already holds the packet, so only its index changes.
        blocks[0].row = 0;
        return kDone;
    }
    // Parity works on whole bytes without sub-blocks or coefficients, so it is handled before the
    // multiple-of-8 and coefficient checks.
    if (m == 1) {
        decodeParity(k, blocks, blockBytes);
        return kDone;
    }

    ErasureBlock* normal[kMaxRows];
    ErasureBlock* recovery[kMaxRows];
    bool present[kMaxRows] = {};
    int normalCount = 0;
    int recoveryCount = 0;
    for (int i = 0; i < k; ++i) {
        if (blocks[i].row < k) {
            normal[normalCount++] = &blocks[i];
            present[blocks[i].row] = true;
        } else {
            recovery[recoveryCount++] = &blocks[i];
        }
    }
    // With no loss there is nothing to solve, so the limits below do not apply to such a block.
    if (recoveryCount == 0) return kDone;

    // The list has k distinct rows, so exactly recoveryCount normal rows are missing. For k = 4
    // and rows 0, 5, 2, 4 the erased rows are 1 and 3; the entry with row 5 will become row 1 and
    // the one with row 4 row 3.
    std::uint8_t erased[kMaxRows];
    int erasedCount = 0;
    for (int row = 0; row < k && erasedCount < recoveryCount; ++row)
        if (!present[row]) erased[erasedCount++] = static_cast<std::uint8_t>(row);

    // This also bounds the solve: recoveryCount exceeds neither k nor m, so it is at most 128, the
    // size the bit matrix is allocated for.
    if (static_cast<std::int64_t>(k) + m > kMaxRows) return kRefused;
    if (blockBytes % 8 != 0) return kRefused;
    // Checks only the recovery rows actually in the list, so a block can be decoded even if other
    // rows of its setting are unknown.
    for (int i = 0; i < recoveryCount; ++i) {
        if (!ErasureCode::rowIsKnown(k, m, recovery[i]->row - k)) {
            reportUnknownCoefficients(k, m);
            return kCoefficientsUnknown;
        }
    }

    GfTables::init();
    const int subBlockBytes = blockBytes / 8;
    const bool windowed = useWindowed(recoveryCount);
    WindowTable tableStorage[2];
    WindowTable* const tables[2] = {&tableStorage[0], &tableStorage[1]};
    if (windowed) setUpWindowTables(tableStorage, subBlockBytes);

    const std::uint8_t* matrix = nullptr;
    int stride = 0;
    bool parityOnly = true;
    // Rows are distinct, so this stays true only for a single recovery entry that is the parity
    // row. For m of 7 and more the matrix then stays null, which works because the code below does
    // not index it for recovery row 0.
    for (int i = 0; i < recoveryCount; ++i) parityOnly = parityOnly && recovery[i]->row == k;
    if (m <= 6) {
        matrix = ErasureCode::fixedMatrix(m);
        stride = ErasureCode::fixedMatrixStride(m);
    } else if (!parityOnly) {
        ErasureCode::computeCauchyRows(k, m, matrixScratch_.get());
        matrix = matrixScratch_.get();
        stride = k;
    }

    // Must run while the recovery entries still carry their original row numbers, from which the
    // stages derive the coefficients. If all normal rows are lost, the recovery rows are already
    // sums of unknowns alone.
    if (normalCount > 0) {
        if (windowed)
            subtractKnownWindowed(normal, normalCount, recovery, recoveryCount, matrix, stride, subBlockBytes, tables);
        else
            subtractKnown(normal, normalCount, recovery, recoveryCount, matrix, stride, subBlockBytes);
    }

    // Bit 8j + t of row 8i + b is bit t of e(r_i, erased j) * 2^b.
    const int wordsPerRow = (8 * recoveryCount + 63) / 64;
    std::uint64_t* bits = bitMatrix_.get();
    // The products with 2 start at 2 * 256 = 512, so doubling[e] is e * 2 in the field.
    const std::uint8_t* doubling = GfTables::mulTable() + 512;
    for (int i = 0; i < recoveryCount; ++i) {
        const int r = recovery[i]->row - k;
        std::uint64_t* rows = bits + static_cast<std::size_t>(8 * i) * wordsPerRow;
        if (r == 0) {
            // With a count that is not a multiple of 8 this also sets bits past the last column.
            // They are carried along by the row operations, but no stage tests those columns.
            for (int b = 0; b < 8; ++b)
                for (int w = 0; w < wordsPerRow; ++w) rows[b * wordsPerRow + w] = kParityPattern << b;
        } else {
            // The coefficients are merged in with OR, so bits left by an earlier solve must be
            // cleared first.
            std::memset(rows, 0, sizeof(std::uint64_t) * 8 * wordsPerRow);
            const std::uint8_t* coefficients = matrix + static_cast<std::ptrdiff_t>(r - 1) * stride;
            for (int j = 0; j < recoveryCount; ++j) {
                std::uint8_t e = coefficients[erased[j]];
                for (int b = 0; b < 8; ++b) {
                    // Lost row j owns byte j % 8 of word j / 8: j = 9 lands in bits 8..15 of word
                    // 1. For e = 3, matrix row b = 0 gets bits 0 and 1, and row b = 1 gets 6, bits
                    // 1 and 2.
                    rows[b * wordsPerRow + j / 8] |= static_cast<std::uint64_t>(e) << (8 * (j % 8));
                    e = doubling[e];
                }
            }
        }
        // Relabelled only after r has been read for this entry. Unknown i occupies columns 8i..8i
        // + 7, and the solve leaves its value in entry i, even when rows are exchanged on the way.
        recovery[i]->row = erased[i];
    }

    if (windowed) {
        eliminateWindowed(recoveryCount, bits, recovery, wordsPerRow, subBlockBytes, tables);
        backSubstituteWindowed(recoveryCount, bits, recovery, wordsPerRow, subBlockBytes, tables);
    } else {
        eliminate(recoveryCount, bits, recovery, wordsPerRow, subBlockBytes);
        backSubstitute(recoveryCount, bits, recovery, wordsPerRow, subBlockBytes);
    }
    return kDone;
}

// Adds all received normal rows into the parity buffer, where they cancel and leave the one
// missing row. With rows 0, 3, 2 and k = 3, the entry of row 3 becomes row 1. A list without a
// parity entry is left alone.
void ErasureDecoder::decodeParity(int k, ErasureBlock* blocks, int blockBytes) {
    if (k <= 0) return;
    int parity = -1;
    for (int i = 0; i < k; ++i) {
        if (blocks[i].row >= k) {
            parity = i;
            break;
        }
    }
    if (parity < 0) return;

    bool present[kMaxRows] = {};
    std::uint8_t* out = blocks[parity].data;
    const ErasureBlock* pending = nullptr;
    for (int i = 0; i < k; ++i) {
        if (i == parity) continue;
        if (blocks[i].row < k) present[blocks[i].row] = true;
        // Sources are taken in pairs so that each pass over the output adds two of them; an odd
        // one left over is added after the loop.
        if (pending == nullptr) {
            pending = &blocks[i];
        } else {
            xorPairInto(out, pending->data, blocks[i].data, blockBytes);
            pending = nullptr;
        }
    }
    if (pending != nullptr) xorInto(out, pending->data, blockBytes);

    for (int row = 0; row < k; ++row) {
        if (!present[row]) {
            blocks[parity].row = static_cast<std::uint8_t>(row);
            return;
        }
    }
}

void ErasureDecoder::subtractKnown(ErasureBlock* const* normal, int normalCount, ErasureBlock* const* recovery,
                                   int recoveryCount, const std::uint8_t* matrix, int stride, int subBlockBytes) {
    if (recoveryCount <= 0) return;
    // The two lists together make up the first k entries, so their counts give k back, and row - k
    // is the recovery row number.
    const int k = normalCount + recoveryCount;
    const std::uint8_t* doubling = GfTables::mulTable() + 512;
    for (int ri = 0; ri < recoveryCount; ++ri) {
        const int r = recovery[ri]->row - k;
        for (int ni = 0; ni < normalCount; ++ni) {
            const int c = normal[ni]->row;
            const std::uint8_t e = r == 0 ? 1 : matrix[static_cast<std::ptrdiff_t>(r - 1) * stride + c];
            // Addition and subtraction are both XOR here, so adding the product a second time
            // removes it from the recovery row.
            addProduct(recovery[ri]->data, normal[ni]->data, e, doubling, subBlockBytes);
        }
    }
}

void ErasureDecoder::subtractKnownWindowed(ErasureBlock* const* normal, int normalCount,
                                           ErasureBlock* const* recovery, int recoveryCount,
                                           const std::uint8_t* matrix, int stride, int subBlockBytes,
                                           WindowTable* const* tables) {
    if (normalCount <= 0) return;
    const int k = normalCount + recoveryCount;
    const std::uint8_t* doubling = GfTables::mulTable() + 512;
    WindowTable& low = *tables[0];
    WindowTable& high = *tables[1];
    // The normal rows form the outer loop so that the two tables are built once per source and
    // then serve all recovery rows.
    for (int ni = 0; ni < normalCount; ++ni) {
        std::uint8_t* source = normal[ni]->data;
        const int c = normal[ni]->row;
        // The low table covers source sub-blocks 0..3 and the high one 4..7, matching the low and
        // high nibble of e.
        low.build(source, subBlockBytes);
        high.build(source + 4 * static_cast<std::ptrdiff_t>(subBlockBytes), subBlockBytes);
        for (int ri = 0; ri < recoveryCount; ++ri) {
            std::uint8_t* dst = recovery[ri]->data;
            const int r = recovery[ri]->row - k;
            std::uint8_t e = r <= 0 ? 1 : matrix[static_cast<std::ptrdiff_t>(r - 1) * stride + c];
            if (e == 1) {
                xorInto(dst, source, 8 * subBlockBytes);
                continue;
            }
            for (int t = 0; t < 8; ++t) {
                // The bits of e * 2^t name the source sub-blocks that sub-block t needs, so e
                // itself is the selector and doubles with each step.
                addSelected(dst + static_cast<std::ptrdiff_t>(t) * subBlockBytes, e, low, high, subBlockBytes);
                e = doubling[e];
            }
        }
    }
}

void ErasureDecoder::eliminate(int count, std::uint64_t* bitMatrix, ErasureBlock* const* recovery,
                               int wordsPerRow, int subBlockBytes) {
    const int n = 8 * count;
    if (n <= 1) return;
    std::uint64_t mask = 1;
    // The last column is left out because no row lies below it; in an invertible matrix its
    // diagonal bit is then already 1.
    for (int i = 0; i < n - 1; ++i, mask = rotateLeft(mask)) {
        const int w = i / 64;
        int pivot = i;
        while (pivot < n && !(bitMatrix[static_cast<std::size_t>(pivot) * wordsPerRow + w] & mask)) ++pivot;
        if (pivot == n) continue;  // singular; the code's matrices never are
        std::uint64_t* pivotRow = bitMatrix + static_cast<std::size_t>(i) * wordsPerRow;
        // An exchange must move data and matrix bits together, since each matrix row describes the
        // sum held in its sub-block.
        if (pivot != i) {
            swapBlocks(subBlock(recovery, i, subBlockBytes), subBlock(recovery, pivot, subBlockBytes), subBlockBytes);
            // Every row from i on is zero left of column i, so the words before w need no exchange.
            swapWords(pivotRow + w, bitMatrix + static_cast<std::size_t>(pivot) * wordsPerRow + w, wordsPerRow - w);
        }
        const std::uint8_t* source = subBlock(recovery, i, subBlockBytes);
        // Rows between i and the pivot had a 0 in this column, and so did the old row i that now
        // sits at pivot. With pivot = i + 2 the first row to test is therefore i + 3.
        for (int r = pivot + 1; r < n; ++r) {
            std::uint64_t* row = bitMatrix + static_cast<std::size_t>(r) * wordsPerRow;
            if (!(row[w] & mask)) continue;
            for (int x = w; x < wordsPerRow; ++x) row[x] ^= pivotRow[x];
            xorInto(subBlock(recovery, r, subBlockBytes), source, subBlockBytes);
        }
    }
}

void ErasureDecoder::backSubstitute(int count, const std::uint64_t* bitMatrix, ErasureBlock* const* recovery,
                                    int wordsPerRow, int subBlockBytes) {
    const int n = 8 * count;
    // Going from the last column down, sub-block i is final when it is used: the unknowns to its
    // right have already been removed. The diagonal is 1, so no division is needed, and row 0 has
    // nothing above it.
    for (int i = n - 1; i >= 1; --i) {
        const int w = i / 64;
        const std::uint64_t mask = std::uint64_t{1} << (i % 64);
        const std::uint8_t* source = subBlock(recovery, i, subBlockBytes);
        for (int j = i - 1; j >= 0; --j)
            if (bitMatrix[static_cast<std::size_t>(j) * wordsPerRow + w] & mask)
                xorInto(subBlock(recovery, j, subBlockBytes), source, subBlockBytes);
    }
}

void ErasureDecoder::eliminateWindowed(int count, std::uint64_t* bitMatrix, ErasureBlock* const* recovery,
                                       int wordsPerRow, int subBlockBytes, WindowTable* const* tables) {
    const int n = 8 * count;

    // Factorisation: the matrix alone, data only follows the row exchanges.
    std::uint64_t mask = 1;
    for (int col = 0; col < n - 1; ++col, mask = rotateLeft(mask)) {
        const int q = col / 64;
        int pivot = col;
        while (pivot < n && !(bitMatrix[static_cast<std::size_t>(pivot) * wordsPerRow + q] & mask)) ++pivot;
        if (pivot == n) continue;
        std::uint64_t* pivotRow = bitMatrix + static_cast<std::size_t>(col) * wordsPerRow;
        if (pivot != col) {
            swapBlocks(subBlock(recovery, col, subBlockBytes), subBlock(recovery, pivot, subBlockBytes),
                       subBlockBytes);
            // Whole rows: the multipliers already stored left of col travel with them.
            swapWords(pivotRow, bitMatrix + static_cast<std::size_t>(pivot) * wordsPerRow, wordsPerRow);
        }
        // Selects the bits beyond the pivot column: for mask = 8, ~(8 - 1) ^ 8 leaves bits 4 and
        // up. Without it the XOR would damage multipliers stored at or left of col.
        const std::uint64_t above = ~(mask - 1) ^ mask;
        for (int r = pivot + 1; r < n; ++r) {
            std::uint64_t* row = bitMatrix + static_cast<std::size_t>(r) * wordsPerRow;
            if (!(row[q] & mask)) continue;
            row[q] ^= pivotRow[q] & above;  // bit col stays: it is the multiplier L(r, col)
            for (int x = q + 1; x < wordsPerRow; ++x) row[x] ^= pivotRow[x];
        }
    }

    // Forward substitution, one block of eight columns at a time through the tables,
    // while at least three blocks lie below.
    WindowTable& low = *tables[0];
    WindowTable& high = *tables[1];
    // For count = 5 this handles blocks 0 and 1, and the loop at the end takes columns 16..39. For
    // count = 3 it does not run at all.
    for (int b = 0; b + 3 < count; ++b) {
        std::uint8_t* data = recovery[b]->data;
        const int q = b / 8;
        const int shift = 8 * (b % 8);
        // Eight columns of a block lie within one word, as 8 divides 64. Block 9, for example, is
        // at word 1, shift 8.
        const std::uint64_t* blockRows = bitMatrix + static_cast<std::size_t>(8 * b) * wordsPerRow + q;

        low.pointAt(data, subBlockBytes);
        solveWindowForward(low, blockRows, wordsPerRow, shift, subBlockBytes);
        // The combinations may be formed only after the window is solved, as later rows need sums
        // of finished sub-blocks.
        low.fillCombinations(subBlockBytes);

        high.pointAt(data + 4 * static_cast<std::ptrdiff_t>(subBlockBytes), subBlockBytes);
        // Rows 4..7 of the block still depend on its first four columns. That share must be
        // removed before the upper window is solved within itself.
        for (int j = 0; j < 4; ++j) {
            const unsigned nibble = static_cast<unsigned>(blockRows[(4 + j) * wordsPerRow] >> shift) & 15;
            if (nibble) xorInto(high.entry[1 << j], low.entry[nibble], subBlockBytes);
        }
        solveWindowForward(high, blockRows + 4 * wordsPerRow, wordsPerRow, shift + 4, subBlockBytes);
        high.fillCombinations(subBlockBytes);

        // Below the block, the eight bits at shift are the stored multipliers, so each row clears
        // all eight columns with one selection of at most two combinations.
        for (int r = 8 * b + 8; r < n; ++r) {
            const unsigned selector =
                static_cast<unsigned>(bitMatrix[static_cast<std::size_t>(r) * wordsPerRow + q] >> shift) & 255;
            addSelected(subBlock(recovery, r, subBlockBytes), selector, low, high, subBlockBytes);
        }
    }

    // The last three blocks column by column.
    const int first = n - 24;
    mask = std::uint64_t{1} << (first % 64);
    for (int j = first; j < n - 1; ++j, mask = rotateLeft(mask)) {
        const int w = j / 64;
        const std::uint8_t* source = subBlock(recovery, j, subBlockBytes);
        for (int i = j + 1; i < n; ++i)
            if (bitMatrix[static_cast<std::size_t>(i) * wordsPerRow + w] & mask)
                xorInto(subBlock(recovery, i, subBlockBytes), source, subBlockBytes);
    }
}

void ErasureDecoder::backSubstituteWindowed(int count, const std::uint64_t* bitMatrix,
                                            ErasureBlock* const* recovery, int wordsPerRow, int subBlockBytes,
                                            WindowTable* const* tables) {
    // Table 0 serves the high half of the block being solved, table 1 its low half.
    WindowTable& high = *tables[0];
    WindowTable& low = *tables[1];
    // Solves from the last block down to block 3; for count = 5 that is blocks 4 and 3. Blocks
    // 0..2 are left to the loop at the end.
    for (int g = count - 1; g >= 3; --g) {
        std::uint8_t* data = recovery[g]->data;
        const int q = g / 8;
        const int shift = 8 * (g % 8);
        const std::uint64_t* blockRows = bitMatrix + static_cast<std::size_t>(8 * g) * wordsPerRow + q;

        // The upper half comes first because its unknowns also appear in rows 0..3 of the block,
        // while its own rows depend on nothing in the lower half.
        high.pointAt(data + 4 * static_cast<std::ptrdiff_t>(subBlockBytes), subBlockBytes);
        solveWindowBackward(high, blockRows + 4 * wordsPerRow, wordsPerRow, shift + 4, subBlockBytes);
        high.fillCombinations(subBlockBytes);

        low.pointAt(data, subBlockBytes);
        // Bits shift + 4 and up of rows 0..3 name the solved upper unknowns to remove; this must
        // precede the solve inside the lower window.
        for (int j = 3; j >= 0; --j) {
            const unsigned nibble = static_cast<unsigned>(blockRows[j * wordsPerRow] >> (shift + 4)) & 15;
            if (nibble) xorInto(low.entry[1 << j], high.entry[nibble], subBlockBytes);
        }
        solveWindowBackward(low, blockRows, wordsPerRow, shift, subBlockBytes);
        low.fillCombinations(subBlockBytes);

        // Both halves are final now, so all rows above drop this block's eight unknowns in one
        // step. The bits read lie above the diagonal, so the stored multipliers do not interfere.
        for (int r = 8 * g - 1; r >= 0; --r) {
            const unsigned selector =
                static_cast<unsigned>(bitMatrix[static_cast<std::size_t>(r) * wordsPerRow + q] >> shift) & 255;
            addSelected(subBlock(recovery, r, subBlockBytes), selector, low, high, subBlockBytes);
        }
    }

    // Blocks 0..2 (columns 0..23, all in word 0) bit by bit.
    std::uint64_t mask = std::uint64_t{1} << 23;
    // Column 0 needs no pass because no row lies above it; sub-block 0 is finished once columns
    // 23..1 have been removed.
    for (int c = 23; c >= 1; --c, mask = rotateRight(mask)) {
        const std::uint8_t* source = subBlock(recovery, c, subBlockBytes);
        for (int i = c - 1; i >= 0; --i)
            if (bitMatrix[static_cast<std::size_t>(i) * wordsPerRow] & mask)
                xorInto(subBlock(recovery, i, subBlockBytes), source, subBlockBytes);
    }
}

}  // namespace Networking
