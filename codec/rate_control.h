#pragma once
// Rate control: the quantiser step is not transmitted. Each audio channel has a
// step multiplier S (step = sqrt(energy) x S, at least the quantiser's floor).
// After every packet the decoder compares the bits the packet used with the
// budget that the bitrate and the packet's duration allow, keeps a bit
// reservoir from packet to packet, and scales S by a power of two of the excess
// bits per value. The arithmetic below (precision, order, truncations) must
// match the encoder's, so it is spelled out operation by operation.
//
// These are the pieces shared by the decoders; `Decoder<float,4>::configure`
// and `Decoder<float,4>::adaptStep` put them together.

#include <cstdint>

// Quantiser table index (0..7, code width 5 + index) for a clamped bitrate.
std::int32_t tableIndexForBitrate(std::uint32_t bitrateKbps);

// 2^(i/64) for i = 0..65, in single and in double precision.
const float* singlePow2Table();
const double* doublePow2Table();

// 2^z by the table method of the version-3 decoder (single precision, with the
// interpolation's (1 - t) product and sum in double). z must lie within
// +-kMaxPow2Exponent.
float pow2Single(float z);
inline constexpr float kMaxPow2Exponent = 64.0f;

// The lower bound of the step multiplier that the version-3 configuration
// derives from a clamped bitrate (and, below 320 kbit/s, a Quendrix+ stream
// with or without a level block).
float singleStepFactor(std::uint32_t bitrateKbps, bool levelMode);

// The bit reservoir rule. Updates `reservoir` and returns the effective bits E.
// `version` below 2 takes the simple rule of version-1 streams.
std::int32_t effectiveBits(std::uint32_t version, bool levelMode, std::int32_t budget, std::int32_t used,
                           std::int32_t cap, std::int32_t& reservoir);

// The factor applied to the step multipliers for y excess bits per value:
// 2^y, at least 0.75, and above 6 enlarged by its excess over 6.
float stepChangeFactor(float y);
