/*
 * Follows status messages from the posting functions through a StatusMessageRing into a message
 * list, here a fake that records what it receives. Until attach is called the ring holds the
 * newest sixteen; attaching hands them over in order, and later posts go straight to the list.
 * Keyed posts rewrite an earlier line in either phase, and the tests expect the same result from
 * both. The remaining tests cover the date prefix, the cutting of long lines and posting from
 * several threads during the attach. A manual clock keeps the prefixes predictable.
 */
#include "runtime/status_messages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "runtime/support/fake_message_list.h"
#include "runtime/support/log_test_support.h"

namespace {

using ::testing::ElementsAre;
using rttest::FakeMessageList;

// 2021-08-12 14:05:09 in the local time of the test's zone.
std::int64_t ticksAtLocal(int year, int month, int day, int hour, int minute, int second) {
    std::tm local{};
    // std::tm counts years from 1900 and months from 0, so August 2021 is stored as 121 and 7.
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    return platform::fromLocalTime(local) * platform::kTicksPerSecond;
}

class StatusMessages : public ::testing::Test {
protected:
    // The clock is declared before the ring because members are initialised in declaration order
    // and the ring takes it. The ring keeps following it: a later clock.set changes the prefix of
    // the next message.
    platform::ManualClock clock{ticksAtLocal(2021, 8, 12, 14, 5, 9)};
    StatusMessageRing ring{clock};
    FakeMessageList list;
};

TEST_F(StatusMessages, TheLastSixteenWaitForTheListAndArriveInPostingOrder) {
    for (int i = 1; i <= 20; ++i) postStatusMessage(ring, kStatusNotice, "message {}", i);
    // The fake counts calls, including those with empty texts, so zero means the ring has not
    // touched the list yet.
    EXPECT_EQ(list.adds(), 0);
    ring.attach(&list);
    std::vector<std::string> expected;
    // Twenty posts into sixteen places push out messages 1 to 4, leaving 5 to 20.
    for (int i = 5; i <= 20; ++i) expected.push_back(fmt::format("message {}", i));
    EXPECT_EQ(list.bodies(), expected);
    EXPECT_TRUE(ring.attached());

    postStatusMessage(ring, kStatusError, "after {}", "attach");
    EXPECT_EQ(list.bodies().back(), "after attach");
    EXPECT_EQ(list.lines().back().type, kStatusError);
}

TEST_F(StatusMessages, AKeyedMessageKeepsTheSlotOfItsFirstPosting) {
    postStatusMessage(ring, kStatusNotice, "first");
    postKeyedStatusMessage(ring, kStatusWarning, 7, 7, "keyed {}", 1);
    postStatusMessage(ring, kStatusNotice, "second");
    postKeyedStatusMessage(ring, kStatusWarning, 7, 7, "keyed {}", 2);
    ring.attach(&list);
    EXPECT_THAT(list.bodies(), ElementsAre("first", "keyed 2", "second"));
}

TEST_F(StatusMessages, StreamBackReplacesNoPacketsAndALaterOutageStartsANewLine) {
    // The first key is the one the line will carry, the second the one to look for. "back" finds
    // the line of "lost" and gives it kKeyStreamBack, so "lost again" no longer finds
    // kKeyNoPackets and gets a line of its own.
    auto outageAndReturn = [this] {
        postKeyedStatusMessage(ring, kStatusWarning, kKeyNoPackets, kKeyNoPackets, "lost");
        postKeyedStatusMessage(ring, kStatusWarning, kKeyStreamBack, kKeyNoPackets, "back");
        postKeyedStatusMessage(ring, kStatusWarning, kKeyNoPackets, kKeyNoPackets, "lost again");
    };
    // Before the list exists and after: the same lines.
    outageAndReturn();
    ring.attach(&list);
    const auto before = list.lines();
    ASSERT_EQ(before.size(), 2u);
    EXPECT_EQ(before[0].key, kKeyStreamBack);
    // The prefix takes 20 characters: 10 for the date, a space, 8 for the time and another space.
    EXPECT_EQ(before[0].text.substr(20), "back");
    EXPECT_EQ(before[1].key, kKeyNoPackets);

    // The same three posts, now with the list attached first, so the replacing is done by the list
    // instead of among waiting messages.
    StatusMessageRing attachedFirst{clock};
    FakeMessageList other;
    attachedFirst.attach(&other);
    postKeyedStatusMessage(attachedFirst, kStatusWarning, kKeyNoPackets, kKeyNoPackets, "lost");
    postKeyedStatusMessage(attachedFirst, kStatusWarning, kKeyStreamBack, kKeyNoPackets, "back");
    postKeyedStatusMessage(attachedFirst, kStatusWarning, kKeyNoPackets, kKeyNoPackets, "lost again");
    EXPECT_THAT(other.bodies(), ElementsAre("back", "lost again"));
    EXPECT_EQ(other.lines()[0].key, kKeyStreamBack);
}

TEST_F(StatusMessages, AfterAttachKeyedLinesAreRewrittenAndEqualTextsCounted) {
    ring.attach(&list);
    postKeyedStatusMessage(ring, kStatusWarning, 6, 6, "level {}", "high");
    postStatusMessage(ring, kStatusNotice, "same");
    // The clock stands still, so both lines have the same prefix and are equal as a whole; a
    // different second would make them two lines.
    postStatusMessage(ring, kStatusNotice, "same");
    postKeyedStatusMessage(ring, kStatusNotice, 6, 6, "level {}", "ok");
    const auto lines = list.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text.substr(20), "level ok");
    EXPECT_EQ(lines[0].count, 1);
    EXPECT_EQ(lines[1].count, 2);

