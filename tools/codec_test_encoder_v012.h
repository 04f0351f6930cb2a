/*
 * Codes one stream packet by packet, carrying predictor history, step energy and step multiplier
 * from each call to the next, so packets must be encoded in playing order and each stream needs
 * its own encoder. The constructor seeds and configures a single mirror, the legacy one for
 * version 0 or the double-precision one otherwise, and later branches follow that choice. Within a
 * packet channel 0 goes first, since its codes may limit those of channel 1, and the quad channel
 * last, since its step comes from what both channels leave in steps_. The codes then become
 * histogram blocks or one shared tail, and the finished payload's size drives adaptStep.
 */
#pragma once
// An encoder of stream versions 0, 1 and 2 for tests and benchmarks: turns
// given channel planes (channel 0, channel 1, quad channel at the codec rate)
// into codec payloads that the decoders rebuild as closely as the step allows.
//
// It encodes by synthesis, like the version-3 test encoder: for every sample it
// runs the decoder's own arithmetic (predictors, quantiser tables, step rule)
// on a mirror of the stream's state, chooses the code whose reconstruction
// lies nearest the target and advances the mirror exactly as the decoder will.
// After each packet it feeds the packet's real size to the decoder's step
// adaptation. Both kinds of block take their codes from the decoders' own tree
// builds. Version-0 streams of 544 kbit/s and more cannot be coded (their
// trees never build).
//
// Header-only: included by the codec tests, the fuzz targets and the benchmark.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "codec/decode_context.h"
#include "codec/double_decoder.h"
#include "codec/double_stream_state.h"
#include "codec/histogram_decoder.h"
#include "codec/legacy_decoder.h"
#include "runtime/packet_record.h"
#include "tools/codec_test_encoder.h"

class QuendrixInstanceConfig;

namespace codecenc {

// Histogram-coded blocks of version 0, with the decoder's own tree build.
class HistogramBlockEncoder {
public:
    explicit HistogramBlockEncoder(QuendrixInstanceConfig* config)
        : tree_(std::make_unique<HistogramDecoder>(config)) {}

    // Must run before encode: the turnover decides which magnitudes are escaped, and the tree has
    // to be configured with the same two values or its codes would not fit the escapes written
    // here.
    void configure(std::uint32_t turnover, std::uint32_t escapeWidth) {
        turnover_ = turnover;
        escapeWidth_ = escapeWidth;
        tree_->configure(turnover, escapeWidth);
    }

