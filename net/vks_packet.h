#pragma once
// The VKS transport format: the bit-packed headers of normal and recovery
// packets and the blocks a reset packet carries in front of its codec payload.
//
// Both headers are one bit stream, byte 0 first and the most significant bit
// of each byte first; fields cross byte boundaries freely. Everything here is
// pure: it reads only the bytes it is given, never past `length`, and reports
// nothing. The receiver's intake turns refusals into log lines.

#include <cstdint>

#include "runtime/packet_record.h"
#include "net/transport_headers.h"

namespace VKS {

enum class ParseResult {
    kOk,
    kTooShort,      // fewer than the 8 bytes of the smallest header
    kHeaderCut,     // fewer bytes than the header its flag bits announce
    kNewerVersion,  // version above kMaxVersion
};

// Parses a normal header into `header` (prepare it value-initialised). On kOk
// headerSize is set; on kHeaderCut it holds the bytes the announced header
// needs; otherwise it is 0. The version is checked only once the datagram
// holds the 8 bytes of the smallest header.
ParseResult parseHeader(const std::uint8_t* data, std::uint32_t length, Header& header);

// Parses a recovery header; false when the datagram is shorter than 11 bytes.
bool parseRecoveryHeader(const std::uint8_t* data, std::uint32_t length, RecoveryHeader& header);

// Bytes of the blocks that follow the header of a reset packet (reset header,
// level block, side-data block); 0 for other packets, -1 when the datagram ends
// inside them.
std::int32_t resetBlocksSize(const std::uint8_t* data, std::uint32_t length, const Header& header);

// The bytes a parsed packet needs for its header and, for a reset packet, its
// blocks: what a datagram that resetBlocksSize refuses was short of. When the
// datagram ends before a field that tells their size (the flag byte or the
// side-data length), only their least is known.
struct PacketExtent {
    std::uint64_t bytes = 0;
    bool known = true;
};
PacketExtent packetExtent(const std::uint8_t* data, std::uint32_t length, const Header& header);

// The level byte of a level block, widened: above each power of two from 32 to
// 8192 the remaining steps count double.
std::int32_t expandLevelByte(std::uint8_t value);

// Fills a value-initialised record from a parsed packet whose reset blocks fit
// the datagram (resetBlocksSize >= 0).
void fillRecord(const std::uint8_t* data, std::uint32_t length, const Header& header, bool recovered,
                std::int64_t arrivalTime, std::int32_t port, PacketRecord& record);

}  // namespace VKS
