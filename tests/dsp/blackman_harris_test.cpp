// The spectrum window: its values against the formula worked in double
// precision, how it follows the order, and what a windowed tone looks like in
// the spectrum the display draws.

#include "dsp/blackman_harris.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

#include "platform/aligned.h"
#include "platform/real_fft.h"

namespace {

// Compares the analyser's stored half window with a four-term cosine sum evaluated in double
// precision, then judges the window by the spectrum of a tone. The formula yields the rising half
// only: t runs from 0 towards 0.5, and the centre value at t = 0.5 falls just outside the table.
// The tests resize one analyser through setOrder and read back its sizes and window values. The
// tone test also binds a transform work area, applies the window to a frame and transforms that
// frame in place, in that order.
double formula(std::int32_t i, std::int32_t length) {
    const double t = static_cast<double>(i) / (2.0 * length);
    const double pi = std::numbers::pi;
    return 0.3635819 - 0.4891775 * std::cos(2 * pi * t) + 0.1365995 * std::cos(4 * pi * t) -
           0.0106411 * std::cos(6 * pi * t);
}

TEST(BlackmanHarris, NewAnalyserDescribesOrder11) {
    const auto analyser = platform::alignedNew<BlackmanHarris>();
    EXPECT_EQ(analyser->order(), 11);
    EXPECT_EQ(analyser->fftSize, 2048);
    EXPECT_EQ(analyser->lastIndex(), 2047);
    EXPECT_EQ(analyser->taperShift(), 0);
    EXPECT_EQ(analyser->taperLength(), 1024);
    EXPECT_NEAR(analyser->window()[0], 0.0003628, 5e-8);
    EXPECT_NEAR(analyser->window()[1023], 0.9999947, 5e-8);
}

TEST(BlackmanHarris, WindowFollowsTheOrder) {
    const auto analyser = platform::alignedNew<BlackmanHarris>();
    for (std::int32_t order = 1; order <= 13; ++order) {
        SCOPED_TRACE(order);
        // One analyser is reused for the whole range, so every pass also checks that growing
        // rewrites the entries written for the smaller order.
        analyser->setOrder(order);
        const std::int32_t length = (1 << order) / 2;
        ASSERT_EQ(analyser->taperLength(), length);
        EXPECT_EQ(analyser->lastIndex(), (1 << order) - 1);
        double worst = 0.0;
        for (std::int32_t i = 0; i < length; ++i) {
            worst = std::max(worst, std::fabs(analyser->window()[i] - formula(i, length)));
        }
        EXPECT_LT(worst, 1e-6);
    }
    analyser->setOrder(13);
    EXPECT_EQ(analyser->fftSize, 8192);
    // Index 2048 is halfway along the 4096 entries, so t = 0.25. The first and third cosines
    // vanish there and the second is -1, leaving 0.3635819 - 0.1365995 = 0.2269824.
    EXPECT_NEAR(analyser->window()[2048], 0.2269824, 5e-8);

    // Shrinking leaves the larger order's values behind, outside the window.
    analyser->setOrder(12);
    // Index 1500 lies inside the 2048 entries of order 12 but beyond the 512 of order 10. Readers
    // must therefore stop at taperLength, since what follows it is stale.
    const float leftOver = analyser->window()[1500];
    analyser->setOrder(10);
    EXPECT_EQ(analyser->taperLength(), 512);
    EXPECT_EQ(analyser->window()[1500], leftOver);

    analyser->setOrder(2);
    EXPECT_EQ(analyser->fftSize, 4);
    EXPECT_EQ(analyser->taperLength(), 2);
    EXPECT_NEAR(analyser->window()[0], 0.0003628, 5e-8);
    EXPECT_NEAR(analyser->window()[1], 0.2269824, 5e-8);

    // Order 0 has a frame of one sample and a half window of none, so no entry is written and the
    // value from order 2 has to survive.
    const float before = analyser->window()[0];
    analyser->setOrder(0);
    EXPECT_EQ(analyser->fftSize, 1);
    EXPECT_EQ(analyser->lastIndex(), 0);
    EXPECT_EQ(analyser->taperLength(), 0);
    EXPECT_EQ(analyser->window()[0], before);
}

TEST(BlackmanHarris, SameOrderKeepsEverythingAndOutOfRangeOrdersAreBounded) {
    const auto analyser = platform::alignedNew<BlackmanHarris>();
    analyser->historyWrite = 9;  // any running position: a same-order call keeps it
    analyser->setOrder(11);
    EXPECT_EQ(analyser->historyWrite, 9);

    // Orders are clamped to 0 through 13 rather than refused: 16 becomes 13 and -3 becomes 0.
    analyser->setOrder(16);
    EXPECT_EQ(analyser->order(), 13);
    EXPECT_EQ(analyser->taperLength(), 4096);
    analyser->setOrder(-3);
    EXPECT_EQ(analyser->order(), 0);
    EXPECT_EQ(analyser->taperLength(), 0);
}

TEST(BlackmanHarris, WindowedToneInTheSpectrum) {
    platform::RealFft::prepare();
    const auto analyser = platform::alignedNew<BlackmanHarris>();
    constexpr std::int32_t kSize = 2048;
    void* work = platform::RealFft::allocateWorkArea(platform::RealFft::workSize());
    ASSERT_NE(work, nullptr);
    const Audio::FftWorkArea area{nullptr, work};
    analyser->setFftWorkArea(area);

    // On a bin and between bins; the far leakage of the mirrored half window
    // stays near -93 dB rather than the textbook -98 dB.
    for (const double bin : {100.0, 100.3}) {
        SCOPED_TRACE(bin);
        // The two extra floats make room for the in-place result: kSize / 2 + 1 complex bins
        // stored as real and imaginary pairs.
        std::vector<float> frame(kSize + 2);
        for (std::int32_t n = 0; n < kSize; ++n) {
            frame[n] = static_cast<float>(std::cos(2.0 * std::numbers::pi * bin * n / kSize));
        }
        analyser->applyTo(frame.data());
        ASSERT_TRUE(platform::RealFft::forward(analyser->order(), frame.data(), analyser->fftWorkArea));
        std::vector<double> magnitude(kSize / 2 + 1);
        for (std::int32_t k = 0; k <= kSize / 2; ++k) {
            // A full-scale cosine on a bin sums to kSize / 2, so this division makes it read 1.0
            // before windowing.
            magnitude[k] = std::abs(std::complex<double>(frame[2 * k], frame[2 * k + 1])) / (kSize / 2);
        }
        const auto peak = std::max_element(magnitude.begin(), magnitude.end()) - magnitude.begin();
        // Taking 0.01 off before rounding still gives bin 100 for both tones, from 99.99 and from
        // 100.29.
        EXPECT_EQ(peak, static_cast<std::ptrdiff_t>(std::lround(bin - 0.01)));
        if (bin == 100.0) {
            // The mean of the full cosine sum is 0.3635819. Mirroring the half repeats the tiny
            // edge value in place of the centre 1.0, which costs about 1/2048 and leaves 0.3631.
            EXPECT_NEAR(magnitude[100], 0.3631, 5e-5);  // the window's coherent gain
        }
        // Log-parabolic interpolation over the peak and its neighbours.
        const double left = std::log(magnitude[peak - 1]), centre = std::log(magnitude[peak]),
                     right = std::log(magnitude[peak + 1]);
        // This is the vertex of the parabola through the three log magnitudes. Equal neighbours
        // give no offset, and a stronger right neighbour moves the result upwards.
        const double found = static_cast<double>(peak) + 0.5 * (left - right) / (left - 2 * centre + right);
        EXPECT_NEAR(found, bin, 0.01);
        double far5 = 0.0, far10 = 0.0;
        for (std::int32_t k = 0; k <= kSize / 2; ++k) {
            // Distance is measured from the true tone, not from the peak bin. For 100.3 the first
            // bins counted in far5 are 95 and 106, which keeps the main lobe out of the leakage
            // figure.
            const double off = std::fabs(k - bin);
            if (off >= 5.0) far5 = std::max(far5, magnitude[k]);
            if (off >= 10.0) far10 = std::max(far10, magnitude[k]);
        }
        EXPECT_LE(20 * std::log10(far5 / magnitude[peak]), -79.0);
        EXPECT_LE(20 * std::log10(far10 / magnitude[peak]), -93.0);
    }
    platform::RealFft::releaseWorkArea(work);
    platform::RealFft::release();
}

}  // namespace
