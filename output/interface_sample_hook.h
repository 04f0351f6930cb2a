#pragma once
// The sample hook of the web displays: writes every block it is given into
// its display history. The history lives as long as its last owner (the
// decoder host or this hook).

#include <cstdint>
#include <memory>

#include "output/sample_hook.h"

class OldSamples;

class InterfaceSampleHook final : public SampleHook {
public:
    explicit InterfaceSampleHook(std::shared_ptr<OldSamples> history) : history_(std::move(history)) {}
    void process(const float* samples, std::int32_t count) override;
    const std::shared_ptr<OldSamples>& history() const { return history_; }

private:
    std::shared_ptr<OldSamples> history_;
};
