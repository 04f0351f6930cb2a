#pragma once
// What the decoder reads of a codec packet: the 41-byte `ResetBlock` that opens
// the payload of a reset packet, and the `PacketRecord` that the transport hands
// to the receiver's intake for every packet it accepts (its transport headers,
// `VKS::Header` and `RecoveryHeader`, are the transport's own: net/transport_headers.h).
//
// The record is filled on the packet-process thread and passed by reference;
// whoever keeps a packet copies what it needs before returning.

#include <cstddef>
#include <cstdint>

#include "runtime/timestamp.h"

// The reset header of a reset packet, byte for byte as the decoder's reset reads
// it. Version-3 Quendrix+ streams send only 33 of the 41 bytes; the transport
// widens those to this layout, with the history seeds 12 to 15 of each channel
// left zero.
struct ResetBlock {
    static constexpr std::size_t kSize = 41;
    static constexpr std::size_t kPlusWireSize = 33;
    // The seed area from byte 5: one record per audio channel of its history
    // seeds, then its level byte and its step-multiplier byte.
    static constexpr std::size_t kSeedAreaOffset = 5;
    static constexpr std::size_t kSeedRecordSize = 18;
    static constexpr std::size_t kSeedCount = 16;
    static constexpr std::size_t kSeedLevelByte = 16;       // within a channel's record
    static constexpr std::size_t kSeedMultiplierByte = 17;  // within a channel's record

    // Flag byte (byte 4).
    static constexpr std::uint8_t kFlagRdsQuadrature = 0x80;
    static constexpr std::uint8_t kFlagPlusStream = 0x40;
    static constexpr std::uint8_t kFlagLevelBlock = 0x20;
    static constexpr std::uint8_t kFlagSideData = 0x10;

    std::uint8_t bytes[kSize] = {};

    std::uint8_t pilotLevel() const { return bytes[0]; }
    std::uint8_t rdsLevel() const { return bytes[1]; }
    std::uint32_t bitrateKbps() const { return (std::uint32_t{bytes[2]} << 8) | bytes[3]; }
    std::uint8_t flags() const { return bytes[4]; }
    bool rdsQuadrature() const { return (bytes[4] & kFlagRdsQuadrature) != 0; }
    bool plusStream() const { return (bytes[4] & kFlagPlusStream) != 0; }
    bool levelBlockFollows() const { return (bytes[4] & kFlagLevelBlock) != 0; }
    bool sideDataFollows() const { return (bytes[4] & kFlagSideData) != 0; }
    const std::uint8_t* seedArea() const { return bytes + kSeedAreaOffset; }
    // The seed record of channel 0 or 1, its 16 history seeds first.
    const std::uint8_t* seeds(int channel) const { return seedArea() + channel * kSeedRecordSize; }
    std::uint8_t rR(int channel) const { return seeds(channel)[kSeedLevelByte]; }
    std::uint8_t qS(int channel) const { return seeds(channel)[kSeedMultiplierByte]; }
};
static_assert(sizeof(ResetBlock) == ResetBlock::kSize);
static_assert(ResetBlock::kSeedAreaOffset + 2 * ResetBlock::kSeedRecordSize == ResetBlock::kSize);

// One accepted codec packet. A value-initialised record is the starting point
// for every packet: payload and reset block zero, scale factor 1.0, level value 1.
struct PacketRecord {
    static constexpr std::size_t kMaxPayload = 4096;
    // The most codes a packet may carry, of channels 0 and 1 together.
    static constexpr std::uint32_t kMaxChannelCodes = 4096;

    std::uint8_t payload[kMaxPayload] = {};  // the codec payload; bytes beyond it zero
    ResetBlock resetBlock;                    // all zero unless reset
    std::int32_t version = 0;
    std::int32_t headerSize = 0;
    std::int32_t payloadSize = 0;     // datagram length - headerSize - payloadOffset
    std::int32_t payloadOffset = 0;   // bytes of reset blocks before the codec payload
    Timestamp timestamp = 0;
    std::int32_t duration = 0;
    bool reset = false;
    bool splitResidual = false;
    bool noQuadBlock = false;
    bool auxFlag = false;
    bool recovered = false;           // rebuilt from redundancy rows
    bool extended = false;
    float extendedOffset = 0.0f;
    std::int32_t extendedCount = 0;
    float scaleFactor = 1.0f;
    std::int64_t arrivalTime = 0;     // steady-clock nanoseconds (of the rebuild, for a rebuilt packet)
    std::int32_t port = 0;            // UDP port it came in on (its redundancy block's, when rebuilt)
    bool levelBlockPresent = false;
    std::int32_t levelBlockValue = 1; // expanded level byte
    std::int32_t levelBlockWord = 0;  // the level block's 16-bit word
};
