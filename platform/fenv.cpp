#include "platform/fenv.h"

#include <cfenv>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#define QX_HAVE_SSE_CONTROL 1
#else
#define QX_HAVE_SSE_CONTROL 0
#endif

namespace platform {

void setFlushToZero() {
#if QX_HAVE_SSE_CONTROL
    _mm_setcsr(_mm_getcsr() | kFlushToZeroBit);
#endif
}

void resetFloatEnvironment() {
    std::fesetenv(FE_DFL_ENV);
#if QX_HAVE_SSE_CONTROL
    // Older C libraries leave flush-to-zero alone in their default environment.
    _mm_setcsr(kDefaultSseControl);
#endif
}

std::uint32_t sseControlStatus() {
#if QX_HAVE_SSE_CONTROL
    return _mm_getcsr();
#else
    return 0;
#endif
}

}  // namespace platform
