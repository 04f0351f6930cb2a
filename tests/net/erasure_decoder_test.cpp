// The erasure decoder end to end: rows made by the independent Python encoder are
// dropped in every pattern the code can repair and must come back byte for byte;
// refusals change nothing; blocks whose coefficients we do not have are refused
// and reported once.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "erasure_test_support.h"
#include "net/erasure_code.h"
#include "net/erasure_decoder.h"

namespace {

using namespace Networking;
using erasure_test::Bytes;
using erasure_test::EncodedBlock;

class ErasureDecoderTest : public testing::Test {
protected:
    void SetUp() override { decoder_ = std::make_unique<ErasureDecoder>(log_.logger); }

    // Lines the decoder logged so far (stops the logger).
    std::vector<qxtest::LogEntry> loggedLines() { return log_.drain(); }

    qxtest::CapturedLog log_{QuendrixLogger::Delivery::kInPlace};
    std::unique_ptr<ErasureDecoder> decoder_;
};

// A list of rows as the receiver hands it over, with room for the rows' bytes.
struct RowList {
    std::vector<Bytes> data;
    std::vector<ErasureBlock> entries;

    void add(const Bytes& bytes, int row) {
        data.push_back(bytes);
        entries.push_back({nullptr, static_cast<std::uint8_t>(row)});
    }
    ErasureBlock* bind() {
        for (std::size_t i = 0; i < entries.size(); ++i) entries[i].data = data[i].data();
        return entries.data();
    }
};

// Normal rows present, then the chosen recovery rows; optionally in shuffled order.
RowList listFor(const EncodedBlock& block, const std::vector<int>& erased, const std::vector<int>& recoveryRows,
                std::mt19937* shuffle) {
    RowList list;
    for (int c = 0; c < block.k; ++c)
        if (std::find(erased.begin(), erased.end(), c) == erased.end()) list.add(block.normal[c], c);
    for (int r : recoveryRows) list.add(block.recovery[r], block.k + r);
    if (shuffle) {
        std::vector<std::size_t> order(list.data.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::shuffle(order.begin(), order.end(), *shuffle);
        RowList shuffled;
        for (std::size_t i : order) shuffled.add(list.data[i], list.entries[i].row);
        return shuffled;
    }
    return list;
}

// After a successful decode: normal entries untouched, recovery entries (in list
// order) holding the erased rows in ascending order.
::testing::AssertionResult rebuilt(const EncodedBlock& block, const RowList& before, const RowList& after,
                                   std::vector<int> erased) {
    std::sort(erased.begin(), erased.end());
    std::size_t next = 0;
    for (std::size_t i = 0; i < before.entries.size(); ++i) {
        const int row = before.entries[i].row;
        if (row < block.k) {
            if (after.entries[i].row != row || after.data[i] != before.data[i])
                return ::testing::AssertionFailure() << "normal entry " << i << " changed";
            continue;
        }
        if (next >= erased.size()) return ::testing::AssertionFailure() << "more recovery entries than erased rows";
        const int expectedRow = erased[next++];
        if (after.entries[i].row != expectedRow)
            return ::testing::AssertionFailure() << "entry " << i << " relabelled " << int(after.entries[i].row)
                                                 << ", expected " << expectedRow;
        if (after.data[i] != block.normal[expectedRow])
            return ::testing::AssertionFailure() << "entry " << i << " does not hold row " << expectedRow;
    }
    return ::testing::AssertionSuccess();
}

std::vector<std::vector<int>> subsetsOfSize(int n, int size) {
    std::vector<std::vector<int>> out;
    for (unsigned mask = 0; mask < (1u << n); ++mask) {
        if (__builtin_popcount(mask) != size) continue;
        std::vector<int> subset;
        for (int i = 0; i < n; ++i)
            if (mask & (1u << i)) subset.push_back(i);
        out.push_back(subset);
    }
    return out;
}

std::string job(int k, int m, int blockBytes, int seed) {
    return std::to_string(k) + "," + std::to_string(m) + "," + std::to_string(blockBytes) + "," + std::to_string(seed);
}

// Every k and m whose coefficients the code gives in full: m = 1..6 with k up to
// 16, m = 7 with k up to 17 and m = 8 with k up to 9.
std::vector<std::string> coveredJobs() {
    std::vector<std::string> jobs;
    const int sizes[] = {8, 16, 24, 40, 104};
    for (int m = 1; m <= 8; ++m) {
        const int maxK = m <= 6 ? 16 : (m == 7 ? 17 : 9);
        for (int k = 1; k <= maxK; ++k) jobs.push_back(job(k, m, sizes[(k + m) % 5], 100 * k + m));
    }
    return jobs;
}

const std::vector<std::string> kLargeJobs = {job(16, 6, 4096, 1), job(16, 6, 1000, 2), job(17, 7, 4096, 3),
                                              job(9, 8, 4080, 4),  job(12, 5, 8, 5),    job(16, 6, 8, 6),
                                              job(10, 3, 4096, 7)};
const std::vector<std::string> kOtherJobs = {job(4, 2, 1024, 9),  job(10, 2, 64, 10), job(4, 2, 16, 12),
                                              job(3, 2, 4096, 13), job(200, 56, 16, 14), job(96, 4, 32, 20),
                                              job(17, 6, 16, 21),  job(18, 7, 16, 22), job(10, 8, 16, 23),
                                              job(2, 9, 16, 24)};

// The blocks come from the peer, one run per group of jobs, when first asked for.
const EncodedBlock& peerBlock(const std::string& wanted) {
    static std::map<std::string, EncodedBlock> blocks;
    if (blocks.find(wanted) == blocks.end()) {
        for (const std::vector<std::string>& group : {coveredJobs(), kLargeJobs, kOtherJobs}) {
            if (std::find(group.begin(), group.end(), wanted) == group.end()) continue;
            const std::vector<EncodedBlock> encoded = erasure_test::encodeWithPeer(group);
            for (std::size_t i = 0; i < encoded.size() && i < group.size(); ++i) blocks[group[i]] = encoded[i];
        }
    }
    const auto it = blocks.find(wanted);
    if (it == blocks.end()) {
        ADD_FAILURE() << "no block " << wanted << " from the peer";
        static const EncodedBlock none;
        return none;
    }
    return it->second;
}

const EncodedBlock& peerBlock(int k, int m, int blockBytes, int seed) { return peerBlock(job(k, m, blockBytes, seed)); }

// Every pattern of up to m lost normal rows for every block of coveredJobs. The
// recovery rows used rotate through every choice, the list order alternates
// between the receiver's and a shuffled one, and every third mask with three or
// more losses is also solved by the other set of stages.
TEST_F(ErasureDecoderTest, RebuildsEveryErasurePatternTheCodeCovers) {
    std::vector<EncodedBlock> blocks;
    for (const auto& s : coveredJobs()) blocks.push_back(peerBlock(s));

    std::mt19937 rng(2024);
    long patterns = 0;
    int failures = 0;
    for (const EncodedBlock& block : blocks) {
        SCOPED_TRACE(testing::Message() << "k=" << block.k << " m=" << block.m << " B=" << block.blockBytes);
        for (const Bytes& r : block.recovery) ASSERT_FALSE(r.empty()) << "peer lacks a coefficient";
        std::vector<std::vector<std::vector<int>>> choices(block.m + 1);
        for (int size = 0; size <= block.m; ++size) choices[size] = subsetsOfSize(block.m, size);

        // One flat buffer per block, refilled for every trial.
        std::vector<std::uint8_t> pool(static_cast<std::size_t>(block.k) * block.blockBytes);
        std::vector<ErasureBlock> entries(block.k);
        std::vector<const Bytes*> sources;
        std::vector<int> rows, erased, order(block.k);
        for (unsigned mask = 0; mask < (1u << block.k) && failures < 5; ++mask) {
            const int lost = __builtin_popcount(mask);
            if (lost > block.m) continue;
            erased.clear();
            sources.clear();
            rows.clear();
            for (int c = 0; c < block.k; ++c) {
                if (mask & (1u << c)) {
                    erased.push_back(c);
                } else {
                    sources.push_back(&block.normal[c]);
                    rows.push_back(c);
                }
            }
            for (int r : choices[lost][patterns % choices[lost].size()]) {
                sources.push_back(&block.recovery[r]);
                rows.push_back(block.k + r);
            }
            for (int i = 0; i < block.k; ++i) order[i] = i;
            if (patterns % 2) std::shuffle(order.begin(), order.end(), rng);
            ++patterns;

            std::vector<ErasureDecoder::SolvePath> paths = {ErasureDecoder::SolvePath::Automatic};
            if (lost >= 3 && mask % 3 == 0)
                paths.push_back(lost > 4 ? ErasureDecoder::SolvePath::Plain : ErasureDecoder::SolvePath::Windowed);
            for (auto path : paths) {
                decoder_->setSolvePath(path);
                for (int i = 0; i < block.k; ++i) {
                    std::uint8_t* slot = pool.data() + static_cast<std::size_t>(i) * block.blockBytes;
                    std::memcpy(slot, sources[order[i]]->data(), block.blockBytes);
                    entries[i] = {slot, static_cast<std::uint8_t>(rows[order[i]])};
                }
                const int result = decoder_->decode(block.k, block.m, entries.data(), block.blockBytes);
                // A one-row block is rebuilt only from a row whose coefficient is 1.
                if (block.k == 1 && lost == 1 &&
                    !Networking::ErasureCode::rowCopiesFirstColumn(block.m, rows.back() - 1)) {
                    if (result != ErasureDecoder::kRefused) {
                        ++failures;
                        ADD_FAILURE() << "one-row block rebuilt from row " << rows.back() << " of m = " << block.m;
                    }
                    continue;
                }
                bool good = result == 0;
                std::size_t next = 0;
                for (int i = 0; i < block.k && good; ++i) {
                    const int row = rows[order[i]];
                    const int expectedRow = row < block.k ? row : erased[next++];
                    good = entries[i].row == expectedRow &&
                           std::memcmp(entries[i].data, block.normal[expectedRow].data(), block.blockBytes) == 0;
                }
                if (!good) {
                    ++failures;
                    ADD_FAILURE() << "mask " << mask << " path " << int(path) << " result " << result;
                }
            }
        }
    }
    decoder_->setSolvePath(ErasureDecoder::SolvePath::Automatic);
    EXPECT_GT(patterns, 100000);
}

// Large and awkward block sizes: 8-byte rows, the 4096-byte maximum that fills
// the window buffer exactly, sub-blocks of 125 and 510 bytes.
TEST_F(ErasureDecoderTest, RebuildsBlocksOfEveryAllowedSize) {
    std::mt19937 rng(31);
    for (const auto& s : kLargeJobs) {
        const EncodedBlock& block = peerBlock(s);
        SCOPED_TRACE(testing::Message() << "k=" << block.k << " m=" << block.m << " B=" << block.blockBytes);
        for (int trial = 0; trial < 60; ++trial) {
            const int lost = 1 + trial % block.m;
            std::vector<int> rows(block.k), recoveryRows(block.m);
            for (int i = 0; i < block.k; ++i) rows[i] = i;
            for (int i = 0; i < block.m; ++i) recoveryRows[i] = i;
            std::shuffle(rows.begin(), rows.end(), rng);
            std::shuffle(recoveryRows.begin(), recoveryRows.end(), rng);
            rows.resize(lost);
            recoveryRows.resize(lost);
            const RowList before = listFor(block, rows, recoveryRows, trial % 2 ? &rng : nullptr);
            RowList after = before;
            ASSERT_EQ(decoder_->decode(block.k, block.m, after.bind(), block.blockBytes), 0);
            ASSERT_TRUE(rebuilt(block, before, after, rows));
        }
    }
}

// The receiver's own example: normal rows 0, 1 and 3 and recovery rows 0 and 1 of
// a k = 4, m = 2 block; the first four entries are used and entry 3 comes back as
// row 2, while the fifth entry stays as it was.
TEST_F(ErasureDecoderTest, UsesOnlyTheFirstKEntries) {
    const EncodedBlock& block = peerBlock(4, 2, 1024, 9);
    RowList list;
    list.add(block.normal[0], 0);
    list.add(block.normal[1], 1);
    list.add(block.normal[3], 3);
    list.add(block.recovery[0], 4);
    list.add(block.recovery[1], 5);
    ASSERT_EQ(decoder_->decode(4, 2, list.bind(), 1024), 0);
    EXPECT_EQ(list.entries[3].row, 2);
    EXPECT_EQ(list.data[3], block.normal[2]);
    EXPECT_EQ(list.entries[4].row, 5);
    EXPECT_EQ(list.data[4], block.recovery[1]);
}

// Recovery entries at positions 5 and 6 with rows 2 and 9 lost.
TEST_F(ErasureDecoderTest, RecoveryEntriesTakeTheLostRowsInAscendingOrder) {
    const EncodedBlock& block = peerBlock(10, 2, 64, 10);
    RowList list;
    const int normalRows[] = {0, 1, 3, 4, 5};
    for (int c : normalRows) list.add(block.normal[c], c);
    list.add(block.recovery[1], 11);
    list.add(block.recovery[0], 10);
    for (int c : {6, 7, 8}) list.add(block.normal[c], c);
    ASSERT_EQ(decoder_->decode(10, 2, list.bind(), 64), 0);
    EXPECT_EQ(list.entries[5].row, 2);
    EXPECT_EQ(list.data[5], block.normal[2]);
    EXPECT_EQ(list.entries[6].row, 9);
    EXPECT_EQ(list.data[6], block.normal[9]);
}

TEST_F(ErasureDecoderTest, ParityPathRebuildsAnyBlockSizeWhereverTheParityStands) {
    // Rows of 12 bytes (not a multiple of 8) are fine for plain parity.
    Bytes rows[5];
    std::mt19937 rng(4);
    Bytes parity(12, 0);
    for (auto& r : rows) {
        r.resize(12);
        erasure_test::fillRandom(r.data(), 12, rng);
        for (int i = 0; i < 12; ++i) parity[i] ^= r[i];
    }
    for (int position = 0; position < 5; ++position) {
        SCOPED_TRACE(position);
        const int lost = (position + 2) % 5;
        RowList list;
        for (int c = 0, placed = 0; placed < 4; ++c) {
            if (c == lost) continue;
            if (static_cast<int>(list.entries.size()) == position) list.add(parity, 5);
            list.add(rows[c], c);
            ++placed;
        }
        if (list.entries.size() < 5) list.add(parity, 5);
        ASSERT_EQ(decoder_->decode(5, 1, list.bind(), 12), 0);
        EXPECT_EQ(list.entries[position].row, lost);
        EXPECT_EQ(list.data[position], rows[lost]);
    }
}

TEST_F(ErasureDecoderTest, OneRowBlocksTakeOnlyRowsWithCoefficientOne) {
    // The parity row, and row 1 of m = 2 (coefficient 1), read the same as a
    // copy or through the coefficient; rows 1 and 2 of m = 3 (4 and 16) do not.
    struct Case {
        int m;
        std::uint8_t row;
        bool taken;
    };
    const Case cases[] = {{3, 1, true}, {3, 2, false}, {3, 3, false}, {2, 2, true}, {1, 1, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "m=" << c.m << " row " << int(c.row));
        RowList list;
        list.add(Bytes{1, 2, 3, 4, 5, 6, 7, 8}, c.row);
        EXPECT_EQ(decoder_->decode(1, c.m, list.bind(), 8), c.taken ? 0 : ErasureDecoder::kRefused);
        EXPECT_EQ(list.entries[0].row, c.taken ? 0 : c.row);
        EXPECT_EQ(list.data[0], (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    }
}

// Refusals come before any change; checks that need work to do apply only when a
// recovery row takes part.
TEST_F(ErasureDecoderTest, RefusalsAndNothingToDoLeaveEverythingAsItWas) {
    const EncodedBlock& block = peerBlock(4, 2, 16, 12);
    struct Case {
        const char* what;
        int k;
        int m;
        int blockBytes;
        std::vector<int> rows;  // normal c < 4, recovery 4 + r
        int expected;
    };
    const Case cases[] = {
        {"block above the maximum", 4, 2, 4097, {0, 1, 2, 4}, -1},
        {"negative block size", 4, 2, -8, {0, 1, 2, 4}, -1},
        {"block size not a multiple of 8", 4, 2, 12, {0, 1, 2, 4}, -1},
        {"k + m above 256", 4, 253, 16, {0, 1, 2, 4}, -1},
        {"all normal rows present, k + m = 300", 4, 296, 16, {0, 1, 2, 3}, 0},
        {"all normal rows present, size 12", 4, 2, 12, {3, 2, 1, 0}, 0},
        {"duplicate normal row", 4, 2, 16, {0, 1, 1, 4}, -1},
        {"duplicate recovery row", 4, 2, 16, {0, 1, 4, 4}, -1},
        {"row beyond k + m", 4, 2, 16, {0, 1, 2, 6}, -1},
        {"no normal rows", 0, 2, 16, {0}, -1},
        {"no recovery rows", 4, 0, 16, {0, 1, 2, 4}, -1},
        {"more rows than a list holds", 257, 2, 16, {0, 1, 2, 4}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RowList list;
        for (int row : c.rows) list.add(row < 4 ? block.normal[row] : block.recovery[(row - 4) % 2], row);
        const RowList before = list;
        ASSERT_EQ(decoder_->decode(c.k, c.m, list.bind(), c.blockBytes), c.expected);
        for (std::size_t i = 0; i < list.entries.size(); ++i) {
            EXPECT_EQ(list.entries[i].row, before.entries[i].row);
            EXPECT_EQ(list.data[i], before.data[i]);
        }
    }

    RowList missing;
    missing.add(block.normal[0], 0);
    missing.add(block.recovery[0], 4);
    missing.bind();
    missing.entries[1].data = nullptr;
    EXPECT_EQ(decoder_->decode(2, 2, missing.entries.data(), 16), -1);
    EXPECT_EQ(decoder_->decode(2, 2, nullptr, 16), -1);
}

// k + m = 256 is accepted; the block size 4096 too.
TEST_F(ErasureDecoderTest, LimitsThemselvesAreAccepted) {
    const EncodedBlock& block = peerBlock(3, 2, 4096, 13);
    RowList list;
    list.add(block.normal[0], 0);
    list.add(block.recovery[0], 3);
    list.add(block.normal[2], 2);
    ASSERT_EQ(decoder_->decode(3, 2, list.bind(), 4096), 0);
    EXPECT_EQ(list.data[1], block.normal[1]);

    // The parity row alone rebuilds one loss in a block of 200 rows with m = 56.
    const EncodedBlock& wide = peerBlock(200, 56, 16, 14);
    RowList wideList;
    for (int c = 0; c < 200; ++c)
        if (c != 77) wideList.add(wide.normal[c], c);
    wideList.add(wide.recovery[0], 200);
    ASSERT_EQ(decoder_->decode(200, 56, wideList.bind(), 16), 0);
    EXPECT_EQ(wideList.entries[199].row, 77);
    EXPECT_EQ(wideList.data[199], wide.normal[77]);
}

// Blocks needing coefficients beyond what the code gives us are refused without a
// change and logged once per stream and setting; the parity row needs none.
TEST_F(ErasureDecoderTest, UnknownCoefficientsAreRefusedAndReportedOncePerStream) {
    const EncodedBlock* blocks[] = {&peerBlock(96, 4, 32, 20), &peerBlock(17, 6, 16, 21), &peerBlock(18, 7, 16, 22),
                                    &peerBlock(10, 8, 16, 23), &peerBlock(2, 9, 16, 24)};
    const EncodedBlock& production = *blocks[0];
    ASSERT_TRUE(production.recovery[1].empty());  // the peer cannot make it either

    // One loss, parity row present: rebuilt at k = 96.
    RowList parityOnly;
    for (int c = 1; c < 96; ++c) parityOnly.add(production.normal[c], c);
    parityOnly.add(production.recovery[0], 96);
    ASSERT_EQ(decoder_->decode(96, 4, parityOnly.bind(), 32), 0);
    EXPECT_EQ(parityOnly.entries[95].row, 0);
    EXPECT_EQ(parityOnly.data[95], production.normal[0]);

    // Each needs e(r, c) for a c or r beyond our tables.
    struct Unknown {
        const EncodedBlock& block;
        int lostRow;
        int recoveryRow;
    };
    const Unknown unknown[] = {{*blocks[0], 5, 1}, {*blocks[1], 16, 2}, {*blocks[2], 17, 1}, {*blocks[3], 0, 1},
                               {*blocks[4], 1, 1}};
    for (const Unknown& u : unknown) {
        SCOPED_TRACE(testing::Message() << "k=" << u.block.k << " m=" << u.block.m);
        for (int attempt = 0; attempt < 3; ++attempt) {
            RowList list;
            for (int c = 0; c < u.block.k; ++c)
                if (c != u.lostRow) list.add(u.block.normal[c], c);
            list.add(Bytes(u.block.blockBytes, 0x5A), u.block.k + u.recoveryRow);
            const RowList before = list;
            ASSERT_EQ(decoder_->decode(u.block.k, u.block.m, list.bind(), u.block.blockBytes),
                      ErasureDecoder::kCoefficientsUnknown);
            EXPECT_EQ(list.data, before.data);
            EXPECT_EQ(list.entries.back().row, before.entries.back().row);
        }
    }
    // A new stream with the first setting again is reported again.
    decoder_->streamRestarted();
    RowList again;
    for (int c = 0; c < 96; ++c)
        if (c != 5) again.add(production.normal[c], c);
    again.add(Bytes(32, 0), 97);
    EXPECT_EQ(decoder_->decode(96, 4, again.bind(), 32), ErasureDecoder::kCoefficientsUnknown);

    std::vector<std::string> reported;
    for (const auto& line : loggedLines()) {
        EXPECT_EQ(line.level, QuendrixLogger::kWarning);
        reported.push_back(line.text);
    }
    const std::string expected[] = {"k = 96, m = 4", "k = 17, m = 6", "k = 18, m = 7", "k = 10, m = 8",
                                    "k = 2, m = 9", "k = 96, m = 4"};
    ASSERT_EQ(reported.size(), std::size(expected));
    for (std::size_t i = 0; i < reported.size(); ++i)
        EXPECT_NE(reported[i].find(expected[i]), std::string::npos) << reported[i];
}

}  // namespace
