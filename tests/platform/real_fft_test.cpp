/*
 * Tests the real FFT against a slow double-precision reference, closed-form spectra and its own
 * results under other placements, orders and threads. A transform of order k has n = 2^k samples
 * and a packed spectrum of n + 2 floats: bin b lies at floats 2b and 2b + 1, for b from 0 to n/2.
 * Callers must have prepared the shared tables and must pass a work area; prepare and release are
 * counted, so each test has to balance them. The last test checks the vector sine and cosine.
 */
#include "platform/real_fft.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/aligned.h"
#include "platform/last_error.h"

namespace {

using platform::RealFft;

constexpr double kPi = std::numbers::pi;
// Finite, but so much larger than the test signals that using it even once would ruin a result.
constexpr float kPoison = 1e30f;
// Lies outside the -1 to 1 range of the random signals, so a float that was overwritten can be
// told from one left alone.
constexpr float kSentinel = -12345.678f;

// Makes the smart pointer hand the block back through releaseWorkArea, the counterpart of
// allocateWorkArea, and not through delete.
struct WorkAreaDeleter {
    void operator()(void* area) const { RealFft::releaseWorkArea(area); }
};
using WorkArea = std::unique_ptr<void, WorkAreaDeleter>;

WorkArea makeWorkArea() { return WorkArea(RealFft::allocateWorkArea(RealFft::workSize())); }

// The same count and seed give the same values again, which the concurrency test relies on when it
// rebuilds its input every round.
std::vector<float> randomSignal(std::size_t count, std::uint32_t seed) {
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    std::vector<float> out(count);
    for (float& v : out) {
        v = uniform(generator);
    }
    return out;
}

// Compares bytes and not values, so 0.0 and -0.0 differ and not even a rounding error in the last
// bit passes.
bool sameBits(const float* a, const float* b, std::size_t count) {
    return std::memcmp(a, b, count * sizeof(float)) == 0;
}

// Double-precision reference of the transform of length n, with exact
// reduction of the twiddle index so the reference itself stays accurate at
// 65,536 points.
class NaiveDft {
public:
    explicit NaiveDft(std::size_t n) : n_(n), cos_(n), sin_(n) {
        // One full turn in n steps; every angle needed later is a multiple of this step and is
        // looked up by its remainder modulo n.
        for (std::size_t p = 0; p < n; ++p) {
            const double angle = 2.0 * kPi * static_cast<double>(p) / static_cast<double>(n);
            cos_[p] = std::cos(angle);
            sin_[p] = std::sin(angle);
        }
    }

    // Sums x[t] times e^(-2*pi*i*k*t/n) without scaling. The table index wraps exactly: for n =
    // 16, k = 5 and t = 7 the product 35 becomes 3, the same angle without the rounding of a large
    // argument.
    std::complex<double> bin(const float* x, std::size_t k) const {
        double re = 0.0;
        double im = 0.0;
        for (std::size_t t = 0; t < n_; ++t) {
            const std::size_t p = (k * t) % n_;
            re += x[t] * cos_[p];
            im -= x[t] * sin_[p];
        }
        return {re, im};
    }

