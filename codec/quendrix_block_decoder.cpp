#include "codec/quendrix_block_decoder.h"

#include <algorithm>
#include <cstring>

#include "codec/code_magnitude.h"
#include "runtime/instance_config.h"

namespace {

constexpr std::size_t kDecodedStride = QuendrixBlockDecoder::kMaxChannelSamples;
constexpr std::size_t kStuffedStride = QuendrixBlockDecoder::kMaxChannelSamples * QuendrixBlockDecoder::kMaxRateRatio;

// A reset block's level bytes scale these gains: 255 is the full level.
constexpr float kPilotGainAtFullLevel = 0.18f;
constexpr float kRdsGainAtFullLevel = 0.09f;
// The highest bitrate a reset block may announce, by family (kbit/s).
constexpr std::uint32_t kMaxFloatBitrateKbps = 1000;
constexpr std::uint32_t kMaxDoubleBitrateKbps = 576;
// The pilot phase word that opens the payload: 16 bits, big-endian, of a cycle.
constexpr std::uint32_t kPilotWordBytes = 2;
constexpr float kPilotWordFullCycle = 65535.0f;

// Limits a code to +-top; true when it was cut.
bool clampCode(std::int32_t& code, std::uint32_t top) {
    if (magnitudeOf(code) <= top) return false;
    code = code < 0 ? -static_cast<std::int32_t>(top) : static_cast<std::int32_t>(top);
    return true;
}

}  // namespace

QuendrixBlockDecoder::QuendrixBlockDecoder(QuendrixInstanceConfig* config, DecodedSampleRing* ring,
                                           const platform::SteadyClock& clock)
    : config_(config),
      ring_(ring),
      limiter_(clock),
      decodedPlanes_(platform::alignedArray<float>(kDecodedStride * kDecodedPlaneCount)),
      stuffedPlanes_(platform::alignedArray<float>(kStuffedStride * kDecodedPlaneCount)),
      histogramDecoder_(config, clock),
      treeDecoder_(config, clock),
      rdsParser_(config, clock) {}

QuendrixBlockDecoder::~QuendrixBlockDecoder() {
    floatDecoder_.reset();
    doubleDecoder_.reset();
    legacyDecoder_.reset();
}

QuendrixBlockDecoder::Family QuendrixBlockDecoder::familyOf(std::int32_t version) {
    if (version == 0) return Family::kLegacy;
    if (version == 1 || version == 2) return Family::kDouble;
    return Family::kFloat;
}

bool QuendrixBlockDecoder::hasDecoderFor(std::int32_t version) const {
    if (version < 0 || version > kNewestVersion) return false;
    switch (familyOf(version)) {
        case Family::kLegacy: return legacyDecoder_ != nullptr;
        case Family::kDouble: return doubleDecoder_ != nullptr;
        case Family::kFloat: return floatDecoder_ != nullptr;
    }
    return false;
}

void QuendrixBlockDecoder::fail(const DecodeFault& fault, Timestamp timestamp, DecodeContext* context) {
    QuendrixLogger::Logger& log = config_->logger;
    const auto ts = static_cast<std::int64_t>(timestamp);
    const bool bitstream = fault.kind != FaultKind::kRatesDoNotFit && fault.kind != FaultKind::kRdsBlock &&
                           fault.kind != FaultKind::kNoDecoder;
    if (bitstream) {
        limiter_.post(config_->statusMessages, kStatusError,
                      "Bitstream error - decoding failed. Check the log for details");
    }
    switch (fault.kind) {
        case FaultKind::kRatesDoNotFit:
            limiter_.error(log, "Cannot decode: composite rate {} and codec rate {} do not fit", fault.first,
                           fault.second);
            break;
        case FaultKind::kTooManySamples:
            limiter_.error(log, "Invalid packet data - too many samples - ts {}, sE {}", ts, fault.first);
            break;
        case FaultKind::kRdsBlock:
            limiter_.error(log, "Invalid RDS bit, {} bytes used", fault.first);
            break;
        case FaultKind::kNoDecoder:
            limiter_.error(log, "No decoder for stream version {}, packet timestamped {} dropped", fault.first, ts);
            break;
        case FaultKind::kBlockOverrun:
        case FaultKind::kBytesLeftOver:
            limiter_.error(log, "Not enough bytes consumed. ts {}, bytesRead {}, available {}", ts, fault.first,
                           fault.second);
            break;
        case FaultKind::kChannelCount:
            limiter_.error(log, "Decoded {} samples instead of {} at packet ts {}", fault.first, fault.second, ts);
            break;
        case FaultKind::kQuadCount:
            limiter_.error(log, "Decoded {} quad samples instead of {} at packet ts {}", fault.first, fault.second,
                           ts);
            break;
        case FaultKind::kUnknownBitrate:
            limiter_.error(log, "Unknown decoder bitrate - cannot decode!");
            break;
    }
    context->error = true;
}

