// Session table, client columns, click store and the feedback read-out lookup.

#include "web/browser_sessions.h"

#include <climits>
#include <deque>
#include <set>

#include <gtest/gtest.h>

#include "params/param_values.h"
#include "web/support/web_tree.h"

namespace {

using namespace web;

// Hands out the given ids in turn, then counts on from the last one.
struct ScriptedIds {
    std::deque<std::int32_t> ids;
    std::int32_t next = 100;
    std::int32_t operator()() {
        // Once the script is used up, ids run 100, 101, 102 and so on, whatever the scripted ones
        // were. An empty script therefore still gives each new session an id of its own.
        if (ids.empty()) return next++;
        const std::int32_t id = ids.front();
        ids.pop_front();
        return id;
    }
};

// Each call builds a new generator, so the count from 100 starts afresh for every table.
BrowserSessions sessionsWith(std::deque<std::int32_t> ids) {
    return BrowserSessions(ScriptedIds{std::move(ids)});
}

TEST(BrowserSessions, PagesFillTheSlotsInOrderWithTwoColumnsEach) {
    BrowserSessions sessions = sessionsWith({});
    for (int page = 0; page < BrowserSessions::kSlots; ++page) {
        const std::int32_t id = sessions.allocateSession();
        EXPECT_EQ(sessions.idOf(page), id);
        // Slot p owns columns 2p + 3 and 2p + 4: page 0 has 3 and 4, page 1 has 5 and 6. A lookup
        // by id returns this base column, not the slot number.
        EXPECT_EQ(sessions.columnBaseOf(page), 2 * page + 3);
        EXPECT_EQ(sessions.findSession(id), 2 * page + 3);
    }
    EXPECT_EQ(sessions.columnBaseOf(0), 3);
    // The last slot ends at column 28, just below 29, the base that a remote session resolves to.
    EXPECT_EQ(sessions.columnBaseOf(12), 27);
}

TEST(BrowserSessions, FourteenthPageTakesTheOldestSlotAndItsSessionIsGone) {
    struct Case {
        std::vector<std::pair<int, std::int32_t>> ages;  // slot, age; every other slot 1
        int taken;
    };
    const Case cases[] = {
        {{{2, 4}, {5, 9}, {7, 9}}, 5},  // equal ages: the lowest slot
        {{{12, 3}}, 12},
        {{}, 0},  // all equal
        {{{0, BrowserSessions::kMaximumAge}, {1, BrowserSessions::kMaximumAge}}, 0},
    };
    for (const Case& c : cases) {
        BrowserSessions sessions = sessionsWith({});
        // With every slot taken, the next allocation has to evict a session.
        for (int page = 0; page < BrowserSessions::kSlots; ++page) sessions.allocateSession();
        for (int slot = 0; slot < BrowserSessions::kSlots; ++slot) sessions.setAgeForTest(slot, 1);
        for (const auto& [slot, age] : c.ages) sessions.setAgeForTest(slot, age);
        // The id has to be read before the allocation, which overwrites it.
        const std::int32_t evicted = sessions.idOf(c.taken);
        const std::int32_t id = sessions.allocateSession();
        EXPECT_EQ(sessions.idOf(c.taken), id) << "slot " << c.taken;
        // The age is checked ahead of the lookups: the miss on the evicted id ages every session
        // and would turn this 0 into 1.
        EXPECT_EQ(sessions.ageOf(c.taken), 0);
        EXPECT_EQ(sessions.findSession(evicted), -1);
        EXPECT_EQ(sessions.findSession(id), 2 * c.taken + 3);
    }
}

TEST(BrowserSessions, DrawnIdsStepPastIdsInUse) {
    BrowserSessions sessions = sessionsWith({17, 18, 17, 17});
    EXPECT_EQ(sessions.allocateSession(), 17);
    EXPECT_EQ(sessions.allocateSession(), 18);
    // The draw of 17 collides, 18 is taken as well, and 19 is free. Drawing again instead of
    // stepping would use up the script and end at 100. The fourth draw steps from 17 to 20 in the
    // same way.
    EXPECT_EQ(sessions.allocateSession(), 19);
    EXPECT_EQ(sessions.allocateSession(), 20);
    std::set<std::int32_t> ids;
    for (int slot = 0; slot < 4; ++slot) ids.insert(sessions.idOf(slot));
    EXPECT_EQ(ids.size(), 4u);
}

TEST(BrowserSessions, LookupsAgeEverySessionUpToTheCapAndNeverWrap) {
    BrowserSessions sessions = sessionsWith({1, 2, 3});
    sessions.allocateSession();
    sessions.allocateSession();
    EXPECT_EQ(sessions.findSession(555), -1);  // unknown: still ages all
    EXPECT_EQ(sessions.ageOf(0), 1);
    EXPECT_EQ(sessions.ageOf(1), 1);
    EXPECT_EQ(sessions.ageOf(2), -1);  // a free slot stays free
    // A hit ages the other sessions too, but puts the found one back to 0: slot 0 goes from 1 to 2
    // while slot 1 returns to 0.
    EXPECT_EQ(sessions.findSession(2), 5);
    EXPECT_EQ(sessions.ageOf(0), 2);
    EXPECT_EQ(sessions.ageOf(1), 0);

    // One below the cap, so that the first miss reaches it and the second would show an overrun.
    sessions.setAgeForTest(0, BrowserSessions::kMaximumAge - 1);
    sessions.findSession(555);
    EXPECT_EQ(sessions.ageOf(0), BrowserSessions::kMaximumAge);
    sessions.findSession(555);
    EXPECT_EQ(sessions.ageOf(0), BrowserSessions::kMaximumAge);
    // Still taken: the next page goes to a free slot, not to the old one.
    sessions.allocateSession();
    EXPECT_EQ(sessions.idOf(2), 3);
    EXPECT_EQ(sessions.idOf(0), 1);
}

TEST(BrowserSessions, RemoteSessionUsesColumn29WithoutLookupOrAgeing) {
    BrowserSessions sessions = sessionsWith({0});
    sessions.allocateSession();
    // A lookup that missed would have aged slot 0 to 1, so the 0 below shows that -1 bypasses the
    // table.
    EXPECT_EQ(sessions.resolve(-1), 29);
    EXPECT_EQ(sessions.ageOf(0), 0);
    // A session whose id is 0 is found by a lookup of 0.
    EXPECT_EQ(sessions.resolve(0), 3);
    EXPECT_EQ(sessions.ageOf(0), 0);
}

TEST(BrowserSessions, RecordColumnsStayInsideTheTable) {
    struct Case {
        std::int32_t base, view;
        int column;
    };
    // The column is base + view while that lies in 0 to 30. Anything outside, on either side, goes
    // to column 30: 27 + 5 = 32 and 3 - 4 = -1 both end there. 29 + INT32_MAX does not fit in 32
    // bits, so a plain int32 sum would overflow before the range check.
    for (const Case& c : {Case{3, 0, 3}, Case{3, 1, 4}, Case{27, 1, 28}, Case{27, 2, 29}, Case{27, 3, 30},
                          Case{27, 5, 30}, Case{3, -3, 0}, Case{3, -4, 30}, Case{29, 1, 30},
                          Case{29, INT32_MAX, 30}, Case{3, INT32_MIN, 30}}) {
        EXPECT_EQ(BrowserSessions::columnFor(c.base, c.view), c.column) << c.base << "+" << c.view;
    }
}

TEST(BrowserSessions, ClicksCountOncePerColumnAndRestartWithTheSession) {
    BrowserSessions sessions = sessionsWith({40, 41});
    sessions.allocateSession();  // columns 3 and 4
    EXPECT_FALSE(sessions.takeClick(3, 0));
    EXPECT_FALSE(sessions.takeClick(3, -2));
    EXPECT_TRUE(sessions.takeClick(3, 1));
    EXPECT_FALSE(sessions.takeClick(3, 1));  // the same request again
    EXPECT_TRUE(sessions.takeClick(4, 1));   // the page's other view keeps its own
    EXPECT_TRUE(sessions.takeClick(3, 2));
    EXPECT_TRUE(sessions.takeClick(29, 1));  // the remote columns too
    EXPECT_FALSE(sessions.takeClick(29, 1));
    EXPECT_TRUE(sessions.takeClick(30, 1));
    // Columns run from 0 to 30; a click outside them is refused.
    EXPECT_FALSE(sessions.takeClick(31, 1));
    EXPECT_FALSE(sessions.takeClick(-1, 1));

    // A reloaded page counts from 1 again.
    sessions.clearClicks(3);
    // Clearing by the base column resets both of the page's views: column 4 had taken its click 1
    // above and accepts it again.
    EXPECT_TRUE(sessions.takeClick(3, 1));
    EXPECT_TRUE(sessions.takeClick(4, 1));
    EXPECT_FALSE(sessions.takeClick(29, 1));  // other columns keep theirs

    // A page that takes the slot over starts with no click taken.
    for (int page = 1; page < BrowserSessions::kSlots; ++page) sessions.allocateSession();
    // The hit puts slot 1 at age 0 and ages the others to 1. Slot 0 ties with slots 2 to 12 and is
    // evicted as the lowest.
    sessions.findSession(41);  // slot 0 is now the oldest
    EXPECT_TRUE(sessions.takeClick(3, 5));
    sessions.allocateSession();
    EXPECT_EQ(sessions.columnBaseOf(0), 3);
    // The same number 5 would be refused as a repeat if the count had outlived the eviction.
    EXPECT_TRUE(sessions.takeClick(3, 5));
}

TEST(BrowserSessions, ObjectsScriptSessionIdComesAfterTheQuestionMark) {
    struct Case {
        const char* path;
        std::int32_t id;
    };
    // Leading digits count and trailing text is ignored, a number too large stops at INT32_MAX,
    // and without a number directly after "/objects.js?" the id is 0.
    for (const Case& c : {Case{"/objects.js", 0}, Case{"/objects.js?17", 17}, Case{"/objects.js?-1", -1},
                          Case{"/objects.js?abc", 0}, Case{"/objects.js?", 0}, Case{"/objects.json", 0},
                          Case{"/objects.js?12x", 12}, Case{"/objects.js?99999999999", INT32_MAX},
                          Case{"/objects.js/?5", 0}}) {
        EXPECT_EQ(objectsScriptSessionId(c.path), c.id) << c.path;
    }
}

TEST(BrowserSessions, GeneratedIdsAreFifteenBitsAndVary) {
    std::set<std::int32_t> seen;
    for (int i = 0; i < 64; ++i) {
        const std::int32_t id = drawSessionId();
        EXPECT_GE(id, 0);
        EXPECT_LE(id, 32767);
        seen.insert(id);
    }
    // Repeats are allowed for, since independent draws may collide; a generator stuck on a few
    // values fails.
    EXPECT_GT(seen.size(), 32u);
}

TEST(ParamForDisplay, FindsOnlyIntegerReadOuts) {
    webtest::WebTree tree;
    PInt* status = paramForDisplay(*tree.model, 11714);
    ASSERT_NE(status, nullptr);
    // The pointer leads to the tree's own parameter, so writes through it reach the clients'
    // change marks.
    EXPECT_EQ(status, &tree.as<PInt>(11714));
    EXPECT_NE(paramForDisplay(*tree.model, 11715), nullptr);
    for (std::int32_t id : {525, 4648, 524, -1, 13271, 99999}) EXPECT_EQ(paramForDisplay(*tree.model, id), nullptr) << id;
    // Written through it, the read-out marks every column once, and only on a change.
    status->setValue(0);
    // Taking a mark clears it. This empties all 31 columns, so that the marks seen below can only
    // come from the write of 2.
    for (int c = 0; c < 31; ++c) tree.model->find(11714)->takeClientChanged(c);
    EXPECT_TRUE(status->setValue(2));
    EXPECT_TRUE(tree.model->find(11714)->takeClientChanged(30));
    EXPECT_TRUE(tree.model->find(11714)->takeClientChanged(3));
    EXPECT_FALSE(status->setValue(2));
    // Column 3's mark was taken just above, and writing an equal value does not set it again.
    EXPECT_FALSE(tree.model->find(11714)->takeClientChanged(3));
}

}  // namespace
