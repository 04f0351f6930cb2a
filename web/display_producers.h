#pragma once
// The producers of the live displays: the waveform and spectrum pictures and
// the level and receiver read-outs, drawn from the display histories and the
// packet history at the moment a browser column asks.

#include <cstdint>

namespace Web {

class DisplayProducers {
public:
    DisplayProducers() = default;
    DisplayProducers(const DisplayProducers&) = delete;
    DisplayProducers& operator=(const DisplayProducers&) = delete;
};

}  // namespace Web
