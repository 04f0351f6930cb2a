#pragma once
// The fractional-rate interpolator behind every speed-following path: a ring
// of input frames, a read position that advances by a fractional step per
// output frame, and a windowed-sinc filter of 2N + 1 taps evaluated from
// tables (a Hann window, and the sinc sampled 256 times per input sample with
// linear interpolation between entries), so no sine is computed on the signal
// path. The cutoff follows the output's Nyquist frequency whenever input is
// consumed faster than it is produced, and every output frame is normalised by
// its weight sum, so the gain at DC is exactly 1 for any fraction.
//
// One thread (the owner's sound-card callback); nothing allocates.

#include <cstdint>

// The two tables, owned by whoever holds the interpolator and built by `design`.
struct ResampleTables {
    static constexpr std::int32_t kWindowSize = 1024;
    static constexpr std::int32_t kSincSize = 528'384;
    static constexpr std::int32_t kSincCentre = 264'192;  // x = 0
    static constexpr std::int32_t kSincPerSample = 256;

    alignas(64) float window[kWindowSize];
    alignas(64) float sinc[kSincSize];
};

template <int Channels>
class Resample {
public:
    static constexpr std::int32_t kRingFrames = 32768;
    static constexpr std::int32_t kRingMask = kRingFrames - 1;
    static constexpr std::int32_t kMaxHalfWidth = 511;

    explicit Resample(ResampleTables* tables) : tables_(tables) {}
    Resample(const Resample&) = delete;
    Resample& operator=(const Resample&) = delete;

    // cutoff = min(1, out/in), step = max(0.001, in/out); both 1 unless both
    // rates are positive.
    void setRates(float inputRate, float outputRate);
    // Equal rates, the half-width for `taps`, positions back to 0 (the ring's
    // contents stay) and both tables built.
    void design(std::int32_t taps);
    // Appends `count` frames of `Channels` interleaved samples.
    void push(const float* frames, std::int32_t count);
    // Appends `count` samples to channel 0 only (a mono owner).
    void pushMono(const float* samples, std::int32_t count);
    // Writes up to `frames` output frames (all channels, interleaved) and
    // returns how many; the rest of `output` is left as it was.
    std::int32_t pull(float* output, std::int32_t frames);
    // The same for channel 0 alone.
    std::int32_t pullMono(float* output, std::int32_t frames);

    std::int32_t halfWidth() const { return halfWidth_; }
    float cutoff() const { return cutoff_; }
    float step() const { return step_; }
    std::int32_t writeIndex() const { return writeIndex_; }
    double readPosition() const { return readPosition_; }
    // For tests: place the read position.
    void setReadPosition(double position) { readPosition_ = position; }
    const float* frame(std::int32_t index) const { return ring_[index & kRingMask]; }

private:
    template <int Used>
    std::int32_t pullChannels(float* output, std::int32_t frames, std::int32_t stride);

    alignas(64) float ring_[kRingFrames][Channels] = {};
    std::int32_t halfWidth_ = 0;
    float cutoff_ = 0.0f;
    float step_ = 0.0f;
    std::int32_t writeIndex_ = 0;
    double readPosition_ = 0.0;
    ResampleTables* tables_;
};

extern template class Resample<2>;
