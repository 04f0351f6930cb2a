// Recovery throughput of the erasure decoder: bytes of lost rows rebuilt per
// second for a block of k = 16 normal rows with m = 6 recovery rows, through the
// stages the decoder picks and through each set of stages forced, so that the
// windowed stages can be set against the plain ones on the same systems.

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "net/erasure_decoder.h"
#include "runtime/logger.h"
#include "tools/redundant_stream.h"

namespace {

using namespace Networking;
using Path = ErasureDecoder::SolvePath;

constexpr int kNormalRows = 16;
constexpr int kRecoveryRows = 6;

struct Block {
    int blockBytes;
    int lost;
    std::vector<std::vector<std::uint8_t>> normal;
    std::vector<std::vector<std::uint8_t>> recovery;
    std::vector<int> present;                     // normal rows that arrived
    std::vector<std::vector<std::uint8_t>> rows;  // what the decoder works on: present rows, then recovery rows
    std::vector<ErasureBlock> list;

    Block(int blockBytes, int lost) : blockBytes(blockBytes), lost(lost) {
        std::mt19937 rng(blockBytes + lost);
        normal.assign(kNormalRows, std::vector<std::uint8_t>(blockBytes));
        for (auto& row : normal)
            for (auto& byte : row) byte = static_cast<std::uint8_t>(rng());
        for (int r = 0; r < kRecoveryRows; ++r) recovery.push_back(redundantstream::recoveryRow(normal, kRecoveryRows, r));
        // Rows 2, 7, 12, 1, 6, 11 are lost in this order; the first recovery rows stand in for them.
        std::vector<bool> gone(kNormalRows, false);
        for (int j = 0; j < lost; ++j) gone[(5 * j + 2) % kNormalRows] = true;
        for (int c = 0; c < kNormalRows; ++c)
            if (!gone[c]) present.push_back(c);
        for (int c : present) rows.push_back(normal[c]);
        for (int r = 0; r < lost; ++r) rows.push_back(recovery[r]);
        list.resize(rows.size());
        reset();
    }

    // Puts back what the last decode overwrote.
    void reset() {
        const int first = static_cast<int>(present.size());
        for (int i = 0; i < first; ++i) list[i] = {rows[i].data(), static_cast<std::uint8_t>(present[i])};
        for (int r = 0; r < lost; ++r) {
            std::memcpy(rows[first + r].data(), recovery[r].data(), blockBytes);
            list[first + r] = {rows[first + r].data(), static_cast<std::uint8_t>(kNormalRows + r)};
        }
    }

    bool rebuilt() const {
        for (std::size_t i = present.size(); i < rows.size(); ++i)
            if (rows[i] != normal[list[i].row]) return false;
        return true;
    }
};

void decodeBlock(benchmark::State& state, Path path) {
    const int blockBytes = static_cast<int>(state.range(0));
    const int lost = static_cast<int>(state.range(1));
    QuendrixLogger::Logger logger;
    ErasureDecoder decoder(logger);
    decoder.setSolvePath(path);
    Block block(blockBytes, lost);
    if (decoder.decode(kNormalRows, kRecoveryRows, block.list.data(), blockBytes) != 0 || !block.rebuilt()) {
        state.SkipWithError("decode does not rebuild the lost rows");
        return;
    }
    for (auto _ : state) {
        block.reset();
        benchmark::DoNotOptimize(decoder.decode(kNormalRows, kRecoveryRows, block.list.data(), blockBytes));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * lost * blockBytes);
}

void chosenStages(benchmark::State& state) { decodeBlock(state, Path::Automatic); }
void plainStages(benchmark::State& state) { decodeBlock(state, Path::Plain); }
void windowedStages(benchmark::State& state) { decodeBlock(state, Path::Windowed); }

void shapes(benchmark::internal::Benchmark* b) {
    for (int blockBytes : {1024, 4080})
        for (int lost : {4, 5, 6}) b->Args({blockBytes, lost});
    b->ArgNames({"bytes", "lost"});
}

BENCHMARK(chosenStages)->Apply(shapes);
BENCHMARK(plainStages)->Apply(shapes);
BENCHMARK(windowedStages)->Apply(shapes);

}  // namespace

BENCHMARK_MAIN();
