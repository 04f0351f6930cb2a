#pragma once
// The RDS bits of one packet and the timing of the RDS bit clock. The RDS
// signal does not travel as audio: every codec payload carries, after its pilot
// phase word, an RDS block
//
//   byte 0: bit 7 second half, bit 6 late window, bits 5..0 N (0..63)
//   bytes 1-2: phase P, big-endian (phase = P / 65536)
//   then N bits in transmission order, most significant bit of byte 3 first,
//   filled up to the byte boundary: (N + 31) / 8 bytes in all.
//
// The record travels with the decoded chunk to the playout thread, which hands
// it to the RDS waveform generator.

#include <bitset>
#include <cstdint>

#include "codec/bit_cursor.h"
#include "runtime/log_limiter.h"

class QuendrixInstanceConfig;

struct RdsSideData {
    static constexpr std::uint32_t kMaxBits = 63;

    std::bitset<100> bits;    // bit k: the k-th RDS bit of the block; bits from `count` on are 0
    std::uint32_t count = 0;  // 0..63
    float phase = 0.0f;       // RDS bit-clock phase, 0 <= phase < 1
    bool secondHalf = false;
    bool lateWindow = false;

    // Block length for a first byte: 3 header bytes and N bits rounded up.
    static constexpr std::uint32_t blockBytes(std::uint32_t count) { return (count + 31) / 8; }
};

// Working state of the RDS block parser; one lives inside the block decoder.
class RdsParseState {
public:
    // `clock` paces the fault reports (a line a second, not a line a block).
    explicit RdsParseState(QuendrixInstanceConfig* config, const platform::SteadyClock& clock = platform::systemSteadyClock())
        : config_(config), limiter_(clock) {}

    // Parses the block at `data`, which has `availableBytes` bytes behind it.
    // On success fills `record` and returns true. `bytesUsed` receives the bytes
    // the block touched once its header was read (it stays unwritten when fewer
    // than 3 bytes are available). Faults are logged and posted here.
    bool parse(const std::uint8_t* data, std::uint32_t availableBytes, std::uint32_t* bytesUsed, RdsSideData* record);

private:
    QuendrixInstanceConfig* config_;
    LogLimiter limiter_;
    BitCursor cursor_;
    std::uint32_t scratch_[100] = {};
};
