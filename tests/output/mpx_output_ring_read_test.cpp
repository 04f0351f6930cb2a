// The composite output ring's read side: whole blocks whatever the writer
// did, the generated pilot over gaps (its frequency, level and phase against
// an independent reference, silent where the stream has no pilot), the fade
// into it when the ring runs dry, the move to the Delay's fill when data
// returns with its gap report, re-centring on a delay change (what was
// buffered before it stays, without a walk over the ring) or a writer request,
// and the packet history.

#include "output/mpx_output_ring.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

#include "common/logged_instance.h"
#include "dsp/support/composite_values.h"
#include "runtime/instance_config.h"
#include "runtime/support/log_test_support.h"

namespace {

using outtest::kLen;

constexpr double kStep = 19000.0 / 192000.0;
constexpr float kLevel = 0.09f;

class GapStatus : public QuendrixStatus {
public:
    using QuendrixStatus::QuendrixStatus;
    void findPacketRange(float silenceMs, Timestamp position) override { reports.push_back({silenceMs, position}); }
    std::vector<std::pair<float, Timestamp>> reports;
};

double pilot(double phaseCycles) { return kLevel * std::sin(2.0 * std::numbers::pi * phaseCycles); }
double frac(double x) { return x - std::floor(x); }
// A move of the read position is placed within a pilot period (192 samples)
// of where it is asked for.
constexpr std::int64_t kHalfPeriod = 96;
std::int64_t offBy(std::uint32_t position, std::uint32_t expected, std::uint32_t len) {
    const std::int64_t d = (std::int64_t{position} - expected + len) % len;
    return d > len / 2 ? d - len : d;
}

int linesStarting(const std::vector<qxtest::LogEntry>& log, const std::string& text) {
    return static_cast<int>(std::count_if(log.begin(), log.end(), [&](const auto& e) { return e.text.starts_with(text); }));
}

// Bytes of [p, p + bytes) that the process has in memory.
std::size_t residentBytes(const void* p, std::size_t bytes) {
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto first = reinterpret_cast<std::uintptr_t>(p) & ~(page - 1);
    const std::size_t span = (reinterpret_cast<std::uintptr_t>(p) + bytes - first + page - 1) / page * page;
    std::vector<unsigned char> pages(span / page);
    if (mincore(reinterpret_cast<void*>(first), span, pages.data()) != 0) return 0;
    std::size_t n = 0;
    for (const unsigned char c : pages) n += c & 1u;
    return n * page;
}

class RingReadTest : public ::testing::Test {
protected:
    RingReadTest() {
        status = std::make_shared<GapStatus>(config.statusTargets());
        config.setStatus(status);
        ring = std::make_unique<MpxOutputRing>(&config);
        ring->setPilotLevel(kLevel);
    }

    // The reader notes the delay setting before the writer starts.
    void settle() {
        Timestamp start = 0;
        ring->read(nullptr, 0, start);
    }
    // n samples stamped from ts: composite 0.5 + a pilot (when the stream
    // has one), phase of a locked pilot.
    void write(Timestamp ts, std::uint32_t n, bool pilotOn = true) {
        std::vector<float> composite(n), phase(n);
        for (std::uint32_t i = 0; i < n; ++i) {
            phase[i] = static_cast<float>(frac(static_cast<double>(ts + i) * kStep));
            composite[i] = 0.5f + (pilotOn ? static_cast<float>(pilot(phase[i])) : 0.0f);
        }
        ring->write(ts, composite.data(), phase.data(), n, pilotOn);
    }
    // The writer one block on from `next`, then the reader one block on; what it played goes to `out`.
    void writeAndRead(Timestamp& next, std::uint32_t n, std::vector<float>& out) {
        write(next, n);
        next += n;
        const std::vector<float> block = read(n);
        out.insert(out.end(), block.begin(), block.end());
    }
    static double programme(Timestamp ts) { return 0.5 + pilot(frac(static_cast<double>(ts) * kStep)); }
    // Programme samples carry 0.5 besides the pilot, generated ones none; the
    // pilot of sample i is that of the stream's sample i. The largest error
    // from that, and how many samples were generated.
    static std::pair<double, std::size_t> pilotAcross(const std::vector<float>& out) {
        double worst = 0.0;
        std::size_t generated = 0;
        for (std::size_t i = 0; i < out.size(); ++i) {
            const bool real = out[i] > 0.3f;
            generated += real ? 0 : 1;
            worst = std::max(worst, std::abs(out[i] - (real ? 0.5 : 0.0) - pilot(frac(static_cast<double>(i) * kStep))));
        }
        return {worst, generated};
    }
    // `count` samples, read in blocks of at most 4096.
    std::vector<float> readLong(std::uint32_t count, Timestamp* firstStart = nullptr) {
        std::vector<float> out;
        while (out.size() < count) {
            Timestamp start = 0;
            const std::vector<float> block =
                read(std::min<std::uint32_t>(4096, count - static_cast<std::uint32_t>(out.size())), nullptr, &start);
            if (out.empty() && firstStart != nullptr) *firstStart = start;
            out.insert(out.end(), block.begin(), block.end());
        }
        return out;
    }
    std::vector<float> read(std::uint32_t n, std::uint32_t* taken = nullptr, Timestamp* start = nullptr) {
        std::vector<float> block(n, -7.0f);
        Timestamp s = 0;
        const std::uint32_t t = ring->read(block.data(), n, s);
        drainCallbackEvents(config);  // the reports the read posted
        if (taken != nullptr) *taken = t;
        if (start != nullptr) *start = s;
        return block;
    }
    // A stream that starts at `ts` after the receiver moved the writer there:
    // two packets at once, then one a packet's time, while the card reads
    // 1024 samples a time, for 375 reads (100 packets) once the programme
    // plays. The samples the reader generated meanwhile, and the mean fill
    // before each read while the programme plays.
    struct PacedStart {
        std::uint32_t heldSamples = 0;
        double meanFill = 0.0;
    };
    PacedStart startPacedStream(Timestamp ts) {
        constexpr std::uint32_t kPacket = 3840;
        constexpr std::uint32_t kRead = 1024;
        ring->moveRead(ts);
        Timestamp next = ts;
        auto packet = [&] {
            write(next, kPacket);
            next += kPacket;
        };
        packet();
        packet();
        std::uint64_t due = 2 * kPacket;
        PacedStart start;
        std::vector<double> fills;
        for (std::uint64_t card = 0; fills.size() < 375 && start.heldSamples < 1000 * kRead; card += kRead) {
            for (; due <= card; due += kPacket) packet();
            if (!ring->reader.generating) fills.push_back(ring->fill());
            const bool waiting = ring->reader.generating;
            read(kRead);
            if (waiting && ring->reader.generating) start.heldSamples += kRead;
        }
        for (const double f : fills) start.meanFill += f / static_cast<double>(fills.size());
        return start;
    }
    // A fresh ring that has played one block of a stream and then 9600
    // samples of generated pilot since the stream stopped.
    void runDryAfterABlock() {
        ring = std::make_unique<MpxOutputRing>(&config);
        ring->setPilotLevel(kLevel);
        status->reports.clear();
        settle();
        write(0, 4096);
        read(4096);
        readLong(9600);
    }
    // The stream back after a dry spell, up to a block from `back`: at once, or
    // (`late`) a block from `first` first, with `between` (a read) after it,
    // then the rest up to the end of that block.
    template <typename Between>
    void writeReturn(Timestamp back, Timestamp first, bool late, Between between) {
        if (!late) {
            write(back, 4096);
            return;
        }
        write(first, 4096);
        between();
        EXPECT_TRUE(ring->reader.generating);  // waits for the rest
        for (Timestamp ts = first + 4096; ts < back + 4096; ts += 4096) {
            write(ts, static_cast<std::uint32_t>(std::min<Timestamp>(4096, back + 4096 - ts)));
        }
    }
    int logged(const std::string& text) {
        return qxtest::countLines(instance.drainLog(), text);
    }
    // The lines logged after the first `mark` lines (the logger delivers in place here).
    std::vector<qxtest::LogEntry> loggedSince(std::size_t mark) const {
        const std::vector<qxtest::LogEntry> log = instance.recordedLog();
        return {log.begin() + static_cast<std::ptrdiff_t>(std::min(mark, log.size())), log.end()};
    }

