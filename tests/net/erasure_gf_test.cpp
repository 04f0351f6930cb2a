// GF(256) tables, the byte kernels and the XOR window tables of the erasure decoder.

#include <gtest/gtest.h>

#include <sstream>
#include <thread>
#include <vector>

#include "net/erasure_kernels.h"
#include "net/gf256.h"
#include "erasure_test_support.h"

namespace {

using namespace Networking;
using erasure_test::Bytes;
using erasure_test::GuardedBuffer;

// Tests the field tables first against rows printed by a separate peer program, then against
// hand-worked values and algebraic identities, so an error common to one method still meets
// another. The byte kernels follow, each compared with a plain loop over saved copies of the
// inputs, inside buffers whose surrounding bytes are checked. Last, pairs of window tables are
// built over one block and every non-zero selector is compared with a direct XOR of sub-blocks.
// Random data comes from fixed seeds, so a failure repeats.
TEST(GfTables, MatchTheIndependentPeerEntryForEntry) {
    // One stream carries both tables, the 256 product rows before the 256 quotient rows, so the
    // two loops must read it in this order.
    std::istringstream in(erasure_test::runPeer("gf"));
    std::string line;
    for (int a = 0; a < 256; ++a) {
        ASSERT_TRUE(std::getline(in, line));
        const Bytes row = erasure_test::fromHex(line);
        // Stops the test on a short line before row[b] could index past its end.
        ASSERT_EQ(row.size(), 256u);
        for (int b = 0; b < 256; ++b) ASSERT_EQ(GfTables::mulTable()[256 * a + b], row[b]) << a << " * " << b;
    }
    for (int d = 0; d < 256; ++d) {
        ASSERT_TRUE(std::getline(in, line));
        const Bytes row = erasure_test::fromHex(line);
        ASSERT_EQ(row.size(), 256u);
        // The divisor picks the row and the dividend the column: entry 256 * d + n is n / d.
        for (int n = 0; n < 256; ++n) ASSERT_EQ(GfTables::divTable()[256 * d + n], row[n]) << n << " / " << d;
    }
}

TEST(GfTables, WorkedValuesOfTheField) {
    // Under 0x11B instead of 0x187 the second product would be 1.
    EXPECT_EQ(GfTables::mul(2, 0x80), 0x87);
    // Doubling shifts left and reduces by 0x187 on overflow: 0x81 becomes 0x102, and 0x102 ^ 0x187
    // = 0x85.
    EXPECT_EQ(GfTables::mul(2, 0x81), 0x85);
    EXPECT_EQ(GfTables::mul(2, 0xFF), 0x79);
    EXPECT_EQ(GfTables::mul(0x53, 0xCA), 0xA8);
    // 1 / 2 is 0xC3 because 2 * 0xC3 = 0x186, which reduces to 1.
    EXPECT_EQ(GfTables::divTable()[256 * 2 + 1], 0xC3);

    const std::uint16_t* log = GfTables::logTable();
    const std::uint8_t* exp = GfTables::expTable();
    EXPECT_EQ(log[2], 1);
    EXPECT_EQ(log[3], 99);
    EXPECT_EQ(log[255], 183);
    // The logarithm of 1 is stored as 255 rather than 0; exp[255] is 1 as well, so lookups still
    // agree.
    EXPECT_EQ(log[1], 255);
    EXPECT_EQ(log[0], 512);
    EXPECT_EQ(exp[8], 0x87);
    EXPECT_EQ(exp[254], 0xC3);
    EXPECT_EQ(exp[0], 1);
    EXPECT_EQ(exp[255], 1);
    EXPECT_EQ(exp[510], 1);
    // The repeated period lets two logarithms be added without a modulo: 2 * 0xC3 looks up exp[1 +
    // 254] = exp[255] = 1.
    for (int i = 0; i < 255; ++i) EXPECT_EQ(exp[i + 255], exp[i]);
    // Two non-zero factors reach at most 255 + 255 = 510, so zeros can start at 511; 0 * 0 reaches
    // the last index, 512 + 512 = 1024.
    for (int i = 511; i < 1025; ++i) EXPECT_EQ(exp[i], 0);
    // The sentinel lands on a zero entry whatever it is added to.
    for (int v = 0; v < 256; ++v) EXPECT_EQ(exp[log[0] + log[v]], 0);
}

TEST(GfTables, RowsAndColumnsOfZeroAndOneAndDivisionUndoesMultiplication) {
    for (int a = 0; a < 256; ++a) {
        EXPECT_EQ(GfTables::mul(a, 1), a);
        EXPECT_EQ(GfTables::mul(a, 0), 0);
        EXPECT_EQ(GfTables::mul(0, a), 0);
        EXPECT_EQ(GfTables::div(a, 1), a);
        // Division by zero is defined as 0 here, 0 / 0 included, which is why the checks below
        // leave out a zero divisor.
        EXPECT_EQ(GfTables::div(a, 0), 0);
        EXPECT_EQ(GfTables::div(0, a), 0);
        if (a != 0) {
            EXPECT_EQ(GfTables::div(a, a), 1);
        }
        for (int d = 1; d < 256; ++d) ASSERT_EQ(GfTables::mul(d, GfTables::div(a, d)), a);
    }
}

TEST(GfTables, BuiltOnceWhateverThreadAsksFirst) {
    // Sized before the threads start, so each one writes its own element without a lock and
    // nothing reallocates.
    std::vector<const std::uint8_t*> seen(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&seen, i] {
            GfTables::init();
            seen[i] = GfTables::mulTable();
        });
    // All threads must have finished before seen is read.
    for (auto& t : threads) t.join();
    for (const auto* p : seen) EXPECT_EQ(p, GfTables::mulTable());
    // Both tables share one allocation: the quotients start right after the 256 * 256 products.
    EXPECT_EQ(GfTables::divTable(), GfTables::mulTable() + 65536);
}

