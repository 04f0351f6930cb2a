#pragma once
// The tree-coded residual block of stream versions 1 to 3, written for the test
// encoders: tokens (values, escapes, zero runs), the coarse histogram and the
// codes of the decoder's own tree derivation. Versions 1 and 2 write 3-bit
// histogram fields, version 3 writes 4-bit ones; nothing else differs.
//
// Header-only: included by the test encoders, the fuzz target and the benchmarks.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "codec/tree_decoder.h"

class QuendrixInstanceConfig;

namespace codecenc {

// Writes bits most significant first.
class BitWriter {
public:
    void put(std::uint64_t value, std::uint32_t width) {
        for (std::uint32_t i = width; i-- > 0;) bits_.push_back(static_cast<std::uint8_t>((value >> i) & 1));
    }
    std::size_t size() const { return bits_.size(); }
    std::vector<std::uint8_t> bytes() const {
        std::vector<std::uint8_t> out((bits_.size() + 7) / 8, 0);
        for (std::size_t i = 0; i < bits_.size(); ++i) {
            if (bits_[i]) out[i / 8] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
        }
        return out;
    }

private:
    std::vector<std::uint8_t> bits_;
};

class BlockEncoder {
public:
    static constexpr std::uint32_t kVersion3FieldWidth = 4;
    static constexpr std::uint32_t kVersion12FieldWidth = 3;

    explicit BlockEncoder(QuendrixInstanceConfig* config, std::uint32_t fieldWidth = kVersion3FieldWidth)
        : tree_(std::make_unique<TreeDecoder>(config)),
          fieldWidth_(fieldWidth),
          fieldTop_((1u << fieldWidth) - 1) {}

    // Consecutive blocks that end a payload, each long enough for what follows
    // it (the decoder wants H + 3 bytes up to the payload's end): without zero
    // runs, or with every value escaped (the zeros too, as the last resort of
    // a block of a few zeros), when the plain block is too short.
    std::vector<std::uint8_t> encodeTail(const std::vector<std::vector<std::int32_t>>& blocks, std::uint32_t bitrate,
                                         std::uint32_t escapeWidth) {
        std::vector<std::uint8_t> tail;
        for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
            std::vector<std::uint8_t> block;
            for (int variant = 0; variant < 4; ++variant) {
                block = encode(*it, bitrate, escapeWidth, variant == 0, variant >= 2, variant == 3);
                if (block.size() + tail.size() >= std::size_t{block[0]} + 3) break;
            }
            block.insert(block.end(), tail.begin(), tail.end());
            tail.swap(block);
        }
        return tail;
    }

    std::vector<std::uint8_t> encode(const std::vector<std::int32_t>& values, std::uint32_t bitrate,
                                     std::uint32_t escapeWidth, bool useRuns, bool escapeAll,
                                     bool escapeZeros = false) {
        enum Kind { kValue, kEscape, kRun };
        struct Token {
            Kind kind;
            std::int32_t value;
        };
        std::vector<Token> tokens;
        for (std::size_t i = 0; i < values.size();) {
            if (values[i] == 0 && useRuns) {
                std::size_t j = i;
                while (j < values.size() && values[j] == 0) ++j;
                std::size_t run = j - i;
                if (j == values.size() && run >= 5) {  // the last run may reach beyond the block
                    std::int32_t k = 0;
                    while (runLength(k) < run) ++k;
                    tokens.push_back({kRun, k});
                    run = 0;
                }
                while (run >= 5) {
                    std::int32_t k = 0;
                    while (runLength(k + 1) <= run) ++k;
                    tokens.push_back({kRun, k});
                    run -= runLength(k);
                }
                for (; run > 0; --run) tokens.push_back({kValue, 0});
                i = j;
                continue;
            }
            const std::int32_t v = values[i++];
            const bool escaped = magnitude(v) > 254 || (escapeAll && (v != 0 || escapeZeros));
            tokens.push_back({escaped ? kEscape : kValue, v});
        }

        // Bin layout of the bitrate: widths 1 up to bin T, then Fibonacci.
        std::vector<std::uint32_t> starts, widths;
        const std::int32_t a = static_cast<std::int32_t>(bitrate) / 64;
        const std::uint32_t turnover = a >= 4 ? static_cast<std::uint32_t>(a - 2) : 2u;
        for (std::uint32_t bin = 0, start = 0; start < 255; ++bin) {
            const std::uint32_t width = bin <= turnover ? 1 : widths[bin - 2] + widths[bin - 1];
            starts.push_back(start);
            widths.push_back(width);
            start += width;
        }
        auto binOf = [&](std::int32_t v) {
            return static_cast<std::uint32_t>(std::upper_bound(starts.begin(), starts.end(), magnitude(v)) -
                                              starts.begin() - 1);
        };
        std::vector<std::uint32_t> frequency(starts.size(), 0);
        std::uint32_t escapes = 0, lastBin = 0, largest = 1;
        for (const Token& t : tokens) {
            if (t.kind == kEscape) {
                ++escapes;
            } else if (t.kind == kValue) {
                ++frequency[binOf(t.value)];
                lastBin = std::max(lastBin, binOf(t.value));
            }
        }
        for (std::uint32_t f : frequency) largest = std::max(largest, f);
        largest = std::max(largest, escapes);
        const std::uint32_t top = fieldTop_;
        auto scaled = [largest, top](std::uint32_t f) -> std::uint32_t {
            return f == 0 ? 0 : std::clamp<std::uint32_t>((f * top + largest - 1) / largest, 1, top);
        };
        std::fill(std::begin(tree_->histogram), std::end(tree_->histogram), 0u);
        for (std::uint32_t bin = 0; bin <= lastBin; ++bin) tree_->histogram[bin] = scaled(frequency[bin]);
        tree_->escapeCount = scaled(escapes);
        tree_->buildTree(lastBin + 1, static_cast<std::int32_t>(bitrate));

        BitWriter w;
        w.put(lastBin, 8);
        for (std::uint32_t bin = 0; bin <= lastBin; ++bin) w.put(tree_->histogram[bin], fieldWidth_);
        w.put(tree_->escapeCount, fieldWidth_);
        for (const Token& t : tokens) {
            if (t.kind == kValue) {
                putCode(w, t.value);
            } else if (t.kind == kEscape) {
                putCode(w, t.value < 0 ? TreeDecoder::kNegativeEscape : TreeDecoder::kPositiveEscape);
                w.put(magnitude(t.value), escapeWidth);
            } else {
                putCode(w, TreeDecoder::kZeroRun);
                w.put((std::uint64_t{1} << t.value) - 1, static_cast<std::uint32_t>(t.value));
                w.put(0, 1);
            }
        }
        return w.bytes();
    }

private:
    static std::uint32_t magnitude(std::int32_t v) {
        return v < 0 ? 0u - static_cast<std::uint32_t>(v) : static_cast<std::uint32_t>(v);
    }
    static std::size_t runLength(std::int32_t ones) {  // F(ones + 5)
        std::size_t previous = 3, current = 5;
        for (std::int32_t i = 0; i < ones; ++i) {
            const std::size_t next = previous + current;
            previous = current;
            current = next;
        }
        return current;
    }
    void putCode(BitWriter& w, std::int32_t symbol) {
        const CodeWord& code = tree_->codeOf(symbol);
        w.put(code.bits, code.length);
    }

    std::unique_ptr<TreeDecoder> tree_;
    std::uint32_t fieldWidth_;
    std::uint32_t fieldTop_;
};

}  // namespace codecenc
