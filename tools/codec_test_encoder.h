#pragma once
// A version-3 encoder for tests and benchmarks: turns given channel planes
// (channel 0, channel 1, quad channel at the codec rate) into codec payloads
// that the decoder rebuilds as closely as the step allows.
//
// It encodes by synthesis: for every sample it runs the decoder's own
// arithmetic (its predictor blocks, quantiser tables, prediction guard and
// rate control) on a mirror of the stream's state, chooses the code whose
// reconstruction lies nearest the target, and advances the mirror exactly as
// the decoder will. After each packet it feeds the packet's real size to the
// decoder's step adaptation, so both sides keep the same step multipliers.
// The post-filter acts on the decoder's output only: the encoder runs a copy of
// it on its reconstruction and aims each code at the value that the filter
// turns into the target.
//
// Header-only: included by the codec tests, the fuzz target and the benchmark.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "codec/adaptive_post_filter.h"
#include "codec/decode_context.h"
#include "codec/float_decoder.h"
#include "runtime/packet_record.h"
#include "tools/codec_block_writer.h"

class QuendrixInstanceConfig;

namespace codecenc {

struct EncoderSettings {
    std::uint32_t bitrate = 320;
    std::uint8_t level = 20;       // reset header level byte of both channels
    std::uint8_t multiplier = 90;  // reset header multiplier byte
    std::uint8_t pilot = 0xFF;     // reset header pilot level byte
    std::int32_t headerSize = 9;   // transport header bytes the packets will carry
    std::uint8_t rds = 0;          // reset header RDS level byte
    std::uint8_t flags = 0;        // reset header flag byte: Quendrix+ and RDS quadrature bits
    std::int32_t levelField = -1;  // the transport header's 11-bit level field, -1 for none
};

// What a payload carries before its residual blocks: the encoder's pilot
// phase word at the packet's end and the packet's RDS block (its 3-byte head
// and its bits, as the block decoder parses them).
struct PacketSideData {
    std::uint16_t pilotWord = 0x8000;
    std::vector<std::uint8_t> rdsBlock = {0x00, 0x00, 0x00};
};

// One encoded packet: the payload and what the transport header must say.
struct EncodedPacket {
    std::vector<std::uint8_t> payload;
    bool reset = false;
    ResetBlock resetBlock;
    std::int32_t duration = 0;
    std::int32_t levelField = -1;
    std::vector<std::int32_t> codes[3];
    // What the decoder rebuilds from the codes, sample by sample at the codec
    // rate: channels 0 and 1 as its predictors keep them (before the
    // post-filter of versions 1 to 3), the quad channel, and the quantisation
    // intervals of channels 0 and 1 (zero in version 0).
    std::vector<float> rebuilt[5];
};

class TestEncoder {
public:
    TestEncoder(QuendrixInstanceConfig* config, EncoderSettings settings)
        : settings_(settings),
          mirror_(std::make_unique<FloatDecoder>(config)),
          state_(std::make_unique<DecodeContext>()),
          blocks_(config) {
        ResetBlock& block = resetBlock_;
        block.bytes[0] = settings.pilot;
        block.bytes[1] = settings.rds;
        block.bytes[2] = static_cast<std::uint8_t>(settings.bitrate >> 8);
        block.bytes[3] = static_cast<std::uint8_t>(settings.bitrate & 0xFF);
        for (int c = 0; c < 2; ++c) {
            std::fill(block.bytes + 5 + 18 * c, block.bytes + 21 + 18 * c, std::uint8_t{128});
            block.bytes[21 + 18 * c] = settings.level;
            block.bytes[22 + 18 * c] = settings.multiplier;
        }
        block.bytes[4] = settings.flags;
        // A version-3 Quendrix+ reset header leaves seeds 12 to 15 of each channel
        // off the wire, so the decoder starts from zeros there.
        if (block.plusStream()) {
            for (int c = 0; c < 2; ++c) std::fill(block.bytes + 17 + 18 * c, block.bytes + 21 + 18 * c, std::uint8_t{0});
        }
        mirror_->resetState(block.bytes + 5, state_.get());
        escapeWidth_ = mirror_->configure(settings.bitrate, block.plusStream(), false, 1, 0, state_.get());
    }

