/*
 * Checks the level tables of the single and double precision quantizers, the state of a newly
 * built quantizer, and the turning of codes into a value and an interval. One const quantizer per
 * precision is built on first use and shared by the tests. The levels are held against constants
 * written here, against checksums of their bytes, and against a Python script that runs once and
 * whose output is parsed into PeerTables. Comparisons are mostly made on bit patterns, so an error
 * in the last digit or a negative zero fails. A test that uses the peer must find its error text
 * empty first.
 */
#include "codec/quantizer.h"

#include <boost/crc.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "codec/support/bit_patterns.h"

namespace {

using codectest::bitsOf;
using SingleQuantizer = Quantizer<float, 1>;
using DoubleQuantizer = Quantizer<double, 1>;
constexpr int kTables = 8;
// The storage length of a level array, whatever the table's own size. Entries from size up to this
// bound hold no level, and the object tests require them to be +0.0.
constexpr int kCapacity = QuantizerTable<double>::kCapacity;

// The quantizers are large; build them once, on the heap.
template <typename T>
const Quantizer<T, 1>& builtQuantizer() {
    // A function-local static in a template gives one object per T, built at the first call with a
    // null config and kept until the program ends. The tests share it, so it is handed out as
    // const only.
    static const auto q = std::make_unique<Quantizer<T, 1>>(nullptr);
    return *q;
}
const SingleQuantizer& singleQuantizer() { return builtQuantizer<float>(); }
const DoubleQuantizer& doubleQuantizer() { return builtQuantizer<double>(); }

// Runs over the raw bytes of the defined levels, not over the unused tail: table 0 gives 32 * 8 =
// 256 bytes in double precision and 32 * 4 = 128 in single.
template <typename T>
std::uint32_t crc32OfLevels(const QuantizerTable<T>& table) {
    // The checksum depends on the byte order in memory, so the expected constants hold on
    // little-endian machines only; elsewhere the build stops here.
    static_assert(std::endian::native == std::endian::little);
    boost::crc_32_type crc;
    crc.process_bytes(table.levels, sizeof(T) * static_cast<std::size_t>(table.size));
    return crc.checksum();
}

// Knee, top and whole-table checksums of every table. The double checksums are
// those of the stream format; the single ones follow from the double tables
// and were computed apart from this code (the peer below recomputes them).
struct Row {
    // In every row size is 2^bits. The linear limit is the K of the comments below: levels 0 to K
    // equal their index, and growth by the ratio starts at K + 1.
    std::int32_t size, bits, linearLimit;
    double growthRatio;
    // Kept as bit patterns so that a level one unit off in the last place cannot pass as equal.
    std::uint64_t doubleFirstGeometric, doubleTop;  // levels[K + 1], levels[N - 1]
    std::uint32_t singleFirstGeometric, singleTop;
    std::uint32_t doubleCrc, singleCrc;
};
// Row 0 as an example: K = 3 and r = 1.42, so the first geometric level is 3 * 1.42 = 4.26, which
// is 0x40110A3D70A3D70A as a double and 0x408851EC as a float.
constexpr Row kRows[kTables] = {
    {32, 5, 3, 1.42, 0x40110A3D70A3D70A, 0x40EAE82FCC2934D5, 0x408851EC, 0x4757417E, 0x11B24A47, 0xB5DD7357},
    {64, 6, 6, 1.175, 0x401C333333333334, 0x40ECC5CBA913111C, 0x40E1999A, 0x47662E5D, 0x5DC14D92, 0xECDAEC78},
    {128, 7, 13, 1.0775, 0x402C03D70A3D70A3, 0x40EF7DA2A920B3F0, 0x41601EB8, 0x477BED15, 0xE52A1B2F, 0x55DD9843},
    {256, 8, 29, 1.03475, 0x403E01FBE76C8B44, 0x40EFE802EDBF903D, 0x41F00FDF, 0x477F4017, 0x3973BAB8, 0x7288B09F},
    {512, 9, 65, 1.0156, 0x405080E560418938, 0x40EF9DA4D5666859, 0x4284072B, 0x477CED27, 0x64A0F442, 0x7E073E43},
    {1024, 10, 144, 1.00698, 0x40622029F16B11C7, 0x40EFCB73FAD86208, 0x43110150, 0x477E5BA0, 0x9F12F047,
     0xAC499F29},
    {2048, 11, 325, 1.003085, 0x4074600AC083126F, 0x40EFECE0360ABD87, 0x43A30056, 0x477F6702, 0x090EEFAA,
     0xD4DC8FDB},
    {4096, 12, 748, 1.00133725, 0x4087680089E34331, 0x40EFFEA3AB149878, 0x443B4004, 0x477FF51D, 0x7A552F99,
     0x666DB641},
};

// ---------------------------------------------------------------------------
// The independent peer: a standard-library Python script that computes the
// tables from the rule in exact arithmetic.

struct PeerTables {
    std::string error;  // empty when the peer ran and its output parsed
    std::array<std::array<std::int32_t, 3>, kTables> rows{};  // size, bits, linearLimit
    // Bit patterns indexed by table, then by level. Each vector is filled to kCapacity with zeros
    // before parsing, so a level the peer leaves out reads as 0 and shows up as a mismatch.
    std::array<std::vector<std::uint64_t>, kTables> doubles;
    std::array<std::vector<std::uint32_t>, kTables> singles;
    std::array<std::vector<std::uint64_t>, kTables> closedForm;  // K * r^(j - K) rounded once; 0 below K
    std::array<std::uint32_t, kTables> doubleCrc{}, singleCrc{};
    // Stays -1 until a "ties" line arrives, which lets the parser tell a missing line from a count
    // of zero.
    int ties = -1;
};

// Reads the peer's output line by line and stores each record by table and level. The first
// problem is recorded in error and ends the parsing; the caller gets the partly filled tables
// together with that text and has to look at error first.
PeerTables runQuantizerPeer() {
    PeerTables peer;
    for (int t = 0; t < kTables; ++t) {
        peer.doubles[t].assign(kCapacity, 0);
        peer.singles[t].assign(kCapacity, 0);
        peer.closedForm[t].assign(kCapacity, 0);
    }
    // The directory macro has to expand to a string literal, because it is joined to its
    // neighbours at compile time. The command runs through a shell, so a missing interpreter shows
    // up as a non-zero exit status after reading, not as a null pipe.
    FILE* pipe = popen("python3 " QX_TESTS_DIR "/codec/quantizer_peer.py", "r");
    if (pipe == nullptr) {
        peer.error = "cannot start the peer";
        return peer;
    }
    char line[256];
    // The error test comes first, so after a bad line nothing more is read and that line stays the
    // one reported.
    while (peer.error.empty() && std::fgets(line, sizeof line, pipe) != nullptr) {
        char kind = 0;
        int t = 0, j = 0, a = 0, b = 0, c = 0;
        unsigned long long value = 0;
        bool ok = false;
        // The formats are tried in turn, and their literal words keep them apart: "row 0 32 5 3"
        // fails the last format at its second letter, where a number is expected. The range checks
        // on t and j stand before the array writes, so an index outside the tables becomes an
        // error instead of a stray write.
        if (std::sscanf(line, "row %d %d %d %d", &t, &a, &b, &c) == 4 && t >= 0 && t < kTables) {
            peer.rows[t] = {a, b, c};
            ok = true;
        } else if (std::sscanf(line, "crc %c %d %llx", &kind, &t, &value) == 3 && t >= 0 && t < kTables) {
            (kind == 'd' ? peer.doubleCrc : peer.singleCrc)[t] = static_cast<std::uint32_t>(value);
            // The value has been stored by now even for an unknown letter, but ok then stays false
            // and the whole result is marked as failed.
            ok = kind == 'd' || kind == 'f';
        } else if (std::sscanf(line, "ties %d", &peer.ties) == 1) {
            ok = true;
        } else if (std::sscanf(line, "%c %d %d %llx", &kind, &t, &j, &value) == 4 && t >= 0 && t < kTables &&
                   j >= 0 && j < kCapacity) {
            ok = true;
            if (kind == 'd') {
                peer.doubles[t][j] = value;
            } else if (kind == 'f') {
                peer.singles[t][j] = static_cast<std::uint32_t>(value);
            } else if (kind == 'c') {
                peer.closedForm[t][j] = value;
            } else {
                // The line had the right shape but a kind other than d, f or c, so it is refused
                // like an unreadable one.
                ok = false;
            }
        }
        if (!ok) {
            peer.error = std::string("unexpected peer output: ") + line;
        }
    }
    // Reached after a parse error too, so the pipe is closed on every path that opened it. In that
    // case the exit status is ignored and the parse error is kept, since the peer may have failed
    // merely because its reader went away.
    const int status = pclose(pipe);
    if (peer.error.empty() && status != 0) {
        peer.error = "the peer failed, status " + std::to_string(status);
    }
    // Catches output that ended without the ties line although each line read was valid and the
    // exit status was zero.
    if (peer.error.empty() && peer.ties < 0) {
        peer.error = "the peer's output is incomplete";
    }
    return peer;
}

// Starts the script at the first call and keeps the result, failed or not, for the rest of the
// run. Tests that don't call this need no Python.
const PeerTables& peer() {
    static const PeerTables tables = runQuantizerPeer();
    return tables;
}

// ---------------------------------------------------------------------------
// Tables

TEST(QuantizerTables, KneeAndTopOfEveryTable) {
    for (int t = 0; t < kTables; ++t) {
        SCOPED_TRACE("table " + std::to_string(t));
        const Row& row = kRows[t];
        const auto& d = doubleQuantizer().tables[t];
        const auto& s = singleQuantizer().tables[t];
        const int k = row.linearLimit;
        // Copying the three fields into arrays lets one loop body check both precisions, although
        // the two table types differ.
        for (const std::array<std::int32_t, 3> fields : {std::array{d.size, d.bits, d.linearLimit},
                                                          std::array{s.size, s.bits, s.linearLimit}}) {
            EXPECT_EQ(fields[0], row.size);
            EXPECT_EQ(fields[1], row.bits);
            EXPECT_EQ(fields[2], row.linearLimit);
        }
        EXPECT_EQ(bitsOf(d.levels[0]), 0u);  // +0.0, not -0.0
        EXPECT_EQ(bitsOf(s.levels[0]), 0u);
        // Levels K - 1 and K are both checked, since a linear part that ended one index early or
        // late would show up right here.
        EXPECT_EQ(d.levels[k - 1], k - 1);
        EXPECT_EQ(s.levels[k - 1], static_cast<float>(k - 1));
        EXPECT_EQ(d.levels[k], k);
        EXPECT_EQ(s.levels[k], static_cast<float>(k));
        EXPECT_EQ(bitsOf(d.levels[k + 1]), row.doubleFirstGeometric);
        EXPECT_EQ(bitsOf(s.levels[k + 1]), row.singleFirstGeometric);
        EXPECT_EQ(bitsOf(d.levels[row.size - 1]), row.doubleTop);
        EXPECT_EQ(bitsOf(s.levels[row.size - 1]), row.singleTop);
        // The top level is the last one of the progression below 65536.
        EXPECT_LT(d.levels[row.size - 1], 65536.0);
        // One more step would leave the range: in table 0 the top level 55105.49 * 1.42 is about
        // 78250, which is above 65536. Together with the check before it, this fixes the table's
        // length.
        EXPECT_GE(d.levels[row.size - 1] * row.growthRatio, 65536.0);
        EXPECT_EQ(d.levels[k + 1] / d.levels[k], row.growthRatio);
    }
}

// Needs no peer and covers every defined level, since a CRC-32 changes with any single flipped
// bit. It cannot tell which level is wrong; the peer test names the index.
TEST(QuantizerTables, WholeTablesMatchTheirCrc32) {
    for (int t = 0; t < kTables; ++t) {
        EXPECT_EQ(crc32OfLevels(doubleQuantizer().tables[t]), kRows[t].doubleCrc) << "double table " << t;
        EXPECT_EQ(crc32OfLevels(singleQuantizer().tables[t]), kRows[t].singleCrc) << "single table " << t;
    }
}

TEST(QuantizerTables, EveryLevelMatchesTheIndependentPeer) {
    const PeerTables& p = peer();
    // Stops the test here if the peer failed. Going on would compare against zero-filled vectors
    // and bury the real cause under mismatches.
    ASSERT_EQ(p.error, "");
    EXPECT_EQ(p.ties, 0) << "a single-precision level fell exactly between two floats";
    for (int t = 0; t < kTables; ++t) {
        SCOPED_TRACE("table " + std::to_string(t));
        const auto& d = doubleQuantizer().tables[t];
        const auto& s = singleQuantizer().tables[t];
        EXPECT_EQ(p.rows[t], (std::array{d.size, d.bits, d.linearLimit}));
        // The peer's checksums confirm the single-precision constants above.
        EXPECT_EQ(p.doubleCrc[t], kRows[t].doubleCrc);
        EXPECT_EQ(p.singleCrc[t], kRows[t].singleCrc);
        int doubleMismatches = 0, singleMismatches = 0;
        for (int j = 0; j < d.size; ++j) {
            // The count rises for every mismatch, but just the first three of a table are printed:
            // seven wrong levels give three messages and then a failed count of 7. The short
            // circuit keeps matching levels from being counted.
            if (bitsOf(d.levels[j]) != p.doubles[t][j] && ++doubleMismatches <= 3) {
                ADD_FAILURE() << "double level " << j << ": " << std::hexfloat << d.levels[j];
            }
            if (bitsOf(s.levels[j]) != p.singles[t][j] && ++singleMismatches <= 3) {
                ADD_FAILURE() << "single level " << j << ": " << std::hexfloat << s.levels[j];
            }
        }
        EXPECT_EQ(doubleMismatches, 0);
        EXPECT_EQ(singleMismatches, 0);
    }
}

// Levels quoted as checkpoints: entries where a closed form K * r^(j - K) (by a
// power function or correctly rounded) gives other bits, the ties of the first
// product, and levels along each table.
TEST(QuantizerTables, QuotedDoubleLevels) {
    struct Case {
        int table, index;
        double level;
    };
    const Case cases[] = {
        // Table 0 in full.
        {0, 0, 0}, {0, 1, 1}, {0, 2, 2}, {0, 3, 3}, {0, 4, 4.26}, {0, 5, 6.049199999999999},
        {0, 6, 8.589863999999999}, {0, 7, 12.197606879999997}, {0, 8, 17.320601769599996},
        {0, 9, 24.595254512831993}, {0, 10, 34.92526140822143}, {0, 11, 49.59387119967443},
        {0, 12, 70.42329710353769}, {0, 13, 100.00108188702352}, {0, 14, 142.0015362795734},
        {0, 15, 201.6421815169942}, {0, 16, 286.3318977541318}, {0, 17, 406.5912948108671},
        {0, 18, 577.3596386314313}, {0, 19, 819.8506868566324}, {0, 20, 1164.1879753364178},
        {0, 21, 1653.1469249777133}, {0, 22, 2347.468633468353}, {0, 23, 3333.405459525061},
        {0, 24, 4733.435752525586}, {0, 25, 6721.478768586332}, {0, 26, 9544.499851392591},
        {0, 27, 13553.18978897748}, {0, 28, 19245.52950034802}, {0, 29, 27328.651890494188},
        {0, 30, 38806.68568450175}, {0, 31, 55105.49367199248},
        // One level per table where the correctly rounded closed form differs.
        {1, 10, 11.436752343750003}, {2, 23, 27.423074318608162}, {3, 35, 35.596771297930964},
        {4, 67, 67.04381840000002}, {5, 148, 148.06277064680336}, {6, 332, 332.08366507012397},
        {7, 750, 750.0018636016968},
        // 6 * r is an exact tie in table 1, settled to even; r below its decimal in table 2.
        {1, 7, 7.050000000000001}, {1, 8, 8.283750000000001}, {2, 14, 14.007499999999999},
        {2, 15, 15.093081249999997}, {2, 126, 59854.369508563126},
        // Tables 3 and 4 along the way.
        {3, 28, 28}, {3, 29, 29}, {3, 30, 30.00775}, {3, 31, 31.050519312500004}, {3, 64, 95.8601767554254},
        {3, 128, 853.3084967494987}, {3, 200, 9982.915506607214}, {3, 254, 63149.64148055919},
        {3, 255, 65344.091522008624}, {4, 65, 65}, {4, 66, 66.01400000000001}, {4, 80, 81.98865078475566},
        {4, 100, 111.7397212714162}, {4, 108, 126.47046673641907}, {4, 109, 128.44340601750721},
        {4, 511, 64749.151049808315},
        // The middle of every table, to 17 digits.
        {1, 32, 397.31575083633504}, {2, 64, 585.09255608416595}, {3, 128, 853.30849674949866},
        {4, 256, 1250.1080942248357}, {5, 512, 1862.2305038525142}, {6, 1024, 2798.7292040177972},
        {7, 2048, 4249.9676866976206},
        // Near the tops.
        {5, 800, 13805.01185175707}, {5, 1022, 64664.26778164169}, {6, 1000, 2599.292859206278},
        {7, 747, 747}, {7, 748, 748}, {7, 1000, 1047.5033613438459}, {7, 4094, 65437.60819228904},
    };
    for (const Case& c : cases) {
        const double level = doubleQuantizer().tables[c.table].levels[c.index];
        // The decimal literals carry enough digits to name one double each, so the comparison can
        // be exact. For example, 4.26 * 1.42 is stored as 6.049199999999999, and 6.0492 would fail
        // here.
        EXPECT_EQ(bitsOf(level), bitsOf(c.level))
            << "table " << c.table << " level " << c.index << ": " << std::hexfloat << level;
    }
    struct Pattern {
        int table, index;
        std::uint64_t bits;
    };
    // These levels also appear as decimals in the list above. Giving their bits as well makes the
    // check independent of how the compiler converts decimal literals; 0x4087580000000000, for
    // one, is exactly 747.
    const Pattern patterns[] = {
        {0, 3, 0x4008000000000000}, {0, 5, 0x401832617C1BDA50}, {5, 800, 0x40CAF681845BBE82},
        {6, 1000, 0x40A44E95F1A45298}, {7, 747, 0x4087580000000000}, {7, 2048, 0x40B099F7BA50BF0E},
    };
    for (const Pattern& p : patterns) {
        EXPECT_EQ(bitsOf(doubleQuantizer().tables[p.table].levels[p.index]), p.bits)
            << "table " << p.table << " level " << p.index;
    }
}

// Two lists again, bit patterns and decimal literals. The values named after "not" are
// neighbouring floats: 735.16259765625 and 735.16265869140625 are 2^-14 apart, the spacing of
// floats between 512 and 1024.
TEST(QuantizerTables, QuotedSingleLevels) {
    struct Pattern {
        int table, index;
        std::uint32_t bits;
    };
    const Pattern patterns[] = {
        {0, 3, 0x40400000}, {0, 5, 0x40C1930C}, {0, 30, 0x471796B0}, {1, 6, 0x40C00000},
        {1, 61, 0x4726B8EF}, {1, 62, 0x4743E619}, {2, 13, 0x41500000}, {2, 124, 0x474961E0},
        {2, 125, 0x4758FD4D}, {2, 126, 0x4769CE5F}, {3, 253, 0x476E64E3}, {3, 254, 0x4776ADA4},
        {5, 145, 0x43110150}, {7, 747, 0x443AC000}, {7, 748, 0x443B0000}, {7, 2047, 0x4584A256},
        {7, 4094, 0x477F9D9C},
        // Exact values close to a midpoint between two floats: only an
        // evaluation as accurate as binary64 lands on these.
        {6, 590, 0x4437CA68}, {5, 691, 0x45CA1F5D}, {7, 931, 0x446ECEF8}, {3, 192, 0x45ED5E75},
    };
    for (const Pattern& p : patterns) {
        EXPECT_EQ(bitsOf(singleQuantizer().tables[p.table].levels[p.index]), p.bits)
            << "table " << p.table << " level " << p.index;
    }
    struct Case {
        int table, index;
        float level;
    };
    const Case cases[] = {
        {6, 590, 735.16259765625f},  // not 735.16265869140625
        {7, 3835, 46292.53515625f},  // not 46292.5390625
        {0, 25, 6721.47900390625f},  // not 6721.478515625
        {0, 16, 286.3319f}, {1, 32, 397.31577f}, {2, 64, 585.0925f}, {3, 128, 853.3085f},
        {4, 256, 1250.1082f}, {5, 512, 1862.2305f}, {6, 1024, 2798.7292f}, {7, 2048, 4249.968f},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(bitsOf(singleQuantizer().tables[c.table].levels[c.index]), bitsOf(c.level))
            << "table " << c.table << " level " << c.index;
    }
    // The widest cells, between the two top levels.
    EXPECT_EQ(singleQuantizer().tables[0].levels[31] - singleQuantizer().tables[0].levels[30], 16298.8046875f);
    // Two floats within a factor of two of each other subtract without rounding, so the difference
    // can be compared exactly. For table 0 that is 55105.4921875 - 38806.6875 = 16298.8046875.
    EXPECT_EQ(singleQuantizer().tables[7].levels[4095] - singleQuantizer().tables[7].levels[4094], 87.50390625f);
}

// Ties the two precisions together: each single level has to be the double level converted once. A
// running product kept in float would gather its own rounding errors and fail.
TEST(QuantizerTables, SingleLevelsAreTheDoubleLevelsRoundedOnce) {
    int roundedUp = 0, roundedDown = 0, exact = 0;
    for (int t = 0; t < kTables; ++t) {
        const auto& d = doubleQuantizer().tables[t];
        const auto& s = singleQuantizer().tables[t];
        for (int j = 0; j < d.size; ++j) {
            ASSERT_EQ(bitsOf(s.levels[j]), bitsOf(static_cast<float>(d.levels[j]))) << "table " << t << " level " << j;
            // Going from float to double is exact, so comparing the widened value with the double
            // level shows which way the conversion rounded. Each comparison adds 0 or 1 to its
            // counter.
            const double widened = s.levels[j];
            roundedUp += widened > d.levels[j];
            roundedDown += widened < d.levels[j];
            exact += widened == d.levels[j];
        }
    }
    // The three counts add up to 3358 + 3461 + 1341 = 8160, the number of levels in all eight
    // tables. The exact ones are levels 0 to K of each table: the limits sum to 1333, plus one for
    // each of the eight tables.
    EXPECT_EQ(roundedUp, 3358);
    EXPECT_EQ(roundedDown, 3461);
    EXPECT_EQ(exact, 1341);  // the heads and the knees
}

TEST(QuantizerTables, LinearHeadThenWideningSteps) {
    int defined = 0, head = 0;
    auto check = [&](const auto& table, int t) {
        SCOPED_TRACE("table " + std::to_string(t));
        EXPECT_EQ(table.size, 1 << table.bits);
        for (int j = 0; j <= table.linearLimit; ++j) {
            ASSERT_EQ(table.levels[j], j);
        }
        for (int j = 1; j < table.size; ++j) {
            ASSERT_GT(table.levels[j], table.levels[j - 1]) << "level " << j;
            if (j >= 2) {
                // The distance between levels may stay equal, as in the linear part, but may not
                // shrink. In table 0 the steps run 1, 1, 1, 1.26, 1.79 and so on. Two earlier
                // levels are needed, hence the start at index 2.
                ASSERT_GE(table.levels[j] - table.levels[j - 1], table.levels[j - 1] - table.levels[j - 2])
                    << "level " << j;
            }
        }
    };
    for (int t = 0; t < kTables; ++t) {
        check(doubleQuantizer().tables[t], t);
        check(singleQuantizer().tables[t], t);
        defined += doubleQuantizer().tables[t].size;
        head += doubleQuantizer().tables[t].linearLimit;
    }
    // The sizes 32, 64, up to 4096 sum to 8160. The 6827 left after the linear limits are taken
    // off include the knee of each table, so 6819 levels lie strictly above a knee.
    EXPECT_EQ(defined, 8160);
    EXPECT_EQ(head, 1333);
    EXPECT_EQ(defined - head, 6827);
}

// The levels are the running product, not K * r^(j - K): against the closed
// form, exactly evaluated and rounded once (from the peer), the tables differ in
// as many places, first at the index and by at most the units quoted (-1: not
// quoted).
TEST(QuantizerTables, RunningProductIsNotTheClosedForm) {
    const PeerTables& p = peer();
    ASSERT_EQ(p.error, "");
    struct Expected {
        int differing, firstDifference, maxUlps;
    };
    const Expected expected[kTables] = {{21, 11, -1},   {39, -1, -1},  {104, -1, -1},  {222, -1, -1},
                                        {426, 67, -1},  {812, -1, -1}, {1552, -1, -1}, {3231, -1, 23}};
    for (int t = 0; t < kTables; ++t) {
        const auto& d = doubleQuantizer().tables[t];
        int differing = 0, first = -1;
        std::uint64_t maxUlps = 0;
        // Starts at the knee because the peer writes 0 for the closed form below K. At the knee
        // itself both sides are K.
        for (int j = d.linearLimit; j < d.size; ++j) {
            const std::uint64_t ours = bitsOf(d.levels[j]), closed = p.closedForm[t][j];
            if (ours != closed) {
                ++differing;
                first = first < 0 ? j : first;
                // Neighbouring positive doubles have consecutive bit patterns, so the difference
                // of the patterns is the distance in units of the last place. The smaller is taken
                // from the larger because the type is unsigned and would wrap.
                maxUlps = std::max(maxUlps, ours > closed ? ours - closed : closed - ours);
            }
        }
        EXPECT_EQ(differing, expected[t].differing) << "table " << t;
        if (expected[t].firstDifference >= 0) {
            EXPECT_EQ(first, expected[t].firstDifference) << "table " << t;
        }
        if (expected[t].maxUlps >= 0) {
            EXPECT_EQ(maxUlps, static_cast<std::uint64_t>(expected[t].maxUlps)) << "table " << t;
        }
    }
}

// ---------------------------------------------------------------------------
// The object

template <typename T, typename Bits>
void expectFreshQuantizer(Bits stepFactorBits, Bits floorBits) {
    using Q = Quantizer<T, 1>;
    // One byte stands in for a configuration: only its address is used. The test therefore
    // requires a constructor that doesn't read through the pointer, and the loop below expects the
    // same object for this address and for null.
    static char someConfig;
    auto* const config = reinterpret_cast<QuendrixInstanceConfig*>(&someConfig);
    const Q& reference = builtQuantizer<T>();
    for (QuendrixInstanceConfig* argument : {config, static_cast<QuendrixInstanceConfig*>(nullptr)}) {
        SCOPED_TRACE(argument == nullptr ? "null config" : "some config");
        // Storage that holds leftovers, as a reused allocation would.
        void* storage = ::operator new(sizeof(Q), std::align_val_t{alignof(Q)});
        // Fills the storage with a pattern that is neither zero nor a valid level. A member the
        // constructor forgot would keep 0xA5 bytes and fail one of the checks below; freshly
        // mapped memory is often zero and could hide it.
        std::memset(storage, 0xA5, sizeof(Q));
        const Q* q = new (storage) Q(argument);
        EXPECT_EQ(bitsOf(q->stepFactor), stepFactorBits);
        EXPECT_EQ(bitsOf(q->floor), floorBits);
        for (int t = 0; t < kTables; ++t) {
            const auto& table = q->tables[t];
            // Each level array has to begin on a 64-byte boundary, which depends on the layout
            // inside the object as well as on the aligned allocation above.
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(table.levels) % 64, 0u);
            EXPECT_EQ(table.size, reference.tables[t].size);
            EXPECT_EQ(table.bits, reference.tables[t].bits);
            EXPECT_EQ(table.linearLimit, reference.tables[t].linearLimit);
            EXPECT_EQ(std::memcmp(table.levels, reference.tables[t].levels, sizeof(T) * table.size), 0)
                << "table " << t;
            // No level beyond the table: the entries are +0.0, whatever the storage held.
            for (int j = table.size; j < kCapacity; ++j) {
                ASSERT_EQ(bitsOf(table.levels[j]), 0u) << "table " << t << " entry " << j;
            }
        }
        ::operator delete(storage, std::align_val_t{alignof(Q)});
    }
    // Heap instances as a codec would hold them.
    const auto unique = std::make_unique<Q>(config);
    // make_shared places the object in one allocation with its reference counts, so its alignment
    // is a separate case from make_unique.
    const auto shared = std::make_shared<Q>(config);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(unique.get()) % 64, 0u);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(shared.get()) % 64, 0u);
}

