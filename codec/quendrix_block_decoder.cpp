#include "codec/quendrix_block_decoder.h"

#include <algorithm>
#include <cstring>

#include "codec/code_magnitude.h"
#include "runtime/instance_config.h"

namespace {

constexpr std::size_t kDecodedStride = QuendrixBlockDecoder::kMaxChannelSamples;
constexpr std::size_t kStuffedStride = QuendrixBlockDecoder::kMaxChannelSamples * QuendrixBlockDecoder::kMaxRateRatio;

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

bool QuendrixBlockDecoder::hasDecoderFor(std::int32_t version) const {
    switch (version) {
        case 0: return legacyDecoder_ != nullptr;
        case 1:
        case 2: return doubleDecoder_ != nullptr;
        case 3: return floatDecoder_ != nullptr;
        default: return false;
    }
}

void QuendrixBlockDecoder::bitstreamError() {
    limiter_.post(config_->statusMessages, kStatusError,
                      "Bitstream error - decoding failed. Check the log for details");
}

void QuendrixBlockDecoder::fail(DecodeContext* context) { context->error = true; }

void QuendrixBlockDecoder::reset(const PacketRecord& record, DecodeContext* context) {
    QuendrixLogger::Logger& log = config_->logger;
    if (context->released || context->expectedTimestamp != record.timestamp || context->error) {
        log.critical("Reset called on non-accepting decoder");
    }
    log.log(QuendrixLogger::kTrace, "Reset packet received @ {} ({} bytes)", record.timestamp, record.payloadSize);

    const ResetBlock& block = record.resetBlock;
    const std::int32_t version = record.version;
    // The decoder of the family is built first, and only then are the slots of
    // the other families emptied (each release joins that decoder's worker).
    if (version == 0) {
        if (!legacyDecoder_) legacyDecoder_ = std::make_shared<LegacyDecoder>(config_);
        doubleDecoder_.reset();
        floatDecoder_.reset();
        legacyDecoder_->seedStream(block.bytes + 5, context, &context->wide);
    } else if (version == 1 || version == 2) {
        if (!doubleDecoder_) doubleDecoder_ = std::make_shared<DoubleDecoder>(config_);
        floatDecoder_.reset();
        legacyDecoder_.reset();
        doubleDecoder_->resetState(block.bytes + 5, context, &context->wide);
    } else {
        if (!floatDecoder_) floatDecoder_ = std::make_shared<FloatDecoder>(config_);
        doubleDecoder_.reset();
        legacyDecoder_.reset();
        floatDecoder_->resetState(block.bytes + 5, context);
    }
    context->streamVersion = version;

    context->pilotGain = static_cast<float>(block.pilotLevel()) / 255.0f * 0.18f;
    log.log(QuendrixLogger::kTrace, "Pilot gain: {}%", context->pilotGain * 100.0f);
    context->rdsGain = static_cast<float>(block.rdsLevel()) / 255.0f * 0.09f;
    log.log(QuendrixLogger::kTrace, "RDS gain: {}%", context->rdsGain * 100.0f);

    // A header bitrate of 0 keeps the bitrate of the previous reset.
    const std::uint32_t limit = version == 3 ? 1000u : 576u;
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
        bitstreamError();
        limiter_.error(log, "Unknown decoder bitrate - cannot decode!");
        fail(context);
        return;
    }

    context->rdsQuadrature = block.rdsQuadrature() ? 1 : 0;
    config_->plusMode.store(block.plusStream());

    if (version == 0) {
        const LegacyDecoder::Configuration legacy = legacyDecoder_->configure(bitrate, context, &context->wide);
        histogramDecoder_.configure(legacy.turnover, legacy.escapeWidth);
    } else if (version == 1 || version == 2) {
        treeDecoder_.escapeWidth = doubleDecoder_->configure(bitrate, context, &context->wide);
    } else {
        treeDecoder_.escapeWidth = floatDecoder_->configure(
            bitrate, block.plusStream(), record.levelBlockPresent, record.levelBlockValue,
            static_cast<std::uint32_t>(std::max(record.levelBlockWord, 0)), context);
    }
    decodePacket(record, context);
}

