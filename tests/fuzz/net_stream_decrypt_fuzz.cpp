// Protected datagrams that open: the fuzzer's bytes are the packet and the
// choice of keys, which the target seals as a sender does before the stream
// decryption opens it. Every path of the decryption runs: protection off, no
// usable key, short datagrams, the active key, the pending key with and
// without deferred adoption, key texts changed while running, bad key texts,
// a foreign key and a damaged datagram. A datagram sealed with the active key
// opens into exactly the packet that was sealed.
//
// Input: byte 0 the keys (bits 0-1: protection off when 0; bits 2-3 the
// active text: key A, key B, none, a bad text; bits 4-5 the pending text:
// none, key A, key B, a bad text; bit 6 the texts in upper case; bit 7
// deferred adoption), byte 1 the sealing (bits 0-1: key A, key B, a foreign
// key, none; bit 2 one byte damaged; bits 3-5 the clock's step in 100 ms;
// bit 6 the pending key adopted afterwards), byte 2 the decryptor (bit 0 a
// new one, as at start-up; bit 1 the packet's bytes repeated beyond the
// longest datagram), byte 3 the damaged byte's place, then the packet.

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "runtime/instance_config.h"
#include "net/stream_protection.h"
#include "tools/redundant_stream.h"

namespace {

using Key = std::uint8_t[StreamProtector::kKeyBytes];

constexpr Key kKeys[3] = {
    {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f},
    {0x8f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a, 0x69, 0x78, 0x87, 0x96, 0xa5, 0xb4, 0xc3, 0xd2, 0xe1, 0xf0},
    {0x55, 0x13, 0x77, 0x21, 0x90, 0xfe, 0x02, 0x6b, 0x3a, 0xc4, 0x18, 0x8d, 0xe0, 0x47, 0x5f, 0xb2},  // foreign
};
constexpr const char* kBadText = "000102030405060708090a0b0c0d0e0g";

std::string keyText(int choice, bool upper) {
    if (choice < 0) return {};
    if (choice > 1) return kBadText;
    static const char* digits = "0123456789abcdef";
    std::string text;
    for (std::uint8_t byte : kKeys[choice]) {
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    if (upper) {
        for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

struct Harness {
    // Log calls format their lines (which go nowhere), so what they are given is checked too.
    Harness() { config.logger.enable(); }
    QuendrixInstanceConfig config;
    std::unique_ptr<StreamDecryptor> decryptor = std::make_unique<StreamDecryptor>(&config);
    std::int64_t now = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Harness* harness = new Harness();
    if (size < 5 || size > 4 + StreamDecryptor::kMaxDatagram) return 0;
    Harness& h = *harness;
    const std::uint8_t keys = data[0];
    const std::uint8_t sealing = data[1];
    redundantstream::Bytes packet(data + 4, data + size);
    if ((data[2] & 2) != 0) {
        const std::size_t given = packet.size();
        for (std::size_t i = given; i <= StreamDecryptor::kMaxDatagram; ++i) packet.push_back(packet[i % given]);
    }

    const bool protection = (keys & 3) != 0;
    const int activeChoice = ((keys >> 2) & 3) == 2 ? -1 : ((keys >> 2) & 3) == 3 ? 2 : (keys >> 2) & 3;
    const int pendingChoice = ((keys >> 4) & 3) - 1;
    const bool upper = (keys & 0x40) != 0;
    const std::string active = keyText(activeChoice, upper);
    const std::string pending = keyText(pendingChoice, upper);

    RuntimeSettings& settings = h.config.settings;
    // Changed texts are noticed at the next look, 200 ms after the last one.
    const std::int64_t step = std::int64_t{(sealing >> 3) & 7} * 100'000'000;
    const bool current = step >= StreamDecryptor::kKeyCheckIntervalNs || (data[2] & 1) != 0;
    settings.streamProtected.store(protection);
    settings.setText(RuntimeSettings::kActiveStreamKey, active);
    settings.setText(RuntimeSettings::kPendingStreamKey, pending);
    if ((data[2] & 1) != 0) h.decryptor = std::make_unique<StreamDecryptor>(&h.config);
    h.decryptor->setAdoptionDeferred((keys & 0x80) != 0);
    h.now += step;

    const int sealedWith = sealing & 3;
    redundantstream::Bytes datagram = sealedWith == 3 ? packet : redundantstream::protect(packet, kKeys[sealedWith]);
    const bool damaged = (sealing & 4) != 0;
    if (damaged) datagram[data[3] % datagram.size()] ^= 0x5A;
    // Exactly the datagram's length, so a read past its end is caught.
    std::vector<std::uint8_t> buffer(datagram);
    const auto length = static_cast<std::uint32_t>(buffer.size());
    const std::uint32_t opened = h.decryptor->decrypt(buffer.data(), length, h.now);

    if (!protection) {
        if (opened != length || buffer != datagram) std::abort();
    } else if (opened > length - 1 || (opened > 0 && opened < StreamDecryptor::kMinProtectedDatagram - 1)) {
        std::abort();
    }
    // A datagram sealed with the valid active key opens with it, whatever the
    // pending key. (An active text emptied or refused keeps the key it held,
    // which is tried first; it opens a datagram of another key by chance.)
    const bool opens = protection && current && !damaged && sealedWith == activeChoice && activeChoice >= 0 &&
                       activeChoice <= 1 && packet.size() >= StreamDecryptor::kMinProtectedDatagram - 1 &&
                       packet.size() < StreamDecryptor::kMaxDatagram;
    if (opens && (opened != packet.size() || std::memcmp(buffer.data(), packet.data(), opened) != 0)) std::abort();
    if ((sealing & 0x40) != 0) h.decryptor->adoptPendingKey();
    return 0;
}
