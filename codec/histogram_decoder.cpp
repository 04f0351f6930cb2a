/*
 * Turns a bit-packed block into signed symbols with a Huffman code that is rebuilt from a small
 * histogram at the head of each block. configure fixes the symbol range and must come first,
 * because the leaves are derived from it. readHistogram then weights one leaf per symbol, merges
 * them through a sorted ring list into a tree and leaves the bit cursor on the first code.
 * decodeBlock walks that tree bit by bit from the same cursor, expanding escapes and, for the quad
 * channel, runs of zeros.
 */
#include "codec/histogram_decoder.h"

#include <algorithm>

#include "runtime/instance_config.h"

namespace {

constexpr const char* kBitstreamErrorText = "Bitstream error - decoding failed. Check the log for details";

// Zero-run prefixes of 64 or more one-bits ask for more zeros than a 64-bit
// count holds; any run of 2^12 already fills every block, so the shift is
// capped where it stays defined.
constexpr std::uint32_t kLongestRunShift = 62;

}  // namespace

HistogramDecoder::HistogramDecoder(QuendrixInstanceConfig* config, const platform::SteadyClock& clock)
    : config_(config), limiter_(clock) {}

// Symbols run from -(turnover + 1) to turnover + 1, the two ends being the escapes. The offset
// moves them to indices from 0: with turnover 2, symbol -3 maps to 0 and symbol 3 to 6.
void HistogramDecoder::configure(std::uint32_t turnover, std::uint32_t escapeBits) {
    turnoverPoint_ = static_cast<std::int32_t>(turnover);
    positiveEscape_ = turnoverPoint_ + 1;
    negativeEscape_ = -(turnoverPoint_ + 1);
    symbolOffset_ = turnoverPoint_ + 1;
    escapeWidth_ = std::min<std::uint32_t>(escapeBits, 32);
}

void HistogramDecoder::reportBitstreamError() {
    limiter_.post(config_->statusMessages, kStatusError, "{}", kBitstreamErrorText);
}

CodeTreeNode* HistogramDecoder::newNode(std::int32_t symbol) {
    // A turnover point that the reset never sets (above 179) could ask for more
    // nodes than the pool holds: the build then fails like a full list.
    if (nodeCount_ >= kPoolSize) return nullptr;
    // Nodes are handed out in order and never freed singly; the next histogram resets the count
    // and reuses them, so node pointers last only until then.
    CodeTreeNode* node = &nodes_[nodeCount_++];
    *node = CodeTreeNode{};
    node->symbol = symbol;
    return node;
}

// Adds at the back without comparing weights, so the caller must append in ascending order or the
// list stops being sorted.
bool HistogramDecoder::append(CodeTreeNode* node, std::uint32_t weight) {
    if (node == nullptr || listCount_ >= kListCapacity) return false;
    list_[(first_ + listCount_) % kListCapacity] = ListEntry{weight, node};
    ++listCount_;
    return true;
}

// Going behind equal weights makes ties first come, first served. Tie order shapes the tree, so
// changing it would change the codes.
bool HistogramDecoder::insert(CodeTreeNode* node, std::uint32_t weight) {
    if (node == nullptr || listCount_ >= kListCapacity) return false;
    // Behind every entry of equal or smaller weight.
    std::uint32_t at = 0;
    while (at < listCount_ && list_[(first_ + at) % kListCapacity].weight <= weight) ++at;
    // Moves entries from the back so that none is overwritten before it has been copied.
    for (std::uint32_t i = listCount_; i > at; --i) {
        list_[(first_ + i) % kListCapacity] = list_[(first_ + i - 1) % kListCapacity];
    }
    list_[(first_ + at) % kListCapacity] = ListEntry{weight, node};
    ++listCount_;
    return true;
}

// Does not check for an empty list; the caller must know that an entry is there.
HistogramDecoder::ListEntry HistogramDecoder::takeFront() {
    const ListEntry entry = list_[first_];
    first_ = (first_ + 1) % kListCapacity;
    --listCount_;
    return entry;
}

