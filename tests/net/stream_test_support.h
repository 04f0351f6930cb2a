#pragma once
// Streams for the reception tests: the Python stream writer, plain version-2
// packets and their recovery rows, and a wait for the logger to catch up.

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "net/transport_test_support.h"

namespace rxtest {

using nettest::Bytes;
using nettest::runScript;

// A version-2 normal packet: 8 header bytes and `payload` bytes of a pattern.
inline Bytes normalPacket(std::uint32_t ts, std::size_t payload, std::uint8_t seed, std::uint16_t duration = 2040) {
    Bytes d(8 + payload);
    d[0] = 0x02;
    d[1] = 0x00;
    for (int i = 0; i < 4; ++i) d[2 + i] = static_cast<std::uint8_t>(ts >> (24 - 8 * i));
    d[6] = static_cast<std::uint8_t>(duration >> 8);
    d[7] = static_cast<std::uint8_t>(duration);
    for (std::size_t i = 0; i < payload; ++i) d[8 + i] = static_cast<std::uint8_t>(seed * 31 + i * 7 + (i >> 3));
    return d;
}

// The recovery datagrams (rows 0..m-1) of a block of normal packets.
// `oneRow` names the form of a one-packet block's rows (see redundant_stream.py).
inline std::vector<Bytes> recoveryRows(std::uint32_t start, int m, const std::vector<Bytes>& normals,
                                       std::uint16_t duration = 2040, int rowBytes = 0,
                                       const std::string& oneRow = "copy") {
    std::ostringstream json;
    json << "{\"version\": 2, \"start\": " << start << ", \"duration\": " << duration << ", \"m\": " << m;
    if (rowBytes > 0) json << ", \"rowBytes\": " << rowBytes;
    json << ", \"oneRow\": \"" << oneRow << '"';
    json << ", \"normals\": [";
    for (std::size_t i = 0; i < normals.size(); ++i) {
        json << (i ? ", " : "") << '"' << nettest::toHex(normals[i].data(), normals[i].size()) << '"';
    }
    json << "]}";
    std::vector<Bytes> rows;
    for (const std::string& line : runScript("redundant_stream.py", "rows '" + json.str() + "'")) {
        rows.push_back(nettest::fromHex(line));
    }
    return rows;
}

// One line of the stream writer: a normal packet or a recovery row.
struct StreamDatagram {
    bool recovery = false;
    std::uint32_t timestamp = 0;  // the packet's, or the block's start
    int row = -1;
    Bytes data;
};

inline std::vector<StreamDatagram> writeStream(const std::string& json) {
    std::vector<StreamDatagram> out;
    for (const std::string& line : runScript("redundant_stream.py", "stream '" + json + "'")) {
        std::istringstream in(line);
        std::string kind, hex;
        StreamDatagram d;
        in >> kind >> d.timestamp;
        d.recovery = kind == "recovery";
        if (d.recovery) in >> d.row;
        in >> hex;
        d.data = nettest::fromHex(hex);
        out.push_back(std::move(d));
    }
    return out;
}

}  // namespace rxtest
