/*
 * Rebuilds samples from residual codes by backward-adaptive prediction in double precision and
 * steers the quantiser step from packet to packet. resetState() and configure() come first, since
 * they set the histories, energies, multipliers and table index that decoding reads. Within a
 * packet both audio channels precede the quad channel, whose step is taken from their intervals.
 * adaptStep() then scales the multipliers the next packet starts with. Stream state arrives by
 * pointer, while predictors, quantisers and intervals belong to the object.
 */
#include "codec/double_decoder.h"

#include <algorithm>
#include <cmath>

#include "runtime/packet_record.h"
#include "codec/rate_control.h"
#include "runtime/instance_config.h"

namespace {

// The quad step divisor: the single-precision 1.4142 widened to double.
constexpr double kQuadStepDivisor = static_cast<double>(1.4142f);
constexpr double kQuadStepFloorWide = 0.02;
constexpr double kStepFloor = 0x1p-15;
constexpr float kSilenceLevel = 0.0001f;
// Keeps the exponent within the range pow2Double() accepts.
constexpr double kMaxExponent = 64.0;

}  // namespace

// Splits z into a power of two and a fraction in 64ths, then interpolates between neighbouring
// table entries. For z = -1.25 the whole part is -1 and the factor 0.5; the fraction -0.25 becomes
// 0.75 and the factor 0.25, so the result is 0.25 * table[48] with weight t = 0.
double pow2Double(double z) {
    const double* table = doublePow2Table();
    const auto whole = static_cast<std::int32_t>(z);  // toward zero
    double fraction = z - static_cast<double>(whole);
    double factor = 1.0;
    if (whole > 0) {
        factor = std::ldexp(1.0, whole);
    } else if (whole < 0) {
        factor = 1.0 / std::ldexp(1.0, -whole);
    }
    if (fraction < 0.0) {
        fraction = fraction + 1.0;
        factor = factor * 0.5;
    }
    const double scaled = fraction * 64.0;
    const auto i = static_cast<std::int32_t>(scaled);
    const auto t = static_cast<double>(static_cast<float>(scaled - static_cast<double>(i)));
    return factor * ((1.0 - t) * table[i] + t * table[i + 1]);
}

Decoder<double, 0>::Decoder(QuendrixInstanceConfig* instanceConfig, WorkerHook workerHook)
    : PredictiveDecoder(instanceConfig, ownerHook(*this, std::move(workerHook))) {}

Decoder<double, 0>::~Decoder() {
    // The worker's hook holds a reference to this derived object, so the thread has to end before
    // the base class destructor begins.
    stopWorker();
}

template <>
void PredictiveDecoder<DoublePrecision>::seedChannel(int c, const std::uint8_t* record,
                                                     DoublePrecisionStreamState* stream) {
    DoubleChannelHistory& history = stream->histories[c];
    DoubleChannelPredictor& predictor = channelPredictors[c];
    std::fill(history.samples, history.samples + kChannelWindow, 0.0);
    predictor.clearWorkingState();
    // The seeds fill the first slots of the ring, so the next decoded sample goes right behind
    // them; the rest of the window stays zero.
    history.writeIndex = ResetBlock::kSeedCount;
    history.count = ResetBlock::kSeedCount;
    const auto divisor = static_cast<double>(predictor.seedScale);
    for (std::size_t k = 0; k < ResetBlock::kSeedCount; ++k) {
        // With a seed scale of 128, byte 192 becomes 0.5 and byte 0 becomes -1.
        history.samples[k] = static_cast<double>(static_cast<std::int32_t>(record[k]) - predictor.seedScale) / divisor;
    }
    const double level = static_cast<double>(record[ResetBlock::kSeedLevelByte]) / 255.0;
    const double multiplier = static_cast<double>(record[ResetBlock::kSeedMultiplierByte]) / 255.0;
    // Energy is stored squared because decodeChannel() takes its root: level byte 51 is 0.2,
    // stored as 0.04. The multiplier is squared and doubled, so byte 51 gives 0.08 and byte 255
    // gives 2.
    stream->steps[c].energy = level * level;
    stream->steps[c].stepMultiplier = 2.0 * (multiplier * multiplier);
}

void Decoder<double, 0>::resetState(const std::uint8_t* seeds, DecodeContext* context,
                                    DoublePrecisionStreamState* stream) {
    resetStream(seeds, context, stream);
}

