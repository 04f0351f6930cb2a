// The worker threads of the version 0, version 1-2 and version 3 decoders: the
// job hand-shake and every way of stopping.

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "codec/codec_test_support.h"
#include "codec/double_decoder.h"
#include "codec/float_decoder.h"
#include "codec/legacy_decoder.h"
#include "codec/v012_test_support.h"
#include "common/wait.h"
#include "platform/support/thread_state.h"

namespace {

using codectest::TestInstance;
using v012test::kStride;

std::vector<std::uint8_t> workerSeedArea() {
    std::vector<std::uint8_t> area(36);
    for (std::size_t k = 0; k < area.size(); ++k) area[k] = static_cast<std::uint8_t>(90 + 3 * (k % 18));
    return area;
}

// A decoder on a started stream at 320 kbit/s (version 2 for the decoders of
// versions 0 to 2); blocks decode with quad codes of 1.
template <class D>
struct WorkerFixture : v012test::DecoderFixture<D> {
    using Stage = typename D::WorkerStage;

    explicit WorkerFixture(typename D::WorkerHook hook = {}) : v012test::DecoderFixture<D>(std::move(hook)) {
        this->start(workerSeedArea(), 320);
    }
    void decode(const std::vector<std::int32_t>& ch0, const std::vector<std::int32_t>& ch1) {
        v012test::DecoderFixture<D>::decode(ch0, ch1, std::vector<std::int32_t>(ch0.size(), 1));
    }
};

template <class D>
class DecoderWorker : public ::testing::Test {};
using Decoders = ::testing::Types<LegacyDecoder, DoubleDecoder, FloatDecoder>;
TYPED_TEST_SUITE(DecoderWorker, Decoders);

TYPED_TEST(DecoderWorker, EmptyJobCompletesTheHandShake) {
    WorkerFixture<TypeParam> f;
    f.sumSquares = 5.0f;
    f.decode({}, {});
    EXPECT_EQ(f.sumSquares, 0.0f);
    EXPECT_EQ(f.count, 0u);
    EXPECT_EQ(f.planes[0], -7.0f);
    EXPECT_TRUE(f.instance.waitForLog("Running decoder worker: 0 samples to decode"));
}

TYPED_TEST(DecoderWorker, ChannelOneOnTheWorkerEqualsChannelZero) {
    WorkerFixture<TypeParam> f;
    // Both channels start from the same seeds and get the same codes.
    f.state().histories[1] = f.state().histories[0];
    f.state().steps[1] = f.state().steps[0];
    std::vector<std::int32_t> codes(400);
    for (std::size_t i = 0; i < codes.size(); ++i) codes[i] = static_cast<std::int32_t>(i * 7 % 9) - 4;
    f.decode(codes, codes);
    for (std::size_t i = 0; i < codes.size(); ++i) ASSERT_EQ(f.planes[i], f.planes[kStride + i]) << i;
    EXPECT_EQ(f.state().steps[0].energy, f.state().steps[1].energy);
    EXPECT_EQ(f.state().histories[0].writeIndex, f.state().histories[1].writeIndex);
    EXPECT_EQ(f.count, 800u);
    EXPECT_GT(f.sumSquares, 0.0f);
}

TYPED_TEST(DecoderWorker, StopsWhileWaitingWithoutTheStoppedLine) {
    WorkerFixture<TypeParam> f;
    ASSERT_TRUE(f.instance.waitForLog("Starting decoder worker thread"));
    f.decoder.reset();
    EXPECT_FALSE(codectest::contains(f.instance.drainTexts(), "Decoder worker thread stopped"));
}

TYPED_TEST(DecoderWorker, StopAtTheEndOfAJobLogsTheStoppedLine) {
    using Stage = typename WorkerFixture<TypeParam>::Stage;
    WorkerFixture<TypeParam> f([](const TypeParam& d, Stage stage) {
        if (stage != Stage::kJobDone) return;
        qxtest::waitUntil([&d] { return !d.isRunning(); });
    });
    f.decode(std::vector<std::int32_t>(16, 1), std::vector<std::int32_t>(16, -1));
    f.decoder.reset();
    EXPECT_TRUE(codectest::contains(f.instance.drainTexts(), "Decoder worker thread stopped"));
}

TYPED_TEST(DecoderWorker, StopInTheWindowBeforeTheWaitIsNotLost) {
    // The worker has passed its running test and is about to wait when the stop
    // (flag cleared, semaphores cancelled with nobody waiting) comes.
    // The stop waits until the worker is there: right after the job's done
    // post the worker may not yet have tested the flag, and a stop that came
    // then would end the loop through that test instead.
    using Stage = typename WorkerFixture<TypeParam>::Stage;
    int calls = 0;
    std::atomic<bool> inWindow{false};
    const pid_t stopper = ::gettid();
    WorkerFixture<TypeParam> f([&calls, &inWindow, stopper](const TypeParam& d, Stage stage) {
        if (stage != Stage::kBeforeWait || ++calls < 2) return;
        inWindow.store(true);
        qxtest::waitUntil([&d] { return !d.isRunning(); });
        // The cancels have passed once the stopper is blocked in the join.
        platformtest::waitUntilBlockedIn(stopper, platformtest::kFutexCalls);
    });
    f.decode(std::vector<std::int32_t>(16, 0), std::vector<std::int32_t>(16, 0));
    qxtest::waitUntil([&inWindow] { return inWindow.load(); });
    const auto started = std::chrono::steady_clock::now();
    f.decoder.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(calls, 2);
    EXPECT_FALSE(codectest::contains(f.instance.drainTexts(), "Decoder worker thread stopped"));
}

TYPED_TEST(DecoderWorker, BuildAndDropManyTimes) {
    TestInstance instance;
    auto context = std::make_unique<DecodeContext>();
    auto stream = std::make_unique<DoublePrecisionStreamState>();
    std::vector<float> planes(kStride * 5, -7.0f);
    std::vector<std::int32_t> codes(32, 1);
    for (int i = 0; i < 200; ++i) {
        auto decoder = std::make_unique<TypeParam>(&instance.config);
        if (i % 2 == 0) {
            v012test::startStream(*decoder, *context, *stream, workerSeedArea(), 320);
            float sum = 0.0f;
            std::uint32_t count = 0;
            v012test::decodeBlock(*decoder, ResidualSymbols{codes.data(), codes.data(), codes.data()},
                                  PlaneSet{planes.data(), kStride}, 32, &sum, &count, *context, *stream);
            ASSERT_EQ(count, 64u);
            // Channel 1, the worker's half, is decoded and equals channel 0 (both
            // channels have the same seeds and codes).
            for (std::size_t s = 0; s < 32; ++s) {
                ASSERT_NE(planes[kStride + s], -7.0f) << i << " " << s;
                ASSERT_EQ(planes[kStride + s], planes[s]) << i << " " << s;
            }
            planes.assign(planes.size(), -7.0f);
        }
    }
}

}  // namespace
