#pragma once
// The transport's own headers as the packet parser reads them off the wire:
// `VKS::Header` for normal packets and `RecoveryHeader` for redundancy rows.

#include <cstddef>
#include <cstdint>

#include "runtime/timestamp.h"

namespace VKS {

inline constexpr int kMaxVersion = 3;
inline constexpr std::size_t kMinHeaderBytes = 8;

// A parsed normal-packet header. Prepare it value-initialised: fields a version
// does not carry are left as they are (scaleFactor 1.0, the rest zero).
struct Header {
    std::uint8_t version = 0;
    bool recovery = false;
    bool reset = false;
    bool splitResidual = false;
    bool noQuadBlock = false;
    std::uint8_t paddingLengthBytes = 0;  // 0 to 3; set only inside rebuilt rows
    bool auxFlag = false;
    bool extended = false;
    float extendedOffset = 0.0f;
    std::uint32_t extendedCount = 0;
    float scaleFactor = 1.0f;
    Timestamp timestamp = 0;       // the wire's 32 bits, zero-extended
    std::uint64_t duration = 0;    // composite-rate samples
    std::int32_t headerSize = 0;   // bytes; 0 after a failed parse
};

}  // namespace VKS

// A parsed redundancy-row header (always 11 bytes on the wire).
struct RecoveryHeader {
    static constexpr std::int32_t kSize = 11;

    std::uint8_t version = 255;
    Timestamp startTimestamp = 0;
    std::uint64_t duration = 0;  // of each normal packet of the block
    std::uint8_t row = 0;
    std::uint8_t k = 0;
    std::uint8_t m = 0;
    std::int32_t headerSize = 0;
};