    // Sample t of the inverse of a packed spectrum, taking only the real parts
    // of the zero-frequency and half-rate bins.
    double sample(const float* spectrum, std::size_t t) const {
        // The half-rate bin alternates in sign from sample to sample: cos(pi * t) is 1 for even t
        // and -1 for odd t. These two bins count once, unlike those in the loop.
        double sum = spectrum[0] + ((t % 2 == 0) ? 1.0 : -1.0) * spectrum[n_];
        for (std::size_t k = 1; k < n_ / 2; ++k) {
            const std::size_t p = (k * t) % n_;
            // The bins above n/2 are not stored, being the conjugates of those below. Each pair
            // adds up to twice the real part of one product, hence the factor 2. For n = 2 there
            // are no such bins and the loop does not run.
            sum += 2.0 * (spectrum[2 * k] * cos_[p] - spectrum[2 * k + 1] * sin_[p]);
        }
        return sum / static_cast<double>(n_);
    }

private:
    std::size_t n_;
    std::vector<double> cos_;
    std::vector<double> sin_;
};

// Every bin of the shorter transforms; edges plus a random sample of the rest
// for the long ones, where a full reference would take too long.
std::vector<std::size_t> indicesToCheck(std::size_t count, std::uint32_t seed) {
    std::vector<std::size_t> out;
    // 4097 is the bin count of order 13 (8192 / 2 + 1), so bins are checked in full up to order 13
    // and samples up to order 12. Beyond that, 6 edge indices and 64 random ones are used,
    // possibly with repeats.
    if (count <= 4097) {
        for (std::size_t i = 0; i < count; ++i) {
            out.push_back(i);
        }
        return out;
    }
    out = {0, 1, 2, count / 2, count - 2, count - 1};
    std::mt19937 generator(seed);
    std::uniform_int_distribution<std::size_t> pick(0, count - 1);
    for (int i = 0; i < 64; ++i) {
        out.push_back(pick(generator));
    }
    return out;
}

double energy(const float* x, std::size_t count) {
    double sum = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        // The cast makes the product and the sum double, so adding up 65,536 squares loses nothing
        // that matters to the tolerances.
        sum += static_cast<double>(x[i]) * x[i];
    }
    return sum;
}

class RealFftTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Adds one user of the shared tables for the length of the test; TearDown takes it away
        // again, which the lifecycle tests depend on.
        RealFft::prepare();
        ASSERT_NE(work_, nullptr);
    }
    void TearDown() override { RealFft::release(); }

    // Allocated when the fixture is constructed, before prepare has run: a work area does not
    // depend on the tables.
    WorkArea work_ = makeWorkArea();
};

// Measured plans run other algorithms on the same contract; planning them takes
// a few seconds, so only this test pays for it.
TEST_F(RealFftTest, EveryOrderMatchesTheDoublePrecisionDftBothWays) {
    for (const RealFft::Effort effort : {RealFft::Effort::estimate, RealFft::Effort::measure}) {
        SCOPED_TRACE(effort == RealFft::Effort::measure ? "measured plans" : "estimated plans");
        if (effort == RealFft::Effort::measure) {
            // Drops the fixture's own use so that the tables really go away and are planned anew
            // with the other effort. The prepare below restores the count that TearDown releases.
            RealFft::release();
            ASSERT_FALSE(RealFft::isPrepared(RealFft::kMaxOrder));
            RealFft::prepare(effort);
        }
        for (int order = RealFft::kMinOrder; order <= RealFft::kMaxOrder; ++order) {
            SCOPED_TRACE("order " + std::to_string(order));
            const std::size_t n = std::size_t{1} << order;
            const NaiveDft reference(n);
            const auto signal = randomSignal(n, 100 + order);
            const double signalNorm = std::sqrt(energy(signal.data(), n));

            std::vector<float> spectrum(n + 2, kSentinel);
            ASSERT_TRUE(RealFft::forwardTo(order, signal.data(), spectrum.data(), work_.get()));
            // Relative to the signal: a wrong layout, sign or scale errs by the
            // size of the signal, rounding by a few parts in ten million of it.
            const double binTolerance = 2e-6 * order * signalNorm;
            for (std::size_t k : indicesToCheck(n / 2 + 1, order)) {
                const auto expected = reference.bin(signal.data(), k);
                ASSERT_NEAR(spectrum[2 * k], expected.real(), binTolerance) << "bin " << k;
                // The imaginary parts of the two edge bins are left out here because they must be
                // exact zeros, checked by their bits below.
                if (k != 0 && k != n / 2) {
                    ASSERT_NEAR(spectrum[2 * k + 1], expected.imag(), binTolerance) << "bin " << k;
                }
            }
            const float zero = 0.0f;
            // A bit comparison demands positive zero; -0.0 would pass an ordinary equality test.
            EXPECT_TRUE(sameBits(&spectrum[1], &zero, 1));
            EXPECT_TRUE(sameBits(&spectrum[n + 1], &zero, 1));

            // The inverse of an arbitrary spectrum, with the two ignored floats set
            // to values that would swamp everything if they were used.
            auto randomSpectrum = randomSignal(n + 2, 200 + order);
            randomSpectrum[1] = kPoison;
            randomSpectrum[n + 1] = -kPoison;
            std::vector<float> samples(n);
            ASSERT_TRUE(RealFft::inverseTo(order, randomSpectrum.data(), samples.data(), work_.get()));
            // The error bound follows the size of the output: at order 10 it is 2e-5 of the root
            // mean square of the samples.
            const double sampleRms = std::sqrt(energy(samples.data(), n) / static_cast<double>(n));
            const double sampleTolerance = 2e-6 * order * sampleRms;
            for (std::size_t t : indicesToCheck(n, 300 + order)) {
                ASSERT_NEAR(samples[t], reference.sample(randomSpectrum.data(), t), sampleTolerance) << "sample " << t;
            }

            // Forward then inverse gives back the frame.
            std::vector<float> roundTrip(n);
            ASSERT_TRUE(RealFft::inverseTo(order, spectrum.data(), roundTrip.data(), work_.get()));
            // The norm is the root of the summed squares; dividing by the root of n turns it into
            // the root mean square of one sample.
            const double frameRms = signalNorm / std::sqrt(static_cast<double>(n));
            for (std::size_t t = 0; t < n; ++t) {
                ASSERT_NEAR(roundTrip[t], signal[t], 2e-6 * order * frameRms) << "sample " << t;
            }
        }
    }
}

