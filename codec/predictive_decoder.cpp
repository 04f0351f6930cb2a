#include "codec/predictive_decoder.h"

#include <algorithm>

#include "codec/double_decoder.h"
#include "codec/float_decoder.h"
#include "runtime/packet_record.h"
#include "runtime/instance_config.h"

template <class Precision>
PredictiveDecoder<Precision>::PredictiveDecoder(QuendrixInstanceConfig* instanceConfig, ChannelWorker::Hook hook)
    : config(instanceConfig),
      channelQuantizers{std::make_shared<Quantizer<Sample, 1>>(instanceConfig),
                        std::make_shared<Quantizer<Sample, 1>>(instanceConfig)},
      quadQuantizer(instanceConfig),
      worker(config, [this] { decodeJob(); }, std::move(hook)) {}

template <class Precision>
PredictiveDecoder<Precision>::~PredictiveDecoder() {
    worker.stop();
    channelQuantizers[1].reset();
    channelQuantizers[0].reset();
}

template <class Precision>
void PredictiveDecoder<Precision>::decodeJob() {
    channel1SumSquares = 0.0f;
    channel1SumSquares = decodeChannel(1, jobSymbols, jobCount, jobOutput, jobStream);
    postFilters[1].process(jobOutput, jobCount);
}

template <class Precision>
void PredictiveDecoder<Precision>::resetStream(const std::uint8_t* seeds, DecodeContext* context,
                                               StreamState* stream) {
    config->logger.log(QuendrixLogger::kTrace, "Decoder state reset");
    for (int c = 0; c < 2; ++c) seedChannel(c, seeds + ResetBlock::kSeedRecordSize * c, stream);
    auto& quad = stream->histories[DecodeContext::kQuadChannel];
    std::fill(quad.samples, quad.samples + kQuadWindow, Sample(0));
    quad.writeIndex = Precision::kQuadSeedCount;
    quad.count = Precision::kQuadSeedCount;
    quadPredictor.clearWorkingState();
    context->bitReservoir = 0;
}

template <class Precision>
void PredictiveDecoder<Precision>::decodePacket(const ResidualSymbols& symbols, PlaneSet planes, std::uint32_t n,
                                                float* sumSquares, std::uint32_t* sampleCount, StreamState* stream) {
    n = std::min(n, kMaxSamples);
    jobSymbols = symbols.channel1;
    jobOutput = planes.plane(1);
    jobCount = n;
    jobStream = stream;
    worker.post(n);

    const float channel0SumSquares = decodeChannel(0, symbols.channel0, n, planes.plane(0), stream);
    postFilters[0].process(planes.plane(0), n);

    if (!worker.waitDone()) return;

    decodeQuad(symbols.quad, planes, n, stream);
    *sumSquares = channel0SumSquares + channel1SumSquares;
    *sampleCount = 2 * n;
}

template class PredictiveDecoder<FloatPrecision>;
template class PredictiveDecoder<DoublePrecision>;