    // One block; `quad` adds the zero runs of the quad channel's block.
    std::vector<std::uint8_t> encode(const std::vector<std::int32_t>& values, bool quad) {
        // Magnitudes above the turnover are left out, because they are sent as the escape symbol
        // and must not stretch the histogram.
        std::uint32_t largest = 0;
        for (std::int32_t v : values) {
            const std::uint32_t m = magnitude(v);
            if (m <= turnover_) largest = std::max(largest, m);
        }
        // The histogram holds at most 16 entries, never reaches past the turnover and has at least
        // one entry even for an empty block. With turnover 20 and largest magnitude 6 it has 7
        // entries, for magnitudes 0 to 6.
        const std::uint32_t size = std::max<std::uint32_t>(1, std::min<std::uint32_t>({16, turnover_ + 1, largest + 1}));
        std::vector<std::uint32_t> counts(size, 0);
        for (std::int32_t v : values) {
            if (magnitude(v) < size) ++counts[magnitude(v)];
        }
        // At least 1, so that a block whose values are all escaped, or an empty one, does not
        // divide by zero below.
        const std::uint32_t top = std::max<std::uint32_t>(1, *std::max_element(counts.begin(), counts.end()));
        BitWriter w;
        w.put(size - 1, 4);
        for (std::uint32_t& c : counts) {
            // Scales each count to 4 bits, rounding up so that a magnitude that occurs keeps a
            // weight of at least 1. With top 40, a count of 1 becomes 54 / 40 = 1, a count of 20
            // becomes 339 / 40 = 8 and a count of 40 becomes 15.
            c = c == 0 ? 0 : std::clamp<std::uint32_t>((c * 15 + top - 1) / top, 1, 15);
            w.put(c, 4);
        }
        // The tree is built from the header as written, with the rounded weights and not the true
        // counts, since those weights are all a decoder gets to see. The codes that follow
        // continue in the same bit stream.
        const std::vector<std::uint8_t> header = w.bytes();
        tree_->readHistogram(header.data(), static_cast<std::uint32_t>(header.size()));

        const auto escape = static_cast<std::int32_t>(turnover_ + 1);
        for (std::size_t i = 0; i < values.size();) {
            const std::int32_t v = values[i++];
            // The sign travels in the escape symbol, so only the magnitude follows as plain bits.
            if (magnitude(v) > turnover_) {
                putCode(w, v < 0 ? -escape : escape);
                w.put(magnitude(v), escapeWidth_);
            } else {
                putCode(w, v);
            }
            // Only a zero in the quad block is followed by a run marker, and a zero that is the
            // block's last value has none, as nothing is left to skip.
            if (!quad || v != 0 || i == values.size()) continue;
            std::size_t zeros = 0;
            while (i + zeros < values.size() && values[i + zeros] == 0) ++zeros;
            std::uint32_t k = 0;
            if (zeros > 0 && i + zeros == values.size()) {
                // When only zeros remain, takes the smallest k whose run of 2^(k-1) covers them
                // all. Five remaining zeros give k = 4, a run of 8, of which the block uses 5.
                k = 1;  // a run may reach beyond the block's end
                while ((std::size_t{1} << (k - 1)) < zeros) ++k;
            } else if (zeros > 0) {
                // When another value follows, the run must not swallow it, so this takes the
                // largest k with 2^(k-1) no greater than the zeros. Five zeros give k = 3 and skip
                // 4; the fifth is coded as a value of its own with its own marker.
                k = 1;
                while ((std::size_t{1} << k) <= zeros) ++k;
            }
            // The marker is k one bits closed by a zero bit, so k = 3 is written as 1110 and k =
            // 0, no further zeros, as a lone 0.
            w.put((std::uint64_t{1} << k) - 1, k);
            w.put(0, 1);
            // The skip is cut at the block's end, because a run chosen to cover the tail may be
            // longer than the tail.
            if (k > 0) i += std::min<std::size_t>(std::size_t{1} << (k - 1), values.size() - i);
        }
        return w.bytes();
    }

private:
    static std::uint32_t magnitude(std::int32_t v) {
        // Negating in unsigned arithmetic keeps the most negative 32-bit value well defined, where
        // a signed negation would overflow.
        return v < 0 ? 0u - static_cast<std::uint32_t>(v) : static_cast<std::uint32_t>(v);
    }
    void putCode(BitWriter& w, std::int32_t symbol) {
        const CodeWord code = tree_->codeOf(symbol);
        w.put(code.bits, code.length);
    }

