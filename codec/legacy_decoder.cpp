/*
 * Rebuilds the samples of a version-0 stream by closed-loop prediction: each decoded sample goes
 * back into the history that predicts the next one, so the order of operations decides the output.
 * A reset seeds histories, energies and multipliers and fills the level tables for the bitrate.
 * Each packet then goes through decodeBlock, which splits the two channels between caller and
 * worker and derives the quad channel from both rows of steps. adaptStep takes the sums of that
 * call and sets the multipliers the next packet will use.
 */
#include "codec/legacy_decoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "codec/code_magnitude.h"
#include "runtime/packet_record.h"
#include "runtime/instance_config.h"

namespace {

// 1/255 as the encoder takes it: the seeds are multiplied by this double, not
// divided by 255 (the two differ in the last bit for a few seed bytes).
constexpr double kInverse255 = 0.00392156862745098;
// Scale of the energy seed.
constexpr double kEnergySeedScale = 0.05;
// The quad step divisor: the single-precision 1.4142 widened to double.
constexpr double kQuadStepDivisor = static_cast<double>(1.4142f);
constexpr double kQuadStepFloor = 0.02;
constexpr double kSilenceLevel = 0.0001;  // compared with the single-precision level

// The level of a code with the code's sign; 0 takes the positive sign.
double signedLevel(const LegacyQuantizer<1>& quantizer, std::int32_t code) {
    const double level = quantizer.level(magnitudeOf(code));
    return code < 0 ? -level : level;
}

}  // namespace

LegacyDecoder::LegacyDecoder(QuendrixInstanceConfig* instanceConfig, WorkerHook workerHook)
    : config(instanceConfig),
      quadQuantizer(instanceConfig),
      worker(instanceConfig, [this] { decodeJob(); }, ownerHook(*this, std::move(workerHook))) {
    // The worker touches no quantizer before its first job, and no job can come
    // before the constructor has returned.
    for (auto& quantizer : quantizers) quantizer = std::make_shared<LegacyQuantizer<1>>(instanceConfig);
}

// The worker has to stop before the tables go, because a running job reads quantizers[1] through
// decodeChannel.
LegacyDecoder::~LegacyDecoder() {
    worker.stop();
    quantizers[1].reset();
    quantizers[0].reset();
}

// Runs on the fields decodeBlock filled before the post. The sum is left in a member, which the
// caller reads only after waitDone has returned true.
void LegacyDecoder::decodeJob() {
    channel1SumSquares = 0.0f;
    channel1SumSquares = decodeChannel(1, jobSymbols, jobCount, jobOutput, jobContext, jobStream);
}

void LegacyDecoder::seedStream(const std::uint8_t* seeds, DecodeContext* context,
                               DoublePrecisionStreamState* stream) {
    QuendrixLogger::Logger& log = config->logger;
    log.log(QuendrixLogger::kTrace, "Decoder state reset");
    for (int c = 0; c < 2; ++c) {
        const std::uint8_t* record = seeds + ResetBlock::kSeedRecordSize * c;
        DoubleChannelHistory& history = stream->histories[c];
        DoubleStepState& state = stream->steps[c];
        for (std::uint32_t k = 0; k < kChannelWindow; ++k) {
            // Maps a seed byte to [-1, 1): 0 gives -1.0, 128 gives 0.0 and 255 gives 0.9921875.
            history.samples[k] = static_cast<double>(static_cast<std::int32_t>(record[k]) - 128) / 128.0;
        }
        // Index 0 with a full window makes seed 0 the oldest sample, and so the first one to be
        // overwritten.
        history.writeIndex = 0;
        history.count = kChannelWindow;
        log.log(QuendrixLogger::kTrace, "1 rR {}, qS {}", state.energy, state.stepMultiplier);
        state.energy = (static_cast<double>(record[ResetBlock::kSeedLevelByte]) * kInverse255) * kEnergySeedScale;
        // The byte spans 0 to 8 before squaring, so the multiplier starts between 0 and about 64;
        // byte 128 gives roughly 4.016 squared, or 16.13.
        const double multiplier = (static_cast<double>(record[ResetBlock::kSeedMultiplierByte]) * 8.0) * kInverse255;
        state.stepMultiplier = multiplier * multiplier;
        log.log(QuendrixLogger::kTrace, "2 rR {}, qS {}", state.energy, state.stepMultiplier);
    }
    DoubleChannelHistory& quad = stream->histories[DoublePrecisionStreamState::kQuadChannel];
    std::fill(quad.samples, quad.samples + kQuadWindow, 0.0);
    quad.writeIndex = 0;
    quad.count = 0;
    context->bitReservoir = 0;
}