    // Encodes m = duration / 5 samples of each channel (the first packet is the
    // reset packet that carries the stream's reset block).
    EncodedPacket encode(const float* channel0, const float* channel1, const float* quad, std::int32_t duration,
                         const PacketSideData& side = {}) {
        const auto m = static_cast<std::uint32_t>(duration / 5);
        EncodedPacket packet;
        packet.duration = duration;
        packet.reset = first_;
        packet.resetBlock = resetBlock_;
        packet.levelField = settings_.levelField;
        first_ = false;

        float sums[2] = {0.0f, 0.0f};
        for (int c = 0; c < 2; ++c) {
            packet.codes[c] = encodeChannel(c, c == 0 ? channel0 : channel1, m, sums[c]);
        }
        packet.codes[2] = encodeQuad(quad, m);
        for (int p = 0; p < 3; ++p) packet.rebuilt[p] = std::move(rebuilt_[p]);
        packet.rebuilt[3] = intervals_[0];
        packet.rebuilt[4] = intervals_[1];

        std::vector<std::int32_t> joint = packet.codes[0];
        joint.insert(joint.end(), packet.codes[1].begin(), packet.codes[1].end());
        packet.payload = {static_cast<std::uint8_t>(side.pilotWord >> 8), static_cast<std::uint8_t>(side.pilotWord & 0xFF)};
        packet.payload.insert(packet.payload.end(), side.rdsBlock.begin(), side.rdsBlock.end());
        const auto tail = blocks_.encodeTail({joint, packet.codes[2]}, state_->bitrate, escapeWidth_);
        packet.payload.insert(packet.payload.end(), tail.begin(), tail.end());

        const std::uint64_t microseconds = std::uint64_t{5 * m} * 1'000'000u / 192'000u;
        const auto bytes = static_cast<std::uint32_t>(settings_.headerSize) + static_cast<std::uint32_t>(packet.payload.size());
        mirror_->adaptStep(microseconds, bytes, 2 * m, sums[0] + sums[1], 2 * m, state_.get());
        return packet;
    }

private:
    // The code whose reconstruction p + value x step lies nearest the target.
    static std::int32_t nearestCode(const QuantizerTable<float>& table, float p, float step, float target) {
        const float ideal = (target - p) / step;
        const float magnitude = std::fabs(ideal);
        // Above the knee the levels grow geometrically, far past the number of
        // codes: only a magnitude beyond the top level takes the top code.
        std::int32_t guess;
        if (!(magnitude < table.levels[table.size - 1])) {
            guess = table.size - 1;
        } else if (magnitude <= static_cast<float>(table.linearLimit) + 0.5f) {
            guess = static_cast<std::int32_t>(std::lround(magnitude));
        } else {
            guess = static_cast<std::int32_t>(std::lower_bound(table.levels, table.levels + table.size, magnitude) - table.levels);
        }
        const std::int32_t sign = ideal < 0 ? -1 : 1;
        std::int32_t best = 0;
        float bestError = INFINITY;
        for (std::int32_t candidate = std::max(guess - 2, 0); candidate <= std::min(guess + 2, table.size - 1); ++candidate) {
            const float x = p + table.dequantize(sign * candidate).value * step;
            const float error = std::fabs(x - target);
            if (error < bestError) {
                bestError = error;
                best = sign * candidate;
            }
        }
        return best;
    }

    // The filter input whose output is `target`. The filter is affine in its
    // next input, its gain set by the levels of what it put out so far.
    static float beforePostFilter(const AdaptivePostFilter& filter, float target) {
        AdaptivePostFilter probe = filter;
        float unit = filter.lastInput + 1.0f;
        probe.process(&unit, 1);
        const float gain = unit - filter.lastInput;
        return filter.lastInput + (target - filter.lastInput) / gain;
    }