void QuendrixBlockDecoder::reset(const PacketRecord& record, DecodeContext* context) {
    QuendrixLogger::Logger& log = config_->logger;
    if (context->released || context->expectedTimestamp != record.timestamp || context->error) {
        log.critical("Reset called on non-accepting decoder");
    }
    log.log(QuendrixLogger::kTrace, "Reset packet received @ {} ({} bytes)", record.timestamp, record.payloadSize);

    const ResetBlock& block = record.resetBlock;
    const std::int32_t version = record.version;
    const Family family = familyOf(version);
    // The decoder of the family is built first, and only then are the slots of
    // the other families emptied (each release joins that decoder's worker).
    switch (family) {
        case Family::kLegacy:
            if (!legacyDecoder_) legacyDecoder_ = std::make_shared<LegacyDecoder>(config_);
            doubleDecoder_.reset();
            floatDecoder_.reset();
            legacyDecoder_->seedStream(block.seedArea(), context, &context->wide);
            break;
        case Family::kDouble:
            if (!doubleDecoder_) doubleDecoder_ = std::make_shared<DoubleDecoder>(config_);
            floatDecoder_.reset();
            legacyDecoder_.reset();
            doubleDecoder_->resetState(block.seedArea(), context, &context->wide);
            break;
        case Family::kFloat:
            if (!floatDecoder_) floatDecoder_ = std::make_shared<FloatDecoder>(config_);
            doubleDecoder_.reset();
            legacyDecoder_.reset();
            floatDecoder_->resetState(block.seedArea(), context);
            break;
    }
    context->streamVersion = version;

    context->pilotGain = static_cast<float>(block.pilotLevel()) / 255.0f * kPilotGainAtFullLevel;
    log.log(QuendrixLogger::kTrace, "Pilot gain: {}%", context->pilotGain * 100.0f);
    context->rdsGain = static_cast<float>(block.rdsLevel()) / 255.0f * kRdsGainAtFullLevel;
    log.log(QuendrixLogger::kTrace, "RDS gain: {}%", context->rdsGain * 100.0f);

    // A header bitrate of 0 keeps the bitrate of the previous reset.
    const std::uint32_t limit = version == 3 ? kMaxFloatBitrateKbps : kMaxDoubleBitrateKbps;
    const std::uint32_t announced = std::min(block.bitrateKbps(), limit);
    const auto previous = static_cast<std::uint32_t>(config_->constants.streamBitrate.load());
    if (announced != 0 && announced != previous) {
        if (previous != 0) {
            postStatusMessage(config_->statusMessages, kStatusNotice, "Stream changed bitrate from {} to {}", previous,
                              announced);
            log.log(QuendrixLogger::kInfo, "Stream changed bitrate from {} to {}", previous, announced);
        }
        config_->constants.streamBitrate.store(static_cast<std::int32_t>(announced));
    }
    const auto bitrate = static_cast<std::uint32_t>(config_->constants.streamBitrate.load());
    if (bitrate == 0) {
        fail({FaultKind::kUnknownBitrate}, record.timestamp, context);
        return;
    }

    context->rdsQuadrature = block.rdsQuadrature() ? 1 : 0;
    config_->plusMode.store(block.plusStream());

    switch (family) {
        case Family::kLegacy: {
            const LegacyDecoder::Configuration legacy = legacyDecoder_->configure(bitrate, context, &context->wide);
            histogramDecoder_.configure(legacy.turnover, legacy.escapeWidth);
            break;
        }
        case Family::kDouble:
            treeDecoder_.escapeWidth = doubleDecoder_->configure(bitrate, context, &context->wide);
            break;
        case Family::kFloat:
            treeDecoder_.escapeWidth = floatDecoder_->configure(
                bitrate, block.plusStream(), record.levelBlockPresent, record.levelBlockValue,
                static_cast<std::uint32_t>(std::max(record.levelBlockWord, 0)), context);
            break;
    }
    decodePacket(record, context);
}

