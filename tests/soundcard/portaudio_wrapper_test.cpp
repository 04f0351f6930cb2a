// The wrapper thread through which every PortAudio call passes: requests from
// many threads, its start, bare codes, and a re-initialisation under a running
// stream.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "common/wait.h"
#include "soundcard/support/jack_fixture.h"

namespace {

using sctest::JackTest;
using namespace std::chrono_literals;

TEST_F(JackTest, RequestsFromFourThreadsAreServedOneAtATime) {
    PortaudioWrapper& wrapper = PortaudioWrapper::instance();
    const std::uint64_t before = wrapper.served();
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&wrapper, &wrong, t] {
            for (int i = 0; i < 1000; ++i) {
                switch ((i + t) % 4) {
                    case 0:
                        if (wrapper.getDeviceCount() != 1) ++wrong;
                        break;
                    case 1: {
                        const PaDeviceInfo* info = wrapper.getDeviceInfo(0);
                        if (info == nullptr || std::strcmp(info->name, "system") != 0) ++wrong;
                        break;
                    }
                    case 2:
                        if (wrapper.getDeviceInfo(7) != nullptr) ++wrong;
                        break;
                    default: {
                        PaStreamParameters mono{0, 1, paFloat32, 0.0, nullptr};
                        if (wrapper.isFormatSupported(nullptr, &mono, 192000.0) != paFormatIsSupported) ++wrong;
                        break;
                    }
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(wrapper.served() - before, 4000u);
}

TEST_F(JackTest, SecondStartIsRefusedUnknownCodesGiveNothingAndAStoppedWrapperRefusesAtOnce) {
    PortaudioWrapper& wrapper = PortaudioWrapper::instance();
    wrapper.start(config());
    EXPECT_TRUE(log().waitFor("Starting portaudiowrapper, but already started!"));
    EXPECT_TRUE(wrapper.running());
    for (const std::int32_t code : {0, 13, -1}) {
        const PortaudioWrapper::RawResult result = wrapper.request(code);
        EXPECT_EQ(result.pointer, nullptr) << code;
        EXPECT_EQ(result.value, 0) << code;
    }
    EXPECT_EQ(wrapper.getDeviceCount(), 1);  // still serving

    // Without its thread nobody answers: requests fail at once instead of waiting.
    wrapper.shutdown();
    EXPECT_FALSE(wrapper.running());
    EXPECT_EQ(wrapper.getDeviceCount(), paNotInitialized);
    EXPECT_EQ(wrapper.getDeviceInfo(0), nullptr);
    EXPECT_EQ(wrapper.getDefaultOutputDevice(), paNoDevice);
    wrapper.start(config());
    EXPECT_EQ(wrapper.getDeviceCount(), 1);
}

struct CallbackClock {
    std::atomic<std::uint64_t> calls{0};
};

int countingCallback(const void*, void* output, unsigned long frames, const PaStreamCallbackTimeInfo*,
                     PaStreamCallbackFlags, void* user) {
    auto* clock = static_cast<CallbackClock*>(user);
    std::memset(output, 0, frames * sizeof(float));
    clock->calls.fetch_add(1);
    return paContinue;
}

TEST_F(JackTest, ReinitialisingLeavesARunningStreamAndTheDeviceListAlone) {
    PortaudioWrapper& wrapper = PortaudioWrapper::instance();
    CallbackClock clock;
    PaStreamParameters mono{0, 1, paFloat32, 0.0, nullptr};
    PaStream* stream = nullptr;
    ASSERT_EQ(wrapper.openStream(&stream, nullptr, &mono, 192000.0, 0, countingCallback, &clock), paNoError);
    ASSERT_EQ(wrapper.startStream(stream), paNoError);
    ASSERT_TRUE(qxtest::waitUntil([&] { return clock.calls.load() > 0; }, 10s));

    EXPECT_FALSE(wrapper.reinitialise());  // not afresh: the stream is open
    // The callbacks go on: a re-initialisation that closed the stream would
    // end them. (How evenly they come is the JACK server's affair: without
    // real-time priority, on a loaded machine, it skips periods.)
    const std::uint64_t before = clock.calls.load();
    EXPECT_TRUE(qxtest::waitUntil([&] { return clock.calls.load() > before + 20; }, 10s));
    EXPECT_EQ(wrapper.getDeviceCount(), 1);
    EXPECT_EQ(wrapper.stopStream(stream), paNoError);
    EXPECT_EQ(wrapper.closeStream(stream), paNoError);

    // With no stream open the library starts afresh, and the new one plays.
    EXPECT_TRUE(wrapper.reinitialise());
    EXPECT_EQ(wrapper.getDeviceCount(), 1);
    const std::uint64_t closedAt = clock.calls.load();
    ASSERT_EQ(wrapper.openStream(&stream, nullptr, &mono, 192000.0, 0, countingCallback, &clock), paNoError);
    ASSERT_EQ(wrapper.startStream(stream), paNoError);
    EXPECT_TRUE(qxtest::waitUntil([&] { return clock.calls.load() > closedAt + 20; }));
    EXPECT_EQ(wrapper.stopStream(stream), paNoError);
    EXPECT_EQ(wrapper.closeStream(stream), paNoError);
}

}  // namespace