    std::unique_ptr<HistogramDecoder> tree_;
    std::uint32_t turnover_ = 1;
    std::uint32_t escapeWidth_ = 0;
};

// Fixed for the life of an encoder: the constructor turns most of these into the reset block,
// while headerSize and split are used again for every packet.
struct V012EncoderSettings {
    std::int32_t version = 2;     // 0, 1 or 2
    // Values above 576 are lowered to 576 before they reach the reset block and the mirror.
    std::uint32_t bitrate = 320;
    std::uint8_t level = 40;      // reset header energy byte of both channels
    std::uint8_t multiplier = 0;  // reset header multiplier byte; 0 picks a moderate one
    std::uint8_t pilot = 0xFF;
    // Counts towards the packet size given to adaptStep, so a value that differs from the real
    // header lets the mirror's step multiplier drift from the decoder's.
    std::int32_t headerSize = 8;  // transport header bytes the packets will carry
    bool split = false;           // channel 1 as its difference to channel 0
};

class V012TestEncoder {
public:
    V012TestEncoder(QuendrixInstanceConfig* config, V012EncoderSettings settings)
        : settings_(settings),
          context_(std::make_unique<DecodeContext>()),
          stream_(std::make_unique<DoublePrecisionStreamState>()),
          blocks_(config, BlockEncoder::kVersion12FieldWidth),
          histogramBlocks_(config) {
        const std::uint32_t bitrate = std::min<std::uint32_t>(settings.bitrate, 576);
        std::uint8_t multiplier = settings.multiplier;
        if (multiplier == 0) {
            // Version 0 divides its step by 2^shift, so the default grows with the square root of
            // that divisor to make up for part of it. A shift of 4 gives sqrt(19.2) x 255 / 8 =
            // 139.7, stored as 139; from a shift of 6 on the result is held at 255.
            multiplier = settings.version == 0
                             ? static_cast<std::uint8_t>(std::min(255.0, std::sqrt(1.2 * std::ldexp(1.0, static_cast<int>(legacyShift(bitrate)))) * 255.0 / 8.0))
                             : std::uint8_t{100};
        }
        ResetBlock& block = resetBlock_;
        block.bytes[0] = settings.pilot;
        block.bytes[2] = static_cast<std::uint8_t>(bitrate >> 8);
        block.bytes[3] = static_cast<std::uint8_t>(bitrate & 0xFF);
        // Each channel takes 18 bytes from offset 5: 16 seeds, then the level, then the
        // multiplier. Channel 0 fills bytes 5 to 22 and channel 1 bytes 23 to 40.
        for (int c = 0; c < 2; ++c) {
            std::fill(block.bytes + 5 + 18 * c, block.bytes + 21 + 18 * c, std::uint8_t{128});
            block.bytes[21 + 18 * c] = settings.level;
            block.bytes[22 + 18 * c] = multiplier;
        }
        context_->streamVersion = settings.version;
        // Only one of legacy_ and double_ is ever created, and the other stays null; the encoding
        // methods test legacy_ to tell the paths apart. In both branches the state is seeded from
        // the same bytes that the reset block carries, and then configured.
        if (settings.version == 0) {
            legacy_ = std::make_unique<LegacyDecoder>(config);
            legacy_->seedStream(block.bytes + 5, context_.get(), stream_.get());
            const LegacyDecoder::Configuration c = legacy_->configure(bitrate, context_.get(), stream_.get());
            histogramBlocks_.configure(c.turnover, c.escapeWidth);
            escapeWidth_ = c.escapeWidth;
        } else {
            double_ = std::make_unique<DoubleDecoder>(config);
            double_->resetState(block.bytes + 5, context_.get(), stream_.get());
            escapeWidth_ = double_->configure(bitrate, context_.get(), stream_.get());
        }
    }

    const ResetBlock& resetBlock() const { return resetBlock_; }

