// The high tilt correction's response against the analogue first-order boost
// it stands for, its caching, and the refusal of time constants whose
// pre-warped design would blow up.

#include "dsp/emphasis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

#include "dsp/support/composite_values.h"
#include "platform/aligned.h"
#include "platform/real_fft.h"
#include "common/log_capture.h"

namespace {

using outtest::kRate;

// Measures the correction's computed frequency response, and its effect on a real frame, against a
// first-order boost given by a time constant in microseconds. The suite prepares the transform
// once, and each test owns one work area that its correction objects only borrow. These objects
// are locals of the test body, so they are gone before the fixture frees the area. Tests either
// set a time constant, call process and read the response as complex pairs, or pass a frame to
// correctFrame, which does the whole job in place.
class EmphasisTest : public testing::Test {
protected:
    static void SetUpTestSuite() { platform::RealFft::prepare(); }
    static void TearDownTestSuite() { platform::RealFft::release(); }

    EmphasisTest() : work_(platform::RealFft::allocateWorkArea(platform::RealFft::workSize())) {}
    ~EmphasisTest() override { platform::RealFft::releaseWorkArea(work_); }

    platform::AlignedPtr<Emphasis<1, 1>> make(std::int32_t order, QuendrixLogger::Logger* logger = nullptr) {
        auto emphasis = platform::alignedNew<Emphasis<1, 1>>();
        emphasis->configure(kRate, order, logger);
        emphasis->fftWorkArea = work_;
        return emphasis;
    }

