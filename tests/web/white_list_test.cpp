/*
 * Checks how a text of address patterns becomes a list of address and prefix entries, and which
 * addresses that list admits. Expected entries are written out by hand, so odd spellings have a
 * fixed meaning too, and the loopback entry comes first whatever the text says.
 */
#include "web/white_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using web::WhiteList;
using web::WhiteListEntry;

constexpr std::uint32_t ip(int a, int b, int c, int d) {
    return (std::uint32_t(a) << 24) | (std::uint32_t(b) << 16) | (std::uint32_t(c) << 8) | std::uint32_t(d);
}

struct ParseCase {
    const char* text;
    std::vector<WhiteListEntry> entries;  // behind the fixed 127.0.0.1 entry
};

TEST(WhiteList, ParsesTheNotationIntoEntries) {
    // Several rows fix surprising readings. The octet 300 carries into the one before it, as 256 +
    // 44, giving 10.0.1.44. A closing star shortens the prefix only when four parts are present,
    // so "10.1.*" stays a single address. Five parts or a trailing dot drop the entry, and a tab
    // or line break between addresses loses both.
    const std::vector<ParseCase> cases = {
        {"", {}},
        {"127.0.0.1", {{ip(127, 0, 0, 1), 32}}},
        {"172.22.16.0/24", {{ip(172, 22, 16, 0), 24}}},
        {"172.22.16/24", {{ip(172, 22, 16, 0), 24}}},
        {"172.22.16.*", {{ip(172, 22, 16, 0), 24}}},
        {"192.168/16", {{ip(192, 168, 0, 0), 16}}},
        {"/0", {{0, 0}}},
        {"*.*.*.*", {{0, 0}}},
        {"10.0.0.1/", {{ip(10, 0, 0, 1), 0}}},
        {"10.0.0.1/40", {{ip(10, 0, 0, 1), 40}}},
        {"10.1.*.*", {{ip(10, 1, 0, 0), 16}}},
        {"10.*.2.*", {{ip(10, 0, 2, 0), 24}}},
        {"10.1.*", {{ip(10, 1, 0, 0), 32}}},
        {"10.0.0.*5", {{ip(10, 0, 0, 5), 32}}},
        {"10.1.2.3.4 10.0.0.9 10.1.2.3.", {{ip(10, 0, 0, 9), 32}}},
        {"10.0.0.300", {{ip(10, 0, 1, 44), 32}}},
        {"10.0.0.1\t10.0.0.2", {}},
        {"10.0.0.1\n10.0.0.2", {}},
        {"10.0.0.1,,;  10.0.0.2", {{ip(10, 0, 0, 1), 32}, {ip(10, 0, 0, 2), 32}}},
        {"localhost", {}},
        {"10.0.0.1/99999999999", {{ip(10, 0, 0, 1), static_cast<std::int32_t>(99999999999ULL & 0xFFFFFFFF)}}},
    };
    for (const ParseCase& c : cases) {
        const WhiteList list(c.text);
        std::vector<WhiteListEntry> expected{{WhiteList::kLoopback, 32}};
        expected.insert(expected.end(), c.entries.begin(), c.entries.end());
        EXPECT_EQ(std::vector<WhiteListEntry>(list.entries().begin(), list.entries().end()), expected) << c.text;
    }
}

TEST(WhiteList, MatchesByPrefixAndAlwaysAdmitsTheLocalMachine) {
    struct MatchCase {
        const char* text;
        std::uint32_t address;
        bool admitted;
    };
    // With a prefix of 1 only the top bit counts: 100 lies below 128 like 10 and matches, 200 does
    // not.
    const std::vector<MatchCase> cases = {
        {"", ip(127, 0, 0, 1), true},
        {"", ip(127, 0, 0, 2), false},
        {"10.0.0.1", ip(127, 0, 0, 1), true},
        {"10.0.0.1", ip(10, 0, 0, 1), true},
        {"10.0.0.1", ip(10, 0, 0, 2), false},
        {"172.22.16/24", ip(172, 22, 16, 200), true},
        {"172.22.16/24", ip(172, 22, 17, 1), false},
        {"10.1.*", ip(10, 1, 0, 1), false},
        {"/0", ip(8, 8, 8, 8), true},
        {"10.0.0.1/40", ip(8, 8, 8, 8), true},
        {"10.0.0.1/1", ip(100, 0, 0, 0), true},
        {"10.0.0.1/1", ip(200, 0, 0, 0), false},
    };
    for (const MatchCase& c : cases) {
        EXPECT_EQ(WhiteList(c.text).admits(c.address), c.admitted) << c.text << " " << web::dottedAddress(c.address);
    }
}

TEST(WhiteList, KeepsTheFirst255EntriesAndReadsOnly1024Characters) {
    std::string tight;
    for (int i = 0; i < 300; ++i) tight += "/1,";  // three characters per entry: all 300 lie in the text
    // 255 parsed entries and the fixed loopback entry.
    EXPECT_EQ(WhiteList(tight).entries().size(), 256u);

    // After 1020 blanks only "10.0" lies within the 1024 characters, and the missing octets count
    // as zero.
    const WhiteList cut(std::string(1020, ' ') + "10.0.0.9");
    ASSERT_EQ(cut.entries().size(), 2u);
    EXPECT_EQ(cut.entries()[1], (WhiteListEntry{ip(10, 0, 0, 0), 32}));
}

TEST(WhiteList, TellsWhenEveryAddressIsAdmitted) {
    EXPECT_TRUE(WhiteList("/0").admitsEveryone());
    // One entry of prefix 0 is enough, wherever it stands in the list.
    EXPECT_TRUE(WhiteList("10.0.0.1 *.*.*.*").admitsEveryone());
    EXPECT_FALSE(WhiteList("10.0.0.0/8 192.168.1.*").admitsEveryone());
    EXPECT_FALSE(WhiteList("").admitsEveryone());
}

}  // namespace
