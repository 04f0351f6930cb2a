#include "platform/real_fft.h"

#include <fftw3.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>

#include "platform/last_error.h"

namespace platform {

namespace {

constexpr std::size_t kWorkAlignment = 64;
constexpr std::size_t kFloatsPerWorkAlignment = kWorkAlignment / sizeof(float);

// Each work area holds two vectors big enough for the largest order: the time
// signal and its packed spectrum (N + 2 floats). The second starts on its own
// 64-byte boundary, and an area that arrives misaligned is aligned up inside
// its slack, so the plans always run on arrays aligned like the ones they were
// made on, which the library requires of new-array execution.
constexpr std::size_t kVectorFloats = (std::size_t{1} << RealFft::kMaxOrder) + 2;
constexpr std::size_t kVectorStride =
    (kVectorFloats + kFloatsPerWorkAlignment - 1) / kFloatsPerWorkAlignment * kFloatsPerWorkAlignment;
constexpr std::size_t kWorkSize = kWorkAlignment + 2 * kVectorStride * sizeof(float);

// Below this order a measured transform gains next to nothing over the
// estimated one, and the time to measure is better spent on the large ones.
constexpr int kMinMeasuredOrder = 10;
// Bounds the start-up on a busy processor: the planner returns the best plan
// it found in time. The largest orders need about this long; half a second
// left the longest transforms on plans a fifth slower.
constexpr double kMeasureSecondsPerPlan = 3.0;

constexpr const char* kPreparationFailedText = "ippsFFTInitAlloc_R_32f failed, unable to proceed.";

struct OrderPlans {
    fftwf_plan forward = nullptr;
    fftwf_plan inverse = nullptr;
};

// Written only under `plannerMutex` by the first `prepare` and the last
// `release`; transforms read it without a lock.
std::atomic<OrderPlans*> planTable[RealFft::kMaxOrder + 1] = {};

// The library's planner is not re-entrant (only execution is), so every plan is
// made and destroyed under this lock; it also guards the caller count.
std::mutex plannerMutex;
int preparedCallers = 0;

std::atomic<int> forcedFailureOrder{0};

struct WorkVectors {
    float* time;
    float* spectrum;
};

WorkVectors vectorsOf(void* work) {
    auto address = reinterpret_cast<std::uintptr_t>(work);
    address = (address + kWorkAlignment - 1) & ~static_cast<std::uintptr_t>(kWorkAlignment - 1);
    float* time = reinterpret_cast<float*>(address);
    return {time, time + kVectorStride};
}

const OrderPlans* plansFor(int order) {
    if (order < RealFft::kMinOrder || order > RealFft::kMaxOrder) {
        return nullptr;
    }
    return planTable[order].load(std::memory_order_acquire);
}

// Plans one order on the scratch vectors, or returns null.
OrderPlans* planOrder(int order, float* scratchTime, float* scratchSpectrum, RealFft::Effort effort) {
    if (forcedFailureOrder.load(std::memory_order_relaxed) == order) {
        return nullptr;
    }
    auto* plans = new (std::nothrow) OrderPlans;
    if (plans == nullptr) {
        return nullptr;
    }
    const int length = 1 << order;
    auto* spectrum = reinterpret_cast<fftwf_complex*>(scratchSpectrum);
    // Estimated plans do not depend on timing, so every run of the program
    // transforms with the same algorithm and gets the same bits. Measuring
    // overwrites the scratch vectors, which hold nothing yet.
    const bool measured = effort == RealFft::Effort::measure && order >= kMinMeasuredOrder;
    const unsigned flags = measured ? FFTW_MEASURE : FFTW_ESTIMATE;
    fftwf_set_timelimit(measured ? kMeasureSecondsPerPlan : FFTW_NO_TIMELIMIT);
    plans->forward = fftwf_plan_dft_r2c_1d(length, scratchTime, spectrum, flags);
    plans->inverse = fftwf_plan_dft_c2r_1d(length, spectrum, scratchTime, flags);
    if (plans->forward == nullptr || plans->inverse == nullptr) {
        if (plans->forward != nullptr) {
            fftwf_destroy_plan(plans->forward);
        }
        if (plans->inverse != nullptr) {
            fftwf_destroy_plan(plans->inverse);
        }
        delete plans;
        return nullptr;
    }
    return plans;
}

}  // namespace

void RealFft::prepare(Effort effort) {
    std::lock_guard<std::mutex> lock(plannerMutex);
    if (preparedCallers++ > 0) {
        return;
    }
    const std::size_t scratchBytes = kVectorStride * sizeof(float);
    auto* scratchTime = static_cast<float*>(std::aligned_alloc(kWorkAlignment, scratchBytes));
    auto* scratchSpectrum = static_cast<float*>(std::aligned_alloc(kWorkAlignment, scratchBytes));
    for (int order = kMinOrder; order <= kMaxOrder; ++order) {
        OrderPlans* plans = nullptr;
        if (scratchTime != nullptr && scratchSpectrum != nullptr) {
            plans = planOrder(order, scratchTime, scratchSpectrum, effort);
        }
        if (plans == nullptr) {
            setLastErrorText(kPreparationFailedText);
        }
        planTable[order].store(plans, std::memory_order_release);
    }
    // The plans are only ever executed on the callers' work areas.
    std::free(scratchTime);
    std::free(scratchSpectrum);
}

void RealFft::release() {
    std::lock_guard<std::mutex> lock(plannerMutex);
    if (preparedCallers == 0 || --preparedCallers > 0) {
        return;
    }
    for (int order = kMinOrder; order <= kMaxOrder; ++order) {
        OrderPlans* plans = planTable[order].exchange(nullptr, std::memory_order_acq_rel);
        if (plans != nullptr) {
            fftwf_destroy_plan(plans->forward);
            fftwf_destroy_plan(plans->inverse);
            delete plans;
        }
    }
}

bool RealFft::isPrepared(int order) { return plansFor(order) != nullptr; }

std::size_t RealFft::workSize() { return kWorkSize; }

void* RealFft::allocateWorkArea(std::size_t size) {
    if (size == 0 || size > std::numeric_limits<std::size_t>::max() - (kWorkAlignment - 1)) {
        return nullptr;
    }
    const std::size_t rounded = (size + kWorkAlignment - 1) / kWorkAlignment * kWorkAlignment;
    return std::aligned_alloc(kWorkAlignment, rounded);
}

void RealFft::releaseWorkArea(void* area) { std::free(area); }

bool RealFft::forward(int order, float* buffer, void* work) { return forwardTo(order, buffer, buffer, work); }

bool RealFft::inverse(int order, float* buffer, void* work) { return inverseTo(order, buffer, buffer, work); }

namespace {

// The plans run on other arrays than the ones they were made on only if
// these share their alignment, which the library's vector loads rely on.
bool alignedLikePlans(const float* array) { return fftwf_alignment_of(const_cast<float*>(array)) == 0; }

bool disjoint(const float* a, std::size_t aFloats, const float* b, std::size_t bFloats) {
    const auto aBegin = reinterpret_cast<std::uintptr_t>(a);
    const auto bBegin = reinterpret_cast<std::uintptr_t>(b);
    return aBegin + aFloats * sizeof(float) <= bBegin || bBegin + bFloats * sizeof(float) <= aBegin;
}

}  // namespace

// The plans are out of place, and the library's arrays would need the
// alignment the plans were made with, while the caller's arrays may be
// unaligned, may be the same array, and may be longer than the transform. The
// forward transform runs straight between the caller's arrays where they
// allow it (the plans leave their input alone), and otherwise goes through
// the work area; nothing is written to the destination before the whole
// source has been read.
bool RealFft::forwardTo(int order, const float* source, float* destination, void* work) {
    const OrderPlans* plans = plansFor(order);
    if (plans == nullptr || work == nullptr || source == nullptr || destination == nullptr) {
        return false;
    }
    const std::size_t length = std::size_t{1} << order;
    const WorkVectors vectors = vectorsOf(work);
    const bool alignedDestination = alignedLikePlans(destination);
    const float* time = source;
    if (!alignedDestination || !alignedLikePlans(source) || !disjoint(source, length, destination, length + 2)) {
        std::memcpy(vectors.time, source, length * sizeof(float));
        time = vectors.time;
    }
    float* spectrum = alignedDestination ? destination : vectors.spectrum;
    fftwf_execute_dft_r2c(plans->forward, const_cast<float*>(time), reinterpret_cast<fftwf_complex*>(spectrum));
    spectrum[1] = 0.0f;
    spectrum[length + 1] = 0.0f;
    if (spectrum != destination) {
        std::memcpy(destination, spectrum, (length + 2) * sizeof(float));
    }
    return true;
}

bool RealFft::inverseTo(int order, const float* source, float* destination, void* work) {
    const OrderPlans* plans = plansFor(order);
    if (plans == nullptr || work == nullptr || source == nullptr || destination == nullptr) {
        return false;
    }
    const std::size_t length = std::size_t{1} << order;
    const WorkVectors vectors = vectorsOf(work);
    // The inverse plans use up their input, and the caller keeps its
    // spectrum: always through the work area.
    std::memcpy(vectors.spectrum, source, (length + 2) * sizeof(float));
    // Callers leave anything in these two (a half-rate bin of a longer spectrum,
    // an unwritten float); a real signal has none there.
    vectors.spectrum[1] = 0.0f;
    vectors.spectrum[length + 1] = 0.0f;
    fftwf_execute_dft_c2r(plans->inverse, reinterpret_cast<fftwf_complex*>(vectors.spectrum), vectors.time);
    // A power of two: the scaling itself rounds nothing.
    const float scale = 1.0f / static_cast<float>(length);
    for (std::size_t n = 0; n < length; ++n) {
        destination[n] = vectors.time[n] * scale;
    }
    return true;
}

void sinVector(const float* in, float* out, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        out[i] = static_cast<float>(std::sin(static_cast<double>(in[i])));
    }
}

void cosVector(const float* in, float* out, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        out[i] = static_cast<float>(std::cos(static_cast<double>(in[i])));
    }
}

namespace real_fft_testing {
void failPreparationOf(int order) { forcedFailureOrder.store(order, std::memory_order_relaxed); }
}  // namespace real_fft_testing

}  // namespace platform
