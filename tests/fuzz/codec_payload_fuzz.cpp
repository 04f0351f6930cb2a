// Random codec payloads after a valid version-3 reset: the entropy decoder, the
// RDS parser, the split and quad framing, the code limits, the sample decoder
// with its worker and the rate control. Whatever the bytes, nothing may read
// outside the payload, and no sample plane that reaches the ring may hold a
// NaN or an infinity.
//
// Input: byte 0 options (bit 0 split residual, bit 1 no quad block, bits 2..4
// the bitrate, bit 5 a second packet with the same payload, bit 6 a level
// block, bit 7 a reset even when the stream still decodes), bytes 1-2 the
// duration (big-endian), bytes 3-4 the reset's level and multiplier bytes,
// then the payload. A stream that failed is restarted by a short reset packet
// (two samples, so the predictors' costly filling phase stays with the packets
// under test); one that decodes goes on with the next input.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/asan_interface.h>
#endif
#endif

#include "runtime/instance_config.h"
#include "tests/codec/packet_support.h"
#include "tools/codec_test_encoder.h"

namespace {

struct Harness {
    Harness() : rig(&config), encoder(&config) {}

    // A valid reset packet of `duration` with all-zero codes.
    std::vector<std::uint8_t> silentPayload(std::int32_t duration, std::uint32_t bitrate, std::uint32_t escapeWidth) {
        const std::vector<std::int32_t> codes(static_cast<std::size_t>(duration / 5) * 2, 0);
        const std::vector<std::int32_t> quad(static_cast<std::size_t>(duration / 5), 0);
        std::vector<std::uint8_t> payload = {0x80, 0x00, 0x00, 0x00, 0x00};
        const auto tail = encoder.encodeTail({codes, quad}, bitrate, escapeWidth);
        payload.insert(payload.end(), tail.begin(), tail.end());
        return payload;
    }

    void checkRing() {
        if (!rig.drainFinite()) std::abort();
    }

    QuendrixInstanceConfig config;  // logging stays off: log calls return at once
    codectest::DecodingRig rig;
    codecenc::BlockEncoder encoder;
    Timestamp timestamp = 4'294'000'000u;
};

Harness& harness() {
    static Harness* h = new Harness();
    return *h;
}

constexpr std::uint16_t kBitrates[8] = {160, 320, 448, 576, 700, 850, 1000, 0};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 5) return 0;
    Harness& h = harness();
    const std::uint8_t options = data[0];
    const std::int32_t duration = (data[1] << 8) | data[2];

    codectest::PacketOptions o;
    o.reset = true;
    o.timestamp = h.timestamp;
    o.duration = 10;
    o.resetSettings.bitrate = kBitrates[(options >> 2) & 7];
    o.resetSettings.flags = static_cast<std::uint8_t>(o.resetSettings.bitrate == 160 ? 0x40 : 0x00);
    o.resetSettings.level = data[3];
    o.resetSettings.multiplier = data[4];
    const auto bitrate = static_cast<std::uint32_t>(o.resetSettings.bitrate == 0 ? 320 : o.resetSettings.bitrate);
    const std::uint32_t width = bitrate < 200 ? 5 : bitrate < 264 ? 6 : bitrate < 328 ? 7 : bitrate < 424 ? 8
                              : bitrate < 528 ? 9 : bitrate < 616 ? 10 : bitrate < 712 ? 11 : 12;
    if (h.rig.context->error || h.rig.context->released || (options & 0x80) != 0) {
        auto reset = codectest::makeRecord(o, h.silentPayload(o.duration, bitrate, width));
        if ((options & 0x40) != 0) {
            reset->levelBlockPresent = true;
            reset->levelBlockValue = data[3];
            reset->levelBlockWord = data[4] * 8;
        }
        h.rig.reset(*reset);
        h.timestamp = static_cast<std::uint32_t>(h.timestamp + 1'000'000);
    }

    const std::vector<std::uint8_t> payload(data + 5, data + std::min<std::size_t>(size, 5 + PacketRecord::kMaxPayload));
    o.reset = false;
    o.split = (options & 1) != 0;
    o.noQuad = (options & 2) != 0;
    o.duration = duration;
    for (int k = 0; k < ((options & 0x20) != 0 ? 2 : 1); ++k) {
        o.timestamp = h.rig.context->expectedTimestamp;
        auto record = codectest::makeRecord(o, payload);
        // The record's buffer beyond the payload is off limits to the decoder.
        std::uint8_t* beyond = record->payload + payload.size();
        const std::size_t rest = PacketRecord::kMaxPayload - payload.size();
        (void)beyond;
        (void)rest;
#ifdef ASAN_POISON_MEMORY_REGION
        ASAN_POISON_MEMORY_REGION(beyond, rest);
#endif
        h.rig.decode(*record);
#ifdef ASAN_UNPOISON_MEMORY_REGION
        ASAN_UNPOISON_MEMORY_REGION(beyond, rest);
#endif
    }
    h.checkRing();
    return 0;
}
