#pragma once
// Values several transport and reception tests count in: steady time in
// nanoseconds, the port their stream arrives on, the intake's window ahead of
// the player, and the duration of a packet.

#include <cstdint>

namespace nettest {

constexpr std::int64_t kSecond = 1'000'000'000;
constexpr std::int32_t kPort = 8854;
constexpr std::uint32_t kWindow = 1'728'000;  // 9 s at 192 kHz
constexpr std::uint32_t kDuration = 2040;

}  // namespace nettest
