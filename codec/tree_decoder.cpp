#include "codec/tree_decoder.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "runtime/instance_config.h"

namespace {

constexpr const char* kBitstreamErrorText = "Bitstream error - decoding failed. Check the log for details";

// Heap order of the tree build: true when a must come out after b.
bool laterThan(const SortedListEntry& a, const SortedListEntry& b) {
    return a.weight > b.weight || (a.weight == b.weight && a.serial > b.serial);
}

// Scaled count of a histogram bin.
std::int64_t scaledCount(std::uint32_t count) {
    return count == 0 ? 0 : static_cast<std::int64_t>(count) * 1024 - 512;
}

std::int64_t clampInto(std::int64_t x, std::int64_t low, std::int64_t high) {
    return x < low ? low : (x > high ? high : x);
}

std::int64_t magnitude(std::int64_t x) { return x < 0 ? -x : x; }

// F(j + 5) of the Fibonacci numbers (F(1) = F(2) = 1): the length of a zero run
// with a prefix of j one-bits. Long prefixes saturate; any run of 4181 or more
// already fills every block.
std::uint64_t zeroRunLength(std::uint32_t ones) {
    if (ones > 80) return std::numeric_limits<std::uint64_t>::max();
    std::uint64_t previous = 3, current = 5;  // F(4), F(5)
    for (std::uint32_t i = 0; i < ones; ++i) {
        const std::uint64_t next = previous + current;
        previous = current;
        current = next;
    }
    return current;
}

}  // namespace

void SortedList::push(const SortedListEntry& entry) {
    entries_[count_++] = entry;
    std::push_heap(entries_, entries_ + count_, laterThan);
}

SortedListEntry SortedList::pop() {
    std::pop_heap(entries_, entries_ + count_, laterThan);
    return entries_[--count_];
}

CodeTreeNode* TreeDecoder::newNode(std::int32_t symbol) {
    CodeTreeNode* node = &nodes_[nodeCount_++];
    *node = CodeTreeNode{};
    node->symbol = symbol;
    return node;
}

void TreeDecoder::insert(CodeTreeNode* node, std::uint32_t weight) {
    list_.push(SortedListEntry{weight, node, serial_++});
}

void TreeDecoder::assignCodes(CodeTreeNode* node, CodeWord code) {
    if (node->children[0] != nullptr) {
        assignCodes(node->children[0], CodeWord{code.bits * 2, code.length + 1});
        assignCodes(node->children[1], CodeWord{code.bits * 2 + 1, code.length + 1});
        return;
    }
    // A root that is itself a leaf still spends one bit per symbol.
    if (code.length == 0) code = CodeWord{0, 1};
    node->code = code;
    node->leaf = true;
    codes_[node->symbol + 255] = code;
}

const CodeTreeNode* TreeDecoder::buildTree(std::uint32_t binCount, std::int32_t bitrate) {
    list_.clear();
    nodeCount_ = 0;
    serial_ = 0;

    const std::int32_t escapeWeight = static_cast<std::int32_t>(std::max<std::int64_t>(scaledCount(escapeCount), 1));
    if (escapeCount != 0) {
        insert(newNode(kPositiveEscape), static_cast<std::uint32_t>(escapeWeight));
        insert(newNode(kNegativeEscape), static_cast<std::uint32_t>(escapeWeight));
    }
    insert(newNode(kZeroRun), 1);

    // Bins 0..T are one value wide, later ones Fibonacci-wide (2, 3, 5, ...).
    const std::int32_t a = bitrate / 64;
    const std::uint32_t turnover = a >= 4 ? static_cast<std::uint32_t>(a - 2) : 2u;
    auto widthOf = [turnover](std::uint32_t bin, std::uint64_t before, std::uint64_t last) -> std::uint64_t {
        return bin <= turnover ? 1 : before + last;
    };

    bool overflow = false;
    std::uint64_t start = 0;
    std::uint64_t widthBefore = 1, width = 1;  // widths of bins i - 1 and i
    std::int64_t previousDensity = 0;
    binCount = std::min<std::uint32_t>(binCount, 256);
    for (std::uint32_t bin = 0; bin < binCount; ++bin) {
        if (bin > 0) {
            const std::uint64_t next = widthOf(bin, widthBefore, width);
            widthBefore = width;
            width = next;
        }
        if (start >= 255) break;
        const std::uint64_t nextWidth = widthOf(bin + 1, widthBefore, width);
        const std::uint32_t count = histogram[bin];
        if (count == 0) {
            previousDensity = 0;
            start += width;
            continue;
        }
        const std::int64_t total = scaledCount(count);
        const std::int64_t w = static_cast<std::int64_t>(width);
        const std::int64_t density = total / w;
        const std::uint32_t nextCount = bin + 1 < binCount ? histogram[bin + 1] : 0;
        const std::int64_t nextDensity = scaledCount(nextCount) / static_cast<std::int64_t>(nextWidth);
        const std::int64_t half = std::min(magnitude(density - nextDensity), magnitude(previousDensity - density)) / 2;
        const std::int64_t left = clampInto(previousDensity, density - half, density + half);
        const std::int64_t right = clampInto(nextDensity, density - half, density + half);
        const std::int64_t halfWidth = w / 2;
        const std::int64_t slopeLeft = (left - density) / std::max<std::int64_t>(halfWidth, 1);
        const std::int64_t slopeRight = (density - right) / std::max<std::int64_t>(w - halfWidth, 1);

        for (std::int64_t k = 0; k < w; ++k) {
            const std::uint64_t value = start + static_cast<std::uint64_t>(k);
            if (value > 254) break;
            std::int64_t weight;
            if (w == 1) {
                weight = total;
            } else if (k < halfWidth) {
                weight = left - std::min(slopeLeft * k, left);
            } else {
                weight = density - std::min(slopeRight * k, density);
            }
            weight = std::max<std::int64_t>(weight, 1);
            if (value == 0) {
                if (overflow || list_.size() + 1 >= SortedList::kCapacity) {
                    overflow = true;
                    continue;
                }
                insert(newNode(0), static_cast<std::uint32_t>(2 * total));
            } else {
                if (overflow || list_.size() + 2 >= SortedList::kCapacity) {
                    overflow = true;
                    continue;
                }
                const auto symbol = static_cast<std::int32_t>(value);
                insert(newNode(symbol), static_cast<std::uint32_t>(weight));
                insert(newNode(-symbol), static_cast<std::uint32_t>(weight));
            }
        }
        previousDensity = density;
        start += width;
    }
    if (overflow) {
        limiter_.error(config_->logger, "SortedList exceeded capacity");
        return nullptr;
    }

    while (list_.size() > 1) {
        const SortedListEntry first = list_.pop();
        const SortedListEntry second = list_.pop();
        CodeTreeNode* inner = newNode(0);
        inner->children[0] = first.node;
        inner->children[1] = second.node;
        insert(inner, std::max<std::uint32_t>(first.weight + second.weight, 1));
    }
    for (CodeWord& code : codes_) code = CodeWord{};
    CodeTreeNode* root = list_.pop().node;
    assignCodes(root, CodeWord{});
    return root;
}

