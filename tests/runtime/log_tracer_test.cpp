#include "runtime/log_tracer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "runtime/support/log_test_support.h"

namespace {

using namespace QuendrixLogger;
using qxtest::RecordingSink;

constexpr std::int64_t kNow = 16'149'132'000'000'000;  // 2021-03-05 03:00:00 UTC in ticks

class LogTracerTest : public ::testing::Test {
protected:
    LogTracerTest() {
        tracer.addSink(records);
        tracer.addSink(lines);
    }
    void give(std::int32_t level, const std::string& text, std::int64_t ticks = kNow) {
        tracer.write(LogRecord(level, text.c_str(), ticks));
    }
    std::vector<std::int32_t> levels() const {
        std::vector<std::int32_t> out;
        for (const auto& r : records->records()) out.push_back(r.level);
        return out;
    }

    logtest::ScopedTimeZone utc{"UTC"};
    platform::ManualClock clock{kNow + 5'000'000};
    LogTracer tracer{clock};
    std::shared_ptr<RecordingSink> records = std::make_shared<RecordingSink>(false);
    std::shared_ptr<RecordingSink> lines = std::make_shared<RecordingSink>(true);
};

TEST_F(LogTracerTest, WarningReplaysTheLast512TraceRecordsBetweenMarkers) {
    EXPECT_FALSE(tracer.wantsText());
    for (int i = 0; i < 600; ++i) give(kTrace, fmt::format("t{}\n", i), kNow - (600 - i) * 1000);
    EXPECT_TRUE(records->records().empty());
    EXPECT_EQ(tracer.heldRecords(), 512);

    give(kWarning, "problem\n");
    const auto got = records->records();
    ASSERT_EQ(got.size(), 1u + 1u + 512u + 1u);
    EXPECT_EQ(got[0].level, kWarning);
    EXPECT_EQ(std::string(got[0].text), "problem\n");
    EXPECT_EQ(got[1].level, kTraceStartMarker);
    EXPECT_EQ(std::string(got[1].text), "");
    EXPECT_EQ(got[1].timestamp, clock.wallTicks());
    for (int i = 0; i < 512; ++i) {
        const auto& r = got[2 + i];
        EXPECT_EQ(r.level, kTrace);
        EXPECT_EQ(std::string(r.text), fmt::format("t{}\n", 88 + i));
        EXPECT_EQ(r.timestamp, kNow - (600 - (88 + i)) * 1000);  // replayed with the time it was logged
    }
    EXPECT_EQ(got.back().level, kTraceEndMarker);
    EXPECT_EQ(tracer.heldRecords(), 0);

    // The marker lines as they appear in the file.
    const auto text = lines->lines();
    ASSERT_EQ(text.size(), got.size());
    EXPECT_EQ(text[1], "2021-03-05 03:00:00.500 --------Trace: \n");
    EXPECT_EQ(text.back(), "2021-03-05 03:00:00.500 --------End trace: \n");

    // Right after a replay nothing is held: a second warning comes alone.
    give(kError, "again\n");
    ASSERT_EQ(records->records().size(), got.size() + 1);
    EXPECT_EQ(records->records().back().level, kError);
}

TEST_F(LogTracerTest, WarningWithoutHeldTraceRecordsHasNoMarkers) {
    give(kCritical, "alone\n");
    EXPECT_EQ(levels(), std::vector<std::int32_t>{kCritical});
}

TEST_F(LogTracerTest, InfoAndDebugPassAtOnceAndKeepTheTraceRecordsForTheNextProblem) {
    give(kTrace, "t1\n");
    give(kTrace, "t2\n");
    give(kInfo, "info\n");
    give(kDebug, "debug\n");
    EXPECT_EQ(levels(), (std::vector<std::int32_t>{kInfo, kDebug}));
    EXPECT_EQ(tracer.heldRecords(), 2);

    give(kError, "err\n");
    const auto got = records->records();
    ASSERT_EQ(got.size(), 7u);
    EXPECT_EQ(levels(), (std::vector<std::int32_t>{kInfo, kDebug, kError, kTraceStartMarker, kTrace, kTrace,
                                                   kTraceEndMarker}));
    EXPECT_EQ(std::string(got[4].text), "t1\n");
    EXPECT_EQ(std::string(got[5].text), "t2\n");
}

// All causes share one dump every ten minutes; the first problem of a cause
// brings its history beyond that budget. The numbers in a text and the limiter's note do
// not make it a new cause. The opening marker of a dump counts the problems
// whose dump was left out since the last one.
TEST_F(LogTracerTest, FirstOfEachCauseDumpsAndAllCausesShareOneDumpEveryTenMinutes) {
    struct Step {
        double at;          // seconds after the start
        const char* trace;  // logged just before the problem (none when empty)
        std::int32_t level;
        const char* problem;
        bool dumps;
        const char* marker;  // text of the opening marker when it dumps
    };
    const Step steps[] = {
        {0, "t1\n", kWarning, "Buffer empty: had to jump from 10 to 20\n", true, ""},
        {100, "t2\n", kWarning, "Buffer empty: had to jump from 30 to 40 (12 repeats left out)\n", false, ""},
        {100, "", kError, "Another problem\n", true, "1 trace dumps left out\n"},  // new cause: t2 comes with it
        {300, "t3\n", kCritical, "Buffer empty: had to jump from -5.25 to 1,500\n", false, ""},  // signs, separators
        {699.9, "t4\n", kWarning, "Another problem\n", true, "1 trace dumps left out\n"},  // ten minutes on
        {700, "t5\n", kWarning, "Buffer empty: had to jump from 90 to 100\n", false, ""},
        {710, "t6\n", kWarning, "Buffer empty: had to jump from 1 to 2\n", false, ""},
        {710, "t7\n", kWarning, "Another problem\n", false, ""},  // held t5 to t7 wait for a due dump
        {720, "t8\n", kWarning, "A third problem\n", true, "3 trace dumps left out\n"},  // new cause: beyond the budget
        {1000, "t9\n", kWarning, "Another problem\n", false, ""},
        {1300, "t10\n", kWarning, "Buffer empty: had to jump from 3 to 4\n", true, "1 trace dumps left out\n"},
    };
    std::size_t seen = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(std::string(step.problem) + " at " + std::to_string(step.at));
        clock.set(kNow + static_cast<std::int64_t>(step.at * platform::kTicksPerSecond));
        if (step.trace[0] != '\0') give(kTrace, step.trace);
        give(step.level, step.problem);
        const auto got = records->records();
        ASSERT_GT(got.size(), seen);
        EXPECT_EQ(std::string(got[seen].text), step.problem);
        const bool dumped = got.size() > seen + 1;
        EXPECT_EQ(dumped, step.dumps);
        if (dumped) {
            EXPECT_EQ(got[seen + 1].level, kTraceStartMarker);
            EXPECT_EQ(std::string(got[seen + 1].text), step.marker);
            EXPECT_EQ(got.back().level, kTraceEndMarker);
            EXPECT_EQ(tracer.heldRecords(), 0);
        }
        seen = got.size();
    }
    // Each trace line was written once, in the dump after it.
    std::vector<std::string> traced;
    for (const auto& r : records->records()) {
        if (r.level == kTrace) traced.push_back(r.text);
    }
    EXPECT_EQ(traced, (std::vector<std::string>{"t1\n", "t2\n", "t3\n", "t4\n", "t5\n", "t6\n", "t7\n", "t8\n",
                                                "t9\n", "t10\n"}));
    const auto text = lines->lines();
    ASSERT_GE(text.size(), 5u);
    EXPECT_EQ(text[text.size() - 4], "2021-03-05 03:21:40.000 --------Trace: 1 trace dumps left out\n");
}

