// The VKS transport format against an independent writer (packet_writer.py)
// and the worked bytes of the format description.

#include "net/vks_packet.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "net/transport_test_support.h"

namespace {

using nettest::Bytes;
using nettest::fromHex;

// The header is an out-parameter that gets filled on a refusal too: later tests read the version
// and the announced size from headers that were turned down.
VKS::ParseResult parse(const Bytes& data, VKS::Header& header) {
    return VKS::parseHeader(data.data(), static_cast<std::uint32_t>(data.size()), header);
}

TEST(VksHeader, ParsesTheWorkedExamples) {
    struct Case {
        const char* hex;
        std::uint8_t version;
        Timestamp timestamp;
        std::int32_t headerSize;
        float scaleFactor;
        bool aux, extended;
        std::uint32_t extendedCount;
        float extendedOffset;
    };
    // The sizes follow from counting bits. Versions 1 and 2 start the timestamp at bit 16, so 16 +
    // 32 + 16 = 64 bits make 8 bytes; version 0 starts it at bit 15, version 3 at bit 17, where 65
    // bits already take 9 bytes. The fourth row adds eleven bits of scale, all ones: 2047 / 2047
    // squared is still 1.0, but 76 bits take 10 bytes. The last row adds 37 bits of extended data
    // to 64, and 101 bits take 13 bytes.
    const Case cases[] = {
        {"02000001000007f8", 2, 65536, 8, 1.0f, false, false, 0, 0.0f},
        {"0000000200000ff0", 0, 65536, 8, 1.0f, false, false, 0, 0.0f},  // v0: the timestamp starts in byte 1
        {"03000000800003fc00", 3, 65536, 9, 1.0f, false, false, 0, 0.0f},
        {"0300fff0001000007f80", 3, 65536, 10, 1.0f, false, false, 0, 0.0f},
        {"01030000fffff891a2b3c03fc0", 1, 0x12345678, 13, 1.0f, true, true, 1, 65536.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hex);
        VKS::Header h;
        ASSERT_EQ(parse(fromHex(c.hex), h), VKS::ParseResult::kOk);
        EXPECT_EQ(h.version, c.version);
        EXPECT_EQ(h.timestamp, c.timestamp);
        EXPECT_EQ(h.duration, 2040u);
        EXPECT_EQ(h.headerSize, c.headerSize);
        EXPECT_EQ(h.scaleFactor, c.scaleFactor);
        EXPECT_EQ(h.auxFlag, c.aux);
        EXPECT_EQ(h.extended, c.extended);
        EXPECT_EQ(h.extendedCount, c.extendedCount);
        EXPECT_EQ(h.extendedOffset, c.extendedOffset);
        EXPECT_FALSE(h.recovery);
        EXPECT_FALSE(h.reset);
    }
}

TEST(VksHeader, EveryFieldRoundTripsThroughTheIndependentWriter) {
    // Each case sets fields the parser must read back exactly; sizes follow
    // from the version and the optional fields.
    struct Case {
        std::string json;
        std::uint8_t version;
        std::uint32_t ts;
        std::uint32_t duration;
        bool reset, split, noquad, aux;
        int padding;
        int extendedCount;  // -1: absent
        int extendedRaw;
        int scale;  // -1: absent
        std::int32_t headerSize;
    };
    const std::vector<Case> cases = {
        {R"({"version":0,"ts":4294967295,"duration":65535,"split":true,"aux":true})", 0, 4294967295u, 65535, false, true, false, true, 0, -1, 0, -1, 8},
        {R"({"version":1,"ts":1,"duration":1,"noquad":true,"padding":3})", 1, 1, 1, false, false, true, false, 3, -1, 0, -1, 8},
        {R"({"version":2,"ts":2147483648,"duration":2040,"extended":[131071,0]})", 2, 2147483648u, 2040, false, false, false, false, 0, 131071, 0, -1, 13},
        {R"({"version":3,"ts":123456789,"duration":4080,"scale":0})", 3, 123456789, 4080, false, false, false, false, 0, -1, 0, 0, 10},
        {R"({"version":3,"ts":987654321,"duration":2040,"scale":1024,"extended":[77,524288],"aux":true,"split":true})", 3, 987654321, 2040, false, true, false, true, 0, 77, 524288, 1024, 15},
        {R"({"version":3,"ts":5,"duration":10,"extended":[0,1048575]})", 3, 5, 10, false, false, false, false, 0, 0, 1048575, -1, 13},
    };
    std::string all = "[";
    // The text starts as "[", so a size above 1 means that an entry is in already and a comma is
    // due.
    for (const Case& c : cases) all += (all.size() > 1 ? "," : "") + c.json;
    all += "]";
    // One run of the writer makes the datagrams for the whole table in the table's order. The
    // count is asserted before the loop because the loop uses one index for both.
    const std::vector<Bytes> datagrams = nettest::writePackets(all);
    ASSERT_EQ(datagrams.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.json);
        VKS::Header h;
        ASSERT_EQ(parse(datagrams[i], h), VKS::ParseResult::kOk);
        EXPECT_EQ(h.headerSize, c.headerSize);
        // These descriptions carry no payload, so the datagram must end where the header does.
        // That checks the size a second time, against the writer: scale and extended data together
        // give 17 + 11 + 37 + 48 = 113 bits, so 15 bytes.
        EXPECT_EQ(static_cast<std::int32_t>(datagrams[i].size()), c.headerSize);
        EXPECT_EQ(h.version, c.version);
        EXPECT_EQ(h.timestamp, c.ts);
        EXPECT_EQ(h.duration, c.duration);
        EXPECT_EQ(h.splitResidual, c.split);
        EXPECT_EQ(h.noQuadBlock, c.noquad);
        EXPECT_EQ(h.auxFlag, c.aux);
        EXPECT_EQ(h.paddingLengthBytes, c.padding);
        EXPECT_EQ(h.extended, c.extendedCount >= 0);
        if (c.extendedCount >= 0) {
            EXPECT_EQ(h.extendedCount, static_cast<std::uint32_t>(c.extendedCount));
            // The raw offset is a 20-bit fraction of 65536, so 1048575 gives exactly 65536. The
            // comparison allows a few units in the last place, as the parser may round in another
            // order.
            EXPECT_FLOAT_EQ(h.extendedOffset, static_cast<float>(c.extendedRaw / 1048575.0 * 65536.0));
        }
        // The factor is the square of the raw value over 2047: 1024 gives about 0.5002, squared
        // about 0.2502. A transmitted 0 is a factor of 0, while an absent field means 1.0, so the
        // two must not be mixed up.
        const float g = c.scale < 0 ? 1.0f : static_cast<float>(c.scale) / 2047.0f;
        EXPECT_EQ(h.scaleFactor, c.scale < 0 ? 1.0f : g * g);
    }
}

