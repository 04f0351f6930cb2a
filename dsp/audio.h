#pragma once
// The common base of the output path's block processors: the emphasis filter,
// the test-tone source, the tilt correction, the spectrum window and the
// display histories. Each member does its real work in operations of its own;
// the base holds the transform geometry they share (order, size, bin count,
// hop), a small history ring, the sample rate and the binding to a shared FFT
// work area.
//
// The fields are public: the members and their owners set the geometry
// directly (an owner may run a member at another order than the default), and
// the histories' readers work on their fields under a documented protocol.

#include <cstddef>
#include <cstdint>

class alignas(64) Audio {
public:
    // A scratch block of three regions and an FFT work buffer, owned by
    // whoever fills the record; the processors bound to it only point into it
    // and must not outlive it. Null members mean none.
    struct FftWorkArea {
        void* scratch = nullptr;
        void* fftBuffer = nullptr;
    };

    // Byte offsets of the second and third regions of a scratch block.
    static constexpr std::size_t kScratchOffsetA = 528'384;
    static constexpr std::size_t kScratchOffsetB = 790'592;

    Audio() = default;
    virtual ~Audio() = default;
    Audio(const Audio&) = delete;
    Audio& operator=(const Audio&) = delete;

    // Clears the base's running words; geometry, ring and rate stay.
    virtual void reset();
    // Reserved for the members; none does anything in it.
    virtual void hook() {}
    // Appends `historyLength` samples of `input` to the history ring.
    virtual void process();

    void setFftWorkArea(const FftWorkArea& area);

    // Sets the whole geometry for transform order `order` and restarts the
    // history ring; the hop follows from `overlapShift`.
    void setGeometry(std::int32_t order);

    std::int32_t bufferLength = 14'272;
    float sampleRate = 0.0f;  // each owner sets it
    std::int32_t overlapShift = 2;
    std::int32_t spanLength = 12'288;
    std::int32_t historyLength = 14'336;
    std::int32_t fftOrder = 13;
    void* fftWorkArea = nullptr;
    float* scratchA = nullptr;
    float* scratchB = nullptr;
    void* scratchArea = nullptr;
    std::int32_t fftSize = 8192;
    std::int32_t hopSize = 1024;
    std::int32_t fftMask = 8191;
    std::int32_t binCount = 4096;
    std::int32_t binMask = 4095;
    std::int32_t historyCapacity = 14'338;
    const float* input = nullptr;
    float* history = nullptr;
    std::int32_t historyWrite = 0;
    std::int32_t historyLast = 14'337;

protected:
    // The running words of the frame members; `reset` clears them.
    bool frameStarted = false;
    std::int32_t framePosition = 0;
    std::int32_t frameCount = 0;
    std::int32_t framePending = 0;
};
