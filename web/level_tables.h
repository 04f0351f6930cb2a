#pragma once
// The picture the display producers draw for one browser view: per pixel
// column and intensity level (1 to 3) the topmost and the bottommost row that
// carry the level. Points are stamped anti-aliased: a point inside a pixel
// adds levels to that pixel and its right, lower and lower-right neighbours by
// where it lies within the pixel, at eighth-pixel steps (the colour-level
// table). The reply sends six row boundaries per column.

#include <array>
#include <cstdint>

namespace web {

// Entry [row eighth][column eighth]: the levels of the pixels (x, y), (x + 1, y),
// (x, y + 1) and (x + 1, y + 1) for a point in pixel (x, y).
using ColourLevelTable = std::array<std::array<std::array<std::uint8_t, 4>, 8>, 8>;

// Built by the rule of weights: the four bilinear weights of the point,
// scaled so that the largest reaches 224 / m^0.75, cut at 207, in quarters of 64.
ColourLevelTable makeColourLevelTable();

class LevelTables {
public:
    static constexpr int kColumns = 4096;
    static constexpr std::int32_t kNoTop = 9999;
    static constexpr std::int32_t kNoBottom = 0;

    LevelTables();

    // Marks columns 0 .. columns - 1 as carrying no level.
    void clear(int columns);
    // Stamps the point (x, y) in pixels; x >= 0 and trunc(x) + 1 below kColumns.
    void stamp(float x, float y);
    // Widens level `level`'s rows of `column` to include `row`.
    void mark(int level, int column, std::int32_t row);

    // The six boundaries of `column`: start2, start3, start4, end4, end3, end2.
    // `limited`: each table value first held to 0..32767 (wave pictures).
    std::array<std::uint16_t, 6> columnWords(int column, bool limited) const;

    std::int32_t top(int level, int column) const { return tops_[level - 1][column]; }
    std::int32_t bottom(int level, int column) const { return bottoms_[level - 1][column]; }

private:
    ColourLevelTable colourLevels_;
    std::array<std::array<std::int32_t, kColumns>, 3> tops_;
    std::array<std::array<std::int32_t, kColumns>, 3> bottoms_;
};

}  // namespace web
