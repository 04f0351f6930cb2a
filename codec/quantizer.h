#pragma once
// Companding reconstruction tables of the codec: `Quantizer<float,1>` serves the
// version-3 decoder, `Quantizer<double,1>` the version 1 and 2 decoder. Each
// holds eight tables, one per code width from 5 to 12 bits (32 to 4096 levels):
// a code magnitude up to the table's knee (`linearLimit`, K) stands for itself,
// larger ones for levels that grow geometrically up to just below 65536.
//
// The levels are part of the stream format: decoded audio depends on their
// last bit. They are computed once, at compile time (quantizer.cpp), and every
// instance copies them. The double levels are a running product, one binary64
// multiplication per level; the float levels are those doubles rounded once.
//
// Besides the tables, each instance carries the two step bounds of the channel
// it serves: `stepFactor`, the lower bound of the step multiplier (used by the
// version-3 decoder only), and `floor`, the lower bound of the step itself.
// The decoders read and write these fields directly.
//
// Entries from `size` to 4095 hold no level; they are zero. Decoders look codes
// up through QuantizerTable::dequantize, which keeps every magnitude inside the
// table, so a corrupt stream can never read an undefined entry.

#include <cstddef>
#include <cstdint>

class QuendrixInstanceConfig;

template <typename T>
struct alignas(64) QuantizerTable {
    static constexpr std::int32_t kCapacity = 4096;

    // A code reconstructed through a table, both parts in units of the step.
    struct Dequantized {
        T value;     // the signed level
        T interval;  // width of the quantisation cell: 1 on the linear part
    };

    T levels[kCapacity];       // levels[j] = j for j <= linearLimit, geometric above
    std::int32_t size;         // N = 2^bits, the number of levels
    std::int32_t bits;         // code width, the width of an escaped magnitude
    std::int32_t linearLimit;  // K, the largest magnitude that stands for itself

    // Magnitudes at or below the knee stand for themselves and read no level.
    // Above it, the value is the level with the code's sign and the interval
    // reaches down to the next lower level, taken in single precision (for the
    // float tables that conversion changes nothing). A magnitude the table has
    // no level for (a corrupt stream, or the quad channel's wide escapes against
    // table 0) is limited to the top level.
    Dequantized dequantize(std::int32_t code) const noexcept {
        // Unsigned, because the magnitude of INT32_MIN has no int32 value.
        std::uint32_t magnitude =
            code < 0 ? 0u - static_cast<std::uint32_t>(code) : static_cast<std::uint32_t>(code);
        if (magnitude <= static_cast<std::uint32_t>(linearLimit)) {
            return {static_cast<T>(code), T(1)};
        }
        const std::uint32_t top = static_cast<std::uint32_t>(size) - 1;
        if (magnitude > top) {
            magnitude = top;
        }
        const T level = levels[magnitude];
        const T lower = static_cast<T>(static_cast<float>(levels[magnitude - 1]));
        return {code < 0 ? -level : level, level - lower};
    }
};

template <typename T, int Variant>
struct alignas(64) Quantizer {
    static_assert(Variant == 1, "only the single-variant quantizer exists");
    static constexpr std::size_t kTableCount = 8;

    // Fills the whole object; the pointer is only stored. Heap instances need
    // 64-byte-aligned storage, which plain new and the standard smart-pointer
    // factories provide for this type. Large (128 or 256 KiB): never build one
    // on a thread's stack.
    explicit Quantizer(QuendrixInstanceConfig* instanceConfig) noexcept;

    QuendrixInstanceConfig* config;     // not owned, never dereferenced here
    T stepFactor;                       // 100000 until the decoder configures it
    QuantizerTable<T> tables[kTableCount];  // index = table index 0..7 (code width 5 + index)
    T floor;                            // 2^-15 until the decoder configures it

    // The table for a stream's table index, held to the tables there are.
    const QuantizerTable<T>& table(std::int32_t index) const noexcept {
        constexpr std::int32_t kLast = static_cast<std::int32_t>(kTableCount) - 1;
        return tables[index < 0 ? 0 : (index > kLast ? kLast : index)];
    }
};

extern template struct Quantizer<float, 1>;
extern template struct Quantizer<double, 1>;