TEST(QuantizerObject, SingleInstancesAreIdenticalWhateverTheStorageAndConfig) {
    expectFreshQuantizer<float>(std::uint32_t{0x47C35000}, std::uint32_t{0x38000000});  // 100000 and 2^-15
}

// The same two values as in single precision, 100000 and 2^-15, written as binary64 patterns.
TEST(QuantizerObject, DoubleInstancesAreIdenticalWhateverTheStorageAndConfig) {
    expectFreshQuantizer<double>(std::uint64_t{0x40F86A0000000000}, std::uint64_t{0x3F00000000000000});
}

// ---------------------------------------------------------------------------
// Dequantisation: value and interval in units of the step

template <typename T>
void expectDequantized(const QuantizerTable<T>& table, std::int32_t code, T value, T interval) {
    const auto result = table.dequantize(code);
    EXPECT_EQ(bitsOf(result.value), bitsOf(value)) << "code " << code << ": " << result.value;
    EXPECT_EQ(bitsOf(result.interval), bitsOf(interval)) << "code " << code << ": " << result.interval;
}

// The interval is the distance from the level to the one below: code 4 in table 0 gives 4.26 - 3 =
// 1.26, up to float rounding. Code 0 has no level below and gives 1. A negative code flips the
// sign of the value but leaves the interval positive.
TEST(QuantizerDequantize, SinglePrecisionCodes) {
    const auto& t0 = singleQuantizer().tables[0];
    const auto& t7 = singleQuantizer().tables[7];
    expectDequantized(t0, 0, 0.0f, 1.0f);
    expectDequantized(t0, 3, 3.0f, 1.0f);  // the knee stands for itself
    expectDequantized(t0, -3, -3.0f, 1.0f);
    expectDequantized(t0, 4, 4.2600002288818359375f, 1.2600002288818359375f);
    expectDequantized(t0, -4, -4.2600002288818359375f, 1.2600002288818359375f);
    expectDequantized(t0, 31, 55105.4921875f, 16298.8046875f);
    expectDequantized(t0, -31, -55105.4921875f, 16298.8046875f);
    expectDequantized(t7, 748, 748.0f, 1.0f);
    expectDequantized(t7, 749, 749.000244140625f, 1.000244140625f);
}

