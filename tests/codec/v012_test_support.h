#pragma once
// Helpers of the tests of the version 0 to 2 decoders: the payload writer and
// reference of versions 0 to 2 (payload_writer_v012.py), its records, and
// readers of its number formats; and a fixture that also drives the version 3
// decoder, for the tests all decoders share.

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "codec/codec_test_support.h"
#include "codec/double_decoder.h"
#include "codec/float_decoder.h"
#include "codec/histogram_decoder.h"
#include "codec/legacy_decoder.h"
#include "codec/support/bit_patterns.h"
#include "codec/support/decoder_values.h"
#include "codec/tree_decoder.h"

namespace v012test {

using codectest::bitsOf;
using codectest::kStride;

// Starts a stream on `decoder`: seeds it from a reset block's seed area and
// configures `bitrate`. The version 3 decoder keeps the stream in the
// context's single-precision part and leaves `stream` alone.
template <class D>
void startStream(D& decoder, DecodeContext& context, DoublePrecisionStreamState& stream,
                 const std::vector<std::uint8_t>& seeds, std::uint32_t bitrate, std::int32_t version = 2) {
    if constexpr (std::is_same_v<D, FloatDecoder>) {
        context.streamVersion = 3;
        decoder.resetState(seeds.data(), &context);
        decoder.configure(bitrate, false, false, 1, 0, &context);
    } else {
        context.streamVersion = version;
        if constexpr (std::is_same_v<D, LegacyDecoder>) {
            decoder.seedStream(seeds.data(), &context, &stream);
        } else {
            decoder.resetState(seeds.data(), &context, &stream);
        }
        decoder.configure(bitrate, &context, &stream);
    }
}

// Decodes one packet of n samples per channel on `decoder` into `planes`.
template <class D>
void decodeBlock(D& decoder, const ResidualSymbols& symbols, PlaneSet planes, std::uint32_t n, float* sumSquares,
                 std::uint32_t* count, DecodeContext& context, DoublePrecisionStreamState& stream) {
    if constexpr (std::is_same_v<D, FloatDecoder>) {
        decoder.decodeBlock(symbols, planes, n, sumSquares, count, &context);
    } else {
        decoder.decodeBlock(symbols, planes, n, sumSquares, count, &context, &stream);
    }
}

// A version 0 (LegacyDecoder), version 1-2 (DoubleDecoder) or version 3
// (FloatDecoder) decoder with one stream's context and state, decoding into
// planes that start at -7.
template <class D>
struct DecoderFixture {
    codectest::TestInstance instance;
    std::unique_ptr<D> decoder;
    std::unique_ptr<DecodeContext> context = std::make_unique<DecodeContext>();
    std::unique_ptr<DoublePrecisionStreamState> stream = std::make_unique<DoublePrecisionStreamState>();
    std::vector<float> planes = std::vector<float>(kStride * 5, -7.0f);
    float sumSquares = 0.0f;
    std::uint32_t count = 0;

    explicit DecoderFixture(typename D::WorkerHook hook = {})
        : decoder(std::make_unique<D>(&instance.config, std::move(hook))) {}
    ~DecoderFixture() { decoder.reset(); }
    DecoderFixture(const DecoderFixture&) = delete;
    DecoderFixture& operator=(const DecoderFixture&) = delete;

    // The histories and step states the decoder works on.
    auto& state() {
        if constexpr (std::is_same_v<D, FloatDecoder>) {
            return context->single;
        } else {
            return *stream;
        }
    }
    void start(const std::vector<std::uint8_t>& seeds, std::uint32_t bitrate, std::int32_t version = 2) {
        startStream(*decoder, *context, *stream, seeds, bitrate, version);
    }
    void decode(const std::vector<std::int32_t>& ch0, const std::vector<std::int32_t>& ch1,
                const std::vector<std::int32_t>& quad) {
        sumSquares = 0.0f;
        count = 0;
        decodeBlock(*decoder, ResidualSymbols{ch0.data(), ch1.data(), quad.data()}, PlaneSet{planes.data(), kStride},
                    static_cast<std::uint32_t>(ch0.size()), &sumSquares, &count, *context, *stream);
    }
    float at(int plane, std::size_t i) const { return planes[plane * kStride + i]; }
};

// Runs payload_writer_v012.py with `arguments`; its standard output.
inline std::string runWriter(const std::string& arguments) {
    return codectest::runScript("payload_writer_v012.py", arguments);
}

inline std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) out.push_back(line);
    }
    return out;
}

inline std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// A double from the 16 hex digits of its bit pattern.
inline double hexDouble(const std::string& hex) { return std::bit_cast<double>(std::stoull(hex, nullptr, 16)); }

inline std::vector<double> hexDoubles(const std::vector<std::string>& w, std::size_t from = 1) {
    std::vector<double> out;
    for (std::size_t i = from; i < w.size(); ++i) out.push_back(hexDouble(w[i]));
    return out;
}

inline std::vector<std::int32_t> integers(const std::string& text) {
    std::vector<std::int32_t> out;
    std::istringstream in(text);
    for (long v; in >> v;) out.push_back(static_cast<std::int32_t>(v));
    return out;
}