// Inner nodes have both children and leaves have none, so testing children[0] is enough. The first
// child adds a 0 bit and the second a 1 bit, matching the walk in decodeBlock.
void HistogramDecoder::assignCodes(CodeTreeNode* node, CodeWord code) {
    if (node->children[0] != nullptr) {
        assignCodes(node->children[0], CodeWord{code.bits << 1, code.length + 1});
        assignCodes(node->children[1], CodeWord{(code.bits << 1) | 1u, code.length + 1});
        return;
    }
    node->code = code;
    const std::int64_t index = static_cast<std::int64_t>(node->symbol) + symbolOffset_;
    if (index >= 0 && index < static_cast<std::int64_t>(kPoolSize)) codes_[index] = code;
    node->leaf = true;
}

// Gives an empty code for a symbol outside the range, and for every symbol after a failed build,
// since the table is cleared first and filled last.
CodeWord HistogramDecoder::codeOf(std::int32_t symbol) const {
    const std::int64_t index = static_cast<std::int64_t>(symbol) + symbolOffset_;
    if (index < 0 || index >= static_cast<std::int64_t>(kPoolSize)) return CodeWord{};
    return codes_[index];
}

bool HistogramDecoder::readHistogram(const std::uint8_t* data, std::uint32_t availableBytes) {
    std::fill(std::begin(histogram_), std::end(histogram_), 0);
    // The cursor is a member so that decodeBlock can go on reading right behind the histogram.
    cursor_ = BitCursor(data, availableBytes);
    // The size is 1 to 16 entries of four bits each, covering magnitudes 0 to size - 1.
    const std::uint32_t size = cursor_.readBits(4) + 1;
    for (std::uint32_t i = 0; i < size; ++i) histogram_[i] = cursor_.readBits(4);

    listCount_ = 0;
    first_ = 0;
    nodeCount_ = 0;
    root_ = nullptr;
    std::fill(std::begin(codes_), std::end(codes_), CodeWord{});
    auto fail = [this] {
        root_ = nullptr;
        listCount_ = 0;
        first_ = 0;
        return false;
    };

    const auto turnover = static_cast<std::int64_t>(turnoverPoint_);
    // Magnitudes the histogram does not cover still need a code, so they get the least weight.
    // These leaves, the escapes and zero can be appended because none weighs less than the one
    // before it.
    for (std::int64_t j = size; j <= turnover; ++j) {
        if (!append(newNode(static_cast<std::int32_t>(j)), 1)) return fail();
        if (!append(newNode(static_cast<std::int32_t>(-j)), 1)) return fail();
    }
    if (!append(newNode(positiveEscape_), 1)) return fail();
    if (!append(newNode(negativeEscape_), 1)) return fail();
    const auto zeroWeight = static_cast<std::uint32_t>(histogram_[0] == 0 ? 1 : 2000 * histogram_[0]);
    if (!append(newNode(0), zeroWeight)) return fail();
    for (std::uint32_t i = 1; i < size; ++i) {
        // Each sign gets 1000 per count and zero gets 2000, so a magnitude weighs the same as zero
        // for equal counts. An empty entry still weighs 1 and stays codable.
        const auto weight = static_cast<std::uint32_t>(histogram_[i] == 0 ? 1 : 1000 * histogram_[i]);
        for (const std::int32_t symbol : {static_cast<std::int32_t>(i), -static_cast<std::int32_t>(i)}) {
            CodeTreeNode* node = newNode(symbol);
            if (node == nullptr) return fail();
            if (!insert(node, weight)) {
                limiter_.error(config_->logger, "SortedList exceeded capacity");
                return fail();
            }
        }
        // A magnitude past the turnover point would collide with the escapes, the first of them
        // being turnover + 1 itself.
        if (static_cast<std::int64_t>(i) > turnover) {
            reportBitstreamError();
            limiter_.error(config_->logger, "Histogram size exceeded turnover point");
            return fail();
        }
    }

    // Joins the two lightest entries until one is left. With turnover 1 and histogram {3, 1}, the
    // escapes 2 and -2 weigh 1 each, 1 and -1 weigh 1000 each and 0 weighs 6000. The codes become
    // 1 for 0, 00 for -1, 011 for 1, 0100 for 2 and 0101 for -2.
    while (listCount_ > 1) {
        const ListEntry a = takeFront();
        const ListEntry b = takeFront();
        CodeTreeNode* inner = newNode(0);
        if (inner == nullptr) return fail();
        inner->children[0] = a.node;
        inner->children[1] = b.node;
        // Always finds room, as two entries have just left the list.
        insert(inner, a.weight + b.weight);
    }
    root_ = takeFront().node;
    listCount_ = 0;
    first_ = 0;
    assignCodes(root_, CodeWord{});
    return true;
}

