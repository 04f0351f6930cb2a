// The monitoring stereo decoder: its tables and masks as built for 192 kHz,
// the pilot loop on its own, the frame cadence and windows, and what it makes
// of composites from the independent numpy peer: separation and level of
// left and right, de-emphasis, pilot phase tracking, phase jumps and the RDS
// carrier choice; and how it survives samples that are not numbers.

#include "output/mpxd.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "common/logged_instance.h"
#include "output/support/composite_peer.h"
#include "output/support/mpxd_test_access.h"
#include "platform/aligned.h"
#include "platform/real_fft.h"
#include "runtime/instance_config.h"

namespace {

constexpr double kPilotStep = 0.6217735;  // 2π·19000/192000

double cycleError(double a, double b) {
    double d = std::fmod(a - b, 1.0);
    if (d > 0.5) d -= 1.0;
    if (d < -0.5) d += 1.0;
    return d;
}

class MpxdTest : public testing::Test {
protected:
    static void SetUpTestSuite() { platform::RealFft::prepare(); }
    static void TearDownTestSuite() { platform::RealFft::release(); }

    MpxdTest() : decoder_(platform::alignedNew<MPXD>(&instance_.config)) { decoder_->setOutputRate(192000); }

    // Feeds the whole composite and collects every record.
    std::vector<MpxdOutputFrame> decode(const std::vector<float>& composite, std::vector<bool>* cosineChoices = nullptr) {
        std::vector<MpxdOutputFrame> out;
        std::vector<MpxdOutputFrame> batch(MPXD::kMaxRecords);
        for (std::size_t at = 0; at < composite.size(); at += 4096) {
            const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(4096, composite.size() - at));
            decoder_->append(composite.data() + at, n);
            while (const std::uint32_t m = decoder_->decodeFrames(batch.data())) {
                out.insert(out.end(), batch.begin(), batch.begin() + m);
                if (cosineChoices != nullptr) cosineChoices->push_back(decoder_->rdsUseCosine());
            }
        }
        return out;
    }

    qxtest::LoggedInstance instance_{{.singleThreaded = true}};
    platform::AlignedPtr<MPXD> decoder_;
};

TEST_F(MpxdTest, WindowTablesAtTheirTellingSamples) {
    struct Row {
        std::uint32_t n;
        double a, b, t, c;
    };
    const Row rows[] = {
        {0, 5.88274e-07, 6.30783e-05, 3.71073e-11, 100000},
        {100, 0.0235792, 0.114347, 0.00269622, 370.890},
        {511, 0.499233, 0.998909, 0.498688, 2.00526},
        {512, 0.500767, 1.00109, 0.501312, 1.99477},
        {1023, 0.999999, 1.000001, 1.0, 1.0},
    };
    const ModulatorWindowTables& w = decoder_->windows();
    for (const Row& r : rows) {
        SCOPED_TRACE(r.n);
        const float a = w.analysisWindow()[r.n];
        const float b = w.synthesisWindow()[r.n];
        EXPECT_NEAR(a, r.a, r.a * 2e-5);
        EXPECT_NEAR(b, r.b, r.b * 2e-5);
        EXPECT_NEAR(a * b, r.t, r.t * 2e-5);
        EXPECT_NEAR(w.inverseCombinedWindow()[r.n], r.c, r.c * 2e-5);
        EXPECT_EQ(a, w.analysisWindow()[4095 - r.n]);
    }
    double sum = 0.0;
    for (std::uint32_t n = 0; n < 4096; ++n) sum += w.analysisWindow()[n];
    EXPECT_NEAR(sum, 3072.0, 1e-3);
    for (std::uint32_t n = 0; n < 1024; ++n) {
        const double t0 = double{w.analysisWindow()[n]} * w.synthesisWindow()[n];
        const double t1 = double{w.analysisWindow()[n + 3072]} * w.synthesisWindow()[n + 3072];
        ASSERT_NEAR(t0 + t1, 1.0, 3e-7) << n;
    }
}

