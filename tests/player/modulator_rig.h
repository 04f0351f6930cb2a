#pragma once
// A modulator on a configuration of its own, with its log recorded, a steady
// clock the test moves, and a door to its buffers and tracker state.

#include <cmath>
#include <cstdint>
#include <ostream>
#include <memory>
#include <string>
#include <vector>

#include "common/logged_instance.h"
#include "platform/aligned.h"
#include "player/mpx_modulator.h"
#include "runtime/instance_config.h"
#include "platform/clock.h"
#include "runtime/support/log_test_support.h"

struct MPXModulatorTestAccess {
    using Buffer = MPXModulator::Buffer;
    static Buffer& rdsInput(MPXModulator& m) { return m.rdsInputBuffer_; }
    static Buffer& pilotPhases(MPXModulator& m) { return m.pilotPhaseBuffer_; }
    static Buffer& pilot19(MPXModulator& m) { return m.pilot19Buffer_; }
    static Buffer& pilot38(MPXModulator& m) { return m.pilot38Buffer_; }
    static Buffer& pilot57(MPXModulator& m) { return m.pilot57Buffer_; }
    static Buffer& pilot38Shifted(MPXModulator& m) { return m.pilot38ShiftedBuffer_; }
    static MPXModulator::PlaneBuffer& planes(MPXModulator& m) { return m.mpxAudioFrameInputBuffer_; }
    static Buffer& output(MPXModulator& m) { return m.mpxOutputBuffer_; }
    static Buffer& phaseOutput(MPXModulator& m) { return m.phaseOutputBuffer_; }
    // Where a modulator stands that has been fed before.
    static void setExpectedTimestamp(MPXModulator& m, Timestamp ts) {
        m.expectedTimestamp_ = ts;
        m.timestampKnown_ = true;
    }
    static void setPilotPhase(MPXModulator& m, double phase) { m.pilot_.phase = phase; }
    static bool pilotResync(const MPXModulator& m) { return m.pilotResync_; }
    static std::int32_t unwrapMode(const MPXModulator& m) { return m.unwrapMode_; }
    static std::int32_t lockedChunks(const MPXModulator& m) { return m.lockedChunks_; }
    static std::int32_t unlockedChunks(const MPXModulator& m) { return m.unlockedChunks_; }
    static std::int32_t chunksSinceStep(const MPXModulator& m) { return m.chunksSinceStep_; }
    static float frequencyCompensation(const MPXModulator& m) { return m.frequencyCompensation_; }
    static bool compensationActive(const MPXModulator& m) { return m.compensationActive_; }
    static void setUnlockedChunks(MPXModulator& m, std::int32_t n) { m.unlockedChunks_ = n; }
    static void setLockedChunks(MPXModulator& m, std::int32_t n) { m.lockedChunks_ = n; }
    static void setChunksSinceStep(MPXModulator& m, std::int32_t n) { m.chunksSinceStep_ = n; }
    static void setFrequencyCompensation(MPXModulator& m, float hz) { m.frequencyCompensation_ = hz; }
    static void setCompensationActive(MPXModulator& m, bool on) { m.compensationActive_ = on; }
    // The carrier step alone: phases in, carrier values out.
    static void carriersFor(MPXModulator& m, const std::vector<float>& phases, std::vector<float>* c19,
                            std::vector<float>* c38, std::vector<float>* c57, std::vector<float>* c38s) {
        std::copy(phases.begin(), phases.end(), m.phaseScratch_);
        const auto n = static_cast<std::uint32_t>(phases.size());
        m.writeCarriers(n);
        c19->assign(m.carrier19_, m.carrier19_ + n);
        c38->assign(m.carrier38_, m.carrier38_ + n);
        c57->assign(m.carrier57_, m.carrier57_ + n);
        c38s->assign(m.carrier38Shifted_, m.carrier38Shifted_ + n);
    }
};

namespace playertest {

using Access = MPXModulatorTestAccess;

class ModulatorRig {
public:
    explicit ModulatorRig(MPXModulator::Geometry geometry = MPXModulator::kNormalGeometry)
        : modulator(platform::alignedNew<MPXModulator>(config, geometry, clock)) {
    }

    // Everything logged so far, in order; stops the logger.
    std::vector<qxtest::LogEntry> drainLog() { return instance.drainLog(); }
    std::vector<std::string> drainTexts() {
        std::vector<std::string> texts;
        for (auto& line : drainLog()) texts.push_back(line.text);
        return texts;
    }

    // A chunk of `count` samples; every plane holds `value`.
    void input(Timestamp ts, std::uint32_t count, double pilotPhase = std::nan(""), float value = 0.0f) {
        std::vector<float> planes(std::size_t{5} * std::max<std::uint32_t>(count, 1), value);
        modulator->input(ts, ConstPlaneSet(planes.data(), std::max<std::uint32_t>(count, 1)), count, pilotPhase,
                         timestamp::low32(ts + count), 1.0f);
    }

    // Takes everything waiting in a buffer.
    template <typename Buffer>
    static std::vector<float> take(Buffer& buffer) {
        std::vector<float> out(buffer.available());
        buffer.read(out.data(), static_cast<std::uint32_t>(out.size()), static_cast<std::uint32_t>(out.size()));
        return out;
    }

    platform::ManualSteadyClock clock{0};
    // The modulator runs on the test's thread: so does its log.
    qxtest::LoggedInstance instance{{.singleThreaded = true}};
    QuendrixInstanceConfig* const config = &instance.config;
    platform::AlignedPtr<MPXModulator> modulator;
};

}  // namespace playertest
