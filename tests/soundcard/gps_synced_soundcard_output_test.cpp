// The GPS-synchronised output offline: pulse timing on hand-made input
// blocks, the pulse bookkeeping and target arithmetic, the lock states of the
// alignment, and a simulated transmitter site (a card 50 ppm fast, a 1 PPS
// with jitter, NMEA after each pulse, a stream marked every GPS second) in
// which the marked samples must leave the card on their GPS second.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/wait.h"
#include "soundcard/support/gps_rig.h"

namespace {

using gpstest::GpsRig;

constexpr std::uint32_t kRate = 192'000;

// A pulse of 0.5 whose rising edge is a raised cosine over kEdge frames
// starting at `start` (a fractional frame), 20 ms high.
constexpr double kEdge = 3.0;
float pulseAt(double n, double start) {
    const double t = n - start;
    if (t <= 0.0 || t >= 3840.0 + kEdge) return 0.0f;
    if (t < kEdge) return static_cast<float>(0.25 * (1.0 - std::cos(std::numbers::pi * t / kEdge)));
    if (t > 3840.0) return static_cast<float>(0.25 * (1.0 + std::cos(std::numbers::pi * (t - 3840.0) / kEdge)));
    return 0.5f;
}

// Input blocks on the pulse channel from a list of pulse starts; `sign`
// flips them.
std::vector<float> inputBlock(std::uint64_t first, std::uint32_t frames, const std::vector<double>& starts,
                              float sign = 1.0f) {
    std::vector<float> in(2 * static_cast<std::size_t>(frames), 0.0f);
    for (std::uint32_t i = 0; i < frames; ++i) {
        float v = 0.0f;
        for (double s : starts) v += pulseAt(static_cast<double>(first + i), s);
        in[2 * i] = sign * v;
    }
    return in;
}

// Runs the pulse search over frames [0, total) in blocks of `block`.
void search(GpsRig& rig, std::uint64_t total, std::uint32_t block, const std::vector<double>& starts,
            float sign = 1.0f) {
    for (std::uint64_t first = 0; first < total; first += block) {
        const std::vector<float> in = inputBlock(first, block, starts, sign);
        rig.output->detectPulses(in.data(), block);
        rig.output->setOutputPositionForTest(rig.output->outputPosition() + block);
    }
}

double recorded(const GpsRig& rig, int slot) {
    const PulseRecord& r = rig.output->pulseRecord(slot);
    return static_cast<double>(r.frame) + r.fraction;
}

TEST(GpsPulseSearch, TimesEdgesToAFractionOfAFrame) {
    // Pulses one second apart at assorted fractions; some straddle a block boundary.
    // No pulse counts in the first half second after the start.
    const std::vector<double> starts = {100'000.0, 100'000.0 + kRate + 0.25, 100'000.0 + 2 * kRate + 0.5,
                                        100'000.0 + 3 * kRate + 0.75, 5 * kRate - 2.9, 6 * kRate - 10.1};
    for (const std::uint32_t block : {1024U, 333U}) {
        SCOPED_TRACE(block);
        GpsRig rig;
        search(rig, 6 * kRate + 4096, block, starts);
        ASSERT_EQ(rig.output->pulseWriteIndex(), static_cast<int>(starts.size()));
        // The edge's half height lies at a fixed distance from its start.
        const double offset = recorded(rig, 0) - starts[0];
        EXPECT_GT(offset, -2.0);
        EXPECT_LT(offset, 6.0);
        for (std::size_t k = 1; k < starts.size(); ++k) {
            EXPECT_NEAR(recorded(rig, static_cast<int>(k)) - starts[k], offset, 0.05) << k;
        }
        EXPECT_TRUE(rig.output->gpsStatus().pulsesPresent);
        EXPECT_TRUE(rig.output->gpsStatus().pulseLevel);
    }
}

TEST(GpsPulseSearch, IgnoresNegativePulsesAndPulsesTooSoonAfterAnother) {
    GpsRig rig;
    search(rig, 2 * kRate, 1024, {100'000.0, 100'000.0 + 0.3 * kRate}, 1.0f);
    EXPECT_EQ(rig.output->pulseWriteIndex(), 1);
    GpsRig negative;
    search(negative, 2 * kRate, 1024, {100'000.0}, -1.0f);
    EXPECT_EQ(negative.output->pulseWriteIndex(), 0);
    EXPECT_FALSE(negative.output->gpsStatus().pulsesPresent);
}

TEST(GpsPulseSearch, APulseAfterHoursWithoutOneIsFound) {
    // 2^32 input frames make 6 h 13 min: a count of frames since the last
    // pulse that started over there would refuse the next pulse for half a second.
    GpsRig rig;
    rig.output->setSamplesSincePulseForTest(std::numeric_limits<std::uint32_t>::max() - 1000);
    search(rig, 2 * 1024 * 64, 1024, {60'000.0});
    EXPECT_EQ(rig.output->pulseWriteIndex(), 1);
    EXPECT_TRUE(rig.output->gpsStatus().pulsesPresent);
}

// --- bookkeeping and targets ----------------------------------------------

TEST(GpsPulseNumbering, TargetOfAPulseAndWhenItIsTaken) {
    for (const std::uint32_t frames : {2048U, 1024U}) {
        GpsRig rig;
        // A card measured at 191,899.5 frames per second and a delay of 1 s:
        // the target lies 191,899.5 frames after the pulse.
        rig.output->pulseRateForTest() = RateAverage{false, 0.99, 0.01, 1.0, 191'899.5, 0};
        rig.output->pulseRecordForTest(0) = PulseRecord{1'000'000, 0.25, 7, true, false};
        rig.output->setOutputPositionForTest(1'190'000);
        std::vector<float> out(2 * frames, 0.0f);
        rig.output->generateOutput(out.data(), frames);
        EXPECT_DOUBLE_EQ(rig.output->lastTargetFrames(), 1'899.75);
        if (frames == 2048) {
            EXPECT_EQ(rig.output->pulseReadIndex(), 1);
            EXPECT_EQ(rig.output->takenPulseForTest().frame, 1'000'000U);
        } else {
            EXPECT_EQ(rig.output->pulseReadIndex(), 0);
            EXPECT_TRUE(rig.output->pulseRecord(0).valid);
        }
    }
}

// A new Delay moves the target when the composite ring plays it, in the same
// callback as the programme's cut: set, it waits for the ring's writer.
TEST(GpsPulseNumbering, ANewDelayMovesTheTargetWithTheRing) {
    GpsRig rig;
    MpxOutputRing& ring = rig.player->outputRing();
    std::vector<float> samples(4096, 0.0f);
    Timestamp start = 0;
    ring.write(0, samples.data(), samples.data(), 4096);
    ring.read(samples.data(), 1024, start);  // plays at the Delay of 1 s
    auto target = [&](std::uint64_t position) {
        rig.output->pulseRateForTest() = RateAverage{false, 0.99, 0.01, 1.0, 191'899.5, 0};
        rig.output->pulseRecordForTest(0) = PulseRecord{1'000'000, 0.25, 7, true, false};
        rig.output->setOutputPositionForTest(position);
        std::vector<float> out(2 * 1024, 0.0f);
        rig.output->generateOutput(out.data(), 1024);
        return rig.output->lastTargetFrames();
    };
    rig.settings().delaySeconds.store(0.5f);
    EXPECT_DOUBLE_EQ(target(1'190'000), 1'899.75);
    ring.write(4096, samples.data(), samples.data(), 1024);
    ring.read(samples.data(), 1024, start);  // cut to the Delay of 0.5 s
    EXPECT_DOUBLE_EQ(target(1'095'000), 950.0);  // 95,949.75 frames after the pulse
}

TEST(GpsPulseNumbering, AMissingPulseIsMadeUpOneSecondAfterTheLastOne) {
    GpsRig rig;
    // The last pulse still waits for its target, 2 s on.
    rig.settings().delaySeconds.store(2.0f);
    rig.output->onPulse(5'000'000, 0.9, false);
    rig.output->pulseRateForTest() = RateAverage{false, 0.99, 0.01, 1.0, 192'000.25, 0};
    std::vector<float> out(2 * 256, 0.0f);
    // Not before the input has passed the frame where it was due.
    rig.output->setOutputPositionForTest(5'191'000);
    rig.output->generateOutput(out.data(), 256);
    EXPECT_FALSE(rig.output->pulseRecord(1).valid);
    rig.output->setOutputPositionForTest(5'192'000);
    rig.output->generateOutput(out.data(), 256);
    EXPECT_TRUE(rig.output->pulseRecord(0).valid);
    const PulseRecord& made = rig.output->pulseRecord(1);
    EXPECT_TRUE(made.valid);
    EXPECT_TRUE(made.madeUp);
    EXPECT_EQ(made.frame, 5'192'001U);
    EXPECT_NEAR(made.fraction, 0.15, 1e-9);
    EXPECT_FALSE(rig.output->gpsStatus().pulsesReliable);
    EXPECT_TRUE(rig.instance.sink->waitFor("Made up a pulse"));
}

TEST(GpsPulseNumbering, MidnightKeepsCountingWithoutAResync) {
    GpsRig rig;
    std::int64_t now = 10'000'000'000;
    // NMEA 0.1 s after each pulse names that pulse's second.
    std::uint32_t second = 86'395;
    for (int k = 0; k < 10; ++k) {
        gpstest::steadyClock().set(now);
        rig.output->onPulse(static_cast<std::uint64_t>(k) * kRate + 500, 0.0, false);
        char text[64];
        std::snprintf(text, sizeof text, "$GPGGA,%02u%02u%02u.00,\r\n$GPGSA\r\n", second / 3600, second / 60 % 60,
                      second % 60);
        rig.nmea(text, now + 100'000'000);
        if (k >= 1) {
            EXPECT_EQ(rig.output->pulseRecord(k).gpsSecond, second) << k;
        }
        second = (second + 1) % 86'400;
        now += 1'000'000'000;
    }
    qxtest::RecordingSink& sink = *rig.instance.sink;
    rig.instance.config.logger.log(QuendrixLogger::kInfo, "end marker");
    ASSERT_TRUE(sink.waitFor("end marker"));
    // Only the first NMEA time resynchronises the count.
    EXPECT_EQ(sink.count("The pulse count takes up NMEA second"), 1U);
    EXPECT_TRUE(rig.output->gpsStatus().pulsesReliable);
}

// A start counts from 0 until NMEA names a second: taking up that second is
// expected and an info line; a count that later parts from NMEA is a warning.
TEST(GpsPulseNumbering, TheFirstNmeaTimeAfterAStartIsNoWarning) {
    GpsRig rig;
    std::int64_t now = 10'000'000'000;
    auto pulse = [&](int k) {
        gpstest::steadyClock().set(now);
        rig.output->onPulse(static_cast<std::uint64_t>(k) * kRate + 500, 0.0, false);
    };
    auto nmea = [&](std::uint32_t second) {
        char text[64];
        std::snprintf(text, sizeof text, "$GPGGA,%02u%02u%02u.00,\r\n$GPGSA\r\n", second / 3600, second / 60 % 60,
                      second % 60);
        rig.nmea(text, now + 100'000'000);
    };
    // The first pulse comes before any NMEA time, the second after it.
    pulse(0);
    nmea(43'202);
    now += 1'000'000'000;
    pulse(1);
    EXPECT_EQ(rig.output->pulseRecord(1).gpsSecond, 43'203U);
    nmea(43'203);
    now += 1'000'000'000;
    pulse(2);
    // The receiver skips a second.
    nmea(43'205);
    now += 1'000'000'000;
    pulse(3);
    EXPECT_EQ(rig.output->pulseRecord(3).gpsSecond, 43'206U);

    qxtest::RecordingSink& sink = *rig.instance.sink;
    rig.instance.config.logger.log(QuendrixLogger::kInfo, "end marker");
    ASSERT_TRUE(sink.waitFor("end marker"));
    std::vector<qxtest::LogEntry> stamps;
    for (const qxtest::LogEntry& e : sink.entries()) {
        if (e.text.find("NMEA second") != std::string::npos) stamps.push_back(e);
    }
    // The pulses are not yet regular enough to count on their own: the count follows NMEA.
    EXPECT_EQ(stamps, (std::vector<qxtest::LogEntry>{
                          {QuendrixLogger::kInfo, "The pulse count takes up NMEA second 43203 instead of 1"},
                          {QuendrixLogger::kWarning, "The pulse count takes up NMEA second 43206 instead of 43205"},
                      }));
}

// Regular pulses tied to NMEA count the seconds themselves: NMEA seconds that
// disagree with the count are ignored and said once per run, with its length
// when NMEA agrees again; a receiver that keeps to its own count for 30 s is
// followed. Nothing of it says "moving": only the output's moves do.
TEST(GpsPulseNumbering, NmeaThatDisagreesWithRegularPulsesIsIgnoredAndSaidOncePerRun) {
    struct Case {
        const char* what;
        std::vector<std::int32_t> offsets;  // NMEA's error, seconds, in the sentences after pulses 12, 13, ...
        std::vector<qxtest::LogEntry> lines;
        std::int32_t countShift;  // the count's departure from the true seconds at the end
    };
    const std::vector<Case> cases = {
        {"one sentence an hour off",
         {3600, 0},
         {{QuendrixLogger::kWarning, "NMEA second 46813 disagrees with the pulse count 43213: ignored"},
          {QuendrixLogger::kInfo, "NMEA agrees with the pulse count again after 1 s"}},
         0},
        {"ten sentences a second behind",
         {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0},
         // The first of them repeats the second before: no new time, nothing to judge.
         {{QuendrixLogger::kWarning, "NMEA second 43213 disagrees with the pulse count 43214: ignored"},
          {QuendrixLogger::kInfo, "NMEA agrees with the pulse count again after 9 s"}},
         0},
        {"one sentence a second ahead",
         {1, 0, 0},
         {{QuendrixLogger::kWarning, "NMEA second 43214 disagrees with the pulse count 43213: ignored"},
          {QuendrixLogger::kInfo, "NMEA agrees with the pulse count again after 1 s"}},
         0},
        // The same second twice is no new NMEA time: the count goes on.
        {"a repeated second", {-1, 0}, {}, 0},
        {"a receiver that keeps 18 s ahead",
         std::vector<std::int32_t>(40, 18),
         {{QuendrixLogger::kWarning, "NMEA second 43231 disagrees with the pulse count 43213: ignored"},
          {QuendrixLogger::kWarning,
           "The pulse count takes up NMEA second 43261 instead of 43243, which NMEA has disagreed with for 30 s"}},
         18},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GpsRig rig;
        std::int64_t now = 10'000'000'000;
        const std::uint32_t first = 43'200;
        const int pulses = 12 + static_cast<int>(c.offsets.size()) + 1;
        for (int k = 0; k < pulses; ++k) {
            gpstest::steadyClock().set(now);
            rig.output->onPulse(static_cast<std::uint64_t>(k + 1) * kRate, 0.0, false);
            // NMEA 0.1 s after each pulse names that pulse's second, but for the sentences under test.
            const int index = k - 12;
            const std::int32_t offset =
                index >= 0 && index < static_cast<int>(c.offsets.size()) ? c.offsets[static_cast<std::size_t>(index)] : 0;
            const std::uint32_t second = first + static_cast<std::uint32_t>(k) + static_cast<std::uint32_t>(offset);
            char text[64];
            std::snprintf(text, sizeof text, "$GPGGA,%02u%02u%02u.00,\r\n$GPGSA\r\n", second / 3600,
                          second / 60 % 60, second % 60);
            rig.nmea(text, now + 100'000'000);
            now += 1'000'000'000;
        }
        const PulseRecord& last = rig.output->pulseRecord((pulses - 1) % GpsSyncedSoundcardOutput::kPulseSlots);
        EXPECT_EQ(static_cast<std::int32_t>(last.gpsSecond) - static_cast<std::int32_t>(first + pulses - 1),
                  c.countShift);
        qxtest::RecordingSink& sink = *rig.instance.sink;
        rig.instance.config.logger.log(QuendrixLogger::kInfo, "end marker");
        ASSERT_TRUE(sink.waitFor("end marker"));
        std::vector<qxtest::LogEntry> said;
        for (const qxtest::LogEntry& e : sink.entries()) {
            const bool count = e.text.find("NMEA") != std::string::npos;
            if (count) EXPECT_EQ(e.text.find("moving"), std::string::npos) << e.text;
            // The first take-up of NMEA after the start is no fault.
            const bool again = e.text.find("NMEA agrees") != std::string::npos;
            if (count && (e.level >= QuendrixLogger::kWarning || again)) said.push_back(e);
        }
        EXPECT_EQ(said, c.lines);
    }
}

// --- the alignment's lock states -------------------------------------------

struct AlignRig {
    AlignRig() {
        GpsStatus& s = rig.output->gpsStatusForTest();
        s.pulsesReliable = true;
        s.pulsesMatchNmea = true;
        rig.output->pulseRateForTest() = RateAverage{false, 0.99, 0.01, 1.0, 192'000.0, 0};
    }
    // One callback of 8192 frames whose pulse has second `second`; the mark of
    // that second lies `distance` stream samples ahead of the read point.
    bool step(std::uint32_t second, double distance, double targetFrames = 192'000.0) {
        const Resample<2>& r = rig.output->resampler();
        const double x = static_cast<double>(r.writeIndex()) + 32'768.0 - r.readPosition();
        const double surplus = x - 32'768.0 * std::trunc(x / 32'768.0);
        const Timestamp next = rig.player->base() + rig.player->delivered();
        // The mark of the second before is passed; the pulse's own is used.
        rig.marks.write(second, next, 0.0);
        rig.marks.write(second + 1, next + 1000, distance - 1000.0 - surplus);
        std::vector<float> out(2 * 8192, 0.0f);
        return rig.output->gpsAlignedStep(out.data(), 8192, second + 1, targetFrames);
    }
    // Locks on marks where they belong; the second for the next step.
    std::uint32_t lock() {
        std::uint32_t second = 100;
        for (int i = 0; i < 47; ++i, second += 2) (void)step(second, 192'000.0);
        EXPECT_EQ(rig.output->gpsStatus().lockState, kLocked);
        return second;
    }
    GpsRig rig;
};

TEST(GpsAlignment, TheRatioStaysInTheBandAndALargeErrorMovesTheReadPosition) {
    // A card 50 ppm fast: the band is 1/20000 either side of its ratio.
    constexpr double kCard = 1.00005;
    constexpr double kBand = 1.0 / 20'000.0;
    struct Case {
        const char* what;
        double needed;  // of the mark 192,000 output frames ahead
        std::int32_t state;
        bool moves;
    };
    const std::vector<Case> cases = {
        {"inside the band", kCard + 0.8 * kBand, kLocked, false},
        {"just beyond it", kCard - 1.5 * kBand, kFineNearlyThere, false},
        {"mark too near", 1.02, kCoarseAdjust, true},
        {"mark too far", 0.98, kCoarseAdjust, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AlignRig a;
        a.rig.output->pulseRateForTest() = RateAverage{false, 0.99, 0.01, 1.0, 192'000.0 * kCard, 0};
        std::uint32_t second = 100;
        // Two seconds of usable marks before the step plays anything.
        for (int i = 0; i < 47; ++i, second += 2) EXPECT_EQ(a.step(second, 192'000.0 / kCard), i == 46) << i;
        ASSERT_EQ(a.rig.output->gpsStatus().lockState, kLocked);
        const std::uint32_t readBefore = a.rig.player->outputRing().readPos();
        const double distance = 192'000.0 / c.needed;
        EXPECT_TRUE(a.step(second, distance));
        second += 2;
        const GpsStatus& s = a.rig.output->gpsStatus();
        EXPECT_EQ(s.lockState, c.state);
        const double ratio = a.rig.output->gpsRatio();
        EXPECT_LT(std::fabs(ratio - kCard), kBand + 1e-12);
        EXPECT_NEAR(a.rig.output->gpsRatioMin(), kCard - kBand, 1e-12);
        EXPECT_NEAR(a.rig.output->gpsRatioMax(), kCard + kBand, 1e-12);
        EXPECT_NEAR(s.resampleDeviation, static_cast<float>(ratio - 1.0), 1e-7f);
        const std::int64_t moved = a.rig.output->lastMove();
        if (!c.moves) {
            EXPECT_EQ(moved, 0);
            if (c.state == kLocked) EXPECT_DOUBLE_EQ(ratio, c.needed);
        } else {
            // Within half a pilot period of what brings the mark onto its
            // target, where the pilot runs on in phase; the rest closes within
            // ten seconds at the band's edge.
            const double excess = distance - 192'000.0 / kCard;
            EXPECT_LE(std::fabs(static_cast<double>(moved) - excess), 96.0);
            const std::uint32_t len = a.rig.player->outputRing().length();
            EXPECT_EQ((std::int64_t{readBefore} + moved % len + len) % len,
                      std::int64_t{a.rig.player->outputRing().readPos()});
            EXPECT_LE(s.secondsToLock, 10);
            // The next mark, as far as the move left it, is closed at the band's edge.
            EXPECT_TRUE(a.step(second, distance - static_cast<double>(moved)));
            EXPECT_EQ(a.rig.output->lastMove(), 0);
            EXPECT_LT(std::fabs(a.rig.output->gpsRatio() - kCard), kBand + 1e-12);
        }
        if (c.state != kLocked) EXPECT_GT(s.secondsToLock, 0);
    }
}

TEST(GpsAlignment, NoLockBeforeTheLoopbackDelayIsMeasured) {
    AlignRig a;
    a.rig.settings().loopbackInputChannel.store(1);
    std::uint32_t second = 100;
    for (int i = 0; i < 60; ++i, second += 2) {
        EXPECT_FALSE(a.step(second, 192'000.0)) << i;
        EXPECT_EQ(a.rig.output->gpsStatus().lockState, kNoSync);
    }
    // Without the measurement the same marks lock.
    a.rig.settings().loopbackInputChannel.store(-1);
    for (int i = 0; i < 47; ++i, second += 2) (void)a.step(second, 192'000.0);
    EXPECT_EQ(a.rig.output->gpsStatus().lockState, kLocked);
}

// Switched on again after a lock, the measurement has no delay for a while:
// meanwhile the output holds the card's ratio and steers by no mark, as in a
// holdover, instead of following the stream's speed.
TEST(GpsAlignment, TheMeasurementSwitchedOnAfterALockHoldsTheOutputWhereItWas) {
    AlignRig a;
    std::uint32_t second = a.lock();
    a.rig.settings().loopbackInputChannel.store(1);
    for (int i = 0; i < 20; ++i, second += 2) {
        // Marks a percent too near: locked, they would move the read position.
        EXPECT_TRUE(a.step(second, 192'000.0 / 1.01)) << i;
        EXPECT_EQ(a.rig.output->gpsStatus().lockState, kNoSync);
        EXPECT_EQ(a.rig.output->lastMove(), 0);
        EXPECT_EQ(a.rig.output->gpsRatio(), 1.0);
    }
}

// Switched on again after a lock while no reference comes back (the cable is
// out): held as above until the reference is due for 3 s, then said lost as a
// cut is, and the output, which has no delay to wait for, locks again.
TEST(GpsAlignment, AReferenceThatDoesNotComeAfterTheSwitchOnIsSaidAndTheLockComesBack) {
    AlignRig a;
    std::uint32_t second = a.lock();
    a.rig.settings().pulseInputChannel.store(-1);  // the pulses are the test's own
    const std::vector<float> silence(2 * 8192, 0.0f);
    a.rig.output->detectPulses(silence.data(), 8192);  // a callback with the measurement off
    a.rig.settings().loopbackInputChannel.store(1);
    int lostAt = 0;
    bool locked = false;
    for (int i = 1; i <= 200 && !locked; ++i, second += 2) {
        a.rig.output->detectPulses(silence.data(), 8192);
        if (lostAt == 0 && a.rig.output->gpsStatus().loopbackReferenceLost) lostAt = i;
        EXPECT_TRUE(a.step(second, 192'000.0)) << i;
        locked = a.rig.output->gpsStatus().lockState == kLocked;
        if (lostAt == 0) {
            EXPECT_FALSE(locked) << i;
        }
    }
    // The first block of 8192 frames that ends past 3 s.
    EXPECT_EQ(lostAt, 71);
    EXPECT_TRUE(locked);
    EXPECT_TRUE(a.rig.output->gpsStatus().loopbackReferenceLost);
    qxtest::RecordingSink& sink = *a.rig.instance.sink;
    a.rig.instance.config.logger.log(QuendrixLogger::kInfo, "end marker");
    ASSERT_TRUE(sink.waitFor("end marker"));
    std::vector<qxtest::LogEntry> said;
    for (const qxtest::LogEntry& e : sink.entries()) {
        if (e.text.find("loop-back reference") != std::string::npos) said.push_back(e);
    }
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0].level, QuendrixLogger::kWarning);
    EXPECT_EQ(said[0].text, "Lost the loop-back reference: none came back for 3 s; no loop-back delay has been "
                            "measured, the output goes on without one");
}

TEST(GpsAlignment, CountersNearTheirTopNeitherDropNorKeepAStaleLock) {
    AlignRig a;
    std::uint32_t second = 100;
    for (int i = 0; i < 47; ++i, second += 2) (void)a.step(second, 192'000.0);
    for (int i = 0; i < 8; ++i, second += 2) ASSERT_TRUE(a.step(second, 192'000.0 / 1.00004));
    ASSERT_EQ(a.rig.output->gpsStatus().lockState, kLocked);

    // Aligned for 6 h 13 min: the count of aligned frames stays at its top and
    // the alignment goes on.
    constexpr std::uint32_t kTop = std::numeric_limits<std::uint32_t>::max();
    a.rig.output->setFramesAlignedForTest(kTop - 100);
    EXPECT_TRUE(a.step(second, 192'000.0 / 1.00004));
    second += 2;
    EXPECT_EQ(a.rig.output->framesAligned(), kTop);
    EXPECT_EQ(a.rig.output->gpsStatus().lockState, kLocked);
    EXPECT_TRUE(a.step(second, 192'000.0 / 1.00004));
    EXPECT_EQ(a.rig.output->gpsStatus().lockState, kLocked);

    // No mark for as long: the last one stays too old to align to.
    a.rig.output->setFramesSinceMarkForTest(kTop - 100);
    std::vector<float> out(2 * 8192, 0.0f);
    EXPECT_FALSE(a.rig.output->gpsAlignedStep(out.data(), 8192, second + 1, 192'000.0));
    EXPECT_EQ(a.rig.output->framesSinceMark(), kTop);
    EXPECT_FALSE(a.rig.output->gpsStatus().streamHasGps);
    EXPECT_EQ(a.rig.output->gpsStatus().lockState, kNoSync);
}

TEST(GpsAlignment, MarksBeforeThePulsesSecondArePassed) {
    AlignRig a;
    const Timestamp next = a.rig.player->base();
    for (std::uint32_t s : {100U, 101U, 102U}) a.rig.marks.write(s, next + (s - 99) * kRate, 0.0);
    std::vector<float> out(2 * 1024, 0.0f);
    (void)a.rig.output->gpsAlignedStep(out.data(), 1024, 102, 192'000.0);
    EXPECT_EQ(a.rig.marks.readIndex(), 2);
    EXPECT_FALSE(a.rig.marks.read(0).valid);
    EXPECT_FALSE(a.rig.marks.read(1).valid);
    EXPECT_TRUE(a.rig.marks.read(2).valid);
    EXPECT_EQ(a.rig.output->gpsStatus().streamSecondMatched, 102U);
    EXPECT_EQ(a.rig.output->gpsStatus().streamSecond, 102U);
}

TEST(GpsAlignment, AGpsDelayChangeMovesTheTargetAndTheLockHolds) {
    AlignRig a;
    std::uint32_t second = a.lock();
    // A millisecond later: 192 frames more to the target.
    a.rig.settings().gpsDelaySeconds.store(0.001f);
    EXPECT_TRUE(a.step(second, 192'000.0));
    second += 2;
    EXPECT_FLOAT_EQ(a.rig.output->appliedGpsDelay(), 0.001f);
    EXPECT_LE(std::abs(a.rig.output->lastMove() + 192), 96);
    EXPECT_EQ(a.rig.output->gpsStatus().lockState, kLocked);
    EXPECT_LT(std::fabs(a.rig.output->gpsRatio() - 1.0), 1.0 / 20'000.0 + 1e-12);
    // The generation puts the applied delay into the targets from then on.
    EXPECT_TRUE(a.step(second, 192'192.0, 192'192.0));
    EXPECT_EQ(a.rig.output->lastMove(), 0);
    EXPECT_EQ(a.rig.output->gpsStatus().lockState, kLocked);
}

TEST(GpsAlignment, TheMarksCarryOnOverMidnight) {
    AlignRig a;
    std::uint32_t second = 86'300;
    for (int i = 0; i < 60; ++i) {
        EXPECT_EQ(a.step(second, 192'000.0), i >= 46) << second;
        second = (second + 2) % 86'400;
    }
    EXPECT_LT(second, 100U);
    EXPECT_EQ(a.rig.output->gpsStatus().lockState, kLocked);
}

// --- start ------------------------------------------------------------------

TEST(GpsStart, OnARunningStreamTheCallbackResetsItsOwnState) {
    GpsRig rig;  // started while its stream was not
    rig.stream.start();
    std::vector<float> in(2 * 1024, 0.0f);
    std::vector<float> out(2 * 1024, 0.0f);
    for (int i = 0; i < 3; ++i) rig.stream.call(in.data(), out.data(), 1024);
    ASSERT_EQ(rig.output->outputPosition(), 3U * 1024);
    // The controller starts the stream before its output: the start writes
    // nothing the callback uses, and the next callback starts afresh.
    rig.output->stop();
    rig.output->start();
    EXPECT_EQ(rig.output->outputPosition(), 3U * 1024);
    rig.stream.call(in.data(), out.data(), 1024);
    EXPECT_EQ(rig.output->outputPosition(), 1024U);

    // The card calling back on a thread of its own while the output starts
    // (ThreadSanitizer watches the callback's state).
    std::atomic<bool> done{false};
    std::atomic<int> calls{0};
    std::thread card([&] {
        std::vector<float> input(2 * 256, 0.0f);
        std::vector<float> output(2 * 256, 0.0f);
        while (!done.load()) {
            rig.stream.call(input.data(), output.data(), 256);
            calls.fetch_add(1);
        }
    });
    const auto waitForCalls = [&calls](int n) {
        return qxtest::waitUntil([&calls, n] { return calls.load() >= n; }, std::chrono::seconds(20));
    };
    bool called = true;
    for (int restart = 1; restart <= 3 && called; ++restart) {
        called = waitForCalls(calls.load() + 20);
        rig.output->start();
    }
    called = called && waitForCalls(calls.load() + 2);
    done.store(true);
    card.join();
    EXPECT_TRUE(called);
    // Reset by a callback after the last start, then moved on from 0.
    EXPECT_LT(rig.output->outputPosition(), static_cast<std::uint64_t>(calls.load()) * 256);
}

// The settings switch the measurement and its reference together, but a
// callback can read the two between the switch's two writes: the reference
// must follow what the measurement of the block did, or the delay measured
// afterwards is off by a block.
TEST(GpsStart, TheReferencePlaysInExactlyTheBlocksMeasured) {
    GpsRig rig;
    std::vector<float> in(2 * 1024, 0.0f);
    std::vector<float> out(2 * 1024, 0.0f);
    RuntimeSettings& settings = rig.settings();
    // Half switched on: the measurement sees it, the reference setting not yet.
    settings.loopbackInputChannel.store(1);
    settings.loopbackOutputChannel.store(-1);
    rig.stream.call(in.data(), out.data(), 1024);
    EXPECT_EQ(rig.output->loopback().referenceReadIndex(), 1024);
    EXPECT_EQ(out[2 * 100 + 1], rig.output->loopback().referenceSignal()[100]);
    // Half switched off the other way round: neither side moves on.
    settings.loopbackInputChannel.store(-1);
    settings.loopbackOutputChannel.store(1);
    rig.stream.call(in.data(), out.data(), 1024);
    EXPECT_EQ(rig.output->loopback().referenceReadIndex(), 1024);
    EXPECT_EQ(out[2 * 100 + 1], out[2 * 100]);
}

// --- a whole site, simulated -------------------------------------------------

// Runs the output against a simulated site for `seconds` GPS seconds. The
// card runs 50 ppm fast, so a GPS second lasts 192,009.6 card frames; the
// 1 PPS jitters by up to 0.3 frame; NMEA names each second 0.1 s after its
// pulse; the stream marks GPS second k at stream sample 192,000 k + 100 (the
// player's timestamps count its samples from `base`).
struct Site {
    static constexpr double kFramesPerSecond = kRate * (1.0 + 50e-6);
    static constexpr std::uint32_t kBlock = 1024;

    explicit Site(std::uint32_t firstSecond, double delaySeconds = 1.0) : first(firstSecond), delay(delaySeconds) {
        rig.settings().delaySeconds.store(static_cast<float>(delaySeconds));
    }

    std::uint32_t first;
    double delay;
    GpsRig rig{0};
    std::mt19937 random{7};
    std::vector<double> pulses;  // card frame of each pulse, by GPS second - first
    std::int32_t locks = 0;
    std::vector<double> errors;  // departure of marked samples from their target, frames
    // The receiver's pulse goes missing for the card frames [silentFrom,
    // silentTo) (its NMEA goes on); the departures of the marked samples due
    // then, and of those due from then on.
    double silentFrom = -1.0, silentTo = -1.0;
    std::vector<double> silentErrors, afterErrors;

    double pulseFrame(std::uint64_t k) {
        while (pulses.size() <= k) {
            std::uniform_real_distribution<double> jitter(-0.3, 0.3);
            pulses.push_back(50'000.0 + static_cast<double>(pulses.size()) * kFramesPerSecond + jitter(random));
        }
        return pulses[k];
    }
    std::uint32_t secondOf(std::uint64_t k) const { return static_cast<std::uint32_t>((first + k) % 86'400); }
    // Stream sample carrying GPS second k: the card's output reaches it one
    // delay after the pulse; 100 samples of offset to correct.
    double markedSample(std::uint64_t k) const {
        return 192'000.0 * static_cast<double>(k) + 50'000.0 + 100.0 + delay * kRate;
    }

    void run(int seconds, std::int32_t lockAfter = 0) {
        std::vector<float> in(2 * kBlock);
        std::vector<float> out(2 * kBlock);
        std::uint64_t nextNmea = 0;
        std::uint64_t nextMark = 0;
        std::uint64_t nextCheck = 0;
        const auto total = static_cast<std::uint64_t>(seconds * kFramesPerSecond);
        for (std::uint64_t frame = 0; frame < total; frame += kBlock) {
            const std::uint64_t k0 = frame > 60'000 ? static_cast<std::uint64_t>((frame - 60'000) / kFramesPerSecond) : 0;
            for (std::uint32_t i = 0; i < kBlock; ++i) {
                float v = 0.0f;
                for (std::uint64_t k = k0; k <= k0 + 1; ++k) {
                    const double at = pulseFrame(k);
                    if (at < silentFrom || at >= silentTo) v += pulseAt(static_cast<double>(frame + i), at);
                }
                in[2 * i] = v;
                in[2 * i + 1] = 0.0f;
            }
            const auto now = static_cast<std::int64_t>(static_cast<double>(frame) / kFramesPerSecond * 1e9) + 1'000'000'000;
            gpstest::steadyClock().set(now);
            // The stream's marks arrive about a second before they are due.
            while (markedSample(nextMark) < static_cast<double>(frame) + 1.5 * kRate) {
                const double at = markedSample(nextMark);
                const auto ts = static_cast<Timestamp>(at) - 40;
                rig.marks.write(secondOf(nextMark), ts, at - static_cast<double>(ts));
                ++nextMark;
            }
            while (pulseFrame(nextNmea) + 0.1 * kRate < static_cast<double>(frame)) {
                const std::uint32_t s = secondOf(nextNmea);
                char text[64];
                std::snprintf(text, sizeof text, "$GPGGA,%02u%02u%02u.00,\r\n$GPGSA\r\n", s / 3600, s / 60 % 60, s % 60);
                rig.nmea(text, now);
                ++nextNmea;
            }
            const std::uint64_t before = rig.player->delivered();
            const Resample<2>& r = rig.output->resampler();
            const double startPosition = r.readPosition();
            const std::int32_t startWrite = r.writeIndex();
            rig.stream.call(in.data(), out.data(), kBlock);
            if (rig.output->gpsStatus().lockState == kLocked) ++locks;
            // Where the marked sample of the next due second left: the
            // stream position at this block's first frame is known from the
            // resampler's ring before the block.
            while (nextCheck < pulses.size() && markedSample(nextCheck) < static_cast<double>(before) - 64) ++nextCheck;
            if (lockAfter > 0 && locks > lockAfter && rig.player->delivered() != before) {
                const double ahead = std::fmod(static_cast<double>(startWrite) - startPosition + 32'768.0, 32'768.0);
                const double streamAtFirst = static_cast<double>(before) - ahead;
                const double step = static_cast<double>(r.step());
                const double m = markedSample(nextCheck);
                if (m >= streamAtFirst && m < streamAtFirst + kBlock * step) {
                    const double leaves = static_cast<double>(frame) + (m - streamAtFirst) / step;
                    const double target = pulseFrame(nextCheck) + delay * kFramesPerSecond;
                    errors.push_back(leaves - target);
                    if (silentFrom >= 0.0 && target >= silentFrom) {
                        (target < silentTo ? silentErrors : afterErrors).push_back(leaves - target);
                    }
                    ++nextCheck;
                }
            }
        }
    }
};

TEST(GpsSite, LocksAndPlaysTheMarkedSamplesOnTheirSecond) {
    Site site(43'200);
    site.run(70, 192 * 5);
    const GpsStatus& s = site.rig.output->gpsStatus();
    EXPECT_EQ(s.lockState, kLocked);
    EXPECT_TRUE(s.pulsesReliable);
    EXPECT_TRUE(s.streamHasGps);
    EXPECT_NEAR(s.pulseInterval, Site::kFramesPerSecond, 1.0);
    ASSERT_GE(site.errors.size(), 10U);
    for (double e : site.errors) EXPECT_NEAR(e, 0.0, 1.0);
    EXPECT_TRUE(site.rig.instance.sink->waitFor("Acquired GPS lock"));
    EXPECT_EQ(site.rig.instance.sink->count("Acquired GPS lock"), 1U);
    EXPECT_EQ(site.rig.instance.sink->count("No GPS lock."), 1U);
}

TEST(GpsSite, MidnightKeepsTheLock) {
    // Lock comes within the first minute; midnight falls in the second.
    Site site(86'400 - 75);
    site.run(110, 192 * 5);
    EXPECT_EQ(site.rig.output->gpsStatus().lockState, kLocked);
    ASSERT_GE(site.errors.size(), 30U);
    for (double e : site.errors) EXPECT_NEAR(e, 0.0, 1.0);
    EXPECT_EQ(site.rig.instance.sink->count("Acquired GPS lock"), 1U);
}

TEST(GpsSite, ADelayUnderASecondHoldsTheLockBetweenPulses) {
    // The target is reached half a second before the next pulse comes: the
    // alignment carries on with the pulse taken last, and no pulse is made up.
    Site site(43'200, 0.5);
    site.run(70, 192 * 5);
    EXPECT_EQ(site.rig.output->gpsStatus().lockState, kLocked);
    ASSERT_GE(site.errors.size(), 10U);
    for (double e : site.errors) EXPECT_NEAR(e, 0.0, 1.0);
    EXPECT_EQ(site.rig.instance.sink->count("Made up a pulse"), 0U);
    EXPECT_EQ(site.rig.instance.sink->count("Acquired GPS lock"), 1U);
}

TEST(GpsSite, ALossOfThePulsesIsHeldOverAtTheCardsRatio) {
    // Locked within the first 40 s; then 20 s without pulses, on a card 50 ppm
    // fast: the output holds the ratio it had against GPS time and stays in
    // place, and the pulses' return finds it there.
    Site site(43'200);
    site.silentFrom = 40.0 * Site::kFramesPerSecond;
    site.silentTo = 60.0 * Site::kFramesPerSecond;
    site.run(80, 192 * 5);
    ASSERT_GE(site.silentErrors.size(), 18U);
    for (double e : site.silentErrors) EXPECT_NEAR(e, 0.0, 2.0);
    ASSERT_GE(site.afterErrors.size(), 15U);
    for (double e : site.afterErrors) EXPECT_NEAR(e, 0.0, 1.0);
    EXPECT_EQ(site.rig.output->gpsStatus().lockState, kLocked);
    EXPECT_EQ(site.rig.instance.sink->count("Acquired GPS lock"), 2U);
    EXPECT_EQ(site.rig.instance.sink->count("No GPS lock."), 2U);
}

TEST(GpsSite, WithoutPulsesTheStreamsSpeedIsFollowed) {
    GpsRig rig;
    std::vector<float> in(2 * 1024, 0.0f);
    std::vector<float> out(2 * 1024, 0.0f);
    for (int i = 0; i < 400; ++i) rig.stream.call(in.data(), out.data(), 1024);
    const GpsStatus& s = rig.instance.config.gpsStatus.load();
    EXPECT_EQ(s.lockState, kNoSync);
    EXPECT_FALSE(s.pulsesPresent);
    EXPECT_FALSE(s.pulseLevel);
    // The fallback plays the player's composite on both channels.
    EXPECT_FLOAT_EQ(out[2 * 1000], 0.5f);
    EXPECT_FLOAT_EQ(out[2 * 1000 + 1], 0.5f);
    EXPECT_GT(rig.player->delivered(), 400U * 1024 - 100);
    EXPECT_TRUE(rig.instance.sink->waitFor(
        "No GPS lock. NMEA: false, pulses: false, pulses are reliable: false, pulses match nmea data: false, pulse "
        "level: false, stream has gps: false"));
}

}  // namespace
