#include "net/vks_packet.h"

#include <algorithm>
#include <cstring>

namespace VKS {

namespace {

// Reads fields MSB first from a byte range; a read past the end sets `overrun`
// and yields zeros, so the caller checks once at the end.
class BitReader {
public:
    BitReader(const std::uint8_t* data, std::uint32_t length) : data_(data), bits_(std::uint64_t{length} * 8) {}

    std::uint32_t read(int count) {
        std::uint32_t value = 0;
        for (int i = 0; i < count; ++i) {
            std::uint32_t bit = 0;
            if (position_ < bits_) {
                bit = (data_[position_ >> 3] >> (7 - (position_ & 7))) & 1u;
            } else {
                overrun_ = true;
            }
            value = (value << 1) | bit;
            ++position_;
        }
        return value;
    }
    bool flag() { return read(1) != 0; }
    bool overrun() const { return overrun_; }
    // Bytes the fields read so far have touched.
    std::int32_t bytesTouched() const { return static_cast<std::int32_t>((position_ + 7) / 8); }

private:
    const std::uint8_t* data_;
    std::uint64_t bits_;
    std::uint64_t position_ = 0;
    bool overrun_ = false;
};

// Wire positions of the 33-byte reset header of version-3 Quendrix+ streams
// within the 41-byte layout: three runs, the seeds 12 to 15 of each channel left out.
struct Run {
    std::size_t wire, block, count;
};
constexpr Run kPlusRuns[] = {{0, 0, 17}, {17, 21, 14}, {31, 39, 2}};

bool plusLayout(const std::uint8_t* blockStart, const Header& header) {
    return header.version >= 3 && (blockStart[4] & ResetBlock::kFlagPlusStream) != 0;
}

}  // namespace

ParseResult parseHeader(const std::uint8_t* data, std::uint32_t length, Header& header) {
    header.headerSize = 0;
    if (length < kMinHeaderBytes) return ParseResult::kTooShort;
    BitReader bits(data, length);
    const std::uint8_t version = static_cast<std::uint8_t>(bits.read(8));
    header.version = version;
    if (version > kMaxVersion) return ParseResult::kNewerVersion;
    header.recovery = bits.flag();
    header.reset = bits.flag();
    header.splitResidual = bits.flag();
    header.noQuadBlock = bits.flag();
    header.paddingLengthBytes = static_cast<std::uint8_t>(bits.read(2));
    header.auxFlag = bits.flag();
    if (version >= 1) {
        header.extended = bits.flag();
        if (header.extended) {
            header.extendedCount = bits.read(17);
            const std::uint32_t raw = bits.read(20);
            header.extendedOffset = static_cast<float>(raw / 1048575.0 * 65536.0);
        }
    }
    if (version == 3 && bits.flag()) {
        const float g = static_cast<float>(bits.read(11)) / 2047.0f;
        header.scaleFactor = g * g;
    }
    header.timestamp = bits.read(32);
    header.duration = bits.read(16);
    header.headerSize = bits.bytesTouched();
    if (bits.overrun()) return ParseResult::kHeaderCut;
    return ParseResult::kOk;
}

bool parseRecoveryHeader(const std::uint8_t* data, std::uint32_t length, RecoveryHeader& header) {
    if (length < static_cast<std::uint32_t>(RecoveryHeader::kSize)) return false;
    BitReader bits(data, length);
    header.version = static_cast<std::uint8_t>(bits.read(8));
    bits.read(1);  // the recovery flag
    header.startTimestamp = bits.read(32);
    header.duration = bits.read(16);
    header.row = static_cast<std::uint8_t>(bits.read(8));
    header.k = static_cast<std::uint8_t>(bits.read(8));
    header.m = static_cast<std::uint8_t>(bits.read(8));
    bits.read(7);
    header.headerSize = bits.bytesTouched();
    return !bits.overrun() && header.headerSize == RecoveryHeader::kSize;
}

PacketExtent packetExtent(const std::uint8_t* data, std::uint32_t length, const Header& header) {
    const std::uint64_t start = static_cast<std::uint64_t>(header.headerSize);
    if (!header.reset) return {start, true};
    // The flag byte decides the layout, so it has to be there first.
    if (start + 5 > length) {
        return {start + (header.version >= 3 ? ResetBlock::kPlusWireSize : ResetBlock::kSize), false};
    }
    const std::uint8_t* block = data + start;
    std::uint64_t size = plusLayout(block, header) ? ResetBlock::kPlusWireSize : ResetBlock::kSize;
    const std::uint8_t flags = block[4];
    if (flags & ResetBlock::kFlagLevelBlock) size += 3;
    if (flags & ResetBlock::kFlagSideData) {
        if (start + size + 2 > length) return {start + size + 2, false};
        const std::uint8_t* lengthField = data + start + size;
        size += 2 + (std::uint64_t{lengthField[0]} | (std::uint64_t{lengthField[1]} << 8));
    }
    return {start + size, true};
}

std::int32_t resetBlocksSize(const std::uint8_t* data, std::uint32_t length, const Header& header) {
    const PacketExtent extent = packetExtent(data, length, header);
    if (!extent.known || extent.bytes > length) return -1;
    return static_cast<std::int32_t>(extent.bytes - static_cast<std::uint64_t>(header.headerSize));
}

std::int32_t expandLevelByte(std::uint8_t value) {
    std::int32_t v = value;
    for (std::int32_t t = 32; t <= 8192; t *= 2) {
        if (v > t) v = 2 * v - t;
    }
    return v;
}

void fillRecord(const std::uint8_t* data, std::uint32_t length, const Header& header, bool recovered,
                std::int64_t arrivalTime, std::int32_t port, PacketRecord& record) {
    record.version = header.version;
    record.headerSize = header.headerSize;
    record.timestamp = header.timestamp;
    record.duration = static_cast<std::int32_t>(header.duration);
    record.reset = header.reset;
    record.splitResidual = header.splitResidual;
    record.noQuadBlock = header.noQuadBlock;
    record.auxFlag = header.auxFlag;
    record.extended = header.extended;
    record.extendedOffset = header.extendedOffset;
    record.extendedCount = static_cast<std::int32_t>(header.extendedCount);
    record.scaleFactor = header.scaleFactor;
    record.recovered = recovered;
    record.arrivalTime = arrivalTime;
    record.port = port;
    record.payloadSize = static_cast<std::int32_t>(length) - header.headerSize;

    if (header.reset) {
        const std::uint8_t* block = data + header.headerSize;
        std::size_t consumed = 0;
        if (plusLayout(block, header)) {
            for (const Run& run : kPlusRuns) std::memcpy(record.resetBlock.bytes + run.block, block + run.wire, run.count);
            consumed = ResetBlock::kPlusWireSize;
        } else {
            std::memcpy(record.resetBlock.bytes, block, ResetBlock::kSize);
            consumed = ResetBlock::kSize;
        }
        if (record.resetBlock.levelBlockFollows()) {
            record.levelBlockPresent = true;
            record.levelBlockValue = expandLevelByte(block[consumed]);
            record.levelBlockWord = (block[consumed + 1] << 8) | block[consumed + 2];
            consumed += 3;
        }
        if (record.resetBlock.sideDataFollows()) {
            const std::size_t sideBytes = block[consumed] | (block[consumed + 1] << 8);
            consumed += 2 + sideBytes;  // nothing here reads the side data
        }
        record.payloadOffset = static_cast<std::int32_t>(consumed);
        record.payloadSize -= record.payloadOffset;
    }

    if (record.payloadSize > 0) {
        const std::size_t count = std::min<std::size_t>(static_cast<std::size_t>(record.payloadSize), PacketRecord::kMaxPayload);
        std::memcpy(record.payload, data + header.headerSize + record.payloadOffset, count);
    }
}

}  // namespace VKS
