/*
 * Feeds hand-built byte blocks to RdsParseState and checks the record, the number of bytes used
 * and the reported errors. A block is a three-byte header followed by the data bits, rounded up to
 * whole bytes. The first byte holds two flags above a six-bit count, and the next two hold the
 * phase, high byte first, in units of 1/65536. Both tests go through one helper, which also checks
 * that a failed parse counts exactly one bitstream error and a good one none.
 */
#include "codec/rds_side_data.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "codec/codec_test_support.h"

namespace {

struct Parsed {
    bool ok;
    std::uint32_t bytesUsed;
    RdsSideData record;
    std::vector<std::string> errors;
};

Parsed parse(std::vector<std::uint8_t> bytes, std::uint32_t available) {
    // A new instance for each call keeps error counts and texts from leaking between cases.
    codectest::TestInstance instance{true, {.singleThreaded = true}};
    RdsParseState parser(&instance.config);
    Parsed p{};
    // A marker that shows whether the parser wrote the byte count at all.
    p.bytesUsed = 12345;
    // Gives an empty input real storage behind data(); the parser still sees a length of 0 through
    // available.
    bytes.resize(std::max<std::size_t>(bytes.size(), 1));
    p.ok = parser.parse(bytes.data(), available, &p.bytesUsed, &p.record);
    p.errors = instance.drainTexts(4);
    EXPECT_EQ(instance.bitstreamErrors(), p.ok ? 0u : 1u);
    return p;
}

TEST(RdsSideData, ParsesBlocks) {
    // No RDS bits, phase word 0x8000: three bytes, phase one half.
    Parsed empty = parse({0x00, 0x80, 0x00, 0x55}, 4);
    ASSERT_TRUE(empty.ok);
    EXPECT_EQ(empty.bytesUsed, 3u);
    EXPECT_EQ(empty.record.count, 0u);
    EXPECT_EQ(empty.record.phase, 0.5f);
    EXPECT_FALSE(empty.record.secondHalf);
    EXPECT_FALSE(empty.record.lateWindow);
    EXPECT_TRUE(empty.record.bits.none());

    // Both flags, five bits 1 0 1 0 1 and fill bits that are ignored.
    Parsed five = parse({0xC5, 0x00, 0x01, 0xAF}, 4);
    ASSERT_TRUE(five.ok);
    EXPECT_EQ(five.bytesUsed, 4u);
    EXPECT_EQ(five.record.count, 5u);
    EXPECT_EQ(five.record.phase, 1.0f / 65536.0f);
    EXPECT_TRUE(five.record.secondHalf);
    EXPECT_TRUE(five.record.lateWindow);
    EXPECT_EQ(five.record.bits.to_string().substr(95), "10101");  // bit 4 first in the text
    // 0xAF is 10101111, read from the top bit: five data bits with three ones, then three fill
    // bits. A count of 6 would mean the fill had leaked in.
    EXPECT_EQ(five.record.bits.count(), 3u);

    // The largest phase is below one.
    Parsed top = parse({0x00, 0xFF, 0xFF}, 3);
    ASSERT_TRUE(top.ok);
    EXPECT_EQ(top.record.phase, 65535.0f / 65536.0f);

    // 63 bits fill exactly 11 bytes; 8 bits exactly 4.
    std::vector<std::uint8_t> full(11, 0xFF);
    // 0x3F clears both flags and sets the count to 63. The eight data bytes hold 64 ones, so the
    // last must be dropped.
    full[0] = 0x3F;
    Parsed longest = parse(full, 11);
    ASSERT_TRUE(longest.ok);
    EXPECT_EQ(longest.record.count, 63u);
    EXPECT_EQ(longest.record.bits.count(), 63u);
    EXPECT_TRUE(parse({0x08, 0, 0, 0xFF}, 4).ok);
}

TEST(RdsSideData, RejectsShortBlocks) {
    struct Case {
        std::vector<std::uint8_t> bytes;
        std::uint32_t available;
        const char* error;
        std::uint32_t bytesUsed;  // 12345: not written
    };
    // Below three bytes there is no full header and bytesUsed stays unwritten. With a header but
    // too little data, it is set to the bytes available: a count of 63 needs 3 + 8 = 11 and gets
    // 10.
    const Case cases[] = {
        {{0x00, 0x00}, 2, "Error decoding RDS: not enough bytes, received 2", 12345},
        {{}, 0, "Error decoding RDS: not enough bytes, received 0", 12345},
        {{0x3F, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 10, "Error decoding RDS data, byte mismatch (expected 11 bytes, used 10)", 10},
        {{0x08, 0, 0}, 3, "Error decoding RDS data, byte mismatch (expected 4 bytes, used 3)", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        Parsed p = parse(c.bytes, c.available);
        EXPECT_FALSE(p.ok);
        EXPECT_EQ(p.bytesUsed, c.bytesUsed);
        // The header may announce 63 bits, yet a failed parse must leave the record's count at
        // zero.
        EXPECT_EQ(p.record.count, 0u);
        EXPECT_TRUE(codectest::contains(p.errors, c.error));
    }
}

}  // namespace
