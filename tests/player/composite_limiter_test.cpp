// The composite limiter: on frames of its own, and through a modulator on a
// programme far over the limit.

#include "player/composite_limiter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "frame_driver.h"
#include "platform/aligned.h"
#include "player/support/player_values.h"
#include "runtime/instance_config.h"

namespace {

using playertest::amplitudeAt;
using playertest::db;
using playertest::kTwoPi;
using playertest::ModulatorRig;
using playertest::render;

class CompositeLimiterTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { playertest::prepareTransforms(); }

    // A limiter set up for frames of n samples at 192 kHz.
    static std::unique_ptr<CompositeLimiter> limiter(std::uint32_t n) {
        static QuendrixInstanceConfig config{{.singleThreaded = true}};
        auto l = std::make_unique<CompositeLimiter>(n);
        l->setUp(&config);
        return l;
    }
};

// A frame as the frame step builds it: programme plus pilot, under the
// modulator's analysis window.
struct Frame {
    std::vector<float> composite, pilotRds;
};
Frame windowedFrame(std::uint32_t n, double programme, double pilot) {
    ModulatorWindowTables windows(n);
    Frame f{std::vector<float>(n), std::vector<float>(n)};
    for (std::uint32_t i = 0; i < n; ++i) {
        const double w = windows.analysisWindow()[i];
        const double p = pilot * std::sin(kTwoPi * 19000.0 * i / 192000.0) * w;
        f.pilotRds[i] = static_cast<float>(p);
        f.composite[i] = static_cast<float>(p + programme * std::sin(kTwoPi * 1000.0 * i / 192000.0 + 0.4) * w);
    }
    return f;
}