std::uint32_t Decoder<double, 0>::configure(std::uint32_t bitrate, DecodeContext* context,
                                            DoublePrecisionStreamState* stream) {
    const std::uint32_t br = std::clamp(bitrate, kMinBitrate, kMaxBitrate);
    // adaptStep() computes its bit budget from this clamped rate, not from the one the caller
    // passed.
    context->bitrate = br;
    context->levelMode = 0;
    const std::int32_t table = tableIndexForBitrate(br);
    for (int c = 0; c < 2; ++c) {
        stream->steps[c].tableIndex = table;
        // The floor sits in the object's quantisers, not in the stream; decodeChannel() and
        // adaptStep() both read it there.
        channelQuantizers[c]->floor = kStepFloor;
    }
    // Both channels were given the same table, so channel 0's width holds for both.
    return static_cast<std::uint32_t>(channelQuantizers[0]->tables[table].bits);
}

template <>
float PredictiveDecoder<DoublePrecision>::decodeChannel(int channel, const std::int32_t* symbols, std::uint32_t n,
                                                        float* output, DoublePrecisionStreamState* stream) {
    DoubleStepState& state = stream->steps[channel];
    DoubleChannelHistory& history = stream->histories[channel];
    DoubleChannelPredictor& predictor = channelPredictors[channel];
    const Quantizer<double, 1>& quantizer = *channelQuantizers[channel];
    const QuantizerTable<double>& table = quantizer.table(state.tableIndex);
    const double floor = quantizer.floor;
    double* const rowOfIntervals = intervals[channel];
    // Masking works as a modulo because the window is a power of two, and it brings any index back
    // inside the window before the first write.
    history.writeIndex &= kChannelWindow - 1;

    float sum = 0.0f;
    for (std::uint32_t i = 0; i < n; ++i) {
        // The coefficients must be refreshed after the previous sample was stored and before
        // predict(), since each prediction depends on all samples up to that one.
        predictor.update(history);
        const double p = clampPrediction(predictor.predict(history), predictor.clipLimit);
        const double scaled = std::sqrt(state.energy) * state.stepMultiplier;
        // The step uses only the energy left by earlier samples; this sample's residual enters the
        // energy further down. Written this way round, the comparison also turns a NaN into the
        // floor.
        const double step = scaled > floor ? scaled : floor;
        const QuantizerTable<double>::Dequantized level = table.dequantize(symbols[i]);
        // Kept per sample because decodeQuad() derives its step from both rows. Each channel
        // writes its own row, so the caller and the worker do not collide.
        rowOfIntervals[i] = level.interval * step;
        const double residual = level.value * step;
        const double x = p + residual;
        const double energy = (0.1 * residual) * residual + 0.9 * state.energy;
        // Caps the energy and also replaces a NaN by the cap, as the comparison is then false.
        // Below the cap, a residual of 0.5 on an energy of 0.04 gives 0.025 + 0.036 = 0.061.
        state.energy = energy < kMaxEnergy ? energy : kMaxEnergy;

        history.count += 1;
        history.samples[history.writeIndex] = x;
        history.writeIndex = (history.writeIndex + 1) & (kChannelWindow - 1);
        // The addition is done in double but rounded to float after every sample, so the result
        // depends on this order.
        sum = static_cast<float>(static_cast<double>(sum) + x * x);
        output[i] = static_cast<float>(x);
    }
    return sum;
}

