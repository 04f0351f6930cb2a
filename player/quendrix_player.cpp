#include "player/quendrix_player.h"

#include "runtime/instance_config.h"

namespace {

const Networking::SteadyClock& clockOf(const QuendrixPlayer::Options& options) {
    return options.clock != nullptr ? *options.clock : Networking::systemSteadyClock();
}

}  // namespace

QuendrixPlayer::QuendrixPlayer(QuendrixInstanceConfig* config, Options options)
    : config_(config),
      normalModulator_(config, MPXModulator::kNormalGeometry, clockOf(options)),
      plusModulator_(config, MPXModulator::kPlusGeometry, clockOf(options)),
      outputRing_(config),
      compositeRate_(config->constants.compositeRate) {}

void QuendrixPlayer::setReadNotification(ReadNotification notification) {
    std::lock_guard lock(readNotifyMutex_);
    readNotify_ = std::move(notification);
}
