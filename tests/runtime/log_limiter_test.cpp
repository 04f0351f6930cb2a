#include "runtime/log_limiter.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct Out {
    std::int64_t atMs;
    std::uint32_t leftOut;  // reported with it
};

// Offers the text keyed `key` every `stepMs` in [fromMs, toMs) and records what goes out.
void offer(LogLimiter& limiter, platform::ManualSteadyClock& clock, const void* key, std::int64_t fromMs,
           std::int64_t toMs, std::int64_t stepMs, std::vector<Out>& out) {
    for (std::int64_t at = fromMs; at < toMs; at += stepMs) {
        clock.set(at * 1'000'000);
        std::uint32_t leftOut = 0;
        if (limiter.admit(key, LogLimiter::kLine, leftOut)) out.push_back({at, leftOut});
    }
}

// A flood goes out once a second for its first 30 s, then once a minute with
// the count of what was left out; a pause of a minute ends it, and the text
// goes out at once again.
TEST(LogLimiterTest, AFloodThatLastsBacksOffToOnceAMinuteAndAPauseEndsIt) {
    platform::ManualSteadyClock clock;
    LogLimiter limiter(clock);
    static constexpr char kFlood = 0;
    std::vector<Out> out;
    offer(limiter, clock, &kFlood, 0, 200'000, 100, out);        // ten a second for 200 s
    offer(limiter, clock, &kFlood, 270'000, 272'000, 500, out);  // after 70 s of quiet
    std::vector<Out> expected{{0, 0}};
    // Held back from 0.1 s on: once a second until 30.1 s.
    for (int s = 1; s <= 30; ++s) expected.push_back({s * 1000, 9});
    expected.push_back({90'000, 599});
    expected.push_back({150'000, 599});
    expected.push_back({270'000, 499});  // 150.1 to 199.9 s, told when the text comes again
    expected.push_back({271'000, 1});
    ASSERT_EQ(out.size(), expected.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(out[i].atMs, expected[i].atMs) << i;
        EXPECT_EQ(out[i].leftOut, expected[i].leftOut) << i;
    }
}

// A text that comes less often than once a second is never held back, so
// never backs off; each text counts on its own, a log line and a status
// message of one text apart.
TEST(LogLimiterTest, SparseTextsPassAndEachKeyAndKindCountsOnItsOwn) {
    platform::ManualSteadyClock clock;
    LogLimiter limiter(clock);
    static constexpr char kSparse = 0, kFlood = 0;
    std::vector<Out> sparse;
    std::vector<Out> flood;
    for (std::int64_t at = 0; at < 150'000; at += 1500) {
        offer(limiter, clock, &kFlood, at, at + 1500, 250, flood);
        clock.set((at + 100) * 1'000'000);
        std::uint32_t leftOut = 0;
        if (limiter.admit(&kSparse, LogLimiter::kLine, leftOut)) sparse.push_back({at + 100, leftOut});
    }
    EXPECT_EQ(sparse.size(), 100u);
    for (const Out& o : sparse) EXPECT_EQ(o.leftOut, 0u);
    // The flood beside it backed off after 30 s: one a second until then, one a minute after.
    EXPECT_EQ(flood.size(), 31u + 1u);

    std::uint32_t leftOut = 0;
    EXPECT_TRUE(limiter.admit(&kSparse, LogLimiter::kMessage, leftOut));
    EXPECT_FALSE(limiter.admit(&kSparse, LogLimiter::kMessage, leftOut));
}

}  // namespace
