#pragma once
// The composite output when GPS synchronisation is off: it takes the
// composite from the player's output ring and resamples it so that the sound
// card consumes the ring at the pace of the incoming stream, not at the pace
// of its own clock, which keeps the ring (and with it the decoder's delay)
// half full. Blocks of at most 4096 frames: ask the resampler how many samples
// to take, take them from the player, push them, pull the block, post-process.
// While the test signal is on (or speed following is off) the player's samples
// pass one for one.
//
// The callback runs on PortAudio's callback thread and neither allocates,
// locks nor waits; its user messages go through the stream's callback queue.

#include <cstdint>
#include <memory>

#include "platform/aligned.h"
#include "dsp/adaptive_resampler.h"
#include "soundcard/mpx_soundcard_output.h"
#include "soundcard/soundcard_speed_estimator.h"

class CompositeSource;

class StreamSyncedSoundcardOutput final : public MPXSoundcardOutput {
public:
    static constexpr std::uint32_t kMaxBlock = 4096;
    static constexpr std::uint32_t kBlockBuffer = 8192;

    // Binds itself as `stream`'s callback and switches the fill supervision
    // of the player's output ring on.
    StreamSyncedSoundcardOutput(AudioCallbackProvider* stream, std::shared_ptr<CompositeSource> player,
                                QuendrixInstanceConfig* config);
    ~StreamSyncedSoundcardOutput() override;

    void start() override;
    void stop() override;
    // 0 while following the stream's speed; otherwise what the player's fill
    // returned for the first block (-1: not a whole block from the ring).
    std::int64_t audioCallback(const float* input, float* output, std::uint32_t frames) override;

    // Read-outs for tests and diagnostics.
    const AdaptiveResampler& resampler() const { return *resampler_; }
    const SoundcardSpeedEstimator& speedEstimator() const { return *speedEstimator_; }
    bool lastFillOk() const { return lastFillOk_; }

private:
    // Fills `count` samples (any number up to kBlockBuffer) in the player's
    // pieces of at most 4096; the first piece's result, and whether every
    // piece came whole from the ring.
    std::int64_t fill(float* block, std::uint32_t count, bool& ok);

    std::shared_ptr<CompositeSource> player_;
    bool started_ = false;
    platform::AlignedPtr<AdaptiveResampler> resampler_;
    bool lastFillOk_ = false;
    std::unique_ptr<SoundcardSpeedEstimator> speedEstimator_;
    platform::AlignedArray<float> blockBuffer_;
};
