#include "player/mpx_modulator.h"

#include <algorithm>
#include <cmath>

#include "runtime/instance_config.h"

namespace {

constexpr const char* kComponent = "MPXModulator";

platform::AlignedArray<float> frameArray(std::uint32_t length) { return platform::alignedArray<float>(length); }

}  // namespace

MPXModulator::MPXModulator(QuendrixInstanceConfig* config, Geometry geometry, const platform::SteadyClock& clock)
    : config_(config),
      geometry_(geometry),
      clock_(clock),
      rdsInputBuffer_(bufferName(kComponent, "rdsInputBuffer"), config),
      pilotPhaseBuffer_(bufferName(kComponent, "pilotPhaseBuffer"), config),
      pilot19Buffer_(bufferName(kComponent, "pilot19Buffer"), config),
      pilot38Buffer_(bufferName(kComponent, "pilot38Buffer"), config),
      pilot38ShiftedBuffer_(bufferName(kComponent, "pilot38ShiftedBuffer"), config),
      pilot57Buffer_(bufferName(kComponent, "pilot57Buffer"), config),
      mpxAudioFrameInputBuffer_(bufferName(kComponent, "mpxAudioFrameInputBuffer"), config),
      mpxOutputBuffer_(bufferName(kComponent, "mpxOutputBuffer"), config),
      phaseOutputBuffer_(bufferName(kComponent, "phaseOutputBuffer"), config),
      windowTables_(geometry.frame),
      spectralStage_(config, geometry.fftOrder),
      framePlanes_(frameArray(kSamplePlaneCount * (geometry.frame + kFramePadding))),
      rdsFrame_(frameArray(geometry.frame + kFramePadding)),
      pilotEnvelopeFrame_(frameArray(geometry.frame)),
      phaseFrame_(frameArray(geometry.frame)),
      pilot19Frame_(frameArray(geometry.frame)),
      pilot38Frame_(frameArray(geometry.frame)),
      pilot57Frame_(frameArray(geometry.frame)),
      pilot38ShiftedFrame_(frameArray(geometry.frame)),
      compositeFrame_(frameArray(geometry.frame + kFramePadding)),
      rdsShaping_(geometry.fftOrder, static_cast<std::uint32_t>(config->constants.compositeRate)),
      compositeLimiter_(geometry.frame) {
    pilot_.sampleRate = static_cast<double>(static_cast<std::uint32_t>(config->constants.compositeRate));
    pilot_.pilotLevel.store(config->constants.pilotLevel, std::memory_order_relaxed);
    compositeLimiter_.setUp(config);
    emphasis_.configure(static_cast<float>(pilot_.sampleRate), geometry.fftOrder);
}

void MPXModulator::setPilotLevel(float level) {
    // A level from a damaged header must not put a negative or undefined
    // pilot on air; the previous level stays.
    if (!std::isfinite(level) || level < 0.0f) return;
    pilot_.pilotLevel.store(level, std::memory_order_relaxed);
}

void MPXModulator::input(Timestamp ts, ConstPlaneSet planes, std::uint32_t count, double pilotPhase,
                         Timestamp pilotPhaseTimestamp, float limitLevel) {
    QuendrixLogger::Logger& log = config_->logger;
    const double pilotStep = pilot_.pilotFrequency / pilot_.sampleRate;

    if (count > kMaxChunk) {
        // Longer than the carrier arrays. Treated as a stretch that never came:
        // the pilot phase runs on over it and the modulator restarts behind it.
        log.error("Modulator chunk of {} samples refused (at most {})", count, kMaxChunk);
        const Timestamp end = timestamp::low32(ts + count);
        const std::uint32_t skipped = timestamp::low32(end) - timestamp::low32(expectedTimestamp_);
        const double phase = pilot_.phase + static_cast<double>(skipped) * pilotStep;
        pilot_.phase = phase - std::trunc(phase);
        expectedTimestamp_ = end;
        timestampKnown_ = true;
        reset(end);
        return;
    }

    if (ts != expectedTimestamp_) {
        if (timestampKnown_) {
            log.warning("Received unexpected timestamp {} in modulator (expected {}), resetting", ts,
                        expectedTimestamp_);
        }
        // A chunk that starts before the expected position counts as a step
        // forward by nearly 2^32 samples; the phase still comes out right.
        const std::uint32_t gap = timestamp::low32(ts) - timestamp::low32(expectedTimestamp_);
        const double phase = pilot_.phase + static_cast<double>(gap) * pilotStep;
        pilot_.phase = phase - std::trunc(phase);
        reset(ts);
    }

    trackPilot(ts, phaseScratch_, count, pilotPhase, pilotPhaseTimestamp);

    // pilot38ShiftedBuffer goes last: its fill tells the frame step that
    // everything else of the chunk is in.
    bool complete = mpxAudioFrameInputBuffer_.write(planes.base, planes.stride, count) == count;
    if (complete) {
        writeCarriers(count);
        complete = pilotPhaseBuffer_.write(phaseScratch_, count) == count &&
                   pilot19Buffer_.write(carrier19_, count) == count &&
                   pilot38Buffer_.write(carrier38_, count) == count &&
                   pilot57Buffer_.write(carrier57_, count) == count &&
                   pilot38ShiftedBuffer_.write(carrier38Shifted_, count) == count;
    }

    expectedTimestamp_ = timestamp::low32(ts + count);
    timestampKnown_ = true;
    if (!complete) {
        log.warning("One or more modulator buffers too full... resetting state");
        reset(expectedTimestamp_);
    }
    processWhileProgress(limitLevel);
}