TEST(QuantizerDequantize, DoublePrecisionCodesTakeTheLowerLevelInSinglePrecision) {
    const auto& tables = doubleQuantizer().tables;
    expectDequantized(tables[2], 13, 13.0, 1.0);
    expectDequantized(tables[2], 14, 14.007499999999999, 1.0074999999999985);
    expectDequantized(tables[2], -14, -14.007499999999999, 1.0074999999999985);
    expectDequantized(tables[0], -4, -4.26, 1.2599999999999998);
    // Level 30 is 38806.68568450175 as a double but 38806.6875 once turned into a float, and the
    // float is what gets subtracted. Subtracting the double would give other bits.
    expectDequantized(tables[0], 31, 55105.49367199248, 55105.49367199248 - 38806.6875);
    // The lower level enters as a float: 4.26 as 4.260000228881836, and
    // 64664.26778164169 as 64664.26953125 (not 451.3565891158578).
    expectDequantized(tables[0], 5, 6.049199999999999, 1.789199771118163);
    expectDequantized(tables[5], 1023, 65115.62437075755, 451.3548395075486);
}

// A corrupt stream (or the quad channel's escapes, as wide as the audio
// channels' table, against table 0) can carry magnitudes a table has no level
// for: they reconstruct as the top level and never read beyond it.
template <typename T>
void expectMagnitudesLimitedToTheTopLevel(const Quantizer<T, 1>& quantizer, int t) {
    SCOPED_TRACE("table " + std::to_string(t));
    const auto& table = quantizer.tables[t];
    // The highest code with a level of its own: 31 in table 0, 4095 in table 7.
    const std::int32_t top = table.size - 1;
    const auto positive = table.dequantize(top);
    const auto negative = table.dequantize(-top);
    ASSERT_EQ(positive.value, table.levels[top]);
    const std::int32_t codes[] = {table.size, table.size + 1, 254, 510, 1022, 2046, 4095, 4096,
                                  std::numeric_limits<std::int32_t>::max()};
    for (const std::int32_t code : codes) {
        // The list serves all table sizes, so codes that the current table does have are skipped.
        // Table 3 has top code 255 and skips 254; table 7 skips everything up to 4095.
        if (code <= top) {
            continue;
        }
        for (const bool negate : {false, true}) {
            const auto result = table.dequantize(negate ? -code : code);
            const auto& expected = negate ? negative : positive;
            EXPECT_EQ(bitsOf(result.value), bitsOf(expected.value)) << (negate ? -code : code);
            EXPECT_EQ(bitsOf(result.interval), bitsOf(expected.interval)) << (negate ? -code : code);
        }
    }
    // The lowest 32-bit integer has no positive counterpart, so negating it in 32 bits would
    // overflow. It can't come out of the loop above, which negates positive codes, and needs its
    // own check.
    const auto lowest = table.dequantize(std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(bitsOf(lowest.value), bitsOf(negative.value));
    EXPECT_EQ(bitsOf(lowest.interval), bitsOf(negative.interval));
}

TEST(QuantizerDequantize, MagnitudesBeyondATableAreLimitedToItsTopLevel) {
    for (int t = 0; t < kTables; ++t) {
        expectMagnitudesLimitedToTheTopLevel(singleQuantizer(), t);
        expectMagnitudesLimitedToTheTopLevel(doubleQuantizer(), t);
    }
    // The top level itself, checked against the format rather than the table.
    EXPECT_EQ(bitsOf(doubleQuantizer().tables[0].dequantize(1023).value), kRows[0].doubleTop);
    // A code below the range takes the top level with a minus sign, which in binary32 is the same
    // pattern with the highest bit set.
    EXPECT_EQ(bitsOf(singleQuantizer().tables[0].dequantize(-4095).value), kRows[0].singleTop | 0x80000000u);
}

}  // namespace
