#include "app/shell.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using quendrix::ShellState;

class RecordingSink : public QuendrixLogger::LogSink {
public:
    void write(const char*, std::size_t) override {}
    void write(const QuendrixLogger::LogRecord& record) override { texts.emplace_back(record.text); }
    bool wantsText() const override { return false; }
    void flush() override {}
    std::vector<std::string> texts;
};

TEST(ConsoleHandler, HandledEventsLogAndRequestAStopOthersAreDeclined) {
    struct Case {
        std::uint32_t event;
        bool handled;
    };
    for (const Case c : {Case{0, true}, Case{1, true}, Case{2, true}, Case{6, true}, Case{3, false},
                         Case{4, false}, Case{5, false}}) {
        ShellState shell;
        auto sink = std::make_shared<RecordingSink>();
        {
            QuendrixLogger::Logger logger;
            logger.addSink(sink);
            logger.enable();
            shell.logger = &logger;
            EXPECT_EQ(quendrix::handleConsoleEvent(shell, c.event), c.handled) << c.event;
            shell.logger = nullptr;
            logger.shutdown();
        }
        EXPECT_EQ(shell.stopRequested.load(), c.handled) << c.event;
        EXPECT_EQ(shell.stopEvent.waitFor(0), c.handled) << c.event;
        EXPECT_EQ(shell.wakeEvent.waitFor(0), c.handled) << c.event;
        const std::vector<std::string> expected =
            c.handled ? std::vector<std::string>{"Received interrupt signal, shutting down\n"} : std::vector<std::string>{};
        EXPECT_EQ(sink->texts, expected) << c.event;
    }
}

TEST(ConsoleHandler, AnEventAfterTheLoggerIsGoneStillStopsWithoutLogging) {
    ShellState shell;
    EXPECT_TRUE(quendrix::handleConsoleEvent(shell, 0));
    EXPECT_TRUE(quendrix::handleConsoleEvent(shell, 0));
    EXPECT_TRUE(shell.stopRequested.load());
    // Two stop requests leave one pending wake-up for the main thread.
    EXPECT_TRUE(shell.stopEvent.waitFor(0));
    EXPECT_FALSE(shell.stopEvent.waitFor(0));
}

}  // namespace
