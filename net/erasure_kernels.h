#pragma once
// Byte-range kernels of the erasure decoder. Everything the decoder does to packet
// data is one of these over a sub-block (an eighth of a block, any length up to 512
// bytes, any alignment) or a whole block. Only the bytes written are fixed; the
// 32-byte and 8-byte steps are there so the compiler can use vector registers.
//
// A count of 0 or less touches nothing. No range may partly overlap another.

#include <cstdint>
#include <cstring>

namespace Networking {

namespace erasure_detail {

inline std::uint64_t load64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void store64(std::uint8_t* p, std::uint64_t v) { std::memcpy(p, &v, sizeof v); }

}  // namespace erasure_detail

// dst ^= src.
inline void xorInto(std::uint8_t* dst, const std::uint8_t* src, int count) {
    using namespace erasure_detail;
    int i = 0;
    for (; i + 32 <= count; i += 32) {
        const std::uint64_t a = load64(dst + i) ^ load64(src + i);
        const std::uint64_t b = load64(dst + i + 8) ^ load64(src + i + 8);
        const std::uint64_t c = load64(dst + i + 16) ^ load64(src + i + 16);
        const std::uint64_t d = load64(dst + i + 24) ^ load64(src + i + 24);
        store64(dst + i, a);
        store64(dst + i + 8, b);
        store64(dst + i + 16, c);
        store64(dst + i + 24, d);
    }
    for (; i + 8 <= count; i += 8) store64(dst + i, load64(dst + i) ^ load64(src + i));
    for (; i < count; ++i) dst[i] ^= src[i];
}

// dst ^= first ^ second, reading and writing the destination once.
inline void xorPairInto(std::uint8_t* dst, const std::uint8_t* first, const std::uint8_t* second, int count) {
    using namespace erasure_detail;
    int i = 0;
    for (; i + 32 <= count; i += 32) {
        const std::uint64_t a = load64(dst + i) ^ load64(first + i) ^ load64(second + i);
        const std::uint64_t b = load64(dst + i + 8) ^ load64(first + i + 8) ^ load64(second + i + 8);
        const std::uint64_t c = load64(dst + i + 16) ^ load64(first + i + 16) ^ load64(second + i + 16);
        const std::uint64_t d = load64(dst + i + 24) ^ load64(first + i + 24) ^ load64(second + i + 24);
        store64(dst + i, a);
        store64(dst + i + 8, b);
        store64(dst + i + 16, c);
        store64(dst + i + 24, d);
    }
    for (; i + 8 <= count; i += 8) store64(dst + i, load64(dst + i) ^ load64(first + i) ^ load64(second + i));
    for (; i < count; ++i) dst[i] ^= first[i] ^ second[i];
}

// dst = first ^ second. The destination may be the very same range as a source:
// every unit reads both sources before it writes.
inline void xorBlocks(std::uint8_t* dst, const std::uint8_t* first, const std::uint8_t* second, int count) {
    using namespace erasure_detail;
    int i = 0;
    for (; i + 8 <= count; i += 8) store64(dst + i, load64(first + i) ^ load64(second + i));
    for (; i < count; ++i) dst[i] = first[i] ^ second[i];
}

// Exchanges the contents of two ranges.
inline void swapBlocks(std::uint8_t* a, std::uint8_t* b, int count) {
    using namespace erasure_detail;
    int i = 0;
    for (; i + 8 <= count; i += 8) {
        const std::uint64_t va = load64(a + i);
        const std::uint64_t vb = load64(b + i);
        store64(a + i, vb);
        store64(b + i, va);
    }
    for (; i < count; ++i) {
        const std::uint8_t t = a[i];
        a[i] = b[i];
        b[i] = t;
    }
}

// Sixteen sub-block pointers over four consecutive sub-blocks S0..S3 of one block:
// entry n stands for the XOR of the Sj whose bit j is set in n, so any 4-bit
// selector costs one ready sub-block. Entries 1, 2, 4 and 8 point at the sub-blocks
// themselves; the eleven combination entries point at scratch sub-blocks that the
// decoder hands out once per call. Entry 0 stays null and is never read.
struct WindowTable {
    std::uint8_t* entry[16] = {};

    void pointAt(std::uint8_t* first, int subBlockBytes) {
        entry[1] = first;
        entry[2] = first + subBlockBytes;
        entry[4] = first + 2 * subBlockBytes;
        entry[8] = first + 3 * subBlockBytes;
    }

    // Each step combines two entries that are already final, so every combination
    // costs exactly one pass.
    void fillCombinations(int subBlockBytes) {
        static constexpr std::uint8_t kSteps[11][3] = {{3, 1, 2},  {6, 2, 4},  {5, 1, 4},   {7, 1, 6},
                                                       {9, 1, 8},  {12, 4, 8}, {10, 2, 8},  {11, 3, 8},
                                                       {13, 1, 12}, {14, 2, 12}, {15, 3, 12}};
        for (const auto& step : kSteps) xorBlocks(entry[step[0]], entry[step[1]], entry[step[2]], subBlockBytes);
    }

    void build(std::uint8_t* first, int subBlockBytes) {
        pointAt(first, subBlockBytes);
        fillCombinations(subBlockBytes);
    }
};

}  // namespace Networking