    qxtest::LoggedInstance instance{{.singleThreaded = true}};
    QuendrixInstanceConfig& config = instance.config;
    std::shared_ptr<GapStatus> status;
    std::unique_ptr<MpxOutputRing> ring;
};

TEST_F(RingReadTest, FirstReadOfAnEmptyRing) {
    ring->setPilotLevel(0.0f);  // before the first reset packet the pilot is silent
    std::uint32_t taken = 99;
    Timestamp start = 0;
    const std::vector<float> block = read(4096, &taken, &start);
    EXPECT_EQ(taken, 0u);
    EXPECT_EQ(start, 1u);
    EXPECT_EQ(block, std::vector<float>(4096, 0.0f));
    EXPECT_TRUE(ring->reader.generating);
    EXPECT_EQ(ring->reader.generatedCount, 4096u);
    EXPECT_EQ(ring->reader.dropoutCount, 4096u);
    EXPECT_EQ(config.packetHistory.playingNow(), kPlayingDropout);
    EXPECT_EQ(config.packetHistory.playbackPosition(), 4096u);
    auto history = std::make_unique<PacketHistory::Snapshot>();
    config.packetHistory.snapshot(*history);
    EXPECT_TRUE(history->slots[config.packetHistory.packetSlot(4096)].dropout);
    EXPECT_EQ(logged("WARNING: Too little samples for proper fade out"), 1);
}

// The ring runs dry after 1000 samples: the last 100 fade into the pilot, and
// the pilot carries on from the last real sample's phase.
TEST_F(RingReadTest, RunningDryFadesIntoAPilotThatContinuesThePhase) {
    settle();
    write(0, 1000);
    std::uint32_t taken = 0;
    const std::vector<float> block = read(4096, &taken);
    EXPECT_EQ(taken, 1000u);
    EXPECT_TRUE(ring->reader.generating);
    EXPECT_EQ(ring->reader.generatedCount, 3096u);
    for (std::uint32_t j = 0; j < 900; ++j) {
        ASSERT_NEAR(block[j], 0.5 + pilot(frac(j * kStep)), 1e-6) << j;
    }
    for (std::uint32_t i = 1; i <= 100; ++i) {
        const std::uint32_t j = 1000 - i;
        const double w = i / 100.0;
        const double p = pilot(frac(j * kStep));
        ASSERT_NEAR(block[j], w * (0.5 + p) + (1.0 - w) * p, 1e-6) << j;
    }
    // The generated pilot against the true one: within 1e-6 of a 0.09 pilot
    // means a phase step at the gap of less than 2e-6 cycles.
    for (std::uint32_t j = 1000; j < 4096; ++j) {
        ASSERT_NEAR(block[j], pilot(frac(j * kStep)), 1e-6) << j;
    }
    EXPECT_EQ(logged("WARNING: Too little samples for proper fade out"), 0);
}

TEST_F(RingReadTest, FewerThanAHundredSamplesAllFade) {
    settle();
    write(0, 50);
    const std::vector<float> block = read(4096);
    for (std::uint32_t i = 1; i <= 50; ++i) {
        const std::uint32_t j = 50 - i;
        const double p = pilot(frac(j * kStep));
        ASSERT_NEAR(block[j], (i / 50.0) * (0.5 + p) + (1.0 - i / 50.0) * p, 1e-6) << j;
    }
    EXPECT_EQ(logged("WARNING: Too little samples for proper fade out"), 1);
}

TEST_F(RingReadTest, GeneratedPhaseFollowsTheLastRealSample) {
    settle();
    const float composite = 0.25f;
    const float phase = 0.99f;
    ring->write(0, &composite, &phase, 1);
    const std::vector<float> block = read(2);
    EXPECT_EQ(block[0], 0.25f);
    EXPECT_NEAR(ring->reader.generatedPhase, 0.0889583, 1e-7);
    EXPECT_NEAR(block[1], pilot(0.0889583), 1e-6);
}

// Ten seconds of generated pilot: 19,000 Hz and the pilot level, measured by
// correlation at the start and the end.
TEST_F(RingReadTest, GeneratedPilotFrequencyAndLevel) {
    settle();
    const float silence = 0.0f;
    const float phase = 0.0f;
    ring->write(0, &silence, &phase, 1);  // a stream with a pilot
    constexpr std::uint32_t kTotal = 10 * 192'000;
    std::vector<float> out;
    out.reserve(kTotal);
    while (out.size() < kTotal) {
        const std::vector<float> block = read(4096);
        out.insert(out.end(), block.begin(), block.end());
    }
    auto phasor = [&](std::size_t from, std::size_t count, double* amplitude) {
        double re = 0.0, im = 0.0;
        for (std::size_t i = from; i < from + count; ++i) {
            const double a = 2.0 * std::numbers::pi * 19000.0 * static_cast<double>(i) / 192000.0;
            re += out[i] * std::cos(a);
            im += out[i] * std::sin(a);
        }
        *amplitude = 2.0 * std::hypot(re, im) / static_cast<double>(count);
        return std::atan2(re, im);
    };
    constexpr std::size_t kWindow = 192'000;
    double a0 = 0.0, a1 = 0.0;
    const double p0 = phasor(0, kWindow, &a0);
    const double p1 = phasor(kTotal - kWindow, kWindow, &a1);
    double drift = p1 - p0;
    drift -= 2.0 * std::numbers::pi * std::round(drift / (2.0 * std::numbers::pi));
    const double seconds = static_cast<double>(kTotal - kWindow) / 192000.0;
    const double offsetHz = drift / (2.0 * std::numbers::pi * seconds);
    EXPECT_LT(std::abs(offsetHz), 0.01);
    EXPECT_NEAR(a0, kLevel, 1e-5);
    EXPECT_NEAR(a1, kLevel, 1e-5);
}

// The generated pilot follows the stream's pilot flag: without a pilot in the
// stream, a dry ring, a lost stretch inside the buffered range and the fade
// into the cover carry none either.
TEST_F(RingReadTest, GeneratedPilotFollowsTheStreamsPilotFlag) {
    for (const bool pilotOn : {true, false}) {
        SCOPED_TRACE(pilotOn);
        ring = std::make_unique<MpxOutputRing>(&config);
        ring->setPilotLevel(kLevel);
        settle();
        write(0, 1000, pilotOn);
        write(1100, 900, pilotOn);  // 1000..1099 lost
        const std::vector<float> block = read(4096);
        const double on = pilotOn ? 1.0 : 0.0;
        for (std::uint32_t j = 1000; j < 1100; ++j) ASSERT_NEAR(block[j], on * pilot(frac(j * kStep)), 1e-6) << j;
        for (std::uint32_t i = 1; i <= 100; ++i) {
            const std::uint32_t j = 2000 - i;
            const double w = i / 100.0;
            const double p = on * pilot(frac(j * kStep));
            ASSERT_NEAR(block[j], w * (0.5 + p) + (1.0 - w) * p, 1e-6) << j;
        }
        for (std::uint32_t j = 2000; j < 4096; ++j) ASSERT_NEAR(block[j], on * pilot(frac(j * kStep)), 1e-6) << j;
    }
}

// Data returns after a dry spell, its timestamps wherever the stream put them
// while it was away. Back on its line the reader skips the samples it
// generated and keeps the timeline, also when the writer first makes up what
// it held back; otherwise, after waiting a quarter second for that, one move
// puts the fill at the Delay (to half a pilot period) where the generated
// pilot meets the returning one in phase, and the played timestamps are the
// stream's. Either way the returning samples play in order, after the pilot
// alone, and the gap is reported once.
TEST_F(RingReadTest, DataReturningAfterADrySpellPlaysADelayLater) {
    struct Row {
        std::int64_t shift;  // samples off the line the stream left
        bool onLine;
        bool late;           // the writer first writes a block just ahead of the reader, then the rest
    };
    const Row rows[] = {{0, true, false},       {3000, true, false},   {0, true, true},
                        {-90'000, false, false}, {40'001, false, false}, {2 * std::int64_t{kLen} + 12'345, false, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << row.shift << (row.late ? " late" : ""));
        runDryAfterABlock();
        ASSERT_TRUE(ring->reader.generating);
        // On the line, the last returning sample lies a Delay ahead of the reader's timeline.
        const auto back = static_cast<Timestamp>(9600 + kLen / 2 + row.shift);
        const Timestamp first = row.late ? 4096 + 9600 + 1000 : back;
        Timestamp start = 0;
        writeReturn(back, first, row.late, [&] { read(1, nullptr, &start); });
        // Reads of 256 samples; while the reader waits the stream goes on in real time.
        Timestamp next = back + 4096;
        std::uint32_t held = 0;
        std::vector<float> block;
        for (;;) {
            block = read(256, nullptr, &start);
            if (!ring->reader.generating) break;
            ASSERT_LT(++held, 1000u);
            write(next, 256);
            next += 256;
        }
        const std::uint32_t fill = ring->fill();
        const auto written = static_cast<std::uint32_t>(next - first);
        if (row.onLine) {
            EXPECT_EQ(held, 0u);
            EXPECT_EQ(start, 4096u + 9600u + (row.late ? 1u : 0u));
        } else {
            EXPECT_EQ(held, (48'000u + 255u) / 256u);  // a quarter second
            // From the sample before this block to the writer's next one: a Delay.
            EXPECT_NEAR(static_cast<double>(fill) + 256.0, kLen / 2.0, 96.0);
            EXPECT_EQ(start, timestamp::low32(next - (fill + 256)));
        }
        for (std::size_t i = 0; i < block.size(); ++i) ASSERT_LE(std::abs(block[i]), kLevel + 1e-6) << i;
        ASSERT_GT(fill, written);
        const std::vector<float> lead = readLong(fill - written);
        for (std::size_t i = 0; i < lead.size(); ++i) ASSERT_LE(std::abs(lead[i]), kLevel + 1e-6) << i;
        if (!row.onLine) {
            // One step on from the last generated sample is the returning sample's phase.
            const double joint = frac(ring->reader.generatedPhase + kStep - frac(static_cast<double>(first) * kStep));
            EXPECT_LE(std::min(joint, 1.0 - joint), 1.0 / 384.0 + 1e-6);
        }

        const std::vector<float> returned = read(4096, nullptr, &start);
        EXPECT_EQ(start, first);
        for (std::uint32_t i = 0; i < 4096; ++i) ASSERT_NEAR(returned[i], programme(first + i), 1e-6) << i;
        ASSERT_EQ(status->reports.size(), 1u);
        EXPECT_EQ(status->reports[0].second, timestamp::low32(first + 4095));
        EXPECT_FALSE(ring->reader.generating);
    }
    EXPECT_EQ(logged("Setting readpos to 13696 based on 9600 samples of generated pilot, 9600 samples silence played"), 2);
}

// A Delay changed while the reader covers a dry spell moves nothing then;
// when the stream returns on its line the reader stands the new Delay behind
// it, on the timeline it played (within a pilot period where the generated
// pilot meets the stream's in phase), as a return without a change does, and
// also when the writer first has to make up what it held back.
TEST_F(RingReadTest, ADelayChangedInADrySpellIsTakenUpWhereTheStreamReturns) {
    struct Row {
        float delay;  // from 1.0
        bool late;    // the writer first writes a block just ahead of the reader, then the rest
    };
    const Row rows[] = {{0.5f, false}, {0.5f, true}, {1.5f, true}, {0.7371f, true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << row.delay << (row.late ? " late" : ""));
        config.settings.delaySeconds.store(1.0f);
        runDryAfterABlock();
        ASSERT_TRUE(ring->reader.generating);
        config.settings.delaySeconds.store(row.delay);
        // What the reader plays from here on, block by block with the timestamp of each block's first sample.
        std::vector<std::pair<Timestamp, std::vector<float>>> played;
        auto readBlock = [&](std::uint32_t n) {
            Timestamp start = 0;
            std::vector<float> block = read(n, nullptr, &start);
            played.emplace_back(start, std::move(block));
        };
        for (int i = 0; i < 16; ++i) readBlock(256);
        EXPECT_TRUE(ring->reader.generating);
        EXPECT_EQ(ring->length(), kLen);  // nothing written, nothing taken up

        // On the line the returning stream's newest sample lies a (former) Delay ahead of the reader's timeline.
        const Timestamp onTimeline = 4096 + 9600 + 4096;
        const Timestamp back = onTimeline - 4096 + kLen / 2;
        const Timestamp first = row.late ? onTimeline + 1000 : back;
        writeReturn(back, first, row.late, [&] { readBlock(256); });
        Timestamp next = back + 4096;
        std::uint32_t held = 0;
        while (ring->reader.generating) {
            readBlock(256);
            ASSERT_LT(++held, 1000u);
            write(next, 256);
            next += 256;
        }
        EXPECT_LE(held, 2u);
        const std::uint32_t len = MpxOutputRing::lengthFor(row.delay, 192'000);
        const std::int64_t shift = std::int64_t{len / 2} - std::int64_t{kLen / 2};
        // The block in which data returned starts the new Delay's difference off the timeline played so far.
        const std::size_t returned = played.size() - 1;
        const Timestamp wouldBe = played[returned - 1].first + 256;
        const std::int64_t off = timestamp::difference(played[returned].first, wouldBe) + shift;
        EXPECT_LE(std::abs(off), kHalfPeriod);
        // A new Delay's worth from the reader's timeline to the writer's next sample.
        EXPECT_LE(std::abs(timestamp::difference(next, played[returned].first) - std::int64_t{len / 2}),
                  kHalfPeriod + 256);

        // On until a block of programme has played: the pilot runs on as the stream's would on the new timeline.
        const Timestamp resumed = timestamp::isAfter(first, played[returned].first) ? first : played[returned].first;
        while (timestamp::difference(played.back().first, resumed) < 8192) {
            write(next, 4096);
            next += 4096;
            readBlock(4096);
        }
        std::size_t programme = 0;
        for (std::size_t b = 0; b < played.size(); ++b) {
            const auto& [start, block] = played[b];
            if (b != 0 && b != returned) {
                ASSERT_EQ(start, timestamp::low32(played[b - 1].first + played[b - 1].second.size())) << b;
            }
            for (std::size_t i = 0; i < block.size(); ++i) {
                const Timestamp ts = timestamp::low32(start + i);
                const bool real = !timestamp::isAfter(first, ts) && timestamp::isAfter(next, ts) && b >= returned;
                programme += real ? 1 : 0;
                // A longer Delay takes the timeline below 0: its phase goes on from there.
                const auto t = static_cast<double>(timestamp::difference(ts, 0));
                ASSERT_NEAR(block[i], (real ? 0.5 : 0.0) + pilot(frac(t * kStep)),
                            real ? 1e-6 : 2e-3)
                    << b << " " << i;
            }
        }
        EXPECT_GE(programme, 8192u);
        EXPECT_EQ(status->reports.size(), 1u);  // the gap, once
    }
    // Each return is logged as one, and no Delay change moved the reader.
    const std::vector<qxtest::LogEntry> log = instance.drainLog();
    EXPECT_EQ(linesStarting(log, "Setting readpos to"), static_cast<int>(std::size(rows)));
    EXPECT_EQ(linesStarting(log, "Delay changed"), 0);
}

// The stream stops and comes back on its line after a pause of whole
// lengths, so the writer comes back to the slot it left, and half a second
// later the Delay is made longer, the fill still growing after the return
// as the writer's packets come: the output moves by the change and no
// further, as during steady play. The pace the reader measures is the
// writer's since its return, not the pause's.
TEST_F(RingReadTest, ADelayChangedJustAfterTheStreamsReturnMovesByTheChange) {
    constexpr std::uint32_t kPacket = 3840;
    constexpr std::uint32_t kRead = 1024;
    config.settings.delaySeconds.store(1.0f);
    settle();
    Timestamp next = 0;      // the stream's next sample, on its line also while nothing comes
    std::uint64_t card = 0;  // the card's samples so far
    std::uint64_t due = 0;   // the card's count at which the next packet is due
    bool on = true;
    // Samples from the block's first played one to the writer's next: the
    // Delay the output plays at, with the writer's packets on top.
    std::vector<double> behind;
    auto play = [&](double seconds) {
        const std::uint64_t end = card + static_cast<std::uint64_t>(seconds * 192'000);
        for (; card < end; card += kRead) {
            for (; due <= card; due += kPacket) {
                if (on) write(next, kPacket);
                next += kPacket;
            }
            Timestamp start = 0;
            std::uint32_t taken = 0;
            read(kRead, &taken, &start);
            behind.push_back(taken == kRead ? static_cast<double>(timestamp::difference(next, start)) : -1.0);
        }
    };
    auto meanBehind = [&](std::size_t from) {
        double sum = 0.0;
        std::size_t count = 0;
        for (std::size_t i = from; i < behind.size(); ++i) {
            if (behind[i] < 0.0) return -1.0;  // a block of pilot among them
            sum += behind[i];
            ++count;
        }
        return sum / static_cast<double>(count);
    };
    play(2.5);
    const double before = meanBehind(behind.size() - 375);  // the last 100 packets
    on = false;
    play(2.0 * kLen / 192'000.0);  // two lengths: the writer comes back to its slot
    ASSERT_TRUE(ring->reader.generating);
    on = true;
    play(0.5);
    EXPECT_FALSE(ring->reader.generating);
    const double returned = meanBehind(behind.size() - 75);
    config.settings.delaySeconds.store(2.0f);
    play(2.0);  // the pilot for the change, then the programme
    const double after = meanBehind(behind.size() - 375);
    // The return is on its line; after the change the fill is half the new
    // length on average over the writer's packets, as a move places it, and
    // the output has moved by the change within 5 ms (where the first read
    // placed the reader in the writer's packet rhythm stays within that).
    EXPECT_NEAR(returned, before, 0.5 * kPacket);
    EXPECT_NEAR(after, kLen, 192.0);
    EXPECT_NEAR(after - before, kLen / 2.0, 960.0);
    EXPECT_EQ(linesStarting(instance.drainLog(), "Delay changed, moving read position to"), 1);
}

// The Delay lowered and put back while the stream's last second plays: the
// writer, which has stopped, takes up neither, and the reader plays the
// rest in the slots where it lies, leaving them filled while the writer
// might still move samples into them for the shorter Delay. None of what
// played there plays again, and the slots hold nothing for the writer to
// overwrite: the stream comes back on its line after a pause that puts the
// reader's second before the return on those slots, or the writer onto them.
TEST_F(RingReadTest, ADelayLoweredAndPutBackWhileTheWriterStandsStillPlaysNothingTwice) {
    constexpr std::uint32_t kBlock = 3000;
    constexpr Timestamp kStamps = Timestamp{1} << 21;
    auto overwrites = [&] {
        instance.settle();
        return qxtest::countLines(instance.recordedLog(), "MPX Output buffer full, output stream overwritten");
    };
    for (const std::uint32_t pause : {432'000u, 576'000u}) {
        SCOPED_TRACE(pause);
        config.settings.delaySeconds.store(1.0f);
        ring = std::make_unique<MpxOutputRing>(&config);
        ring->setPilotLevel(kLevel);
        const int overwritesBefore = overwrites();
        settle();
        // Programme samples carry their timestamp in 0.5 + ts / 2^22 (modulo 2^21).
        Timestamp next = 0;
        bool on = true;
        auto writeBlock = [&] {
            if (on) {
                std::vector<float> composite(kBlock), phase(kBlock);
                for (std::uint32_t i = 0; i < kBlock; ++i) {
                    phase[i] = static_cast<float>(frac(static_cast<double>(next + i) * kStep));
                    composite[i] = 0.5f + static_cast<float>((next + i) % kStamps) / static_cast<float>(2 * kStamps);
                }
                ring->write(next, composite.data(), phase.data(), kBlock);
            }
            next += kBlock;
        };
        std::vector<float> out;
        auto step = [&] {
            writeBlock();
            const std::vector<float> block = read(kBlock);
            out.insert(out.end(), block.begin(), block.end());
        };
        while (next < kLen / 2) writeBlock();
        for (int i = 0; i < 100; ++i) step();
        on = false;
        const Timestamp stopped = next;
        for (int i = 0; i < 16; ++i) step();
        config.settings.delaySeconds.store(0.5f);
        for (int i = 0; i < 16; ++i) step();
        config.settings.delaySeconds.store(1.0f);
        while (next < stopped + pause) step();
        on = true;
        const Timestamp back = next;
        for (int i = 0; i < 200; ++i) step();

        // Every programme sample comes once, in the stream's order; the stream
        // plays to its end, and from its return on its line.
        auto stamp = [&](float x) {
            return static_cast<Timestamp>(std::lround((x - 0.5f) * static_cast<float>(2 * kStamps)));
        };
        const auto end = static_cast<std::int64_t>(stopped) - 1;
        std::int64_t last = -1;
        std::size_t endAt = 0, backAt = 0;
        for (std::size_t i = 0; i < out.size(); ++i) {
            if (out[i] < 0.45f) continue;
            const auto ts = static_cast<std::int64_t>(stamp(out[i]));
            if (last >= 0 && ts != last + 1 && !(last == end && ts == static_cast<std::int64_t>(back))) {
                ADD_FAILURE() << "programme from " << last << " to " << ts << " at " << i;
                break;
            }
            if (ts == end) endAt = i;
            if (ts == static_cast<std::int64_t>(back)) backAt = i;
            last = ts;
        }
        EXPECT_GT(endAt, 0u);
        EXPECT_GT(backAt, endAt);
        if (backAt > endAt) EXPECT_EQ(backAt - endAt, back - stopped + 1);
        EXPECT_EQ(overwrites(), overwritesBefore);
    }
}

// A new stream elsewhere (the receiver moves the writer) after a Delay
// changed with nothing arriving, and a first stream after one: the reader
// waits for the writer's pace and places its fill at the new Delay, as
// without a change.
TEST_F(RingReadTest, ANewStreamAfterADelayChangedWithNothingArrivingStartsAtTheDelay) {
    struct Row {
        float delay;
        bool streamBefore;
    };
    for (const Row row : {Row{0.5f, true}, Row{2.0f, true}, Row{0.5f, false}}) {
        SCOPED_TRACE(::testing::Message() << row.delay << (row.streamBefore ? " after a stream" : " first stream"));
        config.settings.delaySeconds.store(1.0f);
        ring = std::make_unique<MpxOutputRing>(&config);
        ring->setPilotLevel(kLevel);
        status->reports.clear();
        settle();
        if (row.streamBefore) {
            write(0, 4096);
            read(4096);
        }
        readLong(9600);
        config.settings.delaySeconds.store(row.delay);
        readLong(4096);
        const PacedStart start = startPacedStream(5'000'000);
        EXPECT_NEAR(start.heldSamples, 0.3 * 192'000, 2048.0);
        EXPECT_NEAR(start.meanFill, MpxOutputRing::lengthFor(row.delay, 192'000) / 2.0, 192.0);
    }
    EXPECT_EQ(linesStarting(instance.drainLog(), "Delay changed"), 0);
}

// The card opens after the stream has arrived: the first read goes a Delay
// behind the writer and keeps what lies there, so buffered composite plays
// (after the stream's own pilot, or its silence, up to it) instead of going.
TEST_F(RingReadTest, FirstReadKeepsWhatTheWriterBuffered) {
    struct Row {
        std::uint32_t blocks;
        bool pilotOn;
    };
    for (const Row row : {Row{20, false}, Row{73, true}}) {
        SCOPED_TRACE(row.blocks);
        ring = std::make_unique<MpxOutputRing>(&config);
        ring->setPilotLevel(kLevel);
        for (std::uint32_t b = 0; b < row.blocks; ++b) write(1000 + b * 4096, 4096, row.pilotOn);
        const std::uint32_t buffered = row.blocks * 4096;
        Timestamp start = 0;
        // Up to the newest sample, not beyond: the fade into the pilot would follow.
        const std::vector<float> out = readLong(kLen / 2 - kHalfPeriod, &start);
        // About a Delay behind the newest sample, on its timeline.
        const auto behind = static_cast<std::uint32_t>(timestamp::low32(Timestamp{1000} + buffered - start));
        EXPECT_LE(std::abs(offBy(behind, kLen / 2, kLen)), kHalfPeriod);
        const std::uint32_t lead = buffered < behind ? behind - buffered : 0;
        for (std::uint32_t i = 0; i < lead; ++i) ASSERT_EQ(out[i], 0.0f) << i;  // no pilot in this stream
        for (std::uint32_t i = lead; i < out.size(); ++i) {
            const Timestamp ts = timestamp::low32(start + i);
            ASSERT_NEAR(out[i], row.pilotOn ? programme(ts) : 0.5, 1e-6) << i;
        }
    }
    // Opening the card changes no Delay, and the log says none.
    for (const qxtest::LogEntry& e : instance.drainLog()) {
        EXPECT_EQ(e.text.find("Delay changed"), std::string::npos) << e;
    }
}

// A Delay change (the first read is one) costs the card's callback what it
// plays, not a walk over the slots: at 9 s they are 55 MB.
TEST_F(RingReadTest, ADelayChangeDoesNotWalkTheRing) {
    config.settings.delaySeconds.store(9.0f);
    ring = std::make_unique<MpxOutputRing>(&config);
    const std::size_t bytes = std::size_t{MpxOutputRing::kCapacity} * sizeof(MpxOutputSlot);
    write(0, 4096);
    const std::size_t before = residentBytes(&ring->slot(0), bytes);
    if (before > (std::size_t{8} << 20)) GTEST_SKIP() << "the allocator brought the slots in itself";
    read(4096);
    config.settings.delaySeconds.store(5.0f);
    read(4096);
    EXPECT_LT(residentBytes(&ring->slot(0), bytes) - before, std::size_t{8} << 20);
}

// A new Delay takes effect once the writer takes up its length: till then
// the reader plays on where it was.
TEST_F(RingReadTest, DelayChangeWithData) {
    settle();
    write(0, 10'000);
    config.settings.delaySeconds.store(0.5f);  // len 192,000
    read(4096);
    EXPECT_EQ(ring->readPos(), 4096u);
    EXPECT_EQ(ring->length(), kLen);
    write(10'000, 1000);
    EXPECT_EQ(ring->length(), 192'000u);
    read(4096);
    const std::uint32_t position = ring->readPos() - 4096;
    EXPECT_LE(std::abs(offBy(position, 107'000, 192'000)), kHalfPeriod);
    // Read on through the silence before the writer's samples: nothing is reported.
    for (int i = 0; i < 30; ++i) read(4096);
    EXPECT_TRUE(status->reports.empty());
    EXPECT_EQ(logged("Delay changed, moving read position to " + std::to_string(position)), 1);
}

TEST_F(RingReadTest, DelayChangeWithAnEmptyRing) {
    settle();
    config.settings.delaySeconds.store(2.0f);
    read(16);
    EXPECT_EQ(ring->readPos(), 0u);
    EXPECT_EQ(ring->reader.seenDelay, 2.0f);
    EXPECT_EQ(logged("Delay changed, moving read position to 0"), 0);
}

// At a delay change the reader keeps, of the slots it passes before the
// writer's next sample, those on the newest sample's timeline; the others play
// as the pilot and go. Data after a sample from elsewhere stays.
TEST_F(RingReadTest, DelayChangeKeepsWhatLiesOnTheNewestTimeline) {
    settle();
    write(0, 8192);
    read(4096);
    ring->slot(5000).store(0.1f, 0.0f, 99);             // a sample from elsewhere
    ring->slot(150'000).store(0.1f, 0.0f, 150'000);     // left over from an earlier length
    config.settings.delaySeconds.store(0.5f);           // len 192,000: the reader goes to about 104,193
    write(8192, 1);
    Timestamp start = 0;
    const std::vector<float> out = readLong(96'000, &start);
    const std::uint32_t position = (192'000 - static_cast<std::uint32_t>(timestamp::low32(8193 - start))) + 8193;
    EXPECT_LE(std::abs(offBy(position, 104'193, 192'000)), kHalfPeriod);
    for (std::uint32_t i = 0; i < out.size(); ++i) {
        const std::uint32_t p = (position + i) % 192'000;
        if (p >= 4096 && p <= 8192 && p != 5000) {
            ASSERT_NEAR(out[i], programme(p), 1e-6) << p;
        } else {
            ASSERT_LE(std::abs(out[i]), kLevel + 1e-6) << p;
        }
    }
    EXPECT_TRUE(ring->slot(150'000).empty());
    EXPECT_TRUE(ring->slot(5000).empty());
}

// The writer's re-centring request, at a stream's start: the silence before
// it is forgotten, and the fill comes out at half the length as the card's
// side measures it before each read, on average over the writer's blocks.
// During a dry spell the move waits until the writer's pace is known: its
// first blocks come in a burst.
TEST_F(RingReadTest, WriterRequestsAMove) {
    settle();
    read(1000);  // 1000 samples of silence so far
    const PacedStart start = startPacedStream(50'000);
    // The pilot for 0.3 s, until the pace is known, then the programme.
    EXPECT_NEAR(start.heldSamples, 0.3 * 192'000, 2048.0);
    EXPECT_NEAR(start.meanFill, kLen / 2.0, 192.0);
    EXPECT_FALSE(ring->reader.generating);
    EXPECT_EQ(ring->reader.dropoutCount, 0u);
    const std::vector<qxtest::LogEntry> log = instance.drainLog();
    std::size_t moves = 0;
    for (const auto& entry : log) moves += entry.text.starts_with("Moving read position as requested by writer") ? 1 : 0;
    EXPECT_EQ(moves, 1u);
    EXPECT_TRUE(status->reports.empty());
}

// The reader plays a stream in step with its writer, then meets an event that
// moves it: the pilot it plays (the stream's, or the generated one across the
// pause) runs on in phase through every move. A lowered Delay leaves unread
// slots behind the reader, which the writer's first lap over them does not
// report as overwritten.
TEST_F(RingReadTest, EveryMoveKeepsThePilotInPhase) {
    enum class Event { kLongerDelay, kShorterDelay, kWriterRequest };
    struct Row {
        Event event;
        std::uint32_t writer;  // the writer's slot when the event comes
    };
    // A shorter Delay with the writer below half the new length (its newest
    // samples wrap round the old end), within it, and beyond it.
    const Row rows[] = {{Event::kLongerDelay, 150'000}, {Event::kShorterDelay, 51'000}, {Event::kShorterDelay, 150'000},
                        {Event::kShorterDelay, 300'000}, {Event::kWriterRequest, 150'000}};
    for (const auto [event, writer] : rows) {
        SCOPED_TRACE(::testing::Message() << static_cast<int>(event) << " at " << writer);
        config.settings.delaySeconds.store(1.0f);
        ring = std::make_unique<MpxOutputRing>(&config);
        ring->setPilotLevel(kLevel);
        settle();
        constexpr std::uint32_t kBlock = 3000;
        Timestamp next = 0;
        for (; next < kLen / 2; next += kBlock) write(next, kBlock);
        std::vector<float> out;
        auto step = [&] { writeAndRead(next, kBlock, out); };
        // The writer at its slot with unread slots on both sides of it.
        while (next != kLen + writer) step();
        const std::size_t mark = instance.recordedLog().size();
        if (event == Event::kLongerDelay) config.settings.delaySeconds.store(2.0f);
        if (event == Event::kShorterDelay) config.settings.delaySeconds.store(0.5f);
        if (event == Event::kWriterRequest) ring->moveRead(next + 10'000);  // the writer goes elsewhere
        for (int i = 0; i < 400; ++i) step();
        const std::vector<qxtest::LogEntry> log = loggedSince(mark);

        const auto [worst, generated] = pilotAcross(out);
        EXPECT_LT(worst, 2e-4);
        // A shorter Delay cuts from programme to programme; the others pause.
        if (event == Event::kShorterDelay) EXPECT_EQ(generated, 0u);
        if (event != Event::kShorterDelay) EXPECT_GT(generated, 0u);
        // The reader went where the event put it: a Delay behind the writer
        // (as the writer stood when it moved, one block back or on).
        EXPECT_LE(std::abs(offBy(ring->fill(), ring->length() / 2, ring->length())), kBlock + kHalfPeriod);
        EXPECT_EQ(linesStarting(log, event == Event::kWriterRequest ? "Moving read position as requested by writer"
                                                                    : "Delay changed, moving read position to"),
                  1);
        EXPECT_EQ(qxtest::countLines(log, "MPX Output buffer full, output stream overwritten"), 0);
    }
}

TEST_F(RingReadTest, AMoveByACountKeepsThePilotInPhase) {
    // Forward skips samples, backward plays the generated pilot before the
    // same samples again; a move that would come nearer the writer (or the
    // ring's end) than the margin stops short of it.
    struct Case {
        std::int64_t asked;
        std::int64_t least, most;  // the move made
    };
    constexpr std::uint32_t kMargin = 20'000;
    const std::uint32_t kFill = kLen / 2;
    const std::vector<Case> cases = {
        {1000, 1000 - kHalfPeriod, 1000 + kHalfPeriod},
        {-700, -700 - kHalfPeriod, -700 + kHalfPeriod},
        {30, 0, kHalfPeriod + 30},
        {-5000, -5000 - kHalfPeriod, -5000 + kHalfPeriod},
        {std::int64_t{kLen}, kFill - kMargin - 192, kFill - kMargin},
        {-std::int64_t{kLen}, -std::int64_t{kLen - 1 - kFill - kMargin}, -std::int64_t{kLen - 1 - kFill - kMargin} + 192},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.asked);
        config.settings.delaySeconds.store(1.0f);  // kLen
        ring = std::make_unique<MpxOutputRing>(&config);
        ring->setPilotLevel(kLevel);
        status->reports.clear();
        settle();
        constexpr std::uint32_t kBlock = 3000;
        Timestamp next = 0;
        for (; next < kFill; next += kBlock) write(next, kBlock);
        std::vector<float> out;
        auto step = [&] { writeAndRead(next, kBlock, out); };
        for (int i = 0; i < 10; ++i) step();
        const std::size_t mark = instance.recordedLog().size();
        const std::uint32_t before = ring->fill();
        const std::int64_t moved = ring->moveReadBy(c.asked, kMargin);
        EXPECT_GE(moved, c.least);
        EXPECT_LE(moved, c.most);
        EXPECT_EQ(static_cast<std::int64_t>(ring->fill()), static_cast<std::int64_t>(before) - moved);
        for (int i = 0; i < 100; ++i) step();

        const auto [worst, generated] = pilotAcross(out);
        EXPECT_LT(worst, 2e-4);
        EXPECT_EQ(static_cast<std::int64_t>(generated), std::max<std::int64_t>(-moved, 0));
        // The samples passed over leave no trace for the writer's next lap, and a move back is no gap.
        EXPECT_EQ(qxtest::countLines(loggedSince(mark), "MPX Output buffer full, output stream overwritten"), 0);
        EXPECT_TRUE(status->reports.empty());
    }
}

// A reader that follows a time target of its own (the GPS output) and stands
// elsewhere than half the ring behind the writer: a Delay change moves it by
// the change and no further. A longer Delay plays the pilot for exactly the
// difference, in phase, and then the programme on from the sample after the
// last one played, nothing lost or played twice, also when its samples wrap
// round the old end of the ring; a shorter one cuts exactly the difference.
TEST_F(RingReadTest, UnderATimeTargetADelayChangeMovesByTheChange) {
    struct Row {
        float delay;           // from 1.0
        std::uint32_t writer;  // the writer's slot when the Delay changes
    };
    // The reader 40,000 samples nearer the writer than half the ring: with the
    // writer at 150,000 it stands beyond it, near the old end.
    const Row rows[] = {{2.0f, 150'000}, {2.0f, 300'000}, {0.5f, 150'000}, {0.5f, 300'000}};
    constexpr std::uint32_t kBlock = 3000;
    for (const auto [delay, writer] : rows) {
        SCOPED_TRACE(::testing::Message() << delay << " s at " << writer);
        config.settings.delaySeconds.store(1.0f);
        ring = std::make_unique<MpxOutputRing>(&config);
        ring->setPilotLevel(kLevel);
        ring->setTimeTargeted(true);
        settle();
        // Programme samples carry their timestamp, modulo a whole number of
        // pilot periods, in 1 + ts / kModulus.
        constexpr std::int64_t kModulus = 192'000;
        std::vector<float> out;
        Timestamp next = 0;
        auto writeBlock = [&] {
            std::vector<float> composite(kBlock), phase(kBlock);
            for (std::uint32_t i = 0; i < kBlock; ++i) {
                phase[i] = static_cast<float>(frac(static_cast<double>(next + i) * kStep));
                composite[i] = 1.0f + static_cast<float>((next + i) % kModulus) / static_cast<float>(kModulus);
            }
            ring->write(next, composite.data(), phase.data(), kBlock);
            next += kBlock;
        };
        auto step = [&] {
            writeBlock();
            const std::vector<float> block = read(kBlock);
            out.insert(out.end(), block.begin(), block.end());
        };
        for (int i = 0; i < 64; ++i) writeBlock();
        for (int i = 0; i < 10; ++i) step();
        ASSERT_NE(ring->moveReadBy(40'000, 20'000), 0);
        while (next % kLen != writer) step();
        const std::size_t changed = out.size();
        config.settings.delaySeconds.store(delay);
        for (int i = 0; i < 400; ++i) step();

        auto stamp = [](float x) { return std::int64_t{std::lround((x - 1.0f) * static_cast<float>(kModulus))}; };
        std::int64_t last = -1;  // the last programme sample's timestamp
        std::size_t resumed = 0, pause = 0;
        for (std::size_t i = changed; i < out.size(); ++i) {
            if (out[i] < 0.5f) {
                if (resumed == 0) ++pause;
                else ADD_FAILURE() << "a pause after the programme resumed, at " << i;
                continue;
            }
            if (last < 0) last = stamp(out[changed - 1]);
            if (resumed == 0) {
                resumed = i;
                const std::int64_t skipped = (stamp(out[i]) - last - 1 + kModulus) % kModulus;
                EXPECT_EQ(skipped, delay < 1.0f ? 96'000 : 0);
                // The generated pilot ran on as the stream's would have.
                if (pause > 0) EXPECT_NEAR(out[i - 1], pilot(frac(static_cast<double>(stamp(out[i]) - 1) * kStep)), 1e-4);
            } else if ((stamp(out[i]) - last + kModulus) % kModulus != 1) {
                ADD_FAILURE() << "programme from " << last << " to " << stamp(out[i]) << " at " << i;
                break;
            }
            last = stamp(out[i]);
        }
        EXPECT_EQ(pause, delay > 1.0f ? 192'000u : 0u);
        ASSERT_GT(resumed, 0u);
    }
}

}  // namespace
