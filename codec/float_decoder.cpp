/*
 * Rebuilds the samples of version-3 packets and adapts the quantiser step from packet to packet.
 * At a reset, seedChannel fills a channel's history and step state, and configure then raises the
 * seeded multiplier to the least value the bitrate allows. For each packet, decodeChannel rebuilds
 * channels 0 and 1 and leaves every sample's quantiser interval in `intervals`; decodeQuad takes
 * its step from there, so both rows must be finished first. adaptStep comes last, because it reads
 * the energies and the sum of squares that the packet left behind.
 */
#include "codec/float_decoder.h"

#include <algorithm>
#include <cmath>

#include "runtime/packet_record.h"
#include "codec/rate_control.h"
#include "runtime/instance_config.h"

namespace {

constexpr float kQuadIntervalDivisor = 1.4142f;  // the four-digit constant, not sqrt(2)
constexpr float kQuadStepFloor = 0.02f;
constexpr float kGuardLimit = 3.0f;
// A version-3 stream's history takes the first 12 of a channel's 16 seed bytes (a
// Quendrix+ reset block carries no others).
constexpr std::uint32_t kSeededHistory = 12;

}  // namespace

float guardPrediction(float p, ChannelHistory<float>& history, float clipLimit) {
    const float last = history.lastPrediction;
    const float previous = history.previousPrediction;
    if (std::fabs(p) > kGuardLimit) {
        const float trend = (last - previous) + last;
        if (last * trend < 0.0f) {
            p = 0.0f;
        } else if (std::fabs(trend) > std::fabs(last)) {
            p = last;
        } else {
            p = trend;
        }
    }
    // Shifted only after the trend has been read and before lastPrediction is overwritten. What is
    // remembered is the clamped prediction, not the finished sample.
    history.previousPrediction = last;
    p = clampPrediction(p, clipLimit);
    history.lastPrediction = p;
    return p;
}

Decoder<float, 4>::Decoder(QuendrixInstanceConfig* instanceConfig, WorkerHook workerHook)
    : PredictiveDecoder(instanceConfig, ownerHook(*this, std::move(workerHook))) {}

Decoder<float, 4>::~Decoder() {
    // Stopped while this object is still whole: the hook handed to the base is bound to it, and
    // the base destructor runs only after this part is gone.
    stopWorker();
}

template <>
void PredictiveDecoder<FloatPrecision>::seedChannel(int c, const std::uint8_t* record,
                                                    SinglePrecisionStreamState* stream) {
    ChannelHistory<float>& history = stream->histories[c];
    SingleChannelPredictor& predictor = channelPredictors[c];
    std::fill(std::begin(history.samples), std::end(history.samples), 0.0f);
    predictor.clearWorkingState();
    // The seeds fill slots 0 to 11, so the first decoded sample goes to slot 12.
    history.writeIndex = kSeededHistory;
    history.count = kSeededHistory;
    const auto scale = static_cast<float>(predictor.seedScale);
    for (std::uint32_t k = 0; k < kSeededHistory; ++k) {
        // Centred on seedScale: a byte equal to it gives 0, and byte 0 gives -1.
        history.samples[k] = static_cast<float>(static_cast<std::int32_t>(record[k]) - predictor.seedScale) / scale;
    }
    std::fill(std::begin(history.lagSums), std::end(history.lagSums), 0.0);
    // The two newest seeds stand in for predictions, so the guard has a trend to follow from the
    // first sample on.
    history.lastPrediction = history.samples[kSeededHistory - 1];
    history.previousPrediction = history.samples[kSeededHistory - 2];
    history.rebuild = false;
    // Both bytes map to 0..1 before squaring. Level byte 51 gives 0.2 and energy 0.04, whose
    // square root in decodeChannel is the level again; multiplier byte 255 gives 2.0, the largest
    // possible seed.
    const float level = static_cast<float>(record[ResetBlock::kSeedLevelByte]) / 255.0f;
    const float multiplier = static_cast<float>(record[ResetBlock::kSeedMultiplierByte]) / 255.0f;
    stream->steps[c].energy = level * level;
    stream->steps[c].stepMultiplier = 2.0f * (multiplier * multiplier);
}

void Decoder<float, 4>::resetState(const std::uint8_t* seeds, DecodeContext* context) {
    resetStream(seeds, context, &context->single);
}