    // Encodes m = duration / 5 samples of each channel (the first packet is the
    // reset packet that carries the stream's reset block).
    EncodedPacket encode(const float* channel0, const float* channel1, const float* quad, std::int32_t duration) {
        // Five timestamp units at 192 kHz make one sample, so a duration of 7680 gives 1536
        // samples. Both channel pointers must hold that many samples; only the quad pointer may be
        // null.
        const auto m = static_cast<std::uint32_t>(duration / 5);
        EncodedPacket packet;
        packet.duration = duration;
        packet.reset = first_;
        packet.resetBlock = resetBlock_;
        first_ = false;

        float sums[2] = {0.0f, 0.0f};
        packet.codes[0] = encodeChannel(0, channel0, m, sums[0], nullptr);
        packet.codes[1] = encodeChannel(1, channel1, m, sums[1], settings_.split ? &packet.codes[0] : nullptr);
        packet.codes[2] = encodeQuad(quad, m);
        // Moving the planes out is fine because each encoding pass assigns rebuilt_ afresh.
        for (int p = 0; p < 3; ++p) packet.rebuilt[p] = std::move(rebuilt_[p]);
        for (int c = 0; c < 2; ++c) {
            packet.rebuilt[3 + c].assign(m, 0.0f);
            if (!legacy_) std::transform(steps_[c].begin(), steps_[c].end(), packet.rebuilt[3 + c].begin(), [](double v) { return static_cast<float>(v); });
        }

        std::vector<std::vector<std::int32_t>> channelBlocks;
        if (settings_.split) {
            std::vector<std::int32_t> difference(m);
            // The codes in the packet stay the true codes of channel 1; only the block on the wire
            // holds differences. Codes 5 and 3 for channels 0 and 1 send 5 and -2.
            for (std::uint32_t i = 0; i < m; ++i) difference[i] = packet.codes[1][i] - packet.codes[0][i];
            channelBlocks = {packet.codes[0], difference};
        } else {
            std::vector<std::int32_t> joint = packet.codes[0];
            joint.insert(joint.end(), packet.codes[1].begin(), packet.codes[1].end());
            channelBlocks = {joint};
        }
        packet.payload = {0x80, 0x00, 0x00, 0x00, 0x00};  // pilot word, RDS block without bits
        if (settings_.version == 0) {
            // Each histogram block is turned into bytes on its own, so the next block starts on a
            // byte boundary and brings its own weights.
            for (const auto& values : channelBlocks) append(packet.payload, histogramBlocks_.encode(values, false));
            append(packet.payload, histogramBlocks_.encode(packet.codes[2], true));
        } else {
            channelBlocks.push_back(packet.codes[2]);
            append(packet.payload, blocks_.encodeTail(channelBlocks, context_->bitrate, escapeWidth_));
        }

        // Uses the samples really coded, 5 x m units, so 1536 samples count as 40000 microseconds.
        const std::uint64_t microseconds = std::uint64_t{5 * m} * 1'000'000u / 192'000u;
        const auto bytes = static_cast<std::uint32_t>(settings_.headerSize) + static_cast<std::uint32_t>(packet.payload.size());
        const float sum = sums[0] + sums[1];
        // Has to come last: it needs the complete payload's size and the energy sums of both
        // channels, and it sets the multiplier that the next packet's steps start from.
        if (legacy_) {
            legacy_->adaptStep(microseconds, bytes, sum, 2 * m, context_.get(), stream_.get());
        } else {
            double_->adaptStep(microseconds, bytes, 2 * m, sum, 2 * m, context_.get(), stream_.get());
        }
        return packet;
    }

private:
    static void append(std::vector<std::uint8_t>& to, const std::vector<std::uint8_t>& bytes) {
        to.insert(to.end(), bytes.begin(), bytes.end());
    }

    // The code among the neighbours of the ideal one whose reconstruction
    // p + level x step lies nearest the target; `level(q)` is signed.
    template <typename Level>
    static std::int32_t nearestCode(Level level, std::int32_t top, double p, double step, double target) {
        // Expresses the target in steps from the prediction, so the search can compare it directly
        // with the table's levels. With p = 0.2, step 0.5 and target 1.05 the ideal is 1.7; levels
        // 0, 1, 2, 3 then rebuild 1.2 from code 2, the closest.
        const double ideal = (target - p) / step;
        const std::int32_t sign = ideal < 0 ? -1 : 1;
        std::int32_t low = 0, high = top;
        const double magnitude = std::fabs(ideal);
        // Relies on levels that rise with the magnitude. An ideal beyond the last level ends at
        // top, which is an inclusive index.
        while (low < high) {  // first magnitude whose level reaches the ideal one
            const std::int32_t mid = (low + high) / 2;
            if (level(mid) < magnitude) low = mid + 1; else high = mid;
        }
        std::int32_t best = 0;
        double bestError = INFINITY;
        // Tests the neighbours by their actual reconstruction, as the level just below the ideal
        // may be nearer than the one found. On a tie the smaller magnitude wins, since only a
        // strictly smaller error replaces the best.
        for (std::int32_t c = std::max(low - 1, 0); c <= std::min(low + 1, top); ++c) {
            const double error = std::fabs(p + sign * level(c) * step - target);
            if (error < bestError) {
                bestError = error;
                best = sign * c;
            }
        }
        return best;
    }