LegacyDecoder::Configuration LegacyDecoder::configure(std::uint32_t bitrate, DecodeContext* context,
                                                      DoublePrecisionStreamState* stream) {
    // Kept in the context because decodeChannel takes its divisor from it and adaptStep its
    // budget.
    context->bitrate = bitrate;
    const std::uint32_t turnover = legacyTurnover(bitrate);
    std::uint32_t width = 0;
    for (int c = 0; c < 3; ++c) {
        LegacyQuantizer<1>& quantizer = c < 2 ? *quantizers[c] : quadQuantizer;
        stream->levelCount[c] = quantizer.fill(turnover);
        // The width must be able to address the largest table; a bitrate of 256 gives K = 8, 85
        // levels and 7 bits.
        width = std::max(width, legacyCodeWidth(stream->levelCount[c]));
    }
    return Configuration{turnover, width};
}

// Predicts, scales the residual, then stores the sum as history for the next turn. Both threads
// may run this at once because the state, history, predictor, quantizer and step row are all
// picked by channel; the context is only read.
float LegacyDecoder::decodeChannel(int channel, const std::int32_t* symbols, std::uint32_t n, float* output,
                                   DecodeContext* context, DoublePrecisionStreamState* stream) {
    DoubleStepState& state = stream->steps[channel];
    DoubleChannelHistory& history = stream->histories[channel];
    LegacyPredictorState<16>& predictor = channelPredictors[channel];
    const LegacyQuantizer<1>& quantizer = *quantizers[channel];
    double* const stepRow = stepSizes[channel];
    // For a bitrate of 256, 192 / 64 + 0.5 = 3.5 truncates to a shift of 3, so the divisor is 8.
    const double divisor = std::ldexp(1.0, static_cast<int>(legacyShift(context->bitrate)));
    const double floor = quantizer.stepFloor;
    std::uint32_t position = history.writeIndex % kChannelWindow;

    float sum = 0.0f;
    for (std::uint32_t i = 0; i < n; ++i) {
        const double prediction = predictor.predict(history.samples, position);
        // Uses the energy left by the previous sample. The update below must stay after this line,
        // or the step would depend on the residual it is about to scale.
        const double scaled = std::sqrt(state.energy) * state.stepMultiplier / divisor;
        const double step = scaled > floor ? scaled : floor;
        const double residual = signedLevel(quantizer, symbols[i]) * step;
        const double energy = (quantizer.energyNewWeight * residual) * residual + quantizer.energyOldWeight * state.energy;
        // Written so that a NaN fails the comparison and becomes the cap as well.
        state.energy = energy < kMaxEnergy ? energy : kMaxEnergy;
        const double x = prediction + residual;
        output[i] = static_cast<float>(x);
        stepRow[i] = step;
        // Overwrites the oldest slot, which predict has already read for this sample.
        history.samples[position] = x;
        position = position + 1 == kChannelWindow ? 0 : position + 1;
        history.count += 1;
        // The product and the addition are done in double, but the running sum is rounded to
        // single precision after every sample.
        sum = static_cast<float>(static_cast<double>(sum) + x * x);
    }
    history.writeIndex = position;
    return sum;
}

void LegacyDecoder::decodeBlock(const ResidualSymbols& symbols, PlaneSet planes, std::uint32_t n, float* sumSquares,
                                std::uint32_t* sampleCount, DecodeContext* context,
                                DoublePrecisionStreamState* stream) {
    // The job buffers and step rows hold kMaxSamples entries; samples beyond that are dropped, and
    // sampleCount reflects the reduced n.
    n = std::min(n, kMaxSamples);
    // The job gets its own copy of the symbols, and all job fields are set before the post that
    // lets the worker read them.
    if (n > 0) std::memcpy(jobSymbols, symbols.channel1, n * sizeof(std::int32_t));
    jobCount = n;
    jobContext = context;
    jobStream = stream;
    worker.post(n);

    const float channel0SumSquares = decodeChannel(0, symbols.channel0, n, planes.plane(0), context, stream);

    // Nothing below may move above this wait: jobOutput, the second step row and
    // channel1SumSquares belong to the worker until then.
    if (!worker.waitDone()) return;
    if (n > 0) std::memcpy(planes.plane(1), jobOutput, n * sizeof(float));

    DoubleChannelHistory& history = stream->histories[DoublePrecisionStreamState::kQuadChannel];
    std::uint32_t position = history.writeIndex % kQuadWindow;
    float* const quadPlane = planes.plane(2);
    for (std::uint32_t i = 0; i < n; ++i) {
        const double prediction = quadPredictor.predict(history.samples, position);
        const double wider = stepSizes[0][i] > stepSizes[1][i] ? stepSizes[0][i] : stepSizes[1][i];
        const double scaled = wider / kQuadStepDivisor;
        const double step = scaled > kQuadStepFloor ? scaled : kQuadStepFloor;
        const double y = prediction + signedLevel(quadQuantizer, symbols.quad[i]) * step;
        history.samples[position] = y;
        position = position + 1 == kQuadWindow ? 0 : position + 1;
        history.count += 1;
        quadPlane[i] = static_cast<float>(y);
    }
    history.writeIndex = position;
    // Version 0 has no quantisation intervals; the planes must not carry those
    // of an earlier stream of another version.
    std::fill(planes.plane(3), planes.plane(3) + n, 0.0f);
    std::fill(planes.plane(4), planes.plane(4) + n, 0.0f);

    *sumSquares = channel0SumSquares + channel1SumSquares;
    *sampleCount = 2 * n;
}

