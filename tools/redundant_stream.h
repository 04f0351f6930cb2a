#pragma once
// Datagrams of a redundant, optionally protected stream for the fuzz targets,
// the benchmarks and the seed corpus: version-2 normal packets, the recovery
// rows of a redundancy block and the stream protection's wrapping, in C++ so
// that they can be made by the thousand a second. The reception tests check
// the decoder against the independent Python writers instead.
//
// - Normal packet, version 2: the version byte, a flag byte (bit 7 recovery,
//   bit 6 reset, bits 3-2 the padding length bytes), the 32-bit timestamp and
//   the 16-bit duration, big-endian, then the payload.
// - Padding to the row length L: a packet of l < L bytes gets pad = L - l zero
//   bytes; g = 1 when pad < 256, else 2; bits 3-2 of byte 1 say g and the last
//   g bytes hold pad big-endian.
// - Recovery row r: sub-block b (L / 8 bytes) is the XOR, over every normal
//   row c and every bit i set in e(r, c) x 2^b, of sub-block i of padded row c.
//   A block of one packet carries a copy of it in every row.
// - Recovery packet: the version byte, then bit 7 set, the 32-bit start
//   timestamp, the 16-bit duration, row, k and m bytes and 7 clear bits.
// - Protection: byte 0 in clear, then the CRC-8 of bytes 1.. and bytes 1..,
//   the whole 16-byte blocks of that under AES-128-ECB, the tail in clear.

#include <cryptopp/aes.h>
#include <cryptopp/modes.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "net/erasure_code.h"
#include "net/gf256.h"
#include "net/stream_protection.h"

namespace redundantstream {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t kVersion = 2;

inline Bytes normalPacket(std::uint32_t timestamp, std::uint16_t duration, const Bytes& payload) {
    Bytes packet = {kVersion,
                    0x00,
                    static_cast<std::uint8_t>(timestamp >> 24),
                    static_cast<std::uint8_t>(timestamp >> 16),
                    static_cast<std::uint8_t>(timestamp >> 8),
                    static_cast<std::uint8_t>(timestamp),
                    static_cast<std::uint8_t>(duration >> 8),
                    static_cast<std::uint8_t>(duration)};
    packet.insert(packet.end(), payload.begin(), payload.end());
    return packet;
}

// The row length of a block: its longest packet rounded up to 8 bytes.
inline std::size_t rowLength(const std::vector<Bytes>& packets) {
    std::size_t longest = 0;
    for (const Bytes& p : packets) longest = std::max(longest, p.size());
    return (longest + 7) / 8 * 8;
}

inline Bytes padRow(const Bytes& packet, std::size_t length) {
    Bytes row = packet;
    const std::size_t pad = length - packet.size();
    if (pad == 0) return row;
    const std::size_t g = pad < 256 ? 1 : 2;
    row.resize(length, 0);
    row[1] = static_cast<std::uint8_t>(row[1] | (g << 2));
    for (std::size_t b = 0; b < g; ++b) row[length - 1 - b] = static_cast<std::uint8_t>(pad >> (8 * b));
    return row;
}

// e(r, c) for c = 0..k-1 of recovery row r of a (k, m) block, for a row whose
// coefficients the code tables hold (ErasureCode::rowIsKnown).
inline std::vector<std::uint8_t> coefficients(int k, int m, int r) {
    std::vector<std::uint8_t> row(static_cast<std::size_t>(k), 1);
    if (r == 0) return row;
    if (m <= 6) {
        const std::uint8_t* matrix = Networking::ErasureCode::fixedMatrix(m);
        const int stride = Networking::ErasureCode::fixedMatrixStride(m);
        for (int c = 0; c < k; ++c) row[c] = matrix[(r - 1) * stride + c];
        return row;
    }
    std::vector<std::uint8_t> rows(static_cast<std::size_t>(m - 1) * k);
    Networking::ErasureCode::computeCauchyRows(k, m, rows.data());
    row.assign(rows.begin() + static_cast<std::ptrdiff_t>(r - 1) * k, rows.begin() + static_cast<std::ptrdiff_t>(r) * k);
    return row;
}

// Recovery row r of a (k, m) block over its rows padded to one length (a
// multiple of 8); a block of one packet gets a copy of it.
inline Bytes recoveryRow(const std::vector<Bytes>& padded, int m, int r) {
    Networking::GfTables::init();
    const int k = static_cast<int>(padded.size());
    if (k == 1) return padded[0];
    const std::size_t s = padded[0].size() / 8;
    const std::vector<std::uint8_t> e = coefficients(k, m, r);
    Bytes out(padded[0].size(), 0);
    for (int c = 0; c < k; ++c) {
        std::uint8_t factor = e[c];
        for (std::size_t b = 0; b < 8; ++b, factor = Networking::GfTables::twice(factor))
            for (std::size_t i = 0; i < 8; ++i)
                if (factor & (1u << i))
                    for (std::size_t x = 0; x < s; ++x) out[b * s + x] ^= padded[c][i * s + x];
    }
    return out;
}

inline Bytes recoveryPacket(std::uint32_t start, std::uint16_t duration, int row, int k, int m, const Bytes& rowBytes) {
    // 8 + 1 + 32 + 16 + 3 x 8 + 7 bits: the fields from bit 8 on start one bit
    // into their bytes.
    std::uint64_t bits = (std::uint64_t{1} << 63) | (std::uint64_t{start} << 31) | (std::uint64_t{duration} << 15) |
                         (std::uint64_t(row & 0xFF) << 7) | (std::uint64_t(k & 0xFF) >> 1);
    Bytes packet = {kVersion};
    for (int b = 7; b >= 0; --b) packet.push_back(static_cast<std::uint8_t>(bits >> (8 * b)));
    packet.push_back(static_cast<std::uint8_t>(((k & 1) << 7) | ((m & 0xFF) >> 1)));
    packet.push_back(static_cast<std::uint8_t>((m & 1) << 7));
    packet.insert(packet.end(), rowBytes.begin(), rowBytes.end());
    return packet;
}

inline Bytes protect(const Bytes& packet, const std::uint8_t (&key)[StreamProtector::kKeyBytes]) {
    Bytes out = {packet[0], StreamProtector::crc8(packet.data() + 1, packet.size() - 1)};
    out.insert(out.end(), packet.begin() + 1, packet.end());
    const std::size_t whole = (out.size() - 1) / 16 * 16;
    if (whole > 0) {
        CryptoPP::ECB_Mode<CryptoPP::AES>::Encryption cipher(key, StreamProtector::kKeyBytes);
        cipher.ProcessData(out.data() + 1, out.data() + 1, whole);
    }
    return out;
}

}  // namespace redundantstream