    void* work_;
};

TEST_F(EmphasisTest, ResponseFollowsTheAnalogueBoost) {
    for (const std::int32_t order : {10, 13}) {
        for (const float tau : {0.3f, 1.0f, 5.0f}) {
            SCOPED_TRACE(testing::Message() << "order " << order << ", " << tau << " us");
            auto emphasis = make(order);
            emphasis->timeConstant = tau;
            emphasis->process();
    ASSERT_TRUE(emphasis->responseValid);
            // At zero frequency the boost must be exactly neutral, a real gain of 1 with no
            // imaginary part.
            EXPECT_NEAR(emphasis->response[0], 1.0f, 2e-6f);
            EXPECT_EQ(emphasis->response[1], 0.0f);

            // The corner is where the boost reaches 3 dB and 45 degrees. For 5 us it is about 31.8
            // kHz, for 1 us about 159 kHz, so the shorter constants show only the foot of the rise
            // within the band.
            const double corner = 1e6 / (2.0 * std::numbers::pi * tau);
            const std::int32_t size = 1 << order;
            // Keeping the highest bin through the first band limit leaves a
            // ripple of about 0.1 dB on alternate bins at the longest time
            // constant, and the band edge at half the rate bends the phase by
            // a few degrees near 90 kHz at the shortest.
            double worstDb = 0.0, worstRatio = 0.0, worstDegrees60 = 0.0, worstDegrees90 = 0.0;
            for (std::int32_t k = 1; k <= size / 2; ++k) {
                const double hz = static_cast<double>(k) * kRate / size;
                // Bins are 187.5 Hz apart at order 10 and about 23.4 Hz at order 13, so the lower
                // limit drops only the first four bins of the larger size. Bin 480 of the smaller,
                // at exactly 90 kHz, is still included.
                if (hz < 100.0 || hz > 90'000.0) continue;
                const std::complex<double> h(emphasis->response[2 * k], emphasis->response[2 * k + 1]);
                const double expected = std::sqrt(1.0 + (hz / corner) * (hz / corner));
                const double degrees = std::fabs(std::arg(h) - std::atan(hz / corner)) * 180.0 / std::numbers::pi;
                // The tight limits in decibels and degrees hold up to 60 kHz. Above that, only the
                // looser ratio and phase limits apply.
                if (hz <= 60'000.0) {
                    worstDb = std::max(worstDb, std::fabs(20.0 * std::log10(std::abs(h) / expected)));
                    worstDegrees60 = std::max(worstDegrees60, degrees);
                }
                worstRatio = std::max(worstRatio, std::fabs(std::abs(h) / expected - 1.0));
                worstDegrees90 = std::max(worstDegrees90, degrees);
            }
            EXPECT_LT(worstDb, 0.15);
            EXPECT_LT(worstRatio, 0.025);
            EXPECT_LT(worstDegrees60, 3.0);
            EXPECT_LT(worstDegrees90, 4.5);
        }
    }
}

TEST_F(EmphasisTest, ComputesOnlyWhenTheKeyChanges) {
    auto emphasis = make(10);
    emphasis->timeConstant = 2.0f;
    emphasis->process();
    ASSERT_TRUE(emphasis->responseValid);
    emphasis->response[10] = 1234.0f;  // a computation would overwrite it
    emphasis->process();
    ASSERT_TRUE(emphasis->responseValid);
    EXPECT_EQ(emphasis->response[10], 1234.0f);

    // Switching off and on with the same tau, as the owners do, keeps it too.
    emphasis->reset();
    emphasis->process();
    // After a reset the response counts as invalid and the time constant is back at 25, yet the
    // stored values and their key remain. That is what lets the marker reappear below without a
    // computation.
    EXPECT_FALSE(emphasis->responseValid);
    EXPECT_EQ(emphasis->timeConstant, 25.0f);
    emphasis->useTimeConstant = emphasis->responseEnabled = true;
    emphasis->timeConstant = 2.0f;
    emphasis->process();
    ASSERT_TRUE(emphasis->responseValid);
    EXPECT_EQ(emphasis->response[10], 1234.0f);

    using Change = void (*)(Emphasis<1, 1>&);
    // Each change alters one part of the key, and the changes add up, since the same object goes
    // through all three. Element 10 is the real part of bin 5 and exists at both orders, so the
    // marker can be planted before each change.
    for (const Change change : {Change{[](Emphasis<1, 1>& e) { e.timeConstant = 2.5f; }},
                                Change{[](Emphasis<1, 1>& e) { e.sampleRate = 96'000.0f; }},
                                Change{[](Emphasis<1, 1>& e) { e.setTransformOrder(11); }}}) {
        emphasis->response[10] = 1234.0f;
        change(*emphasis);
        emphasis->process();
    ASSERT_TRUE(emphasis->responseValid);
        EXPECT_NE(emphasis->response[10], 1234.0f);
    }
}

TEST_F(EmphasisTest, ObjectsShareNothingWhicheverComputesFirst) {
    auto alone = make(10);
    alone->timeConstant = 3.0f;
    alone->process();
    // The small object computes after the large one, whereas the first object computed before
    // either. Identical bytes then show that a larger transform in between leaves no trace in the
    // result.
    auto large = make(13), small = make(10);
    large->timeConstant = small->timeConstant = 3.0f;
    large->process();
    small->process();
    ASSERT_TRUE(alone->responseValid && small->responseValid && large->responseValid);
    EXPECT_EQ(std::memcmp(alone->response, small->response, (1024 + 2) * sizeof(float)), 0);
    // Bin k of order 10 and bin 8k of order 13 lie at the same frequency.
    for (std::int32_t k = 1; k < 320; k += 7) {
        // 8192 / 1024 = 8, and each bin takes two floats, so float 2k of the small response
        // corresponds to float 16k of the large one. The last bin compared, 316, lies at 59.25
        // kHz.
        const std::complex<double> a(small->response[2 * k], small->response[2 * k + 1]);
        const std::complex<double> b(large->response[16 * k], large->response[16 * k + 1]);
        EXPECT_LT(std::abs(a - b) / std::abs(a), 0.01) << k;
    }
}

TEST_F(EmphasisTest, TooShortTimeConstantSwitchesTheCorrectionOffWithOneWarning) {
    // At this rate the limit is about 0.207 us, so the 0.2 used below falls just short of it,
    // while the 0.3 of the response test is just long enough.
    EXPECT_NEAR((Emphasis<1, 1>::timeConstantLimit(kRate)), 0.2072, 1e-4);
    qxtest::CapturedLog log;
    auto emphasis = make(10, &log.logger);
    std::vector<float> frame(1024 + 2, 0.25f), original = frame;
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(emphasis->correctFrame(frame.data(), 0.2f, work_));
        // NaN compares false with every bound, so a plain less-than check against the limit would
        // let it through. It has to be refused all the same.
        EXPECT_FALSE(emphasis->correctFrame(frame.data(), std::nanf(""), work_));
    }
    // A refusal must leave the frame bit for bit as it was, because the caller goes on with the
    // same buffer.
    EXPECT_EQ(frame, original);
    EXPECT_FALSE(emphasis->correctFrame(frame.data(), 0.0f, work_));
    EXPECT_FALSE(emphasis->correctFrame(frame.data(), -1.0f, work_));
    EXPECT_TRUE(emphasis->correctFrame(frame.data(), 1.0f, work_));
    EXPECT_FALSE(emphasis->correctFrame(frame.data(), 0.2f, work_));
    const auto texts = log.drainTexts();
    // Nine of the ten calls were refused but only two messages came out, so repeated refusals do
    // not log each time.
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_NE(texts[0].find("0.2 us"), std::string::npos) << texts[0];
}

TEST_F(EmphasisTest, CorrectedFrameGainsTheBoostAtEachBin) {
    // A frame of a bin-centred tone comes back scaled by the response's
    // magnitude at that bin.
    auto emphasis = make(10);
    emphasis->fftWorkArea = nullptr;  // bound from the owner's area on first use
    std::vector<float> frame(1024 + 32);
    // A tone on an exact bin completes whole cycles in the frame, so it needs no window and a
    // single gain describes the result.
    const std::int32_t bin = 304;  // 57 kHz
    for (std::int32_t n = 0; n < 1024; ++n) {
        frame[n] = static_cast<float>(std::cos(2.0 * std::numbers::pi * bin * n / 1024.0));
    }
    ASSERT_TRUE(emphasis->correctFrame(frame.data(), 5.0f, work_));
    EXPECT_EQ(emphasis->fftWorkArea, work_);
    double power = 0.0;
    for (std::int32_t n = 0; n < 1024; ++n) power += frame[n] * frame[n];
    // A unit cosine over 1024 samples has a power sum of 512, so the ratio to 512 is the power
    // gain. With the corner at 31.8 kHz, 57 kHz should gain 10 log10(1 + 3.21), about 6.24 dB.
    const double gainDb = 10.0 * std::log10(power / 512.0);
    const double corner = 1e6 / (2.0 * std::numbers::pi * 5.0);
    const double expectedDb = 10.0 * std::log10(1.0 + (57'000.0 / corner) * (57'000.0 / corner));
    EXPECT_NEAR(gainDb, expectedDb, 0.1);
}

}  // namespace
