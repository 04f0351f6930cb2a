#include "codec/rds_side_data.h"

#include "runtime/instance_config.h"

bool RdsParseState::parse(const std::uint8_t* data, std::uint32_t availableBytes, std::uint32_t* bytesUsed,
                          RdsSideData* record) {
    cursor_ = BitCursor(data, availableBytes);
    if (availableBytes < 3) {
        limiter_.post(config_->statusMessages, kStatusError,
                          "Bitstream error - decoding failed. Check the log for details");
        limiter_.error(config_->logger, "Error decoding RDS: not enough bytes, received {}", availableBytes);
        return false;
    }
    const bool secondHalf = cursor_.readBit() != 0;
    const bool lateWindow = cursor_.readBit() != 0;
    const std::uint32_t count = cursor_.readBits(6);
    const std::uint32_t phaseField = cursor_.readBits(16);

    // Never a bit beyond the available bytes: a block that declares more bits
    // than it holds stops early and fails on its length below.
    const std::uint64_t limit = std::uint64_t{availableBytes} * 8;
    std::uint32_t read = 0;
    while (read < count && cursor_.position() < limit) scratch_[read++] = cursor_.readBit();

    *bytesUsed = cursor_.bytesTouched();
    const std::uint32_t expected = RdsSideData::blockBytes(count);
    if (*bytesUsed != expected) {
        limiter_.post(config_->statusMessages, kStatusError,
                          "Bitstream error - decoding failed. Check the log for details");
        limiter_.error(config_->logger,
                            "Error decoding RDS data, byte mismatch (expected {} bytes, used {})", expected, *bytesUsed);
        return false;
    }

    record->bits.reset();
    for (std::uint32_t k = 0; k < count; ++k) record->bits[k] = scratch_[k] != 0;
    record->count = count;
    record->phase = static_cast<float>(phaseField) * 0x1p-16f;
    record->secondHalf = secondHalf;
    record->lateWindow = lateWindow;
    return true;
}
