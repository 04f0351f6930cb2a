/*
 * Checks how the processor probe picks the AVX2 and SSE2 kernels. A table of made-up CPUID
 * readings goes through the decision function, then the real probe is compared with the flags
 * Linux lists in /proc/cpuinfo. On processors other than x86 both kernels must stay off.
 */
#include "runtime/cpu_probe.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

constexpr std::uint32_t kSse2 = 1u << 26, kOsxsave = 1u << 27, kAvx = 1u << 28, kAvx2 = 1u << 5;

TEST(CpuProbe, KernelFlagsFollowProcessorAndOperatingSystemSupport) {
    struct Case {
        const char* name;
        CpuidReadings readings;
        bool avx2, sse2;
    };
    // The readings are the highest CPUID function, ECX and EDX of function 1, EBX of function 7,
    // and XCR0. The value 0x3 lacks bit 2, the upper halves of the YMM registers, so AVX2 is
    // refused although the processor has it.
    const Case cases[] = {
        {"everything", {7, kOsxsave | kAvx, kSse2, kAvx2, 0x7}, true, true},
        {"no YMM state saved", {7, kOsxsave | kAvx, kSse2, kAvx2, 0x3}, false, true},
        {"no OSXSAVE", {7, kAvx, kSse2, kAvx2, 0x7}, false, true},
        {"no AVX", {7, kOsxsave, kSse2, kAvx2, 0x7}, false, true},
        {"function 7 missing", {6, kOsxsave | kAvx, kSse2, kAvx2, 0x7}, false, true},
        {"no CPUID functions", {0, kOsxsave | kAvx, kSse2, kAvx2, 0x7}, false, false},
        {"SSE2 only", {13, 0, kSse2, 0, 0}, false, true},
    };
    for (const Case& c : cases) {
        const KernelFlags flags = kernelFlagsFrom(c.readings);
        EXPECT_EQ(flags.avx2, c.avx2) << c.name;
        EXPECT_EQ(flags.sse2, c.sse2) << c.name;
    }
}

// Only the first flags line is read; a missing file or line gives false.
bool cpuinfoHasFlag(const std::string& flag) {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("flags", 0) != 0) continue;
        std::istringstream words(line.substr(line.find(':') + 1));
        std::string word;
        // Whole words are compared, so a longer flag that merely contains the name does not count.
        while (words >> word) {
            if (word == flag) return true;
        }
        return false;
    }
    return false;
}

TEST(CpuProbe, AgreesWithWhatTheKernelReportsAndRepeats) {
#if defined(__x86_64__) || defined(__i386__)
    probeProcessor();
    // The kernel lists avx2 only when it also saves the YMM state.
    EXPECT_EQ(useAvx2Kernels(), cpuinfoHasFlag("avx2"));
    EXPECT_EQ(useSse2Kernels(), cpuinfoHasFlag("sse2"));
    const bool avx2 = useAvx2Kernels();
    probeProcessor();
    EXPECT_EQ(useAvx2Kernels(), avx2);
#else
    probeProcessor();
    EXPECT_FALSE(useAvx2Kernels());
    EXPECT_FALSE(useSse2Kernels());
#endif
}

}  // namespace