TEST(VksHeader, RefusesShortAndNewerPacketsWithoutReadingPastTheEnd) {
    // A header whose flags announce more than the datagram holds is short, not
    // read on: each prefix of a 15-byte header is handed over in a buffer of
    // exactly its own size, so an over-read would trip the address sanitiser.
    const Bytes full = nettest::writePackets(R"([{"version":3,"ts":99,"scale":5,"extended":[3,4]}])")[0];
    ASSERT_EQ(full.size(), 15u);
    for (std::size_t n = 0; n < full.size(); ++n) {
        // For n = 0 data() may be null, so the length has to be checked before the pointer is
        // used.
        std::vector<std::uint8_t> exact(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
        VKS::Header h;
        // Below 8 bytes no header fits; above, the one announced needs all 15.
        EXPECT_EQ(VKS::parseHeader(exact.data(), static_cast<std::uint32_t>(n), h),
                  n < 8 ? VKS::ParseResult::kTooShort : VKS::ParseResult::kHeaderCut)
            << n;
        // A cut header still reports the 15 bytes it announced, which lets the caller say how much
        // was needed. Below 8 bytes nothing was worked out and the size stays 0.
        EXPECT_EQ(h.headerSize, n < 8 ? 0 : 15) << n;
    }
    VKS::Header newer;
    // Apart from the version byte this is the worked version-2 packet, so the version alone causes
    // the refusal. It must be readable afterwards, for the caller to report it.
    EXPECT_EQ(parse(fromHex("04000001000007f8"), newer), VKS::ParseResult::kNewerVersion);
    EXPECT_EQ(newer.version, 4);
}

TEST(VksResetPayload, FillsTheRecordFromEachLayout) {
    // A 41-byte block with distinct bytes, so every position is checked.
    Bytes block(41);
    for (int i = 0; i < 41; ++i) block[i] = static_cast<std::uint8_t>(0x80 + i);
    block[4] = 0x40;  // Quendrix+
    const std::string blockHex = nettest::toHex(block.data(), block.size());
    const std::string descriptions = std::string("[") +
        R"({"version":2,"ts":1000,"reset":true,"block":")" + blockHex + R"(","payload":"aabbcc"},)" +
        R"({"version":3,"ts":1000,"reset":true,"block":")" + blockHex + R"(","level":[100,4660],"side":"","payload":"dd"},)" +
        R"({"version":3,"ts":1000,"reset":true,"block":")" + blockHex + R"(","side":"0102030405"})" + "]";
    const std::vector<Bytes> datagrams = nettest::writePackets(descriptions);
    ASSERT_EQ(datagrams.size(), 3u);

    struct Expect {
        std::int32_t headerSize, payloadOffset, payloadSize;
        bool plusLayout, level;
        std::int32_t levelValue, levelWord;
        const char* payload;
    };
    // Offsets count from the end of the header, not from the start of the datagram. The version-2
    // block takes all 41 bytes; version 3 with the 0x40 flag leaves out 8 and takes 33. A level
    // block adds 3 bytes, side data adds a 2-byte length and its content, even when that is empty.
    // Without a level block the value is 1 and the word 0.
    const Expect expects[] = {
        {8, 41, 3, false, false, 1, 0, "aabbcc"},
        {9, 33 + 3 + 2, 1, true, true, 640, 4660, "dd"},
        {9, 33 + 2 + 5, 0, true, false, 1, 0, ""},
    };
    ResetBlock first;
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const Bytes& d = datagrams[i];
        VKS::Header h;
        ASSERT_EQ(parse(d, h), VKS::ParseResult::kOk);
        ASSERT_TRUE(h.reset);
        ASSERT_EQ(VKS::resetBlocksSize(d.data(), static_cast<std::uint32_t>(d.size()), h), expects[i].payloadOffset);
        // A new record for each layout, so that bytes of an earlier, longer payload can't pass for
        // this one's.
        auto record = std::make_unique<PacketRecord>();
        VKS::fillRecord(d.data(), static_cast<std::uint32_t>(d.size()), h, true, 777, 8854, *record);
        EXPECT_EQ(record->headerSize, expects[i].headerSize);
        EXPECT_EQ(record->payloadOffset, expects[i].payloadOffset);
        EXPECT_EQ(record->payloadSize, expects[i].payloadSize);
        EXPECT_EQ(record->levelBlockPresent, expects[i].level);
        EXPECT_EQ(record->levelBlockValue, expects[i].levelValue);
        EXPECT_EQ(record->levelBlockWord, expects[i].levelWord);
        EXPECT_EQ(nettest::toHex(record->payload, static_cast<std::size_t>(record->payloadSize)), expects[i].payload);
        EXPECT_EQ(record->payload[record->payloadSize], 0);  // nothing beyond the payload
        EXPECT_TRUE(record->recovered);
        EXPECT_EQ(record->arrivalTime, 777);
        EXPECT_EQ(record->port, 8854);
        EXPECT_EQ(record->timestamp, 1000u);
        // The first datagram is the one that carries all 41 bytes; in the other two the left-out
        // positions read 0, and the check of seed byte 38 below would fail.
        if (i == 0) first = record->resetBlock;
        for (int b = 0; b < 41; ++b) {
            // The short layout drops the last four bytes of both seeds: they begin at bytes 5 and
            // 23, so index 12 to 15 are bytes 17 to 20 and 35 to 38. The record must hold zeros
            // there, with everything behind moved back to its full-layout position.
            const bool leftOut = expects[i].plusLayout && ((b >= 17 && b <= 20) || (b >= 35 && b <= 38));
            // The writer sets the level and side-data flags from what it sends.
            const std::uint8_t want = b == 4 ? static_cast<std::uint8_t>(0x40 | (expects[i].level ? 0x20 : 0) |
                                                                          (i == 0 ? 0 : 0x10))
                                             : leftOut ? 0 : block[b];
            EXPECT_EQ(record->resetBlock.bytes[b], want) << "block byte " << b;
        }
    }
    // The reset header's fields as the decoder reads them.
    const ResetBlock& r = first;
    EXPECT_EQ(r.pilotLevel(), 0x80);
    EXPECT_EQ(r.rdsLevel(), 0x81);
    // Byte n of the block holds 0x80 + n, so a result names the bytes it came from: here 2 and 3,
    // the high one first.
    EXPECT_EQ(r.bitrateKbps(), 0x8283u);
    EXPECT_TRUE(r.plusStream());
    EXPECT_EQ(r.seeds(0)[0], 0x85);
    EXPECT_EQ(r.seeds(1)[15], 0x80 + 38);
    EXPECT_EQ(r.rR(0), 0x80 + 21);
    EXPECT_EQ(r.qS(1), 0x80 + 40);
}

