#pragma once
// Drives a modulator the way the playout thread does: decoded chunks of 10 ms
// whose planes are 38.4 kHz signals zero-stuffed to 192 kHz, the transmitted
// pilot phase of an exactly 19 kHz encoder at each chunk's end, RDS blocks,
// and the output read after every block. Collects the composite and phases.

#include <cmath>
#include <complex>
#include <cstdint>
#include <functional>
#include <vector>

#include "modulator_rig.h"
#include "platform/real_fft.h"
#include "runtime/cpu_probe.h"

namespace playertest {

constexpr double kRate = 192000.0;
constexpr std::uint32_t kChunk = 1920;

// Value of plane p at composite sample t (only every fifth sample is asked for).
using PlaneSignal = std::function<float(int plane, std::int64_t t)>;
// RDS impulse signal at composite sample t.
using RdsSignal = std::function<float(std::int64_t t)>;

inline void prepareTransforms() {
    platform::RealFft::prepare();
    probeProcessor();
}

struct Rendered {
    std::vector<float> composite;
    std::vector<float> phases;
};

inline Rendered render(ModulatorRig& rig, std::int64_t samples, const PlaneSignal& planes,
                       const RdsSignal& rds = nullptr, float limitLevel = 1.0f) {
    MPXModulator& m = *rig.modulator;
    Rendered out;
    std::vector<float> block(std::size_t{5} * kChunk);
    std::vector<float> rdsBlock(kChunk);
    std::vector<float> composite(16384), phases(16384);
    Timestamp ts = 0;
    for (std::int64_t start = 0; start < samples; start += kChunk) {
        for (int p = 0; p < 5; ++p) {
            for (std::uint32_t i = 0; i < kChunk; ++i) {
                const std::int64_t t = start + i;
                block[p * kChunk + i] = t % 5 == 0 ? planes(p, t) : 0.0f;
            }
        }
        const Timestamp end = timestamp::low32(ts + kChunk);
        const double phase = std::fmod(19000.0 * static_cast<double>(end) / kRate, 1.0);
        m.input(ts, ConstPlaneSet(block.data(), kChunk), kChunk, phase, end, limitLevel);
        for (std::uint32_t i = 0; i < kChunk; ++i) rdsBlock[i] = rds ? rds(start + i) : 0.0f;
        m.feedRds(rdsBlock.data(), kChunk, ts, limitLevel);
        Timestamp first = 0;
        const std::uint32_t n = m.readOutput(composite.data(), phases.data(), &first, 16384);
        m.clearStreamReset();
        out.composite.insert(out.composite.end(), composite.begin(), composite.begin() + n);
        out.phases.insert(out.phases.end(), phases.begin(), phases.begin() + n);
        ts = end;
    }
    return out;
}

// The complex amplitude of a whole-hertz component over one second from
// `start`: rectangular window, so every whole-hertz tone is leak-free.
inline std::complex<double> amplitudeAt(const std::vector<float>& x, std::size_t start, int hz) {
    const std::size_t n = 192000;
    std::complex<double> sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double angle = -2.0 * M_PI * static_cast<double>((static_cast<std::int64_t>(i) * hz) % 192000) / kRate;
        sum += static_cast<double>(x[start + i]) * std::polar(1.0, angle);
    }
    return sum * (2.0 / static_cast<double>(n));
}

inline double db(double ratio) { return 20.0 * std::log10(ratio); }

}  // namespace playertest
