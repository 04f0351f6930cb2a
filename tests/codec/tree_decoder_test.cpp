#include "codec/tree_decoder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "codec/codec_test_support.h"

namespace {

using codectest::TestInstance;

// Bytes from a string of '0' and '1' (other characters ignored), zero-filled.
std::vector<std::uint8_t> bytesOf(const std::string& bits, std::size_t minimumSize = 0) {
    std::vector<std::uint8_t> bytes;
    int n = 0;
    for (char c : bits) {
        if (c != '0' && c != '1') continue;
        if (n % 8 == 0) bytes.push_back(0);
        if (c == '1') bytes.back() |= static_cast<std::uint8_t>(0x80 >> (n % 8));
        ++n;
    }
    if (bytes.size() < minimumSize) bytes.resize(minimumSize, 0);
    return bytes;
}

std::string bitString(const CodeWord& code) {
    std::string s;
    for (std::uint32_t i = code.length; i-- > 0;) s += ((code.bits >> i) & 1) ? '1' : '0';
    return s;
}

struct TreeFixture {
    TestInstance instance{true, {.singleThreaded = true}};
    std::unique_ptr<TreeDecoder> decoder = std::make_unique<TreeDecoder>(&instance.config);

    const CodeTreeNode* build(std::vector<std::uint32_t> bins, std::uint32_t escapes, std::int32_t bitrate) {
        std::fill(std::begin(decoder->histogram), std::end(decoder->histogram), 0u);
        for (std::size_t i = 0; i < bins.size(); ++i) decoder->histogram[i] = bins[i];
        decoder->escapeCount = escapes;
        return decoder->buildTree(static_cast<std::uint32_t>(bins.size()), bitrate);
    }
};

// The two worked trees: every listed code, taken from the description of the
// code derivation, not from this decoder.
TEST(DecodingTree, WorkedExampleFourBinsWithEscapes) {
    TreeFixture f;
    ASSERT_NE(f.build({1, 1, 1, 1}, 1, 320), nullptr);
    const std::pair<int, const char*> expected[] = {
        {-1, "000"}, {2, "001"}, {-2, "010"}, {3, "011"},     {-3, "100"},
        {0, "110"},  {256, "1010"}, {255, "1011"}, {-255, "1110"}, {1, "1111"},
    };
    for (const auto& [symbol, code] : expected) EXPECT_EQ(bitString(f.decoder->codeOf(symbol)), code) << symbol;
    EXPECT_EQ(f.decoder->codeOf(4).length, 0u);  // bins cover 0..3 only
}

TEST(DecodingTree, WorkedExampleFibonacciBinsAt160) {
    TreeFixture f;
    ASSERT_NE(f.build({6, 5, 4, 3, 2, 1, 1}, 0, 160), nullptr);
    EXPECT_EQ(bitString(f.decoder->codeOf(0)), "11");
    EXPECT_EQ(bitString(f.decoder->codeOf(2)), "000");
    EXPECT_EQ(bitString(f.decoder->codeOf(-2)), "001");
    EXPECT_EQ(bitString(f.decoder->codeOf(1)), "011");
    EXPECT_EQ(bitString(f.decoder->codeOf(-1)), "100");
    EXPECT_EQ(bitString(f.decoder->codeOf(4)), "01001");
    EXPECT_EQ(f.decoder->codeOf(256).bits, 730u);
    EXPECT_EQ(f.decoder->codeOf(256).length, 11u);
    EXPECT_EQ(f.decoder->codeOf(20).bits, 731u);
    EXPECT_EQ(f.decoder->codeOf(20).length, 11u);
    EXPECT_EQ(f.decoder->codeOf(255).length, 0u);  // no escapes without an escape count
    EXPECT_EQ(f.decoder->codeOf(21).length, 0u);   // bin 6 ends at 20
}

TEST(DecodingTree, EmptyHistogramIsOneZeroRunLeafOfOneBit) {
    TreeFixture f;
    const CodeTreeNode* root = f.build({0, 0, 0}, 0, 320);
    ASSERT_NE(root, nullptr);
    EXPECT_TRUE(root->leaf);
    EXPECT_EQ(bitString(f.decoder->codeOf(256)), "0");
    // Any bit value decodes the single leaf and spends exactly one bit.
    const std::uint8_t data[] = {0xFF};
    BitCursor cursor(data, 1);
    std::int32_t symbol = 0;
    bool zeroRun = false;
    ASSERT_TRUE(f.decoder->decodeNode(cursor, 8, symbol, zeroRun, root));
    EXPECT_TRUE(zeroRun);
    EXPECT_EQ(cursor.position(), 1u);
}

TEST(DecodingTree, EmptyBinGivesNoCodesAndResetsTheNeighbourDensity) {
    TreeFixture f;
    ASSERT_NE(f.build({3, 0, 2, 2}, 0, 320), nullptr);
    EXPECT_EQ(f.decoder->codeOf(1).length, 0u);
    EXPECT_EQ(f.decoder->codeOf(-1).length, 0u);
    EXPECT_GT(f.decoder->codeOf(2).length, 0u);
    EXPECT_GT(f.decoder->codeOf(3).length, 0u);
}

// Decoding whole blocks. The block bytes are written out by hand from the layout.
struct BlockCase {
    const char* name;
    std::uint32_t version;
    std::string bits;  // the block
    std::uint32_t escapeWidth;
    std::uint32_t expectedCount;
    std::vector<std::int32_t> values;  // expected output (and its length)
    std::uint32_t bytesUsed;
};

TEST(TreeBlock, DecodesHandWrittenBlocks) {
    // Histogram of version 3: bins [1,1,1,1] (H = 3), escape count 1, 320 kbit/s;
    // its codes are those of the worked example above.
    const std::string v3FourBins = "00000011 0001 0001 0001 0001 0001";
    const BlockCase cases[] = {
        // H = 0, one bin of 3 bits and a 3-bit escape count in version 2: the tree
        // is {0, zero run}, and the first code starts at bit 14.
        {"version 2, H = 0", 2, "00000000 001 000" "1 0 1 0", 0, 4, {0, 0, 0, 0}, 3},
        // The zero-run prefix "0" yields 5 zeros, "110" yields 13.
        {"run of 5", 3, "00000000 0000 0000 0", 0, 5, {0, 0, 0, 0, 0}, 3},
        {"run of 13 cut at 7", 3, "00000000 0000 0000 0 110", 0, 7, std::vector<std::int32_t>(7, 0), 3},
        // Escape of width 5: +255 (1011) then 10110 yields 22, -255 (1110) then 10110 yields -22.
        {"escapes of width 5", 3, v3FourBins + " 1011 10110 1110 10110", 5, 2, {22, -22}, 6},
        {"escape of width 0", 3, v3FourBins + " 1011 1111", 0, 2, {0, 1}, 5},
        {"plain values", 3, v3FourBins + " 000 001 010 011 100 110 1111", 0, 7, {-1, 2, -2, 3, -3, 0, 1}, 7},
        // Expected count 0: with bits after the histogram the first symbol is still taken.
        {"expected 0 with a symbol", 3, v3FourBins + " 001", 0, 0, {2}, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TreeFixture f;
        f.decoder->escapeWidth = c.escapeWidth;
        const auto bytes = bytesOf(c.bits, 6);  // H = 3 needs 6 bytes before any code is read
        std::vector<std::int32_t> out(std::max<std::size_t>(c.expectedCount, 1) + 8, 12345);
        std::uint32_t used = 99;
        const std::uint32_t got = f.decoder->decode(bytes.data(), static_cast<std::uint32_t>(bytes.size()),
                                                    c.expectedCount, out.data(), &used, 320, c.version);
        ASSERT_EQ(got, c.values.size());
        EXPECT_EQ(std::vector<std::int32_t>(out.begin(), out.begin() + got), c.values);
        EXPECT_EQ(used, c.bytesUsed);
        EXPECT_EQ(f.instance.bitstreamErrors(), 0u);
    }
}

TEST(TreeBlock, LargestHistogramStartsItsCodesAtBit1036) {
    // H = 255: 256 bins of 4 bits and the escape count, all zero; the first code
    // (the one-bit zero run) sits at bit 1036 = byte 129, bit index 4.
    TreeFixture f;
    std::vector<std::uint8_t> bytes(258, 0);
    bytes[0] = 0xFF;
    std::vector<std::int32_t> out(10);
    std::uint32_t used = 0;
    EXPECT_EQ(f.decoder->decode(bytes.data(), 258, 5, out.data(), &used, 320, 3), 5u);
    EXPECT_EQ(used, 130u);  // bits 1036 and 1037 touch byte 129
    // One byte fewer than H + 3 fails although the histogram bits would fit.
    EXPECT_EQ(f.decoder->decode(bytes.data(), 257, 5, out.data(), &used, 320, 3), 0u);
    EXPECT_EQ(used, 0u);
    EXPECT_TRUE(codectest::contains(f.instance.drainTexts(), "Failed to read histogram, discarding data block"));
    EXPECT_EQ(f.instance.bitstreamErrors(), 1u);
}

TEST(TreeBlock, SameBytesReadDifferentHistogramsInVersions2And3) {
    // 00000000 001 000 1...: version 2 reads bin 0 = 1 and no escapes (tree {0, run});
    // version 3 reads bin 0 = 2, escape count 2 (tree with escapes).
    const auto bytes = bytesOf("00000000 0010 0010 1010 1010 1010", 4);
    std::vector<std::int32_t> out(8);
    std::uint32_t used = 0;
    TreeFixture v2, v3;
    v3.decoder->escapeWidth = 5;
    v2.decoder->decode(bytes.data(), 4, 3, out.data(), &used, 320, 2);
    EXPECT_EQ(v2.decoder->histogram[0], 1u);
    EXPECT_EQ(v2.decoder->escapeCount, 0u);
    v3.decoder->decode(bytes.data(), 4, 3, out.data(), &used, 320, 3);
    EXPECT_EQ(v3.decoder->histogram[0], 2u);
    EXPECT_EQ(v3.decoder->escapeCount, 2u);
}

TEST(TreeBlock, FaultsAreLoggedAndPosted) {
    struct FaultCase {
        const char* name;
        std::string bits;
        std::uint32_t available;
        std::uint32_t expectedCount;
        const char* log;
        std::uint32_t values;
    };
    const std::string v3FourBins = "00000011 0001 0001 0001 0001 0001";
    const FaultCase cases[] = {
        {"no bytes", "", 0, 4, "Failed to read histogram, discarding data block", 0},
        {"H + 2 bytes", "00000001 0001 0001 0000", 3, 4, "Failed to read histogram, discarding data block", 0},
        // Six bytes: the histogram, five -1 and a +1, then the walk reaches the
        // end on the first bit of a code, an inner node.
        {"code cut by the end", v3FourBins + " 000 000 000 000 000 1111 1", 6, 10, "Undecipherable code encountered", 6},
        {"bits end early", v3FourBins + " 000 000 000 000 1111 1111", 6, 9,
         "Expected 9 samples, but decoded 6 [used 6 bytes of 6 available]", 6},
        // One-bit zero runs with prefixes "10", "0", "0" (8 + 5 + 5 zeros), then a
        // zero-run code on the very last bit: no room is left for its prefix.
        {"zero run at the end", "00000000 0000 0000 0100 0000", 3, 30, "Expected 30 samples, but decoded 18", 18},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TreeFixture f;
        const auto bytes = bytesOf(c.bits, c.available + 1);
        std::vector<std::int32_t> out(64);
        std::uint32_t used = 0;
        EXPECT_EQ(f.decoder->decode(bytes.data(), c.available, c.expectedCount, out.data(), &used, 320, 3), c.values);
        EXPECT_LE(used, std::max<std::uint32_t>(c.available, 1));
        EXPECT_TRUE(codectest::contains(f.instance.drainTexts(4), c.log));
    }
}

TEST(TreeBlock, EscapePastTheEndReadsNoByteBeyondTheBlock) {
    // The escape code ends at the last bit of the block; its 12-bit magnitude lies
    // wholly beyond. The cursor reads zeros there (the buffer is exactly the
    // block, so a read beyond would be caught by the address sanitizer) and the
    // block reports more bytes than it had.
    TreeFixture f;
    f.decoder->escapeWidth = 12;
    const auto bytes = bytesOf(std::string("00000011 0001 0001 0001 0001 0001") + " 000 000 000 000 1111 1011");
    std::vector<std::int32_t> out(8);
    std::uint32_t used = 0;
    const auto exact = std::make_unique<std::uint8_t[]>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), exact.get());
    EXPECT_EQ(f.decoder->decode(exact.get(), static_cast<std::uint32_t>(bytes.size()), 6, out.data(), &used, 320, 3), 6u);
    EXPECT_EQ(out[4], 1);
    EXPECT_EQ(out[5], 0);
    EXPECT_GT(used, bytes.size());
}

}  // namespace
