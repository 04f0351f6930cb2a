#pragma once
// Which vectorised kernel variants this processor and operating system can run.
// A kernel that has variants uses the 256-bit one when useAvx2Kernels() is set,
// else the SSE2 one when useSse2Kernels() is set, else its portable code; every
// variant gives the same results. Both are false until the probe has run.

#include <cstdint>

// What the processor reports, as the probe reads it.
struct CpuidReadings {
    std::uint32_t highestFunction = 0;  // function 0, EAX
    std::uint32_t function1Ecx = 0;
    std::uint32_t function1Edx = 0;
    std::uint32_t function7Ebx = 0;     // function 7, sub-function 0
    std::uint64_t xcr0 = 0;             // XGETBV(0); read only when OSXSAVE is reported
};

struct KernelFlags {
    bool avx2 = false;
    bool sse2 = false;
};

// The flags that follow from the readings: SSE2 from function 1, AVX2 only when
// the operating system also saves the XMM and YMM state.
KernelFlags kernelFlagsFrom(const CpuidReadings& readings);

// Reads this processor (all zero on a processor without CPUID).
CpuidReadings readCpuid();

// Sets the process-wide flags; runs once per decoder controller, and running it
// again sets the same flags.
void probeProcessor();

bool useAvx2Kernels();
bool useSse2Kernels();
