#pragma once
// What the player's output step hands the monitoring path: every composite
// block while monitoring is on, with the flag that says the block is the first
// after a modulator reset. Called on the playout thread only.

#include <cstdint>

class MonitoringInput {
public:
    virtual ~MonitoringInput() = default;
    virtual void process(const float* composite, std::uint32_t count, bool streamReset) = 0;
};