// Between the budget's dumps the first problem of a cause brings the latest
// 32 records held; the older ones are dropped, never written later.
TEST_F(LogTracerTest, AFirstProblemBetweenTheBudgetsDumpsBringsTheLatestRecords) {
    const auto tracedAfter = [&](std::size_t from) {
        std::vector<std::string> out;
        const auto got = records->records();
        for (std::size_t i = from; i < got.size(); ++i) {
            if (got[i].level == kTrace) out.push_back(got[i].text);
        }
        return out;
    };
    give(kTrace, "first\n");
    give(kWarning, "Problem A\n");
    EXPECT_EQ(tracedAfter(0), std::vector<std::string>{"first\n"});

    clock.advanceSeconds(10);
    for (int i = 0; i < 100; ++i) give(kTrace, fmt::format("t{}\n", i));
    std::size_t seen = records->records().size();
    give(kWarning, "Problem B\n");
    std::vector<std::string> latest;
    for (int i = 68; i < 100; ++i) latest.push_back(fmt::format("t{}\n", i));
    EXPECT_EQ(tracedAfter(seen), latest);
    EXPECT_EQ(tracer.heldRecords(), 0);

    clock.advanceSeconds(600);
    give(kTrace, "later\n");
    seen = records->records().size();
    give(kWarning, "Problem A\n");
    EXPECT_EQ(tracedAfter(seen), std::vector<std::string>{"later\n"});
}

// Counts the dumps a sink receives, keeping nothing else.
class TraceDumpCounter final : public LogSink {
public:
    void write(const char*, std::size_t) override {}
    void write(const LogRecord& record) override { dumps += record.level == kTraceEndMarker ? 1 : 0; }
    bool wantsText() const override { return false; }
    void flush() override {}
    int dumps = 0;
};

// Half an hour of a warning a millisecond, each after a trace line, from
// twenty causes: their first dumps and then one every ten minutes, instead
// of 1,800,000.
TEST(LogTracerFlood, RepeatedWarningsOfManyCausesDumpOnceEveryTenMinutes) {
    logtest::ScopedTimeZone utc{"UTC"};
    platform::ManualClock clock{kNow};
    LogTracer tracer{clock};
    auto counter = std::make_shared<TraceDumpCounter>();
    tracer.addSink(counter);
    for (int i = 0; i < 1'800'000; ++i) {
        clock.set(kNow + static_cast<std::int64_t>(i) * 10'000);
        tracer.write(LogRecord(kTrace, "packet\n", clock.wallTicks()));
        const char cause = static_cast<char>('a' + i % 20);
        tracer.write(LogRecord(kWarning, fmt::format("Output underflow {} detected @ {}\n", cause, i).c_str(),
                               clock.wallTicks()));
    }
    // The first of each cause, then one at 600 s and 1,200 s.
    EXPECT_EQ(counter->dumps, 20 + 2);
}

}  // namespace
