#pragma once
// The listening path: the regenerated composite, decoded to stereo and played
// on a second sound card.
//
// Write side, on the playout thread: `process` appends each composite block
// to the stereo decoder, drains every decoded frame and stores left and right
// in a stereo ring. Read side, on the monitoring stream's callback thread:
// `audioCallback` takes frames from the ring at the card's own pace through
// an adaptive resampler that holds the ring near half full, and applies the
// monitoring volume. The two sides share the ring and two 64-bit positions,
// and nothing else; neither waits for the other. A side that runs short plays
// silence; a writer that laps the reader overwrites unread frames.
//
// The ring's usable length is 2 × Delay × the stream's rate (at most 9 s at
// 192 kHz, at least one frame), recomputed from the settings at every call.
// The writer starts 192,000 frames ahead of the reader and re-centres at half
// the length on every stream reset.
//
// Plugging it in: build the monitoring stream (2 channels at the composite
// rate, not started), then `MonitoringPlayer::create(stream, config)`, and
// hand both to the player, which feeds `process` and starts, stops and moves
// the stream as the settings say. The constructor binds the callback into the
// stream; the stream must be stopped before this object goes, and outlive it.
//
// Large (about 20 MB, allocated once at construction); nothing allocates,
// locks or logs on either side afterwards.

#include <atomic>
#include <cstdint>
#include <memory>

#include "soundcard/monitoring_input.h"
#include "output/mpxd.h"
#include "dsp/adaptive_resampler.h"
#include "runtime/timestamp.h"

class AudioCallbackProvider;
class QuendrixInstanceConfig;

struct StereoFrame {
    float left;
    float right;
};
static_assert(sizeof(StereoFrame) == 2 * sizeof(float));

struct MonitoringPlayerTestAccess;

class alignas(64) MonitoringPlayer final : public MonitoringInput {
public:
    static constexpr std::uint32_t kRingCapacity = 1'728'000;
    static constexpr std::uint64_t kInitialLead = timestamp::kCompositeRate;
    static constexpr std::uint32_t kStep = 4096;
    static constexpr std::uint32_t kStaging = 8192;
    static constexpr std::int64_t kCallbackResult = -1;

    // Builds the path on the heap and binds its callback into `stream`.
    static std::unique_ptr<MonitoringPlayer> create(AudioCallbackProvider* stream, QuendrixInstanceConfig* config);

    MonitoringPlayer(AudioCallbackProvider* stream, QuendrixInstanceConfig* config);
    // Unbinds its callback from a stream that is no longer started.
    ~MonitoringPlayer() override;
    MonitoringPlayer(const MonitoringPlayer&) = delete;
    MonitoringPlayer& operator=(const MonitoringPlayer&) = delete;

    // Playout thread: one composite block (1 to 4096 samples), the flag set
    // for the first block after a modulator reset.
    void process(const float* composite, std::uint32_t count, bool streamReset) override;

    // The monitoring stream's callback thread: `frames` interleaved stereo
    // frames into `output`; `input` is not used. Always returns -1.
    std::int64_t audioCallback(const float* input, float* output, std::uint32_t frames);

    // The ring's usable length for the current Delay setting.
    std::uint32_t ringLength() const;

    // Read-outs.
    std::uint64_t ringReadPosition() const { return ringReadPosition_.load(); }
    std::uint64_t ringWritePosition() const { return ringWritePosition_.load(); }
    StereoFrame ringSlot(std::uint32_t slot) const;
    const MPXD& decoder() const { return decoder_; }
    const MpxdOutputFrame* frames() const { return frames_; }
    std::int32_t builtDeEmphasisMode() const { return builtDeEmphasisMode_; }
    const AdaptiveResampler& resampler() const { return resampler_; }

private:
    friend struct MonitoringPlayerTestAccess;

    void storeFrames(std::uint32_t count, std::uint32_t length);
    bool playStep(float* output, std::uint32_t n, std::uint32_t length);

    QuendrixInstanceConfig* config_;
    AudioCallbackProvider* stream_;
    MPXD decoder_;
    alignas(64) MpxdOutputFrame frames_[MPXD::kMaxRecords];
    // Written by one side, cleared by the other: every access is a relaxed
    // atomic one, so a writer that laps the reader costs a glitch, not a race.
    alignas(64) StereoFrame stereoRing_[kRingCapacity] = {};
    alignas(64) std::atomic<std::uint64_t> ringReadPosition_{0};
    alignas(64) std::atomic<std::uint64_t> ringWritePosition_{kInitialLead};
    AdaptiveResampler resampler_;
    alignas(64) StereoFrame staging_[kStaging];
    std::int32_t builtDeEmphasisMode_ = 0;
};
