#include "codec/taper_table.h"

#include <cmath>
#include <numbers>

namespace {

struct Tables {
    TaperTable<double> wide;
    TaperTable<float> narrow;

    Tables() {
        for (std::size_t r = 0; r < kTaperRows; ++r) {
            auto hamming = [r](std::size_t n) {
                return 0.54 - 0.46 * std::cos((2.0 * std::numbers::pi * static_cast<double>(n)) /
                                              static_cast<double>(2 * r - 1));
            };
            for (std::size_t c = 0; c < kTaperColumns; ++c) {
                double value = 1.0;
                if (c < r) {
                    value = hamming(c);
                } else if (c + r >= kTaperColumns) {
                    value = hamming(kTaperColumns - 1 - c);
                }
                wide[r][c] = value;
                narrow[r][c] = static_cast<float>(value);
            }
        }
    }
};

const Tables& tables() {
    static const Tables built;
    return built;
}

}  // namespace

const TaperTable<float>& singleTaperTable() { return tables().narrow; }
const TaperTable<double>& doubleTaperTable() { return tables().wide; }
