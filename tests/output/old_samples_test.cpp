// The display histories: storage and positions of the hook's writes, growth
// of the ring from a reader's request through its commit, pins that hold a
// commit back, the column events, and one writer against ten readers that pin,
// copy, anchor and ask for longer windows while the ring grows.

#include "output/old_samples.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <numeric>
#include <random>
#include <thread>
#include <vector>

#include "output/interface_sample_hook.h"
#include "dsp/support/composite_values.h"
#include "platform/aligned.h"
#include "platform/support/thread_state.h"

namespace {

using outtest::kRate;

std::shared_ptr<OldSamples> makeHistory(bool waiting = true) {
    return platform::alignedShared<OldSamples>(kRate, waiting);
}

// Samples whose stored values (x 32768) count up from `first`.
std::vector<float> ramp(std::int64_t first, std::int32_t count) {
    std::vector<float> samples(static_cast<std::size_t>(count));
    for (std::int32_t i = 0; i < count; ++i) {
        samples[i] = static_cast<float>(first + i) / 32'768.0f;
    }
    return samples;
}

TEST(OldSamples, FreshHistory) {
    const auto history = makeHistory();
    EXPECT_EQ(history->length(), 52'672);
    EXPECT_EQ(history->capacity(), 52'672);
    EXPECT_EQ(history->sampleRate(), kRate);
    EXPECT_EQ(history->channelCount(), 1);
    EXPECT_EQ(history->oversamplingFactor, 1);
    EXPECT_EQ(history->triggerShifts[30], -1);
    EXPECT_EQ(history->previousWindowStarts[0], -1);
    std::vector<float> all(52'672);
    ASSERT_TRUE(history->readWindow(0, 0, 52'672, all.data()));
    EXPECT_TRUE(std::all_of(all.begin(), all.end(), [](float v) { return v == 1e-11f; }));
    EXPECT_FALSE(history->readWindow(0, 0, 52'673, all.data()));  // longer than the ring
}

TEST(OldSamples, HookWritesScaledSamplesAndWraps) {
    const auto history = makeHistory();
    InterfaceSampleHook hook(history);
    const std::vector<float> block = ramp(1, 75'000);
    hook.process(block.data(), 75'000);
    EXPECT_EQ(history->writePosition(), 22'328);
    EXPECT_EQ(history->displayPosition(), 22'328);
    EXPECT_EQ(history->wrapCount(), 1);

    // The newest 52,672 samples end at the write position, index arithmetic
    // wrapping both ways.
    std::vector<float> window(52'672);
    ASSERT_TRUE(history->readWindow(3, 22'328 - 52'672, 52'672, window.data()));
    for (std::int32_t i = 0; i < 52'672; ++i) {
        ASSERT_EQ(window[i], static_cast<float>(75'000 - 52'672 + 1 + i)) << i;
    }
    std::vector<float> two(2);
    ASSERT_TRUE(history->readWindow(3, 22'327 + 3 * 52'672, 2, two.data()));
    EXPECT_EQ(two, (std::vector<float>{75'000.0f, 75'000.0f - 52'671.0f}));

    EXPECT_EQ(history->takeWrittenCount(), 75'000);
    EXPECT_EQ(history->wrapCount(), 0);
    const std::vector<float> more = ramp(0, 100);
    hook.process(more.data(), 100);
    EXPECT_EQ(history->takeWrittenCount(), 100);
}

TEST(OldSamples, GrowthIsCommittedByTheNextAnchoring) {
    struct Case {
        std::int32_t requested;
        std::int32_t grown;
    };
    for (const Case c : {Case{70'000, 98'688}, Case{70'016, 98'704}, Case{50'000'000, 4'222'992}}) {
        SCOPED_TRACE(c.requested);
        const auto history = makeHistory();
        const std::vector<float> first = ramp(1, 30'000);
        history->write(first.data(), 30'000);
        history->reserveWindow(c.requested);
        EXPECT_EQ(history->requestedLength(), std::min(c.requested, OldSamples::kMaxRequestedLength));
        history->reserveWindow(1'000);  // never lowered
        EXPECT_EQ(history->requestedLength(), std::min(c.requested, OldSamples::kMaxRequestedLength));
        EXPECT_EQ(history->capacity(), 52'672);  // the writer switches at its next block

        const std::vector<float> second = ramp(30'001, 30'000);
        history->write(second.data(), 30'000);
        EXPECT_TRUE(history->growthPending());
        EXPECT_EQ(history->capacity(), c.grown);
        EXPECT_EQ(history->length(), 52'672);  // still wrapping at the old length
        EXPECT_EQ(history->writePosition(), 60'000 - 52'672);

        history->anchorColumn(4);
        EXPECT_FALSE(history->growthPending());
        EXPECT_EQ(history->length(), c.grown);
        EXPECT_EQ(history->columnPosition(4), 60'000 - 52'672);

        // Old samples kept their indices; beyond the old length the ring holds
        // 1e-11 until the writer gets there.
        std::vector<float> window(4);
        ASSERT_TRUE(history->readWindow(4, 52'670, 4, window.data()));
        EXPECT_EQ(window, (std::vector<float>{52'671.0f, 52'672.0f, 1e-11f, 1e-11f}));
        ASSERT_TRUE(history->readWindow(4, -2, 3, window.data()));
        EXPECT_EQ(window[0], 1e-11f);
        EXPECT_EQ(window[2], 52'673.0f);
    }
}

TEST(OldSamples, PinnedOldRingHoldsTheCommitBack) {
    const auto history = makeHistory();
    const std::vector<float> block = ramp(1, 1'000);
    history->write(block.data(), 1'000);
    {
        OldSamples::Pin pin = history->pin(7);  // pins the ring about to be replaced
        history->reserveWindow(70'000);
        history->write(block.data(), 1'000);
        ASSERT_TRUE(history->growthPending());
        const std::vector<float> later = ramp(5'000, 10);
        history->write(later.data(), 10);  // into the new ring only
        history->anchorColumn(2);
        EXPECT_TRUE(history->growthPending());
        EXPECT_EQ(history->length(), 52'672);
        EXPECT_EQ(history->columnPosition(2), 2'010);  // the anchor is still set
        std::vector<float> window(3);
        ASSERT_TRUE(pin.read(1'999, 3, window.data()));  // the old storage, as the growth left it
        EXPECT_EQ(window, (std::vector<float>{1'000.0f, 1e-11f, 1e-11f}));
        ASSERT_TRUE(history->readWindow(8, 1'999, 3, window.data()));
        EXPECT_EQ(window, (std::vector<float>{1'000.0f, 5'000.0f, 5'001.0f}));
    }
    history->anchorColumn(2);
    EXPECT_FALSE(history->growthPending());
    EXPECT_EQ(history->length(), 98'688);
}

TEST(OldSamples, AnchoringMovesOnlyItsColumn) {
    const auto history = makeHistory();
    const std::vector<float> block = ramp(1, 500);
    history->write(block.data(), 500);
    history->anchorColumn(0);
    history->write(block.data(), 500);
    EXPECT_EQ(history->anchorColumn(30), 1'000);
    EXPECT_EQ(history->columnPosition(0), 500);
    EXPECT_EQ(history->columnPosition(30), 1'000);
    EXPECT_EQ(history->columnPosition(15), 0);
}

TEST(OldSamples, EveryBlockSetsAllColumnEvents) {
    const auto history = makeHistory(true);
    for (int c = 0; c < OldSamples::kColumns; ++c) {
        EXPECT_FALSE(history->waitForSamples(c, 0));
    }
    history->write(nullptr, 0);  // an empty block still counts
    for (int c = 0; c < OldSamples::kColumns; ++c) {
        EXPECT_TRUE(history->waitForSamples(c, 0)) << c;
        EXPECT_FALSE(history->waitForSamples(c, 0)) << c;  // auto-reset
    }

    // A waiting reader wakes with the next block.
    std::atomic<bool> woke{false};
    std::atomic<pid_t> readerTid{0};
    std::thread reader([&] {
        readerTid = ::gettid();
        woke = history->waitForSamples(5, 5'000);
    });
    // The write comes once the reader waits.
    while (readerTid.load() == 0) std::this_thread::yield();
    platformtest::waitUntilBlockedIn(readerTid.load(), platformtest::kFutexCalls);
    const std::vector<float> block(64, 0.5f);
    history->write(block.data(), 64);
    reader.join();
    EXPECT_TRUE(woke);

    const auto quiet = makeHistory(false);
    quiet->write(block.data(), 64);
    EXPECT_FALSE(quiet->waitForSamples(0, 10));
    EXPECT_EQ(quiet->displayPosition(), 64);
}

TEST(OldSamples, OneWriterAndTenReadersThroughGrowths) {
    const auto history = makeHistory(true);
    InterfaceSampleHook hook(history);
    constexpr std::int32_t kBlock = 1'024;
    constexpr std::int64_t kBlocks = 3'000;
    std::atomic<std::int64_t> written{0};
    std::atomic<bool> done{false};
    std::atomic<std::int64_t> checkedWindows{0};
    std::atomic<int> badWindows{0};

    std::thread writer([&] {
        std::vector<float> block(kBlock);
        for (std::int64_t b = 0; b < kBlocks; ++b) {
            for (std::int32_t i = 0; i < kBlock; ++i) {
                // Stored values count 1, 2, 3, ... (exact in floats up to 2^24).
                block[i] = static_cast<float>(b * kBlock + i + 1) / 32'768.0f;
            }
            hook.process(block.data(), kBlock);
            written.store((b + 1) * kBlock);
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        done = true;
    });

    std::vector<std::thread> readers;
    for (int r = 0; r < 10; ++r) {
        readers.emplace_back([&, r] {
            std::mt19937 engine(static_cast<unsigned>(r));
            std::vector<float> window(200'000);
            std::int32_t asked = 0;
            while (!done) {
                const int column = r * 3;
                history->waitForSamples(column, 20);
                if (engine() % 50 == 0 && asked < 300'000) {
                    asked += 30'000 + static_cast<std::int32_t>(engine() % 20'000);
                    history->reserveWindow(asked);
                }
                // Counted before the anchoring: every block written after the
                // window's end was fixed counts towards a lap.
                const std::int64_t before = written.load();
                const std::int32_t end = history->anchorColumn(column);
                const std::int32_t length = history->length();
                const std::int32_t count = std::min<std::int32_t>(length / 2, 4'096 + static_cast<std::int32_t>(engine() % 60'000));
                if (!history->readWindow(column, end - count, count, window.data())) {
                    continue;
                }
                // A reader lapped by the writer has no claim on its window.
                if (written.load() - before > length - count - 2 * kBlock) {
                    continue;
                }
                // Runs of consecutive values, apart from never-written slots and
                // whole blocks that met a commit and were dropped.
                for (std::int32_t i = 1; i < count; ++i) {
                    const float a = window[i - 1], b = window[i];
                    if (a == 1e-11f || b == 1e-11f) continue;
                    const auto step = static_cast<std::int64_t>(b) - static_cast<std::int64_t>(a);
                    if (step <= 0 || (step - 1) % kBlock != 0) {
                        ++badWindows;
                        break;
                    }
                }
                ++checkedWindows;
            }
        });
    }
    writer.join();
    for (auto& reader : readers) {
        reader.join();
    }
    EXPECT_EQ(badWindows.load(), 0);
    EXPECT_GT(checkedWindows.load(), 100);
    EXPECT_GT(history->length(), 52'672);  // it grew and committed along the way
}

}  // namespace
