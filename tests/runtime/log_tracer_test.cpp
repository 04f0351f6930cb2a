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
    // Logged now on the test's clock, unless told when.
    void give(std::int32_t level, const std::string& text, std::int64_t ticks = -1) {
        tracer.write(LogRecord(level, text.c_str(), ticks < 0 ? clock.wallTicks() : ticks));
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

// A dump tells what happened around its problem in the order it happened:
// the opening marker names the problem and takes the time of the first record
// after it, then come the latest 16 trace records held, the problem line, and
// the next 16 trace records as they come, among the other lines of that time.
TEST_F(LogTracerTest, ADumpHoldsTheRecordsAroundItsProblemInTheOrderTheyHappened) {
    EXPECT_FALSE(tracer.wantsText());
    std::vector<std::int64_t> before;
    for (int i = 0; i < 100; ++i) {
        clock.advanceSeconds(0.001);
        before.push_back(clock.wallTicks());
        give(kTrace, fmt::format("b{}\n", i));
    }
    EXPECT_TRUE(records->records().empty());
    clock.advanceSeconds(0.001);
    give(kWarning, "Buffer empty: had to jump from 10 to 20\n");
    std::vector<std::int64_t> after;
    for (int i = 0; i < 20; ++i) {
        clock.advanceSeconds(0.001);
        if (i == 5) give(kInfo, "meanwhile\n");
        after.push_back(clock.wallTicks());
        give(kTrace, fmt::format("a{}\n", i));
    }

    std::vector<std::string> expected{"around \"Buffer empty: had to jump from 10 to 20\"\n"};
    for (int i = 84; i < 100; ++i) expected.push_back(fmt::format("b{}\n", i));
    expected.push_back("Buffer empty: had to jump from 10 to 20\n");
    for (int i = 0; i < 16; ++i) {
        if (i == 5) expected.push_back("meanwhile\n");
        expected.push_back(fmt::format("a{}\n", i));
    }
    expected.push_back("");
    const auto got = records->records();
    std::vector<std::string> texts;
    for (const auto& r : got) texts.push_back(r.text);
    EXPECT_EQ(texts, expected);
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_EQ(got.front().level, kTraceStartMarker);
    EXPECT_EQ(got.front().timestamp, before[84]);
    EXPECT_EQ(got[17].level, kWarning);
    EXPECT_EQ(got.back().level, kTraceEndMarker);
    EXPECT_EQ(got.back().timestamp, after[15]);
    for (std::size_t i = 1; i < got.size(); ++i) EXPECT_GE(got[i].timestamp, got[i - 1].timestamp) << texts[i];
    // The records after the dump wait for the next problem.
    EXPECT_EQ(tracer.heldRecords(), 4);

    const auto text = lines->lines();
    ASSERT_EQ(text.size(), got.size());
    EXPECT_EQ(text.front(), "2021-03-05 03:00:00.585 --------Trace: around \"Buffer empty: had to jump from 10 to 20\"\n");
    EXPECT_EQ(text.back(), "2021-03-05 03:00:00.617 --------End trace: \n");
}

// A dump stays open for a second after its problem: what comes later waits in
// the ring. A problem written in an open dump brings none of its own, and a
// dump still open when the tracer goes is closed.
TEST_F(LogTracerTest, ADumpClosesASecondAfterItsProblemAndWhenTheTracerGoes) {
    give(kTrace, "b\n");
    give(kWarning, "Problem A\n");
    clock.advanceSeconds(0.5);
    give(kTrace, "a\n");
    give(kError, "Problem B\n");
    clock.advanceSeconds(0.6);
    give(kTrace, "later\n");
    EXPECT_EQ(levels(), (std::vector<std::int32_t>{kTraceStartMarker, kTrace, kWarning, kTrace, kError,
                                                   kTraceEndMarker}));
    EXPECT_EQ(records->records().back().timestamp, kNow + 10'000'000);  // Problem B's time
    EXPECT_EQ(tracer.heldRecords(), 1);

    {
        LogTracer going{clock};
        going.addSink(records);
        going.write(LogRecord(kTrace, "t\n", kNow));
        going.write(LogRecord(kCritical, "Problem C\n", kNow));
    }
    EXPECT_EQ(records->records().back().level, kTraceEndMarker);
    EXPECT_EQ(records->records().size(), 6u + 4u);
}

// A problem with nothing held comes alone, and its kind still brings a first
// dump once there is something to show.
TEST_F(LogTracerTest, WarningWithoutHeldTraceRecordsHasNoMarkersAndItsKindDumpsLater) {
    give(kCritical, "alone\n");
    EXPECT_EQ(levels(), std::vector<std::int32_t>{kCritical});

    give(kTrace, "t0\n");
    give(kWarning, "other\n");  // the budget's dump
    clock.advanceSeconds(2);
    give(kCritical, "alone\n");
    give(kTrace, "t1\n");
    give(kCritical, "alone\n");
    EXPECT_EQ(levels(), (std::vector<std::int32_t>{kCritical, kTraceStartMarker, kTrace, kWarning, kTraceEndMarker,
                                                   kCritical, kTraceStartMarker, kTrace, kCritical}));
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
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(levels(), (std::vector<std::int32_t>{kInfo, kDebug, kTraceStartMarker, kTrace, kTrace, kError}));
    EXPECT_EQ(std::string(got[3].text), "t1\n");
    EXPECT_EQ(std::string(got[4].text), "t2\n");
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
        const char* leftOut;  // what the opening marker adds to the problem it names
    };
    const Step steps[] = {
        {0, "t1\n", kWarning, "Buffer empty: had to jump from 10 to 20\n", true, ""},
        {100, "t2\n", kWarning, "Buffer empty: had to jump from 30 to 40 (12 repeats left out)\n", false, ""},
        {100, "", kError, "Another problem\n", true, "; 1 trace dumps left out"},  // new cause: t2 comes with it
        {300, "t3\n", kCritical, "Buffer empty: had to jump from -5.25 to 1,500\n", false, ""},  // signs, separators
        {699.9, "t4\n", kWarning, "Another problem\n", true, "; 1 trace dumps left out"},  // ten minutes on
        {701, "t5\n", kWarning, "Buffer empty: had to jump from 90 to 100\n", false, ""},
        {710, "t6\n", kWarning, "Buffer empty: had to jump from 1 to 2\n", false, ""},
        {710, "t7\n", kWarning, "Another problem\n", false, ""},  // held t5 to t7 wait for a due dump
        {720, "t8\n", kWarning, "A third problem\n", true, "; 3 trace dumps left out"},  // new cause: beyond the budget
        {1000, "t9\n", kWarning, "Another problem\n", false, ""},
        {1300, "t10\n", kWarning, "Buffer empty: had to jump from 3 to 4\n", true, "; 1 trace dumps left out"},
    };
    std::size_t seen = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(std::string(step.problem) + " at " + std::to_string(step.at));
        clock.set(kNow + static_cast<std::int64_t>(step.at * platform::kTicksPerSecond));
        if (step.trace[0] != '\0') give(kTrace, step.trace);
        give(step.level, step.problem);
        const auto got = records->records();
        // The first record a second after a dump's problem closes that dump.
        if (seen < got.size() && got[seen].level == kTraceEndMarker) ++seen;
        ASSERT_GT(got.size(), seen);
        const bool dumped = got[seen].level == kTraceStartMarker;
        EXPECT_EQ(dumped, step.dumps);
        if (dumped) {
            const std::string problem(step.problem);
            EXPECT_EQ(std::string(got[seen].text),
                      "around \"" + problem.substr(0, problem.size() - 1) + "\"" + step.leftOut + "\n");
            ASSERT_GE(got.size(), seen + 3);
            EXPECT_EQ(got[seen + 1].level, kTrace);
            EXPECT_EQ(tracer.heldRecords(), 0);
        }
        EXPECT_EQ(std::string(got.back().text), step.problem);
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
    // The last dump holds t9 and t10: its marker takes t9's time.
    ASSERT_GE(text.size(), 4u);
    EXPECT_EQ(text[text.size() - 4],
              "2021-03-05 03:16:40.000 --------Trace: around \"Buffer empty: had to jump from 3 to 4\"; 1 trace dumps "
              "left out\n");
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
    // The first dump, open for its next 16 trace records, takes in the first
    // of sixteen causes. Of the four others the first right after it finds
    // nothing held and waits; the next brings a dump that takes in two more,
    // and the one that waited brings the third and last. Then one at 600 s
    // and one at 1,200 s.
    EXPECT_EQ(counter->dumps, 3 + 2);
}

}  // namespace
