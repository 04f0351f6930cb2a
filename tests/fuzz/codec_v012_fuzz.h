#pragma once
// Fuzzing of the decoders of stream versions 0, 1 and 2 with their entropy
// decoders: random residual blocks decoded as packet decoding does it, then
// handed to the sample decoder and the step adaptation of one long-lived
// stream. Whatever the bytes, nothing may read outside the input, no worker may
// hang, and no sample plane may hold a NaN or an infinity.
//
// Input: byte 0 options (bit 0 split residual, bit 1 no quad block, bits 2..4
// the bitrate, bit 5 a fresh reset), bytes 1-2 the duration (big-endian),
// bytes 3-4 the energy and multiplier bytes of a reset, then the blocks.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "runtime/instance_config.h"
#include "codec/double_decoder.h"
#include "codec/histogram_decoder.h"
#include "codec/legacy_decoder.h"
#include "codec/tree_decoder.h"

namespace v012fuzz {

constexpr std::size_t kStride = 2048;
constexpr std::uint32_t kBitrates[8] = {0, 40, 96, 224, 320, 448, 543, 576};

template <int Version>
struct Harness {
    Harness() : histogram(&config), tree(&config) {
        if constexpr (Version == 0) {
            legacy = std::make_unique<LegacyDecoder>(&config);
        } else {
            wide = std::make_unique<DoubleDecoder>(&config);
        }
    }

    void reset(std::uint32_t bitrate, std::uint8_t energy, std::uint8_t multiplier) {
        std::uint8_t seeds[36];
        for (int k = 0; k < 36; ++k) seeds[k] = static_cast<std::uint8_t>(128 + 9 * (k % 7) - 27);
        seeds[16] = seeds[34] = energy;
        seeds[17] = seeds[35] = multiplier;
        context->streamVersion = Version;
        if constexpr (Version == 0) {
            legacy->seedStream(seeds, context.get(), stream.get());
            const auto c = legacy->configure(bitrate, context.get(), stream.get());
            histogram.configure(c.turnover, c.escapeWidth);
        } else {
            wide->resetState(seeds, context.get(), stream.get());
            tree.escapeWidth = wide->configure(bitrate, context.get(), stream.get());
        }
    }

    std::uint32_t block(const std::uint8_t* data, std::uint32_t available, std::uint32_t count, std::int32_t* out,
                        bool quad, std::uint32_t* used) {
        if constexpr (Version == 0) {
            return quad ? histogram.decodeQuad(data, available, count, out, used)
                        : histogram.decode(data, available, count, out, used);
        } else {
            return tree.decode(data, available, count, out, used, context->bitrate, Version);
        }
    }

    void run(const std::uint8_t* data, std::size_t size) {
        if (size < 5) return;
        const std::uint8_t options = data[0];
        const bool split = options & 1;
        const bool noQuad = options & 2;
        const std::uint32_t m = ((std::uint32_t{data[1]} << 8) | data[2]) / 5;
        if (m > 2048) return;  // packet decoding refuses such packets
        if ((options & 0x20) || !started) {
            reset(kBitrates[(options >> 2) & 7], data[3], data[4]);
            started = true;
        }
        // The blocks get an exact-size copy, so a read beyond them is caught.
        const std::vector<std::uint8_t> area(data + 5, data + size);
        const auto available = static_cast<std::uint32_t>(area.size());
        std::vector<std::int32_t> codes(2 * m + 1, 0), quad(m + 1, 0);
        std::uint32_t used = 0, consumed = 0;
        auto left = [&] { return consumed <= available ? available - consumed : 0u; };
        if (!split) {
            block(area.data(), available, 2 * m, codes.data(), false, &used);
            consumed = used;
        } else {
            block(area.data(), available, m, codes.data(), false, &used);
            consumed = used;
            if (consumed <= available) block(area.data() + consumed, left(), m, codes.data() + m, false, &used);
            consumed += used;
        }
        if (!noQuad && consumed <= available) block(area.data() + consumed, left(), m, quad.data(), true, &used);

        std::vector<float> planes(kStride * 5, 0.0f);
        float sum = 0.0f;
        std::uint32_t count = 0;
        const ResidualSymbols symbols{codes.data(), codes.data() + m, quad.data()};
        const std::uint64_t microseconds = std::uint64_t{5 * m} * 1'000'000u / 192'000u;
        const auto bytes = static_cast<std::uint32_t>(8 + size);
        if constexpr (Version == 0) {
            legacy->decodeBlock(symbols, PlaneSet{planes.data(), kStride}, m, &sum, &count, context.get(), stream.get());
            legacy->adaptStep(microseconds, bytes, sum, count, context.get(), stream.get());
        } else {
            wide->decodeBlock(symbols, PlaneSet{planes.data(), kStride}, m, &sum, &count, context.get(), stream.get());
            wide->adaptStep(microseconds, bytes, 2 * m, sum, count, context.get(), stream.get());
        }
        for (int p = 0; p < 5; ++p) {
            for (std::uint32_t i = 0; i < m; ++i) {
                if (!std::isfinite(planes[p * kStride + i])) std::abort();
            }
        }
    }

    QuendrixInstanceConfig config;  // logging stays off: log calls return at once
    HistogramDecoder histogram;
    TreeDecoder tree;
    std::unique_ptr<LegacyDecoder> legacy;
    std::unique_ptr<DoubleDecoder> wide;
    std::unique_ptr<DecodeContext> context = std::make_unique<DecodeContext>();
    std::unique_ptr<DoublePrecisionStreamState> stream = std::make_unique<DoublePrecisionStreamState>();
    bool started = false;
};

template <int Version>
Harness<Version>& harness() {
    static Harness<Version>* h = new Harness<Version>();
    return *h;
}

}  // namespace v012fuzz