    std::vector<std::int32_t> encodeChannel(int c, const float* target, std::uint32_t m, float& sum) {
        ChannelStepState<float>& step = state_->single.steps[c];
        ChannelHistory<float>& history = state_->single.histories[c];
        SingleChannelPredictor& predictor = mirror_->channelPredictors[c];
        const Quantizer<float, 1>& quantizer = *mirror_->channelQuantizers[c];
        const QuantizerTable<float>& table = quantizer.tables[step.tableIndex];
        const auto& coefficients = predictor.coefficients[SingleChannelPredictor::kOrder];
        std::vector<std::int32_t> codes(m);
        intervals_[c].assign(m, 0.0f);
        rebuilt_[c].assign(m, 0.0f);
        for (std::uint32_t i = 0; i < m; ++i) {
            predictor.update(history);
            const std::uint32_t w = history.writeIndex;
            float p = 0.0f;
            for (std::uint32_t k = 1; k <= SingleChannelPredictor::kOrder; ++k) {
                p = p + coefficients[k] * history.samples[(w + 320 - k) % 320];
            }
            p = guardPrediction(p, history, predictor.clipLimit);
            float s = std::sqrt(step.energy) * step.stepMultiplier;
            s = s > quantizer.floor ? s : quantizer.floor;
            codes[i] = nearestCode(table, p, s, beforePostFilter(postFilters_[c], target[i]));
            const auto level = table.dequantize(codes[i]);
            const float residual = level.value * s;
            intervals_[c][i] = level.interval * s;
            const float x = p + residual;
            const float energy = (0.03f * residual) * residual + 0.97f * step.energy;
            step.energy = energy <= FloatDecoder::kMaxEnergy ? energy : FloatDecoder::kMaxEnergy;
            history.samples[w] = x;
            history.writeIndex = w + 1 == 320 ? 0 : w + 1;
            history.count += 1;
            sum = sum + x * x;
            rebuilt_[c][i] = x;
            float filtered = x;
            postFilters_[c].process(&filtered, 1);
        }
        return codes;
    }

    std::vector<std::int32_t> encodeQuad(const float* target, std::uint32_t m) {
        ChannelHistory<float>& history = state_->single.histories[DecodeContext::kQuadChannel];
        SingleQuadPredictor& predictor = mirror_->quadPredictor;
        const QuantizerTable<float>& table = mirror_->quadQuantizer.tables[0];
        const auto& coefficients = predictor.coefficients[SingleQuadPredictor::kOrder];
        std::vector<std::int32_t> codes(m);
        rebuilt_[2].assign(m, 0.0f);
        for (std::uint32_t i = 0; i < m; ++i) {
            predictor.update(history);
            const std::uint32_t w = history.writeIndex;
            float p = 0.0f;
            for (std::uint32_t k = 1; k <= SingleQuadPredictor::kOrder; ++k) p = p + coefficients[k] * history.samples[(w - k) & 31];
            p = guardPrediction(p, history, predictor.clipLimit);
            const float a = intervals_[0][i], b = intervals_[1][i];
            float s = (a > b ? a : b) / 1.4142f;
            s = s > 0.02f ? s : 0.02f;
            codes[i] = target != nullptr ? nearestCode(table, p, s, target[i]) : 0;
            const float x = p + table.dequantize(codes[i]).value * s;
            rebuilt_[2][i] = x;
            history.samples[w] = x;
            history.writeIndex = (w + 1) & 31;
            history.count += 1;
        }
        return codes;
    }

    EncoderSettings settings_;
    std::unique_ptr<FloatDecoder> mirror_;  // its predictors, quantisers and rate control; never decodes
    std::unique_ptr<DecodeContext> state_;
    BlockEncoder blocks_;
    ResetBlock resetBlock_;
    std::uint32_t escapeWidth_ = 0;
    bool first_ = true;
    std::vector<float> intervals_[2];
    std::vector<float> rebuilt_[3];
    AdaptivePostFilter postFilters_[2];  // the decoder's, run on the reconstruction
};

}  // namespace codecenc
