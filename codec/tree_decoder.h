#pragma once
// Entropy decoding of the tree-coded residual blocks of stream versions 1 to 3.
//
// A block carries no code, only a coarse histogram (bin counts and an escape
// count); encoder and decoder derive the same prefix-code tree from it. Every
// integer step of that derivation (bin widths, truncating divisions, leaf
// order, the tie-break between equal weights, which child is bit 0) is part of
// the stream format.
//
// Block layout (w = 3 bits for versions 1 and 2, 4 for version 3):
//   H (8 bits) | H + 1 bin counts (w bits each) | escape count (w bits) |
//   codes ... | fill to the byte boundary
// Symbols: 0 and +-1..+-254 stand for themselves; +-255 are escapes followed by
// an `escapeWidth`-bit magnitude; 256 is a zero run followed by j one-bits and
// a zero-bit, giving F(j + 5) zeros (5, 8, 13, ...).
//
// All storage is fixed and lives inside the object; decoding allocates nothing.
// Only the packet-process thread uses it.

#include <cstdint>

#include "codec/bit_cursor.h"
#include "runtime/log_limiter.h"

class QuendrixInstanceConfig;

struct CodeWord {
    std::uint64_t bits = 0;   // right-aligned; the first code bit is the most significant of `length`
    std::uint32_t length = 0;
};

struct CodeTreeNode {
    CodeTreeNode* children[2] = {nullptr, nullptr};  // child for bit 0, child for bit 1
    std::int32_t symbol = 0;
    CodeWord code;
    bool leaf = false;  // set by the code assignment
};

struct SortedListEntry {
    std::uint32_t weight = 0;
    CodeTreeNode* node = nullptr;
    std::uint32_t serial = 0;  // insertion number within one build: makes the order total
};

// Fixed-capacity min-heap: the entry taken next has the smallest weight, and
// among equal weights the one inserted first.
class SortedList {
public:
    static constexpr std::uint32_t kCapacity = 1025;

    void clear() { count_ = 0; }
    std::uint32_t size() const { return count_; }
    void push(const SortedListEntry& entry);  // caller checks the capacity
    SortedListEntry pop();                    // caller checks that it is not empty

private:
    SortedListEntry entries_[kCapacity];
    std::uint32_t count_ = 0;
};

class TreeDecoder {
public:
    static constexpr std::int32_t kPositiveEscape = 255;
    static constexpr std::int32_t kNegativeEscape = -255;
    static constexpr std::int32_t kZeroRun = 256;
    static constexpr std::uint32_t kNodeCapacity = 1025;
    static constexpr std::uint32_t kCodeCount = 513;  // symbol s at index s + 255

    // `clock` paces the fault reports: a stream of bad blocks logs a line a
    // second, not a line a block.
    explicit TreeDecoder(QuendrixInstanceConfig* config, const platform::SteadyClock& clock = platform::systemSteadyClock())
        : config_(config), limiter_(clock) {}
    TreeDecoder(const TreeDecoder&) = delete;
    TreeDecoder& operator=(const TreeDecoder&) = delete;

    // Decodes one block into `out` (room for max(expectedCount, 1) values) and
    // returns the number of values written: `expectedCount` on success. Bytes
    // touched go to `bytesUsed` (0 when the histogram could not be read); they
    // may exceed `availableBytes` when an escape magnitude ran past the end,
    // which the caller must reject. Faults are logged and posted here.
    std::uint32_t decode(const std::uint8_t* data, std::uint32_t availableBytes, std::uint32_t expectedCount,
                         std::int32_t* out, std::uint32_t* bytesUsed, std::uint32_t bitrate, std::uint32_t version);

    // Bits of an escape magnitude: the code width of the stream's quantiser
    // table, set on every reset packet.
    std::uint32_t escapeWidth = 0;

    // The tree build and the walk, open for the tests of the code derivation.
    // `histogram` and `escapeCount` describe the block; bins beyond
    // `binCount` must be 0.
    std::uint32_t histogram[256] = {};
    std::uint32_t escapeCount = 0;
    const CodeTreeNode* buildTree(std::uint32_t binCount, std::int32_t bitrate);
    // Code of a symbol (-255..256) of the last successful build; length 0 when
    // the symbol has no leaf.
    const CodeWord& codeOf(std::int32_t symbol) const { return codes_[symbol + 255]; }
    // Decodes one symbol at `cursor`, which must lie below `limitBits`.
    bool decodeNode(BitCursor& cursor, std::uint64_t limitBits, std::int32_t& symbol, bool& zeroRun,
                    const CodeTreeNode* root);

private:
    CodeTreeNode* newNode(std::int32_t symbol);
    void insert(CodeTreeNode* node, std::uint32_t weight);
    void assignCodes(CodeTreeNode* node, CodeWord code);
    void reportBitstreamError();

    QuendrixInstanceConfig* config_;
    LogLimiter limiter_;
    CodeWord codes_[kCodeCount];
    std::uint32_t nodeCount_ = 0;
    std::uint32_t serial_ = 0;
    CodeTreeNode nodes_[kNodeCapacity];
    SortedList list_;
};