// Every kernel on every length that reaches a different part of its loops, at
// aligned and odd addresses, against a byte-by-byte model; the bytes around each
// range stay untouched.
TEST(ErasureKernels, MatchBytewiseModelsAtEveryLengthAndAlignment) {
    std::mt19937 rng(7);
    const int lengths[] = {0, 1, 3, 4, 7, 8, 13, 31, 32, 100, 125, 127, 128, 129, 135, 136, 200, 512, 4096};
    const int offsets[] = {0, 1, 2, 4, 12};
    for (int n : lengths) {
        for (int dstOffset : offsets) {
            for (int srcOffset : {0, 3}) {
                SCOPED_TRACE(testing::Message() << "n=" << n << " dst+" << dstOffset << " src+" << srcOffset);
                // The offsets requested for a and b are 0 and 5, or 3 and 8, so the two sources
                // differ in alignment from each other.
                GuardedBuffer dst(n, dstOffset), a(n, srcOffset), b(n, (srcOffset + 5) % 16);
                erasure_test::fillRandom(dst.data(), n, rng);
                erasure_test::fillRandom(a.data(), n, rng);
                erasure_test::fillRandom(b.data(), n, rng);
                // Saved before the first kernel runs, because the calls below work on each other's
                // results.
                const Bytes d0(dst.data(), dst.data() + n), a0(a.data(), a.data() + n), b0(b.data(), b.data() + n);

                xorInto(dst.data(), a.data(), n);
                for (int i = 0; i < n; ++i) ASSERT_EQ(dst.data()[i], d0[i] ^ a0[i]);

                // dst already holds d0 ^ a0, so a cancels here. With bytes d0 = 1, a0 = 2, b0 = 4:
                // 3 ^ 2 ^ 4 = 5 = 1 ^ 4.
                xorPairInto(dst.data(), a.data(), b.data(), n);
                for (int i = 0; i < n; ++i) ASSERT_EQ(dst.data()[i], d0[i] ^ b0[i]);

                // This kernel overwrites, so nothing of the old dst may remain in the result.
                xorBlocks(dst.data(), a.data(), b.data(), n);
                for (int i = 0; i < n; ++i) ASSERT_EQ(dst.data()[i], a0[i] ^ b0[i]);

                // Runs last because it changes a and b, which the calls above need as sources.
                swapBlocks(a.data(), b.data(), n);
                EXPECT_EQ(Bytes(a.data(), a.data() + n), b0);
                EXPECT_EQ(Bytes(b.data(), b.data() + n), a0);

                EXPECT_TRUE(dst.guardsIntact());
                EXPECT_TRUE(a.guardsIntact());
                EXPECT_TRUE(b.guardsIntact());
            }
        }
    }
}

