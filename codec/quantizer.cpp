#include "codec/quantizer.h"

#include <array>
#include <bit>
#include <cfloat>
#include <cstdint>
#include <limits>
#include <type_traits>

// The levels are computed by the compiler's constant evaluator, which rounds
// every binary64 product and every binary32 conversion to nearest, whatever the
// optimisation, contraction or rounding-mode flags of the build. These guards
// reject the platforms where even that would not be IEEE arithmetic.
static_assert(std::numeric_limits<double>::is_iec559 && std::numeric_limits<float>::is_iec559);
static_assert(FLT_EVAL_METHOD == 0, "excess precision would change the table levels");
static_assert(std::endian::native == std::endian::little);

namespace {

struct QuantizerTableParams {
    std::int32_t size;
    std::int32_t bits;
    std::int32_t linearLimit;
    double growthRatio;  // the binary64 value nearest the decimal; any neighbour changes the levels
};

constexpr QuantizerTableParams kQuantizerTableParams[Quantizer<double, 1>::kTableCount] = {
    {32, 5, 3, 1.42},          {64, 6, 6, 1.175},         {128, 7, 13, 1.0775},
    {256, 8, 29, 1.03475},     {512, 9, 65, 1.0156},      {1024, 10, 144, 1.00698},
    {2048, 11, 325, 1.003085}, {4096, 12, 748, 1.00133725},
};

template <typename T>
using TableImage = std::array<QuantizerTable<T>, Quantizer<T, 1>::kTableCount>;

constexpr TableImage<double> buildDoubleTables() {
    TableImage<double> image{};  // value-initialised: entries from size up stay +0.0
    for (std::size_t t = 0; t < image.size(); ++t) {
        const QuantizerTableParams& row = kQuantizerTableParams[t];
        QuantizerTable<double>& table = image[t];
        table.size = row.size;
        table.bits = row.bits;
        table.linearLimit = row.linearLimit;
        // A running product, each step rounded to binary64: a closed form
        // K * r^n (power function, exp/log, even correctly rounded) differs in
        // most levels, and decoders must match the encoder to the last bit.
        double x = row.linearLimit;
        for (std::int32_t j = row.linearLimit; j < row.size; ++j) {
            table.levels[j] = x;
            x = x * row.growthRatio;
        }
        for (std::int32_t j = 0; j < row.linearLimit; ++j) {
            table.levels[j] = j;
        }
    }
    return image;
}

// Each single-precision level is the double level rounded once.
constexpr TableImage<float> roundToSingle(const TableImage<double>& doubles) {
    TableImage<float> image{};
    for (std::size_t t = 0; t < image.size(); ++t) {
        image[t].size = doubles[t].size;
        image[t].bits = doubles[t].bits;
        image[t].linearLimit = doubles[t].linearLimit;
        for (std::int32_t j = 0; j < doubles[t].size; ++j) {
            image[t].levels[j] = static_cast<float>(doubles[t].levels[j]);
        }
    }
    return image;
}

constexpr TableImage<double> kDoubleTables = buildDoubleTables();
constexpr TableImage<float> kSingleTables = roundToSingle(kDoubleTables);

// The relations that tie each row together: N = 2^bits; K is the smallest
// knee whose first geometric step is at least the unit step; the top level is
// the last one below 65536; the levels rise strictly.
constexpr bool rowsAreConsistent() {
    for (std::size_t t = 0; t < kDoubleTables.size(); ++t) {
        const QuantizerTableParams& row = kQuantizerTableParams[t];
        const QuantizerTable<double>& table = kDoubleTables[t];
        const double step = row.growthRatio - 1.0;
        const double top = table.levels[row.size - 1];
        if (row.size != (1 << row.bits) || row.bits != static_cast<std::int32_t>(t) + 5 ||
            row.linearLimit * step < 1.0 || (row.linearLimit - 1) * step >= 1.0 ||
            !(top < 65536.0) || !(top * row.growthRatio >= 65536.0)) {
            return false;
        }
        for (std::int32_t j = 1; j < row.size; ++j) {
            if (!(table.levels[j] > table.levels[j - 1])) {
                return false;
            }
        }
    }
    return true;
}
static_assert(rowsAreConsistent());

// CRC-32 (zlib's) of a table's levels as little-endian bytes. The double tables
// are fixed by the stream format; a build whose constant evaluation gave other
// bits must not produce a decoder.
constexpr std::uint32_t crc32OfLevels(const QuantizerTable<double>& table) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::int32_t j = 0; j < table.size; ++j) {
        const std::uint64_t bits = std::bit_cast<std::uint64_t>(table.levels[j]);
        for (int byte = 0; byte < 8; ++byte) {
            crc ^= static_cast<std::uint32_t>((bits >> (8 * byte)) & 0xFFu);
            for (int k = 0; k < 8; ++k) {
                crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
            }
        }
    }
    return ~crc;
}
constexpr std::uint32_t kDoubleTableCrcs[] = {0x11B24A47u, 0x5DC14D92u, 0xE52A1B2Fu, 0x3973BAB8u,
                                              0x64A0F442u, 0x9F12F047u, 0x090EEFAAu, 0x7A552F99u};
constexpr bool doubleTablesMatchTheFormat() {
    for (std::size_t t = 0; t < kDoubleTables.size(); ++t) {
        if (crc32OfLevels(kDoubleTables[t]) != kDoubleTableCrcs[t]) {
            return false;
        }
    }
    return true;
}
static_assert(doubleTablesMatchTheFormat());

template <typename T>
constexpr const TableImage<T>& tableImage() {
    if constexpr (std::is_same_v<T, double>) {
        return kDoubleTables;
    } else {
        return kSingleTables;
    }
}

}  // namespace

template <typename T, int Variant>
Quantizer<T, Variant>::Quantizer(QuendrixInstanceConfig* instanceConfig) noexcept
    : config(instanceConfig), stepFactor(static_cast<T>(100000.0)), floor(static_cast<T>(0x1p-15)) {
    // Whole tables, zero tails included: the storage may hold anything before.
    const TableImage<T>& image = tableImage<T>();
    for (std::size_t t = 0; t < kTableCount; ++t) {
        tables[t] = image[t];
    }
}

template struct Quantizer<float, 1>;
template struct Quantizer<double, 1>;
