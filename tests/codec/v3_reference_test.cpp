// The version-3 sample decoding against an independent reference
// (v3_reference.py, written from the definitions of the block reconstruction
// and the post-filter, with the predictor and rate-control peers): streams of
// the payload writer at 200 (a Quendrix+ stream), 320 and 1000 kbit/s, normal
// and split, with and without the quad block, decoded here and there; every
// value of the five planes must agree bit for bit, packet after packet.

#include <gtest/gtest.h>

#include <bit>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "codec/codec_test_support.h"
#include "codec/packet_support.h"

namespace {

using codectest::DecodingRig;
using codectest::TestInstance;

struct Stream {
    int bitrate;
    bool split;
    bool noQuad;
};

constexpr int kPackets = 3;
constexpr std::size_t kValuesPerPlane = 408;

// Starts the reference for one stream; its output is read later, so that the
// six references run side by side.
FILE* startReference(const Stream& s, int seed) {
    const std::string command = std::string(QX_PYTHON) + " " + QX_TESTS_DIR + "/codec/v3_reference.py stream " +
                                std::to_string(seed) + " " + std::to_string(kPackets) + " " +
                                std::to_string(s.bitrate) + " " + (s.split ? "1" : "0") + " " +
                                (s.noQuad ? "1" : "0");
    return ::popen(command.c_str(), "r");
}

TEST(Version3Reference, PlanesAgreeBitForBit) {
    const Stream streams[] = {{320, false, false}, {320, true, true},   {1000, false, true},
                              {1000, true, false}, {200, false, false}, {200, true, true}};
    std::vector<FILE*> pipes;
    for (std::size_t i = 0; i < std::size(streams); ++i) {
        pipes.push_back(startReference(streams[i], static_cast<int>(11 + i)));
        ASSERT_NE(pipes.back(), nullptr);
    }
    for (std::size_t s = 0; s < std::size(streams); ++s) {
        const Stream& stream = streams[s];
        SCOPED_TRACE(testing::Message() << stream.bitrate << " kbit/s" << (stream.split ? ", split" : "")
                                        << (stream.noQuad ? ", no quad block" : ""));
        const std::vector<std::string> lines = codectest::pipeLines(pipes[s]);
        ASSERT_EQ(lines.size(), static_cast<std::size_t>(kPackets * 6));

        TestInstance instance(false);
        DecodingRig rig(&instance.config);
        Timestamp t = 50'000;
        std::size_t audible = 0;
        for (int k = 0; k < kPackets; ++k) {
            std::istringstream head(lines[k * 6]);
            std::string word, hex;
            head >> word >> hex;
            ASSERT_EQ(word, "payload");
            codectest::PacketOptions o;
            o.timestamp = t;
            o.duration = 2040;
            o.split = stream.split;
            o.noQuad = stream.noQuad;
            o.reset = k == 0;
            o.resetSettings.bitrate = static_cast<std::uint16_t>(stream.bitrate);
            if (stream.bitrate < 320) o.resetSettings.flags = ResetBlock::kFlagPlusStream;
            auto record = codectest::makeRecord(o, codectest::fromHex(hex));
            if (k == 0) {
                rig.reset(*record);
            } else {
                rig.decode(*record);
            }
            ASSERT_FALSE(rig.context->error) << "packet " << k;
            const auto chunk = rig.pop();
            ASSERT_TRUE(chunk.has_value()) << "packet " << k;
            for (int p = 0; p < 5; ++p) {
                std::istringstream in(lines[k * 6 + 1 + p]);
                in >> word;
                ASSERT_EQ(word, "plane" + std::to_string(p));
                for (std::size_t i = 0; i < kValuesPerPlane; ++i) {
                    ASSERT_TRUE(in >> word);
                    const float ours = chunk->at(p, i * 5);
                    char text[12];
                    std::snprintf(text, sizeof text, "%08x", std::bit_cast<std::uint32_t>(ours));
                    ASSERT_EQ(word, text) << "packet " << k << " plane " << p << " value " << i;
                    audible += p < 3 && ours != 0.0f ? 1 : 0;
                }
            }
            t += 2040;
        }
        EXPECT_GT(audible, kPackets * kValuesPerPlane);  // sound in the planes, not silence
    }
}

}  // namespace
