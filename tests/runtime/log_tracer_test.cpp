#include "runtime/log_tracer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "runtime/support/log_test_support.h"

namespace {

using namespace QuendrixLogger;
using logtest::RecordingSink;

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

}  // namespace