TEST(VksResetPayload, RefusesBlocksThatRunPastTheDatagram) {
    Bytes block(41, 0);
    const std::string blockHex = nettest::toHex(block.data(), block.size());
    // Whole: header 8 + block 41 + level 3 + side 2 + 4 = 58 bytes.
    const Bytes whole = nettest::writePackets(R"([{"version":2,"ts":5,"reset":true,"block":")" + blockHex +
                                              R"(","level":[1,2],"side":"01020304"}])")[0];
    ASSERT_EQ(whole.size(), 58u);
    // The loop starts where the plain header is complete, so a refusal can come from the blocks
    // alone, and it includes the full size, so the one success is checked by the same code.
    for (std::size_t n = 8; n <= whole.size(); ++n) {
        std::vector<std::uint8_t> exact(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n));
        VKS::Header h;
        ASSERT_EQ(VKS::parseHeader(exact.data(), static_cast<std::uint32_t>(n), h), VKS::ParseResult::kOk);
        const std::int32_t size = VKS::resetBlocksSize(exact.data(), static_cast<std::uint32_t>(n), h);
        EXPECT_EQ(size, n == whole.size() ? 50 : -1) << n;
        // What a cut one was short of: the flag byte tells of the 41-byte block,
        // its level and side-data blocks, and the side data's length of the rest.
        const VKS::PacketExtent extent = VKS::packetExtent(exact.data(), static_cast<std::uint32_t>(n), h);
        // The flag byte is byte 12 (8 + 4), so up to n = 12 just 8 + 41 = 49 bytes are certain.
        // From 13 on the flags add 3 + 2, making 54. The side data's length sits in bytes 52 and
        // 53, so from n = 54 the total of 58 is final.
        EXPECT_EQ(extent.bytes, n < 13 ? 49u : n < 54 ? 54u : 58u) << n;
        EXPECT_EQ(extent.known, n >= 54) << n;
    }
}

