#include "dsp/carrier_table.h"

#include <cmath>

CarrierTable::CarrierTable() {
    // The factors are the doubles of 2π, 4π, 6π and π/2, and the formulas are
    // evaluated as written (not through cosine), so every build stores the same
    // floats.
    constexpr double kTwoPi = 6.283185307179586;
    constexpr double kFourPi = 12.566370614359172;
    constexpr double kSixPi = 18.84955592153876;
    constexpr double kHalfPi = 1.5707963267948966;
    for (std::uint32_t i = 0; i < kEntries; ++i) {
        const double x = static_cast<double>(i) * 0x1p-12;
        records[i].sin19 = static_cast<float>(std::sin(x * kTwoPi));
        records[i].sin38 = static_cast<float>(std::sin(x * kFourPi));
        records[i].sin57 = static_cast<float>(std::sin(x * kSixPi));
        records[i].cos38 = static_cast<float>(std::sin((x + 0.125) * kFourPi));
        cos57[i] = static_cast<float>(std::sin(x * kSixPi + kHalfPi));
    }
}