std::uint32_t QuendrixBlockDecoder::clampCodes(std::uint32_t m, Family family, const DecodeContext& context) {
    // The largest magnitude with a level, per channel: version 0 the stream's
    // level tables, versions 1 to 3 the channel's quantiser table.
    std::uint32_t tops[3] = {0, 0, 0};
    auto quantizerTops = [&tops](const auto& decoder, const auto& steps) {
        for (int c = 0; c < 3; ++c) {
            const std::int32_t index = std::clamp(steps[c].tableIndex, 0, 7);
            const auto& quantizer = c < 2 ? *decoder.channelQuantizers[c] : decoder.quadQuantizer;
            tops[c] = static_cast<std::uint32_t>(quantizer.tables[index].size - 1);
        }
    };
    switch (family) {
        case Family::kLegacy:
            for (int c = 0; c < 3; ++c) tops[c] = std::max<std::uint32_t>(context.wide.levelCount[c], 1) - 1;
            break;
        case Family::kDouble: quantizerTops(*doubleDecoder_, context.wide.steps); break;
        case Family::kFloat: quantizerTops(*floatDecoder_, context.single.steps); break;
    }
    std::uint32_t cut = 0;
    for (int c = 0; c < 2; ++c) {
        std::int32_t* codes = residuals_ + c * m;
        for (std::uint32_t i = 0; i < m; ++i) cut += clampCode(codes[i], tops[c]) ? 1 : 0;
    }
    for (std::uint32_t i = 0; i < m; ++i) cut += clampCode(quadResiduals_[i], tops[2]) ? 1 : 0;
    return cut;
}