    // A hand-built keyed message with no text is neither added nor used.
    const int replaces = list.replaces();
    StatusMessage empty;
    empty.type = kStatusWarning;
    empty.key = 6;
    ring.pushOrReplace(6, empty);
    EXPECT_EQ(list.replaces(), replaces);
    EXPECT_EQ(list.lines().size(), 2u);
}

TEST_F(StatusMessages, LinesStartWithLocalDateAndTime) {
    logtest::ScopedTimeZone zone("Europe/Amsterdam");
    // The ticks are computed again because the fixture derived its own before this zone was in
    // force.
    clock.set(ticksAtLocal(2021, 8, 12, 14, 5, 9));
    char line[kStatusLineBuffer];
    const std::int64_t n = formatStatusLine(clock, line, sizeof line, "Switching to another stream");
    EXPECT_EQ(std::string(line), "2021/08/12 14:05:09 Switching to another stream\n");
    // The returned length leaves out the line feed: 20 for the prefix plus 27 for the text.
    EXPECT_EQ(n, 47);

    // Single-digit fields must be padded with zeros, and January has a different UTC offset from
    // August in this zone. The text in the list also lacks the line feed that formatStatusLine
    // writes.
    clock.set(ticksAtLocal(2022, 1, 3, 4, 5, 6));
    ring.attach(&list);
    postStatusMessage(ring, kStatusNotice, "x");
    EXPECT_EQ(list.lines().back().text, "2022/01/03 04:05:06 x");
}

TEST_F(StatusMessages, LongLinesAreCutTo1022CharactersAndALineFeed) {
    struct Case {
        std::size_t lineLength;  // prefix included
        std::size_t stored;
        bool endsWithLineFeed;
    };
    // A line of 1022 characters is stored whole without a line feed. One more and it is cut to
    // 1022 plus a line feed, 1023 in total, and 3000 ends up the same.
    for (const Case c : {Case{1021, 1021, false}, Case{1022, 1022, false}, Case{1023, 1023, true},
                         Case{3000, 1023, true}}) {
        const std::string body(c.lineLength - 20, 'x');
        char line[kStatusLineBuffer];
        const std::int64_t n = formatStatusLine(clock, line, sizeof line, "{}", body);
        // The result is the length of the uncut line, so 3000 comes back even though far less is
        // stored.
        EXPECT_EQ(n, static_cast<std::int64_t>(c.lineLength));
        const StatusMessage m = StatusMessage::fromLine(kStatusNotice, 0, line, n);
        const std::string text = m.text;
        EXPECT_EQ(text.size(), c.stored) << c.lineLength;
        EXPECT_EQ(text.back() == '\n', c.endsWithLineFeed) << c.lineLength;
        EXPECT_EQ(m.text[kStatusTextCapacity - 1], '\0');
    }
}

// Posters on several threads while the main thread attaches: no slot is shared,
// no text is torn, and what is lost is only the oldest, from before the attach.
// Run under ThreadSanitizer too.
TEST_F(StatusMessages, ConcurrentPostersAndAttachLoseOnlyTheOldestMessages) {
    constexpr int kThreads = 4;
    constexpr int kEach = 400;
    std::atomic<int> started{0};
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([&, t] {
            ++started;
            for (int i = 0; i < kEach; ++i) {
                // Thread and message number make each text unique, so the list never merges two
                // into one count. The 200 letters differ per thread, which makes a mixture of two
                // posters visible.
                postStatusMessage(ring, kStatusNotice, "thread {} message {:04d} {}", t, i, std::string(200, 'a' + t));
            }
        });
    }
    while (started.load() < kThreads) std::this_thread::yield();
    ring.attach(&list);
    for (auto& p : posters) p.join();

    std::map<int, std::vector<int>> seen;
    for (const std::string& body : list.bodies()) {
        int t = -1, i = -1;
        ASSERT_EQ(std::sscanf(body.c_str(), "thread %d message %d", &t, &i), 2) << body;
        // Rebuilding the full text from the two parsed numbers checks the long tail as well, which
        // sscanf ignores.
        ASSERT_EQ(body, fmt::format("thread {} message {:04d} {}", t, i, std::string(200, 'a' + t)));
        seen[t].push_back(i);
    }
    EXPECT_GE(list.lines().size(), static_cast<std::size_t>(StatusMessageRing::kSlots));
    for (int t = 0; t < kThreads; ++t) {
        // A thread done before the attach may have lost everything to the others.
        const auto& got = seen[t];
        if (got.empty()) continue;
        // Losses take the oldest messages first, so a thread with any survivor must still have its
        // last one, number 399.
        EXPECT_EQ(got.back(), kEach - 1);
        // Numbers without a gap mean that what was lost is one run at the start: survivors from 37
        // on would mean 0 to 36 are gone. It also proves that each thread's own order is kept.
        for (std::size_t k = 1; k < got.size(); ++k) ASSERT_EQ(got[k], got[k - 1] + 1) << "thread " << t;
    }
}

}  // namespace
