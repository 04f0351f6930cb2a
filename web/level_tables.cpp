#include "web/level_tables.h"

#include <algorithm>
#include <cmath>

namespace web {

ColourLevelTable makeColourLevelTable() {
    ColourLevelTable table{};
    for (int ry = 0; ry < 8; ++ry) {
        for (int cx = 0; cx < 8; ++cx) {
            const float fx = static_cast<float>(cx) * 0.125f;
            const float fy = static_cast<float>(ry) * 0.125f;
            const float gx = 1.0f - fx;
            const float gy = 1.0f - fy;
            const float weights[4] = {gy * gx, gy * fx, gx * fy, fx * fy};
            const float largest = *std::max_element(std::begin(weights), std::end(weights));
            const float scale = 224.0f / std::pow(largest, 0.75f);
            for (int p = 0; p < 4; ++p) {
                const int scaled = std::min(static_cast<int>(weights[p] * scale), 207);
                table[static_cast<std::size_t>(ry)][static_cast<std::size_t>(cx)][static_cast<std::size_t>(p)] =
                    static_cast<std::uint8_t>(scaled >> 6);
            }
        }
    }
    return table;
}

LevelTables::LevelTables() : colourLevels_(makeColourLevelTable()) { clear(kColumns); }

void LevelTables::clear(int columns) {
    columns = std::clamp(columns, 0, kColumns);
    for (int level = 0; level < 3; ++level) {
        std::fill_n(tops_[level].begin(), columns, kNoTop);
        std::fill_n(bottoms_[level].begin(), columns, kNoBottom);
    }
}

void LevelTables::mark(int level, int column, std::int32_t row) {
    if (level < 1 || column < 0 || column >= kColumns) return;
    std::int32_t& top = tops_[level - 1][column];
    std::int32_t& bottom = bottoms_[level - 1][column];
    top = std::min(top, row);
    bottom = std::max(bottom, row);
}

void LevelTables::stamp(float x, float y) {
    const auto column = static_cast<std::int32_t>(x);
    const auto row = static_cast<std::int32_t>(y);
    const int cx = static_cast<std::int32_t>((x - static_cast<float>(column)) * 8.0f) & 7;
    const int ry = static_cast<std::int32_t>((y - static_cast<float>(row)) * 8.0f) & 7;
    const auto& levels = colourLevels_[static_cast<std::size_t>(ry)][static_cast<std::size_t>(cx)];
    mark(levels[0], column, row);
    mark(levels[1], column + 1, row);
    mark(levels[2], column, row + 1);
    mark(levels[3], column + 1, row + 1);
}

std::array<std::uint16_t, 6> LevelTables::columnWords(int column, bool limited) const {
    const auto value = [&](std::int32_t v) { return limited ? std::clamp<std::int32_t>(v, 0, 32767) : v; };
    std::int32_t a1 = value(tops_[0][column]);
    std::int32_t a2 = value(tops_[1][column]);
    std::int32_t a3 = value(tops_[2][column]);
    std::int32_t b3 = value(bottoms_[2][column]);
    std::int32_t b2 = value(bottoms_[1][column]);
    std::int32_t b1 = value(bottoms_[0][column]);
    // A level a column lacks takes its neighbour's limits: first downwards by the empty marks ...
    if (a2 == kNoTop) a2 = a1;
    if (a3 == kNoTop) a3 = a2;
    if (b3 == 0) b3 = a3;
    if (b2 == 0) b2 = b3;
    if (b1 == 0) b1 = b2;
    // ... then row 0 counts as empty on the way back up.
    if (b2 == 0) b2 = b1;
    if (b3 == 0) b3 = b2;
    if (a3 == 0) a3 = b3;
    if (a2 == 0) a2 = a3;
    if (a1 == 0) a1 = a2;
    return {static_cast<std::uint16_t>(a1),     static_cast<std::uint16_t>(a2),
            static_cast<std::uint16_t>(a3),     static_cast<std::uint16_t>(b3 + 1),
            static_cast<std::uint16_t>(b2 + 1), static_cast<std::uint16_t>(b1 + 1)};
}

}  // namespace web