std::variant<QuendrixBlockDecoder::PacketLayout, QuendrixBlockDecoder::DecodeFault> QuendrixBlockDecoder::parsePacket(
    const PacketRecord& record, const DecodeContext& context) {
    PacketLayout layout;
    const auto duration = static_cast<std::uint32_t>(std::max(record.duration, 0));
    const auto payloadSize = static_cast<std::uint32_t>(std::clamp<std::int32_t>(record.payloadSize, 0, kMaxPayload));
    const auto compositeRate = static_cast<std::uint32_t>(config_->constants.compositeRate);
    const auto codecRate = static_cast<std::uint32_t>(config_->constants.codecRate);
    layout.rateRatio = codecRate == 0 ? 0 : compositeRate / codecRate;
    if (layout.rateRatio == 0 || layout.rateRatio > kMaxRateRatio) {
        return DecodeFault{FaultKind::kRatesDoNotFit, compositeRate, codecRate};
    }
    const std::uint32_t n = (duration / layout.rateRatio) * 2;
    if (n > kMaxResiduals) return DecodeFault{FaultKind::kTooManySamples, n};

    const std::uint8_t* payload = record.payload;
    // A payload too short for its pilot word fails at the RDS block below; its
    // missing bytes read as zero, as the record's unused bytes are.
    const std::uint32_t pilotWord = ((payloadSize > 0 ? std::uint32_t{payload[0]} : 0u) << 8) |
                                    (payloadSize > 1 ? std::uint32_t{payload[1]} : 0u);
    layout.pilotPhase = static_cast<float>(pilotWord) / kPilotWordFullCycle;

    std::uint32_t rdsBytes = 0;
    const std::uint32_t rdsAvailable = payloadSize >= kPilotWordBytes ? payloadSize - kPilotWordBytes : 0;
    if (!rdsParser_.parse(payload + kPilotWordBytes, rdsAvailable, &rdsBytes, &layout.rds) || rdsBytes == 0 ||
        rdsBytes > rdsAvailable) {
        return DecodeFault{FaultKind::kRdsBlock, rdsBytes};
    }

    // Only a stream whose decoder exists can be decoded; never put the planes of
    // an earlier packet on air instead.
    if (!hasDecoderFor(record.version)) {
        return DecodeFault{FaultKind::kNoDecoder, record.version};
    }

    const std::uint8_t* area = payload + kPilotWordBytes + rdsBytes;
    const std::uint32_t available = rdsAvailable - rdsBytes;
    layout.available = available;
    const auto version = static_cast<std::uint32_t>(record.version);
    const bool histogramCoded = familyOf(record.version) == Family::kLegacy;
    const std::uint32_t bitrate = context.bitrate;
    // Version 0 blocks carry a histogram; versions 1 to 3 are tree-coded.
    auto decodeBlockAt = [&](std::uint32_t at, std::uint32_t count, std::int32_t* out, std::uint32_t* used,
                             bool quad) {
        if (histogramCoded) {
            return quad ? histogramDecoder_.decodeQuad(area + at, available - at, count, out, used)
                        : histogramDecoder_.decode(area + at, available - at, count, out, used);
        }
        return treeDecoder_.decode(area + at, available - at, count, out, used, bitrate, version);
    };
    // A block that ran past the payload is refused before anything is read
    // behind it.
    auto overran = [available](std::uint32_t consumed) { return consumed > available; };
    auto overrun = [available](std::uint32_t consumed) {
        return DecodeFault{FaultKind::kBlockOverrun, consumed, available};
    };
    std::uint32_t consumed = 0;
    std::uint32_t decoded = 0;
    if (!record.splitResidual) {
        decoded = decodeBlockAt(0, n, residuals_, &consumed, false);
        if (overran(consumed)) return overrun(consumed);
    } else {
        std::uint32_t first = 0, second = 0;
        const std::uint32_t a = decodeBlockAt(0, n / 2, residuals_, &first, false);
        if (overran(first)) return overrun(first);
        const std::uint32_t b = decodeBlockAt(first, n / 2, residuals_ + a, &second, false);
        consumed = first + second;
        if (overran(consumed)) return overrun(consumed);
        decoded = a + b;
    }
    if (decoded != n) return DecodeFault{FaultKind::kChannelCount, decoded, n};

    if (!record.noQuadBlock) {
        std::uint32_t quadBytes = 0;
        const std::uint32_t quad = decodeBlockAt(consumed, n / 2, quadResiduals_, &quadBytes, true);
        if (quad != decoded / 2) return DecodeFault{FaultKind::kQuadCount, quad, decoded / 2};
        consumed += quadBytes;
        if (overran(consumed)) return overrun(consumed);
    } else {
        std::fill(std::begin(quadResiduals_), std::end(quadResiduals_), 0);
    }
    layout.codeCount = decoded;
    layout.consumed = consumed;
    return layout;
}

void QuendrixBlockDecoder::decodeSamples(Family family, const PacketRecord& record, const PacketLayout& layout,
                                         DecodeContext* context) {
    const std::uint32_t m = layout.codeCount / 2;
    const std::uint32_t n = layout.codeCount;
    const std::uint32_t compositeSamples = layout.rateRatio * m;
    const auto compositeRate = static_cast<std::uint32_t>(config_->constants.compositeRate);
    const std::uint64_t durationMicroseconds = std::uint64_t{compositeSamples} * 1'000'000u / compositeRate;
    const auto payloadSize = static_cast<std::uint32_t>(std::clamp<std::int32_t>(record.payloadSize, 0, kMaxPayload));
    const auto packetBytes = static_cast<std::uint32_t>(std::max(record.headerSize, 0)) + payloadSize;

    const PlaneSet decodedPlanes{decodedPlanes_.get(), kDecodedStride};
    float sumSquares = 0.0f;
    std::uint32_t squareCount = 0;
    const ResidualSymbols symbols{residuals_, residuals_ + m, quadResiduals_};
    switch (family) {
        case Family::kLegacy:
            legacyDecoder_->decodeBlock(symbols, decodedPlanes, m, &sumSquares, &squareCount, context, &context->wide);
            legacyDecoder_->adaptStep(durationMicroseconds, packetBytes, sumSquares, squareCount, context,
                                      &context->wide);
            break;
        case Family::kDouble:
            doubleDecoder_->decodeBlock(symbols, decodedPlanes, m, &sumSquares, &squareCount, context, &context->wide);
            doubleDecoder_->adaptStep(durationMicroseconds, packetBytes, n, sumSquares, squareCount, context,
                                      &context->wide);
            break;
        case Family::kFloat:
            floatDecoder_->decodeBlock(symbols, decodedPlanes, m, &sumSquares, &squareCount, context);
            floatDecoder_->adaptStep(durationMicroseconds, packetBytes, n, sumSquares, squareCount, context);
            break;
    }
}

