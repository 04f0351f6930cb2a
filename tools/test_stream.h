#pragma once
// Test streams for the end-to-end tests: tones coded by the version-3 test
// encoder, with what a locked encoder at a transmitter sends beside them.
//
// - Pilot: every payload opens with the pilot phase word at the packet's end,
//   round(frac(end x 19000 / 192000) x 65535), positions counted on the stream's
//   timestamp line.
// - RDS: groups of four 16-bit information words become blocks of 26 bits (the
//   10-bit checkword of x^10 + x^8 + x^7 + x^5 + x^4 + x^3 + 1 added to offset
//   word A, B, C or D; C' in place of C when the group is version B, bit 11 of
//   its block B), sent at 1187.5 bit/s, differentially coded, on a bit
//   grid that starts at timestamp 0; group j of the grid is given group
//   j modulo their number. Each packet carries the bits whose period ends by
//   its end, the share p of the running bit elapsed at its end, and the flags
//   that place the grid there: late window clear, second half = (p >= 0.5).
//
// The packets come out as descriptions for the packet writer of the reception tests
// (one JSON object per packet).

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/instance_config.h"
#include "tools/codec_test_encoder.h"

namespace teststream {

inline constexpr std::uint32_t kCompositeRate = 192'000;
inline constexpr std::uint32_t kUpsampling = 5;  // composite rate over the codec rate
// One RDS bit is 3072/19 composite samples (192,000 / 1187.5).
inline constexpr std::uint64_t kRdsBitNumerator = 19;
inline constexpr std::uint64_t kRdsBitDenominator = 3072;
inline constexpr int kBlockBits = 26;
inline constexpr int kGroupBits = 4 * kBlockBits;
inline constexpr std::uint16_t kRdsPolynomial = 0x5B9;  // x^10 + x^8 + x^7 + x^5 + x^4 + x^3 + 1
inline constexpr std::uint16_t kOffsetWords[4] = {0x0FC, 0x198, 0x168, 0x1B4};  // A, B, C, D
inline constexpr std::uint16_t kOffsetWordCPrime = 0x350;  // block 3 of a version-B group
inline constexpr std::uint16_t kVersionBFlag = 0x0800;     // in block B

using RdsGroup = std::array<std::uint16_t, 4>;

// The 10-bit checkword of an information word (remainder of info x x^10 by the
// generator polynomial), before the offset word is added.
inline std::uint16_t rdsCheckword(std::uint16_t information) {
    std::uint32_t remainder = std::uint32_t{information} << 10;
    for (int bit = 25; bit >= 10; --bit) {
        if ((remainder >> bit) & 1u) remainder ^= std::uint32_t{kRdsPolynomial} << (bit - 10);
    }
    return static_cast<std::uint16_t>(remainder & 0x3FF);
}

// The offset word of block `block` (0 to 3) of a group.
inline std::uint16_t rdsOffsetWord(const RdsGroup& group, int block) {
    if (block == 2 && (group[1] & kVersionBFlag) != 0) return kOffsetWordCPrime;
    return kOffsetWords[block];
}

// Bit `index` (0 = first sent) of a group: information words most significant
// bit first, each followed by its checkword plus offset.
inline int rdsGroupBit(const RdsGroup& group, int index) {
    const int block = index / kBlockBits;
    const int within = index % kBlockBits;
    const std::uint32_t word = (std::uint32_t{group[static_cast<std::size_t>(block)]} << 10) |
                               (rdsCheckword(group[static_cast<std::size_t>(block)]) ^ rdsOffsetWord(group, block));
    return static_cast<int>((word >> (kBlockBits - 1 - within)) & 1u);
}

// Pilot phase word at a stream position: round(frac(position x 19/192) x 65535).
inline std::uint16_t pilotWordAt(std::uint64_t position) {
    const std::uint64_t cycles192 = (position * 19u) % 192u;  // the fraction, in 192ths of a cycle
    return static_cast<std::uint16_t>(std::lround(static_cast<double>(cycles192) * 65535.0 / 192.0));
}

// A burst a receiver can place to a fraction of a sample, with a single main
// peak to its correlation: a 6 kHz tone under a Gaussian window of 0.1 ms
// standard deviation, centred on its second (cut at 5 deviations).
inline double burstAt(double seconds, double amplitude) {
    constexpr double kSigma = 0.0001;
    const double d = seconds - std::round(seconds);
    if (amplitude == 0.0 || std::fabs(d) >= 5.0 * kSigma) return 0.0;
    return amplitude * std::exp(-0.5 * (d / kSigma) * (d / kSigma)) * std::cos(2.0 * M_PI * 6000.0 * d);
}

struct Tone {
    double frequency = 0.0;  // Hz
    double amplitude = 0.0;
};

struct StreamOptions {
    double seconds = 6.0;
    std::uint32_t packetSamples = 3840;  // composite samples per packet, a multiple of 5
    std::uint64_t startTimestamp = 0;
    bool plus = false;                   // Quendrix+ stream (reset flag bit 6)
    bool quadrature = false;             // RDS on the 57 kHz cosine (reset flag bit 7)
    std::uint8_t pilotByte = 128;
    std::uint8_t rdsByte = 255;
    double pilotOffAfter = -1.0;         // seconds from the start; the pilot flag clears from there on
    std::int32_t levelField = -1;        // the header's 11-bit level field, -1 for none
    std::vector<Tone> channel0;
    std::vector<Tone> channel1;
    double burstAmplitude = 0.0;         // a burst on both channels at each whole second of the timestamps
    std::vector<RdsGroup> groups;        // none: the packets carry no RDS bits
};

// Differentially coded RDS bits on the stream's grid, handed out packet by
// packet.
class RdsBitSource {
public:
    RdsBitSource(const std::vector<RdsGroup>& groups, std::uint64_t startPosition)
        : groups_(groups), nextBit_(startPosition * kRdsBitNumerator / kRdsBitDenominator) {}