    // With `reference` (channel 0's codes, when channel 1 goes as its
    // difference to them) each code stays as near its reference as an escape
    // can carry the difference.
    std::vector<std::int32_t> encodeChannel(int c, const float* target, std::uint32_t m, float& sum,
                                            const std::vector<std::int32_t>* reference) {
        const auto nearReference = [&](std::int32_t code, std::uint32_t i) {
            if (reference == nullptr) return code;
            const std::int32_t limit = static_cast<std::int32_t>((std::uint32_t{1} << std::min(escapeWidth_, 30u)) - 1);
            // Clamping moves the code towards its reference, so the result lies between two valid
            // codes and never leaves the table. With an escape width of 4 the limit is 15, and a
            // reference of 3 allows -12 to 18. Widths above 30 count as 30 to keep the shift
            // within a signed 32-bit value.
            return std::clamp(code, (*reference)[i] - limit, (*reference)[i] + limit);
        };
        DoubleStepState& state = stream_->steps[c];
        DoubleChannelHistory& history = stream_->histories[c];
        std::vector<std::int32_t> codes(m);
        steps_[c].assign(m, 0.0);
        rebuilt_[c].assign(m, 0.0f);
        if (legacy_) {
            LegacyPredictorState<16>& predictor = predictors_[c];
            const LegacyQuantizer<1>& quantizer = legacy_->quantizer(c);
            const double divisor = std::ldexp(1.0, static_cast<int>(legacyShift(context_->bitrate)));
            const auto top = static_cast<std::int32_t>(quantizer.levelCount - 1);
            for (std::uint32_t i = 0; i < m; ++i) {
                const std::uint32_t w = history.writeIndex;
                const double p = predictor.predict(history.samples, w);
                // The step depends only on energy from earlier samples, which a decoder also has,
                // so it needs no bits of its own. The floor takes over when quiet input lets the
                // energy decay.
                const double scaled = std::sqrt(state.energy) * state.stepMultiplier / divisor;
                const double step = scaled > quantizer.stepFloor ? scaled : quantizer.stepFloor;
                codes[i] = nearReference(
                    nearestCode([&](std::int32_t q) { return quantizer.levels[q]; }, top, p, step, target[i]), i);
                // Rebuilds from the code after nearReference, not from the nearest one, because
                // history and energy must follow what is really sent.
                const double level = quantizer.level(static_cast<std::uint32_t>(std::abs(codes[i])));
                const double r = (codes[i] < 0 ? -level : level) * step;
                const double energy = (quantizer.energyNewWeight * r) * r + quantizer.energyOldWeight * state.energy;
                // The cap also catches a NaN, since the comparison is then false.
                state.energy = energy < LegacyDecoder::kMaxEnergy ? energy : LegacyDecoder::kMaxEnergy;
                const double x = p + r;
                history.samples[w] = x;
                rebuilt_[c][i] = static_cast<float>(x);
                history.writeIndex = (w + 1) % 16;
                history.count += 1;
                steps_[c][i] = step;
                // The running sum is rounded to float after every sample, which can give another
                // result than summing in double and rounding once; it feeds adaptStep, so the
                // rounding matters.
                sum = static_cast<float>(static_cast<double>(sum) + x * x);
            }
            return codes;
        }
        DoubleChannelPredictor& predictor = double_->channelPredictors[c];
        const Quantizer<double, 1>& quantizer = *double_->channelQuantizers[c];
        // Picked once before the loop, so one table serves the whole packet. The clamp keeps the
        // index within the tables 0 to 7.
        const QuantizerTable<double>& table = quantizer.tables[std::clamp(state.tableIndex, 0, 7)];
        for (std::uint32_t i = 0; i < m; ++i) {
            // The update has to precede predict and sees the history only up to the previous
            // sample, the same knowledge a decoder has at this point.
            predictor.update(history);
            const double p = clampPrediction(predictor.predict(history), predictor.clipLimit);
            const double scaled = std::sqrt(state.energy) * state.stepMultiplier;
            const double step = scaled > quantizer.floor ? scaled : quantizer.floor;
            codes[i] = nearReference(nearestCode([&](std::int32_t q) { return table.dequantize(q).value; }, table.size - 1,
                                                 p, step, target[i]),
                                     i);
            const auto level = table.dequantize(codes[i]);
            const double r = level.value * step;
            // Stores the interval of the chosen code, not the plain step, so the quad channel's
            // step later follows the codes picked here.
            steps_[c][i] = level.interval * step;
            // A leaky average of the squared residual: with energy 4 and residual 1 the next
            // energy is 0.1 + 3.6 = 3.7.
            const double energy = (0.1 * r) * r + 0.9 * state.energy;
            state.energy = energy < DoubleDecoder::kMaxEnergy ? energy : DoubleDecoder::kMaxEnergy;
            const double x = p + r;
            history.count += 1;
            history.samples[history.writeIndex] = x;
            rebuilt_[c][i] = static_cast<float>(x);
            history.writeIndex = (history.writeIndex + 1) & 127;
            sum = static_cast<float>(static_cast<double>(sum) + x * x);
        }
        return codes;
    }

