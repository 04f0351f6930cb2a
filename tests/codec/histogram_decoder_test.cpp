#include "codec/histogram_decoder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "codec/legacy_quantizer.h"
#include "codec/support/decoder_values.h"
#include "codec/v012_test_support.h"

namespace {

using codectest::kBitstreamError;
using codectest::TestInstance;

std::string codeText(const CodeWord& code) {
    std::string out;
    for (std::uint32_t i = code.length; i > 0; --i) out += ((code.bits >> (i - 1)) & 1u) ? '1' : '0';
    return out;
}

struct HistogramFixture {
    TestInstance instance{true, {.singleThreaded = true}};
    std::unique_ptr<HistogramDecoder> decoder = std::make_unique<HistogramDecoder>(&instance.config);

    HistogramFixture(std::uint32_t turnover, std::uint32_t width) { decoder->configure(turnover, width); }

    struct Result {
        std::uint32_t count;
        std::uint32_t bytes;
        std::vector<std::int32_t> values;
    };
    Result decode(const std::vector<std::uint8_t>& data, std::uint32_t expected, bool quad = false) {
        std::vector<std::int32_t> out(std::max<std::uint32_t>(expected, 1), -999);
        std::uint32_t bytes = 77;
        const std::uint32_t count =
            quad ? decoder->decodeQuad(data.data(), static_cast<std::uint32_t>(data.size()), expected, out.data(), &bytes)
                 : decoder->decode(data.data(), static_cast<std::uint32_t>(data.size()), expected, out.data(), &bytes);
        out.resize(std::min<std::size_t>(count, out.size()));
        return {count, bytes, out};
    }
};

// The tree of turnover point 1 over a histogram of one zero count.
TEST(HistogramDecoder, TreeOfTurnoverOne) {
    HistogramFixture f(1, 5);
    const std::uint8_t header[] = {0x00};
    ASSERT_TRUE(f.decoder->readHistogram(header, 1));
    EXPECT_EQ(codeText(f.decoder->codeOf(2)), "00");
    EXPECT_EQ(codeText(f.decoder->codeOf(-2)), "01");
    EXPECT_EQ(codeText(f.decoder->codeOf(0)), "10");
    EXPECT_EQ(codeText(f.decoder->codeOf(1)), "110");
    EXPECT_EQ(codeText(f.decoder->codeOf(-1)), "111");
    EXPECT_EQ(f.decoder->nodeCount(), 9u);
}

TEST(HistogramDecoder, WorkedBlocks) {
    const std::vector<std::uint8_t> block = {0x00, 0xB7, 0x0F, 0x00};
    {
        HistogramFixture f(1, 5);
        const auto r = f.decode(block, 5);
        EXPECT_EQ(r.count, 5u);
        EXPECT_EQ(r.bytes, 4u);
        EXPECT_EQ(r.values, (std::vector<std::int32_t>{0, 1, -1, 7, 0}));
        EXPECT_EQ(f.instance.bitstreamErrors(), 0u);
    }
    {
        // The fill bits decode as a sixth value: an escape of magnitude 0.
        HistogramFixture f(1, 5);
        const auto r = f.decode(block, 6);
        EXPECT_EQ(r.count, 6u);
        EXPECT_EQ(r.bytes, 4u);
        EXPECT_EQ(r.values.back(), 0);
        EXPECT_EQ(f.instance.bitstreamErrors(), 0u);
    }
    {
        HistogramFixture f(1, 5);
        const auto r = f.decode(block, 8);
        EXPECT_EQ(r.count, 6u);
        EXPECT_EQ(r.bytes, 4u);
        EXPECT_EQ(f.instance.bitstreamErrors(), 1u);
        EXPECT_TRUE(codectest::contains(f.instance.drainTexts(4),
                                        "Expected 8 samples, but decoded 6 [used 4 bytes of 4 available]"));
    }
    {
        // The prefix 110 after the first zero adds two zeros.
        HistogramFixture f(1, 5);
        const auto r = f.decode({0x00, 0xB6}, 4, true);
        EXPECT_EQ(r.count, 4u);
        EXPECT_EQ(r.bytes, 2u);
        EXPECT_EQ(r.values, (std::vector<std::int32_t>{0, 0, 0, 1}));
    }
}

TEST(HistogramDecoder, ZeroRuns) {
    // "10" is the code of 0 in the tree above; a zero that is the last value
    // expected reads no prefix, and a run beyond the values expected ends the
    // block there.
    {
        HistogramFixture f(1, 5);
        const auto r = f.decode({0x00, 0x80}, 1, true);  // 10 ........
        EXPECT_EQ(r.values, (std::vector<std::int32_t>{0}));
        EXPECT_EQ(r.bytes, 2u);
    }
    {
        HistogramFixture f(1, 5);
        const auto r = f.decode({0x00, 0xBF, 0x00}, 20, true);  // 10 111111 0: 1 + 32 zeros, cut at 20
        EXPECT_EQ(r.count, 20u);
        EXPECT_EQ(r.values, std::vector<std::int32_t>(20, 0));
        EXPECT_EQ(r.bytes, 3u);
        EXPECT_EQ(f.instance.bitstreamErrors(), 0u);
    }
    {
        // A prefix of far more than 33 ones fills the block without an
        // undefined shift.
        HistogramFixture f(1, 5);
        std::vector<std::uint8_t> data = {0x00, 0xBF};
        data.resize(12, 0xFF);
        const auto r = f.decode(data, 2048, true);
        EXPECT_EQ(r.count, 2048u);
        EXPECT_EQ(r.values, std::vector<std::int32_t>(2048, 0));
    }
    {
        // In a channel block 0 is a value like any other.
        HistogramFixture f(1, 5);
        const auto r = f.decode({0x00, 0xB6}, 3);  // 10 110 110
        EXPECT_EQ(r.values, (std::vector<std::int32_t>{0, 1, 1}));
    }
}

TEST(HistogramDecoder, FaultsAndLimits) {
    {
        // H = T + 1 builds; H = T + 2 is beyond the turnover point.
        HistogramFixture f(2, 5);
        const std::uint8_t fits[] = {0x20, 0x00};  // H = 3
        EXPECT_TRUE(f.decoder->readHistogram(fits, 2));
        const auto r = f.decode({0x30, 0x00, 0x00}, 4);  // H = 4
        EXPECT_EQ(r.count, 0u);
        EXPECT_EQ(r.bytes, 0u);
        EXPECT_EQ(f.decoder->root(), nullptr);
        // Both faults post the same status text; the second within a second is held back.
        EXPECT_EQ(f.instance.bitstreamErrors(), 1u);
        const auto log = f.instance.drainTexts(4);
        EXPECT_TRUE(codectest::contains(log, "Histogram size exceeded turnover point"));
        EXPECT_TRUE(codectest::contains(log, "Failed to read histogram, discarding data block"));
    }
    {
        // T = 256 (the top version-0 bitrates) never builds: with H = 1 the
        // weight-one magnitudes fill the list before the escapes, silently...
        HistogramFixture f(256, 11);
        const auto r = f.decode({0x00, 0x00}, 4);
        EXPECT_EQ(r.count, 0u);
        EXPECT_EQ(f.instance.bitstreamErrors(), 1u);
        EXPECT_FALSE(codectest::contains(f.instance.drainTexts(4), "SortedList exceeded capacity"));
    }
    {
        // ... with H = 16 an insertion of a counted magnitude overflows it.
        HistogramFixture f(256, 11);
        std::vector<std::uint8_t> data = {0xF1, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x10, 0x00};
        EXPECT_EQ(f.decode(data, 4).count, 0u);
        EXPECT_TRUE(codectest::contains(f.instance.drainTexts(4), "SortedList exceeded capacity"));
    }
    {
        // A turnover point the reset never sets, whose tree would not fit the
        // node pool, is refused at the pool instead of overrunning it.
        HistogramFixture f(200, 11);
        EXPECT_EQ(f.decode({0x00, 0x00, 0x00}, 2).count, 0u);
        EXPECT_EQ(f.instance.bitstreamErrors(), 1u);
    }
    {
        // No bits after the header.
        HistogramFixture f(1, 5);
        const auto r = f.decode({0x00}, 3);
        EXPECT_EQ(r.count, 0u);
        EXPECT_EQ(r.bytes, 1u);
        EXPECT_TRUE(codectest::contains(f.instance.drainTexts(4),
                                        "Expected 3 samples, but decoded 0 [used 1 bytes of 1 available]"));
    }
    {
        // An expected count of 0 still yields the first value.
        HistogramFixture f(1, 5);
        const auto r = f.decode({0x00, 0xC0}, 0);  // 110
        EXPECT_EQ(r.count, 1u);
        EXPECT_EQ(r.values, (std::vector<std::int32_t>{1}));
    }
    {
        // The bits end inside a code: no status message.
        HistogramFixture f(1, 5);
        const auto r = f.decode({0x00, 0xAB}, 4);  // 10 10 10 11|
        EXPECT_EQ(r.count, 3u);
        EXPECT_EQ(r.bytes, 2u);
        EXPECT_EQ(f.instance.bitstreamErrors(), 0u);
        EXPECT_TRUE(codectest::contains(f.instance.drainTexts(4), "Undecipherable code encountered"));
    }
    {
        // An escape that runs past the end reads zeros there and reports the
        // bytes it touched; nothing behind the block is read.
        HistogramFixture f(1, 11);
        const auto r = f.decode({0x00, 0x3F}, 1);  // 00 111111|00000
        EXPECT_EQ(r.count, 1u);
        EXPECT_EQ(r.values, (std::vector<std::int32_t>{0x3F << 5}));
        EXPECT_EQ(r.bytes, 3u);
    }
}

TEST(HistogramDecoder, CodeAssignment) {
    TestInstance instance{true, {.singleThreaded = true}};
    HistogramDecoder decoder(&instance.config);
    decoder.configure(4, 6);
    CodeTreeNode leaf;
    leaf.symbol = 3;
    decoder.assignCodes(&leaf, CodeWord{});
    EXPECT_TRUE(leaf.leaf);
    EXPECT_EQ(leaf.code.length, 0u);
    EXPECT_EQ(decoder.codeOf(3).length, 0u);

    CodeTreeNode a, b, inner;
    a.symbol = -2;
    b.symbol = 2;
    inner.children[0] = &a;
    inner.children[1] = &b;
    inner.code = CodeWord{5, 9};
    decoder.assignCodes(&inner, CodeWord{});
    EXPECT_EQ(codeText(a.code), "0");
    EXPECT_EQ(codeText(b.code), "1");
    EXPECT_FALSE(inner.leaf);  // inner nodes keep what they had
    EXPECT_EQ(inner.code.bits, 5u);
    EXPECT_EQ(inner.code.length, 9u);

    // Every tree of a real histogram: codes below 2^depth and prefix-free.
    const std::uint8_t header[] = {0x7F, 0x31, 0x20, 0x01, 0x50};  // H = 8
    decoder.configure(16, 8);
    ASSERT_TRUE(decoder.readHistogram(header, sizeof header));
    std::vector<std::string> codes;
    for (std::int32_t s = -17; s <= 17; ++s) {
        const CodeWord code = decoder.codeOf(s);
        ASSERT_GT(code.length, 0u) << s;
        ASSERT_LT(code.bits, std::uint64_t{1} << code.length);
        codes.push_back(codeText(code));
    }
    for (std::size_t i = 0; i < codes.size(); ++i) {
        for (std::size_t j = 0; j < codes.size(); ++j) {
            if (i != j) {
                EXPECT_NE(codes[j].rfind(codes[i], 0), 0u) << codes[i] << " prefixes " << codes[j];
            }
        }
    }
}

// Trees and blocks of the independent writer.
TEST(HistogramDecoder, AgreesWithTheWriter) {
    struct TreeCase {
        std::uint32_t turnover;
        std::vector<int> histogram;
    };
    const TreeCase trees[] = {
        {1, {0}},  {2, {5, 3, 1}}, {16, {15, 9, 4, 2, 1, 0, 0, 1}}, {128, {3, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15}},
        {64, {0, 0, 0, 7}}, {8, {1, 1, 1, 1, 1, 1, 1, 1, 1}},
    };
    for (const TreeCase& c : trees) {
        std::string args = "v0tree " + std::to_string(c.turnover);
        std::vector<std::uint8_t> header(1 + c.histogram.size() / 2 + 1, 0);
        header[0] = static_cast<std::uint8_t>((c.histogram.size() - 1) << 4);
        for (std::size_t i = 0; i < c.histogram.size(); ++i) {
            args += ' ';
            args += std::to_string(c.histogram[i]);
            const std::size_t bit = 4 + 4 * i;
            header[bit / 8] |= static_cast<std::uint8_t>(c.histogram[i] << (bit % 8 == 0 ? 4 : 0));
        }
        TestInstance instance{true, {.singleThreaded = true}};
        HistogramDecoder decoder(&instance.config);
        decoder.configure(c.turnover, 8);
        ASSERT_TRUE(decoder.readHistogram(header.data(), static_cast<std::uint32_t>(header.size())));
        for (const std::string& line : v012test::lines(v012test::runWriter(args))) {
            const auto w = v012test::words(line);
            EXPECT_EQ(codeText(decoder.codeOf(std::stoi(w[1]))), w[2]) << args << " symbol " << w[1];
        }
    }

    for (const std::string& line : v012test::lines(v012test::runWriter("v0blocks 11 150"))) {
        const auto w = v012test::words(line);
        const auto turnover = static_cast<std::uint32_t>(std::stoul(w[1]));
        const auto width = static_cast<std::uint32_t>(std::stoul(w[2]));
        const bool quad = w[3] == "1";
        const auto expected = static_cast<std::uint32_t>(std::stoul(w[4]));
        const auto data = codectest::fromHex(w[5]);
        const auto values = v012test::integers(line.substr(line.find(':') + 1));
        HistogramFixture f(turnover, width);
        const auto r = f.decode(data, expected, quad);
        ASSERT_EQ(r.count, expected) << line.substr(0, 40);
        EXPECT_EQ(r.values, values) << line.substr(0, 40);
        EXPECT_EQ(r.bytes, data.size());
        EXPECT_EQ(f.instance.bitstreamErrors(), 0u);
    }
}

}  // namespace