std::uint32_t QuendrixBlockDecoder::clampCodes(std::uint32_t m, std::int32_t version, const DecodeContext& context) {
    // The largest magnitude with a level, per channel: version 0 the stream's
    // level tables, versions 1 to 3 the channel's quantiser table.
    std::uint32_t tops[3] = {0, 0, 0};
    if (version == 0) {
        for (int c = 0; c < 3; ++c) tops[c] = std::max<std::uint32_t>(context.wide.levelCount[c], 1) - 1;
    } else if (version == 1 || version == 2) {
        const DoubleDecoder& decoder = *doubleDecoder_;
        for (int c = 0; c < 3; ++c) {
            const std::int32_t index = std::clamp(context.wide.steps[c].tableIndex, 0, 7);
            const auto& quantizer = c < 2 ? *decoder.channelQuantizers[c] : decoder.quadQuantizer;
            tops[c] = static_cast<std::uint32_t>(quantizer.tables[index].size - 1);
        }
    } else {
        const FloatDecoder& decoder = *floatDecoder_;
        for (int c = 0; c < 3; ++c) {
            const std::int32_t index = std::clamp(context.single.steps[c].tableIndex, 0, 7);
            const auto& quantizer = c < 2 ? *decoder.channelQuantizers[c] : decoder.quadQuantizer;
            tops[c] = static_cast<std::uint32_t>(quantizer.tables[index].size - 1);
        }
    }
    std::uint32_t cut = 0;
    for (int c = 0; c < 2; ++c) {
        std::int32_t* codes = residuals_ + c * m;
        for (std::uint32_t i = 0; i < m; ++i) cut += clampCode(codes[i], tops[c]) ? 1 : 0;
    }
    for (std::uint32_t i = 0; i < m; ++i) cut += clampCode(quadResiduals_[i], tops[2]) ? 1 : 0;
    return cut;
}

