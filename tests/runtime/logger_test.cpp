#include "runtime/logger.h"
#include "runtime/log_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/log_capture.h"
#include "common/wait.h"
#include "runtime/support/log_test_support.h"

namespace {

using namespace QuendrixLogger;
using logtest::GateSink;
using qxtest::RecordingSink;

// 2021-03-05 03:00:00 UTC.
constexpr std::int64_t kMarch5At3 = 1614913200;

TEST(LogQueue, HoldsExactly256RecordsInOrderWithoutLocking) {
    auto queue = std::make_unique<LogQueue>();
    EXPECT_TRUE(queue->is_lock_free());
    for (int i = 0; i < 256; ++i) ASSERT_TRUE(queue->push(LogRecord(i, "", 0))) << i;
    EXPECT_FALSE(queue->push(LogRecord(999, "", 0)));

    LogRecord out;
    ASSERT_TRUE(queue->pop(out));
    EXPECT_EQ(out.level, 0);
    EXPECT_TRUE(queue->push(LogRecord(256, "", 0)));
    EXPECT_FALSE(queue->push(LogRecord(999, "", 0)));
    for (int i = 1; i <= 256; ++i) {
        ASSERT_TRUE(queue->pop(out));
        EXPECT_EQ(out.level, i);
    }
    EXPECT_TRUE(queue->empty());
}

TEST(LogRecord, DefaultRecordIsEmptyAndStampedNow) {
    const std::int64_t before = platform::wallTicks100ns();
    const LogRecord record;
    EXPECT_EQ(record.level, 0);
    for (char c : record.text) ASSERT_EQ(c, '\0');
    EXPECT_GE(record.timestamp, before);
    EXPECT_LE(record.timestamp, platform::wallTicks100ns());
}

// In place, a record is with the sink before the log call returns, from the
// logging thread; after shutdown nothing more gets through.
TEST(LoggerInPlace, HandsEachRecordOverBeforeTheCallReturns) {
    struct ThreadSink final : RecordingSink {
        void write(const LogRecord& record) override {
            writers.push_back(std::this_thread::get_id());
            RecordingSink::write(record);
        }
        std::vector<std::thread::id> writers;
    };
    auto sink = std::make_shared<ThreadSink>();
    Logger logger(Delivery::kInPlace);
    logger.addSink(sink);
    logger.enable();
    logger.warning("first {}", 1);
    EXPECT_EQ(sink->texts(), std::vector<std::string>{"first 1"});
    std::thread([&] { logger.error("from another thread"); }).join();
    ASSERT_EQ(sink->writers.size(), 2u);
    EXPECT_EQ(sink->writers[0], std::this_thread::get_id());
    EXPECT_NE(sink->writers[1], std::this_thread::get_id());
    logger.shutdown();
    EXPECT_TRUE(logger.stopped());
    logger.warning("too late");
    EXPECT_EQ(sink->texts().size(), 2u);
}

// Runs `calls` against an enabled logger with one record sink and returns what reached it.
template <typename Calls>
std::vector<LogRecord> loggedRecords(Calls calls) {
    auto sink = std::make_shared<RecordingSink>(false);
    {
        Logger logger;
        logger.addSink(sink);
        logger.enable();
        calls(logger);
        logger.shutdown();  // everything queued before the stop is dispatched
    }
    return sink->records();
}

TEST(LogCall, TextIsCutTo510CharactersAndEndsInOneAddedLineFeed) {
    struct Case {
        const char* name;
        std::string text;
        std::string stored;
    };
    const std::vector<Case> cases = {
        {"empty", "", "\n"},
        {"short", "Quendrix stopping.", "Quendrix stopping.\n"},
        {"510 characters", std::string(510, 'a'), std::string(510, 'a') + "\n"},
        {"511 characters", std::string(511, 'b'), std::string(510, 'b') + "\n"},
        {"600 characters", std::string(599, 'c') + "Z", std::string(510, 'c') + "\n"},
        {"own line feed", "ends\n", "ends\n\n"},
        {"braces in a runtime text", "{} {:d} }{", "{} {:d} }{\n"},
    };
    const auto records = loggedRecords([&](Logger& logger) {
        for (const auto& c : cases) logger.log(kInfo, "{}", c.text);
    });
    ASSERT_EQ(records.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(std::string(records[i].text), cases[i].stored) << cases[i].name;
        EXPECT_EQ(records[i].level, kInfo) << cases[i].name;
    }
}

TEST(LogCall, FormatsArgumentsAndStampsLevelAndTime) {
    const std::int64_t before = platform::wallTicks100ns();
    const auto records = loggedRecords([](Logger& logger) {
        logger.log(kDebug, "{:02d}-{}-{:.1f}", 7, "ab", 1.5);
        logger.warning("w {}", 1u);
        logger.error("e {}", std::uint64_t{18446744073709551615u});
        logger.critical("c {} {}", true, std::string("s"));
    });
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(std::string(records[0].text), "07-ab-1.5\n");
    EXPECT_EQ(records[0].level, kDebug);
    EXPECT_EQ(std::string(records[1].text), "w 1\n");
    EXPECT_EQ(records[1].level, kWarning);
    EXPECT_EQ(std::string(records[2].text), "e 18446744073709551615\n");
    EXPECT_EQ(records[2].level, kError);
    EXPECT_EQ(std::string(records[3].text), "c true s\n");
    EXPECT_EQ(records[3].level, kCritical);
    for (const auto& r : records) {
        EXPECT_GE(r.timestamp, before);
        EXPECT_LE(r.timestamp, platform::wallTicks100ns());
    }
}

TEST(LineFormat, DateTimeMillisecondsLevelNameAndText) {
    logtest::ScopedTimeZone utc("UTC");
    const std::int64_t at = logtest::ticksOfSeconds(kMarch5At3);
    struct Case {
        std::int32_t level;
        std::int64_t ticks;
        std::string text;
        std::string line;
    };
    const std::string longText = std::string(510, 'x') + "\n";
    const std::vector<Case> cases = {
        {0, at + 1'230'000, "d\n", "2021-03-05 03:00:00.123    debug: d\n"},
        {1, at + 1'230'000, "t\n", "2021-03-05 03:00:00.123    trace: t\n"},
        {2, at + 1'230'000, "Quendrix stopping.\n", "2021-03-05 03:00:00.123     info: Quendrix stopping.\n"},
        {3, at + 1'230'000, "w\n", "2021-03-05 03:00:00.123  warning: w\n"},
        {4, at + 1'230'000, "e\n", "2021-03-05 03:00:00.123    error: e\n"},
        {5, at + 1'230'000, "c\n", "2021-03-05 03:00:00.123 critical: c\n"},
        {6, at, "", "2021-03-05 03:00:00.000 --------Shutdown: \n"},
        {7, at, "", "2021-03-05 03:00:00.000 --------Trace: \n"},
        {8, at, "", "2021-03-05 03:00:00.000 --------End trace: \n"},
        // Milliseconds are truncated, never rounded up into the next second.
        {2, at + 9'999'999, "m\n", "2021-03-05 03:00:00.999     info: m\n"},
        {2, at - 1, "m\n", "2021-03-05 02:59:59.999     info: m\n"},
        {2, logtest::ticksOfSeconds(1609459199) + 5'000, "y\n", "2020-12-31 23:59:59.000     info: y\n"},
        // A text without its line feed gets one; an unknown level prints no name.
        {2, at, "no feed", "2021-03-05 03:00:00.000     info: no feed\n"},
        {42, at, "x\n", "2021-03-05 03:00:00.000 : x\n"},
        // 34 characters of prefix leave room for 476 of the text before the line feed.
        {2, at, longText, "2021-03-05 03:00:00.000     info: " + std::string(476, 'x') + "\n"},
    };
    LogSinker sinker;
    for (const auto& c : cases) {
        std::size_t length = 0;
        const char* line = sinker.formatLine(LogRecord(c.level, c.text.c_str(), c.ticks), length);
        EXPECT_EQ(std::string(line), c.line) << "level " << c.level;
        EXPECT_EQ(length, c.line.size()) << "level " << c.level;
    }
    std::size_t length = 0;
    sinker.formatLine(LogRecord(2, longText.c_str(), at), length);
    EXPECT_EQ(length, 511u);
}

// Gives tests the sinker's line buffer.
class ProbeSinker : public LogSinker {
public:
    char* line() { return line_; }
};

// A text sink that records its line and then overwrites the sinker's buffer.
class ScribblingSink : public LogSink {
public:
    explicit ScribblingSink(ProbeSinker& owner) : owner_(owner) {}
    void write(const char* text, std::size_t) override {
        seen = text;
        std::strcpy(owner_.line(), "scribbled\n");
    }
    void write(const LogRecord&) override {}
    bool wantsText() const override { return true; }
    void flush() override {}
    std::string seen;

private:
    ProbeSinker& owner_;
};

TEST(Dispatch, FormatsTheLineOnceForAllTextSinksAndNotAtAllForRecordSinks) {
    logtest::ScopedTimeZone utc("UTC");
    ProbeSinker sinker;
    auto scribbler = std::make_shared<ScribblingSink>(sinker);
    auto second = std::make_shared<RecordingSink>(true);
    auto records = std::make_shared<RecordingSink>(false);
    sinker.addSink(scribbler);
    sinker.addSink(records);
    sinker.addSink(second);

    sinker.dispatch(LogRecord(kInfo, "hello\n", logtest::ticksOfSeconds(kMarch5At3)));
    EXPECT_EQ(scribbler->seen, "2021-03-05 03:00:00.000     info: hello\n");
    // Formatted again, the second sink would see the line, not what the first one left.
    ASSERT_EQ(second->lines().size(), 1u);
    EXPECT_EQ(std::string(second->lines()[0].c_str()), "scribbled\n");
    ASSERT_EQ(records->records().size(), 1u);
    EXPECT_EQ(std::string(records->records()[0].text), "hello\n");

    // With no text sink taking it, the record is not formatted at all.
    ProbeSinker quiet;
    auto recordOnly = std::make_shared<RecordingSink>(false);
    auto tooHigh = std::make_shared<RecordingSink>(true, kError);
    quiet.addSink(recordOnly);
    quiet.addSink(tooHigh);
    std::strcpy(quiet.line(), "untouched");
    quiet.dispatch(LogRecord(kWarning, "w\n", 0));
    EXPECT_STREQ(quiet.line(), "untouched");
    EXPECT_EQ(recordOnly->records().size(), 1u);
    EXPECT_TRUE(tooHigh->lines().empty());
}

TEST(Dispatch, SinksBelowTheirMinimumLevelAreSkipped) {
    LogSinker sinker;
    auto fromInfo = std::make_shared<RecordingSink>(false, kInfo);
    auto fromWarning = std::make_shared<RecordingSink>(false, kWarning);
    sinker.addSink(fromInfo);
    sinker.addSink(fromWarning);
    struct Case {
        std::int32_t level;
        std::size_t info, warning;
    };
    for (const Case& c : {Case{kWarning, 1, 1}, Case{kTrace, 0, 0}, Case{kInfo, 1, 0}, Case{kCritical, 1, 1}}) {
        const std::size_t infoBefore = fromInfo->count(), warningBefore = fromWarning->count();
        sinker.dispatch(LogRecord(c.level, "x\n", 0));
        EXPECT_EQ(fromInfo->count() - infoBefore, c.info) << "level " << c.level;
        EXPECT_EQ(fromWarning->count() - warningBefore, c.warning) << "level " << c.level;
    }
}

TEST(Logger, CallsBeforeEnableAndAfterShutdownAreDropped) {
    auto sink = std::make_shared<RecordingSink>(false);
    Logger logger;
    logger.addSink(sink);
    EXPECT_FALSE(logger.enabled());
    for (int i = 0; i < 10; ++i) logger.log(kCritical, "early {}", i);
    logger.enable();
    logger.log(kInfo, "late");
    logger.shutdown();
    EXPECT_FALSE(logger.enabled());
    EXPECT_TRUE(logger.stopped());
    logger.log(kCritical, "after");
    logger.shutdown();  // a second shutdown finds no consumer

    const auto records = sink->records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(std::string(records[0].text), "late\n");
}

TEST(Logger, StopRecordEndsTheConsumerAndWhatFollowsNeverReachesASink) {
    auto gate = std::make_shared<GateSink>();
    auto after = std::make_shared<RecordingSink>(false);
    {
        Logger logger;
        logger.addSink(gate);
        logger.addSink(after);
        logger.enable();
        logger.log(kInfo, "first");
        ASSERT_TRUE(gate->waitUntilEntered(std::chrono::seconds(5)));
        // Queued while the consumer is busy: the stop record, then one more.
        logger.log(kShutdownMarker, "");
        logger.log(kInfo, "behind");
        gate->open();
        ASSERT_TRUE(qxtest::waitUntil([&] { return logger.stopped(); }));
        EXPECT_TRUE(logger.enabled());
        logger.log(kInfo, "later");

        // Once the consumer has stopped, shutdown has nothing to wait for.
        const auto start = std::chrono::steady_clock::now();
        logger.shutdown();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
    }
    EXPECT_EQ(gate->texts(), std::vector<std::string>{"first\n"});
    ASSERT_EQ(after->records().size(), 1u);
    EXPECT_EQ(std::string(after->records()[0].text), "first\n");
}

// A sink that blocks keeps the consumer past shutdown's wait, and the queue is
// full, so the stop record itself is lost. Shutdown still returns, the consumer
// still stops, and the logger's destruction waits for it instead of leaving it
// to run on a destroyed logger.
TEST(Logger, ShutdownWithBlockedSinkAndFullQueueReturnsAndTheConsumerIsJoined) {
    auto gate = std::make_shared<GateSink>();
    auto after = std::make_shared<RecordingSink>(false);
    auto logger = std::make_unique<Logger>();
    logger->addSink(gate);
    logger->addSink(after);
    logger->enable();
    logger->log(kInfo, "first");
    ASSERT_TRUE(gate->waitUntilEntered(std::chrono::seconds(5)));
    for (int i = 0; i < 300; ++i) logger->log(kInfo, "n{}", i);  // 256 fit, the rest are lost

    const auto start = std::chrono::steady_clock::now();
    logger->shutdown();
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(1900));
    EXPECT_LT(waited, std::chrono::seconds(10));
    EXPECT_FALSE(logger->stopped());

    std::thread opener([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        gate->open();
    });
    logger.reset();  // joins the consumer once the sink lets go
    opener.join();

    // Besides the queued records, one line tells of the 44 the full queue refused.
    std::vector<std::string> texts = gate->texts();
    ASSERT_EQ(std::count(texts.begin(), texts.end(), "44 log lines dropped\n"), 1);
    texts.erase(std::find(texts.begin(), texts.end(), "44 log lines dropped\n"));
    ASSERT_EQ(texts.size(), 257u);
    EXPECT_EQ(texts[0], "first\n");
    for (int i = 0; i < 256; ++i) EXPECT_EQ(texts[i + 1], fmt::format("n{}\n", i));
    EXPECT_EQ(after->records().size(), 258u);
}

// Records lost to a full queue are counted, and the count reaches the sinks as
// soon as the consumer gets to it, while the logger runs. The report takes the
// time of the record before it: records still queued behind it are older than
// the moment it is made, and the file must not go back in time.
TEST(Logger, RecordsLostToAFullQueueAreCountedAndReported) {
    auto gate = std::make_shared<GateSink>();
    auto stamped = std::make_shared<RecordingSink>(false);
    auto after = std::make_shared<qxtest::RecordingSink>();
    Logger logger;
    logger.addSink(gate);
    logger.addSink(stamped);
    logger.addSink(after);
    logger.enable();
    logger.log(kInfo, "first");
    ASSERT_TRUE(gate->waitUntilEntered(std::chrono::seconds(5)));
    for (int i = 0; i < 300; ++i) logger.log(kInfo, "n{}", i);
    EXPECT_EQ(logger.droppedRecords(), 44u);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    gate->open();
    ASSERT_TRUE(after->waitFor("44 log lines dropped"));
    ASSERT_TRUE(after->waitFor("n255"));
    EXPECT_EQ(logger.droppedRecords(), 0u);
    std::vector<std::string> kept;
    for (const auto& e : after->entries()) {
        if (e.text == "44 log lines dropped") {
            EXPECT_EQ(e.level, kWarning);
        } else {
            kept.push_back(e.text);
        }
    }
    ASSERT_EQ(kept.size(), 257u);
    EXPECT_EQ(kept.back(), "n255");
    const auto records = stamped->records();
    for (std::size_t i = 1; i < records.size(); ++i) {
        EXPECT_GE(records[i].timestamp, records[i - 1].timestamp) << records[i].text << " after " << records[i - 1].text;
    }

    // Nothing lost since: no further report.
    logger.log(kInfo, "later");
    ASSERT_TRUE(after->waitFor("later"));
    EXPECT_EQ(after->count("log lines dropped"), 1u);
}

// The lines a user must find at start wait for a queue that a slow sink keeps
// full, where any other line is lost.
TEST(Logger, AStartUpLineWaitsForRoomWhereOtherLinesAreLost) {
    auto gate = std::make_shared<GateSink>();
    auto after = std::make_shared<qxtest::RecordingSink>();
    Logger logger;
    logger.addSink(gate);
    logger.addSink(after);
    logger.enable();
    logger.log(kInfo, "first");
    ASSERT_TRUE(gate->waitUntilEntered(std::chrono::seconds(5)));
    for (int i = 0; i < 300; ++i) logger.log(kInfo, "n{}", i);
    std::thread opener([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        gate->open();
    });
    logger.logWaitingForRoom(kInfo, "Open web interface: http://127.0.0.1:{}/", 8080);
    opener.join();
    ASSERT_TRUE(after->waitFor("44 log lines dropped"));
    ASSERT_TRUE(after->waitFor("Open web interface: http://127.0.0.1:8080/"));
}

TEST(Logger, RecordsOfEachThreadKeepTheirOrder) {
    auto sink = std::make_shared<RecordingSink>(false);
    constexpr int kThreads = 8;
    constexpr int kPerThread = 200;
    {
        Logger logger;
        logger.addSink(sink);
        logger.enable();
        std::vector<std::thread> producers;
        for (int t = 0; t < kThreads; ++t) {
            producers.emplace_back([&logger, t] {
                for (int i = 0; i < kPerThread; ++i) {
                    logger.log(kInfo, "{} {}", t, i);
                    if (i % 16 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
            });
        }
        for (auto& p : producers) p.join();
        logger.shutdown();
    }
    std::vector<int> last(kThreads, -1);
    const auto records = sink->records();
    EXPECT_FALSE(records.empty());
    for (const auto& r : records) {
        // Records the full queue refused are only counted.
        if (std::string(r.text).find(" log lines dropped") != std::string::npos) continue;
        int t = -1, i = -1;
        ASSERT_EQ(std::sscanf(r.text, "%d %d", &t, &i), 2);
        ASSERT_GE(t, 0);
        ASSERT_LT(t, kThreads);
        EXPECT_GT(i, last[t]);
        last[t] = i;
    }
}

}  // namespace
