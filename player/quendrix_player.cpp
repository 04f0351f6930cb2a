/*
 * Ties the player's parts together: both modulators get the same clock, the monitoring and backup
 * options are moved into the members that own them, and the output fill is connected to the ring,
 * the backup player and both test tones.
 */
#include "player/quendrix_player.h"

#include "runtime/instance_config.h"

namespace {

void pullTestTone(void* generator, float* block, std::uint32_t count) {
    static_cast<TestSignalGenerator*>(generator)->pull(block, count);
}

}  // namespace

QuendrixPlayer::QuendrixPlayer(QuendrixInstanceConfig* config, Options options, const platform::SteadyClock& clock)
    : config_(config),
      eventDrain_(config),
      normalModulator_(config, MPXModulator::kNormalGeometry, clock),
      plusModulator_(config, MPXModulator::kPlusGeometry, clock),
      outputRing_(config),
      compositeRate_(config->constants.compositeRate),
      monitoringStream_(std::move(options.monitoringStream)),
      monitoringPlayer_(std::move(options.monitoringPlayer)),
      backupPlayer_(config, std::move(options.backup)),
      testTone_(config, TestSignalGenerator::kNormalFrameLength),
      testTonePlus_(config, TestSignalGenerator::kPlusFrameLength),
      outputFill_(config, outputRing_, backupPlayer_) {
    // Normal tone first, then Quendrix+. Both generators are declared before the fill, so they
    // outlive it.
    outputFill_.setTestSignals({&pullTestTone, &testTone_}, {&pullTestTone, &testTonePlus_});
}