TEST(ErasureKernels, NonPositiveCountsAndSharedRanges) {
    // Nine bytes make one 8-byte word plus a single byte left over.
    Bytes x = {1, 2, 3, 4, 5, 6, 7, 8, 9}, y = {9, 9, 9, 9, 9, 9, 9, 9, 9};
    const Bytes x0 = x, y0 = y;
    xorInto(x.data(), y.data(), 0);
    xorInto(x.data(), y.data(), -5);
    xorPairInto(x.data(), y.data(), y.data(), -1);
    xorBlocks(x.data(), y.data(), y.data(), 0);
    swapBlocks(x.data(), y.data(), -3);
    EXPECT_EQ(x, x0);
    EXPECT_EQ(y, y0);

    // The same pair in both sources cancels; the destination may be one of the sources.
    xorPairInto(x.data(), y.data(), y.data(), 9);
    EXPECT_EQ(x, x0);
    // In place over the first source, then below over the second, where y ^ (x0 ^ y0) brings x0
    // back.
    xorBlocks(x.data(), x.data(), y.data(), 9);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(x[i], x0[i] ^ y0[i]);
    xorBlocks(x.data(), y.data(), x.data(), 9);
    EXPECT_EQ(x, x0);
    xorBlocks(x.data(), y.data(), y.data(), 9);
    EXPECT_EQ(x, Bytes(9, 0));
    // Swapping a range with itself must keep it; an exchange done by three XORs would zero it.
    swapBlocks(y.data(), y.data(), 9);
    EXPECT_EQ(y, y0);
}

// The pair of tables over one block: any 8-bit selector yields the XOR of the
// sub-blocks its bits name, through at most one entry of each table.
TEST(WindowTable, EverySelectorYieldsTheSubBlocksItsBitsName) {
    std::mt19937 rng(11);
    for (int s : {0, 1, 7, 8, 127, 128, 129, 200, 512}) {
        SCOPED_TRACE(testing::Message() << "s=" << s);
        // The scratch space serves two tables of eleven combined entries, s bytes each.
        GuardedBuffer first(8 * s, 3), second(8 * s, 9), scratch(22 * s, 5);
        WindowTable low, high;
        for (int w = 0; w < 2; ++w) {
            WindowTable& t = w == 0 ? low : high;
            int slot = 0;
            // Only indices with two or more bits need storage from the caller. The single-bit
            // entries point straight into the block, as the checks on entry[1] and entry[8] show.
            for (int e : {3, 5, 6, 7, 9, 10, 11, 12, 13, 14, 15}) t.entry[e] = scratch.data() + (11 * w + slot++) * s;
        }
        // Two builds: what the second leaves must describe the second block alone.
        for (GuardedBuffer* block : {&first, &second}) {
            erasure_test::fillRandom(block->data(), 8 * s, rng);
            // Filling the scratch with noise exposes an entry that the build fails to write or
            // merely XORs into.
            erasure_test::fillRandom(scratch.data(), 22 * s, rng);
            const Bytes before(block->data(), block->data() + 8 * s);
            low.build(block->data(), s);
            high.build(block->data() + 4 * s, s);
            // Index 0 has no entry, so a user must skip a zero half of the selector, as the v & 15
            // and v >> 4 tests below do.
            EXPECT_EQ(low.entry[0], nullptr);
            EXPECT_EQ(high.entry[0], nullptr);
            EXPECT_EQ(high.entry[1], block->data() + 4 * s);
            EXPECT_EQ(high.entry[8], block->data() + 7 * s);
            // For v = 0x25 the low table gives entry 5, sub-blocks 0 and 2, and the high table
            // gives entry 2, sub-block 5.
            for (int v = 1; v < 256; ++v) {
                Bytes expected(s, 0);
                for (int j = 0; j < 8; ++j)
                    if (v & (1 << j))
                        for (int i = 0; i < s; ++i) expected[i] ^= before[j * s + i];
                Bytes got(s, 0);
                if (v & 15)
                    for (int i = 0; i < s; ++i) got[i] ^= low.entry[v & 15][i];
                if (v >> 4)
                    for (int i = 0; i < s; ++i) got[i] ^= high.entry[v >> 4][i];
                ASSERT_EQ(got, expected) << "v=" << v;
            }
            // Building may only read the block, since single-bit entries refer to its bytes
            // directly.
            EXPECT_EQ(Bytes(block->data(), block->data() + 8 * s), before);
        }
        EXPECT_TRUE(first.guardsIntact());
        EXPECT_TRUE(second.guardsIntact());
        EXPECT_TRUE(scratch.guardsIntact());
    }
}

}  // namespace
