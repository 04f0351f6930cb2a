/*
 * Decides which vector kernels may run, in three steps: raw CPUID readings are collected, a pure
 * function turns them into flags, and the probe stores these in two process-wide atomics that the
 * kernel queries read. Keeping the decision apart from the reading lets it be fed any set of
 * readings.
 */
#include "runtime/cpu_probe.h"

#include <atomic>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace {
std::atomic<bool> avx2Kernels{false};
std::atomic<bool> sse2Kernels{false};

constexpr std::uint32_t kSse2Bit = 1u << 26;     // function 1, EDX
constexpr std::uint32_t kOsxsaveBit = 1u << 27;  // function 1, ECX
constexpr std::uint32_t kAvxBit = 1u << 28;      // function 1, ECX
constexpr std::uint32_t kAvx2Bit = 1u << 5;      // function 7, EBX
constexpr std::uint64_t kXmmYmmState = 0x6;      // XCR0 bits 1 and 2
}  // namespace

KernelFlags kernelFlagsFrom(const CpuidReadings& r) {
    KernelFlags flags;
    if (r.highestFunction == 0) return flags;
    flags.sse2 = (r.function1Edx & kSse2Bit) != 0;
    // A processor with AVX2 is not enough: the system must save both register halves on a thread
    // switch. An xcr0 of 0x7 passes, while 0x3 lacks the YMM bit and leaves avx2 false.
    const bool osSavesYmm = (r.function1Ecx & kOsxsaveBit) != 0 && (r.function1Ecx & kAvxBit) != 0 &&
                            (r.xcr0 & kXmmYmmState) == kXmmYmmState;
    const bool avx2 = r.highestFunction >= 7 && (r.function7Ebx & kAvx2Bit) != 0;
    flags.avx2 = avx2 && osSavesYmm;
    return flags;
}

CpuidReadings readCpuid() {
    CpuidReadings r;
#if defined(__x86_64__) || defined(__i386__)
    unsigned a = 0, b = 0, c = 0, d = 0;
    r.highestFunction = __get_cpuid_max(0, nullptr);
    if (r.highestFunction > 0 && __get_cpuid(1, &a, &b, &c, &d)) {
        r.function1Ecx = c;
        r.function1Edx = d;
    }
    if (r.highestFunction >= 7) {
        __cpuid_count(7, 0, a, b, c, d);
        r.function7Ebx = b;
    }
    // XGETBV raises an invalid-opcode fault when OSXSAVE is clear, so the bit has to be checked
    // first.
    if ((r.function1Ecx & kOsxsaveBit) != 0) {
        std::uint32_t low = 0, high = 0;
        __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
        r.xcr0 = (std::uint64_t{high} << 32) | low;
    }
#endif
    return r;
}

void probeProcessor() {
    const KernelFlags flags = kernelFlagsFrom(readCpuid());
    // Relaxed order will do, since no other data is published through the flags.
    avx2Kernels.store(flags.avx2, std::memory_order_relaxed);
    sse2Kernels.store(flags.sse2, std::memory_order_relaxed);
}

bool useAvx2Kernels() { return avx2Kernels.load(std::memory_order_relaxed); }
bool useSse2Kernels() { return sse2Kernels.load(std::memory_order_relaxed); }