// One packet of the closed-loop test encoder.
struct EncodedPacket {
    std::vector<std::uint8_t> payload;
    std::vector<double> x0, x1, xq, i0, i1, t0, t1, tq;
    double energy[2] = {}, multiplier[2] = {};
    std::int32_t reservoir = 0;
};

struct EncodedStream {
    std::vector<std::uint8_t> seeds;  // reset block bytes 5..40
    std::vector<EncodedPacket> packets;
};

inline EncodedStream encode(int version, int bitrate, int packets, int duration, bool split = false,
                            bool noQuad = false, int headerBytes = 8) {
    EncodedStream stream;
    std::ostringstream args;
    args << "encode " << version << ' ' << bitrate << ' ' << packets << ' ' << duration << ' ' << (split ? 1 : 0)
         << ' ' << (noQuad ? 1 : 0) << ' ' << headerBytes;
    for (const std::string& line : lines(runWriter(args.str()))) {
        const auto w = words(line);
        if (w[0] == "seeds") {
            stream.seeds = codectest::fromHex(w[1]);
        } else if (w[0] == "payload") {
            stream.packets.emplace_back();
            stream.packets.back().payload = codectest::fromHex(w[1]);
        } else if (w[0] == "state") {
            EncodedPacket& p = stream.packets.back();
            p.energy[0] = hexDouble(w[1]);
            p.multiplier[0] = hexDouble(w[2]);
            p.energy[1] = hexDouble(w[3]);
            p.multiplier[1] = hexDouble(w[4]);
            p.reservoir = std::stoi(w[5]);
        } else {
            EncodedPacket& p = stream.packets.back();
            std::vector<double>* target = w[0] == "x0"   ? &p.x0
                                          : w[0] == "x1" ? &p.x1
                                          : w[0] == "xq" ? &p.xq
                                          : w[0] == "i0" ? &p.i0
                                          : w[0] == "i1" ? &p.i1
                                          : w[0] == "t0" ? &p.t0
                                          : w[0] == "t1" ? &p.t1
                                                         : &p.tq;
            *target = hexDoubles(w);
        }
    }
    return stream;
}

// Signal-to-noise ratio in dB of `decoded` against `signal`.
struct SnrMeter {
    double signal = 0.0, noise = 0.0;
    template <typename A, typename B>
    void add(const A& decoded, const B& reference, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            const double s = static_cast<double>(reference[i]);
            const double e = static_cast<double>(decoded[i]) - s;
            signal += s * s;
            noise += e * e;
        }
    }
    double db() const { return 10.0 * std::log10(signal / noise); }
};

// The residual codes of a payload with an empty RDS block (pilot word, 3 RDS
// bytes, then the blocks), decoded the way packet decoding does it: version 0
// with the histogram decoder, versions 1 and 2 with the tree decoder; split
// channels added up.
struct Residuals {
    std::vector<std::int32_t> codes;  // channel 0 (m), then channel 1 (m)
    std::vector<std::int32_t> quad;
    std::uint32_t consumed = 0;
    std::uint32_t available = 0;
    bool complete = false;  // every block gave its count
    const std::int32_t* channel0() const { return codes.data(); }
    const std::int32_t* channel1() const { return codes.data() + codes.size() / 2; }
};

inline Residuals entropyDecode(int version, const std::vector<std::uint8_t>& payload, std::uint32_t m, bool split,
                               bool noQuad, HistogramDecoder& histogram, TreeDecoder& tree, std::uint32_t bitrate) {
    Residuals r;
    r.codes.assign(2 * m + 1, 0);
    r.quad.assign(m + 1, 0);
    constexpr std::uint32_t kRdsEnd = 5;
    if (payload.size() < kRdsEnd) return r;
    const std::uint8_t* area = payload.data() + kRdsEnd;
    r.available = static_cast<std::uint32_t>(payload.size()) - kRdsEnd;
    auto block = [&](std::uint32_t offset, std::uint32_t count, std::int32_t* out, bool quad, std::uint32_t* used) {
        const std::uint32_t left = offset <= r.available ? r.available - offset : 0;
        if (version == 0) {
            return quad ? histogram.decodeQuad(area + offset, left, count, out, used)
                        : histogram.decode(area + offset, left, count, out, used);
        }
        return tree.decode(area + offset, left, count, out, used, bitrate, static_cast<std::uint32_t>(version));
    };
    std::uint32_t used = 0;
    std::uint32_t decoded = 0;
    if (!split) {
        decoded = block(0, 2 * m, r.codes.data(), false, &used);
        r.consumed = used;
    } else {
        decoded = block(0, m, r.codes.data(), false, &used);
        r.consumed = used;
        decoded += block(r.consumed, m, r.codes.data() + m, false, &used);
        r.consumed += used;
    }
    bool complete = decoded == 2 * m;
    if (!noQuad) {
        complete = block(r.consumed, m, r.quad.data(), true, &used) == m && complete;
        r.consumed += used;
    }
    if (split) {
        for (std::uint32_t i = 0; i < m; ++i) r.codes[m + i] += r.codes[i];
    }
    r.codes.resize(2 * m);
    r.quad.resize(m);
    r.complete = complete && r.consumed == r.available;
    return r;
}

}  // namespace v012test