// Each mask applied to a spectrum of ones: the gain every entry gets.
TEST_F(MpxdTest, MasksAndPilotConstantAt192k) {
    struct Mask {
        const BandMask& band;
        std::int32_t passBegin, passEnd, zeroFrom;
        float factor;
        std::vector<std::pair<std::uint32_t, float>> gains;  // entry, gain after apply
    };
    const Mask masks[] = {
        {decoder_->audioBand(), 0, 704, 816, 0.7818439f,
         {{0, 1.0f}, {703, 1.0f}, {705, 1.0f}, {706, 0.7818439f}, {707, 0.7818439f}, {812, 1.6923218e-06f},
          {813, 1.6923218e-06f}, {814, 0.0f}, {816, 0.0f}, {4096, 0.0f}, {4097, 1.0f}}},
        {decoder_->pilotBand(), 800, 824, 856, 0.3919058f,
         {{0, 0.0f}, {765, 0.0f}, {766, 7.9018002e-07f}, {767, 7.9018002e-07f}, {794, 0.39190584f}, {796, 1.0f},
          {801, 1.0f}, {823, 1.0f}, {827, 1.0f}, {828, 0.39190584f}, {854, 2.0162497e-06f}, {856, 0.0f},
          {4096, 0.0f}, {4097, 1.0f}}},
        {decoder_->rdsBand(), 0, 104, 136, 0.3919058f,
         {{0, 1.0f}, {103, 1.0f}, {104, 0.39190584f}, {105, 0.39190584f}, {132, 7.9018002e-07f}, {134, 0.0f},
          {136, 0.0f}, {4097, 1.0f}}},
    };
    for (const Mask& m : masks) {
        SCOPED_TRACE(m.band.lowHz());
        EXPECT_EQ(m.band.builtForRate(), 192000u);
        EXPECT_EQ(m.band.passBegin(), m.passBegin);
        EXPECT_EQ(m.band.passEnd(), m.passEnd);
        EXPECT_EQ(m.band.zeroFrom(), m.zeroFrom);
        EXPECT_FLOAT_EQ(m.band.rollOffFactor(), m.factor);
        std::vector<float> spectrum(MPXD::kWorkLength, 1.0f);
        m.band.apply(spectrum.data());
        for (const auto& [entry, gain] : m.gains) EXPECT_FLOAT_EQ(spectrum[entry], gain) << entry;
    }
    EXPECT_NEAR(decoder_->pilotLoop().quadratureScale(), 0.858402, 2e-7);
    decoder_->setOutputRate(192000);  // a second call changes nothing
    EXPECT_EQ(decoder_->pilotBand().gains()[794], 0.39190584f);
    EXPECT_NEAR(decoder_->pilotLoop().quadratureScale(), 0.858402, 2e-7);
}

TEST_F(MpxdTest, StartsIdle) {
    EXPECT_EQ(decoder_->hopInput()[0], 1.0f);
    for (int i = 1; i < 3104; ++i) ASSERT_EQ(decoder_->hopInput()[i], 0.0f) << i;
    EXPECT_EQ(decoder_->pilotLoop().phase(), 0.0f);
    EXPECT_EQ(decoder_->pilotLoop().step(), 0.0f);
    EXPECT_FLOAT_EQ(decoder_->pilotLoop().pilotPower(), 0.00405f);
    EXPECT_FALSE(decoder_->pilotPresent());
    EXPECT_EQ(decoder_->deEmphasisMode(), 0);
    std::vector<MpxdOutputFrame> records(MPXD::kMaxRecords);
    EXPECT_EQ(decoder_->decodeFrames(records.data()), 0u);
}

TEST_F(MpxdTest, DeEmphasisGains) {
    struct Case {
        std::int32_t mode;
        float g64, g320, g2048;
    };
    for (const Case c : {Case{1, 0.7277f, 0.2076f, 0.03314f}, Case{2, 0.5775f, 0.1401f, 0.02210f}}) {
        SCOPED_TRACE(c.mode);
        decoder_->setDeEmphasis(c.mode);
        const float* g = decoder_->deEmphasisGains();
        EXPECT_EQ(decoder_->deEmphasisMode(), c.mode);
        EXPECT_EQ(g[0], 1.0f);
        EXPECT_NEAR(g[64], c.g64, 1e-4);
        EXPECT_NEAR(g[320], c.g320, 1e-4);
        EXPECT_NEAR(g[2048], c.g2048, 1e-5);
        for (std::uint32_t k = 2049; k < MPXD::kDeEmphasisEntries; ++k) ASSERT_EQ(g[k], 0.0f);
    }
    for (const std::int32_t off : {0, 3, -1}) {
        decoder_->setDeEmphasis(off);
        EXPECT_EQ(decoder_->deEmphasisMode(), 0);
    }
}

