#pragma once
// Read position inside an entropy-coded block (or the RDS block): bytes in
// order, the most significant bit of each byte first. Multi-bit fields are read
// most significant bit first and run across byte boundaries freely.
//
// The cursor is bounded: it knows how many bytes lie behind `data` and reads
// every bit beyond them as 0 without touching that memory. A block whose last
// field runs past its end (an escape magnitude, a run-length prefix) therefore
// leaves the cursor beyond the end, and the caller rejects the packet on the
// byte count, never after a read outside the payload.

#include <cstdint>

struct BitCursor {
    const std::uint8_t* data = nullptr;
    std::uint32_t sizeBytes = 0;  // bytes that may be read; bits beyond read as 0
    std::uint32_t byteIndex = 0;  // byte that holds the next bit
    std::uint32_t bitIndex = 0;   // 0 (most significant) to 7

    BitCursor() = default;
    BitCursor(const std::uint8_t* bytes, std::uint32_t size) : data(bytes), sizeBytes(size) {}

    // Absolute bit position from the block's first bit.
    std::uint64_t position() const { return std::uint64_t{byteIndex} * 8 + bitIndex; }
    // Bytes touched so far: whole bytes plus a partly read one.
    std::uint32_t bytesTouched() const { return byteIndex + (bitIndex != 0 ? 1u : 0u); }

    std::uint32_t readBit() {
        std::uint32_t bit = 0;
        if (byteIndex < sizeBytes) {
            bit = (static_cast<std::uint32_t>(data[byteIndex]) >> (7 - bitIndex)) & 1u;
        }
        if (++bitIndex == 8) {
            bitIndex = 0;
            ++byteIndex;
        }
        return bit;
    }

    // An n-bit unsigned field, n from 0 to 32; n = 0 yields 0 and does not move.
    std::uint32_t readBits(std::uint32_t n) {
        std::uint32_t value = 0;
        for (std::uint32_t i = 0; i < n; ++i) {
            value = (value << 1) | readBit();
        }
        return value;
    }
};