// Signals whose spectra are known in closed form, checked in both directions:
// the layout, the sign of the exponent, the unscaled forward and the 1/N inverse.
TEST_F(RealFftTest, KnownSignalsHaveTheirPackedSpectra) {
    constexpr int order = 4;
    constexpr std::size_t n = 16;
    struct Case {
        const char* name;
        double (*signal)(std::size_t t);
        // Pairs of an index into the packed floats and the value there; every float not listed is
        // expected to be zero.
        std::vector<std::pair<std::size_t, float>> nonZeroFloats;
    };
    // A cosine of amplitude 1 in bin b gives n/2 = 8 in the real part at 2b, so bin 3 fills float
    // 6. A sine gives -8 in the imaginary part, so bin 5 fills float 2 * 5 + 1 = 11. The constant
    // and the half rate have no mirrored partner and get the full 16 times their amplitude. The
    // phase of the last case splits 3 * 8 = 24 between floats 2 and 3.
    const Case cases[] = {
        {"constant", [](std::size_t) { return 1.0; }, {{0, 16.0f}}},
        {"cosine bin 3", [](std::size_t t) { return std::cos(2.0 * kPi * 3.0 * t / 16.0); }, {{6, 8.0f}}},
        {"sine bin 5", [](std::size_t t) { return std::sin(2.0 * kPi * 5.0 * t / 16.0); }, {{11, -8.0f}}},
        {"half rate", [](std::size_t t) { return (t % 2 == 0) ? 2.0 : -2.0; }, {{16, 32.0f}}},
        {"shifted cosine bin 1",
         [](std::size_t t) { return 3.0 * std::cos(2.0 * kPi * t / 16.0 + kPi / 4.0); },
         {{2, static_cast<float>(24.0 * std::cos(kPi / 4.0))}, {3, static_cast<float>(24.0 * std::sin(kPi / 4.0))}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> signal(n);
        for (std::size_t t = 0; t < n; ++t) {
            signal[t] = static_cast<float>(c.signal(t));
        }
        std::vector<float> expected(n + 2, 0.0f);
        for (const auto& [index, value] : c.nonZeroFloats) {
            expected[index] = value;
        }

        std::vector<float> buffer = signal;
        // Room for the half-rate bin, which lies behind the samples; the sentinel shows whether
        // the transform really writes it.
        buffer.resize(n + 2, kSentinel);
        ASSERT_TRUE(RealFft::forward(order, buffer.data(), work_.get()));
        for (std::size_t i = 0; i < n + 2; ++i) {
            EXPECT_NEAR(buffer[i], expected[i], 1e-5) << "float " << i;
        }

        // Starts from the exact spectrum and not from the forward result, so that a matching error
        // in both directions cannot cancel out.
        ASSERT_TRUE(RealFft::inverse(order, expected.data(), work_.get()));
        for (std::size_t t = 0; t < n; ++t) {
            EXPECT_NEAR(expected[t], signal[t], 1e-6) << "sample " << t;
        }
    }
}

TEST_F(RealFftTest, InverseIgnoresImaginaryPartsOfEdgeBinsAndLeavesItsSourceAlone) {
    for (int order : {1, 2, 5, 10, 13, 16}) {
        SCOPED_TRACE("order " + std::to_string(order));
        const std::size_t n = std::size_t{1} << order;
        // Longer than the transform: the tail must not be read into the result.
        auto spectrum = randomSignal(n + 34, 400 + order);
        spectrum[1] = 0.0f;
        spectrum[n + 1] = 0.0f;
        std::vector<float> clean(n);
        ASSERT_TRUE(RealFft::inverseTo(order, spectrum.data(), clean.data(), work_.get()));

        spectrum[1] = kPoison;
        spectrum[n + 1] = kPoison;
        // Taken after the poison is set, so the comparison also proves that the source keeps those
        // two floats.
        const auto before = spectrum;
        std::vector<float> poisoned(n + 8, kSentinel);
        ASSERT_TRUE(RealFft::inverseTo(order, spectrum.data(), poisoned.data(), work_.get()));

        EXPECT_TRUE(sameBits(poisoned.data(), clean.data(), n));
        EXPECT_TRUE(sameBits(spectrum.data(), before.data(), spectrum.size())) << "source changed";
        // The inverse delivers n samples, not n + 2 floats, so even the two floats directly behind
        // them must stay as they were.
        for (std::size_t i = n; i < poisoned.size(); ++i) {
            ASSERT_EQ(poisoned[i], kSentinel) << "inverseTo wrote float " << i;
        }

        // The same in place.
        ASSERT_TRUE(RealFft::inverse(order, spectrum.data(), work_.get()));
        // In place, the samples replace the first n floats of the spectrum and must match the
        // separate result bit for bit.
        EXPECT_TRUE(sameBits(spectrum.data(), clean.data(), n));
    }
}

TEST_F(RealFftTest, ForwardToLeavesItsSourceAlone) {
    const auto signal = randomSignal(1024 + 16, 7);
    const auto before = signal;
    std::vector<float> spectrum(1026);
    ASSERT_TRUE(RealFft::forwardTo(10, signal.data(), spectrum.data(), work_.get()));
    EXPECT_TRUE(sameBits(signal.data(), before.data(), signal.size()));
}

// The forward transform runs straight between aligned, separate arrays and
// through the work area otherwise: every placement gives the same bits.
TEST_F(RealFftTest, ForwardGivesTheSameBitsWhereverItsArraysLie) {
    constexpr int kOrder = 12;
    constexpr std::size_t n = std::size_t{1} << kOrder;
    const auto signal = randomSignal(n, 11);
    std::vector<float> expected(n + 2);
    ASSERT_TRUE(RealFft::forwardTo(kOrder, signal.data(), expected.data(), work_.get()));

    struct Case {
        const char* name;
        std::size_t sourceOffset;       // floats into a shared buffer
        std::size_t destinationOffset;  // the same buffer
    };
    // Offsets count floats of 4 bytes, so 16 keeps a 64-byte boundary and 1 leaves it. An offset
    // of 64 between source and destination makes the two ranges overlap by nearly the whole frame,
    // in either order.
    const Case cases[] = {
        {"aligned, apart", 0, 2 * n},
        {"in place", 16, 16},
        {"in place, off the alignment", 1, 1},
        {"source off the alignment", 1, 2 * n},
        {"destination off the alignment", 0, 2 * n + 1},
        {"overlapping, destination first", 64, 0},
        {"overlapping, source first", 0, 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The farthest destination ends at 2n + 1 + n + 2 = 12,291 floats for n = 4096, within the
        // 16,384 allocated.
        auto buffer = platform::alignedArray<float>(4 * n);
        std::copy(signal.begin(), signal.end(), buffer.get() + c.sourceOffset);
        ASSERT_TRUE(RealFft::forwardTo(kOrder, buffer.get() + c.sourceOffset, buffer.get() + c.destinationOffset,
                                       work_.get()));
        EXPECT_TRUE(sameBits(buffer.get() + c.destinationOffset, expected.data(), n + 2));
        // The source can be expected unchanged only where the destination starts behind its last
        // sample; in the other cases the output covers part of it.
        if (c.destinationOffset >= c.sourceOffset + n) {
            EXPECT_TRUE(sameBits(buffer.get() + c.sourceOffset, signal.data(), n));
        }
    }
}

TEST_F(RealFftTest, InPlaceTransformOfAShorterOrderTouchesOnlyItsOwnFloats) {
    // Order 16 uses 65,538 floats, so even the largest transform has 64 guard floats behind it.
    constexpr std::size_t kBufferFloats = (std::size_t{1} << RealFft::kMaxOrder) + 2 + 64;
    for (int order : {1, 3, 8, 10, 12, 15, 16}) {
        SCOPED_TRACE("order " + std::to_string(order));
        const std::size_t n = std::size_t{1} << order;
        std::vector<float> buffer(kBufferFloats, kSentinel);
        const auto signal = randomSignal(n, 500 + order);
        std::copy(signal.begin(), signal.end(), buffer.begin());

        ASSERT_TRUE(RealFft::forward(order, buffer.data(), work_.get()));
        for (std::size_t i = n + 2; i < kBufferFloats; ++i) {
            ASSERT_EQ(buffer[i], kSentinel) << "forward wrote float " << i;
        }

        // These two floats hold the half-rate bin after the forward transform. The inverse writes
        // only n samples, so both must survive it unchanged.
        const float edgeRe = buffer[n];
        const float edgeIm = buffer[n + 1];
        ASSERT_TRUE(RealFft::inverse(order, buffer.data(), work_.get()));
        EXPECT_EQ(buffer[n], edgeRe);
        EXPECT_EQ(buffer[n + 1], edgeIm);
        for (std::size_t i = n + 2; i < kBufferFloats; ++i) {
            ASSERT_EQ(buffer[i], kSentinel) << "inverse wrote float " << i;
        }
        for (std::size_t t = 0; t < n; ++t) {
            ASSERT_NEAR(buffer[t], signal[t], 1e-5) << "sample " << t;
        }
    }
}

TEST_F(RealFftTest, InverseOfAnotherOrderResamplesTheBandLimitedSignal) {
    struct Tone {
        double cycles;  // per frame, whichever the frame's length
        double amplitude;
        double phase;
    };
    // All below the shorter transform's half rate (128 bins of 256).
    const Tone tones[] = {{3, 0.5, 0.3}, {40, 0.25, -1.2}, {100, 0.125, 2.0}};
    // The phase depends only on position / frameLength, so position 4j of 1024 and position j of
    // 256 are the same point of the signal. This lets both lengths be compared with one formula.
    auto tone = [&](double frameLength, double position) {
        double sum = 0.0;
        for (const Tone& t : tones) {
            sum += t.amplitude * std::cos(2.0 * kPi * t.cycles * position / frameLength + t.phase);
        }
        return sum;
    };

    {
        SCOPED_TRACE("order 10 spectrum, order 8 inverse: a quarter of the rate, four times the amplitude");
        // The tones at their bins of the longer transform, all below 128.
        std::vector<float> frame(1024 + 32, kSentinel);
        for (std::size_t t = 0; t < 1024; ++t) {
            frame[t] = static_cast<float>(tone(1024.0, static_cast<double>(t)));
        }
        ASSERT_TRUE(RealFft::forward(10, frame.data(), work_.get()));
        // Float 256 is the real part of bin 128. The order 8 inverse writes floats 0 to 255, so
        // everything from here on is saved for comparison, sentinels included.
        const std::vector<float> upperBins(frame.begin() + 256, frame.end());
        // The forward transform of 1024 samples gives a tone of amplitude a the value 512a; the
        // inverse of length 256 multiplies by 2/256, which makes 4a.
        ASSERT_TRUE(RealFft::inverse(8, frame.data(), work_.get()));
        for (std::size_t j = 0; j < 256; ++j) {
            ASSERT_NEAR(frame[j], 4.0 * tone(1024.0, 4.0 * j), 1e-5) << "sample " << j;
        }
        // The shorter inverse keeps the bins above its own range for the caller.
        EXPECT_TRUE(sameBits(frame.data() + 256, upperBins.data(), upperBins.size()));
    }
    {
        SCOPED_TRACE("order 8 spectrum, order 10 inverse: four times the rate, a quarter of the amplitude");
        std::vector<float> frame(256);
        for (std::size_t t = 0; t < 256; ++t) {
            frame[t] = static_cast<float>(tone(256.0, static_cast<double>(t)));
        }
        std::vector<float> wide(1024 + 2, kPoison);
        ASSERT_TRUE(RealFft::forwardTo(8, frame.data(), wide.data(), work_.get()));
        // The order 8 transform wrote 2 * 129 = 258 floats. The longer inverse reads up to bin
        // 512, so the poison in the bins above 128 must be cleared first.
        std::fill(wide.begin() + 258, wide.end(), 0.0f);
        ASSERT_TRUE(RealFft::inverse(10, wide.data(), work_.get()));
        for (std::size_t j = 0; j < 1024; ++j) {
            ASSERT_NEAR(wide[j], 0.25 * tone(256.0, j / 4.0), 2e-6) << "sample " << j;
        }
    }
}

TEST_F(RealFftTest, ConcurrentTransformsGiveTheSerialResults) {
    const int orders[] = {8, 10, 12, 13, 15};
    constexpr int kRounds = 12;

    // Repeats every order for several rounds and compares each later round with the first. The
    // outcome goes into a flag that the main thread checks after the join, so the worker threads
    // make no assertions themselves.
    auto run = [&](void* work, std::vector<std::vector<float>>& results, bool& consistent) {
        consistent = true;
        results.clear();
        for (int round = 0; round < kRounds; ++round) {
            for (std::size_t i = 0; i < std::size(orders); ++i) {
                const int order = orders[i];
                const std::size_t n = std::size_t{1} << order;
                // Inside the loop because both transforms work in place: each round needs the
                // original input again.
                auto buffer = randomSignal(n + 2, 600 + order);
                RealFft::forward(order, buffer.data(), work);
                auto spectrum = buffer;
                RealFft::inverse(order, buffer.data(), work);
                // Spectrum and inverse output are joined into one vector, 2 * (n + 2) floats per
                // order, so that one comparison covers both directions.
                spectrum.insert(spectrum.end(), buffer.begin(), buffer.end());
                if (round == 0) {
                    results.push_back(std::move(spectrum));
                } else {
                    // Round 0 has added one entry per order, in the order of the array, so index i
                    // names the same transform in later rounds.
                    const auto& first = results[i];
                    consistent = consistent && first.size() == spectrum.size() &&
                                 sameBits(first.data(), spectrum.data(), spectrum.size());
                }
            }
        }
    };

    std::vector<std::vector<float>> serial;
    bool serialConsistent = false;
    run(work_.get(), serial, serialConsistent);
    ASSERT_TRUE(serialConsistent);

    // Each thread has a work area of its own, while the prepared tables are shared by both.
    WorkArea workA = makeWorkArea();
    WorkArea workB = makeWorkArea();
    std::vector<std::vector<float>> resultsA;
    std::vector<std::vector<float>> resultsB;
    bool consistentA = false;
    bool consistentB = false;
    std::thread a([&] { run(workA.get(), resultsA, consistentA); });
    std::thread b([&] { run(workB.get(), resultsB, consistentB); });
    // The results and flags are plain variables written by the threads; they may be read only
    // after both joins.
    a.join();
    b.join();

    EXPECT_TRUE(consistentA);
    EXPECT_TRUE(consistentB);
    ASSERT_EQ(resultsA.size(), serial.size());
    ASSERT_EQ(resultsB.size(), serial.size());
    for (std::size_t i = 0; i < serial.size(); ++i) {
        EXPECT_TRUE(sameBits(resultsA[i].data(), serial[i].data(), serial[i].size())) << "order " << orders[i];
        EXPECT_TRUE(sameBits(resultsB[i].data(), serial[i].data(), serial[i].size())) << "order " << orders[i];
    }
}

TEST_F(RealFftTest, AWorkAreaOffTheAlignmentGivesTheSameBits) {
    // The 16 extra bytes make up for the shift below, so the shifted area still has the full work
    // size behind it.
    WorkArea larger(RealFft::allocateWorkArea(RealFft::workSize() + 16));
    ASSERT_NE(larger, nullptr);
    void* offset = static_cast<char*>(larger.get()) + 16;  // aligned like a plain allocation
    auto aligned = randomSignal(4096 + 2, 9);
    auto unaligned = aligned;
    RealFft::forward(12, aligned.data(), work_.get());
    RealFft::forward(12, unaligned.data(), offset);
    EXPECT_TRUE(sameBits(aligned.data(), unaligned.data(), aligned.size()));
}

TEST_F(RealFftTest, TransformsWithoutAPreparedOrderOrAWorkAreaLeaveTheDataAlone) {
    // Large enough for order 17, one above the largest that is prepared, so an attempt wrongly
    // carried out would show as changed data and not as an overrun.
    const auto original = randomSignal((std::size_t{1} << 17) + 2, 11);
    auto data = original;
    std::vector<float> destination(data.size(), kSentinel);
    const auto destinationBefore = destination;

    struct Attempt {
        int order;
        void* work;
    };
    // Covers orders just outside the range at both ends and a missing work area with orders that
    // are prepared. All four entry points must return false and write nothing.
    for (const Attempt attempt : {Attempt{0, work_.get()}, Attempt{-1, work_.get()}, Attempt{17, work_.get()},
                                  Attempt{10, nullptr}, Attempt{1, nullptr}}) {
        SCOPED_TRACE("order " + std::to_string(attempt.order));
        EXPECT_FALSE(RealFft::forward(attempt.order, data.data(), attempt.work));
        EXPECT_FALSE(RealFft::inverse(attempt.order, data.data(), attempt.work));
        EXPECT_FALSE(RealFft::forwardTo(attempt.order, data.data(), destination.data(), attempt.work));
        EXPECT_FALSE(RealFft::inverseTo(attempt.order, data.data(), destination.data(), attempt.work));
        EXPECT_TRUE(sameBits(data.data(), original.data(), data.size()));
        EXPECT_TRUE(sameBits(destination.data(), destinationBefore.data(), destination.size()));
    }
}

TEST(RealFftLifecycle, TablesLiveFromTheFirstPrepareToTheLastRelease) {
    // These tests count prepare and release themselves, without the fixture, so they need to start
    // with no user left over.
    ASSERT_FALSE(RealFft::isPrepared(10)) << "another test left the tables prepared";
    WorkArea work = makeWorkArea();
    ASSERT_NE(work, nullptr);
    auto data = randomSignal(1026, 12);
    const auto original = data;

    // A valid work area is not enough: without tables the call fails and leaves the data as it
    // was.
    EXPECT_FALSE(RealFft::forward(10, data.data(), work.get()));
    EXPECT_TRUE(sameBits(data.data(), original.data(), data.size()));

    RealFft::prepare();
    RealFft::prepare();
    for (int order = RealFft::kMinOrder; order <= RealFft::kMaxOrder; ++order) {
        EXPECT_TRUE(RealFft::isPrepared(order)) << "order " << order;
    }
    RealFft::release();
    EXPECT_TRUE(RealFft::isPrepared(10)) << "one user remains";
    EXPECT_TRUE(RealFft::forward(10, data.data(), work.get()));
    RealFft::release();
    EXPECT_FALSE(RealFft::isPrepared(10));
    RealFft::release();  // one too many: nothing to release, nothing breaks
    RealFft::prepare();
    EXPECT_TRUE(RealFft::isPrepared(10)) << "prepared again after the count fell to zero";
    RealFft::release();
}

TEST(RealFftLifecycle, AnOrderThatCannotBePreparedIsReportedAndSkipped) {
    // Clears any earlier message, so the text checked below must come from this preparation.
    platform::setLastErrorText("");
    platform::real_fft_testing::failPreparationOf(5);
    RealFft::prepare();
    // Ends the forced failure at once, so that later preparations are not affected; 0 is not an
    // order that can be prepared.
    platform::real_fft_testing::failPreparationOf(0);

    EXPECT_EQ(platform::lastErrorText(), "ippsFFTInitAlloc_R_32f failed, unable to proceed.");
    EXPECT_FALSE(RealFft::isPrepared(5));
    EXPECT_TRUE(RealFft::isPrepared(4));
    EXPECT_TRUE(RealFft::isPrepared(6));
    EXPECT_TRUE(RealFft::isPrepared(16));

    WorkArea work = makeWorkArea();
    // 64 + 2 floats fit order 6 and also cover the 34 that order 5 would use; the refused call
    // leaves them intact for the second one.
    auto data = randomSignal(66, 13);
    const auto original = data;
    EXPECT_FALSE(RealFft::forward(5, data.data(), work.get()));
    EXPECT_TRUE(sameBits(data.data(), original.data(), data.size()));
    EXPECT_TRUE(RealFft::forward(6, data.data(), work.get()));
    RealFft::release();
}

TEST(RealFftWorkArea, AllocationIsAlignedAndRefusesNothingToAllocate) {
    // The work area must be larger than two full spectra of order 16, which take 2 * 65,538 * 4 =
    // 524,304 bytes.
    EXPECT_GT(RealFft::workSize(), 2 * ((std::size_t{1} << 16) + 2) * sizeof(float));
    EXPECT_EQ(RealFft::allocateWorkArea(0), nullptr);
    // Rounding the largest size up to an alignment would wrap to a small number; the result must
    // be null and not a tiny block.
    EXPECT_EQ(RealFft::allocateWorkArea(std::numeric_limits<std::size_t>::max()), nullptr);
    for (std::size_t size : {std::size_t{1}, std::size_t{100}, RealFft::workSize()}) {
        void* area = RealFft::allocateWorkArea(size);
        ASSERT_NE(area, nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(area) % 64, 0u);
        std::memset(area, 0xA5, size);  // the whole size is usable
        RealFft::releaseWorkArea(area);
    }
    RealFft::releaseWorkArea(nullptr);
}

TEST(VectorTrigonometry, MatchesCorrectlyRoundedValues) {
    // Values of the double-precision functions rounded to single precision,
    // computed outside this program.
    struct Case {
        float in;
        float sine;
        float cosine;
    };
    // The inputs are the exact float values, not the ideal angles: the float nearest pi/2 is about
    // 4.37e-8 too large, so its cosine is -4.37e-8 and not zero.
    const Case cases[] = {
        {0.0f, 0.0f, 1.0f},
        {1.5707963705062866f, 1.0f, -4.371138828673793e-08f},
        {3.1415927410125732f, -8.742277657347586e-08f, -1.0f},
        {-0.5f, -0.4794255495071411f, 0.8775825500488281f},
        {1000.0f, 0.8268795609474182f, 0.5623790621757507f},
        {9.999999682655225e-21f, 9.999999682655225e-21f, 1.0f},
        {1.884955644607544f, 0.9510564804077148f, -0.30901703238487244f},
    };
    std::vector<float> in;
    for (const Case& c : cases) {
        in.push_back(c.in);
    }
    std::vector<float> sine(in.size());
    std::vector<float> cosine = in;  // in place
    platform::sinVector(in.data(), sine.data(), in.size());
    platform::cosVector(cosine.data(), cosine.data(), cosine.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        // Compared without a tolerance: the functions must return exactly the nearest float, in
        // place as well as into a separate array.
        EXPECT_EQ(sine[i], cases[i].sine) << "sin " << in[i];
        EXPECT_EQ(cosine[i], cases[i].cosine) << "cos " << in[i];
    }
}

}  // namespace
