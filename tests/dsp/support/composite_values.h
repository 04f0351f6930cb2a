#pragma once
// Values several signal and output tests count in: the composite sample rate, steady
// time in nanoseconds, and the length of the composite ring.

#include <cstdint>

namespace outtest {

constexpr float kRate = 192'000.0f;
constexpr std::int64_t kSecond = 1'000'000'000;
constexpr std::uint32_t kLen = 384'000;  // 1.0 s delay at 192 kHz

}  // namespace outtest