TEST_F(CompositeLimiterTest, LeavesWhatStaysBelowTheLimit) {
    struct Case {
        const char* name;
        std::uint32_t n;
        bool masked;
        double programme;
        float level;
    };
    const Case cases[] = {
        {"silence", 1024, false, 0.0, 1.0f},     {"silence, masked", 8192, true, 0.0, 1.0f},
        {"quiet, normal", 1024, false, 0.5, 1.0f}, {"quiet, Quendrix+ masked", 8192, true, 0.5, 1.0f},
        {"a level that is not a number counts as 1", 1024, true, 0.5, std::numeric_limits<float>::quiet_NaN()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto l = limiter(c.n);
        Frame f = windowedFrame(c.n, c.programme, 0.09);
        if (c.programme == 0.0) std::fill(f.pilotRds.begin(), f.pilotRds.end(), 0.0f), f.composite = f.pilotRds;
        const auto in = f.composite;
        l->limitFrame(f.composite.data(), f.pilotRds.data(), c.level, c.masked);
        for (std::uint32_t i = 0; i < c.n; ++i) ASSERT_NEAR(f.composite[i], in[i], 1e-5) << i;
    }
}

TEST_F(CompositeLimiterTest, AProgrammeLouderThanItsCorrectionLeavesPilotAndRdsExactly) {
    // A programme in step with the pilot lies where the correction may not
    // reach: the reduction takes all of it and pilot and RDS stay as they were.
    for (const std::uint32_t n : {1024u, 8192u}) {
        SCOPED_TRACE(n);
        auto l = limiter(n);
        ModulatorWindowTables windows(n);
        std::vector<float> pilotRds(n), composite(n);
        for (std::uint32_t i = 0; i < n; ++i) {
            pilotRds[i] = static_cast<float>(0.09 * std::sin(kTwoPi * 19000.0 * i / 192000.0)) *
                          windows.analysisWindow()[i];
            composite[i] = 3.0f * pilotRds[i];
        }
        l->limitFrame(composite.data(), pilotRds.data(), 0.05f, false);
        std::uint32_t exact = 0;
        for (std::uint32_t i = 0; i < n; ++i) {
            exact += composite[i] == pilotRds[i];
            ASSERT_NEAR(composite[i], pilotRds[i], 1e-3) << i;
        }
        EXPECT_GT(exact, n / 2);
    }
}

TEST_F(CompositeLimiterTest, ANegativeLevelTakesTheWholeProgramme) {
    auto l = limiter(1024);
    Frame f = windowedFrame(1024, 0.5, 0.0);
    l->limitFrame(f.composite.data(), f.pilotRds.data(), -1.0f, false);
    for (std::uint32_t i = 0; i < 1024; ++i) ASSERT_NEAR(f.composite[i], 0.0f, 1e-3) << i;
}

// A programme 12 dB over the limit through a modulator: the overlap-added
// composite stays at the limit, and pilot and RDS keep their level.
TEST_F(CompositeLimiterTest, LoudProgrammeThroughTheModulatorStaysAtTheLimit) {
    // RDS impulse pairs of one bit each, alternating in sign.
    const auto rds = [](std::int64_t t) {
        const double bit = 192000.0 / 1187.5;
        const auto k = static_cast<std::int64_t>(std::floor(static_cast<double>(t) / (bit / 2)));
        const auto at = static_cast<std::int64_t>(std::floor(static_cast<double>(k) * bit / 2));
        if (t != at) return 0.0f;
        return (k % 2 == 0 ? 1.0f : -1.0f) * (k % 4 < 2 ? 1.0f : -1.0f) * 0.03f * 80.84f;
    };
    for (const bool plus : {false, true}) {
        for (const float lambda : {1.0f, 0.5f, 0.25f}) {
            SCOPED_TRACE(testing::Message() << (plus ? "Quendrix+" : "normal") << ", level " << lambda);
            const auto programme = [lambda](int p, std::int64_t t) {
                if (p > 1) return 0.0f;
                const double tone = std::sin(kTwoPi * 1000.0 * static_cast<double>(t) / 192000.0) +
                                    0.3 * std::sin(kTwoPi * (p == 0 ? 5000.0 : 7000.0) * static_cast<double>(t) / 192000.0);
                return static_cast<float>(4.0 * lambda / 1.3 * tone);  // 12 dB over the limit
            };
            const auto geometry = plus ? MPXModulator::kPlusGeometry : MPXModulator::kNormalGeometry;
            ModulatorRig limitedRig(geometry), openRig(geometry);
            for (ModulatorRig* rig : {&limitedRig, &openRig}) {
                rig->config->plusMode = plus;
                rig->modulator->setPilotOn(true);
            }
            const std::int64_t samples = 19200 + 192000 + 9600;
            const auto limited = render(limitedRig, samples, programme, rds, lambda);
            const auto open = render(openRig, samples, programme, rds, 1e6f);
            const std::size_t start = 19200;
            float peak = 0.0f;
            for (std::size_t i = start; i < start + 192000; ++i) peak = std::max(peak, std::fabs(limited.composite[i]));
            EXPECT_LE(peak, 1.01f * lambda);
            EXPECT_GT(peak, 0.9f * lambda);

            const double pilotLimited = std::abs(amplitudeAt(limited.composite, start, 19000));
            const double pilotOpen = std::abs(amplitudeAt(open.composite, start, 19000));
            EXPECT_NEAR(db(pilotLimited / pilotOpen), 0.0, 0.1);
            // RDS by its correlation with the RDS the modulator makes alone: the
            // limiter's distortion products fall near 57 kHz too, uncorrelated.
            ModulatorRig rdsRig(geometry);
            const auto rdsAlone = render(rdsRig, samples, [](int, std::int64_t) { return 0.0f; }, rds, 1e6f);
            const auto rdsLevel = [&](const std::vector<float>& y) {
                double dot = 0.0, norm = 0.0;
                for (std::size_t i = start; i < start + 192000; ++i) {
                    dot += static_cast<double>(y[i]) * rdsAlone.composite[i];
                    norm += static_cast<double>(rdsAlone.composite[i]) * rdsAlone.composite[i];
                }
                return dot / norm;
            };
            EXPECT_NEAR(rdsLevel(open.composite), 1.0, 0.01);
            EXPECT_NEAR(db(rdsLevel(limited.composite) / rdsLevel(open.composite)), 0.0, 0.1);
        }
    }
}

}  // namespace