void QuendrixBlockDecoder::writeChunk(const PacketRecord& record, const PacketLayout& layout,
                                      const DecodeContext& context) {
    const std::uint32_t m = layout.codeCount / 2;
    const std::uint32_t up = layout.rateRatio;
    const std::uint32_t compositeSamples = up * m;
    const PlaneSet decodedPlanes{decodedPlanes_.get(), kDecodedStride};
    const PlaneSet stuffed{stuffedPlanes_.get(), kStuffedStride};
    for (int p = 0; p < kDecodedPlaneCount; ++p) {
        float* target = stuffed.plane(p);
        const float* source = decodedPlanes.plane(p);
        std::fill(target, target + compositeSamples, 0.0f);
        for (std::uint32_t i = 0; i < m; ++i) target[i * up] = source[i];
    }

    const auto duration = static_cast<std::uint32_t>(std::max(record.duration, 0));
    DecodedChunk chunk;
    chunk.timestamp = record.timestamp;
    chunk.sampleCount = compositeSamples;
    chunk.rds = layout.rds;
    chunk.rdsGain = context.rdsGain;
    chunk.pilotPhase = layout.pilotPhase;
    chunk.endTimestamp = static_cast<std::uint32_t>(record.timestamp + duration);
    chunk.pilotFlag = record.auxFlag;
    chunk.arrivalTime = record.arrivalTime;
    chunk.rebuilt = record.recovered;
    chunk.gain = record.scaleFactor;
    ring_->writePlanes(record.timestamp, stuffed, compositeSamples);
    if (!ring_->pushChunk(chunk)) config_->logger.critical("Cannot store decoded audio metadata, no space left");
}

void QuendrixBlockDecoder::decodePacket(const PacketRecord& record, DecodeContext* context) {
    QuendrixLogger::Logger& log = config_->logger;
    const Timestamp timestamp = record.timestamp;
    const auto duration = static_cast<std::uint32_t>(std::max(record.duration, 0));
    log.log(QuendrixLogger::kTrace, "QuendrixBlockDecoder: Received packet timestamped {}, duration {}, size {} bytes",
            timestamp, duration, record.payloadSize);
    if (context->error) {
        limiter_.warning(log, "Error state active, ignoring packet timestamped {}", timestamp);
        return;
    }

    auto parsed = parsePacket(record, *context);
    if (const auto* fault = std::get_if<DecodeFault>(&parsed)) {
        fail(*fault, timestamp, context);
        return;
    }
    const PacketLayout& layout = std::get<PacketLayout>(parsed);
    const std::uint32_t m = layout.codeCount / 2;
    const Family family = familyOf(record.version);

    // A split block carries channel 1 as its difference from channel 0.
    if (record.splitResidual) {
        for (std::uint32_t i = 0; i < m; ++i) {
            residuals_[m + i] = static_cast<std::int32_t>(static_cast<std::uint32_t>(residuals_[m + i]) +
                                                          static_cast<std::uint32_t>(residuals_[i]));
        }
    }
    if (const std::uint32_t cut = clampCodes(m, family, *context); cut != 0) {
        limiter_.warning(log, "{} residual codes beyond the level table limited at packet ts {}", cut, timestamp);
    }

    decodeSamples(family, record, layout, context);
    // Bytes left over after the last block: the packet's samples were decoded
    // (and the step adapted) but none of them goes on air.
    if (layout.consumed != layout.available) {
        fail({FaultKind::kBytesLeftOver, layout.consumed, layout.available}, timestamp, context);
        return;
    }
    writeChunk(record, layout, *context);
    context->expectedTimestamp = static_cast<std::uint32_t>(context->expectedTimestamp + duration);
}
