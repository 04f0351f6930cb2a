/*
 * Designs a boost response in the frequency domain and applies it to frames. An owner calls
 * configure once, then correctFrame per frame, which goes through refreshResponse and reaches
 * computeResponse only when the key has changed. The response array is both the scratch space of
 * the design and its result. A reset turns both switches off, so correctFrame leaves frames alone
 * until they are on again.
 */
#include "dsp/emphasis.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "platform/real_fft.h"

namespace {

// 10^6 / (2 pi) in single precision: turns tau in microseconds into radians.
constexpr float kMicrosecondRadians = 159154.9375f;

}  // namespace

Emphasis<1, 1>::Emphasis() { setTransformOrder(11); }

void Emphasis<1, 1>::reset() {
    timeConstant = kDefaultTimeConstant;
    useTimeConstant = false;
    responseEnabled = false;
}

void Emphasis<1, 1>::configure(float rate, std::int32_t order) {
    sampleRate = rate;
    setTransformOrder(order);
    useTimeConstant = true;
    responseEnabled = true;
}

// The response array has room for transforms up to order 15, 32,770 floats.
void Emphasis<1, 1>::setTransformOrder(std::int32_t order) {
    fftOrder = order;
    fftSize = std::int32_t{1} << order;
    fftMask = fftSize - 1;
    binCount = fftSize / 2;
    binMask = binCount - 1;
}

double Emphasis<1, 1>::timeConstantLimit(float rate) {
    // The corner 10^6 / (2 pi tau) must stay below four times the rate; at 192 kHz that is 768
    // kHz, so tau must exceed about 0.207 us.
    return 1e6 / (2.0 * std::numbers::pi * 4.0 * static_cast<double>(rate));
}

void Emphasis<1, 1>::process() { refreshResponse(); }

bool Emphasis<1, 1>::refreshResponse() {
    responseValid = false;
    if (!useTimeConstant || !responseEnabled || fftWorkArea == nullptr) {
        return false;
    }
    const float tau = timeConstant;
    // The negated comparison also refuses a NaN, and the second test an infinite tau.
    if (!(static_cast<double>(tau) > timeConstantLimit(sampleRate)) || !std::isfinite(tau)) {
        const bool first = !refusedTimeConstant_;
        refusedTimeConstant_ = true;
        return first;
    }
    refusedTimeConstant_ = false;
    // Set before the key is compared, so a stored response that still fits counts as valid without
    // being computed again.
    responseValid = true;

    const double ratio = static_cast<double>(tau) / static_cast<double>(kMicrosecondRadians);
    // The square serves only as the key; the design itself gets the corner frequency, 6366 Hz for
    // 25 us.
    const float coefficient = static_cast<float>(ratio * ratio);
    if (coefficient == lastCoefficient && sampleRate == lastSampleRate && fftSize == lastSize) {
        return false;
    }
    lastCoefficient = coefficient;
    lastSampleRate = sampleRate;
    lastSize = fftSize;
    computeResponse(kMicrosecondRadians / tau);
    return false;
}

void Emphasis<1, 1>::computeResponse(double cornerHz) {
    using platform::RealFft;
    void* work = fftWorkArea;
    const std::int32_t designOrder = std::min(kMaxDesignOrder, fftOrder);
    const std::int32_t designSize = std::int32_t{1} << designOrder;  // M
    const std::int32_t longOrder = designOrder + 3;
    const std::int32_t length = kOversampling * designSize;  // L
    float* r = response;

    std::fill(r, r + length, 0.0f);
    const double k = std::tan(std::numbers::pi * cornerHz / (8.0 * static_cast<double>(sampleRate)));
    const double b0 = k / (k + 1.0);
    const double a1 = (k - 1.0) / (k + 1.0);
    r[length / 2] = 1.0f;

    // Below half the sample rate only; the highest bin's real part (entry L)
    // is kept here and cleared by the second limit.
    RealFft::forward(longOrder, r, work);
    // Bin M/2 of the 8M-point transform lies at half the sample rate and starts at float M.
    std::fill(r + designSize, r + length, 0.0f);
    RealFft::inverse(longOrder, r, work);

    // The exact inverse of y[n] = b0 (x[n] + x[n-1]) - a1 y[n-1].
    double previousIn = 0.0, previousOut = 0.0;
    for (std::int32_t n = 0; n < length; ++n) {
        const double in = r[n];
        // The previous output enters with weight -1, so an alternating component does not decay
        // here. It sits at the top of the oversampled band, which the second limit clears, entry L
        // included.
        const double out = (in + a1 * previousIn - b0 * previousOut) / b0;
        r[n] = static_cast<float>(out);
        previousIn = in;
        previousOut = out;
    }

    RealFft::forward(longOrder, r, work);
    std::fill(r + designSize, r + length + 1, 0.0f);
    RealFft::inverse(longOrder, r, work);

    const std::int32_t half = length / 2;
    float sum = 0.0f;
    for (std::int32_t i = 0; i < half; ++i) {
        // The triangle peaks at tap L/2, where the impulse was put. The sum of the weighted taps
        // is their gain at zero frequency, so dividing by it makes that gain 1.
        const float w = static_cast<float>(i) / static_cast<float>(half);
        r[i] *= w;
        r[half + i] *= 1.0f - w;
        sum += r[i];
        sum += r[half + i];
    }
    for (std::int32_t i = 0; i < length; ++i) {
        r[i] /= sum;
    }
    // Moves the centre tap to 0 and wraps the taps before it to the end, which removes the L/2
    // delay of the centred impulse.
    std::swap_ranges(r, r + half, r + half);

    RealFft::forward(longOrder, r, work);
    if (fftOrder > designOrder) {
        // Taps at the sample rate, widened to the owner's size by zeros in the middle.
        RealFft::inverse(designOrder, r, work);
        // For order 13 the taps 0 to 2047 stay, 2048 to 4095 move to 6144 to 8191, and the gap is
        // zeroed; the late taps stand for negative times and must stay at the end.
        const std::int32_t quarter = designSize / 2;
        std::copy_backward(r + quarter, r + designSize, r + fftSize);
        std::fill(r + quarter, r + fftSize - quarter, 0.0f);
        RealFft::forward(fftOrder, r, work);
    }
}

Emphasis<1, 1>::Correction Emphasis<1, 1>::correctFrame(float* frame, float timeConstantSetting,
                                                        void* ownerWorkArea) {
    // Zero, negative and NaN settings leave before refreshResponse, so they do not end a run of
    // refused values.
    if (!(timeConstantSetting > 0.0f)) {
        return {};
    }
    timeConstant = timeConstantSetting;
    // The first work area stays bound; one passed on a later call is not taken up.
    if (fftWorkArea == nullptr) {
        fftWorkArea = ownerWorkArea;
    }
    if (refreshResponse()) {
        return {.applied = false, .refused = true};
    }
    if (!responseValid) {
        return {};
    }
    platform::RealFft::forward(fftOrder, frame, fftWorkArea);
    // Includes bin fftSize / 2, which is why the frame needs two floats beyond its samples.
    for (std::int32_t k = 0; k <= binCount; ++k) {
        const float re = frame[2 * k], im = frame[2 * k + 1];
        const float hr = response[2 * k], hi = response[2 * k + 1];
        frame[2 * k] = re * hr - im * hi;
        frame[2 * k + 1] = re * hi + im * hr;
    }
    platform::RealFft::inverse(fftOrder, frame, fftWorkArea);
    return {.applied = true};
}
