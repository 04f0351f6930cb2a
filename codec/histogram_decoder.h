#pragma once
// Entropy decoding of the residual blocks of version-0 streams.
//
// A block opens with a short histogram of magnitude counts; encoder and decoder
// build the same Huffman tree from it, and the values follow as codes of that
// tree. Magnitudes up to the turnover point T have codes of their own; two
// escape codes carry larger magnitudes as W raw bits.
//
// Block layout, bits most significant first:
//   H - 1 (4 bits) | h[0] .. h[H-1] (4 bits each) | codes ... | fill to the byte
// After an escape code, W bits of magnitude. In the quad channel's block every
// value 0 that is not the last one is followed by k one-bits and a zero-bit,
// adding 2^(k-1) further zeros (none for k = 0).
//
// Leaves and weights: +-i for i < H weigh 1000 h[i], 0 weighs 2000 h[0] (a zero
// count weighs 1); +-j for H <= j <= T, and both escapes, weigh 1. They enter a
// sorted list in a fixed order (+-j, the escapes, 0, +-i), a new entry going
// behind every entry of equal or smaller weight; the two front entries are
// merged again and again, the first becoming the child for bit 0.
//
// All storage is fixed; a block allocates nothing. Only the packet-process
// thread uses the object.

#include <cstdint>

#include "codec/bit_cursor.h"
#include "codec/tree_decoder.h"
#include "runtime/log_limiter.h"

class QuendrixInstanceConfig;

class HistogramDecoder {
public:
    static constexpr std::uint32_t kPoolSize = 724;
    static constexpr std::uint32_t kListCapacity = 512;
    static constexpr std::uint32_t kMaxHistogram = 16;

    struct ListEntry {
        std::uint32_t weight = 0;
        CodeTreeNode* node = nullptr;
    };

    // `clock` paces the fault reports (a line a second, not a line a block).
    explicit HistogramDecoder(QuendrixInstanceConfig* config, const platform::SteadyClock& clock = platform::systemSteadyClock());
    HistogramDecoder(const HistogramDecoder&) = delete;
    HistogramDecoder& operator=(const HistogramDecoder&) = delete;

    // Set by the reset of a version-0 stream: the turnover point K (escapes
    // +-(K + 1)) and the bits of an escaped magnitude.
    void configure(std::uint32_t turnover, std::uint32_t escapeBits);

    // Decode one block of channel values, or the quad channel's block with its
    // zero runs. `out` has room for max(expectedCount, 1) values. Returns the
    // number of values written, `expectedCount` on success; `bytesUsed` gets
    // the bytes the block occupied (0 when its tree could not be built), which
    // may exceed `availableBytes` when an escape ran past the end. Faults are
    // logged and posted here.
    std::uint32_t decode(const std::uint8_t* data, std::uint32_t availableBytes, std::uint32_t expectedCount,
                         std::int32_t* out, std::uint32_t* bytesUsed);
    std::uint32_t decodeQuad(const std::uint8_t* data, std::uint32_t availableBytes, std::uint32_t expectedCount,
                             std::int32_t* out, std::uint32_t* bytesUsed);

    // Reads a block's histogram and builds its tree; true when the tree is
    // ready. Open for the tests of the tree; the decode operations call it.
    bool readHistogram(const std::uint8_t* data, std::uint32_t availableBytes);
    // Gives every leaf below `node` the code of its path (first child 0).
    void assignCodes(CodeTreeNode* node, CodeWord code);

    // Code of a symbol of the last tree (length 0 before any tree or when the
    // symbol lies outside the table).
    CodeWord codeOf(std::int32_t symbol) const;
    const CodeTreeNode* root() const { return root_; }
    std::uint32_t nodeCount() const { return nodeCount_; }
    std::uint32_t escapeWidth() const { return escapeWidth_; }

private:
    std::uint32_t decodeBlock(const std::uint8_t* data, std::uint32_t availableBytes, std::uint32_t expectedCount,
                              std::int32_t* out, std::uint32_t* bytesUsed, bool zeroRuns);
    CodeTreeNode* newNode(std::int32_t symbol);
    bool append(CodeTreeNode* node, std::uint32_t weight);
    bool insert(CodeTreeNode* node, std::uint32_t weight);
    ListEntry takeFront();
    void reportBitstreamError();

    QuendrixInstanceConfig* config_;
    LogLimiter limiter_;
    std::int32_t turnoverPoint_ = 0;
    std::int32_t positiveEscape_ = 0;
    std::int32_t negativeEscape_ = 0;
    std::int32_t symbolOffset_ = 0;
    std::uint64_t histogram_[kMaxHistogram] = {};
    CodeTreeNode* root_ = nullptr;
    CodeWord codes_[kPoolSize];
    CodeTreeNode nodes_[kPoolSize];
    BitCursor cursor_;
    std::uint32_t nodeCount_ = 0;
    std::uint32_t escapeWidth_ = 0;
    // The working list: a ring of entries in ascending weight from `first_`.
    ListEntry list_[kListCapacity];
    std::uint32_t listCount_ = 0;
    std::uint32_t first_ = 0;
};