TEST_F(MpxdTest, OneFramePerCallOnceAFrameWaits) {
    const std::vector<float> input(10'000, 0.25f);
    decoder_->append(input.data(), 4095);
    EXPECT_FALSE(decoder_->processFrame());
    EXPECT_EQ(decoder_->waitingInput(), 4095u);
    decoder_->append(input.data(), 1);
    EXPECT_TRUE(decoder_->processFrame());
    EXPECT_EQ(decoder_->waitingInput(), 1024u);

    auto other = platform::alignedNew<MPXD>(&instance_.config);
    other->setOutputRate(192000);
    other->append(input.data(), 10'000);
    std::vector<MpxdOutputFrame> records(MPXD::kMaxRecords);
    EXPECT_EQ(other->decodeFrames(records.data()), 3072u);
    EXPECT_EQ(other->waitingInput(), 10'000u - 3072u);
    EXPECT_EQ(other->decodeFrames(records.data()), 3072u);
    EXPECT_EQ(other->decodeFrames(records.data()), 0u);
    EXPECT_EQ(other->waitingInput(), 10'000u - 2 * 3072u);
}

// A constant is inside every pass band: the sum comes back whole, faded in
// over the first frame's cross-fade. With a pilot to lock to, left and right
// are the constant from the second frame on. The raw composite rides along.
TEST_F(MpxdTest, ConstantComesBackAtUnityAfterTheFirstCrossFade) {
    const float c = 0.4f;
    std::vector<float> input(6 * 3072 + 1024);
    for (std::size_t n = 0; n < input.size(); ++n) {
        input[n] = c + static_cast<float>(0.09 * std::sin(2 * std::numbers::pi * 19'000.0 * static_cast<double>(n) / 192'000.0));
    }
    const std::vector<MpxdOutputFrame> out = decode(input);
    ASSERT_EQ(out.size(), 6u * 3072u);
    const ModulatorWindowTables& w = decoder_->windows();
    for (std::size_t j = 0; j < out.size(); ++j) {
        const double fade = j < 1024 ? double{w.analysisWindow()[j]} * w.synthesisWindow()[j] : 1.0;
        ASSERT_NEAR((out[j].left + out[j].right) / 2, c * fade, 1e-5) << j;
        if (j >= 3072) {
            ASSERT_NEAR(out[j].left, c, 2e-5) << j;
            ASSERT_NEAR(out[j].right, c, 2e-5) << j;
        }
        ASSERT_EQ(out[j].composite, input[j]) << j;
    }
}

TEST(MpxdPilotLoop, FirstStepAndGuard) {
    MpxdPilotLoop loop;
    loop.setQuadratureScale(MpxdPilotLoop::quadratureScaleFor(192000));
    float x = 0.3f;
    float phase = 0.0f;
    loop.run(&x, &phase, 1);
    EXPECT_EQ(loop.step(), MpxdPilotLoop::kMinStep);

    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::pair<float, float> cases[] = {{-3.95e27f, -3.9e27f}, {-4e27f, 0.0f}, {4e27f, 0.0f}, {inf, 0.0f},
                                             {-inf, 0.0f},          {nan, 0.0f},    {1e27f, 1e27f}, {0.25f, 0.25f}};
    for (const auto& [in, out] : cases) EXPECT_EQ(MpxdPilotLoop::guard(in), out) << in;
}

// Fed directly, the loop follows any pilot from 18,950 to 19,050 Hz within
// 2e-4 cycle from its second block, its step on the pilot's.
TEST(MpxdPilotLoop, FollowsPilotsNear19k) {
    for (const double hz : {18'950.0, 19'000.0, 19'050.0}) {
        SCOPED_TRACE(hz);
        MpxdPilotLoop loop;
        loop.setQuadratureScale(MpxdPilotLoop::quadratureScaleFor(192000));
        const double f = hz / 192'000.0;
        std::vector<float> block(3072);
        std::vector<float> phases(3072);
        for (int b = 0; b < 8; ++b) {
            for (int i = 0; i < 3072; ++i) block[i] = static_cast<float>(0.09 * std::sin(2 * std::numbers::pi * (0.7 + f * (b * 3072 + i))));
            loop.run(block.data(), phases.data(), 3072);
            for (int i = 0; b > 0 && i < 3072; ++i) ASSERT_LT(std::abs(cycleError(0.7 + f * (b * 3072 + i), phases[i])), 2e-4) << b << " " << i;
        }
        EXPECT_NEAR(loop.step(), 2 * std::numbers::pi * f, 1e-5);
    }
}

// 50 Hz above its upper limit the loop holds the limit and lags by the step
// difference over the phase gain: 0.0016362 / 0.01 rad = 0.026 cycle.
TEST(MpxdPilotLoop, HeldAtItsLimitLagsByTheStepDifference) {
    MpxdPilotLoop loop;
    loop.setQuadratureScale(MpxdPilotLoop::quadratureScaleFor(192000));
    const double f = 20'050.0 / 192'000.0;
    std::vector<float> block(3072);
    std::vector<float> phases(3072);
    double lag = 0.0;
    for (int b = 0; b < 20; ++b) {
        for (int i = 0; i < 3072; ++i) block[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * f * (b * 3072 + i)));
        loop.run(block.data(), phases.data(), 3072);
        if (b < 10) continue;
        EXPECT_EQ(loop.step(), MpxdPilotLoop::kMaxStep);
        for (int i = 0; i < 3072; ++i) lag += cycleError(f * (b * 3072 + i), phases[i]);
    }
    EXPECT_NEAR(lag / (10 * 3072), 0.026, 0.001);
}

// A sample that is not a number: the rest of the block's phases are not
// numbers, the loop restarts at phase 0 and its lowest step, and locks again.
TEST(MpxdPilotLoop, NotANumberRestartsTheLoop) {
    MpxdPilotLoop loop;
    loop.setQuadratureScale(MpxdPilotLoop::quadratureScaleFor(192000));
    const double f = 19'000.0 / 192'000.0;
    std::vector<float> block(3072);
    std::vector<float> phases(3072);
    const auto feed = [&](int b, int nanAt) {
        for (int i = 0; i < 3072; ++i) block[i] = static_cast<float>(0.09 * std::sin(2 * std::numbers::pi * f * (b * 3072 + i)));
        if (nanAt >= 0) block[nanAt] = std::numeric_limits<float>::quiet_NaN();
        loop.run(block.data(), phases.data(), 3072);
    };
    for (int b = 0; b < 4; ++b) feed(b, -1);
    feed(4, 1000);
    EXPECT_FALSE(std::isnan(phases[999]));
    EXPECT_TRUE(std::isnan(phases[1000]));
    EXPECT_TRUE(std::isnan(phases[3071]));
    EXPECT_EQ(loop.phase(), 0.0f);
    EXPECT_EQ(loop.step(), MpxdPilotLoop::kMinStep);
    for (int b = 5; b < 10; ++b) feed(b, -1);
    EXPECT_NEAR(loop.step(), kPilotStep, 1e-5);
    for (int i = 0; i < 3072; ++i) ASSERT_LT(std::abs(cycleError(f * (9 * 3072 + i), phases[i])), 2e-4) << i;
}

// Frames whose outputs nobody drains: 62 fit a 192,000-sample window, the
// 63rd is refused with the window's name.
TEST_F(MpxdTest, AnUndrainedOutputRefusesFrame63) {
    const std::vector<float> input(3072, 0.1f);
    decoder_->append(input.data(), 1024);
    for (int frame = 1; frame <= 63; ++frame) {
        decoder_->append(input.data(), 3072);
        ASSERT_TRUE(decoder_->processFrame());
        if (frame == 62) instance_.config.logger.log(QuendrixLogger::kInfo, "frame 62 done");
    }
    instance_.config.logger.log(QuendrixLogger::kInfo, "frame 63 done");
    ASSERT_TRUE(instance_.sink->waitFor("frame 63 done"));
    const std::vector<qxtest::LogEntry> lines = instance_.sink->entries();
    const auto at62 = std::find_if(lines.begin(), lines.end(), [](const auto& e) { return e.text == "frame 62 done"; });
    EXPECT_EQ(std::count_if(lines.begin(), at62, [](const auto& e) { return e.text.find("Buffer") != std::string::npos; }), 0);
    EXPECT_EQ(instance_.sink->count("Buffer too full: cannot write 4096 samples in sliding window @ MPXD.leftReconstructionBuffer"), 1u);
    EXPECT_EQ(instance_.sink->count("Buffer too full: cannot write 4096 samples in sliding window @ MPXD.quadReconstructionBuffer"), 1u);
    EXPECT_EQ(instance_.sink->count("Buffer too full: cannot write 3072 samples @ MPXD.pilotOutputBuffer (writing 1536)"), 1u);
}

class MpxdPeerTest : public MpxdTest {};

// Left-only and right-only tones: 0.9 of their level on their own side, at
// least 50 dB down on the other; the pilot phase of every record follows the
// source's; the loop's step settles on 19 kHz.
TEST_F(MpxdPeerTest, SeparatesLeftAndRight) {
    const peer::Folder folder("mpxd-separation");
    const std::vector<double> tones{1000, 5000, 10000, 15000};
    for (const std::string side : {"--left", "--right"}) {
        SCOPED_TRACE(side);
        auto decoder = platform::alignedNew<MPXD>(&instance_.config);
        decoder->setOutputRate(192000);
        decoder_.swap(decoder);
        const peer::Composite composite = peer::generate(folder, side + " 1000,5000,10000,15000 --seconds 1");
        const std::vector<MpxdOutputFrame> out = decode(composite.samples);
        std::vector<float> left, right;
        for (const MpxdOutputFrame& r : out) {
            left.push_back(r.left);
            right.push_back(r.right);
        }
        for (const auto& [f, level] : peer::measure(folder, left, right, 8192, tones)) {
            SCOPED_TRACE(f);
            const double wanted = side == "--left" ? level.left : level.right;
            const double other = side == "--left" ? level.right : level.left;
            EXPECT_NEAR(20 * std::log10(wanted / (0.9 * 0.2)), 0.0, 0.1);
            EXPECT_LT(20 * std::log10(other / wanted), -50.0);
        }
        EXPECT_NEAR(decoder_->pilotLoop().step(), kPilotStep, 1e-5);
        // A record's pilot value is the phase the loop predicts for the next sample.
        for (std::size_t j = 3072; j + 1 < out.size(); ++j) {
            ASSERT_LT(std::abs(cycleError(out[j].pilot, composite.phase[j + 1])), 2e-4) << j;
        }
    }
}

TEST_F(MpxdPeerTest, DeEmphasisFollowsTheFirstOrderCurve) {
    const peer::Folder folder("mpxd-deemphasis");
    const std::vector<double> tones{1000, 3180, 6300, 10000, 15000};
    const peer::Composite composite =
        peer::generate(folder, "--left 1000,3180,6300,10000,15000 --right 1000,3180,6300,10000,15000 --seconds 0.5");
    std::map<double, double> flat;
    for (const std::int32_t mode : {0, 1, 2}) {
        SCOPED_TRACE(mode);
        auto decoder = platform::alignedNew<MPXD>(&instance_.config);
        decoder->setOutputRate(192000);
        decoder->setDeEmphasis(mode);
        decoder_.swap(decoder);
        std::vector<float> left, right;
        for (const MpxdOutputFrame& r : decode(composite.samples)) {
            left.push_back(r.left);
            right.push_back(r.right);
        }
        const double tau = mode == 1 ? 50e-6 : 75e-6;
        for (const auto& [f, level] : peer::measure(folder, left, right, 8192, tones)) {
            if (mode == 0) {
                flat[f] = level.left;
                continue;
            }
            const double expected = 1.0 / std::sqrt(1.0 + std::pow(2 * std::numbers::pi * tau * f, 2));
            EXPECT_NEAR(20 * std::log10(level.left / flat[f] / expected), 0.0, 0.1) << f;
            EXPECT_NEAR(20 * std::log10(level.right / flat[f] / expected), 0.0, 0.1) << f;
        }
    }
}

// Pilot levels from 0.001 to 1 and jumps of the pilot's phase (carriers with
// it): the records' phase is within 2e-4 cycle of the source's from the
// second frame on, and again 3072 samples after a jump. A pilot 50 Hz off
// 19 kHz comes out of the frame filter with a small ripple at the frame joins
// (its spectrum nears the mask's edge), which the loop follows: 4e-4 there.
TEST_F(MpxdPeerTest, PilotPhaseIsTracked) {
    const peer::Folder folder("mpxd-pilot");
    struct Case {
        std::string options;
        std::size_t from;
        double limit;
    };
    constexpr std::size_t kJump = 30'000;
    const Case cases[] = {
        {"--pilot 0.001", 3072, 2e-4},
        {"--pilot 0.09 --left 1000,15000", 3072, 2e-4},
        {"--pilot 1", 3072, 2e-4},
        {"--pilot 0.09 --pilot-hz 18950", 3072, 4e-4},
        {"--pilot 0.09 --pilot-hz 19050", 3072, 4e-4},
        {"--jump-cycles 0.5", kJump + 3072, 2e-4},
        {"--jump-cycles -0.45", kJump + 3072, 2e-4},
        {"--jump-cycles 0.25", kJump + 3072, 2e-4},
        {"--jump-cycles -0.1", kJump + 3072, 2e-4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        auto decoder = platform::alignedNew<MPXD>(&instance_.config);
        decoder->setOutputRate(192000);
        decoder_.swap(decoder);
        const peer::Composite composite =
            peer::generate(folder, c.options + " --jump-at " + std::to_string(kJump) + " --seconds 0.4");
        const std::vector<MpxdOutputFrame> out = decode(composite.samples);
        std::size_t worst = 0;
        double worstError = 0.0;
        for (std::size_t j = 3072; j + 1 < out.size(); ++j) {
            const double e = std::abs(cycleError(out[j].pilot, composite.phase[j + 1]));
            if (j >= c.from && e > worstError) {
                worstError = e;
                worst = j;
            }
        }
        EXPECT_LT(worstError, c.limit) << "at " << worst;
    }
}

// RDS on the sine or the cosine of three times the pilot phase: the decoder
// picks that carrier and hands over half the RDS baseband (the product's
// difference term).
TEST_F(MpxdPeerTest, RdsFollowsTheCarrierPhase) {
    const peer::Folder folder("mpxd-rds");
    for (const std::string carrier : {"sin", "cos"}) {
        SCOPED_TRACE(carrier);
        auto decoder = platform::alignedNew<MPXD>(&instance_.config);
        decoder->setOutputRate(192000);
        decoder_.swap(decoder);
        const peer::Composite composite = peer::generate(folder, "--left 1000 --rds " + carrier + " --seconds 0.3");
        std::vector<bool> cosine;
        const std::vector<MpxdOutputFrame> out = decode(composite.samples, &cosine);
        for (std::size_t k = 1; k < cosine.size(); ++k) EXPECT_EQ(cosine[k], carrier == "cos") << k;
        double error = 0.0;
        double power = 0.0;
        for (std::size_t j = 2 * 3072; j < out.size(); ++j) {
            const double want = 0.5 * composite.rds[j];
            error += (out[j].rds - want) * (out[j].rds - want);
            power += want * want;
        }
        EXPECT_LT(std::sqrt(error / power), 0.01);
    }
    // Silence gives two equal (zero) energies: the in-phase candidate.
    decode(std::vector<float>(5 * 3072, 0.0f));
    EXPECT_FALSE(decoder_->rdsUseCosine());
}

// Samples that are not numbers: the loop restarts (phase 0, lowest step),
// the frames after them are clean again and the pilot is tracked once more.
TEST_F(MpxdPeerTest, NotANumberAndInfinityPass) {
    const peer::Folder folder("mpxd-nan");
    peer::Composite composite = peer::generate(folder, "--left 1000 --rds cos --seconds 0.5");
    composite.samples[40'000] = std::numeric_limits<float>::quiet_NaN();
    composite.samples[40'100] = std::numeric_limits<float>::infinity();
    std::vector<bool> cosine;
    const std::vector<MpxdOutputFrame> out = decode(composite.samples, &cosine);
    EXPECT_FALSE(cosine[40'000 / 3072]);  // a sum that is not a number keeps the in-phase candidate
    const std::size_t clean = (40'100 / 3072 + 2) * 3072;
    for (std::size_t j = clean; j < out.size(); ++j) {
        ASSERT_TRUE(std::isfinite(out[j].left) && std::isfinite(out[j].right) && std::isfinite(out[j].rds)) << j;
    }
    for (std::size_t j = out.size() - 3 * 3072; j + 1 < out.size(); ++j) {
        ASSERT_LT(std::abs(cycleError(out[j].pilot, composite.phase[j + 1])), 2e-4) << j;
    }
}

}  // namespace
