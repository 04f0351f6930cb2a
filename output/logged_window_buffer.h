#pragma once
// A SlidingWindowBuffer as the outputs and modulators hold it: the same ring,
// with every short read, overrun and refused frame logged under the buffer's
// name as an error, each text at most once a second. The logging runs on the
// side that ran short or over, right after the ring's own call; the threads
// are the ring's (one writer, one reader).

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "dsp/sliding_window_buffer.h"
#include "runtime/log_limiter.h"
#include "runtime/logger.h"

template <std::uint32_t Capacity, int Planes = 1>
class LoggedWindowBuffer : public SlidingWindowBuffer<Capacity, Planes> {
    using Ring = SlidingWindowBuffer<Capacity, Planes>;

public:
    LoggedWindowBuffer(std::string name, QuendrixLogger::Logger& logger) : Ring(std::move(name)), logger_(&logger) {}
    // Anything that carries the instance's logger, such as the instance configuration.
    template <typename Config>
    LoggedWindowBuffer(std::string name, Config* config) : LoggedWindowBuffer(std::move(name), config->logger) {}

    std::uint32_t read(float* dst, std::uint32_t count, std::uint32_t slide)
        requires(Planes == 1)
    {
        return noteRead(Ring::read(dst, count, slide), count, slide);
    }
    std::uint32_t read(float* dst, std::size_t planeStride, std::uint32_t count, std::uint32_t slide)
        requires(Planes > 1)
    {
        return noteRead(Ring::read(dst, planeStride, count, slide), count, slide);
    }

    std::uint32_t write(const float* src, std::uint32_t count)
        requires(Planes == 1)
    {
        return noteWrite(Ring::write(src, count), count);
    }
    std::uint32_t write(const float* src, std::size_t planeStride, std::uint32_t count)
        requires(Planes > 1)
    {
        return noteWrite(Ring::write(src, planeStride, count), count);
    }

    FrameWrite overlapWrite(const float* src, std::uint32_t count, std::uint32_t advance)
        requires(Planes == 1)
    {
        const FrameWrite result = Ring::overlapWrite(src, count, advance);
        if (result == FrameWrite::kNoRoom) {
            writeLimiter_.error(*logger_, "Buffer too full: cannot write {:d} samples in sliding window @ {}", count,
                                this->name());
        }
        return result;
    }

private:
    std::uint32_t noteRead(std::uint32_t n, std::uint32_t count, std::uint32_t slide) {
        if (n < count) {
            readLimiter_.error(*logger_, "Buffer empty, but {:d} samples requested @ {} (reading {} instead, sliding size {})",
                               count, this->name(), n, slide);
        }
        return n;
    }
    std::uint32_t noteWrite(std::uint32_t n, std::uint32_t count) {
        if (n < count) {
            writeLimiter_.error(*logger_, "Buffer too full: cannot write {:d} samples @ {} (writing {})", count,
                                this->name(), n);
        }
        return n;
    }

    QuendrixLogger::Logger* logger_;
    // A side that runs short or over does so with every block: one line a
    // second for each text, each limiter used by its own side only.
    LogLimiter readLimiter_{platform::systemSteadyClock()};
    LogLimiter writeLimiter_{platform::systemSteadyClock()};
};
