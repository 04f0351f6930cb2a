#pragma once
// A named, fixed-capacity ring of float samples with one writing and one reading
// thread that share nothing but two 64-bit absolute positions. Blocks of any
// length go in; windows come out and may overlap (read `count`, move on by a
// smaller `slide`); synthesis frames can be overlap-added in. A short read is
// filled with silence and a write that does not fit drops the excess; both
// show in what the call returns, for the owner to log with the buffer's name,
// and neither side ever waits.
//
// The five-plane form moves the same positions through five planes at once
// (channel 0, channel 1, quad channel and the two quantisation-interval planes).
// Its callers say how their blocks are laid out: plane k starts k × stride
// samples after plane 0.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

inline constexpr int kSamplePlaneCount = 5;

// What overlapWrite did with a frame.
enum class FrameWrite : std::uint8_t {
    kAdded,
    kNoRoom,      // the whole frame would reach unread samples: nothing written
    kNotAFrame,   // an advance longer than the frame: nothing to add
};

struct SlidingWindowBufferTestAccess;

template <std::uint32_t Capacity, int Planes = 1>
class SlidingWindowBuffer {
    static_assert(Capacity > 0);
    static_assert(Planes == 1 || Planes == kSamplePlaneCount);

public:
    // `name` is the owner's component, a point and the buffer's name, such as
    // "MPXD.inputBuffer"; it appears only in the owner's log lines.
    explicit SlidingWindowBuffer(std::string name) : name_(std::move(name)) {}

    SlidingWindowBuffer(const SlidingWindowBuffer&) = delete;
    SlidingWindowBuffer& operator=(const SlidingWindowBuffer&) = delete;

    static constexpr std::uint32_t capacity() { return Capacity; }
    const std::string& name() const { return name_; }

    // Copies up to `count` buffered samples, oldest first, into dst and moves on
    // by at most `slide` (never past what was copied). The rest of dst up to
    // `count` is zero. Returns the number copied: below `count` for a short
    // read. Reader only.
    std::uint32_t read(float* dst, std::uint32_t count, std::uint32_t slide)
        requires(Planes == 1)
    {
        return readPlanes(dst, 0, count, slide);
    }
    // The same for every plane; plane k of dst starts k × planeStride samples in.
    std::uint32_t read(float* dst, std::size_t planeStride, std::uint32_t count, std::uint32_t slide)
        requires(Planes > 1)
    {
        return readPlanes(dst, planeStride, count, slide);
    }

    // Appends as many of `count` samples as there is room for and drops the
    // rest. Returns the number stored. Writer only.
    std::uint32_t write(const float* src, std::uint32_t count)
        requires(Planes == 1)
    {
        return writePlanes(src, 0, count);
    }
    // The same for every plane; plane k of src starts k × planeStride samples in.
    std::uint32_t write(const float* src, std::size_t planeStride, std::uint32_t count)
        requires(Planes > 1)
    {
        return writePlanes(src, planeStride, count);
    }

    // Adds the first count - advance samples of a frame onto the tail the last
    // frame left, stores its last `advance` samples behind them and commits
    // `advance` samples; the frame's own tail waits for the next frame. Refused
    // when the whole frame would reach unread samples. Every call on one buffer
    // uses the same count and advance. Writer only.
    FrameWrite overlapWrite(const float* src, std::uint32_t count, std::uint32_t advance)
        requires(Planes == 1)
    {
        if (advance > count) return FrameWrite::kNotAFrame;
        const std::uint64_t w = writePosition_.load();
        const std::uint64_t r = readPosition_.load();
        if ((w - r) + count > Capacity) {
            return FrameWrite::kNoRoom;
        }
        const std::uint32_t overlap = count - advance;
        float* ring = samples_[0];
        const std::uint32_t start = index(w);
        const std::uint32_t firstAdd = std::min(Capacity - start, overlap);
        addInto(ring + start, src, firstAdd);
        addInto(ring, src + firstAdd, overlap - firstAdd);
        const std::uint32_t at = index(std::uint64_t{start} + overlap);
        const std::uint32_t first = std::min(Capacity - at, advance);
        copySamples(ring + at, src + overlap, first);
        copySamples(ring, src + overlap + first, advance - first);
        writePosition_.fetch_add(advance);
        return FrameWrite::kAdded;
    }

