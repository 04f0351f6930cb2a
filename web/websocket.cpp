#include "web/websocket.h"

#include <cryptopp/base64.h>
#include <cryptopp/filters.h>
#include <cryptopp/sha.h>

#include <cstring>

namespace web {

namespace {

constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Receives exactly `length` bytes at `into`; false when the peer ends first.
bool receiveExactly(std::uint8_t* into, std::size_t length, const ReceiveFunction& receive) {
    while (length > 0) {
        const ssize_t n = receive(into, length);
        if (n <= 0) return false;
        into += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

std::string webSocketAccept(std::string_view key) {
    std::string joined(key);
    joined += kGuid;
    CryptoPP::byte digest[CryptoPP::SHA1::DIGESTSIZE];
    CryptoPP::SHA1().CalculateDigest(digest, reinterpret_cast<const CryptoPP::byte*>(joined.data()), joined.size());
    std::string encoded;
    CryptoPP::StringSource(digest, sizeof digest, true,
                           new CryptoPP::Base64Encoder(new CryptoPP::StringSink(encoded), false));
    return encoded;
}

std::string handshakeReply(std::string_view key) {
    std::string reply(kHandshakeHead);
    reply += webSocketAccept(key);
    reply += "\r\n\r\n";
    return reply;
}

ClientFrame readClientFrame(std::span<std::uint8_t> buffer, bool fake, const ReceiveFunction& receive) {
    ClientFrame frame;
    std::uint8_t* const data = buffer.data();
    data[0] = 0;
    if (!receiveExactly(data, 2, receive)) return frame;
    frame.first = data[0];
    int opcode = data[0] & 0x0F;
    std::size_t lengthCode = data[1] & 0x7F;
    const bool masked = (data[1] & 0x80) != 0;
    if (fake) {
        opcode = 1;
        lengthCode = 8;
    }
    const bool control = opcode >= 8;
    if (control && lengthCode >= 126) {
        frame.kind = FrameKind::Refused;
        return frame;
    }
    const std::size_t extension = lengthCode < 126 ? 4 : (lengthCode == 126 ? 6 : 12);
    frame.headerLength = 2 + extension;
    if (!receiveExactly(data + 2, extension, receive)) return frame;
    std::uint64_t length = lengthCode;
    if (lengthCode == 126) {
        length = (std::uint64_t{data[2]} << 8) | data[3];
    } else if (lengthCode == 127) {
        length = 0;
        for (int i = 0; i < 8; ++i) length = (length << 8) | data[2 + i];
    }
    // Header, payload and the NUL behind it must fit the buffer.
    if (length > buffer.size() - frame.headerLength - 1) {
        frame.kind = FrameKind::Refused;
        return frame;
    }
    frame.payloadLength = static_cast<std::size_t>(length);
    std::uint8_t* const payload = data + frame.headerLength;
    if (!receiveExactly(payload, frame.payloadLength, receive)) return frame;
    payload[frame.payloadLength] = 0;
    if (masked) {
        const std::uint8_t* key = payload - 4;
        for (std::size_t i = 0; i < frame.payloadLength; ++i) payload[i] ^= key[i % 4];
    }
    frame.text = std::string_view(reinterpret_cast<const char*>(payload));
    switch (opcode) {
        case 1:
        case 2: frame.kind = FrameKind::Data; break;
        case 8: frame.kind = FrameKind::Close; break;
        case 9: frame.kind = FrameKind::Ping; break;
        case 10: frame.kind = FrameKind::Pong; break;
        default: frame.kind = FrameKind::Refused; break;
    }
    return frame;
}

std::size_t clientFrameLength(std::span<const std::uint8_t> received, bool fake, std::size_t capacity) {
    if (received.size() < 2) return 2;
    const int opcode = fake ? 1 : received[0] & 0x0F;
    const std::size_t lengthCode = fake ? 8 : received[1] & 0x7F;
    if (opcode >= 8 && lengthCode >= 126) return 2;
    const std::size_t headerLength = 2 + (lengthCode < 126 ? 4 : (lengthCode == 126 ? 6 : 12));
    if (received.size() < headerLength) return headerLength;
    std::uint64_t length = lengthCode;
    if (lengthCode == 126) {
        length = (std::uint64_t{received[2]} << 8) | received[3];
    } else if (lengthCode == 127) {
        length = 0;
        for (int i = 0; i < 8; ++i) length = (length << 8) | received[2 + i];
    }
    if (length > capacity - headerLength - 1) return headerLength;
    return headerLength + static_cast<std::size_t>(length);
}

std::span<const std::uint8_t> controlReply(std::span<std::uint8_t> buffer, const ClientFrame& frame) {
    std::uint8_t* const start = buffer.data() + frame.headerLength - 2;
    start[0] = frame.kind == FrameKind::Ping ? static_cast<std::uint8_t>((frame.first & 0xF0) | 0x0A) : frame.first;
    start[1] = static_cast<std::uint8_t>(frame.payloadLength);
    return {start, frame.payloadLength + 2};
}

std::size_t writeFrameHeader(std::uint8_t* payload, std::uint8_t first, std::uint64_t length) {
    if (length < 126) {
        payload[-2] = first;
        payload[-1] = static_cast<std::uint8_t>(length);
        return 2;
    }
    if (length <= 0xFFFF) {
        payload[-4] = first;
        payload[-3] = 126;
        payload[-2] = static_cast<std::uint8_t>(length >> 8);
        payload[-1] = static_cast<std::uint8_t>(length);
        return 4;
    }
    payload[-10] = first;
    payload[-9] = 127;
    for (int i = 0; i < 8; ++i) payload[-8 + i] = static_cast<std::uint8_t>(length >> (56 - 8 * i));
    return 10;
}

}  // namespace web