void LegacyDecoder::adaptStep(std::uint64_t durationMicroseconds, std::uint32_t packetBytes, float sumSquares,
                              std::uint32_t sampleCount, DecodeContext* context, DoublePrecisionStreamState* stream) {
    const std::uint32_t bitrate = context->bitrate;
    const std::uint32_t packetBits = packetBytes * 8u;
    // Microseconds times kbit/s over 1000 gives bits: 2000 at 256 is 512. Capping the duration
    // keeps the product within 64 signed bits for bitrates up to 1024.
    const auto budget = static_cast<std::uint32_t>(
        static_cast<std::int64_t>(std::min<std::uint64_t>(durationMicroseconds, INT64_MAX / 1024)) *
        static_cast<std::int64_t>(bitrate) / 1000);

    // Overspent bits count positive here. Kept in 64 bits and saturated: a
    // stream that keeps saving must not overflow the reservoir.
    std::int64_t reservoir = static_cast<std::int64_t>(context->bitReservoir) + packetBits -
                             static_cast<std::int64_t>(static_cast<std::int32_t>(budget));
    // One kbit/s is one bit per millisecond, so savings are capped at ten milliseconds of budget.
    const std::int64_t lowest = -10 * static_cast<std::int64_t>(bitrate);
    if (reservoir < lowest) reservoir = lowest;
    reservoir = std::clamp<std::int64_t>(reservoir, INT32_MIN, INT32_MAX);
    context->bitReservoir = static_cast<std::int32_t>(reservoir);

    // Saved bits can cancel at most the packet itself, and the next step keeps at least three
    // quarters of its size. With a budget of 512 and an empty reservoir, 640 bits leave 128 and
    // count as 768, while 384 bits leave -128 and count as 288 rather than 256.
    const std::int64_t effective = std::max<std::int64_t>(reservoir, -static_cast<std::int64_t>(packetBits)) + packetBits;
    const auto adjusted = static_cast<std::uint32_t>(
        std::min<std::int64_t>(std::max<std::int64_t>(effective, 3 * (packetBits / 4)), UINT32_MAX));
    // A packet shorter than one codec sample has no budget to measure against.
    if (budget == 0) return;

    const std::uint32_t count = sampleCount == 0 ? 1 : sampleCount;
    const float level = std::sqrt(sumSquares / static_cast<float>(count));
    const double ratio = static_cast<double>(adjusted) / static_cast<double>(budget);
    for (int c = 0; c < 2; ++c) {
        double& multiplier = stream->steps[c].stepMultiplier;
        // Overspending raises the multiplier by ratio - 1, making steps coarser: 768 against 512
        // adds 0.5. An exact match changes nothing.
        if (adjusted >= budget) {
            const double d = (ratio - 1.0) * 2.0;
            multiplier = 0.5 * multiplier + 0.5 * (multiplier + d);
        } else if (static_cast<double>(level) >= kSilenceLevel) {
            // Underspending lowers it by 1 - ratio, so 288 against 512 takes off 0.21875, never
            // going below zero. Near silence this branch is skipped and the multiplier stays as it
            // is.
            const double shrunk = 0.5 * multiplier + 0.5 * (multiplier - (1.0 - ratio));
            multiplier = shrunk > 0.0 ? shrunk : 0.0;
        }
        multiplier = multiplier < kMaxStepMultiplier ? multiplier : kMaxStepMultiplier;
    }
}