    // Committed samples not yet read.
    std::uint32_t available() const {
        const std::uint64_t w = writePosition_.load();
        const std::uint64_t r = readPosition_.load();
        return r < w ? static_cast<std::uint32_t>(w - r) : 0;
    }

    // Drops what lies before `position`, a write position the writer published
    // earlier: the read position moves on to it when it is behind. The writer
    // may go on writing meanwhile. Reader only.
    void skipTo(std::uint64_t position) {
        const std::uint64_t r = readPosition_.load();
        if (r < position && position <= writePosition_.load()) readPosition_.store(position);
    }

    // Empties the buffer without clearing the samples. Only while neither side
    // is inside an operation.
    void reset() {
        writePosition_.exchange(0);
        readPosition_.exchange(0);
    }

    // Sets `count` stored samples from ring index `first` on to zero, so that a
    // frame overlap-added there after a reset adds onto silence rather than old
    // samples. Only while the buffer is empty and nobody reads it.
    void clearSamples(std::uint32_t first, std::uint32_t count) {
        for (std::uint32_t k = 0; k < count; ++k) {
            for (int p = 0; p < Planes; ++p) samples_[p][index(std::uint64_t{first} + k)] = 0.0f;
        }
    }

    std::uint64_t readPosition() const { return readPosition_.load(); }
    std::uint64_t writePosition() const { return writePosition_.load(); }

private:
    friend struct SlidingWindowBufferTestAccess;  // places the positions anywhere, for tests

    std::uint32_t readPlanes(float* dst, std::size_t planeStride, std::uint32_t count, std::uint32_t slide) {
        const std::uint64_t w = writePosition_.load();
        const std::uint64_t r = readPosition_.load();
        const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::uint64_t>(w - r, count));
        const std::uint32_t start = index(r);
        const std::uint32_t first = std::min(Capacity - start, n);
        for (int p = 0; p < Planes; ++p) {
            float* out = dst + p * planeStride;
            copySamples(out, samples_[p] + start, first);
            copySamples(out + first, samples_[p], n - first);
        }
        readPosition_.fetch_add(std::min(slide, n));
        if (n < count) {
            for (int p = 0; p < Planes; ++p) {
                float* out = dst + p * planeStride;
                std::fill(out + n, out + count, 0.0f);
            }
        }
        return n;
    }

    std::uint32_t writePlanes(const float* src, std::size_t planeStride, std::uint32_t count) {
        const std::uint64_t w = writePosition_.load();
        const std::uint64_t r = readPosition_.load();
        const std::uint32_t room = Capacity - static_cast<std::uint32_t>(std::min<std::uint64_t>(w - r, Capacity));
        const std::uint32_t n = std::min(room, count);
        const std::uint32_t start = index(w);
        const std::uint32_t first = std::min(Capacity - start, n);
        for (int p = 0; p < Planes; ++p) {
            const float* in = src + p * planeStride;
            copySamples(samples_[p] + start, in, first);
            copySamples(samples_[p], in + first, n - first);
        }
        writePosition_.fetch_add(n);
        return n;
    }

    static std::uint32_t index(std::uint64_t position) { return static_cast<std::uint32_t>(position % Capacity); }
    static void copySamples(float* to, const float* from, std::uint32_t n) {
        if (n > 0) std::memcpy(to, from, n * sizeof(float));
    }
    static void addInto(float* to, const float* from, std::uint32_t n) {
        for (std::uint32_t k = 0; k < n; ++k) to[k] += from[k];
    }

    std::string name_;
    alignas(64) float samples_[Planes][Capacity] = {};
    std::atomic<std::uint64_t> readPosition_{0};
    std::atomic<std::uint64_t> writePosition_{0};
};

// The single-plane ring under the name its first users know it by.
template <std::uint32_t Capacity>
using SampleRing = SlidingWindowBuffer<Capacity, 1>;

// "Component.buffer", the debug name of a buffer.
inline std::string bufferName(std::string_view component, std::string_view buffer) {
    std::string name;
    name.reserve(component.size() + 1 + buffer.size());
    name.append(component).append(".").append(buffer);
    return name;
}