    std::vector<std::int32_t> encodeQuad(const float* target, std::uint32_t m) {
        DoubleChannelHistory& history = stream_->histories[DoublePrecisionStreamState::kQuadChannel];
        std::vector<std::int32_t> codes(m);
        rebuilt_[2].assign(m, 0.0f);
        // Widened from the float constant on purpose: the double 1.4142 is a slightly different
        // number and would shift every quad step.
        const double divisor = static_cast<double>(1.4142f);
        for (std::uint32_t i = 0; i < m; ++i) {
            // Reads what encodeChannel stored for this packet, so both channels must already be
            // coded. Entries of 0.05 and 0.08 give a step of 0.08 / 1.4142 = 0.0566, while two
            // entries of 0.01 give 0.0071, which is raised to 0.02.
            const double wider = steps_[0][i] > steps_[1][i] ? steps_[0][i] : steps_[1][i];
            const double scaled = wider / divisor;
            const double step = scaled > 0.02 ? scaled : 0.02;
            double p;
            double r;
            if (legacy_) {
                p = quadPredictor_.predict(history.samples, history.writeIndex);
                const LegacyQuantizer<1>& quantizer = legacy_->quantizer(2);
                // Without a quad plane the code is 0, yet prediction and history still advance,
                // because a decoder goes through the same samples.
                codes[i] = target == nullptr ? 0
                                             : nearestCode([&](std::int32_t q) { return quantizer.levels[q]; },
                                                           static_cast<std::int32_t>(quantizer.levelCount - 1), p, step, target[i]);
                const double level = quantizer.level(static_cast<std::uint32_t>(std::abs(codes[i])));
                r = (codes[i] < 0 ? -level : level) * step;
                history.samples[history.writeIndex] = p + r;
                rebuilt_[2][i] = static_cast<float>(p + r);
                // The ring length differs by path: 6 samples here and 64 in the double-precision
                // branch, as against 16 and 128 for the channels.
                history.writeIndex = (history.writeIndex + 1) % 6;
            } else {
                DoubleQuadPredictor& predictor = double_->quadPredictor;
                const QuantizerTable<double>& table = double_->quadQuantizer.tables[0];
                predictor.update(history);
                p = clampPrediction(predictor.predict(history), predictor.clipLimit);
                codes[i] = target == nullptr ? 0
                                             : nearestCode([&](std::int32_t q) { return table.dequantize(q).value; },
                                                           table.size - 1, p, step, target[i]);
                r = table.dequantize(codes[i]).value * step;
                history.samples[history.writeIndex] = p + r;
                rebuilt_[2][i] = static_cast<float>(p + r);
                history.writeIndex = (history.writeIndex + 1) & 63;
            }
            history.count += 1;
        }
        return codes;
    }

    V012EncoderSettings settings_;
    std::unique_ptr<DecodeContext> context_;
    // Holds the step state and sample histories of the channels and the quad channel, which the
    // encoding loops and the mirror's adaptStep both change.
    std::unique_ptr<DoublePrecisionStreamState> stream_;
    // Mirrors whose predictors, quantisers and rate control the encoder runs;
    // they never decode.
    std::unique_ptr<LegacyDecoder> legacy_;
    std::unique_ptr<DoubleDecoder> double_;
    // The legacy predictors live here and keep their state between packets, whereas the
    // double-precision path uses those inside double_.
    LegacyPredictorState<16> predictors_[2];
    LegacyPredictorState<6> quadPredictor_;
    BlockEncoder blocks_;
    HistogramBlockEncoder histogramBlocks_;
    ResetBlock resetBlock_;
    // Sets both the size of escaped values in the blocks and, with split, how far a code of
    // channel 1 may lie from that of channel 0.
    std::uint32_t escapeWidth_ = 0;
    bool first_ = true;
    std::vector<double> steps_[2];  // version 0: steps; versions 1 and 2: intervals
    std::vector<float> rebuilt_[3];
};

}  // namespace codecenc