std::uint32_t HistogramDecoder::decode(const std::uint8_t* data, std::uint32_t availableBytes,
                                       std::uint32_t expectedCount, std::int32_t* out, std::uint32_t* bytesUsed) {
    return decodeBlock(data, availableBytes, expectedCount, out, bytesUsed, false);
}

std::uint32_t HistogramDecoder::decodeQuad(const std::uint8_t* data, std::uint32_t availableBytes,
                                           std::uint32_t expectedCount, std::int32_t* out, std::uint32_t* bytesUsed) {
    return decodeBlock(data, availableBytes, expectedCount, out, bytesUsed, true);
}

std::uint32_t HistogramDecoder::decodeBlock(const std::uint8_t* data, std::uint32_t availableBytes,
                                            std::uint32_t expectedCount, std::int32_t* out,
                                            std::uint32_t* bytesUsed, bool zeroRuns) {
    *bytesUsed = 0;
    // Without a tree nothing can be decoded, so the block yields no values and reports 0 bytes
    // used.
    if (!readHistogram(data, availableBytes)) {
        reportBitstreamError();
        limiter_.error(config_->logger, "Failed to read histogram, discarding data block");
        return 0;
    }
    const std::uint64_t limit = std::uint64_t{availableBytes} * 8;
    std::uint32_t count = 0;
    auto finish = [&] {
        *bytesUsed = cursor_.bytesTouched();
        return count;
    };

    while (cursor_.position() < limit) {
        const CodeTreeNode* node = root_;
        if (node->children[0] == nullptr) {
            cursor_.readBit();  // a tree of one leaf still spends a bit per value
        }
        while (node->children[0] != nullptr) {
            node = node->children[cursor_.readBit()];
            // Only a code cut off in the middle is an error; one that ends exactly on the last bit
            // is still accepted. The values decoded so far are returned.
            if (node->children[0] != nullptr && cursor_.position() >= limit) {
                limiter_.error(config_->logger, "Undecipherable code encountered");
                return finish();
            }
        }
        std::int32_t value = node->symbol;
        // An escape leaf supplies just the sign; the magnitude follows as escapeWidth_ plain bits.
        // A negative escape followed by 40 gives -40.
        if (value == positiveEscape_ || value == negativeEscape_) {
            const std::uint32_t magnitude = cursor_.readBits(escapeWidth_);
            // A magnitude beyond the int32 range saturates; the level lookup
            // limits it to the table anyway.
            const std::int32_t clipped =
                magnitude > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<std::int32_t>(magnitude);
            value = value > 0 ? clipped : -clipped;
        }
        out[count++] = value;
        if (count >= expectedCount) return finish();

        // After a zero, one-bits closed by a 0 bit tell how many more zeros follow: none for 0
        // alone, and 2^(n-1) for n ones. So 1110 adds four, making five zeros in total. The
        // closing bit is spent even when there is no run.
        if (zeroRuns && value == 0) {
            std::uint32_t ones = 0;
            while (cursor_.position() < limit && cursor_.readBit() == 1) ++ones;
            if (ones > 0) {
                const std::uint64_t run = std::uint64_t{1} << std::min(ones - 1, kLongestRunShift);
                for (std::uint64_t z = 0; z < run; ++z) {
                    out[count++] = 0;
                    if (count >= expectedCount) return finish();
                }
            }
        }
    }
    // Reached when the bits run out before the expected count. The shortfall is reported, but the
    // values already written are still returned with their count.
    if (count != expectedCount) {
        reportBitstreamError();
        limiter_.error(config_->logger, "Expected {} samples, but decoded {} [used {} bytes of {} available]",
                            expectedCount, count, cursor_.bytesTouched(), availableBytes);
    }
    return finish();
}