void MPXModulator::writeCarriers(std::uint32_t count) {
    // One choice per chunk, so a chunk never mixes the two 57 kHz carriers.
    const bool quadrature = pilot_.quadrature57.load(std::memory_order_relaxed);
    for (std::uint32_t i = 0; i < count; ++i) {
        const CarrierTable::Position at = CarrierTable::position(phaseScratch_[i]);
        const CarrierRecord v = carrierTable_.interpolate(at);
        carrier19_[i] = v.sin19;
        carrier38_[i] = v.sin38;
        carrier38Shifted_[i] = v.cos38;
        carrier57_[i] = quadrature ? carrierTable_.interpolateCos57(at) : v.sin57;
    }
}

void MPXModulator::reset(Timestamp ts) {
    streamReset_ = true;
    rdsInputBuffer_.reset();
    pilotPhaseBuffer_.reset();
    pilot19Buffer_.reset();
    pilot38Buffer_.reset();
    pilot57Buffer_.reset();
    mpxAudioFrameInputBuffer_.reset();
    pilot38ShiftedBuffer_.reset();
    mpxOutputBuffer_.reset();
    phaseOutputBuffer_.reset();
    // The first frame after the restart adds its head onto these slots, and the
    // read-out scales them up to 100,000 times: old composite left there would
    // go on air as full-scale clicks.
    mpxOutputBuffer_.clearSamples(0, geometry_.frame - geometry_.hop);
    expectedRdsTimestamp_ = ts;
    outputTimestamp_ = ts;
    pilotResync_ = true;
    pilotResyncTime_ = clock_.nanoseconds();
}

void MPXModulator::feedRds(const float* samples, std::uint32_t count, Timestamp ts, float limitLevel) {
    QuendrixLogger::Logger& log = config_->logger;
    const Timestamp expected = expectedRdsTimestamp_;
    if (timestamp::isLaterNearWrap(expected, ts)) {
        if (!holdAfterModeChange_) log.warning("Skipping RDS block {}, expected {}", ts, expected);
        return;
    }
    if (timestamp::isLaterNearWrap(ts, expected)) {
        const std::uint32_t gap = timestamp::low32(ts) - timestamp::low32(expected);
        if (!holdAfterModeChange_) {
            log.warning("Priming RDS block {}, expected {}, priming {} samples", ts, expected, gap);
        }
        if (gap >= kBufferCapacity) {
            // More than the RDS input can ever hold: priming it zero by zero
            // would only end in the same reset, after up to 2^32 samples.
            log.warning("One or more modulator buffers too full... resetting state");
            reset(expectedTimestamp_);
            return;
        }
        const std::uint32_t chunk = geometry_.frame + kFramePadding;
        for (std::uint32_t primed = 0; primed < gap;) {
            const std::uint32_t n = std::min(gap - primed, chunk);
            // The frame step reads its RDS frame into the same array.
            std::fill(rdsFrame_.get(), rdsFrame_.get() + chunk, 0.0f);
            expectedRdsTimestamp_ = timestamp::low32(expectedRdsTimestamp_ + n);
            rdsInputBuffer_.write(rdsFrame_.get(), n);
            process(limitLevel);
            primed += n;
        }
    }
    expectedRdsTimestamp_ = timestamp::low32(expectedRdsTimestamp_ + count);
    if (rdsInputBuffer_.write(samples, count) < count) {
        log.warning("One or more modulator buffers too full... resetting state");
        reset(expectedTimestamp_);
        return;
    }
    processWhileProgress(limitLevel);
}

