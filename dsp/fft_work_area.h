#pragma once
// An owned work area of the real FFT, large enough for every prepared order.
// Allocated once by its owner's constructor; a refused allocation fails that
// construction, since the transforms that need the area cannot run without it.

#include <new>
#include <utility>

#include "platform/real_fft.h"

class FftWorkArea {
public:
    FftWorkArea() : area_(platform::RealFft::allocateWorkArea(platform::RealFft::workSize())) {
        if (area_ == nullptr) throw std::bad_alloc();
    }
    ~FftWorkArea() { platform::RealFft::releaseWorkArea(area_); }
    FftWorkArea(const FftWorkArea&) = delete;
    FftWorkArea& operator=(const FftWorkArea&) = delete;

    void* get() const { return area_; }

private:
    void* area_;
};