std::uint32_t Decoder<float, 4>::configure(std::uint32_t bitrate, bool plusMode, bool levelMode, std::int32_t levelValue,
                                           std::uint32_t levelRate, DecodeContext* context) {
    const std::uint32_t minimumBitrate = plusMode ? 160 : 320;
    // A bitrate of 96 becomes 320, or stays within 160 to 1000 as 160 in plus mode; 2000 becomes
    // 1000. levelRate gets the same limits even when level mode is off.
    const std::uint32_t br = std::max(std::min(bitrate, 1000u), minimumBitrate);
    const std::uint32_t rate = std::max(std::min(levelRate, 1000u), minimumBitrate);
    context->plusMode = plusMode ? 1 : 0;
    context->levelMode = levelMode ? 1 : 0;
    context->levelValue = levelValue;
    context->levelRate = static_cast<std::int32_t>(rate);
    context->bitrate = br;

    const float stepFactor = singleStepFactor(br, levelMode);
    const std::int32_t table = tableIndexForBitrate(br);
    // The smallest step is 2^-15, one unit of 16-bit audio; level mode takes levelValue such
    // units, so 4 gives about 0.000122.
    const float floor = levelMode ? static_cast<float>(levelValue) * 0x1p-15f : 0x1p-15f;
    for (int c = 0; c < 2; ++c) {
        Quantizer<float, 1>& quantizer = *channelQuantizers[c];
        ChannelStepState<float>& state = context->single.steps[c];
        quantizer.stepFactor = stepFactor;
        // Keeps a larger seeded multiplier. The seeds must already be in place, because
        // seedChannel would overwrite the value raised here.
        state.stepMultiplier = state.stepMultiplier > stepFactor ? state.stepMultiplier : stepFactor;
        state.tableIndex = table;
        quantizer.floor = floor;
    }
    return static_cast<std::uint32_t>(channelQuantizers[0]->tables[table].bits);
}

// Works on the entries selected by `channel`, which lets the worker decode channel 1 while the
// caller decodes channel 0. The returned sum of squares feeds the loudness test in adaptStep.
template <>
float PredictiveDecoder<FloatPrecision>::decodeChannel(int channel, const std::int32_t* symbols, std::uint32_t n,
                                                       float* output, SinglePrecisionStreamState* stream) {
    ChannelStepState<float>& state = stream->steps[channel];
    ChannelHistory<float>& history = stream->histories[channel];
    SingleChannelPredictor& predictor = channelPredictors[channel];
    const Quantizer<float, 1>& quantizer = *channelQuantizers[channel];
    const QuantizerTable<float>& table = quantizer.table(state.tableIndex);
    const float floor = quantizer.floor;
    float* const rowOfIntervals = intervals[channel];
    // A reference, not a copy: the update before each sample rewrites this row.
    const auto& c = predictor.coefficients[SingleChannelPredictor::kOrder];
    history.writeIndex %= kChannelWindow;

    float sum = 0.0f;
    for (std::uint32_t i = 0; i < n; ++i) {
        predictor.update(history);
        const std::uint32_t m = history.writeIndex;
        float p = 0.0f;
        for (std::uint32_t k = 1; k <= SingleChannelPredictor::kOrder; ++k) {
            // The window is added before subtracting because 320 does not divide 2^32. For m = 0
            // and k = 1 this gives slot 319, while a wrapped m - k would give 255.
            p = p + c[k] * history.samples[(m + kChannelWindow - k) % kChannelWindow];
        }
        p = guardPrediction(p, history, predictor.clipLimit);

        // Uses the energy left by the previous sample; this residual enters it only afterwards,
        // since its own scale depends on the step.
        float step = std::sqrt(state.energy) * state.stepMultiplier;
        step = step > floor ? step : floor;
        const QuantizerTable<float>::Dequantized level = table.dequantize(symbols[i]);
        const float residual = level.value * step;
        rowOfIntervals[i] = level.interval * step;

        const float x = p + residual;
        float energy = (0.03f * residual) * residual + 0.97f * state.energy;
        // The comparison is written so that a NaN also ends up at the cap instead of staying in
        // the state for all later samples.
        state.energy = energy <= kMaxEnergy ? energy : kMaxEnergy;

        history.samples[m] = x;
        history.writeIndex = m + 1 == kChannelWindow ? 0 : m + 1;
        history.count += 1;
        output[i] = x;
        sum = sum + x * x;
    }
    return sum;
}