void QuendrixBlockDecoder::decodePacket(const PacketRecord& record, DecodeContext* context) {
    QuendrixLogger::Logger& log = config_->logger;
    const Timestamp timestamp = record.timestamp;
    const auto duration = static_cast<std::uint32_t>(std::max(record.duration, 0));
    const auto payloadSize = static_cast<std::uint32_t>(std::clamp<std::int32_t>(record.payloadSize, 0, kMaxPayload));
    log.log(QuendrixLogger::kTrace, "QuendrixBlockDecoder: Received packet timestamped {}, duration {}, size {} bytes",
            timestamp, duration, record.payloadSize);

    if (context->error) {
        limiter_.warning(log, "Error state active, ignoring packet timestamped {}", timestamp);
        return;
    }
    const auto compositeRate = static_cast<std::uint32_t>(config_->constants.compositeRate);
    const auto codecRate = static_cast<std::uint32_t>(config_->constants.codecRate);
    const std::uint32_t up = codecRate == 0 ? 0 : compositeRate / codecRate;
    if (up == 0 || up > kMaxRateRatio) {
        limiter_.error(log, "Cannot decode: composite rate {} and codec rate {} do not fit", compositeRate, codecRate);
        fail(context);
        return;
    }

    const std::uint32_t n = (duration / up) * 2;
    if (n > kMaxResiduals) {
        bitstreamError();
        limiter_.error(log, "Invalid packet data - too many samples - ts {}, sE {}", timestamp, n);
        fail(context);
        return;
    }

    const std::uint8_t* payload = record.payload;
    // A payload too short for its pilot word fails at the RDS block below; its
    // missing bytes read as zero, as the record's unused bytes are.
    const std::uint32_t pilotWord = ((payloadSize > 0 ? std::uint32_t{payload[0]} : 0u) << 8) |
                                    (payloadSize > 1 ? std::uint32_t{payload[1]} : 0u);
    const float pilotPhase = static_cast<float>(pilotWord) / 65535.0f;
    const Timestamp endTimestamp = static_cast<std::uint32_t>(timestamp + duration);

    RdsSideData rds;
    std::uint32_t rdsBytes = 0;
    const std::uint32_t rdsAvailable = payloadSize >= 2 ? payloadSize - 2 : 0;
    if (!rdsParser_.parse(payload + 2, rdsAvailable, &rdsBytes, &rds) || rdsBytes == 0 || rdsBytes > rdsAvailable) {
        limiter_.error(log, "Invalid RDS bit, {} bytes used", rdsBytes);
        fail(context);
        return;
    }

    // Only a stream whose decoder exists can be decoded; never put the planes of
    // an earlier packet on air instead.
    if (!hasDecoderFor(record.version)) {
        limiter_.error(log, "No decoder for stream version {}, packet timestamped {} dropped", record.version, timestamp);
        fail(context);
        return;
    }

    const std::uint8_t* area = payload + 2 + rdsBytes;
    const std::uint32_t available = rdsAvailable - rdsBytes;
    const auto version = static_cast<std::uint32_t>(record.version);
    const std::uint32_t bitrate = context->bitrate;
    // A block that ran past the payload is refused before anything is read
    // behind it.
    auto overran = [&](std::uint32_t consumed) {
        if (consumed <= available) return false;
        bitstreamError();
        limiter_.error(log, "Not enough bytes consumed. ts {}, bytesRead {}, available {}", timestamp, consumed, available);
        fail(context);
        return true;
    };

    // Version 0 blocks carry a histogram; versions 1 to 3 are tree-coded.
    auto decodeBlockAt = [&](const std::uint8_t* at, std::uint32_t bytes, std::uint32_t count, std::int32_t* out,
                             std::uint32_t* used, bool quad) {
        if (version == 0) {
            return quad ? histogramDecoder_.decodeQuad(at, bytes, count, out, used)
                        : histogramDecoder_.decode(at, bytes, count, out, used);
        }
        return treeDecoder_.decode(at, bytes, count, out, used, bitrate, version);
    };
    std::uint32_t consumed = 0;
    std::uint32_t decoded = 0;
    if (!record.splitResidual) {
        decoded = decodeBlockAt(area, available, n, residuals_, &consumed, false);
        if (overran(consumed)) return;
    } else {
        std::uint32_t first = 0, second = 0;
        const std::uint32_t a = decodeBlockAt(area, available, n / 2, residuals_, &first, false);
        if (overran(first)) return;
        const std::uint32_t b =
            decodeBlockAt(area + first, available - first, n / 2, residuals_ + a, &second, false);
        consumed = first + second;
        if (overran(consumed)) return;
        decoded = a + b;
    }
    if (decoded != n) {
        fail(context);
        bitstreamError();
        limiter_.error(log, "Decoded {} samples instead of {} at packet ts {}", decoded, n, timestamp);
        return;
    }

    if (!record.noQuadBlock) {
        std::uint32_t quadBytes = 0;
        const std::uint32_t quad =
            decodeBlockAt(area + consumed, available - consumed, n / 2, quadResiduals_, &quadBytes, true);
        if (quad != decoded / 2) {
            fail(context);
            bitstreamError();
            limiter_.error(log, "Decoded {} quad samples instead of {} at packet ts {}", quad, decoded / 2, timestamp);
            return;
        }
        consumed += quadBytes;
        if (overran(consumed)) return;
    } else {
        std::fill(std::begin(quadResiduals_), std::end(quadResiduals_), 0);
    }
    const std::uint32_t m = decoded / 2;

    if (record.splitResidual) {
        for (std::uint32_t i = 0; i < m; ++i) {
            residuals_[m + i] = static_cast<std::int32_t>(static_cast<std::uint32_t>(residuals_[m + i]) +
                                                          static_cast<std::uint32_t>(residuals_[i]));
        }
    }
    if (const std::uint32_t cut = clampCodes(m, record.version, *context); cut != 0) {
        limiter_.warning(log, "{} residual codes beyond the level table limited at packet ts {}", cut, timestamp);
    }

    const std::uint32_t compositeSamples = up * m;
    const std::uint64_t durationMicroseconds = std::uint64_t{compositeSamples} * 1'000'000u / compositeRate;

    const PlaneSet decodedPlanes{decodedPlanes_.get(), kDecodedStride};
    float sumSquares = 0.0f;
    std::uint32_t squareCount = 0;
    const ResidualSymbols symbols{residuals_, residuals_ + m, quadResiduals_};
    const auto packetBytes = static_cast<std::uint32_t>(std::max(record.headerSize, 0)) + payloadSize;
    if (version == 0) {
        legacyDecoder_->decodeBlock(symbols, decodedPlanes, m, &sumSquares, &squareCount, context, &context->wide);
        legacyDecoder_->adaptStep(durationMicroseconds, packetBytes, sumSquares, squareCount, context, &context->wide);
    } else if (version == 1 || version == 2) {
        doubleDecoder_->decodeBlock(symbols, decodedPlanes, m, &sumSquares, &squareCount, context, &context->wide);
        doubleDecoder_->adaptStep(durationMicroseconds, packetBytes, n, sumSquares, squareCount, context,
                                  &context->wide);
    } else {
        floatDecoder_->decodeBlock(symbols, decodedPlanes, m, &sumSquares, &squareCount, context);
        floatDecoder_->adaptStep(durationMicroseconds, packetBytes, n, sumSquares, squareCount, context);
    }

    if (consumed != available) {
        bitstreamError();
        limiter_.error(log, "Not enough bytes consumed. ts {}, bytesRead {}, available {}", timestamp, consumed, available);
        fail(context);
        return;
    }

    const PlaneSet stuffed{stuffedPlanes_.get(), kStuffedStride};
    for (int p = 0; p < kDecodedPlaneCount; ++p) {
        float* target = stuffed.plane(p);
        const float* source = decodedPlanes.plane(p);
        std::fill(target, target + compositeSamples, 0.0f);
        for (std::uint32_t i = 0; i < m; ++i) target[i * up] = source[i];
    }

    DecodedChunk chunk;
    chunk.timestamp = timestamp;
    chunk.sampleCount = compositeSamples;
    chunk.rds = rds;
    chunk.rdsGain = context->rdsGain;
    chunk.pilotPhase = pilotPhase;
    chunk.endTimestamp = endTimestamp;
    chunk.pilotFlag = record.auxFlag;
    chunk.arrivalTime = record.arrivalTime;
    chunk.rebuilt = record.recovered;
    chunk.gain = record.scaleFactor;
    ring_->writePlanes(timestamp, stuffed, compositeSamples);
    if (!ring_->pushChunk(chunk)) log.critical("Cannot store decoded audio metadata, no space left");

    context->expectedTimestamp = static_cast<std::uint32_t>(context->expectedTimestamp + duration);
}
