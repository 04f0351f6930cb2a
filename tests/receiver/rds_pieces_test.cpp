// The RDS side data of a long chunk cut into pieces: played through a model of
// the waveform generator (its grid and spreading rules), the pieces leave the
// chunk's impulses where the whole chunk would, within a sample or two, with
// the same signs, every bit once.

#include "receiver/rds_pieces.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

struct Impulse {
    std::int64_t position;
    int sign;
};

// The generator's placement of one record's bits: the grid ends `offset`
// samples before `end`, the bits spread evenly from `*write` to there.
std::vector<Impulse> place(const RdsSideData& rds, std::int64_t end, std::int64_t* write, bool nominal) {
    int d = 0;
    const std::int64_t a = end - RdsPieces::gridOffset(rds, &d);
    std::vector<Impulse> out;
    if (rds.count > 0) {
        const float g = nominal ? 80.8421f : static_cast<float>(a - *write) / (2.0f * static_cast<float>(rds.count));
        const float period = 2.0f * g;
        const std::int64_t b = a - std::lround(static_cast<float>(rds.count) * period);
        for (std::uint32_t i = 0; i < rds.count; ++i) {
            const int s = (rds.bits[i] ? 1 : 0) ^ d ? 1 : -1;
            out.push_back({b + std::lround(static_cast<float>(i) * period + g / 2), s});
            out.push_back({b + std::lround(static_cast<float>(i) * period + g / 2 + g), -s});
        }
    }
    *write = a;
    return out;
}

TEST(RdsPieces, PiecesLeaveTheChunksImpulses) {
    struct Flags {
        bool late, second;
        float phase;
    };
    // Every row of the generator's table.
    const Flags rows[] = {{false, true, 0.2f},  {false, false, 0.3f}, {false, true, 0.7f}, {false, false, 0.9f},
                          {true, true, 0.6f},   {true, false, 0.55f}, {true, true, 0.1f},  {true, false, 0.45f}};
    const std::uint32_t lengths[] = {8160, 10240, 8200};
    for (const Flags& f : rows) {
        for (std::uint32_t length : lengths) {
            SCOPED_TRACE(testing::Message() << "late " << f.late << " second " << f.second << " phase " << f.phase
                                            << " length " << length);
            RdsSideData rds;
            rds.lateWindow = f.late;
            rds.secondHalf = f.second;
            rds.phase = f.phase;
            rds.count = static_cast<std::uint32_t>(std::lround(length * RdsPieces::kBitsPerSample));
            for (std::uint32_t i = 0; i < rds.count; ++i) rds.bits[i] = (i * 7 + i / 3) % 5 < 2;

            const std::int64_t chunkEnd = 1'000'000;
            std::int64_t start = chunkEnd - RdsPieces::gridOffset(rds, nullptr) -
                                 std::lround(static_cast<float>(rds.count) * RdsPieces::kBitPeriod);
            std::int64_t write = start;
            const std::vector<Impulse> whole = place(rds, chunkEnd, &write, false);

            write = start;
            std::vector<Impulse> pieces;
            RdsPieces cutter(rds);
            std::uint32_t bits = 0;
            for (std::uint32_t offset = 0; offset < length; offset += 4096) {
                const std::uint32_t pieceEnd = std::min(length, offset + 4096);
                const RdsSideData piece = cutter.next(length - pieceEnd);
                bits += piece.count;
                for (const Impulse& i : place(piece, chunkEnd - length + pieceEnd, &write, false)) pieces.push_back(i);
            }
            EXPECT_EQ(bits, rds.count);
            ASSERT_EQ(pieces.size(), whole.size());
            for (std::size_t i = 0; i < whole.size(); ++i) {
                EXPECT_NEAR(pieces[i].position, whole[i].position, 2) << i;
                EXPECT_EQ(pieces[i].sign, whole[i].sign) << i;
            }
        }
    }
}

}  // namespace
