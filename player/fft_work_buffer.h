#pragma once
// An owned work buffer of the real FFT, large enough for every prepared order.
// Allocated once by its owner's constructor; a refused allocation fails that
// construction, since the transforms that need the area cannot run without it.

#include <new>
#include <utility>

#include "platform/real_fft.h"

class FftWorkBuffer {
public:
    FftWorkBuffer() : area_(platform::RealFft::allocateWorkArea(platform::RealFft::workSize())) {
        if (area_ == nullptr) throw std::bad_alloc();
    }
    ~FftWorkBuffer() { platform::RealFft::releaseWorkArea(area_); }
    FftWorkBuffer(const FftWorkBuffer&) = delete;
    FftWorkBuffer& operator=(const FftWorkBuffer&) = delete;

    void* get() const { return area_; }

private:
    void* area_;
};