void TreeDecoder::reportBitstreamError() {
    limiter_.post(config_->statusMessages, kStatusError, "{}", kBitstreamErrorText);
}

bool TreeDecoder::decodeNode(BitCursor& cursor, std::uint64_t limitBits, std::int32_t& symbol, bool& zeroRun,
                             const CodeTreeNode* root) {
    const CodeTreeNode* node = root;
    while (true) {
        const std::uint32_t bit = cursor.readBit();
        if (node->leaf) break;
        const CodeTreeNode* child = node->children[bit];
        if (child == nullptr) {
            reportBitstreamError();
            limiter_.error(config_->logger, "Failed to decode node");
            return false;
        }
        node = child;
        if (cursor.position() >= limitBits || node->leaf) break;
    }
    if (!node->leaf) {
        limiter_.error(config_->logger, "Undecipherable code encountered");
        return false;
    }
    std::int32_t value = node->symbol;
    if (value == kZeroRun) {
        zeroRun = true;
    } else if (value == kPositiveEscape || value == kNegativeEscape) {
        const auto m = static_cast<std::int32_t>(cursor.readBits(escapeWidth));
        value = value == kPositiveEscape ? m : -m;
    }
    symbol = value;
    return true;
}

std::uint32_t TreeDecoder::decode(const std::uint8_t* data, std::uint32_t availableBytes, std::uint32_t expectedCount,
                                  std::int32_t* out, std::uint32_t* bytesUsed, std::uint32_t bitrate,
                                  std::uint32_t version) {
    *bytesUsed = 0;
    auto histogramFailure = [this] {
        limiter_.error(config_->logger, "Failed to read histogram, discarding data block");
        reportBitstreamError();
        return 0u;
    };
    if (availableBytes == 0) return histogramFailure();

    std::fill(std::begin(histogram), std::end(histogram), 0u);
    BitCursor cursor(data, availableBytes);
    const std::uint32_t lastBin = cursor.readBits(8);
    if (availableBytes < lastBin + 3) return histogramFailure();

    const std::uint32_t fieldWidth = (version == 1 || version == 2) ? 3 : 4;
    for (std::uint32_t bin = 0; bin <= lastBin; ++bin) histogram[bin] = cursor.readBits(fieldWidth);
    escapeCount = cursor.readBits(fieldWidth);

    const CodeTreeNode* root = buildTree(lastBin + 1, static_cast<std::int32_t>(std::min<std::uint32_t>(bitrate, 1u << 20)));
    if (root == nullptr) {
        limiter_.error(config_->logger, "Failed to build decoding tree");
        reportBitstreamError();
        return 0;
    }

    const std::uint64_t limit = std::uint64_t{availableBytes} * 8;
    std::uint32_t written = 0;
    while (cursor.position() < limit) {
        std::int32_t symbol = 0;
        bool zeroRun = false;
        if (!decodeNode(cursor, limit, symbol, zeroRun, root)) {
            *bytesUsed = cursor.bytesTouched();
            return written;
        }
        if (!zeroRun) {
            out[written++] = symbol;
            if (written >= expectedCount) {
                *bytesUsed = cursor.bytesTouched();
                return written;
            }
            continue;
        }
        // A zero run whose code ends exactly at the block's end has no prefix
        // inside the block: the block ends short and the packet fails below.
        if (cursor.position() >= limit) break;
        std::uint32_t ones = 0;
        while (cursor.readBit() == 1) {
            ++ones;
            if (cursor.position() >= limit) break;
        }
        const std::uint64_t run = zeroRunLength(ones);
        const std::uint64_t room = expectedCount > written ? expectedCount - written : 1;
        const auto zeros = static_cast<std::uint32_t>(std::min(run, room));
        std::fill(out + written, out + written + zeros, 0);
        written += zeros;
        if (written >= expectedCount) {
            *bytesUsed = cursor.bytesTouched();
            return written;
        }
    }
    *bytesUsed = cursor.bytesTouched();
    if (written < expectedCount) {
        reportBitstreamError();
        limiter_.error(config_->logger, "Expected {} samples, but decoded {} [used {} bytes of {} available]",
                            expectedCount, written, *bytesUsed, availableBytes);
    }
    return written;
}
