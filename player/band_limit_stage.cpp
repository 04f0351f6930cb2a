#include "player/band_limit_stage.h"

#include "runtime/instance_config.h"

SpectralGainStage::SpectralGainStage(QuendrixInstanceConfig* config, int fftOrder)
    : config_(config), fftOrder_(fftOrder), mask_(1u << fftOrder, 0, kHighHz, kTransitionHz) {
    mask_.update(static_cast<std::uint32_t>(config_->constants.compositeRate));
}
