#pragma once
// Values several decoder tests share: the stride of the decoded planes, and the
// status line of a packet that fails to decode.

#include <cstddef>

namespace codectest {

constexpr std::size_t kStride = 4096;  // of the decoded planes
constexpr const char* kBitstreamError = "Bitstream error - decoding failed. Check the log for details";

}  // namespace codectest
