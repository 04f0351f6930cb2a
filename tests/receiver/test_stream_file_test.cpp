// Test streams as the end-to-end tests make them: packet descriptions from the test
// stream writer, datagrams from the independent packet writer, then the real
// header parser and block decoder. What a receiver gets must be what the
// stream was asked to carry: the tones, the reset header, the level field, the
// pilot flag, the pilot phase of a locked encoder and RDS groups with valid
// checkwords on the 1187.5 bit/s grid.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "codec/packet_support.h"
#include "net/transport_test_support.h"
#include "net/vks_packet.h"
#include "tools/test_stream.h"

namespace {

using teststream::RdsGroup;

// Rows of the RDS generator matrix: the checkwords of the first and last
// information bit (the standard's table).
TEST(TestStreamRds, CheckwordsMatchTheGeneratorMatrix) {
    EXPECT_EQ(teststream::rdsCheckword(0x8000), 0b0001110111);
    EXPECT_EQ(teststream::rdsCheckword(0x0001), 0b0110111001);
    EXPECT_EQ(teststream::rdsCheckword(0x0000), 0);
    // Linear: the checkword of a sum is the sum of the checkwords.
    EXPECT_EQ(teststream::rdsCheckword(0x8001), 0b0001110111 ^ 0b0110111001);
}

// The 26-bit block read back: information word, and whether its checkword is
// the remainder of info x x^10 by the generator polynomial plus `offset`.
struct ReadBlock {
    std::uint16_t information;
    bool valid;
};
ReadBlock readBlock(const std::vector<int>& bits, std::size_t at, std::uint32_t offset) {
    std::uint32_t word = 0;
    for (int i = 0; i < 26; ++i) word = (word << 1) | static_cast<std::uint32_t>(bits[at + static_cast<std::size_t>(i)]);
    std::uint32_t remainder = word;
    for (int bit = 25; bit >= 10; --bit) {
        if ((remainder >> bit) & 1u) remainder ^= 0x5B9u << (bit - 10);
    }
    return {static_cast<std::uint16_t>(word >> 10), remainder == offset};
}

struct StreamCase {
    const char* name;
    bool plus;
    bool quadrature;
    std::int32_t levelField;
    std::uint64_t start;
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

class TestStreamFile : public ::testing::TestWithParam<StreamCase> {};

TEST_P(TestStreamFile, DecodesToWhatItWasAskedToCarry) {
    const StreamCase& c = GetParam();
    // Types 0A, 2A and 7B: the version-B group's third block carries C' (0x350), not C.
    const std::vector<RdsGroup> groups = {{0x1234, 0x0408, 0xBEEF, 0x5A5A}, {0x1234, 0x2001, 0x0000, 0xFFFF},
                                          {0xC0DE, 0x7F00, 0x4242, 0x0101}};
    const std::uint32_t offsets[3][4] = {
        {0x0FC, 0x198, 0x168, 0x1B4}, {0x0FC, 0x198, 0x168, 0x1B4}, {0x0FC, 0x198, 0x350, 0x1B4}};
    teststream::StreamOptions options;
    options.seconds = 0.5;
    options.startTimestamp = c.start;
    options.plus = c.plus;
    options.quadrature = c.quadrature;
    options.levelField = c.levelField;
    options.pilotOffAfter = 0.3;
    options.channel0 = {{1000.0, 0.5}};
    options.channel1 = {{10000.0, 0.5}};
    options.groups = groups;
    const std::vector<std::string> descriptions = teststream::makeStream(options);
    ASSERT_EQ(descriptions.size(), 25u);  // 96,000 samples in packets of 3840

    const std::string path = ::testing::TempDir() + "test_stream_" + c.name + ".json";
    {
        std::ofstream out(path);
        out << "[";
        for (std::size_t k = 0; k < descriptions.size(); ++k) out << (k ? ",\n" : "") << descriptions[k];
        out << "]\n";
    }
    std::vector<nettest::Bytes> datagrams;
    for (const std::string& line : nettest::runWriter("build - < " + path)) datagrams.push_back(nettest::fromHex(line));
    std::remove(path.c_str());
    ASSERT_EQ(datagrams.size(), descriptions.size());

    nettest::RecordedInstance instance;
    codectest::DecodingRig rig(&instance.config);
    std::vector<float> channels[2];
    std::vector<int> rdsBits;
    std::uint64_t position = c.start;
    for (std::size_t k = 0; k < datagrams.size(); ++k) {
        SCOPED_TRACE(k);
        const nettest::Bytes& d = datagrams[k];
        const auto length = static_cast<std::uint32_t>(d.size());
        VKS::Header header;
        ASSERT_EQ(VKS::parseHeader(d.data(), length, header), VKS::ParseResult::kOk);
        ASSERT_GE(VKS::resetBlocksSize(d.data(), length, header), 0);
        auto record = std::make_unique<PacketRecord>();
        VKS::fillRecord(d.data(), length, header, false, 0, 8854, *record);
        EXPECT_EQ(record->timestamp, position);
        EXPECT_EQ(record->reset, k == 0);
        EXPECT_EQ(record->auxFlag, k < 15);  // the pilot flag clears at 0.3 s
        const float g = c.levelField < 0 ? 1.0f : static_cast<float>(c.levelField) / 2047.0f;
        EXPECT_FLOAT_EQ(record->scaleFactor, g * g);
        if (k == 0) {
            const ResetBlock& block = record->resetBlock;
            EXPECT_EQ(block.pilotLevel(), 128);
            EXPECT_EQ(block.rdsLevel(), 255);
            EXPECT_EQ(block.bitrateKbps(), 320u);
            EXPECT_EQ(block.plusStream(), c.plus);
            EXPECT_EQ(block.rdsQuadrature(), c.quadrature);
            rig.reset(*record);
        } else {
            rig.decode(*record);
        }
        ASSERT_FALSE(rig.context->error);
        auto chunk = rig.pop();
        ASSERT_TRUE(chunk.has_value());
        const DecodedChunk& dc = chunk->chunk;
        ASSERT_EQ(dc.sampleCount, 3840u);
        position += 3840;

        // The pilot phase of a locked 19 kHz encoder at the packet's end.
        const double cycles = static_cast<double>(position) * 19000.0 / 192000.0;
        EXPECT_NEAR(dc.pilotPhase, cycles - std::floor(cycles), 1.0 / 65535.0);
        // The RDS bits that ended by the packet's end; the share of the running
        // bit elapsed there; the grid placed with d = 0 and h = 0.
        const double bitsDone = static_cast<double>(position) * 1187.5 / 192000.0;
        const double elapsed = bitsDone - std::floor(bitsDone);
        EXPECT_NEAR(dc.rds.phase, elapsed, 1.0 / 65536.0);
        EXPECT_EQ(dc.rds.secondHalf, elapsed >= 0.5);
        EXPECT_FALSE(dc.rds.lateWindow);
        for (std::uint32_t i = 0; i < dc.rds.count; ++i) rdsBits.push_back(dc.rds.bits[i] ? 1 : 0);
        EXPECT_EQ(rdsBits.size(), static_cast<std::size_t>(std::floor(bitsDone)) -
                                      static_cast<std::size_t>(std::floor(static_cast<double>(c.start) * 1187.5 / 192000.0)));

        for (int ch = 0; ch < 2; ++ch) {
            for (std::uint32_t i = 0; i < dc.sampleCount; i += 5) channels[ch].push_back(chunk->at(ch, i));
        }
    }

    // The tones, once the encoder's step has settled (after 0.1 s): the coding
    // noise stays 60 dB below them (it is near 80 dB down).
    for (int ch = 0; ch < 2; ++ch) {
        const double frequency = ch == 0 ? 1000.0 : 10000.0;
        double error = 0.0, signal = 0.0;
        for (std::size_t i = 3840; i < channels[ch].size(); ++i) {
            const double t = static_cast<double>(c.start + 5 * i) / 192000.0;
            const double want = 0.5 * std::sin(2.0 * M_PI * frequency * t);
            error += (channels[ch][i] - want) * (channels[ch][i] - want);
            signal += want * want;
        }
        EXPECT_LT(10.0 * std::log10(error / signal), -60.0) << "channel " << ch;
    }

    // Differential decoding, then every whole group on the grid: blocks A to D
    // (C') with valid checkwords and the information words of group j modulo 3.
    const std::uint64_t firstBit = c.start * 19 / 3072;
    std::vector<int> data(rdsBits.size(), 0);
    for (std::size_t i = 1; i < rdsBits.size(); ++i) data[i] = rdsBits[i] ^ rdsBits[i - 1];
    int groupsChecked = 0;
    for (std::uint64_t j = (firstBit + 1 + 103) / 104; (j + 1) * 104 <= firstBit + rdsBits.size(); ++j) {
        for (int b = 0; b < 4; ++b) {
            const ReadBlock block =
                readBlock(data, j * 104 - firstBit + 26 * static_cast<std::uint64_t>(b), offsets[j % groups.size()][b]);
            EXPECT_TRUE(block.valid) << "group " << j << " block " << b;
            EXPECT_EQ(block.information, groups[j % groups.size()][static_cast<std::size_t>(b)]) << "group " << j;
        }
        ++groupsChecked;
    }
    EXPECT_GE(groupsChecked, 4);
}

INSTANTIATE_TEST_SUITE_P(Streams, TestStreamFile,
                         ::testing::Values(StreamCase{"normal", false, false, -1, 0},
                                           StreamCase{"plus", true, true, 1448, 1'000'001}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