template <>
void PredictiveDecoder<FloatPrecision>::decodeQuad(const std::int32_t* symbols, PlaneSet planes, std::uint32_t n,
                                                   SinglePrecisionStreamState* stream) {
    ChannelHistory<float>& history = stream->histories[DecodeContext::kQuadChannel];
    const QuantizerTable<float>& table = quadQuantizer.table(stream->steps[DecodeContext::kQuadChannel].tableIndex);
    const auto& c = quadPredictor.coefficients[SingleQuadPredictor::kOrder];
    float* const quadPlane = planes.plane(2);
    float* const intervalPlane0 = planes.plane(3);
    float* const intervalPlane1 = planes.plane(4);
    history.writeIndex %= kQuadWindow;
    for (std::uint32_t i = 0; i < n; ++i) {
        quadPredictor.update(history);
        const std::uint32_t m = history.writeIndex;
        float p = 0.0f;
        for (std::uint32_t k = 1; k <= SingleQuadPredictor::kOrder; ++k) {
            // Unsigned wrap is harmless here because the window is a power of two: m = 0 and k = 1
            // give slot 31.
            p = p + c[k] * history.samples[(m - k) & (kQuadWindow - 1)];
        }
        p = guardPrediction(p, history, quadPredictor.clipLimit);

        const float interval0 = intervals[0][i];
        const float interval1 = intervals[1][i];
        // The coarser of the two channels sets the step: intervals 0.05 and 0.08 give about
        // 0.0566, while 0.01 and 0.02 give 0.0141, which the floor lifts to 0.02.
        float step = (interval0 > interval1 ? interval0 : interval1) / kQuadIntervalDivisor;
        step = step > kQuadStepFloor ? step : kQuadStepFloor;
        intervalPlane0[i] = interval0;
        intervalPlane1[i] = interval1;

        const float x = p + table.dequantize(symbols[i]).value * step;
        history.samples[m] = x;
        history.writeIndex = (m + 1) & (kQuadWindow - 1);
        history.count += 1;
        quadPlane[i] = x;
    }
}

void Decoder<float, 4>::decodeBlock(const ResidualSymbols& symbols, PlaneSet planes, std::uint32_t n,
                                    float* sumSquares, std::uint32_t* sampleCount, DecodeContext* context) {
    decodePacket(symbols, planes, n, sumSquares, sampleCount, &context->single);
}

void Decoder<float, 4>::adaptStep(std::uint64_t durationMicroseconds, std::uint32_t packetBytes,
                                  std::uint32_t valueCount, float sumSquares, std::uint32_t squareCount,
                                  DecodeContext* context) {
    // Without residual values there is nothing to measure the step by.
    if (valueCount == 0) return;
    const bool levelMode = context->levelMode != 0;
    const std::int64_t rate = levelMode ? context->levelRate : static_cast<std::int64_t>(context->bitrate);
    // Microseconds times kilobits per second over 1000 is bits: 2500 at rate 320 allow 800. The
    // cap below is ten milliseconds' worth at the same rate, 3200.
    const auto budget = static_cast<std::int32_t>(static_cast<std::int64_t>(durationMicroseconds) * rate / 1000);
    const auto used = static_cast<std::int32_t>(std::min<std::uint64_t>(std::uint64_t{packetBytes} * 8, INT32_MAX));
    const auto cap = static_cast<std::int32_t>(std::clamp<std::int64_t>(10 * rate, INT32_MIN, INT32_MAX));
    const std::int32_t effective = effectiveBits(3, levelMode, budget, used, cap, context->bitReservoir);

    // Bits per value away from the budget: 960 effective bits against 800 over 320 values give
    // 0.5. The clamp bounds the exponent before it becomes a factor.
    float y = static_cast<float>(static_cast<std::int64_t>(effective) - budget) / static_cast<float>(valueCount);
    y = std::clamp(y, -kMaxPow2Exponent, kMaxPow2Exponent);
    const float rms = std::sqrt(sumSquares / static_cast<float>(std::max<std::uint32_t>(squareCount, 1)));
    const float m = stepChangeFactor(y);
    for (int c = 0; c < 2; ++c) {
        ChannelStepState<float>& state = context->single.steps[c];
        const Quantizer<float, 1>& quantizer = *channelQuantizers[c];
        float s = state.stepMultiplier;
        // Growth is applied at once. A factor of 1 or less is applied only if the packet was
        // audible or this channel's step is still above its floor; otherwise the multiplier would
        // keep sinking through silence.
        if (m > 1.0f || rms >= 0.0001f || std::sqrt(state.energy) * s > quantizer.floor) {
            const float scaled = s * m;
            s = scaled > quantizer.stepFactor ? scaled : quantizer.stepFactor;
            state.stepMultiplier = s <= kMaxStepMultiplier ? s : kMaxStepMultiplier;
        }
    }
}
