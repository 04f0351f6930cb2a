#pragma once
// One cycle of the 19 kHz pilot and of the carriers locked to it, at 4096
// points per pilot cycle, read by pilot phase with linear interpolation. A
// sample whose pilot phase is known gets all its carrier values from one
// record instead of four sine evaluations.
//
// Columns: sin19 = sin 2πx, sin38 = sin 4πx, sin57 = sin 6πx and
// cos38 = sin((x + 1/8)·4π) = cos 4πx, with x the phase in cycles; cos57 =
// cos 6πx (the 57 kHz carrier in quadrature) sits in an array of its own. All
// carriers are sines of the pilot phase: a cosine pilot would break the
// zero-crossing relation between pilot and subcarriers that receivers rely on.
//
// Entries 4096 and 4097 continue the cycle (x = 1 and 1 + 1/4096), so the
// interpolation never wraps its index. Built once by its owner's constructor
// and only read afterwards, from any thread.

#include <cstdint>

struct CarrierRecord {
    float sin19;
    float sin38;
    float sin57;
    float cos38;
};
static_assert(sizeof(CarrierRecord) == 16);

class CarrierTable {
public:
    static constexpr std::uint32_t kStepsPerCycle = 4096;
    static constexpr std::uint32_t kEntries = kStepsPerCycle + 2;

    // Where a phase falls in the table: entry `index` (0 to 4096) and the
    // weight of the next entry.
    struct Position {
        std::uint32_t index;
        float fraction;
    };

    CarrierTable();
    CarrierTable(const CarrierTable&) = delete;
    CarrierTable& operator=(const CarrierTable&) = delete;

    // p = phase × 4096 in single precision, truncated. A phase outside [0, 1]
    // (only a fault upstream makes one) is held to the nearest end.
    static Position position(float phaseCycles) {
        float p = phaseCycles * static_cast<float>(kStepsPerCycle);
        if (!(p > 0.0f)) p = 0.0f;  // also a phase that is not a number
        if (p > static_cast<float>(kStepsPerCycle)) p = static_cast<float>(kStepsPerCycle);
        const auto k = static_cast<std::uint32_t>(p);
        return Position{k, p - static_cast<float>(k)};
    }

    // (1 − f)·t[k] + f·t[k + 1] for all four columns of the record.
    CarrierRecord interpolate(Position at) const {
        const CarrierRecord& a = records[at.index];
        const CarrierRecord& b = records[at.index + 1];
        const float f = at.fraction;
        const float g = 1.0f - f;
        return CarrierRecord{g * a.sin19 + f * b.sin19, g * a.sin38 + f * b.sin38, g * a.sin57 + f * b.sin57,
                             g * a.cos38 + f * b.cos38};
    }
    float interpolateCos57(Position at) const {
        const float f = at.fraction;
        return (1.0f - f) * cos57[at.index] + f * cos57[at.index + 1];
    }

    alignas(64) CarrierRecord records[kEntries];
    alignas(64) float cos57[kEntries];
};