TEST(VksResetPayload, LevelBytesWidenAboveEachPowerOfTwo) {
    // The pairs sit at the points where the step changes: 32 to 33 adds 2, 64 to 65 adds 8. The
    // largest byte gives 56832, which still fits 16 bits.
    const std::pair<int, int> cases[] = {{0, 0}, {32, 32}, {33, 34}, {48, 64}, {64, 128}, {65, 136}, {100, 640}, {255, 56832}};
    for (const auto& [byte, value] : cases) EXPECT_EQ(VKS::expandLevelByte(static_cast<std::uint8_t>(byte)), value) << byte;
}

TEST(VksRecoveryHeader, ParsesElevenBytesAndRefusesTen) {
    // The fields take 8 + 1 + 32 + 16 + 8 + 8 + 8 = 81 bits, so the eleventh byte holds a single
    // bit, the lowest of m. Ten bytes would leave m incomplete and must be refused.
    const Bytes worked = fromHex("028000800003fc00020100");
    RecoveryHeader h;
    ASSERT_TRUE(VKS::parseRecoveryHeader(worked.data(), 11, h));
    EXPECT_EQ(h.version, 2);
    EXPECT_EQ(h.startTimestamp, 65536u);
    EXPECT_EQ(h.duration, 2040u);
    EXPECT_EQ(h.row, 0);
    EXPECT_EQ(h.k, 4);
    EXPECT_EQ(h.m, 2);
    EXPECT_EQ(h.headerSize, 11);
    RecoveryHeader shortOne;
    EXPECT_FALSE(VKS::parseRecoveryHeader(worked.data(), 10, shortOne));

    // Values at or near the top of their ranges, none of them byte-aligned, show a field that
    // loses a bit or spills into its neighbour. Two row bytes follow the header and must not
    // disturb it.
    const Bytes odd = nettest::writePackets(
        R"([{"kind":"recovery","version":3,"start":4294967295,"duration":65535,"row":254,"k":255,"m":1,"rowBytes":"0102"}])")[0];
    RecoveryHeader h2;
    ASSERT_TRUE(VKS::parseRecoveryHeader(odd.data(), static_cast<std::uint32_t>(odd.size()), h2));
    EXPECT_EQ(h2.startTimestamp, 4294967295u);
    EXPECT_EQ(h2.duration, 65535u);
    EXPECT_EQ(h2.row, 254);
    EXPECT_EQ(h2.k, 255);
    EXPECT_EQ(h2.m, 1);
    // The bit right after the version is what marks a recovery packet.
    EXPECT_EQ(odd[1] & 0x80, 0x80);
}

TEST(PacketWriter, ReproducesTheWorkedBytes) {
    // The other tests take the writer's bytes as the truth, so it first has to reproduce the
    // worked examples itself.
    EXPECT_EQ(nettest::runWriter("selftest"), std::vector<std::string>{"ok"});
}

}  // namespace
