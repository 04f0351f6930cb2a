// Version-2 payload blocks through the entropy and sample decoders.
#include "tests/fuzz/codec_v012_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    v012fuzz::harness<2>().run(data, size);
    return 0;
}