template <>
void PredictiveDecoder<DoublePrecision>::decodeQuad(const std::int32_t* symbols, PlaneSet planes, std::uint32_t n,
                                                    DoublePrecisionStreamState* stream) {
    DoubleChannelHistory& history = stream->histories[DoublePrecisionStreamState::kQuadChannel];
    // The quad channel always uses the first table of its own quantiser.
    const QuantizerTable<double>& table =
        quadQuantizer.table(stream->steps[DoublePrecisionStreamState::kQuadChannel].tableIndex);
    float* const quadPlane = planes.plane(2);
    float* const intervalPlane0 = planes.plane(3);
    float* const intervalPlane1 = planes.plane(4);
    history.writeIndex &= kQuadWindow - 1;
    for (std::uint32_t i = 0; i < n; ++i) {
        quadPredictor.update(history);
        const double p = clampPrediction(quadPredictor.predict(history), quadPredictor.clipLimit);
        // Both interval rows must be complete here, which is why the quad channel waits for the
        // worker's half.
        const double a = intervals[0][i];
        const double b = intervals[1][i];
        intervalPlane0[i] = static_cast<float>(a);
        intervalPlane1[i] = static_cast<float>(b);
        // Intervals of 0.1 and 0.05 give 0.1 / 1.4142, about 0.071; the floor takes over once the
        // wider one drops below about 0.028.
        const double scaled = (a > b ? a : b) / kQuadStepDivisor;
        const double step = scaled > kQuadStepFloorWide ? scaled : kQuadStepFloorWide;
        const double x = p + table.dequantize(symbols[i]).value * step;
        history.samples[history.writeIndex] = x;
        history.writeIndex = (history.writeIndex + 1) & (kQuadWindow - 1);
        history.count += 1;
        quadPlane[i] = static_cast<float>(x);
    }
}

void Decoder<double, 0>::decodeBlock(const ResidualSymbols& symbols, PlaneSet planes, std::uint32_t n,
                                     float* sumSquares, std::uint32_t* sampleCount, DecodeContext*,
                                     DoublePrecisionStreamState* stream) {
    decodePacket(symbols, planes, n, sumSquares, sampleCount, stream);
}

void Decoder<double, 0>::adaptStep(std::uint64_t durationMicroseconds, std::uint32_t packetBytes,
                                   std::uint32_t valueCount, float sumSquares, std::uint32_t squareCount,
                                   DecodeContext* context, DoublePrecisionStreamState* stream) {
    // Without residual values there is nothing to measure the step by.
    if (valueCount == 0) return;
    const auto rate = static_cast<std::int64_t>(context->bitrate);
    // Microseconds times kbit/s over 1000 gives bits: 5000 at 400 kbit/s is 2000. Limiting the
    // duration first keeps the product inside 64 bits for rates up to 576.
    const auto budget = static_cast<std::int32_t>(
        static_cast<std::int64_t>(std::min<std::uint64_t>(durationMicroseconds, INT64_MAX / 1024)) * rate / 1000);
    const auto used = static_cast<std::int32_t>(std::min<std::uint64_t>(std::uint64_t{packetBytes} * 8, INT32_MAX));
    const auto cap = static_cast<std::int32_t>(std::clamp<std::int64_t>(10 * rate, INT32_MIN, INT32_MAX));
    const auto version = static_cast<std::uint32_t>(std::max(context->streamVersion, 0));
    const std::int32_t effective = effectiveBits(version, false, budget, used, cap, context->bitReservoir);

    // Bits per value above or below budget, subtracted in 64 bits so that extreme values cannot
    // overflow. An effective 2480 against a budget of 2000 over 960 values gives y = 0.5, hence a
    // step about 1.41 times as wide.
    double y = static_cast<double>(static_cast<std::int64_t>(effective) - budget) / static_cast<double>(valueCount);
    y = std::clamp(y, -kMaxExponent, kMaxExponent);
    // A divisor of at least 1 avoids 0 / 0 when no squares were counted.
    const float rms = std::sqrt(sumSquares / static_cast<float>(std::max<std::uint32_t>(squareCount, 1)));
    double m = pow2Double(y);
    // One packet can shrink the multiplier by at most a quarter.
    m = m > 0.75 ? m : 0.75;
    // Growth beyond 6 counts twice: 8 becomes 10.
    m = m + (m - 6.0 > 0.0 ? m - 6.0 : 0.0);
    for (int c = 0; c < 2; ++c) {
        DoubleStepState& state = stream->steps[c];
        const double floor = channelQuantizers[c]->floor;
        const double s = state.stepMultiplier;
        // In near silence with the step already at its floor, a factor of 1 or less is skipped, so
        // the multiplier does not keep sinking while it has no effect on the step.
        if (m > 1.0 || rms >= kSilenceLevel || std::sqrt(state.energy) * s > floor) {
            const double scaled = s * m;
            // The quantiser's step floor also serves as the lower bound of the multiplier itself.
            const double bounded = scaled > floor ? scaled : floor;
            state.stepMultiplier = bounded < kMaxStepMultiplier ? bounded : kMaxStepMultiplier;
        }
    }
}
