#pragma once
// What a stand-in for the decoder's player needs on the sound-card side: an
// output ring and no modulators, RDS or stream switches behind it. A test's
// player adds what its output hands out: the fill, the ring's fill level and
// the stream's speed.

#include <cstdint>

#include "net/player_interface.h"
#include "output/mpx_output_ring.h"

namespace sctest {

class StandInPlayer : public PlayoutPlayer {
public:
    explicit StandInPlayer(QuendrixInstanceConfig* config) : ring_(config) {}

    PlayoutModulator& modulator(bool) override { return modulator_; }
    std::uint8_t plusFlag() const override { return 1; }
    void setPlusFlag(std::uint8_t) override {}
    std::int32_t switchCounter() const override { return 0; }
    void setSwitchCounter(std::int32_t) override {}
    void outputStep() override {}
    MpxOutputRing& outputRing() override { return ring_; }
    void setReadNotification(ReadNotification) override {}

protected:
    MpxOutputRing ring_;

private:
    class NoModulator final : public PlayoutModulator {
    public:
        void setPilotLevel(float) override {}
        void setQuadrature57(bool) override {}
        void setHoldAfterModeChange(bool) override {}
        void setPilotOn(bool) override {}
        void input(Timestamp, ConstPlaneSet, std::uint32_t, double, Timestamp, float) override {}
        void feedRds(const float*, std::uint32_t, Timestamp, float) override {}
    };

    NoModulator modulator_;
};

}  // namespace sctest