    // The RDS block of a packet that ends at `end`.
    std::vector<std::uint8_t> blockFor(std::uint64_t end) {
        const std::uint64_t endBit = end * kRdsBitNumerator / kRdsBitDenominator;  // bits complete by `end`
        const std::uint64_t elapsed = (end * kRdsBitNumerator) % kRdsBitDenominator;
        const auto phase = static_cast<std::uint32_t>(
            std::min<long>(65535, std::lround(static_cast<double>(elapsed) * 65536.0 / kRdsBitDenominator)));
        const bool secondHalf = 2 * elapsed >= kRdsBitDenominator;
        std::vector<int> bits;
        if (!groups_.empty()) {
            for (; nextBit_ < endBit; ++nextBit_) {
                const std::uint64_t group = nextBit_ / kGroupBits;
                const int data = rdsGroupBit(groups_[group % groups_.size()], static_cast<int>(nextBit_ % kGroupBits));
                coded_ ^= data;
                bits.push_back(coded_);
            }
        }
        nextBit_ = endBit;
        if (bits.size() > 63) throw std::invalid_argument("a packet spans more than 63 RDS bits");
        codecenc::BitWriter w;
        w.put(secondHalf ? 1 : 0, 1);
        w.put(0, 1);  // late window
        w.put(bits.size(), 6);
        w.put(phase, 16);
        for (int bit : bits) w.put(static_cast<std::uint64_t>(bit), 1);
        return w.bytes();
    }

private:
    std::vector<RdsGroup> groups_;
    std::uint64_t nextBit_;
    int coded_ = 0;
};

inline std::string hexOf(const std::uint8_t* data, std::size_t size) {
    std::string out;
    char digits[3];
    for (std::size_t i = 0; i < size; ++i) {
        std::snprintf(digits, sizeof digits, "%02x", data[i]);
        out += digits;
    }
    return out;
}

// Encodes the stream and returns one packet description per packet, in order.
inline std::vector<std::string> makeStream(const StreamOptions& options) {
    if (options.packetSamples == 0 || options.packetSamples % kUpsampling != 0 || options.packetSamples > 8160) {
        throw std::invalid_argument("packet length must be a multiple of 5 from 5 to 8160 samples");
    }
    if (options.levelField > 2047) throw std::invalid_argument("the level field has 11 bits");
    QuendrixInstanceConfig config;
    codecenc::EncoderSettings settings;
    settings.bitrate = 320;
    settings.pilot = options.pilotByte;
    settings.rds = options.rdsByte;
    settings.flags = static_cast<std::uint8_t>((options.plus ? ResetBlock::kFlagPlusStream : 0) |
                                               (options.quadrature ? ResetBlock::kFlagRdsQuadrature : 0));
    settings.levelField = options.levelField;
    settings.headerSize = options.levelField >= 0 ? 10 : 9;
    codecenc::TestEncoder encoder(&config, settings);
    RdsBitSource rds(options.groups, options.startTimestamp);

    const auto total = static_cast<std::uint64_t>(std::llround(options.seconds * kCompositeRate));
    const std::uint32_t n = options.packetSamples;
    const std::uint32_t m = n / kUpsampling;
    std::vector<float> planes[3] = {std::vector<float>(m), std::vector<float>(m), std::vector<float>(m, 0.0f)};
    std::vector<std::string> descriptions;
    for (std::uint64_t offset = 0; offset < total; offset += n) {
        const std::uint64_t start = options.startTimestamp + offset;
        for (int c = 0; c < 2; ++c) {
            const std::vector<Tone>& tones = c == 0 ? options.channel0 : options.channel1;
            for (std::uint32_t i = 0; i < m; ++i) {
                const double t = static_cast<double>(start + std::uint64_t{i} * kUpsampling) / kCompositeRate;
                double x = 0.0;
                for (const Tone& tone : tones) x += tone.amplitude * std::sin(2.0 * M_PI * tone.frequency * t);
                x += burstAt(t, options.burstAmplitude);
                planes[c][i] = static_cast<float>(x);
            }
        }
        codecenc::PacketSideData side;
        side.pilotWord = pilotWordAt(start + n);
        side.rdsBlock = rds.blockFor(start + n);
        const codecenc::EncodedPacket packet =
            encoder.encode(planes[0].data(), planes[1].data(), planes[2].data(), static_cast<std::int32_t>(n), side);
        const bool pilotOn = options.pilotOffAfter < 0.0 ||
                             static_cast<double>(offset) < options.pilotOffAfter * kCompositeRate;
        std::string description = "{\"kind\": \"normal\", \"version\": 3, \"ts\": " + std::to_string(start & 0xFFFFFFFFu) +
                           ", \"duration\": " + std::to_string(n) + ", \"aux\": " + (pilotOn ? "true" : "false");
        if (packet.levelField >= 0) description += ", \"scale\": " + std::to_string(packet.levelField);
        if (packet.reset) {
            description += ", \"reset\": true, \"block\": \"" + hexOf(packet.resetBlock.bytes, ResetBlock::kSize) + "\"";
        }
        description += ", \"payload\": \"" + hexOf(packet.payload.data(), packet.payload.size()) + "\"}";
        descriptions.push_back(std::move(description));
    }
    return descriptions;
}

}  // namespace teststream
